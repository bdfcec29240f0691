"""adb and the throttle: what the TV shows, launching apps, a screenshot; shaping the TV's bandwidth.

The fake adb (first on PATH) answers from a simulated Android side of the TV: the app in front,
its media sessions and the TV's uptime clock. The commands adb carried change that state (a
launched app comes to the front and starts playing), so the next report shows it. The throttle
runs the real tc on a virtual LAN of network namespaces, where the machine allows them.
"""
from __future__ import annotations

import contextlib
import os
import re
import shutil
import textwrap
from dataclasses import dataclass, field
from typing import Dict, List, Optional

from . import dumpsys
from .fakes import TV_PACKAGES, FakeTool, FakeTools
from .netns import VirtualLAN

# What each app plays once launched: (title, artist).
CATALOGUE = {
    "com.netflix.ninja": ("Chapter One: The Vanishing", "Stranger Things"),
    "com.google.android.youtube.tv": ("Lo-fi beats to relax to", "Chill Channel"),
    "com.disney.disneyplus": ("The Mandalorian", "Chapter 1"),
}

_room: dict = {}


@dataclass
class AndroidSide:
    """The TV as adb sees it. ``clock_ms`` is its uptime clock; ``advance()`` lets time pass."""

    adb: FakeTool
    target: str
    foreground: str = dumpsys.LAUNCHER
    clock_ms: int = 3_600_000
    sessions: Dict[str, dumpsys.Session] = field(default_factory=dict)
    _seen: int = 0

    def publish(self) -> None:
        """Writes the fake adb's answers from the current state."""
        sessions = sorted(self.sessions.values(), key=lambda s: not s.active) or [
            dumpsys.Session("com.google.android.tvlauncher", active=False, state=None, description=None)]
        behind = () if self.foreground == dumpsys.LAUNCHER else (dumpsys.LAUNCHER,)
        self.adb.as_tv(self.target, activities=dumpsys.activities_dump(self.foreground, background=behind),
                       media=dumpsys.media_session_dump(sessions), uptime=dumpsys.uptime(self.clock_ms / 1000),
                       installed=TV_PACKAGES)

    def observe(self) -> List[List[str]]:
        """Applies the commands adb carried since the last look; returns them."""
        calls = self.adb.calls()
        new, self._seen = calls[self._seen:], len(calls)
        for argv in new:
            if argv[:3] != ["-s", self.target, "shell"] or len(argv) != 4:
                continue
            started = re.match(r"am start .*-n (\S+) ", argv[3])
            monkey = re.match(r"monkey -p (\S+) -c android\.intent\.category\.(LEANBACK_)?LAUNCHER 1$", argv[3])
            if started:
                self.launch(started.group(1))
            elif monkey and monkey.group(1) in TV_PACKAGES:
                self.launch(f"{monkey.group(1)}/.MainActivity")
        self.publish()
        return new

    def launch(self, component: str) -> None:
        package = component.split("/")[0]
        for session in self.sessions.values():
            if session.active and session.state == "PLAYING":
                session.position_ms = self.position_ms(session)
                session.updated_ms, session.state, session.speed, session.active = self.clock_ms, "PAUSED", 0.0, False
        self.foreground = component
        if package in CATALOGUE:
            title, artist = CATALOGUE[package]
            self.sessions[package] = dumpsys.Session(package, state="PLAYING", position_ms=0,
                                                     updated_ms=self.clock_ms, speed=1.0,
                                                     description=(title, artist, None))

    def position_ms(self, session: dumpsys.Session) -> int:
        return int(session.position_ms + (self.clock_ms - session.updated_ms) * float(session.speed))

    def advance(self, seconds: float) -> None:
        self.clock_ms += int(seconds * 1000)
        self.publish()


def start(stack: contextlib.ExitStack, workdir: str) -> dict:
    # Only adb is faked: the throttle's namespaces run the machine's own tc.
    tools = stack.enter_context(FakeTools(tools=("adb",)))
    _room.update(tools=tools, workdir=workdir)
    return {}


def show(kovrel, say) -> None:
    tv = AndroidSide(_room["tools"].adb, kovrel._adb_target())
    tv.publish()

    say(f"adb_connect() -> {kovrel.adb_connect()}")
    say(f"adb_get_current_app() -> {kovrel.adb_get_current_app()!r}")
    tv.observe()
    for package in ("com.netflix.ninja", "org.xbmc.kodi", "com.example.notinstalled"):
        result = kovrel.adb_launch_app(package)
        runs = [argv[3] for argv in tv.observe() if argv[:1] == ["-s"]]
        say(f"adb_launch_app({package!r}) -> {result}; the TV ran: {' | '.join(runs)}")
        say(f"  in front now: {tv.foreground}")
    kovrel.adb_launch_app("com.netflix.ninja")
    tv.observe()
    tv.advance(95.5)
    say(f"95.5 s into the episode: adb_get_current_app() -> {kovrel.adb_get_current_app()!r}")
    tv.observe()
    refused = kovrel.adb_launch_app("com.netflix.ninja; reboot")
    say(f"adb_launch_app('com.netflix.ninja; reboot') -> {refused}; adb runs: {len(tv.observe())}")
    path = kovrel.adb_screenshot(os.path.join(_room["workdir"], "tv_screen.png"))
    size = os.path.getsize(path) if path else 0
    say(f"adb_screenshot(...) -> {path!r} ({size} bytes of PNG)")

    ok, reason = VirtualLAN.available()
    if not ok or shutil.which("tc") is None:
        say(f"throttle: skipped here ({reason or 'no tc tool'}); it needs root to change end0's queueing")
        return
    _show_throttle(say)


# A short TCP flow from the host namespace to the TV: bytes counted by the TV side over one
# second after half a second of warm-up, printed as kbit/s.
_FLOW = textwrap.dedent("""
    import socket, sys, threading, time
    role, address, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if role == "receiver":
        listener = socket.create_server((address, port))
        print("ready", flush=True)
        conn, _ = listener.accept()
        conn.settimeout(10)
        begin = time.monotonic()
        while time.monotonic() - begin < 0.5:
            conn.recv(1 << 16)
        counted, begin = 0, time.monotonic()
        while time.monotonic() - begin < 1.0:
            counted += len(conn.recv(1 << 16))
        print(round(counted * 8 / (time.monotonic() - begin) / 1000), flush=True)
    else:
        sock = socket.create_connection((address, port), timeout=10)
        try:
            while True:
                sock.sendall(b"x" * (1 << 16))
        except OSError:
            pass
""")


def _flow_kbps(lan: VirtualLAN, port: int) -> Optional[int]:
    import subprocess
    tv = lan.ip("tv")
    receiver = lan.python_popen("tv", _FLOW, "receiver", tv, str(port), stdout=subprocess.PIPE, text=True)
    if receiver.stdout.readline().strip() != "ready":
        return None
    lan.python("host", _FLOW, "sender", tv, str(port), timeout=30)
    line = receiver.stdout.readline().strip()
    receiver.wait(timeout=10)
    return int(line) if line.isdigit() else None


def _show_throttle(say) -> None:
    with VirtualLAN() as lan:
        tv = lan.ip("tv")
        say(f"throttle on a virtual LAN: host end0 {lan.ip('host')} -> TV {tv}")
        applied = lan.python("host", "import kovrel, sys; print(kovrel.throttle_apply(sys.argv[1], 2000))", tv).strip()
        say(f"  throttle_apply({tv!r}, 2000) -> {applied}")
        classes = lan.run("host", ["tc", "class", "show", "dev", "end0"]).stdout.strip().splitlines()
        for line in classes:
            say(f"    {line.strip()}")
        say(f"  a TCP flow to the TV's port 8080: {_flow_kbps(lan, 8080)} kbit/s; "
            f"to JointSpace port 1926: {_flow_kbps(lan, 1926)} kbit/s")
        removed = lan.python("host", "import kovrel; print(kovrel.throttle_remove())").strip()
        qdisc = lan.run("host", ["tc", "qdisc", "show", "dev", "end0"]).stdout.strip()
        say(f"  throttle_remove() -> {removed}; end0 now: {qdisc}")
