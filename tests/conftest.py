"""Shared fixtures: every test runs hermetic.

Before each test every setting that names a place on the network or on disk points at loopback
or at the test's own temporary folder, and a guard refuses (and fails the test for) any
connection, datagram or name lookup that would leave 127.0.0.0/8.
"""
from __future__ import annotations

import ipaddress
import logging
import socket
import threading

import pytest

import kovrel

# Nothing listens on port 9 (discard) of loopback: an operation that reaches a default it
# should not use fails fast instead of leaving the machine.
DEAD = "127.0.0.1"
DEAD_URL = "http://127.0.0.1:9"

# Setting -> value, or a callable of tmp_path giving the value. A setting the module does not
# define (yet) is left alone.
HERMETIC_SETTINGS = {
    "TV_IP": DEAD,
    "JS_AUTH_KEY": "0" * 64,
    "TV_IP_CACHE": lambda tmp: str(tmp / "tv_ip_cache"),
    "SUPERVISOR_TOKEN": "test-supervisor-token",
    "HA_BASE_URL": DEAD_URL + "/core/api",
    "SOUND_SERVER_URL": DEAD_URL,
    "LOUNGE_TOKENS_PATH": lambda tmp: str(tmp / "lounge_tokens.json"),
    "LOUNGE_PAIRING_URL": DEAD_URL + "/api/lounge/pairing/get_lounge_token_batch",
    "LOUNGE_BIND_URL": DEAD_URL + "/api/lounge/bc/bind",
    "_LOUNGE_GET_SCREEN_URL": DEAD_URL + "/api/lounge/pairing/get_screen",
}


# ----------------------------------------------------------------------------------------------
# Network guard

class NetworkGuardError(ConnectionRefusedError):
    """Raised instead of letting a packet or a name lookup leave loopback."""


_violations: list[str] = []
_violations_lock = threading.Lock()


def _refuse(what: str) -> None:
    with _violations_lock:
        _violations.append(what)
    raise NetworkGuardError(f"test network guard: refused {what}")


def _is_loopback(host) -> bool:
    try:
        addr = ipaddress.ip_address(host.split("%")[0] if isinstance(host, str) else host)
    except ValueError:
        return False
    if isinstance(addr, ipaddress.IPv6Address) and addr.ipv4_mapped is not None:
        addr = addr.ipv4_mapped
    return addr.is_loopback


def _check_address(sock, address, what: str) -> None:
    if sock.family not in (socket.AF_INET, socket.AF_INET6):
        return
    host = address[0] if isinstance(address, tuple) else address
    if not _is_loopback(host):
        _refuse(f"{what} to {address!r}")


def _check_name(host) -> None:
    if host is None:
        return
    if isinstance(host, bytes):
        host = host.decode("ascii", "replace")
    if host == "localhost":
        return
    try:
        ipaddress.ip_address(str(host).split("%")[0])
    except ValueError:
        _refuse(f"name lookup of {host!r}")


def _install_guard() -> None:
    cls = socket.socket
    real_connect, real_connect_ex = cls.connect, cls.connect_ex
    real_sendto, real_sendmsg = cls.sendto, cls.sendmsg
    real_getaddrinfo = socket.getaddrinfo
    real_gethostbyname, real_gethostbyname_ex = socket.gethostbyname, socket.gethostbyname_ex

    def connect(self, address):
        _check_address(self, address, "connect")
        return real_connect(self, address)

    def connect_ex(self, address):
        _check_address(self, address, "connect")
        return real_connect_ex(self, address)

    def sendto(self, data, *args):
        _check_address(self, args[-1], "sendto")
        return real_sendto(self, data, *args)

    def sendmsg(self, buffers, ancdata=(), flags=0, address=None):
        if address is not None:
            _check_address(self, address, "sendmsg")
            return real_sendmsg(self, buffers, ancdata, flags, address)
        return real_sendmsg(self, buffers, ancdata, flags)

    def getaddrinfo(host, *args, **kwargs):
        _check_name(host)
        return real_getaddrinfo(host, *args, **kwargs)

    def gethostbyname(host):
        _check_name(host)
        return real_gethostbyname(host)

    def gethostbyname_ex(host):
        _check_name(host)
        return real_gethostbyname_ex(host)

    cls.connect, cls.connect_ex, cls.sendto, cls.sendmsg = connect, connect_ex, sendto, sendmsg
    socket.getaddrinfo = getaddrinfo
    socket.gethostbyname, socket.gethostbyname_ex = gethostbyname, gethostbyname_ex


_install_guard()


@pytest.fixture(autouse=True)
def network_guard():
    """Fails the test if anything tried to leave loopback, even where the module swallowed it."""
    with _violations_lock:
        _violations.clear()
    yield
    with _violations_lock:
        seen = list(_violations)
        _violations.clear()
    if seen:
        pytest.fail("network guard refused: " + "; ".join(seen))


@pytest.fixture(autouse=True)
def hermetic_settings(monkeypatch, tmp_path):
    for name, value in HERMETIC_SETTINGS.items():
        if hasattr(kovrel, name):
            monkeypatch.setattr(kovrel, name, value(tmp_path) if callable(value) else value)
    yield


@pytest.fixture
def tv_ip_cache(tmp_path):
    """Path of the cached-address file the module reads (absent until a test writes it)."""
    return tmp_path / "tv_ip_cache"


# ----------------------------------------------------------------------------------------------
# The Lounge service stand-in, with the module pointed at it. A test module sets how long the
# service holds a long-poll open by overriding `lounge_poll_hold`.

@pytest.fixture
def lounge_poll_hold():
    return 5.0


@pytest.fixture
def lounge(monkeypatch, lounge_poll_hold):
    from kovrel_sim.lounge import StandInLounge
    with StandInLounge(poll_hold=lounge_poll_hold) as service:
        for name, value in service.settings().items():
            monkeypatch.setattr(kovrel, name, value)
        yield service


@pytest.fixture
def stored(lounge):
    """A token entry for "philips" in the token file, issued by the stand-in service."""
    entry = lounge.token_entry()
    kovrel._lounge_save_tokens({"philips": entry})
    return entry


# ----------------------------------------------------------------------------------------------
# The stand-in TV on a loopback address of this process's own, with the module pointed at it.

@pytest.fixture
def tv(monkeypatch):
    from kovrel_sim.tv import StandInTV, free_loopback_host
    with StandInTV(host=free_loopback_host()) as tv:
        for name, value in tv.settings().items():
            monkeypatch.setattr(kovrel, name, value)
        yield tv


@pytest.fixture
def debug_log(caplog):
    """The module's log records, from debug up."""
    caplog.set_level(logging.DEBUG, logger="kovrel_hub")
    return lambda: [r for r in caplog.records if r.name == "kovrel_hub"]


class CountingExchanges:
    """Wraps a session's HTTP client to see how many of its exchanges overlap."""

    def __init__(self, inner):
        self.inner, self.active, self.most = inner, 0, 0
        self._lock = threading.Lock()

    def _run(self, send, *args, **kwargs):
        with self._lock:
            self.active += 1
            self.most = max(self.most, self.active)
        try:
            return send(*args, **kwargs)
        finally:
            with self._lock:
                self.active -= 1

    def post(self, *args, **kwargs):
        return self._run(self.inner.post, *args, **kwargs)

    def get(self, *args, **kwargs):
        return self._run(self.inner.get, *args, **kwargs)

    def close(self):
        self.inner.close()


@pytest.fixture
def count_exchanges():
    """Puts a CountingExchanges around a LoungeSession's HTTP client and returns it."""
    def wrap(session):
        session.session = CountingExchanges(session.session)
        return session.session
    return wrap
