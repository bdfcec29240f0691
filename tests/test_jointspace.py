"""JointSpace client, power state and ambilight, against the stand-in TV over real HTTPS."""
import json
import logging
import threading
import time

import pytest
import requests

import kovrel
from kovrel_sim.tv import AMBILIGHT_MENU_SEQUENCE



def authorized(requests_):
    return [r for r in requests_ if r.header("Authorization")]


# ----------------------------------------------------------------------------------------------
# js_get / js_post / js_key

def test_js_key_posts_the_key_with_digest_authentication(tv, debug_log):
    assert kovrel.js_key("Pause") is True
    assert tv.keys == ["Pause"]
    challenge, answer = tv.jointspace.recorded()
    # The first attempt is challenged; the repeat carries a digest the TV verified.
    assert challenge.header("Authorization") is None
    assert answer.method == "POST" and answer.path == "/6/input/key"
    assert answer.header("Authorization").startswith("Digest ")
    assert f'username="{tv.user}"' in answer.header("Authorization")
    assert answer.header("Content-Type") == "application/json"
    assert json.loads(answer.body) == {"key": "Pause"}
    assert debug_log() == []


@pytest.mark.parametrize("path", ["powerstate", "/powerstate", "///powerstate"])
def test_js_get_decodes_the_json_object_at_the_same_url_with_or_without_leading_slashes(tv, path):
    tv.power = "Standby"
    assert kovrel.js_get(path) == {"powerstate": "Standby"}
    assert {r.path for r in tv.jointspace.recorded()} == {"/6/powerstate"}


def test_every_call_makes_its_own_connection_and_digest_exchange(tv):
    kovrel.js_get("powerstate")
    kovrel.js_post("input/key", {"key": "Back"})
    seen = tv.jointspace.recorded()
    assert [r.header("Authorization") is None for r in seen] == [True, False, True, False]
    assert seen[1].client != seen[2].client


JS_GET_FAILURES = [
    # (how the TV misbehaves, the exception the debug line carries, what its text says)
    ("wrong key", requests.HTTPError, "401 Client Error"),
    ("500", requests.HTTPError, "500 Server Error"),
    ("missing resource", requests.HTTPError, "404 Client Error"),
    ("not_json", ValueError, ""),
    ("json_array", ValueError, "not an object but list"),
    ("json string", ValueError, "not an object but str"),
    ("json number", ValueError, "not an object but float"),
    ("json true", ValueError, "not an object but bool"),
    ("unreachable", requests.ConnectionError, ""),
    ("hang", requests.Timeout, ""),
]


def misbehave(tv, how):
    if how == "wrong key":
        kovrel.JS_AUTH_KEY = "f" * 64
    elif how.startswith("json "):
        tv.resources["powerstate"] = {"string": "On", "number": 1.5, "true": True}[how[5:]]
    elif how == "missing resource":
        tv.resources.pop("powerstate", None)
        return "no/such/thing"
    else:
        tv.fault = how
    return "powerstate"


@pytest.mark.parametrize("how,error,text", JS_GET_FAILURES)
def test_js_get_failures_give_none_and_one_debug_line(tv, debug_log, how, error, text):
    path = misbehave(tv, how)
    started = time.monotonic()
    assert kovrel.js_get(path, timeout=0.5) is None
    assert time.monotonic() - started < 10
    (record,) = debug_log()
    assert record.levelno == logging.DEBUG
    assert record.msg == "js_get /%s failed: %s"
    assert record.args[0] == path
    assert isinstance(record.args[1], error)
    assert text in str(record.args[1])


def test_js_get_logs_the_path_as_the_caller_passed_it(tv, debug_log):
    tv.fault = "500"
    kovrel.js_get("/powerstate")
    assert debug_log()[0].getMessage().startswith("js_get //powerstate failed: 500 Server Error")


def test_js_get_of_json_null_is_none_without_a_line(tv, debug_log):
    tv.resources["powerstate"] = None
    assert kovrel.js_get("powerstate") is None
    assert debug_log() == []


@pytest.mark.parametrize("how,logged", [
    ("wrong key", False),
    ("500", False),
    ("missing resource", False),   # the TV answers 404
    ("unreachable", True),
    ("hang", True),
])
def test_js_post_failures_give_false_and_a_line_only_when_the_request_failed(tv, debug_log, how, logged):
    path = "input/key" if how != "missing resource" else "no/such/thing"
    misbehave(tv, how)
    assert kovrel.js_post(path, {"key": "Pause"}, timeout=0.5) is False
    lines = [(r.levelno, r.msg, r.args[0]) for r in debug_log()]
    assert lines == ([(logging.DEBUG, "js_post /%s failed: %s", path)] if logged else [])
    assert tv.keys == []


def test_js_post_with_an_empty_200_answer_is_true(tv):
    # Writing a resource of the TV answers 200 with an empty body.
    assert kovrel.js_post("/powerstate", {"powerstate": "Standby"}) is True
    assert tv.power == "Standby"


def test_js_key_failure_logs_the_key_path(tv, debug_log):
    tv.fault = "unreachable"
    assert kovrel.js_key("Pause") is False
    assert [r.getMessage().split(" failed")[0] for r in debug_log()] == ["js_post /input/key"]


def test_an_explicit_ip_is_used_without_reading_the_cache_file(tv, tv_ip_cache):
    tv_ip_cache.write_text("127.0.0.9\n")
    kovrel.TV_IP = "127.0.0.1"
    assert kovrel.js_get("powerstate", ip=tv.host) == {"powerstate": "On"}
    assert kovrel.TV_IP == "127.0.0.1"
    # Without one the cached address wins.
    tv_ip_cache.write_text(tv.host)
    assert kovrel.js_key("Pause") is True
    assert kovrel.TV_IP == tv.host


@pytest.mark.parametrize("call", [
    lambda: kovrel.js_get("powerstate"),
    lambda: kovrel.js_post("input/key", {"key": "Pause"}),
    lambda: kovrel.js_key("Pause"),
    lambda: kovrel.get_power_state(),
    lambda: kovrel.ambilight_toggle(),
])
def test_errors_resolving_the_address_reach_the_caller(monkeypatch, call):
    def broken():
        raise RuntimeError("address store broken")
    monkeypatch.setattr(kovrel, "_get_tv_ip", broken)
    with pytest.raises(RuntimeError, match="address store broken"):
        call()


def test_composed_operations_call_the_modules_current_ones(monkeypatch):
    posted = []
    monkeypatch.setattr(kovrel, "js_post", lambda *a, **k: posted.append((a, k)) or "from patch")
    assert kovrel.js_key("Mute", ip="127.0.0.9") == "from patch"
    assert posted == [(("input/key", {"key": "Mute"}), {"ip": "127.0.0.9"})]

    read = []
    monkeypatch.setattr(kovrel, "js_get", lambda *a, **k: read.append((a, k)) or {"powerstate": "STANDBY"})
    assert kovrel.get_power_state() == "Standby"
    assert read == [(("powerstate",), {"ip": None})]


def test_requests_is_looked_up_when_the_call_runs(tv, monkeypatch):
    real_get, real_post, sent = requests.get, requests.post, []
    monkeypatch.setattr(requests, "get", lambda *a, **k: sent.append(("get", k)) or real_get(*a, **k))
    monkeypatch.setattr(requests, "post", lambda *a, **k: sent.append(("post", k)) or real_post(*a, **k))
    assert kovrel.js_get("powerstate", 2) == {"powerstate": "On"}
    assert kovrel.js_post("input/key", {"key": "Back"}, 4) is True
    assert [how for how, _ in sent] == ["get", "post"]
    for how, kwargs in sent:
        assert kwargs["verify"] is False
        assert isinstance(kwargs["auth"], requests.auth.HTTPDigestAuth)
    assert (sent[0][1]["timeout"], sent[1][1]["timeout"]) == (2.0, 4.0)
    assert sent[1][1]["json"] == {"key": "Back"}


# ----------------------------------------------------------------------------------------------
# Power state

@pytest.mark.parametrize("answer,expected", [
    ({"powerstate": "On"}, "On"),
    ({"powerstate": "Standby"}, "Standby"),
    ({"powerstate": "STANDBY"}, "Standby"),
    ({"powerstate": "StandbyKeep"}, "Standbykeep"),
    ({"powerstate": "\u00e9TEINT"}, "\u00c9teint"),
    ({}, "Unknown"),
    ({"state": "On"}, "Unknown"),
    ({"powerstate": 1}, "Unknown"),
    ({"powerstate": None}, "Unknown"),
    ({"powerstate": ["On"]}, "Unknown"),
])
def test_power_state_is_the_capitalised_word(tv, answer, expected):
    tv.resources["powerstate"] = answer
    assert kovrel.get_power_state() == expected


def test_power_state_follows_the_tv_and_is_unknown_when_unreachable(tv, debug_log):
    tv.power = "Standby"
    assert kovrel.get_power_state() == "Standby"
    tv.fault = "unreachable"
    assert kovrel.get_power_state() == "Unknown"
    # The failed read is js_get's line; get_power_state adds none.
    assert [r.msg for r in debug_log()] == ["js_get /%s failed: %s"]


# ----------------------------------------------------------------------------------------------
# Ambilight

def test_toggle_walks_the_menu_once_on_one_session_with_its_pauses(tv, monkeypatch, debug_log):
    # With a CA bundle in the environment requests ignores a session's verify=False; the
    # self-signed TV is only reached if every press turns verification off itself.
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", requests.certs.where())
    assert tv.ambilight is True
    assert kovrel.ambilight_toggle() is None
    assert tv.ambilight is False
    assert tv.keys == list(AMBILIGHT_MENU_SEQUENCE)
    assert tv.keys == ["AmbilightOnOff"] + ["CursorUp"] * 15 + ["Confirm", "Back"]
    times = [p.time for p in tv.key_presses]
    assert times[1] - times[0] >= 0.15
    assert times[16] - times[15] >= 0.05
    seen = tv.jointspace.recorded()
    assert len(seen) == 19 and len(authorized(seen)) == 18     # one digest exchange
    assert len({r.client for r in seen}) == 1                   # one connection
    assert debug_log() == []

    kovrel.ambilight_toggle(ip=tv.host)
    assert tv.ambilight is True


def test_toggle_presses_with_a_three_second_timeout_and_verification_off(tv, monkeypatch):
    made = []

    class Session(requests.Session):
        def post(self, url, **kwargs):
            made.append((self.verify, url, kwargs))
            return super().post(url, **kwargs)

    monkeypatch.setattr(requests, "Session", Session)
    kovrel.ambilight_toggle()
    assert len(made) == 18
    for verify, url, kwargs in made:
        assert verify is False
        assert url == f"https://{tv.host}:1926/6/input/key"
        assert kwargs["timeout"] == 3 and kwargs["verify"] is False
    assert [kwargs["json"] for _, _, kwargs in made] == [{"key": k} for k in AMBILIGHT_MENU_SEQUENCE]


def test_toggle_goes_on_through_error_answers(tv, debug_log):
    tv.fault = "500"
    kovrel.ambilight_toggle()
    assert len(authorized(tv.jointspace.recorded())) == 18
    assert debug_log() == []


def test_toggle_against_an_unreachable_tv_logs_one_warning(tv, debug_log):
    tv.fault = "unreachable"
    assert kovrel.ambilight_toggle() is None
    (record,) = debug_log()
    assert (record.levelno, record.msg) == (logging.WARNING, "Ambilight toggle failed: %s")
    assert isinstance(record.args[0], requests.ConnectionError)


def test_toggle_stops_at_the_first_press_that_times_out(tv, debug_log):
    def hang_at_fifth_key(req):
        if len(authorized(tv.jointspace.recorded())) == 5:
            tv.fault = "hang"
    tv.jointspace.on_request = hang_at_fifth_key
    started = time.monotonic()
    kovrel.ambilight_toggle()
    assert time.monotonic() - started < 10
    assert tv.keys == ["AmbilightOnOff"] + ["CursorUp"] * 3
    assert tv.ambilight is True
    (record,) = debug_log()
    assert record.levelno == logging.WARNING and "timed out" in str(record.args[0])


@pytest.mark.parametrize("off_duration,raises", [(0, None), (0.3, None), (-1, ValueError)])
def test_glitch_is_two_toggles_around_a_pause(tv, off_duration, raises):
    if raises:
        with pytest.raises(raises):
            kovrel.ambilight_glitch(off_duration)
        assert len(tv.keys) == 18 and tv.ambilight is False      # the first toggle ran
        return
    kovrel.ambilight_glitch(off_duration)
    assert tv.keys == list(AMBILIGHT_MENU_SEQUENCE) * 2
    assert tv.ambilight is True
    gap = tv.key_presses[18].time - tv.key_presses[17].time
    assert gap >= off_duration


def test_glitch_calls_the_modules_current_toggle_and_sleep(monkeypatch):
    calls = []
    monkeypatch.setattr(kovrel, "ambilight_toggle", lambda **k: calls.append(("toggle", k)))
    monkeypatch.setattr(kovrel.time, "sleep", lambda s: calls.append(("sleep", s)))
    kovrel.ambilight_glitch(2, "127.0.0.9")
    assert calls == [("toggle", {"ip": "127.0.0.9"}), ("sleep", 2.0), ("toggle", {"ip": "127.0.0.9"})]


# ----------------------------------------------------------------------------------------------
# The GIL is free while a call waits

@pytest.mark.parametrize("blocking_call,fault", [
    (lambda: kovrel.ambilight_glitch(1.0), None),
    (lambda: kovrel.js_get("powerstate", timeout=1.0), "hang"),
], ids=["glitch", "js_get to a hanging TV"])
def test_another_thread_keeps_counting_while_a_call_blocks(tv, blocking_call, fault):
    tv.fault = fault
    stop = threading.Event()
    counted = {"n": 0, "longest_pause": 0.0}

    def count():
        last = time.monotonic()
        while not stop.is_set():
            now = time.monotonic()
            counted["n"] += 1
            counted["longest_pause"] = max(counted["longest_pause"], now - last)
            last = now

    counter = threading.Thread(target=count, daemon=True)
    counter.start()
    started = time.monotonic()
    blocking_call()
    blocked_for = time.monotonic() - started
    stop.set()
    counter.join(5)
    assert blocked_for >= 0.9
    # Holding the GIL through the wait would stall the counter for the whole second.
    assert counted["longest_pause"] < 0.5
    assert counted["n"] > 1000


# ----------------------------------------------------------------------------------------------
# The demo's TV room

def test_the_demo_tv_room_runs_each_control_path(monkeypatch, tmp_path):
    import contextlib
    from kovrel_sim import room_tv

    lines = []
    with contextlib.ExitStack() as stack:
        for name, value in room_tv.start(stack, str(tmp_path)).items():
            monkeypatch.setattr(kovrel, name, value)
        room_tv.show(kovrel, lines.append)
    text = "\n".join(lines)
    for shown in ["js_key('Pause') -> True; the TV received ['Pause']",
                  "get_power_state() -> 'Standby'",
                  "ambilight On -> Off, 18 keys: AmbilightOnOff, 15 x CursorUp, Confirm, Back",
                  "ambilight Off -> On",
                  "set_volume(25) -> True; the TV's RenderingControl volume is now 42 of 100",
                  "get_audio_state() -> {'volume': 25, 'muted': True}",
                  "get_audio_state() -> {'volume': 0, 'muted': False}"]:
        assert shown in text
