"""python -m kovrel_sim demo | serve"""
import sys

from kovrel_sim import demo


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    command = argv[0] if argv else "demo"
    if command == "demo":
        return demo.run()
    if command == "serve":
        return demo.serve()
    print("usage: python -m kovrel_sim [demo|serve]", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
