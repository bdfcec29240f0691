"""The tc throttle: the layout's argument vectors against the fake tc, and the real tc on a
virtual LAN, where the shaped rate is measured on a real TCP flow."""
import ipaddress
import json
import logging
import shutil
import subprocess
import sys
import textwrap

import pytest

import kovrel
from kovrel_sim.fakes import FakeTools
from kovrel_sim.netns import VirtualLAN

DELETE = ["qdisc", "del", "dev", "end0", "root"]


def layout(tv: str, rate: str) -> list:
    """The tc runs after the deletion, in the order they must come."""
    dst = ["match", "ip", "dst", f"{tv}/32"]
    filt = ["filter", "add", "dev", "end0", "parent", "1:", "protocol", "ip"]
    return [
        ["qdisc", "add", "dev", "end0", "root", "handle", "1:", "htb", "default", "10"],
        ["class", "add", "dev", "end0", "parent", "1:", "classid", "1:10", "htb", "rate", "1000mbit"],
        ["class", "add", "dev", "end0", "parent", "1:", "classid", "1:20", "htb", "rate", rate, "ceil", rate],
        filt + ["prio", "1", "u32"] + dst + ["match", "ip", "protocol", "1", "0xff", "flowid", "1:10"],
        filt + ["prio", "1", "u32"] + dst + ["match", "ip", "protocol", "6", "0xff",
                                             "match", "ip", "dport", "1926", "0xffff", "flowid", "1:10"],
        filt + ["prio", "1", "u32"] + dst + ["match", "ip", "protocol", "6", "0xff",
                                             "match", "ip", "dport", "5555", "0xffff", "flowid", "1:10"],
        filt + ["prio", "2", "u32"] + dst + ["flowid", "1:20"],
    ]


@pytest.fixture
def tc():
    with FakeTools(tools=("tc",)) as tools:
        yield tools.tc
        # Every tc run ended and was waited for.
        assert [r.state for r in tools.tc.records()] == [None] * len(tools.tc.records())


def warnings_of(caplog):
    return [(r.levelname, r.msg, str(r.args[0])) for r in caplog.records if r.levelno >= logging.WARNING]


# ----------------------------------------------------------------------------------------------
# Against the fake tc

def test_apply_without_arguments_shapes_the_resolved_tv_at_5000kbit(tc, tv_ip_cache):
    tv_ip_cache.write_text("10.20.30.40\n")
    assert kovrel.throttle_apply() is True
    assert tc.calls() == [DELETE] + layout("10.20.30.40", "5000kbit")


@pytest.mark.parametrize("args,tv,rate", [
    (("10.0.0.9", 800), "10.0.0.9", "800kbit"),
    (("", 2500.9), "127.0.0.1", "2500kbit"),          # empty address resolves; rate truncated
    ((None, 10 ** 6), "127.0.0.1", "1000000kbit"),
])
def test_apply_builds_rate_and_match_texts(tc, args, tv, rate):
    assert kovrel.throttle_apply(*args) is True
    assert tc.calls() == [DELETE] + layout(tv, rate)


@pytest.mark.parametrize("bandwidth", [0, -5, 0.9, -0.5])
def test_apply_with_no_positive_bandwidth_only_removes(tc, bandwidth):
    tc.on(DELETE, exit=2, stderr="Error: Cannot delete qdisc with handle of zero.\n")
    assert kovrel.throttle_apply("10.0.0.9", bandwidth) is True
    assert tc.calls() == [DELETE]


def test_applying_twice_replaces_the_layout(tc):
    assert kovrel.throttle_apply("10.0.0.9", 1000) is True
    assert kovrel.throttle_apply("10.0.0.9", 2000) is True
    assert tc.calls() == [DELETE] + layout("10.0.0.9", "1000kbit") + [DELETE] + layout("10.0.0.9", "2000kbit")


def test_without_privileges_apply_fails_at_the_first_addition(tc, caplog):
    tc.default(exit=2, stderr="RTNETLINK answers: Operation not permitted\n")
    with caplog.at_level(logging.DEBUG, logger="kovrel_hub"):
        assert kovrel.throttle_apply("10.0.0.9") is False
    assert tc.calls() == [DELETE, layout("10.0.0.9", "5000kbit")[0]]
    [(level, msg, arg)] = warnings_of(caplog)
    assert (level, msg) == ("WARNING", "throttle_apply failed: %s")
    assert "returned non-zero exit status 2" in arg


def test_a_failing_step_stops_the_layout_without_rollback(tc, caplog):
    steps = layout("10.0.0.9", "5000kbit")
    tc.on(steps[4], exit=2, stderr="RTNETLINK answers: File exists\n")
    assert kovrel.throttle_apply("10.0.0.9") is False
    assert tc.calls() == [DELETE] + steps[:5]
    assert len(warnings_of(caplog)) == 1


def test_remove_is_true_whatever_tc_reports(tc, caplog):
    tc.on(DELETE, exit=2, stderr="Error: Cannot delete qdisc with handle of zero.\n")
    assert kovrel.throttle_remove() is True
    assert tc.calls() == [DELETE]
    assert caplog.records == []


def test_without_tc_both_operations_warn_and_fail(caplog):
    with FakeTools(tools=(), absent=("tc",)), caplog.at_level(logging.DEBUG, logger="kovrel_hub"):
        assert shutil.which("tc") is None
        assert kovrel.throttle_apply("10.0.0.9") is False
        assert kovrel.throttle_remove() is False
    assert [(level, msg) for level, msg, _ in warnings_of(caplog)] == [
        ("WARNING", "throttle_apply failed: %s"), ("WARNING", "throttle_remove failed: %s")]
    assert "No such file or directory" in warnings_of(caplog)[0][2]


def test_errors_resolving_the_address_reach_the_caller(tc, monkeypatch):
    def unresolvable():
        raise OSError("no address for the TV")

    monkeypatch.setattr(kovrel, "_get_tv_ip", unresolvable)
    with pytest.raises(OSError, match="no address for the TV"):
        kovrel.throttle_apply()
    assert tc.calls() == []


def test_tc_runs_are_captured_argument_vectors_without_time_out(tc, monkeypatch):
    seen = []
    real_run = subprocess.run

    def spy(args, **kwargs):
        seen.append((args[1:3], kwargs))
        return real_run(args, **kwargs)

    monkeypatch.setattr(subprocess, "run", spy)
    kovrel.throttle_apply("10.0.0.9")
    kovrel.throttle_remove()
    assert len(seen) == 9
    for argv, kwargs in seen:
        assert kwargs.get("capture_output") is True
        assert not kwargs.get("shell")
        assert kwargs.get("timeout") is None
        assert bool(kwargs.get("check")) is (argv != ["qdisc", "del"])


# ----------------------------------------------------------------------------------------------
# Real tc in a virtual LAN: "host" (end0) shapes what it sends to "tv"

RATE_KBPS = 5000
MEASURE_S = 3.0

# Counts what arrives on one port for MEASURE_S seconds after the first second (which holds the
# connection set-up and the token bucket's initial burst), then prints the rate in bit/s.
RECEIVER = textwrap.dedent("""
    import socket, sys, time
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((sys.argv[1], int(sys.argv[2])))
    listener.listen(1)
    print("ready", flush=True)
    listener.settimeout(30)
    conn, _ = listener.accept()
    conn.settimeout(30)
    start = time.monotonic()
    while time.monotonic() - start < 1.0:
        conn.recv(1 << 16)
    counted, begin = 0, time.monotonic()
    while time.monotonic() - begin < float(sys.argv[3]):
        data = conn.recv(1 << 16)
        if not data:
            break
        counted += len(data)
    print(counted * 8 / (time.monotonic() - begin), flush=True)
    conn.close()
""")

# Sends as fast as the path lets it until the receiver closes.
SENDER = textwrap.dedent("""
    import socket, sys
    sock = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=30)
    chunk = b"x" * (1 << 16)
    try:
        while True:
            sock.sendall(chunk)
    except OSError:
        pass
""")


@pytest.fixture
def lan():
    ok, reason = VirtualLAN.available()
    if not ok:
        pytest.skip(f"real tc needs a virtual LAN: {reason}")
    if shutil.which("tc") is None:
        pytest.skip("the tc tool (iproute2) is not installed")
    with VirtualLAN() as lan:         # namespaces removed on the way out, also when a test fails
        yield lan


def in_host(lan, code, *args):
    """Runs kovrel code in the host namespace, where end0 is; returns what it printed."""
    return lan.python("host", "import kovrel, sys\n" + code, *args, timeout=60).strip()


def tc_show(lan, kind):
    out = lan.run("host", ["tc", "-j", kind, "show", "dev", "end0"], check=True).stdout
    # u32 filters print one "match" key per key of the filter: keep them all.
    return json.loads(out, object_pairs_hook=lambda pairs: pairs)


def as_dict(pairs):
    return {key: value for key, value in pairs}


def installed_filters(lan):
    """(prio, flowid, [(value, mask, offset) of each u32 key]) of every filter rule."""
    rules = []
    for entry in tc_show(lan, "filter"):
        entry_d = as_dict(entry)
        options = entry_d.get("options")
        if not options or "flowid" not in as_dict(options):
            continue
        keys = [(as_dict(v)["value"], as_dict(v)["mask"], as_dict(v)["off"]) for k, v in options if k == "match"]
        rules.append((entry_d["pref"], as_dict(options)["flowid"], keys))
    return rules


def installed_classes(lan):
    """classid -> (rate, ceil) in bit/s. iproute2 prints htb classes as text even with -j."""
    out = lan.run("host", ["tc", "class", "show", "dev", "end0"], check=True).stdout
    units = {"Gbit": 10 ** 9, "Mbit": 10 ** 6, "Kbit": 10 ** 3, "bit": 1}

    def bits(text):
        unit = next(u for u in units if text.endswith(u))
        return round(float(text[:-len(unit)]) * units[unit])

    classes = {}
    for line in out.splitlines():
        words = line.split()
        if words[:2] == ["class", "htb"]:
            classes[words[2]] = (bits(words[words.index("rate") + 1]), bits(words[words.index("ceil") + 1]))
    return classes


def measure(lan, port):
    tv = lan.ip("tv")
    receiver = lan.python_popen("tv", RECEIVER, tv, str(port), str(MEASURE_S),
                                stdout=subprocess.PIPE, text=True)
    assert receiver.stdout.readline().strip() == "ready"
    lan.python("host", SENDER, tv, str(port), timeout=60)
    rate = float(receiver.stdout.readline())
    receiver.wait(timeout=30)
    return rate


def test_real_tc_shapes_the_tv_and_spares_jointspace(lan):
    tv = lan.ip("tv")
    assert in_host(lan, "print(kovrel.throttle_apply(sys.argv[1], int(sys.argv[2])))", tv, str(RATE_KBPS)) == "True"

    [qdisc] = [as_dict(q) for q in tc_show(lan, "qdisc")]
    assert (qdisc["kind"], qdisc["handle"], as_dict(qdisc["options"])["default"]) == ("htb", "1:", "0x10")
    assert installed_classes(lan) == {"1:10": (10 ** 9, 10 ** 9), "1:20": (RATE_KBPS * 1000, RATE_KBPS * 1000)}
    dst = (format(int(ipaddress.IPv4Address(tv)), "x"), "ffffffff", 16)
    tcp = ("60000", "ff0000", 8)
    assert installed_filters(lan) == [
        (1, "1:10", [dst, ("10000", "ff0000", 8)]),
        (1, "1:10", [dst, tcp, ("%x" % 1926, "ffff", 20)]),
        (1, "1:10", [dst, tcp, ("%x" % 5555, "ffff", 20)]),
        (2, "1:20", [dst]),
    ]

    shaped = measure(lan, 8080)
    spared = measure(lan, 1926)
    print(f"\nrequested {RATE_KBPS} kbit/s; measured {shaped / 1000:.0f} kbit/s to port 8080, "
          f"{spared / 1000:.0f} kbit/s to port 1926")
    assert 0.8 * RATE_KBPS * 1000 <= shaped <= 1.2 * RATE_KBPS * 1000
    assert spared >= 3 * shaped

    assert in_host(lan, "print(kovrel.throttle_remove())") == "True"
    assert "htb" not in [as_dict(q)["kind"] for q in tc_show(lan, "qdisc")]
    assert tc_show(lan, "filter") == []


def test_real_tc_without_the_interface_fails_with_a_warning(lan):
    # The tv namespace has no end0: the deletion fails silently, the first addition loudly.
    code = ("import logging\nlogging.basicConfig(level=logging.WARNING, format='%(levelname)s %(message)s')\n"
            "print(kovrel.throttle_apply('10.0.0.1'), kovrel.throttle_remove())")
    result = lan.run("tv", [sys.executable, "-c", "import kovrel\n" + code], check=True)
    assert result.stdout.strip() == "False True"
    assert "WARNING throttle_apply failed: Command '['tc', 'qdisc', 'add', 'dev', 'end0'" in result.stderr
