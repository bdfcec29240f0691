"""LoungeSession against the stand-in Lounge service over real sockets: binding, commands, state
reads, their failures, the event absorber, and one session shared between threads."""
import inspect
import json
import random
import re
import threading
import time

import pytest
import requests

import kovrel
from kovrel_sim.lounge import Receiver

DEAD_LINE = "set_playlist_verified send 1: %s \u2014 reconnecting"


@pytest.fixture
def lounge_poll_hold():
    return 5.0


@pytest.fixture
def session(stored):
    return kovrel.LoungeSession()


@pytest.fixture
def bound(session, lounge):
    assert session.connect() is True
    lounge.requests.clear()
    return session


def last_command(lounge):
    return lounge.commands()[-1].request


def lounge_lines(caplog):
    return [r for r in caplog.records if r.name == "kovrel_hub"]


# ----------------------------------------------------------------------------------------------
# Construction

@pytest.mark.parametrize("tokens", [{}, {"den": {}}, {"philips": {"screen_id": "x", "lounge_token": "y"}}])
def test_a_screen_without_a_stored_token_is_refused(tokens):
    kovrel._lounge_save_tokens(tokens)
    with pytest.raises(RuntimeError) as info:
        kovrel.LoungeSession("den")
    assert str(info.value) == "no lounge token for screen 'den'; run lounge_pair_via_dial first"


def test_an_entry_without_its_token_raises_key_error():
    kovrel._lounge_save_tokens({"philips": {"screen_id": "scr"}})
    with pytest.raises(KeyError, match="lounge_token"):
        kovrel.LoungeSession()


def test_a_new_session_has_its_attributes_in_order(session, stored):
    assert list(vars(session)) == [
        "screen_name", "screen_id", "lounge_token", "device_id", "session", "sid", "gsessionid", "aid",
        "now_playing", "_rid", "last_event_at", "content_video_id", "ad_active", "_lock"]
    assert (session.screen_name, session.screen_id, session.lounge_token) == (
        "philips", stored["screen_id"], stored["lounge_token"])
    assert isinstance(session.session, requests.Session)
    assert (session.sid, session.gsessionid, session.aid, session.now_playing) == (None, None, "0", {})
    assert 10000 <= session._rid <= 99999 and type(session._rid) is int
    assert (session.last_event_at, session.content_video_id, session.ad_active) == (0.0, None, False)
    assert type(session._lock) is type(threading.RLock())


def test_the_first_session_stores_a_device_id_that_later_sessions_send(stored, lounge, tmp_path):
    first = kovrel.LoungeSession()
    assert re.fullmatch(r"[0-9a-f]{32}", first.device_id)
    on_file = json.loads((tmp_path / "lounge_tokens.json").read_text())
    assert on_file == {"philips": dict(stored, device_id=first.device_id)}
    second = kovrel.LoungeSession()
    assert second.device_id == first.device_id
    second.connect()
    assert dict(lounge.binds()[-1].query)["id"] == first.device_id


def test_request_ids_start_one_above_the_random_start_and_count_binds_and_commands(lounge, monkeypatch):
    kovrel._lounge_save_tokens({"philips": dict(lounge.token_entry(), device_id="0" * 32)})
    monkeypatch.setattr(kovrel, "_random", random.Random(1234))
    start = random.Random(1234).randint(10000, 99999)
    s = kovrel.LoungeSession()
    assert s._rid == start
    s.connect()
    s.play()
    s.poll_state(timeout=0.2)
    s.pause()
    s.reconnect()
    rids = [dict(r.query)["RID"] for r in lounge.requests]
    assert rids == [str(start + 1), str(start + 2), "rpc", str(start + 3), str(start + 4)]


# ----------------------------------------------------------------------------------------------
# Binding

def test_bind_grants_session_ids_and_captures_the_receivers_snapshot(session, lounge):
    lounge.receiver.load("vid1", 30.0, "RQlist", ["vid1"], 200.0, None)
    assert session.connect(timeout=5) is True
    remote = lounge.connected()[0]
    assert (session.sid, session.gsessionid) == (remote.sid, remote.gsessionid)
    assert session.now_playing["videoId"] == "vid1" and session.now_playing["listId"] == "RQlist"
    bind = lounge.binds()[0]
    assert bind.method == "POST"
    assert [k for k, _ in bind.query] == ["RID", "VER", "CVER", "device", "name", "app", "loungeIdToken", "id"]
    assert dict(bind.query) == {
        "RID": dict(bind.query)["RID"], "VER": "8", "CVER": "1", "device": "REMOTE_CONTROL", "name": "Quorvin",
        "app": "youtube-desktop", "loungeIdToken": session.lounge_token, "id": session.device_id}
    assert bind.header("X-YouTube-LoungeId-Token") == session.lounge_token
    assert bind.header("Content-Type") == "application/x-www-form-urlencoded"
    assert bind.header("Origin") == "https://www.youtube.com"
    assert bind.text == "count=0"
    assert lounge.problems == []


def test_a_bind_without_session_ids_returns_false(session, lounge):
    lounge.damage_next("broken_first", on="bind")   # the frame with "c" and "S" is lost
    assert session.connect() is False
    assert (session.sid, session.gsessionid) == (None, None)
    assert session.last_event_at > 0                 # the state frame still arrived


@pytest.mark.parametrize("fault,when,error,message", [
    (lambda l: l.reject_token(on=("bind",)), "bind", kovrel.LoungeAuthError, "lounge token rejected (401)"),
    (lambda l: l.fail_next(on=("bind",)), "bind", requests.HTTPError, "500 Server Error"),
    (lambda l: l.reject_token(on=("command",)), "command", kovrel.LoungeAuthError, "lounge token rejected (401)"),
    (lambda l: l.kill_sessions(), "command", kovrel.LoungeSessionDead, "lounge SID invalidated (400 Unknown SID)"),
    (lambda l: l.fail_next(status=400, body="Bad Request", on=("command",)), "command", requests.HTTPError,
     "400 Client Error"),
    (lambda l: l.fail_next(on=("command",)), "command", requests.HTTPError, "500 Server Error"),
])
def test_failed_binds_and_commands_raise(session, lounge, fault, when, error, message):
    if when == "command":
        session.connect()
    fault(lounge)
    with pytest.raises(error) as info:
        session.connect() if when == "bind" else session.play()
    assert str(info.value).startswith(message)


def test_a_command_before_any_bind_carries_no_session_keys(session, lounge):
    with pytest.raises(requests.HTTPError):     # the service refuses a command without a session
        session.play()
    assert [k for k, _ in lounge.requests[0].query] == ["RID", "VER", "CVER", "loungeIdToken"]


def test_reconnect_binds_again_keeping_snapshot_identity_and_counter(bound, lounge):
    bound.now_playing["videoId"] = "kept"
    old_sid, old_http, rid = bound.sid, bound.session, bound._rid
    assert bound.reconnect() is True
    assert bound.sid != old_sid and bound.session is not old_http
    assert bound.now_playing["videoId"] == "kept" and bound.aid == "0"
    assert dict(lounge.binds()[-1].query)["RID"] == str(rid + 1)
    assert dict(lounge.binds()[-1].query)["id"] == bound.device_id


# ----------------------------------------------------------------------------------------------
# Commands

COMMON_FORM = [("count", "1"), ("ofs", "0")]


@pytest.mark.parametrize("call,fields", [
    (lambda s: s.set_playlist("abc"), [("req0__sc", "setPlaylist"), ("req0_videoId", "abc"),
                                       ("req0_currentTime", "0.0"), ("req0_currentIndex", "-1"),
                                       ("req0_audioOnly", "false"), ("req0_params", ""),
                                       ("req0_playerParams", "")]),
    (lambda s: s.set_playlist("abc", 5), [("req0__sc", "setPlaylist"), ("req0_videoId", "abc"),
                                          ("req0_currentTime", "5.0"), ("req0_currentIndex", "-1"),
                                          ("req0_audioOnly", "false"), ("req0_params", ""),
                                          ("req0_playerParams", "")]),
    (lambda s: s.seek_to(90), [("req0__sc", "seekTo"), ("req0_newTime", "90.0")]),
    (lambda s: s.seek_to(12.5), [("req0__sc", "seekTo"), ("req0_newTime", "12.5")]),
    (lambda s: s.play(), [("req0__sc", "play")]),
    (lambda s: s.pause(), [("req0__sc", "pause")]),
    (lambda s: s._command("x", {"n": 1, "t": 2.5, "e": None}), [("req0__sc", "x"), ("req0_n", "1"),
                                                               ("req0_t", "2.5"), ("req0_e", "None")]),
])
def test_commands_send_their_fields_in_order(bound, lounge, call, fields):
    assert call(bound) is True
    sent = last_command(lounge)
    assert sent.form == COMMON_FORM + fields
    assert [k for k, _ in sent.query] == ["RID", "VER", "CVER", "SID", "gsessionid", "loungeIdToken"]
    assert (dict(sent.query)["SID"], dict(sent.query)["gsessionid"]) == (bound.sid, bound.gsessionid)
    assert sent.header("Content-Type") == "application/x-www-form-urlencoded"
    assert sent.header("Origin") == "https://www.youtube.com"
    assert lounge.problems == []


def test_commands_drive_the_receiver(bound, lounge):
    bound.set_playlist("abc", 5)
    assert (lounge.receiver.video_id, lounge.receiver.state) == ("abc", Receiver.PLAYING)
    bound.pause()
    assert lounge.receiver.state == Receiver.PAUSED
    bound.seek_to(42)
    assert lounge.receiver.position() == 42.0
    bound.play()
    assert lounge.receiver.state == Receiver.PLAYING


def test_events_in_a_command_answer_are_absorbed_and_a_bad_answer_is_ignored(bound, lounge, monkeypatch):
    lounge.echo = "response"
    before = bound.last_event_at
    bound.set_playlist("abc")
    assert bound.now_playing["videoId"] == "abc" and bound.last_event_at > before
    lounge.damage_next("truncated", on="command")
    assert bound.play() is True

    def broken(text):
        raise ValueError("parser failure")
    monkeypatch.setattr(kovrel, "_lounge_parse_chunked", broken)
    assert bound.pause() is True
    with pytest.raises(ValueError, match="parser failure"):   # a poll passes it on
        lounge.push("noop")
        bound.poll_state(timeout=2)


# ----------------------------------------------------------------------------------------------
# Long-poll

def test_poll_state_absorbs_events_and_returns_a_copy(bound, lounge):
    lounge.push("onStateChange", {"state": "2", "currentTime": "7.0", "duration": "9.0", "cpn": "x"})
    got = bound.poll_state(timeout=3)
    assert got == {"state": "2", "currentTime": "7.0", "duration": "9.0"}
    got["state"] = "changed"
    assert bound.now_playing["state"] == "2"
    poll = lounge.polls()[0]
    assert poll.method == "GET" and poll.body == b""
    assert poll.query == [("RID", "rpc"), ("SID", bound.sid), ("CI", "0"), ("AID", "0"), ("TYPE", "xmlhttp"),
                          ("gsessionid", bound.gsessionid), ("VER", "8"), ("CVER", "1"),
                          ("loungeIdToken", bound.lounge_token)]
    assert poll.header("X-YouTube-LoungeId-Token") == bound.lounge_token
    assert poll.header("Origin") == "https://www.youtube.com"
    assert poll.header("Content-Type") is None


@pytest.mark.parametrize("fault", ["held past the time-out", "401", "500", "service gone"])
def test_quiet_or_failed_polls_return_the_snapshot_unchanged(bound, lounge, fault):
    bound.now_playing.update(videoId="v", state="1")
    before = bound.last_event_at
    if fault == "401":
        lounge.fail_next(status=401, body="Unauthorized", on=("poll",))
    elif fault == "500":
        lounge.fail_next(on=("poll",))
    elif fault == "service gone":
        lounge.go_away()
    assert bound.poll_state(timeout=0.5) == {"videoId": "v", "state": "1"}
    assert bound.last_event_at == before


def test_poll_state_on_a_dead_session_raises(bound, lounge):
    lounge.kill_sessions()
    with pytest.raises(kovrel.LoungeSessionDead):
        bound.poll_state(timeout=2)


def test_non_ascii_text_in_frames_is_read_over_http(session, lounge):
    lounge.titles.update(v1="Caf\u00e9 \u2014 live \U0001F3B5", v2="\u6771\u4eac \U0001F5FC")
    lounge.receiver.load("v1", 0.0, "RQ1", ["v1"], 100.0, lounge.titles["v1"])
    session.connect()
    assert session.now_playing["videoId"] == "v1"
    lounge.echo = "response"
    session.set_playlist("v2", 3)
    assert session.now_playing["videoId"] == "v2" and session.now_playing["state"] == "1"


# ----------------------------------------------------------------------------------------------
# What is playing

def test_request_now_playing_returns_the_receivers_answer(bound, lounge):
    bound.set_playlist("abc")
    got = bound.request_now_playing()
    assert got["videoId"] == "abc"
    assert [c.name for c in lounge.commands()] == ["setPlaylist", "getNowPlaying"]
    assert len(lounge.polls()) == 1        # fresh events end the polling


def test_request_now_playing_falls_back_on_the_bind_snapshot(session, lounge):
    lounge.receiver.load("vid1", 10.0, "RQ1", ["vid1"], 100.0, None)
    session.connect()
    lounge.silent, lounge.poll_hold = True, 0.2
    assert session.request_now_playing()["videoId"] == "vid1"
    assert [c.name for c in lounge.commands()] == ["getNowPlaying"]
    assert len(lounge.polls()) == 3


def test_request_now_playing_on_a_dead_session_whose_rebind_fails(bound, lounge, caplog):
    bound.now_playing["videoId"] = "snap"
    lounge.kill_sessions()
    lounge.reject_token(on=("bind",))
    assert bound.request_now_playing() == {"videoId": "snap"}
    assert lounge.polls() == []
    lines = lounge_lines(caplog)
    assert [(r.levelname, r.msg) for r in lines] == [
        ("WARNING", "request_now_playing: %s \u2014 reconnecting"), ("WARNING", "request_now_playing reconnect: %s")]
    assert isinstance(lines[0].args[0], kovrel.LoungeSessionDead)
    assert str(lines[1].args[0]) == "lounge token rejected (401)"


def test_request_now_playing_rebinds_a_dead_session_and_ignores_refused_commands(bound, lounge, caplog):
    old_sid = bound.sid
    lounge.kill_sessions()
    lounge.silent, lounge.poll_hold = True, 0.2
    bound.request_now_playing()
    assert bound.sid not in (None, old_sid) and len(lounge.binds()) == 1
    assert len(lounge.polls()) == 3
    caplog.clear()
    lounge.fail_next(on=("command",))
    bound.request_now_playing()
    assert lounge_lines(caplog) == [] and len(lounge.polls()) == 6


# ----------------------------------------------------------------------------------------------
# Verified playlist

def sends(lounge):
    return [c for c in lounge.commands() if c.name == "setPlaylist"]


def test_verified_playlist_returns_true_on_the_first_sign_of_life(bound, lounge):
    lounge.echo = "response"         # the command's own answer carries events
    assert bound.set_playlist_verified("abc") is True
    assert len(sends(lounge)) == 1
    assert len(lounge.polls()) == 1  # activity is judged after a poll


def test_verified_playlist_sends_twice_to_a_silent_receiver_and_returns_false(bound, lounge):
    lounge.silent = True
    started = time.monotonic()
    assert bound.set_playlist_verified("abc", verify_timeout=0.6) is False
    elapsed = time.monotonic() - started
    assert len(sends(lounge)) == 2
    assert elapsed >= 1.1 and elapsed < 15                      # two windows of 0.6 s
    assert len(lounge.polls()) >= 2


def test_verified_playlist_without_a_window_never_polls(bound, lounge):
    lounge.echo = "response"
    assert bound.set_playlist_verified("abc", verify_timeout=0) is False
    assert len(sends(lounge)) == 2 and lounge.polls() == []


def test_verified_playlist_passes_a_rejected_token_at_once(bound, lounge):
    lounge.reject_token(on=("command",))
    with pytest.raises(kovrel.LoungeAuthError):
        bound.set_playlist_verified("abc")
    assert len(sends(lounge)) == 1


def test_verified_playlist_rebinds_a_dead_session_and_measures_from_the_resend(bound, lounge, caplog):
    lounge.kill_sessions()
    lounge.silent = True        # the new bind's own events must not count as a sign of life
    assert bound.set_playlist_verified("abc", verify_timeout=0.4) is False
    assert [dict(c.request.query)["SID"] == bound.sid for c in sends(lounge)] == [False, True, True]
    lines = lounge_lines(caplog)
    assert lines[0].msg == DEAD_LINE and isinstance(lines[0].args[0], kovrel.LoungeSessionDead)
    assert len(lines) == 1


def test_verified_playlist_logs_other_send_errors_without_the_whole_token(bound, lounge, caplog):
    lounge.fail_next(on=("command",))
    assert bound.set_playlist_verified("abc", verify_timeout=0.5) is True   # the second send lands
    lines = lounge_lines(caplog)
    assert [r.msg for r in lines] == ["set_playlist_verified send 1: %s"]
    text = lines[0].getMessage()
    assert "500 Server Error" in text
    assert bound.lounge_token not in text and bound.lounge_token[:8] + "..." in text


# ----------------------------------------------------------------------------------------------
# The absorber

NOW = {"videoId": "v1", "currentTime": "1.5", "state": "1", "duration": "9", "listId": "L", "title": "t"}


@pytest.mark.parametrize("events,expected", [
    ([("c", ["SID9", "", 8]), ("S", "gs9")], {"sid": "SID9", "gsessionid": "gs9"}),
    ([("c", [])], {"sid": None}),
    ([("c", "not a list"), ("S", 5)], {"sid": "old", "gsessionid": 5}),
    ([("nowPlaying", NOW)], {"now_playing": {k: NOW[k] for k in NOW if k != "title"}}),
    ([("nowPlaying", ["v1"])], {"now_playing": {"videoId": "prev"}}),
    ([("onStateChange", dict(NOW))], {"now_playing": {"videoId": "prev", "currentTime": "1.5", "state": "1",
                                                      "duration": "9"}}),
    ([("playlistModified", {"videoId": "v2"})], {"now_playing": {"videoId": "prev"}}),
    ([("onAdStateChange", {"contentVideoId": "v3"})], {"content_video_id": "v3", "ad_active": True,
                                                       "now_playing": {"videoId": "prev"}}),
    ([("onAdStateChange", {"contentVideoId": ""}), ("loungeStatus", {}), (5, None)], {"ad_active": False}),
])
def test_absorb_applies_each_event_type(session, events, expected):
    session.sid = "old"
    session.now_playing["videoId"] = "prev"
    session._absorb(events)
    for name, value in expected.items():
        assert getattr(session, name) == value, name
    assert session.last_event_at > 0


@pytest.mark.parametrize("events,video_id", [
    ([("playlistModified", {"videoId": "v2", "videoIds": "x,y"})], "v2"),
    ([("playlistModified", {"videoIds": "x,y,z"})], "x"),
    ([("playlistModified", {"videoIds": ["x", "y"]})], None),
    ([("onAdStateChange", {"contentVideoId": "c1"})], "c1"),
])
def test_absorb_fills_a_missing_video_id(session, events, video_id):
    session._absorb(events)
    assert session.now_playing.get("videoId") == video_id


@pytest.mark.parametrize("then,active", [("c1", False), ("other", True)])
def test_an_advertisement_ends_when_its_content_plays(session, then, active):
    session._absorb([("onAdStateChange", {"contentVideoId": "c1"}), ("nowPlaying", {"videoId": then})])
    assert session.ad_active is active


def test_absorb_of_nothing_leaves_the_clock_and_noop_moves_only_the_clock(session):
    session._absorb([])
    assert session.last_event_at == 0.0
    before = dict(vars(session))
    session._absorb([("noop", [])])
    changed = {k for k in vars(session) if vars(session)[k] != before[k]}
    assert changed == {"last_event_at"} and abs(session.last_event_at - time.time()) < 60


@pytest.mark.parametrize("events,error,message", [
    ([1], TypeError, "cannot unpack non-iterable int object"),
    ([("noop",)], ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
    ([["a", 1, 2]], ValueError, r"too many values to unpack \(expected 2\)"),
])
def test_absorb_refuses_items_that_are_not_pairs_as_python_would(session, events, error, message):
    with pytest.raises(error, match=message):
        session._absorb(events)


# ----------------------------------------------------------------------------------------------
# A Python class like any other

def test_methods_reach_each_other_through_self(session):
    calls = []

    class Recording(kovrel.LoungeSession):
        def _command(self, command, params=None, timeout=8.0):
            calls.append((command, params))
            return "sent"

        def poll_state(self, timeout=4.0):
            calls.append(("poll", timeout))
            time.sleep(0.01)
            return {}

    s = Recording()
    assert s.play() == "sent" and s.seek_to(3) == "sent"
    assert s.set_playlist_verified("abc", verify_timeout=0.25) is False
    assert calls[:2] == [("play", None), ("seekTo", {"newTime": "3.0"})]
    assert [c[0] for c in calls[2:]].count("setPlaylist") == 2
    windows = [t for name, t in calls if name == "poll"]
    assert windows and all(0.1 <= t <= 0.25 for t in windows)
    assert min(windows) == 0.1          # the last poll of a window is clamped up to 0.1 s


def test_host_libraries_are_looked_up_when_a_session_is_made(stored, monkeypatch):
    made = []

    class TracedSession(requests.Session):
        def __init__(self):
            super().__init__()
            made.append(self)
    monkeypatch.setattr(requests, "Session", TracedSession)
    s = kovrel.LoungeSession()
    assert made == [s.session]
    s.reconnect()
    assert made == [made[0], s.session] and s.sid is not None


@pytest.mark.parametrize("call,message", [
    (lambda: kovrel.LoungeSession(None), "Argument 'screen_name' has incorrect type (expected str, got NoneType)"),
    (lambda s: s.set_playlist(5), "Argument 'video_id' has incorrect type (expected str, got int)"),
    (lambda s: s.seek_to("12"), "must be real number, not str"),
    (lambda s: s._command("play", [("a", 1)]), "Argument 'params' has incorrect type (expected dict, got list)"),
    (lambda s: s._absorb(()), "Argument 'events' has incorrect type (expected list, got tuple)"),
    (lambda s: s.poll_state(None), "must be real number, not NoneType"),
    (lambda s: s.set_playlist_verified("v", verify_timeout="1"), "must be real number, not str"),
])
def test_wrong_argument_types_are_refused_before_anything_is_sent(session, lounge, call, message):
    with pytest.raises(TypeError) as info:
        call() if call.__code__.co_argcount == 0 else call(session)
    assert str(info.value) == message
    assert lounge.requests == []


def test_the_class_looks_like_a_python_class():
    cls = kovrel.LoungeSession
    assert cls.__bases__ == (object,) and cls.__module__ == "kovrel"
    assert cls.__doc__.startswith("Minimal sync YouTube Lounge client.")
    assert cls.connect.__qualname__ == "LoungeSession.connect"
    sig = inspect.signature(cls.set_playlist_verified)
    assert [(p.name, p.default) for p in sig.parameters.values()] == [
        ("self", inspect.Parameter.empty), ("video_id", inspect.Parameter.empty), ("current_time", 0.0),
        ("verify_timeout", 2.5)]
    assert cls.__init__.__defaults__ == ("philips",)
    assert cls._command.__defaults__ == (None, 8.0)


# ----------------------------------------------------------------------------------------------
# One session, several threads

def test_threads_commanding_one_session_while_another_long_polls(bound, lounge, count_exchanges):
    lounge.poll_hold = 0.3          # each long-poll is held, then answered with a noop
    bound.set_playlist("abc")
    exchanges = count_exchanges(bound)
    stop = threading.Event()
    errors, ticks = [], [0]

    def long_poll():                 # as a keeper does: poll, breathe, poll again
        while not stop.is_set():
            bound.poll_state(timeout=2.0)
            stop.wait(0.05)

    def command(k):
        try:
            for i in range(8):
                (bound.pause, bound.play, lambda: bound.seek_to(i + k / 10))[i % 3]()
        except Exception as exc:
            errors.append(exc)

    def tick():                      # runs only while no exchange holds the GIL
        while not stop.is_set():
            time.sleep(0.005)
            ticks[0] += 1

    poller, ticker = threading.Thread(target=long_poll), threading.Thread(target=tick)
    commanders = [threading.Thread(target=command, args=(k,)) for k in range(4)]
    started = time.monotonic()
    poller.start()
    ticker.start()
    for t in commanders:
        t.start()
    for t in commanders:
        t.join(timeout=60)
    deadline = time.monotonic() + 10    # the commands may all get their turns within one poll
    while len(lounge.polls()) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    stop.set()
    poller.join(timeout=10)
    ticker.join(timeout=10)
    elapsed = time.monotonic() - started

    assert not any(t.is_alive() for t in commanders + [poller, ticker]), "deadlock"
    assert errors == []
    assert exchanges.most == 1, "two exchanges of one session overlapped"
    sent = [c for c in lounge.commands() if c.name != "setPlaylist"]
    assert len(sent) == 32
    assert lounge.rid_violations == [] and lounge.problems == []
    assert len(lounge.polls()) >= 2
    assert ticks[0] >= 0.3 * elapsed / 0.005, "threads starved while the session waited"
