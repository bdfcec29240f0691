"""lounge_set_playlist_with_repair against the stand-in Lounge service: the send, the failures it
reports by its result, the one re-pairing after a rejected token, and what it passes on."""
import inspect
import logging

import pytest

import kovrel
from kovrel_sim.lounge import UNKNOWN_SID_BODY
from kovrel_sim.tv import YOUTUBE_APP, StandInTV

repair = kovrel.lounge_set_playlist_with_repair
DASH = "\u2014"
ROTATED = f"lounge token rotated for %s {DASH} re-pairing via DIAL"
FAILED = "lounge_set_playlist failed: %s"
RETRY_FAILED = "lounge retry after re-pair failed: %s"
PAIRED = "lounge paired: screen=%s tv=%s token=%s..."
NO_SCREEN = "lounge_pair_via_dial: no screen_id (YouTube must be foreground on %s)"
DEAD_PORT_URL = "http://127.0.0.1:9/api/lounge/bc/bind"


@pytest.fixture
def lounge_poll_hold():
    return 0.3


@pytest.fixture
def log_lines(caplog):
    caplog.set_level(logging.DEBUG, logger="kovrel_hub")
    return lambda: [(r.levelname, r.msg, r.args) for r in caplog.records if r.name == "kovrel_hub"]


class DialPairing:
    """Stands in for the module's lounge_pair_via_dial: like a DIAL pairing with the TV's YouTube
    app in the foreground, it stores the service's current token for the screen and logs as the
    pairing does; with ``foreground`` False it finds no screen id and returns None. ``error`` is
    raised instead, ``then`` runs after a pairing (to change the service before the retry)."""

    def __init__(self, lounge):
        self.lounge, self.calls, self.foreground, self.error, self.then = lounge, [], True, None, None

    def __call__(self, tv_ip="192.168.1.100", screen_name="philips"):
        self.calls.append({"tv_ip": tv_ip, "screen_name": screen_name})
        if self.error is not None:
            raise self.error
        if not self.foreground:
            kovrel.log.warning(NO_SCREEN, tv_ip)
            return None
        entry = self.lounge.token_entry(tv_ip=tv_ip)
        tokens = kovrel._lounge_load_tokens()
        tokens[screen_name] = entry
        kovrel._lounge_save_tokens(tokens)
        kovrel.log.info(PAIRED, screen_name, tv_ip, entry["lounge_token"][:8])
        if self.then is not None:
            self.then()
        return entry


@pytest.fixture
def pairing(lounge, monkeypatch):
    fake = DialPairing(lounge)
    monkeypatch.setattr(kovrel, "lounge_pair_via_dial", fake, raising=False)
    return fake


def set_playlists(lounge):
    return [c for c in lounge.commands() if c.name == "setPlaylist"]


# ----------------------------------------------------------------------------------------------
# The send

@pytest.mark.parametrize("current_time,sent", [((), "0.0"), ((5,), "5.0"), ((12.5,), "12.5")])
def test_a_send_returns_true_and_what_the_receiver_reports(current_time, sent, stored, lounge, pairing, log_lines):
    ok, now_playing = repair("vid42", *current_time)
    assert ok is True
    assert now_playing["videoId"] == "vid42" and now_playing["state"] == "1"
    (command,) = set_playlists(lounge)
    assert command.params == {"videoId": "vid42", "currentTime": sent, "currentIndex": "-1", "audioOnly": "false",
                              "params": "", "playerParams": ""}
    assert len(lounge.binds()) == 1 and lounge.polls()
    assert pairing.calls == [] and log_lines() == []
    # Every call binds a session of its own.
    repair("vid43")
    assert len(lounge.binds()) == 2 and len({c.sid for c in set_playlists(lounge)}) == 2


def test_a_receiver_that_reports_nothing_gives_an_empty_snapshot(stored, lounge):
    lounge.silent = True
    assert repair("vid42") == (True, {})
    assert lounge.receiver.video_id == "vid42"


def test_without_a_stored_token_nothing_is_sent_or_paired(lounge, pairing, log_lines):
    assert repair("vid42") == (False, {})
    ((level, msg, (error,)),) = log_lines()
    assert (level, msg) == ("WARNING", FAILED)
    assert isinstance(error, RuntimeError)
    assert str(error) == "no lounge token for screen 'philips'; run lounge_pair_via_dial first"
    assert lounge.requests == [] and pairing.calls == []


def test_a_bind_without_session_ids_ends_quietly(stored, lounge, pairing, log_lines):
    lounge.damage_next("broken_first", on="bind")
    assert repair("vid42") == (False, {})
    assert log_lines() == [] and set_playlists(lounge) == [] and pairing.calls == []


@pytest.mark.parametrize("name,fault,detail", [
    ("network down", lambda l, mp: mp.setattr(kovrel, "LOUNGE_BIND_URL", DEAD_PORT_URL), "Max retries exceeded"),
    ("bind answered 500", lambda l, mp: l.fail_next(1, 500, on=("bind",)), "500 Server Error"),
    ("playlist answered 503", lambda l, mp: l.fail_next(1, 503, on=("command",)), "503 Server Error"),
])
def test_network_and_http_failures_are_one_warning_and_false(name, fault, detail, stored, lounge, pairing,
                                                             log_lines, monkeypatch):
    fault(lounge, monkeypatch)
    assert repair("vid42") == (False, {})
    ((level, msg, (error,)),) = log_lines()
    assert (level, msg) == ("WARNING", FAILED)
    assert detail in str(error)
    assert stored["lounge_token"] not in FAILED % error     # the request URL carries the token
    assert pairing.calls == []


# ----------------------------------------------------------------------------------------------
# Repair after a rejected token

@pytest.mark.parametrize("where", ["bind", "command"])
def test_a_rotated_token_is_paired_once_and_the_send_retried(where, stored, lounge, pairing, log_lines):
    if where == "bind":
        lounge.rotate()                                      # the stored token is refused from now on
    else:
        lounge.reject_token(times=1, on=("command",))        # refused at the setPlaylist
    ok, now_playing = repair("vid42", 7, "philips", "127.0.0.7")
    assert ok is True and now_playing["videoId"] == "vid42"
    assert pairing.calls == [{"tv_ip": "127.0.0.7", "screen_name": "philips"}]
    lines = log_lines()
    assert lines[0] == ("WARNING", ROTATED, ("philips",))
    assert lines[1][:2] == ("INFO", PAIRED) and len(lines) == 2
    binds = lounge.binds()
    assert len(binds) == 2
    assert dict(binds[1].query)["loungeIdToken"] == lounge.token_for() == kovrel.lounge_get_token()["lounge_token"]
    assert [c.params["currentTime"] for c in set_playlists(lounge)] == (["7.0"] if where == "bind" else ["7.0"] * 2)


def test_a_failed_pairing_ends_without_a_retry(stored, lounge, pairing, log_lines):
    lounge.rotate()
    pairing.foreground = False
    assert repair("vid42", tv_ip="127.0.0.7") == (False, {})
    assert log_lines() == [("WARNING", ROTATED, ("philips",)), ("WARNING", NO_SCREEN, ("127.0.0.7",))]
    assert len(lounge.binds()) == 1 and len(pairing.calls) == 1


@pytest.mark.parametrize("name,retry_fault,detail", [
    ("rejected again", lambda l: l.reject_token(on=("bind",)), "lounge token rejected (401)"),
    ("network error", lambda l: l.fail_next(1, 500, on=("bind",)), "500 Server Error"),
    ("dead session", lambda l: l.fail_next(1, 400, on=("command",), body=UNKNOWN_SID_BODY),
     "lounge SID invalidated (400 Unknown SID)"),
])
def test_a_failing_retry_is_logged_and_not_repaired_again(name, retry_fault, detail, stored, lounge, pairing,
                                                          log_lines):
    lounge.rotate()
    pairing.then = lambda: retry_fault(lounge)
    assert repair("vid42") == (False, {})
    assert len(pairing.calls) == 1
    lines = log_lines()
    assert [l[:2] for l in lines] == [("WARNING", ROTATED), ("INFO", PAIRED), ("WARNING", RETRY_FAILED)]
    assert detail in str(lines[2][2][0])
    assert lounge.token_for() not in RETRY_FAILED % lines[2][2]


def test_a_retry_bind_without_session_ids_ends_quietly(stored, lounge, pairing, log_lines):
    lounge.rotate()
    lounge.damage_next("broken_first", on="bind")   # taken by the retry: the first bind gets 401 first
    assert repair("vid42") == (False, {})
    assert [l[1] for l in log_lines()] == [ROTATED, PAIRED]
    assert len(lounge.binds()) == 2 and set_playlists(lounge) == []


def test_the_default_address_of_the_pairing_is_the_one_captured_at_import(stored, lounge, pairing):
    captured = inspect.signature(repair).parameters["tv_ip"].default
    assert repair.__defaults__ == (0.0, "philips", captured)
    assert captured.startswith("192.168.1.") and kovrel.TV_IP == "127.0.0.1"
    lounge.rotate()
    repair("vid42")
    assert pairing.calls == [{"tv_ip": captured, "screen_name": "philips"}]


# ----------------------------------------------------------------------------------------------
# What reaches the caller

@pytest.mark.parametrize("name,fault,error", [
    ("dead session", lambda l: l.fail_next(1, 400, on=("command",), body=UNKNOWN_SID_BODY),
     kovrel.LoungeSessionDead),
    ("bind answer that cannot be parsed", lambda l: l.fail_next(1, 200, on=("bind",), body="3\n42\n"), TypeError),
])
def test_other_errors_of_the_first_attempt_reach_the_caller(name, fault, error, stored, lounge, pairing, log_lines):
    fault(lounge)
    with pytest.raises(error):
        repair("vid42")
    assert log_lines() == [] and pairing.calls == []


def test_an_error_of_the_pairing_itself_reaches_the_caller(stored, lounge, pairing, log_lines):
    lounge.rotate()
    pairing.error = OSError("Network is unreachable")
    with pytest.raises(OSError, match="Network is unreachable") as info:
        repair("vid42")
    # As raised while handling the rejection, and still showing where it was raised.
    assert isinstance(info.value.__context__, kovrel.LoungeAuthError)
    assert info.traceback[-1].name == "__call__" and isinstance(info.traceback[-1].frame.f_locals["self"], DialPairing)
    assert log_lines() == [("WARNING", ROTATED, ("philips",))]


@pytest.mark.parametrize("args,message", [
    ((None,), "Argument 'video_id' has incorrect type (expected str, got NoneType)"),
    (("vid", "5"), "must be real number, not str"),
    (("vid", 0.0, 5), "Argument 'screen_name' has incorrect type (expected str, got int)"),
    (("vid", 0.0, "philips", None), "Argument 'tv_ip' has incorrect type (expected str, got NoneType)"),
])
def test_wrong_argument_types_are_refused_before_anything_is_sent(args, message, stored, lounge):
    with pytest.raises(TypeError) as info:
        repair(*args)
    assert str(info.value) == message
    assert lounge.requests == []


# ----------------------------------------------------------------------------------------------
# With the module's own DIAL pairing, once it is part of the module

def test_repair_through_the_modules_dial_pairing_and_the_tv_stand_in(lounge, monkeypatch, log_lines):
    if not hasattr(kovrel, "lounge_pair_via_dial"):
        pytest.skip("lounge_pair_via_dial is not part of the module yet")
    with StandInTV(host="127.0.0.3", port=0, foreground_app=YOUTUBE_APP) as tv:
        # The search would leave loopback: the TV answers it in place of the LAN.
        monkeypatch.setattr(kovrel, "_ssdp_find_dial", lambda timeout=4.0: [(tv.host, tv.dial_location)])
        lounge.add_screen(tv.screen_id)
        kovrel._lounge_save_tokens({"philips": lounge.token_entry(tv.screen_id, tv_ip=tv.host)})
        lounge.rotate(tv.screen_id)
        ok, now_playing = repair("vid42", 3.0, "philips", tv.host)
    assert ok is True and now_playing["videoId"] == "vid42"
    assert [l[1] for l in log_lines() if l[0] != "DEBUG"][:2] == [ROTATED, PAIRED]
    entry = kovrel.lounge_get_token()
    assert entry["lounge_token"] == lounge.token_for(tv.screen_id) and entry["screen_id"] == tv.screen_id
