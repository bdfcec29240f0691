"""discover_tv: one SSDP search, then the JointSpace probe of 192.168.1.2..254.

In-process tests give the module a scripted UDP socket and a scripted urlopen, so nothing is
sent at all. The LAN tests run the module inside network namespaces with the stand-in TV and
SSDP responders (skipped where the machine cannot make namespaces).
"""
import concurrent.futures
import logging
import socket
import ssl
import threading
import time
import urllib.error

import pytest

import kovrel

GROUP = ("239.255.255.250", 1900)
CANDIDATES = [f"192.168.1.{i}" for i in range(2, 255)]


def search(mx: str) -> bytes:
    return ("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
            f"MX: {mx}\r\nST: ssdp:all\r\n\r\n").encode()


def answer(server: str) -> bytes:
    return (f"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\n"
            f"LOCATION: http://192.168.1.77:49152/dd.xml\r\nSERVER: {server}\r\n"
            "ST: upnp:rootdevice\r\nUSN: uuid:1::upnp:rootdevice\r\n\r\n").encode()


TV = answer("Linux/4.19 UPnP/1.0 PhilipsIntelSDK/1.4 DLNADOC/1.50")
NAS = answer("Linux/5.10 UPnP/1.0 NAS-MediaServer/2.3")


# ----------------------------------------------------------------------------------------------
# Scripted network

class ScriptedSocket:
    """The UDP socket discovery opens: records every call; recvfrom hands out ``answers``
    ((seconds until it arrives, data, sender) each, an iterable), then stays silent. Silence
    and late answers cost the receive time-out, as on a real socket."""

    def __init__(self, net, args):
        self.net, self.args, self.calls = net, args, []
        self.timeout = None
        self.closed = False

    def _fail(self, name):
        if name in self.net.fail:
            raise self.net.fail[name]

    def setsockopt(self, *args):
        self.calls.append(("setsockopt",) + args)
        self._fail("setsockopt")

    def settimeout(self, value):
        self.calls.append(("settimeout", value))
        if value is not None and value < 0:
            raise ValueError("Timeout value must be non-negative")
        self.timeout = value

    def sendto(self, data, address):
        self.calls.append(("sendto", data, address))
        self._fail("sendto")
        return len(data)

    def bind(self, address):
        self.calls.append(("bind", address))

    def recvfrom(self, size):
        self.calls.append(("recvfrom", size))
        self._fail("recvfrom")
        nxt = next(self.net.answers, None)
        if nxt is None or nxt[0] > self.timeout:
            time.sleep(self.timeout)
            raise socket.timeout("timed out")
        time.sleep(nxt[0])
        self.net.received += 1
        return nxt[1], (nxt[2], 1900)

    def close(self):
        self.calls.append(("close",))
        self.closed = True


class ScriptedNetwork:
    """Stands in for the module's socket.socket and urllib.request.urlopen.

    ``answers``: what the SSDP socket receives. ``jointspace``: address -> seconds until it
    answers 200; every other address fails (``errors`` may name its exception) after
    ``probe_delay``. Probes are recorded with their start and end times.
    """

    def __init__(self):
        self.answers = iter(())
        self.fail = {}
        self.sockets = []
        self.received = 0
        self.jointspace = {}
        self.errors = {}
        self.probe_delay = 0.0
        self.probes = []             # (url, kwargs)
        self.ended = []              # monotonic times at which probes returned or raised
        self.responses = []
        self.running = self.peak = 0
        self._lock = threading.Lock()

    def socket(self, *args):
        if "socket" in self.fail:
            raise self.fail["socket"]
        sock = ScriptedSocket(self, args)
        self.sockets.append(sock)
        return sock

    def urlopen(self, url, **kwargs):
        with self._lock:
            self.probes.append((url, kwargs))
            self.running += 1
            self.peak = max(self.peak, self.running)
        try:
            ip = url.split("//")[1].split(":")[0]
            if ip in self.jointspace:
                time.sleep(self.jointspace[ip])
                response = Response(url)
                self.responses.append(response)
                return response
            time.sleep(self.probe_delay)
            raise self.errors.get(ip, urllib.error.URLError(socket.timeout("timed out")))
        finally:
            with self._lock:
                self.running -= 1
                self.ended.append(time.monotonic())


class Response:
    status = 200

    def __init__(self, url):
        self.url, self.closed, self.read_called = url, False, False

    def read(self, *args):
        self.read_called = True
        return b'{"name": "Living Room TV"}'

    def close(self):
        self.closed = True


@pytest.fixture
def net(monkeypatch):
    network = ScriptedNetwork()
    monkeypatch.setattr(kovrel.socket, "socket", network.socket)
    monkeypatch.setattr(kovrel.urllib.request, "urlopen", network.urlopen)
    return network


@pytest.fixture
def lines(caplog):
    caplog.set_level(logging.DEBUG, logger="kovrel_hub")
    return lambda: [(r.levelname, r.msg, r.args) for r in caplog.records if r.name == "kovrel_hub"]


# ----------------------------------------------------------------------------------------------
# SSDP phase

@pytest.mark.parametrize("args,mx,receive_timeout", [
    ((), "5", 3.0),
    ((2.7,), "2", 2.7),
    ((2.5,), "2", 2.5),
    ((7.9,), "7", 3.0),
    ((2,), "2", 2.0),
])
def test_one_search_with_mx_from_the_timeout(net, lines, tv_ip_cache, args, mx, receive_timeout):
    tv_ip_cache.write_text("192.168.1.99\n")
    kovrel.TV_IP = "127.0.0.1"
    net.answers = iter([(0.0, TV, "192.168.1.77")])
    assert kovrel.discover_tv(*args) == "192.168.1.77"
    (sock,) = net.sockets
    assert sock.args == (socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    assert sock.calls[:4] == [
        ("setsockopt", socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2),
        ("settimeout", receive_timeout),
        ("sendto", search(mx), GROUP),
        ("recvfrom", 4096),
    ]
    assert sock.closed and set(sock.calls[4:]) == {("close",)}
    assert lines() == [("INFO", "SSDP discovered TV at %s", ("192.168.1.77",))]
    assert net.probes == []
    # Reported, not stored.
    assert kovrel.TV_IP == "127.0.0.1"
    assert tv_ip_cache.read_text() == "192.168.1.99\n"


@pytest.mark.parametrize("data,taken", [
    (TV, True),
    (answer("Philips TV/1.0"), True),
    (answer("Android/11 UPnP/1.0 Cling/2.0"), True),
    (answer("ANDROID box"), True),
    (answer("philips-living-room android"), True),
    (answer("philips-tv/1.0"), False),             # "Philips" counts only as written
    (answer("PHILIPS TV"), False),
    (NAS, False),
    (b"\xff\xfePhilips\xc3", True),                 # undecodable bytes are replaced, not fatal
    (b"Androi\xffd", False),
    (b"", False),
])
def test_answer_matching(net, lines, data, taken):
    net.answers = iter([(0.0, data, "192.168.1.40")])
    found = kovrel.discover_tv(0.2)
    if taken:
        assert found == "192.168.1.40"
        assert lines() == [("INFO", "SSDP discovered TV at %s", ("192.168.1.40",))]
        assert net.probes == []
    else:
        assert found is None
        assert lines() == []
        assert len(net.probes) == 253
    assert net.sockets[0].closed


def test_first_matching_answer_wins(net):
    net.answers = iter([(0.0, NAS, "192.168.1.30"), (0.0, answer("Android/12"), "192.168.1.40"),
                        (0.0, TV, "192.168.1.50")])
    assert kovrel.discover_tv(0.5) == "192.168.1.40"
    assert [c for c in net.sockets[0].calls if c[0] == "recvfrom"] == [("recvfrom", 4096)] * 2


def test_a_stream_of_other_answers_ends_at_the_deadline(net):
    stream_seconds = 30.0
    net.answers = iter([(0.02, NAS, "192.168.1.30")] * int(stream_seconds / 0.02))
    started = time.monotonic()
    assert kovrel.discover_tv(0.6) is None
    elapsed = time.monotonic() - started
    sock = net.sockets[0]
    assert next(net.answers, None) is not None, "the stream ran dry: the deadline never came"
    assert elapsed < stream_seconds / 2
    # The receive time-out shrinks to what is left of the deadline, never beyond it.
    timeouts = [c[1] for c in sock.calls if c[0] == "settimeout"]
    assert timeouts[0] == 0.6 and all(0 < t <= 0.6 for t in timeouts)
    assert net.received > 5 and sock.closed
    assert len(net.probes) == 253


@pytest.mark.parametrize("trouble,args", [
    ({"socket": OSError(97, "Address family not supported")}, (0.2,)),
    ({"setsockopt": OSError(22, "Invalid argument")}, (0.2,)),
    ({"sendto": OSError(101, "Network is unreachable")}, (0.2,)),
    ({"recvfrom": ConnectionRefusedError(111, "refused")}, (0.2,)),
    ({}, (float("nan"),)),
    ({}, (float("inf"),)),
    ({}, (-1.0,)),
])
def test_ssdp_trouble_is_silent_and_the_probe_follows(net, lines, trouble, args):
    net.fail = trouble
    net.jointspace = {"192.168.1.33": 0.0}
    assert kovrel.discover_tv(*args) == "192.168.1.33"
    assert lines() == [("INFO", "Probe discovered TV at %s", ("192.168.1.33",))]
    assert all(sock.closed for sock in net.sockets)


def test_timeout_must_be_a_number(net):
    with pytest.raises(TypeError, match="must be real number, not str"):
        kovrel.discover_tv("5")
    assert net.sockets == [] and net.probes == []


# ----------------------------------------------------------------------------------------------
# Probe phase

def test_probe_requests_system_over_an_unchecked_bare_tls_context(net, lines, monkeypatch, tv_ip_cache):
    submitted, pools = [], []

    class RecordingPool(concurrent.futures.ThreadPoolExecutor):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            pools.append(self)

        def submit(self, fn, *args, **kwargs):
            submitted.append(args)
            return super().submit(fn, *args, **kwargs)

    def no_default_context(*args, **kwargs):
        raise AssertionError("the probe must not load the CA store")

    monkeypatch.setattr(kovrel.concurrent.futures, "ThreadPoolExecutor", RecordingPool)
    monkeypatch.setattr(kovrel.ssl, "create_default_context", no_default_context)
    kovrel.TV_IP = "127.0.0.1"
    net.jointspace = {"192.168.1.20": 0.0}
    assert kovrel.discover_tv(0.05) == "192.168.1.20"

    assert [p._max_workers for p in pools] == [40]
    assert submitted == [(ip,) for ip in CANDIDATES]
    assert sorted(url for url, _ in net.probes) == sorted(f"https://{ip}:1926/6/system" for ip in CANDIDATES)
    for _, kwargs in net.probes:
        assert set(kwargs) == {"timeout", "context"} and kwargs["timeout"] == 2
        ctx = kwargs["context"]
        assert isinstance(ctx, ssl.SSLContext) and ctx.protocol == ssl.PROTOCOL_TLS_CLIENT
        assert ctx.check_hostname is False and ctx.verify_mode == ssl.CERT_NONE
    (response,) = net.responses
    assert response.closed and not response.read_called
    assert lines() == [("INFO", "Probe discovered TV at %s", ("192.168.1.20",))]
    assert kovrel.TV_IP == "127.0.0.1" and not tv_ip_cache.exists()


def test_first_probe_to_complete_wins_once_all_have_ended(net, lines):
    net.probe_delay = 0.1
    net.jointspace = {"192.168.1.5": 0.5, "192.168.1.9": 0.0}   # .5 is submitted first, answers later
    threads_before = threading.active_count()
    assert kovrel.discover_tv(0.05) == "192.168.1.9"
    returned = time.monotonic()
    assert len(net.ended) == 253 and max(net.ended) <= returned
    assert net.peak == 40
    assert threading.active_count() == threads_before
    assert lines() == [("INFO", "Probe discovered TV at %s", ("192.168.1.9",))]


def test_no_probe_succeeding_gives_none_without_a_line(net, lines):
    errors = [urllib.error.HTTPError("https://x:1926/6/system", 500, "Internal Server Error", {}, None),
              urllib.error.HTTPError("https://x:1926/6/system", 401, "Unauthorized", {}, None),
              ssl.SSLError(1, "wrong version number"), ConnectionResetError(104, "reset"),
              socket.timeout("timed out"), ValueError("malformed answer")]
    net.errors = {ip: errors[i % len(errors)] for i, ip in enumerate(CANDIDATES)}
    assert kovrel.discover_tv(0.05) is None
    assert len(net.probes) == 253
    assert lines() == []


@pytest.mark.parametrize("where", ["ssdp", "probe"])
def test_interruptions_reach_the_caller(net, where):
    if where == "ssdp":
        net.fail = {"recvfrom": KeyboardInterrupt()}
    else:
        net.probe_delay = 0.05
        net.errors = {"192.168.1.100": KeyboardInterrupt()}
    with pytest.raises(KeyboardInterrupt):
        kovrel.discover_tv(0.05)
    raised = time.monotonic()
    assert net.sockets[0].closed
    if where == "ssdp":
        assert net.probes == []
    else:
        # Leaving the pool waits for every probe; nothing is cancelled.
        assert len(net.ended) == 253 and max(net.ended) <= raised


# ----------------------------------------------------------------------------------------------
# On a virtual LAN

def _lan():
    from kovrel_sim.netns import VirtualLAN
    ok, reason = VirtualLAN.available()
    if not ok:
        pytest.skip(f"virtual LAN unavailable: {reason}")
    return VirtualLAN()


def _cache_file(folder):
    path = folder / "tv_ip_cache"
    path.write_text("192.168.1.99\n")
    return path, path.stat().st_mtime_ns


def _assert_nothing_stored(run, cache):
    path, mtime = cache
    assert run["tv_ip"] == "127.0.0.1"
    assert path.read_text() == "192.168.1.99\n" and path.stat().st_mtime_ns == mtime


@pytest.fixture(scope="module")
def ssdp_lan():
    from kovrel_sim.room_discovery import start_tv
    with _lan() as lan:
        lan.add_host("nas", "192.168.1.30")
        start_tv(lan)
        yield lan


@pytest.mark.parametrize("profile,timeout,mx", [("tv", None, "5"), ("android", 2.7, "2")])
def test_lan_ssdp_finds_the_tv_past_other_answers(ssdp_lan, tmp_path, profile, timeout, mx):
    from kovrel_sim.room_discovery import DiscoveryRun
    cache = _cache_file(tmp_path)
    with ssdp_lan.ssdp_responder("nas", profile="other") as nas, \
            ssdp_lan.ssdp_responder("tv", profile=profile, delay=0.3) as tv:
        run = DiscoveryRun(ssdp_lan, timeout=timeout, cache=str(cache[0])).result()
        (heard,) = nas.wait_for_searches(1)
        (seen,) = tv.wait_for_searches(1)
    assert run["found"] == "192.168.1.20"
    assert run["lines"] == [["INFO", "SSDP discovered TV at %s", ["192.168.1.20"]]]
    assert heard["answers"] > 0, "the other device's answers, sent first, were to be passed over"
    assert seen["text"].encode() == search(mx)
    assert (seen["to"], seen["ttl"], seen["from"][0]) == ("239.255.255.250", 2, "192.168.1.10")
    _assert_nothing_stored(run, cache)


PROBE_SCENARIOS = {"answering": None, "error_status": "500", "never_answering": "hang", "nothing": "no TV"}


@pytest.fixture(scope="module")
def probe_runs(tmp_path_factory):
    """Each scenario on a LAN of its own without SSDP responders, all at once (each takes
    about seven rounds of the probe's 2-second time-out)."""
    import contextlib
    from kovrel_sim.room_discovery import DiscoveryRun, start_tv
    with contextlib.ExitStack() as stack:
        runs = {}
        for name, fault in PROBE_SCENARIOS.items():
            lan = stack.enter_context(_lan())
            if fault != "no TV":
                start_tv(lan, fault=fault)
            cache = _cache_file(tmp_path_factory.mktemp(name))
            runs[name] = (DiscoveryRun(lan, cache=str(cache[0])), cache)
        yield {name: (run.result(), cache) for name, (run, cache) in runs.items()}


def test_lan_probe_finds_the_tv_once_every_probe_has_ended(probe_runs):
    run, cache = probe_runs["answering"]
    assert run["found"] == "192.168.1.20"
    assert run["lines"] == [["INFO", "Probe discovered TV at %s", ["192.168.1.20"]]]
    assert run["threads_peak"] == 40 and run["threads_after"] == 0
    # 3 s of SSDP silence, then the last of seven rounds of silent probes starts after six.
    assert run["elapsed"] >= 3 + 6 * 2
    _assert_nothing_stored(run, cache)


@pytest.mark.parametrize("scenario", ["error_status", "never_answering", "nothing"])
def test_lan_without_a_jointspace_answer_nothing_is_found_silently(probe_runs, scenario):
    run, cache = probe_runs[scenario]
    assert run["found"] is None
    assert run["lines"] == []
    assert run["threads_after"] == 0
    assert run["elapsed"] < 60, "a probe outlived its 2-second time-out by far"
    _assert_nothing_stored(run, cache)
