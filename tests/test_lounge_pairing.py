"""Lounge pairing: the DIAL search, the TV's descriptions, the token exchange and code pairing.

In-process tests give the module a scripted UDP socket (nothing is sent at all) and talk HTTP
to the stand-in TV and Lounge service on loopback. The LAN tests run the module inside network
namespaces, where the SSDP search is answered for real (skipped where the machine cannot make
namespaces).
"""
import contextlib
import inspect
import json
import logging
import socket
import subprocess
import sys
import time

import pytest

import kovrel
from kovrel_sim.lounge import StandInLounge
from kovrel_sim.tv import LAUNCHER_APP, YOUTUBE_APP, StandInTV, free_loopback_host

GROUP = ("239.255.255.250", 1900)
DIAL_ST = "urn:dial-multiscreen-org:service:dial:1"
PAIRED = "lounge paired: screen=%s tv=%s token=%s..."
PAIRED_BY_CODE = "lounge paired via code: screen=%s token=%s..."
NO_SCREEN_ID = "lounge_pair_via_dial: no screen_id (YouTube must be foreground on %s)"
EXCHANGE_FAILED = "lounge pairing exchange failed: %s"
DESC_FAILED = "DIAL desc fetch failed for %s: %s"
PROBE_FAILED = "DIAL YouTube probe failed: %s"
BAD_LENGTH = "lounge_pair_with_code: bad code length %d (expected 12 digits)"
CODE_STATUS = "lounge get_screen returned %d: %s"
CODE_FAILED = "lounge_pair_with_code request failed: %s"
CODE_FIELDS = "lounge get_screen missing fields: %s"
TYPE_MSG = "Argument '{}' has incorrect type (expected {}, got {})"


def search(st: str = DIAL_ST) -> bytes:
    return ("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
            f"MX: 3\r\nST: {st}\r\n\r\n").encode()


def dial_answer(location: str) -> bytes:
    return (f"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: {location}\r\n"
            f"SERVER: Linux/4.19 UPnP/1.0 PhilipsIntelSDK/1.4\r\nST: {DIAL_ST}\r\n"
            "USN: uuid:1::urn:dial-multiscreen-org:service:dial:1\r\n\r\n").encode()


# ----------------------------------------------------------------------------------------------
# Fixtures

class ScriptedSocket:
    """The UDP socket the search opens: records every call; recvfrom hands out the network's
    answers ((data, sender) each, from an iterable), then times out at once."""

    def __init__(self, net, args):
        self.net, self.args, self.calls, self.closed = net, args, [], False

    def _call(self, *call):
        self.calls.append(call)
        if call[0] in self.net.fail:
            raise self.net.fail[call[0]]

    def setsockopt(self, *args):
        self._call("setsockopt", *args)

    def settimeout(self, value):
        self._call("settimeout", value)

    def sendto(self, data, address):
        self._call("sendto", data, address)
        return len(data)

    def recvfrom(self, size):
        self._call("recvfrom", size)
        answer = next(self.net.answers, None)
        if answer is None:
            raise socket.timeout("timed out")
        if self.net.gap:
            time.sleep(self.net.gap)
        return answer

    def close(self):
        self.calls.append(("close",))
        self.closed = True


class ScriptedNetwork:
    """Stands in for socket.socket where UDP is concerned; the HTTP client's TCP sockets are
    real ones (to loopback)."""

    def __init__(self, real_socket):
        self.real_socket = real_socket
        self.answers = iter(())
        self.fail = {}
        self.gap = 0.0
        self.sockets = []

    def socket(self, *args, **kwargs):
        if (args[1:2] or [kwargs.get("type")])[0] != socket.SOCK_DGRAM:
            return self.real_socket(*args, **kwargs)
        sock = ScriptedSocket(self, args)
        self.sockets.append(sock)
        return sock

    def answer(self, *answers):
        """Each answer: (sender address, location URL or raw datagram bytes)."""
        self.answers = iter([(data if isinstance(data, bytes) else dial_answer(data), (ip, 1900))
                             for ip, data in answers])


@pytest.fixture
def ssdp(monkeypatch):
    net = ScriptedNetwork(socket.socket)
    monkeypatch.setattr(kovrel.socket, "socket", net.socket)
    return net


@pytest.fixture
def lines(caplog):
    caplog.set_level(logging.DEBUG, logger="kovrel_hub")

    def kovrel_lines():
        return [(r.levelname, r.msg, r.args) for r in caplog.records if r.name == "kovrel_hub"]
    kovrel_lines.text = lambda: [r.getMessage() for r in caplog.records if r.name == "kovrel_hub"]
    return kovrel_lines


@pytest.fixture
def http(monkeypatch):
    """Every requests.get / requests.post the module makes, as (method, url, kwargs); the
    requests still go out (to loopback)."""
    import requests
    calls = []
    for method in ("get", "post"):
        real = getattr(requests, method)

        def spy(url, _real=real, _method=method, **kwargs):
            calls.append((_method.upper(), url, kwargs))
            return _real(url, **kwargs)
        monkeypatch.setattr(kovrel.requests, method, spy)
    return calls


@pytest.fixture
def lounge(monkeypatch):
    with StandInLounge() as service:
        monkeypatch.setattr(kovrel, "LOUNGE_PAIRING_URL", service.pairing_url)
        monkeypatch.setattr(kovrel, "_LOUNGE_GET_SCREEN_URL", service.get_screen_url)
        yield service


class DialTV(StandInTV):
    # A plain attribute, so a test can give the TV another Application-URL.
    apps_url = None


@pytest.fixture
def tv(lounge):
    """The TV with YouTube in the foreground, its screen known to the Lounge service."""
    with DialTV(host="127.0.0.61", port=0, foreground_app=YOUTUBE_APP) as t:
        t.apps_url = f"http://{t.host}:{t.dial_port}/apps/"
        lounge.add_screen(t.screen_id)
        yield t


@pytest.fixture
def tv8008(lounge):
    """A TV whose DIAL server is where the pairing looks without an application URL."""
    with StandInTV(host=free_loopback_host(8008), port=0, dial_port=8008, foreground_app=YOUTUBE_APP) as t:
        lounge.add_screen(t.screen_id)
        yield t


def stored():
    path = kovrel.LOUNGE_TOKENS_PATH
    try:
        with open(path) as f:
            return json.load(f)
    except FileNotFoundError:
        return None


def dial_paths(t):
    return [(r.method, r.path) for r in t.dial.requests]


def assert_token_never_logged_whole(lines, token):
    assert all(token not in text for text in lines.text())


# ----------------------------------------------------------------------------------------------
# SSDP search for DIAL devices

@pytest.mark.parametrize("args,timeout", [((), 4.0), ((1.5,), 1.5), ((2,), 2.0)])
def test_search_sends_one_m_search_for_the_dial_target(ssdp, args, timeout):
    ssdp.answer(("192.168.1.20", "http://192.168.1.20:8008/dd.xml"))
    assert kovrel._ssdp_find_dial(*args) == [("192.168.1.20", "http://192.168.1.20:8008/dd.xml")]
    (sock,) = ssdp.sockets
    assert sock.args == (socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    # Broadcast allowed, no multicast option, no bind: the system's default TTL applies.
    assert sock.calls == [
        ("setsockopt", socket.SOL_SOCKET, socket.SO_BROADCAST, 1),
        ("settimeout", timeout),
        ("sendto", search(), GROUP),
        ("recvfrom", 4096),
        ("recvfrom", 4096),
        ("close",),
    ]
    assert type(sock.calls[1][1]) is float


def test_search_target_is_read_when_the_call_runs(ssdp, monkeypatch):
    monkeypatch.setattr(kovrel, "DIAL_SSDP_ST", "urn:example:service:cast:1")
    assert kovrel._ssdp_find_dial(0.5) == []
    assert ssdp.sockets[0].calls[2] == ("sendto", search("urn:example:service:cast:1"), GROUP)


@pytest.mark.parametrize("data,location", [
    (b"HTTP/1.1 200 OK\r\nLOCATION: http://a/dd.xml\r\n\r\n", "http://a/dd.xml"),
    (b"HTTP/1.1 200 OK\r\nLocation:http://a:8008/dd.xml\r\n", "http://a:8008/dd.xml"),
    (b"HTTP/1.1 200 OK\r\nlocation: \t http://A:8008/DD.xml  \r\n", "http://A:8008/DD.xml"),
    (b"HTTP/1.1 200 OK\nST: x\nLoCaTiOn: http://a/dd.xml\n", "http://a/dd.xml"),        # bare LF
    (b"HTTP/1.1 200 OK\rLOCATION: http://a/dd.xml\r", "http://a/dd.xml"),                 # bare CR
    (b"HTTP/1.1 200 OK\r\nLOCATION: http://a/\xff\xfedd.xml\r\n", "http://a/dd.xml"),     # bytes dropped
    (b"HTTP/1.1 200 OK\r\nLOCATION: http://a/1\r\nLOCATION: http://a/2\r\n", "http://a/1"),
    (b"HTTP/1.1 200 OK\r\nLOCATION:   \r\nLOCATION: http://a/2\r\n", None),   # first one counts
    (b"HTTP/1.1 200 OK\r\nX-LOCATION: http://a/dd.xml\r\n", None),
    (b"HTTP/1.1 200 OK\r\nSERVER: Linux UPnP/1.0\r\n\r\n", None),
    (b"", None),
])
def test_location_line_of_an_answer(ssdp, data, location):
    ssdp.answer(("192.168.1.30", data))
    expected = [] if location is None else [("192.168.1.30", location)]
    assert kovrel._ssdp_find_dial(0.5) == expected


def test_answers_are_listed_in_order_of_arrival_repeats_included(ssdp):
    ssdp.answer(("192.168.1.30", "http://192.168.1.30:8008/dd.xml"),
                ("192.168.1.31", b"HTTP/1.1 200 OK\r\nSERVER: no location\r\n\r\n"),
                ("192.168.1.20", "http://192.168.1.20:8008/dd.xml"),
                ("192.168.1.30", "http://192.168.1.30:8008/dd.xml"))
    assert kovrel._ssdp_find_dial(0.5) == [("192.168.1.30", "http://192.168.1.30:8008/dd.xml"),
                                          ("192.168.1.20", "http://192.168.1.20:8008/dd.xml"),
                                          ("192.168.1.30", "http://192.168.1.30:8008/dd.xml")]


def test_a_time_out_of_zero_receives_nothing(ssdp):
    ssdp.answer(("192.168.1.20", "http://192.168.1.20:8008/dd.xml"))
    assert kovrel._ssdp_find_dial(0) == []
    assert [c[0] for c in ssdp.sockets[0].calls] == ["setsockopt", "settimeout", "sendto", "close"]


def test_a_stream_of_answers_ends_at_the_deadline(ssdp):
    ssdp.gap = 0.01
    ssdp.answer(*[("192.168.1.30", "http://192.168.1.30:8008/dd.xml")] * 3000)
    started = time.monotonic()
    found = kovrel._ssdp_find_dial(0.3)
    assert time.monotonic() - started < 10
    assert next(ssdp.answers, None) is not None, "the stream ran dry: the deadline never came"
    assert 3 < len(found) < 3000 and ssdp.sockets[0].closed


@pytest.mark.parametrize("step,error", [
    ("sendto", OSError(101, "Network is unreachable")),
    ("recvfrom", ConnectionRefusedError(111, "Connection refused")),
    ("setsockopt", OSError(22, "Invalid argument")),
    ("recvfrom", KeyboardInterrupt()),
])
def test_socket_errors_other_than_the_time_out_reach_the_caller_after_closing(ssdp, lines, step, error):
    ssdp.fail = {step: error}
    with pytest.raises(type(error)):
        kovrel._ssdp_find_dial(0.5)
    assert ssdp.sockets[0].closed
    assert lines() == []


@pytest.mark.parametrize("timeout", [float("nan"), -1.0])
def test_a_time_out_the_socket_refuses_reaches_the_caller(timeout):
    # The real socket, which refuses these before anything is sent.
    with pytest.raises(ValueError):
        kovrel._ssdp_find_dial(timeout)


# ----------------------------------------------------------------------------------------------
# DIAL descriptions

def test_device_description_gives_its_application_url(tv, http, lines):
    assert kovrel._dial_get_apps_url(tv.dial_location) == tv.apps_url
    assert http == [("GET", tv.dial_location, {"timeout": 5})]
    assert dial_paths(tv) == [("GET", "/dd.xml")]
    assert lines() == []


def test_device_description_without_the_header_gives_none_silently(tv, lines):
    tv.dial_fault = "no_application_url"
    assert kovrel._dial_get_apps_url(tv.dial_location) is None
    assert lines() == []


@pytest.mark.parametrize("fault,error", [("500", "500 Server Error"), ("unreachable", "Connection refused")])
def test_failed_description_fetch_is_logged(tv, lines, fault, error):
    tv.dial_fault = fault
    assert kovrel._dial_get_apps_url(tv.dial_location) is None
    ((level, msg, args),) = lines()
    assert (level, msg, args[0]) == ("WARNING", DESC_FAILED, tv.dial_location)
    assert error in str(args[1])


@pytest.mark.parametrize("suffix", ["/apps/", "/apps", "/apps///"])
def test_youtube_description_gives_the_screen_id(tv, http, lines, suffix):
    apps = f"http://{tv.host}:{tv.dial_port}{suffix}"
    assert kovrel._dial_get_youtube_screen_id(apps) == tv.screen_id
    assert http == [("GET", f"http://{tv.host}:{tv.dial_port}/apps/YouTube", {"timeout": 5})]
    assert lines() == []


@pytest.mark.parametrize("setup", ["youtube_not_foreground", "server_error"])
def test_youtube_description_refused_gives_none_silently(tv, lines, setup):
    if setup == "youtube_not_foreground":
        tv.foreground_app = LAUNCHER_APP
    else:
        tv.dial_fault = "500"
    assert kovrel._dial_get_youtube_screen_id(tv.apps_url) is None
    assert lines() == []


DIAL_NS = 'xmlns="urn:dial-multiscreen-org:schemas:dial"'


@pytest.mark.parametrize("body,screen_id", [
    (f'<?xml version="1.0" encoding="UTF-8"?><service {DIAL_NS} dialVer="2.1"><name>YouTube</name>'
     "<additionalData><screenId>  scr-77\n</screenId></additionalData></service>", "scr-77"),
    ("<service><additionalData><screenId>scr-1</screenId></additionalData></service>", "scr-1"),
    # The first declaration that matches is the default one, after a prefixed one.
    (f'<service xmlns:x="urn:x" {DIAL_NS}><additionalData><screenId>scr-2</screenId>'
     "</additionalData></service>", "scr-2"),
    # Only the first default namespace is dropped: a second one keeps its elements out of reach.
    (f'<service {DIAL_NS}><additionalData xmlns="urn:other"><screenId>scr-3</screenId>'
     "</additionalData></service>", None),
    ("<screenId>scr-4</screenId>", None),                           # the root is not looked at
    (f"<service {DIAL_NS}><additionalData><screenId/></additionalData></service>", None),
    (f"<service {DIAL_NS}><name>YouTube</name></service>", None),
])
def test_screen_id_search_in_the_application_description(tv, lines, body, screen_id):
    tv._youtube_description = lambda: body
    assert kovrel._dial_get_youtube_screen_id(tv.apps_url) == screen_id
    assert lines() == []


def test_description_is_parsed_by_the_modules_element_tree_without_its_first_namespace(tv, monkeypatch):
    import types
    import xml.etree.ElementTree as ET
    seen = []
    monkeypatch.setattr(kovrel, "_ET", types.SimpleNamespace(fromstring=lambda text: seen.append(text)
                                                             or ET.fromstring(text)))
    tv._youtube_description = lambda: (f'<service {DIAL_NS}\tdialVer="2.1"><x xmlns="urn:x"/>'
                                       "<additionalData><screenId>scr</screenId></additionalData></service>")
    assert kovrel._dial_get_youtube_screen_id(tv.apps_url) == "scr"
    assert seen == ['<service\tdialVer="2.1"><x xmlns="urn:x"/>'
                    "<additionalData><screenId>scr</screenId></additionalData></service>"]


@pytest.mark.parametrize("setup", ["malformed", "empty", "unreachable"])
def test_youtube_probe_failures_are_logged(tv, lines, setup):
    if setup == "unreachable":
        tv.dial_fault = "unreachable"
    else:
        body = "<service><screenId>x</service>" if setup == "malformed" else ""
        tv._youtube_description = lambda: body
    assert kovrel._dial_get_youtube_screen_id(tv.apps_url) is None
    ((level, msg, (error,)),) = lines()
    assert (level, msg) == ("WARNING", PROBE_FAILED)
    assert isinstance(error, Exception)


# ----------------------------------------------------------------------------------------------
# DIAL pairing

def test_dial_pairing_stores_the_four_members(tv, lounge, ssdp, http, lines):
    before = int(time.time())
    # Another device answers first, with a location that would reach the TV: never fetched.
    ssdp.answer(("127.0.0.62", tv.dial_location), (tv.host, tv.dial_location))
    entry = kovrel.lounge_pair_via_dial(tv_ip=tv.host)
    token = lounge.token_for(tv.screen_id)

    assert list(entry) == ["screen_id", "lounge_token", "tv_ip", "paired_at"]
    assert entry == {"screen_id": tv.screen_id, "lounge_token": token, "tv_ip": tv.host,
                     "paired_at": entry["paired_at"]}
    assert type(entry["paired_at"]) is int and before <= entry["paired_at"] <= time.time()
    assert stored() == {"philips": entry}
    assert dial_paths(tv) == [("GET", "/dd.xml"), ("GET", "/apps/YouTube")]
    assert http == [("GET", tv.dial_location, {"timeout": 5}),
                    ("GET", f"http://{tv.host}:{tv.dial_port}/apps/YouTube", {"timeout": 5}),
                    ("POST", lounge.pairing_url, {"data": {"screen_ids": tv.screen_id}, "timeout": 10})]
    (exchange,) = lounge.requests
    assert exchange.form == [("screen_ids", tv.screen_id)]
    assert exchange.header("Content-Type") == "application/x-www-form-urlencoded"
    assert not [k for k, _ in exchange.headers if k.lower().startswith("x-youtube")]
    assert lines() == [("INFO", PAIRED, ("philips", tv.host, token[:8]))]
    assert_token_never_logged_whole(lines, token)


@pytest.mark.parametrize("header", ["{base}/apps/", "{base}/apps", "{base}/apps//"])
def test_application_url_is_followed_by_youtube_after_one_slash(tv, ssdp, header):
    tv.apps_url = header.format(base=f"http://{tv.host}:{tv.dial_port}")
    ssdp.answer((tv.host, tv.dial_location))
    assert kovrel.lounge_pair_via_dial(tv_ip=tv.host, screen_name="den")["screen_id"] == tv.screen_id
    assert dial_paths(tv) == [("GET", "/dd.xml"), ("GET", "/apps/YouTube")]
    assert list(stored()) == ["den"]


@pytest.mark.parametrize("case", ["no answer", "other devices only", "description unreachable",
                                  "no Application-URL", "second answer describes"])
def test_pairing_finds_the_apps_url_or_falls_back_to_port_8008(tv8008, ssdp, lines, case):
    host = tv8008.host
    dead = f"http://{host}:9/dd.xml"
    answers = {
        "no answer": [],
        "other devices only": [("127.0.0.62", tv8008.dial_location)],
        "description unreachable": [(host, dead)],
        "no Application-URL": [(host, tv8008.dial_location)],
        "second answer describes": [(host, dead), (host, tv8008.dial_location)],
    }[case]
    if case == "no Application-URL":
        tv8008.dial_fault = "no_application_url"
    ssdp.answer(*answers)
    entry = kovrel.lounge_pair_via_dial(tv_ip=host)
    assert entry["screen_id"] == tv8008.screen_id
    fetched_description = case in ("no Application-URL", "second answer describes")
    assert dial_paths(tv8008) == [("GET", "/dd.xml")] * fetched_description + [("GET", "/apps/YouTube")]
    failed = [args for _, msg, args in lines() if msg == DESC_FAILED]
    assert [url for url, _ in failed] == [dead] * (case in ("description unreachable", "second answer describes"))
    assert lines()[-1][:2] == ("INFO", PAIRED)


def test_youtube_not_in_the_foreground_pairs_nothing(tv, lounge, ssdp, lines):
    tv.foreground_app = LAUNCHER_APP
    ssdp.answer((tv.host, tv.dial_location))
    assert kovrel.lounge_pair_via_dial(tv_ip=tv.host) is None
    assert lines() == [("WARNING", NO_SCREEN_ID, (tv.host,))]
    assert lounge.requests == [] and stored() is None


@pytest.mark.parametrize("status,body,logged", [
    (500, "Internal Server Error", True),
    (200, "<html>Please wait</html>", True),                    # not JSON
    (200, '["screens"]', True),                                 # not an object
    (200, '{"screens": ["scr"]}', True),                        # first element not an object
    (None, None, True),                                         # the service is not there
    (200, '{"screens": []}', False),
    (200, "{}", False),
    (200, '{"screens": null}', False),
    (200, '{"screens": [{"screenId": "scr"}]}', False),
    (200, '{"screens": [{"screenId": "scr", "loungeToken": ""}]}', False),
])
def test_token_exchange_failures(tv, lounge, ssdp, lines, monkeypatch, status, body, logged):
    if status is None:
        monkeypatch.setattr(kovrel, "LOUNGE_PAIRING_URL", "http://127.0.0.1:9/pairing")
    else:
        lounge.fail_next(status=status, body=body, on=("pairing",))
    ssdp.answer((tv.host, tv.dial_location))
    assert kovrel.lounge_pair_via_dial(tv_ip=tv.host) is None
    if logged:
        ((level, msg, (error,)),) = lines()
        assert (level, msg) == ("WARNING", EXCHANGE_FAILED) and isinstance(error, Exception)
    else:
        assert lines() == []
    assert stored() is None


def test_pairing_goes_through_the_modules_current_functions(monkeypatch, lounge, lines):
    lounge.add_screen("scr-9")
    calls = []

    def find(**kwargs):
        calls.append(("find", kwargs))
        return [("10.0.0.5", "http://10.0.0.5/a"), ("10.0.0.9", "http://10.0.0.9/b"),
                ("10.0.0.9", "http://10.0.0.9/c"), ("10.0.0.9", "http://10.0.0.9/d")]

    def apps(location):
        calls.append(("apps", location))
        return "" if location.endswith("/b") else "http://10.0.0.9/apps/"

    def screen(apps_url):
        calls.append(("screen", apps_url))
        return "scr-9"

    monkeypatch.setattr(kovrel, "_ssdp_find_dial", find)
    monkeypatch.setattr(kovrel, "_dial_get_apps_url", apps)
    monkeypatch.setattr(kovrel, "_dial_get_youtube_screen_id", screen)
    real_save = kovrel._lounge_save_tokens
    monkeypatch.setattr(kovrel, "_lounge_save_tokens", lambda tokens: calls.append(("save", list(tokens)))
                        or real_save(tokens))
    entry = kovrel.lounge_pair_via_dial("10.0.0.9", "den")
    assert calls == [("find", {"timeout": 4.0}), ("apps", "http://10.0.0.9/b"), ("apps", "http://10.0.0.9/c"),
                     ("screen", "http://10.0.0.9/apps/"), ("save", ["den"])]
    assert entry["lounge_token"] == lounge.token_for("scr-9") and stored() == {"den": entry}


def test_a_search_that_fails_reaches_the_caller(ssdp, tv, lounge):
    ssdp.fail = {"sendto": OSError(101, "Network is unreachable")}
    with pytest.raises(OSError, match="unreachable"):
        kovrel.lounge_pair_via_dial(tv_ip=tv.host)
    assert dial_paths(tv) == [] and lounge.requests == []


# ----------------------------------------------------------------------------------------------
# Code pairing

@pytest.mark.parametrize("typed", ["123-456-789-012", "123456789012", "123 456 789 012", " 1234 5678 9012 ",
                                   "x123456789012", "\u0663123456789012"])   # not an ASCII digit: dropped
def test_code_pairing_sends_the_twelve_digits(lounge, http, lines, typed):
    lounge.accept_code("123456789012")
    before = int(time.time())
    entry = kovrel.lounge_pair_with_code(typed, tv_ip="192.168.1.20")
    token = lounge.token_for()

    assert list(entry) == ["screen_id", "lounge_token", "tv_ip", "paired_at", "method"]
    assert entry == {"screen_id": lounge.screen_id, "lounge_token": token, "tv_ip": "192.168.1.20",
                     "paired_at": entry["paired_at"], "method": "code"}
    assert type(entry["paired_at"]) is int and before <= entry["paired_at"] <= time.time()
    assert stored() == {"philips": entry}
    headers = {"X-YouTube-Client-Name": "1", "X-YouTube-Client-Version": "2.0"}
    assert http == [("POST", lounge.get_screen_url,
                     {"data": {"pairing_code": "123456789012"}, "headers": headers, "timeout": 10})]
    (sent,) = lounge.requests
    assert sent.form == [("pairing_code", "123456789012")]
    assert sent.header("Content-Type") == "application/x-www-form-urlencoded"
    assert all(sent.header(k) == v for k, v in headers.items())
    assert lines() == [("INFO", PAIRED_BY_CODE, ("philips", token[:8]))]
    assert_token_never_logged_whole(lines, token)


@pytest.mark.parametrize("typed,digits", [("123-456-789-01", 11), ("1234567890123", 13), ("", 0),
                                          ("abc-def-ghi-jkl", 0), ("\uff11" * 12, 0)])
def test_a_code_without_twelve_digits_sends_nothing(lounge, lines, typed, digits):
    assert kovrel.lounge_pair_with_code(typed) is None
    assert lines() == [("WARNING", BAD_LENGTH, (digits,))]
    assert lounge.requests == [] and stored() is None


@pytest.mark.parametrize("status,body,line", [
    (None, None, (CODE_STATUS, (404, "Not Found"))),                    # a code the service refuses
    (503, "x" * 300, (CODE_STATUS, (503, "x" * 200))),
    (200, "<html>Please wait</html>", (CODE_FAILED, Exception)),
    ("dead", None, (CODE_FAILED, Exception)),
    (200, '{"screen": {"screenId": "scr"}}', (CODE_FIELDS, (["screenId"],))),
    (200, '{"screen": {"screenId": "scr", "loungeToken": "", "name": "TV"}}',
     (CODE_FIELDS, (["screenId", "loungeToken", "name"],))),
    (200, '{"screen": {"loungeToken": "AGdO-token"}}', (CODE_FIELDS, (["loungeToken"],))),
    (200, "{}", (CODE_FIELDS, ([],))),
    (200, '{"screen": null}', (CODE_FIELDS, ([],))),
])
def test_code_pairing_failures(lounge, lines, monkeypatch, status, body, line):
    if status == "dead":
        monkeypatch.setattr(kovrel, "_LOUNGE_GET_SCREEN_URL", "http://127.0.0.1:9/get_screen")
    elif status is not None:
        lounge.fail_next(status=status, body=body, on=("get_screen",))
    assert kovrel.lounge_pair_with_code("123-456-789-012") is None
    ((level, msg, args),) = lines()
    assert (level, msg) == ("WARNING", line[0])
    if line[1] is Exception:
        assert len(args) == 1 and isinstance(args[0], Exception)
    else:
        assert args == line[1]
    assert stored() is None


@pytest.mark.parametrize("body", ["[]", '{"screen": ["scr"]}', '"screen"'])
def test_an_answer_of_the_wrong_shape_raises(lounge, body):
    lounge.fail_next(status=200, body=body, on=("get_screen",))
    with pytest.raises(AttributeError):
        kovrel.lounge_pair_with_code("123456789012")
    assert stored() is None


# ----------------------------------------------------------------------------------------------
# Both pairings

@pytest.fixture
def pair(tv, lounge, ssdp):
    """pair(method, screen_name): one successful pairing by "dial" or "code"."""
    def run(method, screen_name="philips"):
        if method == "dial":
            ssdp.answer((tv.host, tv.dial_location))
            return kovrel.lounge_pair_via_dial(tv_ip=tv.host, screen_name=screen_name)
        lounge.accept_code("123456789012", tv.screen_id)
        return kovrel.lounge_pair_with_code("123-456-789-012", screen_name, tv.host)
    return run


@pytest.mark.parametrize("method", ["dial", "code"])
def test_pairing_again_replaces_the_entry_whole_in_its_place(pair, method):
    old = {"screen_id": "old", "lounge_token": "AGdO-old", "tv_ip": "10.0.0.1", "paired_at": 1,
           "method": "code", "device_id": "0" * 32}
    kovrel._lounge_save_tokens({"den": {"screen_id": "d"}, "philips": old, "study": {"screen_id": "s"}})
    entry = pair(method)
    tokens = stored()
    assert list(tokens) == ["den", "philips", "study"]
    assert tokens["philips"] == entry and "device_id" not in entry
    assert ("method" in entry) == (method == "code")
    assert tokens["den"] == {"screen_id": "d"} and tokens["study"] == {"screen_id": "s"}


@pytest.mark.parametrize("method", ["dial", "code"])
def test_a_token_store_that_cannot_be_written_reaches_the_caller(pair, tmp_path, monkeypatch, lines, method):
    (tmp_path / "file").write_text("not a folder")
    monkeypatch.setattr(kovrel, "LOUNGE_TOKENS_PATH", str(tmp_path / "file" / "tokens.json"))
    with pytest.raises(OSError):
        pair(method)
    assert [msg for _, msg, _ in lines()] == []


def test_tv_ip_defaults_are_the_address_captured_at_import(lounge, ssdp, monkeypatch):
    out = subprocess.run([sys.executable, "-c", "import json, kovrel; print(json.dumps([kovrel.TV_IP, "
                          "kovrel._LOUNGE_GET_SCREEN_URL]))"], capture_output=True, text=True, timeout=60)
    built_in, get_screen_url = json.loads(out.stdout)
    assert get_screen_url == "https://www.youtube.com/api/lounge/pairing/get_screen"
    assert kovrel.lounge_pair_via_dial.__defaults__ == (built_in, "philips")
    assert kovrel.lounge_pair_with_code.__defaults__ == ("philips", built_in)
    assert inspect.signature(kovrel.lounge_pair_with_code).parameters["tv_ip"].default == built_in

    # The current TV_IP (loopback here) is not the default.
    assert kovrel.TV_IP != built_in
    lounge.accept_code("123456789012")
    assert kovrel.lounge_pair_with_code("123456789012")["tv_ip"] == built_in
    asked = []
    monkeypatch.setattr(kovrel, "_dial_get_youtube_screen_id", lambda url: asked.append(url))
    assert kovrel.lounge_pair_via_dial() is None
    assert asked == [f"http://{built_in}:8008/apps"]


def test_get_screen_url_is_a_lounge_setting():
    names = [n for n in vars(kovrel) if not n.startswith("__")]
    assert names.index("DIAL_SSDP_ST") + 1 == names.index("_LOUNGE_GET_SCREEN_URL") < names.index("_random")


@pytest.mark.parametrize("name,args,kwargs,message", [
    ("_ssdp_find_dial", ("4",), {}, "must be real number, not str"),
    ("_dial_get_apps_url", (None,), {}, TYPE_MSG.format("location_url", "str", "NoneType")),
    ("_dial_get_youtube_screen_id", (b"http://x/apps",), {}, TYPE_MSG.format("apps_url", "str", "bytes")),
    ("lounge_pair_via_dial", (None,), {}, TYPE_MSG.format("tv_ip", "str", "NoneType")),
    ("lounge_pair_via_dial", (), {"screen_name": 7}, TYPE_MSG.format("screen_name", "str", "int")),
    ("lounge_pair_with_code", (123456789012,), {}, TYPE_MSG.format("pairing_code", "str", "int")),
    ("lounge_pair_with_code", ("123456789012", None), {}, TYPE_MSG.format("screen_name", "str", "NoneType")),
    ("lounge_pair_with_code", ("123456789012",), {"tv_ip": None}, TYPE_MSG.format("tv_ip", "str", "NoneType")),
])
def test_wrong_argument_types_are_refused_before_anything_is_sent(ssdp, lounge, name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(kovrel, name)(*args, **kwargs)
    assert str(info.value) == message
    assert ssdp.sockets == [] and lounge.requests == []


# ----------------------------------------------------------------------------------------------
# On a virtual LAN: the search answered for real, and pairing end to end

@pytest.fixture(scope="module")
def dial_lan():
    from kovrel_sim.netns import VirtualLAN
    from kovrel_sim.room_pairing import DialRoom
    ok, reason = VirtualLAN.available()
    if not ok:
        pytest.skip(f"virtual LAN unavailable: {reason}")
    with VirtualLAN() as lan:
        for name, ip in [("dongle", "192.168.1.30"), ("nas", "192.168.1.31"), ("box", "192.168.1.32")]:
            lan.add_host(name, ip)
        yield lan, DialRoom(lan)


def test_lan_search_lists_the_dial_answers_in_order_of_arrival(dial_lan, tmp_path):
    from kovrel_sim.room_pairing import HostRun
    lan, room = dial_lan
    dongle = "http://192.168.1.30:8008/ssdp/device-desc.xml"
    with lan.ssdp_responder("tv", profile="tv", location=room.dial_location) as tv, \
            lan.ssdp_responder("box", profile="android", location="", delay=0.3) as box, \
            lan.ssdp_responder("dongle", profile="android", location=dongle, delay=0.6, repeat=2,
                               location_header="Location") as dng, \
            lan.ssdp_responder("nas", profile="other") as nas:
        run = HostRun(lan, "_ssdp_find_dial", timeout=1.5).result()
        searches = [r.wait_for_searches(1) for r in (tv, box, dng, nas)]
    assert run["error"] is None and run["lines"] == []
    assert run["result"] == [["192.168.1.20", room.dial_location],
                             ["192.168.1.30", dongle], ["192.168.1.30", dongle]]
    for (seen,) in searches:
        assert seen["text"].encode() == search()
        # One datagram to the group, at the system's default multicast TTL.
        assert (seen["to"], seen["ttl"], seen["from"][0]) == ("239.255.255.250", 1, "192.168.1.10")
    assert [s[0]["answers"] for s in searches] == [1, 1, 2, 0]
    # The last answer arrives after about 0.6 s; then one silent receive of 1.5 s ends it.
    assert 1.5 <= run["elapsed"] < 30


@pytest.mark.parametrize("answered", [True, False], ids=["ssdp", "fallback"])
def test_lan_pairing_end_to_end(dial_lan, tmp_path, answered):
    from kovrel_sim.room_pairing import HostRun, LAN_SCREEN_ID
    lan, room = dial_lan
    room.tv.requests(clear=True)
    room.lounge.requests(clear=True)
    with contextlib.ExitStack() as responders:
        if answered:
            responders.enter_context(lan.ssdp_responder(
                "dongle", profile="android", location="http://192.168.1.30:8008/dd.xml"))
            responders.enter_context(lan.ssdp_responder("tv", profile="tv", location=room.dial_location,
                                                        delay=0.2))
        run = HostRun(lan, "lounge_pair_via_dial", settings=room.settings(str(tmp_path / "tokens.json")),
                      tv_ip=room.tv_ip).result()
    token = room.lounge.call("token_for", LAN_SCREEN_ID)
    entry = run["result"]
    assert run["error"] is None
    assert entry == {"screen_id": LAN_SCREEN_ID, "lounge_token": token, "tv_ip": "192.168.1.20",
                     "paired_at": entry["paired_at"]}
    assert json.loads(run["tokens"]) == {"philips": entry}
    # The dongle answered first; its description (nothing listens there) was never asked for.
    assert run["lines"] == [["INFO", PAIRED, ["philips", "192.168.1.20", token[:8]]]]
    tv_seen = [(r["method"], r["path"], r["client"]) for r in room.tv.requests()]
    assert tv_seen == [("GET", "/dd.xml", "192.168.1.10")] * answered + [("GET", "/apps/YouTube", "192.168.1.10")]
    (exchange,) = room.lounge.requests()
    assert (exchange["method"], exchange["path"], exchange["client"]) == (
        "POST", "/api/lounge/pairing/get_lounge_token_batch", "192.168.1.10")
    assert exchange["form"] == [["screen_ids", LAN_SCREEN_ID]]
