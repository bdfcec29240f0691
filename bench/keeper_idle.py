"""Idle cost of the Lounge keeper: a host process whose keeper long-polls a stand-in Lounge service
that stays silent (it holds every long-poll past the keeper's 30 s window and sends nothing).

Prints, for the keeper and for the same loop written directly in Python (requests, an Event),
the CPU seconds the host process used per minute (target for the keeper: 0.3 s or less, that is
0.5 % of a core) and its resident set size at the start and the end of the window (target: no
growth beyond 1 MiB). Each side runs in a process of its own, the service in a third. Not a test:
nothing here passes or fails.

    python bench/keeper_idle.py [--seconds 60]
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))

# The service holds each long-poll for longer than the client waits: the client's read time-out
# ends every poll, the quiet case of a receiver with nothing to report.
SERVICE = """
import json, sys
from kovrel_sim.lounge import StandInLounge
with StandInLounge(poll_hold=3600.0) as lounge:
    lounge.silent = True
    print(json.dumps({"settings": lounge.settings(), "entry": lounge.token_entry()}), flush=True)
    sys.stdin.read()
    print(json.dumps({"binds": len(lounge.binds()), "polls": len(lounge.polls())}), flush=True)
"""

# Both hosts measure themselves: CPU time of the whole process (every thread) and VmRSS, from
# just after the first long-poll is open to the end of the window, while the main thread sleeps.
MEASURE = """
import json, os, time

def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

def measure(seconds, polls_open):
    polls_open()
    time.sleep(1.0)
    start_cpu, start_rss, start = time.process_time(), rss_kib(), time.monotonic()
    time.sleep(seconds)
    cpu, end_rss, wall = time.process_time() - start_cpu, rss_kib(), time.monotonic() - start
    print(json.dumps({"cpu": cpu, "wall": wall, "rss_start": start_rss, "rss_end": end_rss}), flush=True)
"""

KEEPER_HOST = MEASURE + """
import sys
import kovrel
config, seconds = json.loads(sys.argv[1]), float(sys.argv[2])
for name, value in config["settings"].items():
    setattr(kovrel, name, value)
kovrel.TV_IP = "127.0.0.1"
kovrel.LOUNGE_TOKENS_PATH = config["tokens_path"]
kovrel._lounge_save_tokens({"philips": config["entry"]})
keeper = kovrel.lounge_keeper_start()

def polls_open():
    assert keeper.wait_ready(10), "the keeper did not bind"

measure(seconds, polls_open)
"""

# The keeper's loop as a Python program would write it: bind once, then long-poll, pause 0.2 s.
PYTHON_HOST = MEASURE + """
import sys, threading
import requests
sys.path.insert(0, sys.argv[3])
from lounge_parse_reference import parse_chunked
config, seconds = json.loads(sys.argv[1]), float(sys.argv[2])
url, token = config["settings"]["LOUNGE_BIND_URL"], config["entry"]["lounge_token"]
headers = {"X-YouTube-LoungeId-Token": token, "Origin": "https://www.youtube.com"}
bound = threading.Event()

def loop():
    session = requests.Session()
    r = session.post(url, params={"RID": "10001", "VER": "8", "CVER": "1", "device": "REMOTE_CONTROL",
                                  "name": "bench", "app": "youtube-desktop", "loungeIdToken": token,
                                  "id": "0" * 32},
                     data="count=0", headers=dict(headers, **{"Content-Type": "application/x-www-form-urlencoded"}),
                     timeout=10.0)
    events = dict((t, d) for t, d in parse_chunked(r.text) if t in ("c", "S"))
    query = {"RID": "rpc", "SID": events["c"][0], "CI": "0", "AID": "0", "TYPE": "xmlhttp",
             "gsessionid": events["S"], "VER": "8", "CVER": "1", "loungeIdToken": token}
    bound.set()
    stop = threading.Event()
    while not stop.is_set():
        try:
            session.get(url, params=query, headers=headers, timeout=30.0)
        except (requests.Timeout, requests.ConnectionError):
            pass
        stop.wait(0.2)

threading.Thread(target=loop, daemon=True).start()
measure(seconds, lambda: bound.wait(10))
"""


def run_side(program: str, seconds: float, tokens_path: str, extra=()) -> dict:
    service = subprocess.Popen([sys.executable, "-c", SERVICE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               text=True)
    try:
        config = json.loads(service.stdout.readline())
        config["tokens_path"] = tokens_path
        host = subprocess.run([sys.executable, "-c", program, json.dumps(config), str(seconds), *extra],
                              capture_output=True, text=True, timeout=seconds + 120)
        if host.returncode != 0:
            raise SystemExit(f"host process failed:\n{host.stderr}")
        figures = json.loads(host.stdout.splitlines()[-1])
    finally:
        out, _ = service.communicate("", timeout=30)
    figures.update(json.loads(out.splitlines()[-1]))
    return figures


def report(name: str, f: dict) -> float:
    per_minute = f["cpu"] * 60.0 / f["wall"]
    growth = f["rss_end"] - f["rss_start"]
    print(f"{name:<22} {per_minute:8.3f} s/min  {100 * per_minute / 60:6.3f} %  "
          f"RSS {f['rss_start'] / 1024:7.1f} -> {f['rss_end'] / 1024:7.1f} MiB ({growth:+d} KiB)  "
          f"binds {f['binds']}, long-polls {f['polls']}")
    return per_minute


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60.0, help="length of the measured window")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="kovrel-bench-") as tmp:
        print(f"silent service, {args.seconds:.0f} s window; CPU of the whole host process, all threads")
        keeper = run_side(KEEPER_HOST, args.seconds, os.path.join(tmp, "keeper.json"))
        python = run_side(PYTHON_HOST, args.seconds, os.path.join(tmp, "python.json"), (BENCH_DIR,))
    k = report("kovrel LoungeKeeper", keeper)
    p = report("same loop in Python", python)
    growth_mib = (keeper["rss_end"] - keeper["rss_start"]) / 1024
    print(f"keeper: {k:.3f} s CPU per minute (target <= 0.3), RSS growth {growth_mib:+.2f} MiB (target <= 1); "
          f"CPU ratio keeper / Python loop: {k / p if p else float('nan'):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
