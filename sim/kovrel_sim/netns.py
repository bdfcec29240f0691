"""A virtual LAN of Linux network namespaces, and an SSDP responder that answers in it like the TV.

    ok, reason = VirtualLAN.available()          # tests: pytest.skip(reason) unless ok
    with VirtualLAN() as lan:
        lan.ssdp_responder("tv", location="http://192.168.1.20:8008/dd.xml")
        out = lan.python("host", "import kovrel; print(kovrel.discover_tv(2.0))")

Layout: one namespace per machine, each with a veth into a bridge that lives in a namespace of
its own, so further machines can join (``add_host``). The namespaces are wired to nothing
else: no link leads to the machine's own network namespace and there is no default route, so
nothing sent in them can leave. Only the "host" namespace has a multicast route (224.0.0.0/4 on
"end0"), as the add-on's host has; responders join their group on their own interface address.
IPv6 is switched off so that the LAN carries only what a test sends (no router solicitations).

    machine  namespace          interface  address
    host     <prefix>...-host   end0       192.168.1.10/24, route 224.0.0.0/4 dev end0
    tv       <prefix>...-tv     eth0       192.168.1.20/24
    (bridge) <prefix>...-lan    br0 + one port per machine

Names carry the creating process's id, so parallel runs never clash, and a later run removes the
leftovers of a run that died without cleaning up.

Run ``python -m kovrel_sim.netns ssdp-responder --help`` for the responder's options.
"""
from __future__ import annotations

import argparse
import atexit
import itertools
import json
import os
import queue
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import uuid as uuidlib
from dataclasses import dataclass
from email.utils import formatdate
from typing import Dict, List, Optional, Sequence, Tuple

__all__ = ["Host", "NamespaceCommandError", "SSDPResponder", "ResponderProcess", "VirtualLAN",
           "DIAL_ST", "SSDP_GROUP", "SSDP_PORT", "PROFILES"]

SSDP_GROUP = "239.255.255.250"
SSDP_PORT = 1900
DIAL_ST = "urn:dial-multiscreen-org:service:dial:1"

DEFAULT_PREFIX = "kovrel"
_SIM_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class NamespaceCommandError(subprocess.CalledProcessError):
    """A command in a namespace failed; the message carries its standard error."""

    def __str__(self) -> str:
        err = self.stderr.decode(errors="replace") if isinstance(self.stderr, bytes) else (self.stderr or "")
        return f"{super().__str__()}\n{err.rstrip()}"


def _ip(*args: str, check: bool = True) -> subprocess.CompletedProcess:
    result = subprocess.run(["ip", *args], capture_output=True, text=True, timeout=30)
    if check and result.returncode != 0:
        raise NamespaceCommandError(result.returncode, ["ip", *args], result.stdout, result.stderr)
    return result


def _netns_list() -> List[str]:
    result = _ip("netns", "list", check=False)
    return [line.split()[0] for line in result.stdout.splitlines() if line.strip()]


def _pid_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _remove_namespace(name: str) -> None:
    # A namespace lives on while a process is in it, with its addresses: end those first.
    for _ in range(3):
        pids = [int(p) for p in _ip("netns", "pids", name, check=False).stdout.split() if p.isdigit()]
        if not pids:
            break
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)
    _ip("netns", "del", name, check=False)


@dataclass
class Host:
    """One machine of the LAN."""

    name: str          # role, e.g. "host", "tv"
    netns: str         # namespace name, for ``ip netns exec``
    ifname: str        # its interface towards the LAN
    ip: str            # its address, without the prefix length
    prefixlen: int = 24


class VirtualLAN:
    """A LAN of namespaces: "host" (end0, 192.168.1.10) and "tv" (eth0, 192.168.1.20) by default.

    ``VirtualLAN(prefix="kovrel", host_ip="192.168.1.10", tv_ip="192.168.1.20")``; a context
    manager, or ``start()`` and ``close()``. Everything it made is removed on close, also when
    the body raised, and at interpreter exit if nobody closed it.
    """

    _counter = itertools.count()
    _available: Optional[Tuple[bool, str]] = None

    def __init__(self, *, prefix: str = DEFAULT_PREFIX, host_ip: str = "192.168.1.10",
                 tv_ip: str = "192.168.1.20"):
        # The creator's pid follows the prefix, so a prefix ending in a digit would blur it.
        if not re.fullmatch(r"[A-Za-z]([A-Za-z0-9_]*[A-Za-z_])?", prefix):
            raise ValueError("prefix: letters, digits and underscores, from a letter to a non-digit")
        self.prefix = prefix
        self._base = f"{prefix}{os.getpid()}-{next(self._counter)}"
        self._initial = [("host", "end0", host_ip, True), ("tv", "eth0", tv_ip, False)]
        self.bridge_netns = f"{self._base}-lan"
        self.hosts: Dict[str, Host] = {}
        self._namespaces: List[str] = []
        self._procs: List[subprocess.Popen] = []
        self._responders: List["ResponderProcess"] = []
        self._started = False

    # -- availability and leftovers -------------------------------------------------------

    @classmethod
    def available(cls) -> Tuple[bool, str]:
        """(True, "") when this machine can make the LAN, else (False, the reason)."""
        if cls._available is None:
            cls._available = cls._probe()
        return cls._available

    @classmethod
    def _probe(cls) -> Tuple[bool, str]:
        if not sys.platform.startswith("linux"):
            return False, "network namespaces need Linux"
        if os.geteuid() != 0:
            return False, "network namespaces need root"
        if shutil.which("ip") is None:
            return False, "the ip tool (iproute2) is not installed"
        trial = f"{DEFAULT_PREFIX}{os.getpid()}-{next(cls._counter)}-probe"   # a leftover's name
        try:
            _ip("netns", "add", trial)
            try:
                _ip("-n", trial, "link", "add", "br0", "type", "bridge")
                _ip("-n", trial, "link", "add", "a0", "type", "veth", "peer", "name", "a1")
                _ip("-n", trial, "link", "set", "a0", "master", "br0")
                result = subprocess.run(["ip", "netns", "exec", trial, "ip", "link", "set", "lo", "up"],
                                        capture_output=True, text=True, timeout=30)
                if result.returncode != 0:
                    return False, f"ip netns exec does not work here: {result.stderr.strip()}"
            finally:
                _remove_namespace(trial)
        except (NamespaceCommandError, OSError, subprocess.SubprocessError) as exc:
            return False, f"cannot create network namespaces here: {exc}"
        return True, ""

    @classmethod
    def remove_leftovers(cls, prefix: str = DEFAULT_PREFIX) -> List[str]:
        """Removes namespaces with this prefix whose creating process is gone; returns their names."""
        removed = []
        pattern = re.compile(rf"^{re.escape(prefix)}(\d+)-\d+-")
        for name in _netns_list():
            match = pattern.match(name)
            if match and not _pid_alive(int(match.group(1))):
                _remove_namespace(name)
                removed.append(name)
        return removed

    # -- life cycle -----------------------------------------------------------------------

    def start(self) -> "VirtualLAN":
        if self._started:
            return self
        self._started = True
        _open_lans.append(self)
        try:
            self.remove_leftovers(self.prefix)
            self._add_namespace(self.bridge_netns)
            self._in(self.bridge_netns, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0")
            self._in(self.bridge_netns, "link", "set", "br0", "up")
            for name, ifname, ip, multicast in self._initial:
                self.add_host(name, ip, ifname=ifname, multicast_route=multicast)
        except BaseException:
            self.close()
            raise
        return self

    def close(self) -> None:
        """Ends every process started in the LAN and removes every namespace (and with them the links)."""
        for responder in self._responders:
            responder.stop()
        for proc in self._procs:
            if proc.poll() is None:
                proc.kill()
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        for name in reversed(self._namespaces):
            _remove_namespace(name)
        self._namespaces.clear()
        self._procs.clear()
        self._responders.clear()
        self.hosts.clear()
        if self in _open_lans:
            _open_lans.remove(self)

    def __enter__(self) -> "VirtualLAN":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.close()

    def add_host(self, name: str, ip: str, *, ifname: str = "eth0", prefixlen: int = 24,
                 multicast_route: bool = False) -> Host:
        """Adds a machine in its own namespace, joined to the bridge; returns it."""
        if name in self.hosts:
            raise ValueError(f"there is already a host {name!r}")
        if not re.fullmatch(r"[A-Za-z0-9_]+", name):
            raise ValueError("host names: letters, digits and underscores")
        netns = f"{self._base}-{name}"
        port = f"port{len(self.hosts)}"
        self._add_namespace(netns)
        self._disable_ipv6(netns)
        # Both ends are created straight inside their namespaces: nothing appears, even for a
        # moment, among the machine's own interfaces.
        _ip("link", "add", ifname, "netns", netns, "type", "veth", "peer", "name", port,
            "netns", self.bridge_netns)
        self._in(self.bridge_netns, "link", "set", port, "master", "br0")
        self._in(self.bridge_netns, "link", "set", port, "up")
        self._in(netns, "addr", "add", f"{ip}/{prefixlen}", "dev", ifname)
        self._in(netns, "link", "set", ifname, "up")
        if multicast_route:
            self._in(netns, "route", "add", "224.0.0.0/4", "dev", ifname)
        host = Host(name, netns, ifname, ip, prefixlen)
        self.hosts[name] = host
        return host

    def _add_namespace(self, netns: str) -> None:
        _ip("netns", "add", netns)
        self._namespaces.append(netns)
        self._in(netns, "link", "set", "lo", "up")

    def _disable_ipv6(self, netns: str) -> None:
        for key in ("all", "default"):
            subprocess.run(["ip", "netns", "exec", netns, "sysctl", "-q", "-w",
                            f"net.ipv6.conf.{key}.disable_ipv6=1"],
                           capture_output=True, timeout=30)

    @staticmethod
    def _in(netns: str, *args: str) -> None:
        _ip("-n", netns, *args)

    # -- running things inside ------------------------------------------------------------

    def netns(self, host: str) -> str:
        """The namespace name of a host (a role such as "tv"; a namespace name is passed through)."""
        if host in self.hosts:
            return self.hosts[host].netns
        if host in self._namespaces:
            return host
        raise KeyError(f"no host {host!r} in this LAN (hosts: {', '.join(self.hosts)})")

    def ip(self, host: str) -> str:
        return self.hosts[host].ip

    def env(self, base: Optional[Dict[str, str]] = None) -> Dict[str, str]:
        """Environment for children: ``base`` (default os.environ) with kovrel_sim importable
        and no proxy variables (a proxy would take the children's requests off the LAN).

        The source folder goes last on PYTHONPATH, so an installed kovrel_sim still wins.
        """
        env = {k: v for k, v in (os.environ if base is None else base).items()
               if not k.lower().endswith("_proxy")}
        paths = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
        if _SIM_ROOT not in paths:
            paths.append(_SIM_ROOT)
        env["PYTHONPATH"] = os.pathsep.join(paths)
        return env

    def command(self, host: str, argv: Sequence[str]) -> List[str]:
        """The argument vector that runs ``argv`` inside ``host``'s namespace."""
        return ["ip", "netns", "exec", self.netns(host), *argv]

    def run(self, host: str, argv: Sequence[str], *, check: bool = False, timeout: float = 60,
            text: bool = True, **kwargs) -> subprocess.CompletedProcess:
        """Runs a command inside ``host``'s namespace (no shell) and waits for it; output captured."""
        kwargs.setdefault("env", self.env())
        if "stdout" not in kwargs and "stderr" not in kwargs:
            kwargs.setdefault("capture_output", True)
        result = subprocess.run(self.command(host, argv), text=text, timeout=timeout, **kwargs)
        if check and result.returncode != 0:
            raise NamespaceCommandError(result.returncode, result.args, result.stdout, result.stderr)
        return result

    def popen(self, host: str, argv: Sequence[str], **kwargs) -> subprocess.Popen:
        """Starts a long-running command inside ``host``'s namespace; it is killed on close()."""
        kwargs.setdefault("env", self.env())
        proc = subprocess.Popen(self.command(host, argv), **kwargs)
        self._procs.append(proc)
        return proc

    def python(self, host: str, code: str, *args: str, timeout: float = 60, check: bool = True,
               input: Optional[str] = None) -> str:
        """Runs a Python snippet with this interpreter inside ``host``'s namespace; returns its stdout.

        ``args`` become ``sys.argv[1:]``. A non-zero exit raises NamespaceCommandError (with
        the snippet's standard error) unless ``check=False``.
        """
        result = self.run(host, [sys.executable, "-c", code, *args], check=check, timeout=timeout,
                          input=input)
        return result.stdout

    def python_popen(self, host: str, code: str, *args: str, **kwargs) -> subprocess.Popen:
        """Starts a Python snippet inside ``host``'s namespace; it is killed on close()."""
        return self.popen(host, [sys.executable, "-c", code, *args], **kwargs)

    def python_json(self, host: str, code: str, request: object, what: str) -> "JSONRun":
        """Starts a Python snippet inside ``host``'s namespace with ``request`` as JSON in
        ``sys.argv[1]``; the snippet prints its result as JSON on its last line of output."""
        proc = self.python_popen(host, code, json.dumps(request), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        return JSONRun(proc, what)


    def ssdp_responder(self, host: str = "tv", **options) -> "ResponderProcess":
        """Starts the SSDP responder inside ``host``'s namespace, answering from its address.

        Options as for :class:`SSDPResponder` (``location``, ``server``, ``profile``,
        ``targets``, ``delay``, ``repeat``, ``location_header``, ``spread``); returns once it has
        joined the group.
        """
        argv = [sys.executable, "-m", "kovrel_sim.netns", "ssdp-responder", "--ip", self.ip(host)]
        for key, value in options.items():
            flag = "--" + key.replace("_", "-")
            if value is None or value is False:
                continue
            if value is True:
                argv.append(flag)
            elif key == "targets":
                argv += [flag, ",".join(value)]
            else:
                argv += [flag, str(value)]
        responder = ResponderProcess(self.popen(host, argv, stdout=subprocess.PIPE,
                                                stderr=subprocess.PIPE, text=True))
        self._responders.append(responder)
        return responder


class JSONRun:
    """A child started by :meth:`VirtualLAN.python_json`."""

    def __init__(self, proc: subprocess.Popen, what: str):
        self.proc, self._what = proc, what

    def result(self, timeout: float) -> dict:
        """Waits for the child and returns the JSON of its last line; a child that fails or
        prints nothing raises RuntimeError with its standard error, one that outlives
        ``timeout`` is killed (TimeoutExpired)."""
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.communicate()
            raise
        if self.proc.returncode != 0 or not out.strip():
            raise RuntimeError(f"{self._what} failed ({self.proc.returncode}): {err.strip()}")
        return json.loads(out.strip().splitlines()[-1])


# LANs still open when the interpreter exits are closed then.
_open_lans: List[VirtualLAN] = []


@atexit.register
def _close_open_lans() -> None:
    for lan in list(_open_lans):
        lan.close()


# ----------------------------------------------------------------------------------------------
# SSDP responder

# What a device of each kind announces: its SERVER text and the search targets it answers.
PROFILES: Dict[str, Tuple[str, Tuple[str, ...]]] = {
    "tv": ("Linux/4.19.116 UPnP/1.0 PhilipsIntelSDK/1.4 DLNADOC/1.50",
           ("upnp:rootdevice", "urn:schemas-upnp-org:device:MediaRenderer:1",
            "urn:schemas-upnp-org:service:RenderingControl:1", DIAL_ST)),
    "android": ("Android/11 UPnP/1.0 Cling/2.0",
                ("upnp:rootdevice", "urn:schemas-upnp-org:device:MediaRenderer:1", DIAL_ST)),
    # A media server on the LAN: nothing in its answers says TV.
    "other": ("Linux/5.10.0 UPnP/1.0 NAS-MediaServer/2.3",
              ("upnp:rootdevice", "urn:schemas-upnp-org:device:MediaServer:1",
               "urn:schemas-upnp-org:service:ContentDirectory:1")),
}

_IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)
_IP_RECVTTL = getattr(socket, "IP_RECVTTL", 12)
_IP_TTL = getattr(socket, "IP_TTL", 2)


class SSDPResponder:
    """Answers M-SEARCH on 239.255.255.250:1900 as a UPnP device at ``ip`` does.

    ``ssdp:all`` gets one answer per search target it has (its root device, its uuid, its device
    and service types); a search for one of its targets gets that one answer; anything else,
    or a search without ``MAN: "ssdp:discover"``, gets none. Each answer carries
    ``<location_header>: <location>`` (none when ``location`` is ""), ``SERVER: <server>``,
    ``ST`` and ``USN``. ``delay`` seconds pass before answering, plus a random part of up to
    ``spread`` seconds (never more than the search's MX); ``repeat`` sends each answer that many
    times, as devices do against loss.

    Every search it receives is reported to ``on_search`` as a dict: "from" ([ip, port]), "to"
    (the destination address), "ttl", "st", "man", "mx", "text" and "answers" (datagrams sent).
    """

    def __init__(self, ip: str, *, location: Optional[str] = None, server: Optional[str] = None,
                 profile: str = "tv", targets: Optional[Sequence[str]] = None,
                 uuid: Optional[str] = None, delay: float = 0.0, spread: float = 0.0,
                 repeat: int = 1, location_header: str = "LOCATION", on_search=None):
        default_server, default_targets = PROFILES[profile]
        self.ip = ip
        self.location = f"http://{ip}:49152/dd.xml" if location is None else location
        self.server = default_server if server is None else server
        self.uuid = uuid or str(uuidlib.uuid5(uuidlib.NAMESPACE_URL, f"kovrel-ssdp://{ip}/{profile}"))
        self.targets = list(default_targets if targets is None else targets)
        self.delay, self.spread, self.repeat = delay, spread, repeat
        self.location_header = location_header
        self.on_search = on_search
        self._sock: Optional[socket.socket] = None

    def bind(self) -> None:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        sock.bind(("", SSDP_PORT))
        # Joined on our own interface address: the responder's namespace needs no multicast route.
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                        socket.inet_aton(SSDP_GROUP) + socket.inet_aton(self.ip))
        sock.setsockopt(socket.IPPROTO_IP, _IP_PKTINFO, 1)
        sock.setsockopt(socket.IPPROTO_IP, _IP_RECVTTL, 1)
        self._sock = sock

    def answers(self, st: str) -> List[str]:
        """The answer texts for a search target."""
        everything = [("upnp:rootdevice", f"uuid:{self.uuid}::upnp:rootdevice")] if "upnp:rootdevice" in self.targets else []
        everything.append((f"uuid:{self.uuid}", f"uuid:{self.uuid}"))
        everything += [(t, f"uuid:{self.uuid}::{t}") for t in self.targets if t != "upnp:rootdevice"]
        if st == "ssdp:all":
            chosen = everything
        else:
            chosen = [(t, usn) for t, usn in everything if t == st]
        return [self._answer(t, usn) for t, usn in chosen]

    def _answer(self, st: str, usn: str) -> str:
        lines = ["HTTP/1.1 200 OK", "CACHE-CONTROL: max-age=1800",
                 f"DATE: {formatdate(usegmt=True)}", "EXT:"]
        if self.location:
            lines.append(f"{self.location_header}: {self.location}")
        lines += [f"SERVER: {self.server}", f"ST: {st}", f"USN: {usn}",
                  "BOOTID.UPNP.ORG: 1", "CONFIGID.UPNP.ORG: 1"]
        return "\r\n".join(lines) + "\r\n\r\n"

    def serve_forever(self) -> None:
        if self._sock is None:
            self.bind()
        while True:
            self.handle_one()

    def handle_one(self) -> None:
        data, ancillary, _, sender = self._sock.recvmsg(8192, 256)
        to, ttl = None, None
        for level, kind, value in ancillary:
            if level == socket.IPPROTO_IP and kind == _IP_PKTINFO and len(value) >= 12:
                to = socket.inet_ntoa(value[8:12])      # in_pktinfo.ipi_addr: the header destination
            elif level == socket.IPPROTO_IP and kind == _IP_TTL:
                ttl = struct.unpack("i", value[:4])[0]
        text = data.decode("utf-8", "replace")
        lines = text.split("\r\n")
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                key, value = line.split(":", 1)
                headers.setdefault(key.strip().upper(), value.strip())
        search = {"from": list(sender), "to": to, "ttl": ttl, "st": headers.get("ST"),
                  "man": headers.get("MAN"), "mx": headers.get("MX"), "text": text, "answers": 0}
        if lines[0].startswith("M-SEARCH ") and search["man"] == '"ssdp:discover"':
            answers = self.answers(search["st"] or "")
            if answers:
                wait = self.delay
                if self.spread:
                    try:
                        mx = float(search["mx"])
                    except (TypeError, ValueError):
                        mx = 0.0
                    wait += random.uniform(0, min(self.spread, max(mx, 0.0)))
                if wait > 0:
                    time.sleep(wait)
                for _ in range(self.repeat):
                    for answer in answers:
                        self._sock.sendto(answer.encode("utf-8"), sender)
                        search["answers"] += 1
        if self.on_search is not None:
            self.on_search(search)


class ResponderProcess:
    """A running responder (see ``VirtualLAN.ssdp_responder``): its searches, and stop()."""

    def __init__(self, proc: subprocess.Popen, ready_timeout: float = 10.0):
        self.proc = proc
        self.searches: List[dict] = []
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)
        self._ready: "queue.Queue[Optional[dict]]" = queue.Queue()
        self._reader = threading.Thread(target=self._read, name="ssdp-responder-output", daemon=True)
        self._reader.start()
        try:
            ready = self._ready.get(timeout=ready_timeout)
        except queue.Empty:
            ready = None
        if ready is None:
            self.stop()
            raise RuntimeError("SSDP responder did not start: " + (proc.stderr.read() or "").strip())
        self.ready = ready

    def _read(self) -> None:
        for line in self.proc.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if event.get("event") == "ready":
                self._ready.put(event)
            elif event.get("event") == "search":
                with self._arrived:
                    self.searches.append(event)
                    self._arrived.notify_all()
        self._ready.put(None)

    def wait_for_searches(self, count: int = 1, timeout: float = 10.0) -> List[dict]:
        """Waits until ``count`` searches have arrived (or the time-out passed); returns them all."""
        deadline = time.monotonic() + timeout
        with self._arrived:
            while len(self.searches) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._arrived.wait(left)
            return list(self.searches)

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self) -> "ResponderProcess":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()


def _emit(event: dict) -> None:
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m kovrel_sim.netns")
    commands = parser.add_subparsers(dest="command", required=True)
    ssdp = commands.add_parser("ssdp-responder", help="answer SSDP searches like a TV; "
                               "prints one JSON line per search received")
    ssdp.add_argument("--ip", required=True, help="this machine's address (group joined there)")
    ssdp.add_argument("--location", help="location URL (default http://IP:49152/dd.xml; '' for none)")
    ssdp.add_argument("--server", help="SERVER text (default: the profile's)")
    ssdp.add_argument("--profile", choices=sorted(PROFILES), default="tv",
                      help="tv: a TV the module recognises; android: a generic Android device; "
                           "other: a device whose answers match nothing the module looks for")
    ssdp.add_argument("--targets", help="comma-separated search targets to answer (default: the profile's)")
    ssdp.add_argument("--uuid", help="device uuid (default: derived from ip and profile)")
    ssdp.add_argument("--delay", type=float, default=0.0, help="seconds to wait before answering")
    ssdp.add_argument("--spread", type=float, default=0.0, help="random extra wait up to this (and MX)")
    ssdp.add_argument("--repeat", type=int, default=1, help="send each answer this many times")
    ssdp.add_argument("--location-header", default="LOCATION", help="spelling of the location header")
    args = parser.parse_args(argv)

    responder = SSDPResponder(
        args.ip, location=args.location, server=args.server, profile=args.profile,
        targets=args.targets.split(",") if args.targets else None, uuid=args.uuid,
        delay=args.delay, spread=args.spread, repeat=args.repeat,
        location_header=args.location_header,
        on_search=lambda search: _emit(dict(search, event="search")))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    responder.bind()
    _emit({"event": "ready", "ip": args.ip, "port": SSDP_PORT, "location": responder.location,
           "server": responder.server, "targets": responder.targets, "uuid": responder.uuid})
    try:
        responder.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
