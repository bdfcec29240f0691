"""Lounge pairing: a TV code exchanged for a token, and DIAL pairing without touching the TV.

Code pairing runs against the stand-in Lounge service on loopback. DIAL pairing runs end to end
on a virtual LAN of network namespaces (see ``kovrel_sim.netns``) where the machine allows it:
kovrel in the "host" namespace searches by SSDP, the stand-in TV in "tv" (192.168.1.20, DIAL
on port 8008) answers with its device and YouTube application descriptions, and the stand-in
Lounge service in "lounge" (192.168.1.40) exchanges the screen id for a token. Elsewhere the
room pairs on loopback with the search left out, and says so.

The LAN helpers serve tests as well::

    with VirtualLAN() as lan:
        room = DialRoom(lan)                  # TV and Lounge service in their namespaces
        lan.ssdp_responder("tv", location=room.dial_location, profile="tv")
        run = HostRun(lan, "lounge_pair_via_dial", settings=room.settings(tokens_path),
                      tv_ip=room.tv_ip).result()
        run["result"], run["lines"], room.tv.requests(), room.lounge.requests()
"""
from __future__ import annotations

import contextlib
import json
import logging
import os
import select
import subprocess
import sys
from typing import Any, List, Optional

from .lounge import StandInLounge
from .netns import VirtualLAN
from .room_lounge import info_logged, settings_applied
from .tv import LAUNCHER_APP, YOUTUBE_APP, StandInTV, free_loopback_host

DIAL_PORT = 8008
LAN_SCREEN_ID = "lan-screen-0001"
LOUNGE_HOST, LOUNGE_IP = "lounge", "192.168.1.40"
TV_CODE = "123-456-789-012"


def _request_record(req) -> dict:
    return {"method": req.method, "path": req.path, "query": req.query, "form": req.form,
            "headers": req.headers, "client": req.client[0]}


# ----------------------------------------------------------------------------------------------
# Stand-ins inside a namespace

# A stand-in in its namespace, driven by JSON lines on standard input until it closes: "call"
# runs one of its methods, "set" assigns an attribute, "requests" reports what it received.
_STAND_IN_PROGRAM = r"""
import json, sys
from kovrel_sim.room_pairing import _serve_stand_in
_serve_stand_in(sys.argv[1], json.loads(sys.argv[2]))
"""


def _serve_stand_in(kind: str, options: dict) -> None:
    if kind == "tv":
        stand_in = StandInTV(**options).start()
        ready = {"dial_location": stand_in.dial_location, "apps_url": stand_in.apps_url,
                 "screen_id": stand_in.screen_id}
        recorded = lambda: sorted((r for service in stand_in._services() for r in service.requests),
                                  key=lambda r: r.time)
    else:
        screens = options.pop("screens", [])
        stand_in = StandInLounge(**options).start()
        for screen in screens:
            stand_in.add_screen(screen)
        ready = {"url": stand_in.url, "pairing_url": stand_in.pairing_url,
                 "get_screen_url": stand_in.get_screen_url}
        recorded = lambda: list(stand_in.requests)
    print(json.dumps(ready), flush=True)
    for line in sys.stdin:
        order = json.loads(line)
        if order["cmd"] == "call":
            reply: Any = getattr(stand_in, order["name"])(*order.get("args", []))
        elif order["cmd"] == "set":
            setattr(stand_in, order["name"], order["value"])
            reply = None
        else:
            reply = [_request_record(r) for r in recorded()]
            if order.get("clear"):
                (stand_in.clear() if kind == "tv" else stand_in.requests.clear())
        print(json.dumps({"reply": reply}), flush=True)
    stand_in.stop()


class NamespaceStandIn:
    """A stand-in TV (``kind`` "tv") or Lounge service ("lounge") inside ``machine``'s namespace,
    built with ``options`` as constructor arguments (a Lounge service also takes ``screens``).

    ``info`` holds what it reported on start (URLs, the TV's screen id). ``call(name, *args)``
    and ``set(name, value)`` act on the stand-in object; ``requests(clear=False)`` returns the
    requests it received, in order, as dicts ("method", "path", "query", "form", "headers",
    "client"). The LAN ends it on close.
    """

    def __init__(self, lan: VirtualLAN, machine: str, kind: str, ready_timeout: float = 15.0, **options):
        self.proc = lan.python_popen(machine, _STAND_IN_PROGRAM, kind, json.dumps(options),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.info = self._read(ready_timeout, f"stand-in {kind} did not start in the namespace")

    def _read(self, timeout: float, failure: str) -> Any:
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        line = self.proc.stdout.readline() if ready else ""
        if not line:
            self.proc.kill()
            _, err = self.proc.communicate()
            raise RuntimeError(f"{failure}: {(err or '').strip()}")
        return json.loads(line)

    def _order(self, **order) -> Any:
        self.proc.stdin.write(json.dumps(order) + "\n")
        self.proc.stdin.flush()
        return self._read(15.0, "stand-in stopped answering")["reply"]

    def call(self, name: str, *args) -> Any:
        return self._order(cmd="call", name=name, args=list(args))

    def set(self, name: str, value) -> None:
        self._order(cmd="set", name=name, value=value)

    def requests(self, clear: bool = False) -> List[dict]:
        return self._order(cmd="requests", clear=clear)


class DialRoom:
    """The stand-in TV (DIAL on 8008, YouTube in the foreground, screen ``LAN_SCREEN_ID``) in the
    LAN's "tv" namespace and the stand-in Lounge service in a "lounge" namespace of its own."""

    def __init__(self, lan: VirtualLAN, *, foreground_app: str = YOUTUBE_APP):
        if LOUNGE_HOST not in lan.hosts:
            lan.add_host(LOUNGE_HOST, LOUNGE_IP)
        self.tv_ip = lan.ip("tv")
        self.tv = NamespaceStandIn(lan, "tv", "tv", host=self.tv_ip, port=1926, dial_port=DIAL_PORT,
                                   foreground_app=foreground_app, screen_id=LAN_SCREEN_ID)
        self.lounge = NamespaceStandIn(lan, LOUNGE_HOST, "lounge", host=LOUNGE_IP, screens=[LAN_SCREEN_ID])
        self.dial_location = self.tv.info["dial_location"]

    def settings(self, tokens_path: str) -> dict:
        """The kovrel settings that point the host namespace at this room."""
        return {"LOUNGE_TOKENS_PATH": tokens_path, "LOUNGE_PAIRING_URL": self.lounge.info["pairing_url"],
                "_LOUNGE_GET_SCREEN_URL": self.lounge.info["get_screen_url"]}


# One kovrel call in the host namespace and what it showed, as one JSON line.
_RUN_PROGRAM = r"""
import json, logging, os, sys, time
import kovrel

request = json.loads(sys.argv[1])
lines = []
class Lines(logging.Handler):
    def emit(self, record):
        lines.append([record.levelname, record.msg, [str(a) for a in record.args]])
log = logging.getLogger("kovrel_hub")
log.addHandler(Lines())
log.setLevel(logging.DEBUG)
for name, value in request["settings"].items():
    setattr(kovrel, name, value)
start = time.monotonic()
try:
    result, error = getattr(kovrel, request["call"])(**request["kwargs"]), None
except Exception as exc:
    result, error = None, f"{type(exc).__name__}: {exc}"
elapsed = time.monotonic() - start
path = kovrel.LOUNGE_TOKENS_PATH
tokens = open(path).read() if os.path.exists(path) else None
print(json.dumps({"result": result, "error": error, "lines": lines, "elapsed": elapsed, "tokens": tokens}))
"""


class HostRun:
    """``kovrel.<call>(**kwargs)`` in a child interpreter inside ``host``'s namespace, after
    assigning ``settings``. ``result()`` waits and gives a dict: "result" (tuples as lists),
    "error" (the exception's type and text, or None), "lines" (log records of "kovrel_hub" as
    [level, message, [args]]), "elapsed" (seconds of the call) and "tokens" (the token file's
    text afterwards, or None)."""

    def __init__(self, lan: VirtualLAN, call: str, *, settings: Optional[dict] = None,
                 host: str = "host", **kwargs):
        request = {"call": call, "kwargs": kwargs, "settings": settings or {}}
        self._run = lan.python_json(host, _RUN_PROGRAM, request, "kovrel run")
        self.proc = self._run.proc

    def result(self, timeout: float = 120.0) -> dict:
        return self._run.result(timeout)


# ----------------------------------------------------------------------------------------------
# The demo room

_room: dict = {}


def start(stack: contextlib.ExitStack, workdir: str) -> dict:
    _room.clear()
    lounge = stack.enter_context(StandInLounge())
    _room.update(lounge=lounge, workdir=workdir, tokens=os.path.join(workdir, "pairing_tokens.json"))
    ok, reason = VirtualLAN.available()
    _room["reason"] = reason
    if ok:
        lan = stack.enter_context(VirtualLAN(prefix="kovreldemopair"))
        _room.update(lan=lan, dial=DialRoom(lan))
    else:
        # The TV on a loopback address of its own, with DIAL where kovrel looks without an answer.
        tv = stack.enter_context(StandInTV(host=free_loopback_host(DIAL_PORT), port=0, dial_port=DIAL_PORT))
        lounge.add_screen(tv.screen_id)
        _room["tv"] = tv
    return {"_LOUNGE_GET_SCREEN_URL": lounge.get_screen_url}


def show(kovrel, say) -> None:
    lounge: StandInLounge = _room["lounge"]
    # The room's own token file and pairing endpoint, so the other rooms' tokens stay as they are.
    with settings_applied(kovrel, {"LOUNGE_TOKENS_PATH": _room["tokens"], "LOUNGE_PAIRING_URL": lounge.pairing_url,
                                    "_LOUNGE_GET_SCREEN_URL": lounge.get_screen_url}), info_logged(kovrel):
        _show_code(kovrel, say, lounge)
        if "lan" in _room:
            _show_dial_on_lan(say)
        else:
            say(f"DIAL pairing on a virtual LAN skipped: needs root ({_room['reason']}); "
                "on loopback instead, without the SSDP search")
            _show_dial_on_loopback(kovrel, say, lounge, _room["tv"])


def _show_code(kovrel, say, lounge: StandInLounge) -> None:
    lounge.accept_code(TV_CODE)
    short = kovrel.lounge_pair_with_code("123-456-789-01")
    say(f"lounge_pair_with_code('123-456-789-01') -> {short}: eleven digits, nothing sent")
    entry = kovrel.lounge_pair_with_code(TV_CODE, tv_ip="192.168.1.20")
    (sent,) = [r for r in lounge.requests if r.path.endswith("/get_screen")]
    say(f"lounge_pair_with_code({TV_CODE!r}) sent pairing_code={dict(sent.form)['pairing_code']!r} "
        f"(X-YouTube-Client-Name {sent.header('X-YouTube-Client-Name')}, "
        f"X-YouTube-Client-Version {sent.header('X-YouTube-Client-Version')})")
    say(f"  stored: {_shown(entry)}")
    again = kovrel.lounge_pair_with_code(TV_CODE)
    say(f"the same code again -> {again}: a code pairs once")


def _show_dial_on_lan(say) -> None:
    lan: VirtualLAN = _room["lan"]
    room: DialRoom = _room["dial"]
    settings = room.settings(os.path.join(_room["workdir"], "pairing_lan_tokens.json"))
    lan.add_host("dongle", "192.168.1.30")
    with lan.ssdp_responder("dongle", profile="android", location="http://192.168.1.30:8008/dd.xml"), \
            lan.ssdp_responder("tv", profile="tv", location=room.dial_location, delay=0.2):
        found = HostRun(lan, "_ssdp_find_dial", settings=settings, timeout=1.0).result()
        say(f"on the virtual LAN, _ssdp_find_dial(1.0) in the host namespace -> {found['result']}")
        room.tv.set("foreground_app", LAUNCHER_APP)
        run = HostRun(lan, "lounge_pair_via_dial", settings=settings, tv_ip=room.tv_ip).result()
        say(f"YouTube not in the foreground: lounge_pair_via_dial(tv_ip={room.tv_ip!r}) -> {run['result']} "
            f"(in the host namespace, it logged {_told(run)})")
        room.tv.set("foreground_app", YOUTUBE_APP)
        room.tv.requests(clear=True)
        run = HostRun(lan, "lounge_pair_via_dial", settings=settings, tv_ip=room.tv_ip).result()
    asked = [f"{r['method']} {r['path']}" for r in room.tv.requests()]
    say(f"YouTube in the foreground: lounge_pair_via_dial(tv_ip={room.tv_ip!r}) after {run['elapsed']:.1f} s "
        f"(in the host namespace, it logged {_told(run)})")
    passed_over = not any(msg.startswith("DIAL desc fetch failed") for _, msg, _ in run["lines"])
    say(f"  the TV was asked {asked}; the other DIAL device was "
        f"{'passed over' if passed_over else 'asked too'}")
    say(f"  stored: {_shown(run['result'])}")


def _show_dial_on_loopback(kovrel, say, lounge: StandInLounge, tv: StandInTV) -> None:
    # No SSDP search here: from this machine's namespace it would reach the real LAN. Without
    # an answer kovrel asks the TV's DIAL server on port 8008 directly.
    tv.foreground_app = YOUTUBE_APP
    with settings_applied(kovrel, {"_ssdp_find_dial": lambda timeout=4.0: []}):
        entry = kovrel.lounge_pair_via_dial(tv_ip=tv.host)
    asked = [f"{r.method} {r.path}" for r in tv.dial.requests]
    say(f"lounge_pair_via_dial(tv_ip={tv.host!r}) asked the TV {asked}")
    say(f"  stored: {_shown(entry)}")


def _told(run: dict) -> str:
    if not run["lines"]:
        return "nothing"
    return "; ".join(f"{level} {msg % tuple(args)!r}" for level, msg, args in run["lines"])


def _shown(entry: Optional[dict]) -> str:
    if not entry:
        return repr(entry)
    return repr(dict(entry, lounge_token=entry["lounge_token"][:8] + "..."))
