"""How long discover_tv takes on a virtual LAN, by SSDP and by the subnet probe.

    python bench/discovery.py [--repeat N] [--ssdp-repeat N]

Needs root (network namespaces). The TV stand-in sits at 192.168.1.20; kovrel runs in the
"host" namespace of the LAN in a child interpreter, with the default time-out of 5 s. Figures:
the call's wall time against the bound its design gives (the SSDP silence of min(timeout, 3)
plus ceil(253 / 40) rounds of the probe's 2-second time-out), against a pure-Python version of
the same loop measured in the same run, and the probe phase's peak of extra threads and CPU
seconds. A second pure-Python row builds each probe's TLS context with
ssl.create_default_context() instead of bare, to show what loading the CA store costs.
"""
from __future__ import annotations

import argparse
import math
import statistics
import sys

from kovrel_sim.netns import VirtualLAN
from kovrel_sim.room_discovery import DiscoveryRun, start_tv

TIMEOUT = 5.0
ROUNDS = math.ceil(253 / 40)
BOUND = min(TIMEOUT, 3.0) + ROUNDS * 2

# The same two phases in Python, as a module written in Python would do them.
PURE_PYTHON = r'''
import concurrent.futures, logging, socket, ssl, time, urllib.request
log = logging.getLogger("kovrel_hub")

def _context():
    CONTEXT_LINES

def discover_tv(timeout=5.0):
    ssdp_msg = ("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
                'MAN: "ssdp:discover"\r\n' f"MX: {int(timeout)}\r\nST: ssdp:all\r\n\r\n").encode("utf-8")
    sock = None
    try:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)
        silence = min(timeout, 3.0)
        sock.settimeout(silence)
        sock.sendto(ssdp_msg, ("239.255.255.250", 1900))
        deadline = time.monotonic() + timeout
        first = True
        while True:
            left = deadline - time.monotonic()
            if not left > 0:
                break
            if not first and left < silence:
                sock.settimeout(left)
            first = False
            data, addr = sock.recvfrom(4096)
            text = data.decode("utf-8", "replace")
            if "Philips" in text or "PhilipsIntelSDK" in text or "android" in text.lower():
                sock.close()
                log.info("SSDP discovered TV at %s", addr[0])
                return addr[0]
    except Exception:
        pass
    finally:
        if sock is not None:
            sock.close()

    def probe(check_ip):
        try:
            ctx = _context()
            urllib.request.urlopen(f"https://{check_ip}:1926/6/system", timeout=2, context=ctx).close()
            return check_ip
        except Exception:
            return None

    candidates = [f"192.168.1.{i}" for i in range(2, 255)]
    with concurrent.futures.ThreadPoolExecutor(40) as pool:
        futs = {pool.submit(probe, ip): ip for ip in candidates}
        for fut in concurrent.futures.as_completed(futs):
            found = fut.result()
            if found:
                log.info("Probe discovered TV at %s", found)
                return found
    return None
'''

BARE = """ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx"""
DEFAULT = """ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx"""


def measure(lan: VirtualLAN, repeat: int, source=None) -> dict:
    runs = [DiscoveryRun(lan, source=source).result() for _ in range(repeat)]
    found = {r["found"] for r in runs}
    return {"found": ",".join(sorted(map(str, found))),
            "elapsed": statistics.median(r["elapsed"] for r in runs),
            "cpu": statistics.median(r["cpu"] for r in runs),
            "threads": max(r["threads_peak"] for r in runs),
            "left": max(r["threads_after"] for r in runs)}


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=1, help="probe runs per row (each ~17 s)")
    parser.add_argument("--ssdp-repeat", type=int, default=5, help="SSDP runs")
    args = parser.parse_args(argv)
    ok, reason = VirtualLAN.available()
    if not ok:
        print(f"discovery benchmark skipped: {reason}")
        return 0

    rows = []
    with VirtualLAN(prefix="kovrelbench") as lan:
        start_tv(lan)
        with lan.ssdp_responder("tv"):
            rows.append(("kovrel, by SSDP", measure(lan, args.ssdp_repeat)))
            rows.append(("pure Python, by SSDP",
                         measure(lan, args.ssdp_repeat, PURE_PYTHON.replace("CONTEXT_LINES", BARE))))
        rows.append(("kovrel, by probe", measure(lan, args.repeat)))
        rows.append(("pure Python, by probe", measure(lan, args.repeat, PURE_PYTHON.replace("CONTEXT_LINES", BARE))))
        rows.append(("pure Python, default context", measure(lan, args.repeat,
                                                           PURE_PYTHON.replace("CONTEXT_LINES", DEFAULT))))

    print(f"discover_tv({TIMEOUT}) on a virtual LAN, TV stand-in at 192.168.1.20 "
          f"(medians; SSDP x{args.ssdp_repeat}, probe x{args.repeat})")
    print(f"bound: SSDP silence {min(TIMEOUT, 3.0):g} s + {ROUNDS} rounds x 2 s = {BOUND:g} s")
    print(f"{'':30} {'found':14} {'wall s':>8} {'/bound':>7} {'threads':>8} {'left':>5} {'CPU s':>7}")
    for name, r in rows:
        print(f"{name:30} {r['found']:14} {r['elapsed']:8.4f} {r['elapsed'] / BOUND:7.3f} "
              f"{r['threads']:8d} {r['left']:5d} {r['cpu']:7.3f}")
    by = dict(rows)
    k, p, d = by["kovrel, by probe"], by["pure Python, by probe"], by["pure Python, default context"]
    print(f"probe, kovrel / pure Python: wall {k['elapsed'] / p['elapsed']:.3f}, CPU {k['cpu'] / p['cpu']:.2f}; "
          f"default context / bare (pure Python): CPU {d['cpu'] / p['cpu']:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
