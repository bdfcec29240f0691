"""TV control overhead: kovrel's calls against the same exchange made directly in Python.

Runs on the stand-in TV (loopback only) and prints, for each pair, the median time of each side
over interleaved runs and their ratio (kovrel / direct). Targets: js_get <= 1.05,
set_volume <= 1.05, ambilight_toggle <= 1.10.

    python bench/tv_control.py [--scale F]

Each side's absolute time is mostly the stand-in's and the HTTP stack's own; the ratio is what
kovrel adds on top.
"""
from __future__ import annotations

import argparse
import json
import logging
import statistics
import subprocess
import sys
import time
import urllib.request

import requests
from requests.auth import HTTPDigestAuth

import kovrel
from kovrel_sim.tv import AMBILIGHT_MENU_SEQUENCE

SVC = "urn:schemas-upnp-org:service:RenderingControl:1"

# The TV runs in a process of its own: in this one its server threads would compete with the
# measured calls for the GIL and blur the comparison.
TV_PROCESS = """
import json, sys
from kovrel_sim.tv import StandInTV
with StandInTV(host="127.0.0.2") as tv:
    print(json.dumps({"settings": tv.settings(), "js_url": tv.js_url, "upnp_url": tv.upnp_url}), flush=True)
    sys.stdin.read()
"""


def interleaved(a, b, runs: int):
    """Median seconds of a() and of b(), alternating which goes first."""
    times_a, times_b = [], []
    for i in range(runs):
        for fn, out in ((a, times_a), (b, times_b)) if i % 2 == 0 else ((b, times_b), (a, times_a)):
            started = time.perf_counter()
            fn()
            out.append(time.perf_counter() - started)
    return statistics.median(times_a), statistics.median(times_b)


def report(name: str, ours: float, direct: float, target: float) -> None:
    ratio = ours / direct
    print(f"{name:<17} kovrel {ours * 1e3:8.2f} ms   direct {direct * 1e3:8.2f} ms   "
          f"ratio {ratio:5.3f}   (target <= {target:.2f})")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies the number of runs")
    args = parser.parse_args()
    runs = {name: max(5, int(n * args.scale)) for name, n in
            (("js_get", 150), ("set_volume", 1000), ("ambilight_toggle", 20))}
    logging.getLogger("kovrel_hub").setLevel(logging.WARNING)

    server = subprocess.Popen([sys.executable, "-c", TV_PROCESS], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        tv = json.loads(server.stdout.readline())
        measure(tv, runs)
    finally:
        server.stdin.close()
        server.wait(10)
    return 0


def measure(tv: dict, runs: dict) -> None:
    settings = tv["settings"]
    kovrel.TV_IP_CACHE = "/nonexistent/kovrel-bench-tv-ip"
    for name, value in settings.items():
        setattr(kovrel, name, value)
    ip = settings["TV_IP"]
    auth = (settings["JS_DEVICE_ID"], settings["JS_AUTH_KEY"])
    url = f"{tv['js_url']}/powerstate"

    def direct_get():
        r = requests.get(url, auth=HTTPDigestAuth(*auth), verify=False, timeout=5.0)
        r.raise_for_status()
        return r.json()

    assert kovrel.js_get("powerstate", ip=ip) == direct_get()
    report("js_get", *interleaved(lambda: kovrel.js_get("powerstate", ip=ip), direct_get, runs["js_get"]), 1.05)

    inner = (f'<u:SetVolume xmlns:u="{SVC}"><InstanceID>0</InstanceID><Channel>Master</Channel>'
             "<DesiredVolume>42</DesiredVolume></u:SetVolume>")
    body = kovrel.UPNP_ENVELOPE.format(body=inner).encode("utf-8")
    headers = {"Content-Type": 'text/xml; charset="utf-8"', "SOAPAction": f'"{SVC}#SetVolume"'}

    def direct_set_volume():
        request = urllib.request.Request(tv["upnp_url"], data=body, headers=headers, method="POST")
        with urllib.request.urlopen(request, timeout=5) as r:
            return r.read().decode("utf-8")

    assert kovrel.set_volume(25, ip=ip) and direct_set_volume()
    report("set_volume", *interleaved(lambda: kovrel.set_volume(25, ip=ip), direct_set_volume,
                                      runs["set_volume"]), 1.05)

    key_url = f"{tv['js_url']}/input/key"

    def toggle_floor():
        with requests.Session() as s:
            s.auth = HTTPDigestAuth(*auth)
            s.verify = False
            for i, key in enumerate(AMBILIGHT_MENU_SEQUENCE):
                s.post(key_url, json={"key": key}, timeout=3, verify=False)
                if i == 0:
                    time.sleep(0.15)
                elif i == 15:
                    time.sleep(0.05)

    report("ambilight_toggle",
           *interleaved(lambda: kovrel.ambilight_toggle(ip=ip), toggle_floor, runs["ambilight_toggle"]), 1.10)


if __name__ == "__main__":
    raise SystemExit(main())
