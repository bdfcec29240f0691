"""Bind-channel parsing: kovrel._lounge_parse_chunked against a pure-Python parser of the same
rules (lounge_parse_reference.py), on bodies of realistic frames of about 1 KB, 64 KB and 1 MB.

Prints the median time of each, their ratio (target: 0.5 or less) and the time per KB, which
should stay flat as the body grows. Not a test: nothing here passes or fails.

    python bench/lounge_parse.py [--repeat N]
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import time

import kovrel

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lounge_parse_reference import parse_chunked as reference  # noqa: E402


def frame(events: list, first: int) -> str:
    # The service's layout: one entry per line, the length counting characters with the last "\n".
    entries = [json.dumps([first + k, list(ev)], ensure_ascii=False, separators=(",", ":"))
               for k, ev in enumerate(events)]
    payload = "[" + "\n,".join(entries) + "\n]\n"
    return f"{len(payload)}\n{payload}"


def realistic_frames():
    """An endless stream of the frames a receiver sends: a bind, then state changes and noops."""
    index = 0
    yield frame([("c", "8F2A61C0D93E57B4", "", 8), ("S", "CgNTdGQSEQoLZGV2aWNlX2lkEgI")], index)
    index += 2
    position = 0.0
    videos = ["dQw4w9WgXcQ", "9bZkp7q19f0", "kJQP7kiw5Fk", "JGwWNGJdvx8"]
    k = 0
    while True:
        vid = videos[k % len(videos)]
        title = "Cafe del Mar \u2014 Sunset Sessions" if k % 3 == 0 else "Live at the Royal Albert Hall"
        batch = [
            ("loungeStatus", {"devices": json.dumps([{"type": "LOUNGE_SCREEN", "id": "s1", "name": "TV"}]),
                              "queueId": "RQ" + vid}),
            ("playlistModified", {"videoId": vid, "listId": "RQ" + vid, "currentIndex": "0",
                                  "videoIds": ",".join(videos)}),
            ("nowPlaying", {"videoId": vid, "listId": "RQ" + vid, "currentTime": f"{position:.3f}",
                            "duration": "212.061", "state": "1", "title": title}),
            ("onStateChange", {"currentTime": f"{position:.3f}", "duration": "212.061", "state": "1",
                               "cpn": "x7Gk2", "loadedTime": "30.5"}),
            ("onAdStateChange", {"adState": "0", "contentVideoId": vid, "isSkipEnabled": False}),
            ("noop",),
        ]
        for ev in batch[k % 2:]:
            yield frame([ev], index)
            index += 1
        position += 1.25
        k += 1


def body_of(size: int) -> str:
    parts, total = [], 0
    for f in realistic_frames():
        if total >= size:
            break
        parts.append(f)
        total += len(f)
    return "".join(parts)


def medians(fns, text: str, repeat: int) -> list:
    """Median seconds per call of each of ``fns``; samples alternate between them, so that a
    busy machine slows both alike."""
    calls = max(1, int(0.01 / max(_once(fns[-1], text), 1e-7)))   # a sample lasts ~10 ms
    samples = [[] for _ in fns]
    for _ in range(repeat):
        for fn, times in zip(fns, samples):
            start = time.perf_counter()
            for _ in range(calls):
                fn(text)
            times.append((time.perf_counter() - start) / calls)
    return [statistics.median(times) for times in samples]


def _once(fn, text: str) -> float:
    start = time.perf_counter()
    fn(text)
    return time.perf_counter() - start


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=25)
    args = parser.parse_args()
    print(f"CPython {sys.version.split()[0]}; medians of {args.repeat} samples")
    print(f"{'body':>8} {'frames':>7} {'events':>7} {'kovrel':>11} {'python':>11} {'ratio':>6}"
          f" {'kovrel/KB':>10} {'python/KB':>10}")
    for label, size in (("1 KB", 1 << 10), ("64 KB", 64 << 10), ("1 MB", 1 << 20)):
        text = body_of(size)
        events = kovrel._lounge_parse_chunked(text)
        if events != reference(text):
            print(f"{label}: the two parsers disagree", file=sys.stderr)
            return 1
        ours, theirs = medians([kovrel._lounge_parse_chunked, reference], text, args.repeat)
        kb = len(text) / 1024
        print(f"{label:>8} {text.count(chr(10) + '[') :>7} {len(events):>7} {ours * 1e6:>9.1f}us"
              f" {theirs * 1e6:>9.1f}us {ours / theirs:>6.2f} {ours / kb * 1e6:>8.2f}us {theirs / kb * 1e6:>8.2f}us")
    return 0


if __name__ == "__main__":
    sys.exit(main())
