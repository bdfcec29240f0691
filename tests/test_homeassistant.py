"""Home Assistant through the Supervisor: the API client, device states, switches and the speaker,
against the stand-in Home Assistant and sound server on loopback."""
import json
import logging
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

import kovrel
from kovrel_sim.homeassistant import SPEAKER, StandInHomeAssistant, StandInSoundServer

TOKEN = "test-supervisor-token"


@pytest.fixture
def ha(monkeypatch):
    with StandInHomeAssistant(token=TOKEN) as server:
        for name, value in server.settings().items():
            monkeypatch.setattr(kovrel, name, value)
        yield server


@pytest.fixture
def sounds(monkeypatch):
    with StandInSoundServer() as server:
        monkeypatch.setattr(kovrel, "SOUND_SERVER_URL", server.url)
        yield server


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger="kovrel_hub")
    return caplog


def api_path(req):
    return req.path[len("/core/api"):]


def spy(monkeypatch, name):
    """Replaces the module's operation `name` by a wrapper that records its arguments."""
    real = getattr(kovrel, name)
    calls = []

    def wrapper(*args):
        calls.append(args)
        return real(*args)
    monkeypatch.setattr(kovrel, name, wrapper)
    return calls


# ----------------------------------------------------------------------------------------------
# The API client

def test_get_sends_both_headers_and_no_body_and_returns_the_state_object(ha):
    assert kovrel.ha_api("GET", "/states/light.ceiling") == ha.get("light.ceiling")
    [req] = ha.requests
    assert (req.method, req.path, req.query) == ("GET", "/core/api/states/light.ceiling", [])
    assert req.header("Authorization") == "Bearer " + TOKEN
    assert req.header("Content-Type") == "application/json"
    assert req.body == b""


def test_post_sends_the_default_json_text_and_returns_the_parsed_answer(ha):
    data = {"entity_id": SPEAKER, "media_content_type": "music", "media_content_id": "http://s/é ✓.mp3"}
    answer = kovrel.ha_api("POST", "/services/media_player/play_media", data)
    [req] = ha.requests
    assert req.body == json.dumps(data).encode("utf-8")        # non-ASCII escaped, default layout
    assert req.header("Content-Type") == "application/json"
    assert req.header("Authorization") == "Bearer " + TOKEN
    assert isinstance(answer, list) and [s["entity_id"] for s in answer] == [SPEAKER]
    assert answer[0]["attributes"]["media_content_id"] == "http://s/é ✓.mp3"


@pytest.mark.parametrize("data", [{}, None])
def test_post_without_data_sends_no_body(ha, data):
    assert kovrel.ha_api("POST", "/services/switch/turn_on", data) == []
    [req] = ha.requests
    assert req.body == b"" and req.header("Content-Length") in (None, "0")
    assert req.header("Authorization") == "Bearer " + TOKEN


def test_urllib_is_looked_up_when_the_call_runs(ha, monkeypatch):
    seen = []
    real_urlopen, real_request = urllib.request.urlopen, urllib.request.Request

    class Request(real_request):
        pass

    def urlopen(req, *args, **kwargs):
        seen.append((type(req), req.get_method(), req.full_url, kwargs))
        return real_urlopen(req, *args, **kwargs)

    monkeypatch.setattr(urllib.request, "urlopen", urlopen)
    monkeypatch.setattr(urllib.request, "Request", Request)
    kovrel.ha_api("GET", "/states")
    kovrel._ha_api_fast("POST", "/services/switch/turn_on", {"entity_id": "switch.outlet_3"})
    assert seen == [(Request, "GET", ha.base_url + "/states", {"timeout": 10}),
                    (Request, "POST", ha.base_url + "/services/switch/turn_on", {"timeout": 2})]
    assert ha.state("switch.outlet_3") == "on"


def test_settings_are_read_when_the_call_runs(ha, monkeypatch):
    monkeypatch.setattr(kovrel, "SUPERVISOR_TOKEN", "other")
    assert kovrel.ha_api("GET", "/states") is None
    ha.token = "other"
    assert kovrel.ha_api("GET", "/states/switch.outlet_3")["state"] == "off"
    assert [r.header("Authorization") for r in ha.requests] == ["Bearer other"] * 2


def _unreachable(ha, monkeypatch):
    ha.fault = "unreachable"


def _wrong_token(ha, monkeypatch):
    monkeypatch.setattr(kovrel, "SUPERVISOR_TOKEN", "wrong")


def _no_token(ha, monkeypatch):
    monkeypatch.setattr(kovrel, "SUPERVISOR_TOKEN", "")


def _fault(name):
    def setup(ha, monkeypatch):
        ha.fault = name
    return setup


# (setup, method, path, data, error the debug line carries)
FAILURES = {
    "unreachable": (_unreachable, "GET", "/states", None, urllib.error.URLError),
    "wrong token": (_wrong_token, "GET", "/states", None, urllib.error.HTTPError),
    "no token": (_no_token, "GET", "/states", None, urllib.error.HTTPError),
    "unknown entity": (None, "GET", "/states/switch.nope", None, urllib.error.HTTPError),
    "bad service data": (None, "POST", "/services/switch/turn_on", {"volume_level": 1}, urllib.error.HTTPError),
    "500": (_fault("500"), "POST", "/services/switch/turn_on", {"entity_id": "switch.outlet_3"},
            urllib.error.HTTPError),
    "not JSON": (_fault("not_json"), "GET", "/states", None, ValueError),
    "empty body": (_fault("empty"), "GET", "/states", None, ValueError),
    "data not encodable": (None, "POST", "/services/switch/turn_on", {"entity_id": object()}, TypeError),
}


@pytest.mark.parametrize("name", ["ha_api", "_ha_api_fast"])
@pytest.mark.parametrize("case", list(FAILURES))
def test_failures_are_none_with_one_debug_line(ha, monkeypatch, log, name, case):
    setup, method, path, data, error = FAILURES[case]
    if setup:
        setup(ha, monkeypatch)
    assert getattr(kovrel, name)(method, path, data) is None
    [record] = log.records
    assert record.levelno == logging.DEBUG
    assert record.msg == name + " %s %s failed: %s"
    assert record.args[:2] == (method, path)
    assert isinstance(record.args[2], error)
    if case == "no token":
        assert ha.requests[0].header("Authorization") == "Bearer "
    if case == "data not encodable":
        assert ha.requests == []


def test_a_hanging_api_is_given_up_after_the_time_out(ha):
    ha.fault = "hang"
    results = {}

    def run(name):
        start = time.monotonic()
        value = getattr(kovrel, name)("GET", "/states")
        results[name] = (value, time.monotonic() - start)

    threads = [threading.Thread(target=run, args=(n,)) for n in ("ha_api", "_ha_api_fast")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert results["_ha_api_fast"][0] is None and results["_ha_api_fast"][1] < 6
    assert results["ha_api"][0] is None and results["ha_api"][1] < 25
    assert results["_ha_api_fast"][1] < results["ha_api"][1]


# ----------------------------------------------------------------------------------------------
# Device states

def test_device_states_in_the_api_order_with_friendly_names_or_ids(ha):
    wanted = ["light.lamp", "switch.outlet_3", "sensor.not_there", "switch.tv_backlight", "light.lamp"]
    assert kovrel.ha_get_device_states(wanted) == [
        ("switch.tv_backlight", "TV Backlight", "off"),
        ("switch.outlet_3", "switch.outlet_3", "off"),      # no friendly_name
        ("light.lamp", "Lamp", "off"),
    ]
    assert [(r.method, api_path(r)) for r in ha.requests] == [("GET", "/states")]


def test_device_states_when_the_api_is_unreachable(ha):
    ha.fault = "unreachable"
    assert kovrel.ha_get_device_states(["switch.outlet_3"]) == []


@pytest.mark.parametrize("answer,expected", [
    (None, []),
    ([], []),
    ([{"entity_id": "switch.a", "state": "on"}], [("switch.a", "switch.a", "on")]),   # no attributes
    ([{"entity_id": "switch.b", "state": "on"}], []),
    ([{"entity_id": "switch.a"}], KeyError),            # no state
    ([{"state": "on"}], KeyError),                      # no entity_id
    (["switch.a"], TypeError),                          # not an object
])
def test_device_states_through_the_current_ha_api(monkeypatch, answer, expected):
    calls = []
    monkeypatch.setattr(kovrel, "ha_api", lambda *args: calls.append(args) or answer)
    if isinstance(expected, type):
        with pytest.raises(expected):
            kovrel.ha_get_device_states(["switch.a"])
    else:
        assert kovrel.ha_get_device_states(["switch.a"]) == expected
    assert calls == [("GET", "/states")]


# ----------------------------------------------------------------------------------------------
# Toggle

@pytest.mark.parametrize("entity_id,state,service,after", [
    ("light.lamp", "on", "turn_off", "off"),
    ("light.lamp", "off", "turn_on", "on"),
    ("switch.outlet_3", "off", "turn_on", "on"),
    ("switch.outlet_3", "on", "turn_off", "off"),
    ("input_boolean.movie_mode", "on", "turn_off", "off"),
    ("switch.outlet_3", "unknown", "turn_on", "on"),
    ("switch.outlet_3", "unavailable", "turn_on", "unavailable"),   # Home Assistant skips it
    ("light.lamp", "On", "turn_on", "on"),                          # only "on" exactly is on
])
def test_toggle_posts_the_opposite_service_of_the_entitys_domain(ha, entity_id, state, service, after):
    ha.set_state(entity_id, state)
    assert kovrel.ha_switch_toggle(entity_id) is True
    assert [(r.method, api_path(r)) for r in ha.requests] == [
        ("GET", "/states/" + entity_id), ("POST", f"/services/{entity_id.split('.')[0]}/{service}")]
    assert ha.requests[1].body == json.dumps({"entity_id": entity_id}).encode()
    assert ha.state(entity_id) == after


def test_toggle_of_a_state_object_without_state_turns_on(monkeypatch):
    calls = []
    monkeypatch.setattr(kovrel, "ha_api", lambda *args: calls.append(args) or {"entity_id": "switch.a"})
    assert kovrel.ha_switch_toggle("switch.a") is True
    assert calls == [("GET", "/states/switch.a"), ("POST", "/services/switch/turn_on", {"entity_id": "switch.a"})]


@pytest.mark.parametrize("setup", ["unreachable", "unknown entity", "500", "wrong token"])
def test_toggle_without_a_readable_state_sends_nothing(ha, monkeypatch, setup):
    entity_id = "switch.nope" if setup == "unknown entity" else "switch.outlet_3"
    if setup in ("unreachable", "500"):
        ha.fault = setup
    if setup == "wrong token":
        monkeypatch.setattr(kovrel, "SUPERVISOR_TOKEN", "wrong")
    assert kovrel.ha_switch_toggle(entity_id) is False
    assert ha.recorded("POST") == []


def test_toggle_counts_a_failed_post_as_sent(ha, log):
    ha.fault = lambda req: "500" if req.method == "POST" else None
    assert kovrel.ha_switch_toggle("switch.outlet_3") is True
    assert [r.msg for r in log.records] == ["ha_api %s %s failed: %s"]


# ----------------------------------------------------------------------------------------------
# Flicker

@pytest.fixture
def sleeps(monkeypatch):
    """Durations the test's own thread sleeps for (still sleeping them)."""
    real, me, seen = time.sleep, threading.get_ident(), []

    def sleep(seconds):
        if threading.get_ident() == me:
            seen.append(seconds)
        real(seconds)
    monkeypatch.setattr(time, "sleep", sleep)
    return seen


@pytest.mark.parametrize("state,duration,first,second", [
    ("off", 0.5, "turn_on", "turn_off"),
    ("on", 0.5, "turn_off", "turn_on"),
    ("on", 0, "turn_off", "turn_on"),
    ("off", -1, "turn_on", "turn_off"),
    ("unavailable", 0, "turn_off", "turn_on"),      # only "off" exactly is off
    ("unknown", 0.2, "turn_off", "turn_on"),
])
def test_flicker_flips_holds_and_restores_through_the_fast_client(ha, monkeypatch, sleeps, state, duration,
                                                                  first, second):
    ha.set_state("light.lamp", state)
    slow, fast = spy(monkeypatch, "ha_api"), spy(monkeypatch, "_ha_api_fast")
    assert kovrel.ha_switch_flicker("light.lamp", duration) is None
    body = {"entity_id": "light.lamp"}
    assert slow == [("GET", "/states/light.lamp")]
    assert fast == [("POST", f"/services/light/{first}", body), ("POST", f"/services/light/{second}", body)]
    flip, restore = ha.service_calls()
    assert [(flip.service, flip.data), (restore.service, restore.data)] == [(first, body), (second, body)]
    if duration > 0:
        assert sleeps == [duration]
        assert duration - 0.05 <= restore.time - flip.time < duration + 5
    else:
        assert sleeps == []
    if state in ("on", "off"):
        assert ha.state("light.lamp") == state


def test_flicker_accepts_an_int_duration(ha, sleeps):
    kovrel.ha_switch_flicker("switch.outlet_3", 1)
    assert sleeps == [1.0] and type(sleeps[0]) is float


def test_flicker_without_a_readable_state_sends_nothing(ha):
    assert kovrel.ha_switch_flicker("switch.nope", 0) is None
    ha.fault = "unreachable"
    assert kovrel.ha_switch_flicker("switch.outlet_3", 0) is None
    ha.fault = None
    assert ha.recorded("POST") == []


def test_flicker_restores_even_when_the_flip_failed(ha, log):
    posts_seen = []

    def fault(req):
        if req.method == "POST":
            posts_seen.append(req)
            return "500" if len(posts_seen) == 1 else None
        return None
    ha.fault = fault
    kovrel.ha_switch_flicker("switch.outlet_3", 0)
    assert [api_path(r) for r in posts_seen] == ["/services/switch/turn_on", "/services/switch/turn_off"]
    assert [(r.levelno, r.msg) for r in log.records] == [(logging.DEBUG, "_ha_api_fast %s %s failed: %s")]


# ----------------------------------------------------------------------------------------------
# Entity ids that could leave the state and service API are refused

@pytest.mark.parametrize("entity_id", [
    "../../host/reboot", "light.lamp/../../../supervisor/info", "light.lamp?x=1", "light.lamp#x",
    "light.lamp.extra", "Light.Lamp", "light", "light.", ".lamp", "", "light.lamp\n", "light. lamp",
    "lïght.lamp", "light.lamp%2F..",
])
@pytest.mark.parametrize("name,failure", [("ha_switch_toggle", False), ("ha_switch_flicker", None)])
def test_malformed_entity_ids_are_refused_before_anything_is_sent(ha, monkeypatch, log, entity_id, name,
                                                                  failure):
    slow, fast = spy(monkeypatch, "ha_api"), spy(monkeypatch, "_ha_api_fast")
    args = (entity_id,) if name == "ha_switch_toggle" else (entity_id, 0)
    assert getattr(kovrel, name)(*args) is failure
    assert slow == fast == [] and ha.requests == []
    [record] = log.records
    assert record.levelno == logging.WARNING
    assert repr(entity_id) in record.getMessage()


@pytest.mark.parametrize("entity_id", ["switch.outlet_3", "media_player.sound_pro_1264", "sensor.a_1__b"])
def test_well_formed_entity_ids_pass(monkeypatch, entity_id):
    seen = []
    monkeypatch.setattr(kovrel, "ha_api", lambda *args: seen.append(args) or {"state": "on"})
    assert kovrel.ha_switch_toggle(entity_id) is True
    assert seen[0] == ("GET", "/states/" + entity_id)


# ----------------------------------------------------------------------------------------------
# Speaker

@pytest.mark.parametrize("name", kovrel.SPEAKER_SOUNDS)
def test_speaker_sets_the_volume_then_plays_the_sound_url(ha, sounds, name):
    assert kovrel.speaker_play_sound(name) is True
    url = sounds.url + "/sounds/" + name          # the listed names arrive unchanged
    assert [(r.method, api_path(r)) for r in ha.requests] == [
        ("POST", "/services/media_player/volume_set"), ("POST", "/services/media_player/play_media")]
    # Body keys in this order, as the default JSON text of the host.
    assert [r.body for r in ha.requests] == [
        json.dumps({"entity_id": SPEAKER, "volume_level": 0.3}).encode(),
        json.dumps({"entity_id": SPEAKER, "media_content_type": "music", "media_content_id": url}).encode()]
    assert ha.attributes(SPEAKER)["volume_level"] == 0.3
    assert [m.media_content_id for m in ha.played_media()] == [url]
    with urllib.request.urlopen(url, timeout=5) as answer:     # the speaker could fetch it
        assert answer.read() == sounds.sounds[name]


@pytest.mark.parametrize("volume,sent", [(2, 2.0), (0, 0.0), (-0.5, -0.5), (0.75, 0.75)])
def test_speaker_passes_the_volume_on_unchanged_as_a_float(ha, sounds, volume, sent):
    assert kovrel.speaker_play_sound("knock_2.mp3", volume) is True
    level = ha.service_calls("media_player", "volume_set")[0].data["volume_level"]
    assert level == sent and type(level) is float


@pytest.mark.parametrize("name,segment", [
    ("../x?y", "..%2Fx%3Fy"),
    ("../../core/api/states", "..%2F..%2Fcore%2Fapi%2Fstates"),
    ("a b#c.mp3", "a%20b%23c.mp3"),
    ("100%.mp3", "100%25.mp3"),
    ("é.mp3", "%C3%A9.mp3"),
    ("", ""),
])
def test_the_sound_name_is_one_percent_encoded_path_segment(ha, sounds, name, segment):
    assert kovrel.speaker_play_sound(name) is True
    [media] = ha.played_media()
    assert media.media_content_id == sounds.url + "/sounds/" + segment
    parts = urllib.parse.urlsplit(media.media_content_id)
    assert (parts.query, parts.fragment) == ("", "")
    assert parts.path == "/sounds/" + segment
    assert urllib.parse.unquote(parts.path[len("/sounds/"):]) == name


@pytest.mark.parametrize("name", [".", ".."])
def test_dot_segments_as_sound_names_are_refused(ha, log, name):
    assert kovrel.speaker_play_sound(name) is False
    assert ha.requests == []
    [record] = log.records
    assert record.levelno == logging.WARNING and repr(name) in record.getMessage()


def test_speaker_entity_and_sound_server_are_settings(ha, monkeypatch):
    monkeypatch.setattr(kovrel, "SPEAKER_ENTITY", "media_player.kitchen")
    monkeypatch.setattr(kovrel, "SOUND_SERVER_URL", "http://127.0.0.1:1")
    kovrel.speaker_play_sound("knock_2.mp3")
    assert [(c.service, c.data["entity_id"]) for c in ha.service_calls()] == [
        ("volume_set", "media_player.kitchen"), ("play_media", "media_player.kitchen")]
    assert ha.service_calls()[1].data["media_content_id"] == "http://127.0.0.1:1/sounds/knock_2.mp3"


def test_speaker_with_the_api_unreachable_still_reports_true(ha, sounds, log):
    ha.fault = "unreachable"
    assert kovrel.speaker_play_sound("knock_2.mp3") is True
    assert [(r.levelno, r.msg, r.args[:2]) for r in log.records] == [
        (logging.DEBUG, "ha_api %s %s failed: %s", ("POST", "/services/media_player/volume_set")),
        (logging.DEBUG, "ha_api %s %s failed: %s", ("POST", "/services/media_player/play_media"))]


# ----------------------------------------------------------------------------------------------
# Unexpected errors: one warning and the failure value; only Exception is caught

@pytest.mark.parametrize("call,failure,message", [
    (lambda: kovrel.ha_switch_toggle("switch.a"), False, "ha_switch_toggle failed: %s"),
    (lambda: kovrel.ha_switch_flicker("switch.a", 0), None, "ha_switch_flicker failed: %s"),
    (lambda: kovrel.speaker_play_sound("knock_2.mp3"), False, "speaker_play_sound failed: %s"),
])
def test_unexpected_errors_are_one_warning_and_interrupts_pass(monkeypatch, log, call, failure, message):
    error = RuntimeError("boom")

    def broken(*args):
        raise error
    monkeypatch.setattr(kovrel, "ha_api", broken)
    assert call() is failure
    [record] = log.records
    assert (record.levelno, record.msg, record.args) == (logging.WARNING, message, (error,))

    def interrupted(*args):
        raise KeyboardInterrupt
    monkeypatch.setattr(kovrel, "ha_api", interrupted)
    with pytest.raises(KeyboardInterrupt):
        call()


@pytest.mark.parametrize("answer", [["switch.a"], "on", 5])
def test_a_state_answer_that_is_not_an_object_fails_the_toggle_with_a_warning(monkeypatch, log, answer):
    monkeypatch.setattr(kovrel, "ha_api", lambda *args: answer)
    assert kovrel.ha_switch_toggle("switch.a") is False
    assert [r.msg for r in log.records] == ["ha_switch_toggle failed: %s"]


def test_built_in_defaults_point_at_the_supervisor_and_the_lan():
    # A fresh process: this one's settings are redirected by the fixtures.
    code = "import json, kovrel; print(json.dumps([kovrel.HA_BASE_URL, kovrel.SOUND_SERVER_URL, kovrel.SPEAKER_ENTITY]))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=True)
    base, sound_server, speaker = json.loads(out.stdout)
    assert base == "http://supervisor/core/api"
    parts = urllib.parse.urlsplit(sound_server)
    assert (parts.scheme, parts.port, parts.path) == ("http", 8888, "")
    assert parts.hostname.startswith("192.168.1.")
    assert speaker == "media_player.sound_pro_1264"
