"""TV discovery on a virtual LAN: the TV found by its SSDP answer, then by the subnet probe.

The LAN is made of network namespaces (see ``kovrel_sim.netns``): kovrel runs in a child
interpreter inside the "host" namespace (end0, 192.168.1.10), the stand-in TV inside "tv"
(192.168.1.20, JointSpace on port 1926) next to an SSDP responder. Nothing sent there can leave
the LAN. Making namespaces needs root; elsewhere the room only says so.

The helpers serve tests and benchmarks as well::

    with VirtualLAN() as lan:
        start_tv(lan)                        # or start_tv(lan, fault="500")
        lan.ssdp_responder("tv")
        run = DiscoveryRun(lan).result()     # {"found": "192.168.1.20", "lines": [...], ...}
"""
from __future__ import annotations

import contextlib
import os
import select
import subprocess
import time
from typing import Optional

from .netns import VirtualLAN

# The stand-in TV, in its namespace, until its standard input closes (or the LAN kills it).
_TV_PROGRAM = r"""
import sys
from kovrel_sim.tv import StandInTV
tv = StandInTV(host=sys.argv[1], port=1926)
tv.fault = sys.argv[2] or None
tv.start()
print("ready", flush=True)
sys.stdin.read()
tv.stop()
"""

# One discover_tv call and what it showed, as one JSON line. "source", when given, defines a
# discover_tv to run instead of kovrel's (a benchmark's baseline).
_RUN_PROGRAM = r"""
import json, logging, sys, threading, time
import kovrel

request = json.loads(sys.argv[1])
discover = kovrel.discover_tv
if request["source"]:
    namespace = {}
    exec(request["source"], namespace)
    discover = namespace["discover_tv"]

lines = []
class Lines(logging.Handler):
    def emit(self, record):
        lines.append([record.levelname, record.msg, [str(a) for a in record.args]])
log = logging.getLogger("kovrel_hub")
log.addHandler(Lines())
log.setLevel(logging.DEBUG)
kovrel.TV_IP = request["tv_ip"]
kovrel.TV_IP_CACHE = request["cache"]

peak = [0]
done = threading.Event()
def sample():
    while not done.wait(0.005):
        peak[0] = max(peak[0], threading.active_count())
sampler = threading.Thread(target=sample, daemon=True)
sampler.start()
baseline = threading.active_count()

args = [] if request["timeout"] is None else [request["timeout"]]
cpu, start = time.process_time(), time.monotonic()
found = discover(*args)
elapsed, cpu = time.monotonic() - start, time.process_time() - cpu
after = threading.active_count()
done.set()
sampler.join()
print(json.dumps({"found": found, "lines": lines, "elapsed": elapsed, "cpu": cpu,
                  "threads_peak": max(peak[0] - baseline, 0), "threads_after": after - baseline,
                  "tv_ip": kovrel.TV_IP}))
"""


def start_tv(lan: VirtualLAN, *, fault: Optional[str] = None, host: str = "tv",
             ready_timeout: float = 15.0) -> subprocess.Popen:
    """Starts the stand-in TV at ``host``'s address (JointSpace on 1926) with a JointSpace
    fault mode (see ``kovrel_sim.tv.FAULTS``); returns once it listens. The LAN ends it."""
    proc = lan.python_popen(host, _TV_PROGRAM, lan.ip(host), fault or "", stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    ready, _, _ = select.select([proc.stdout], [], [], ready_timeout)
    if not ready or proc.stdout.readline().strip() != "ready":
        proc.kill()
        _, err = proc.communicate()
        raise RuntimeError("stand-in TV did not start in the namespace: " + (err or "").strip())
    return proc


class DiscoveryRun:
    """One ``discover_tv`` call in a child interpreter inside ``host``'s namespace.

    ``timeout`` None uses the default. The child sets ``TV_IP`` and ``TV_IP_CACHE`` first.
    ``result()`` waits and gives a dict: "found", "lines" (log records of "kovrel_hub" as
    [level, message, [args]]), "elapsed" and "cpu" (seconds of the call), "threads_peak" and
    "threads_after" (threads beyond those before the call, at most during it and after it),
    "tv_ip" (``TV_IP`` after the call).
    """

    def __init__(self, lan: VirtualLAN, *, timeout: Optional[float] = None,
                 tv_ip: str = "127.0.0.1", cache: str = "/nonexistent/tv_ip_cache",
                 source: Optional[str] = None, host: str = "host"):
        request = {"timeout": timeout, "tv_ip": tv_ip, "cache": cache, "source": source}
        self._run = lan.python_json(host, _RUN_PROGRAM, request, "discovery run")
        self.proc = self._run.proc

    def result(self, timeout: float = 180.0) -> dict:
        return self._run.result(timeout)


# ----------------------------------------------------------------------------------------------
# The demo room

_room: dict = {}


def start(stack: contextlib.ExitStack, workdir: str) -> dict:
    ok, reason = VirtualLAN.available()
    _room.clear()
    _room["reason"] = reason
    if ok:
        lan = stack.enter_context(VirtualLAN(prefix="kovreldemo"))
        start_tv(lan)
        _room.update(lan=lan, cache=os.path.join(workdir, "discovery_tv_ip_cache"))
    return {}


def show(kovrel, say) -> None:
    lan: Optional[VirtualLAN] = _room.get("lan")
    if lan is None:
        say(f"skipped: needs root, to make a virtual LAN of network namespaces ({_room.get('reason')})")
        return
    cache = _room["cache"]
    with open(cache, "w") as f:
        f.write("192.168.1.99\n")
    before = os.stat(cache).st_mtime_ns

    responder = lan.ssdp_responder("tv")
    run = DiscoveryRun(lan, cache=cache).result()
    search = responder.wait_for_searches(1, timeout=2.0)
    responder.stop()
    say(f"discover_tv() in the host namespace -> {run['found']!r} after {run['elapsed'] * 1000:.1f} ms, "
        f"by SSDP; logged {_logged(run)}")
    if search:
        mx = search[0]["mx"]
        say(f"  the responder saw one M-SEARCH to {search[0]['to']} with MX: {mx}, TTL {search[0]['ttl']}, "
            f"and sent {search[0]['answers']} answers")

    say("SSDP responder off: discover_tv() probes 192.168.1.2..254 for JointSpace (about 17 s) ...")
    started = time.monotonic()
    run = DiscoveryRun(lan, cache=cache).result()
    say(f"  -> {run['found']!r} after {time.monotonic() - started:.1f} s, by probe; logged {_logged(run)}; "
        f"{run['threads_peak']} probe threads at most, {run['cpu']:.2f} s CPU, "
        f"{run['threads_after']} threads left after the call")
    unchanged = os.stat(cache).st_mtime_ns == before
    say(f"  TV_IP is still {run['tv_ip']!r} and the cache file was {'not ' if unchanged else ''}touched")


def _logged(run: dict) -> str:
    if not run["lines"]:
        return "nothing"
    return "; ".join(f"{level} {msg % tuple(args)!r}" for level, msg, args in run["lines"])
