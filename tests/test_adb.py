"""adb operations against the fake adb (argument vectors, results, failure rows, time-outs, the
dumpsys walks and the position arithmetic), and against the real adb where it serves."""
import logging
import os
import shutil
import socket
import subprocess
import threading
import time

import pytest

import kovrel
from kovrel_sim import dumpsys
from kovrel_sim.dumpsys import Session, activities_dump, media_session_dump
from kovrel_sim.fakes import ANY, FakeTools, png_bytes

TARGET = "127.0.0.1:5555"            # conftest points TV_IP at 127.0.0.1
CONNECT = ["connect", TARGET]
SHELL = ["-s", TARGET, "shell"]
ACTIVITIES = SHELL + ["dumpsys", "activity", "activities"]
MEDIA = SHELL + ["dumpsys", "media_session"]
UPTIME = SHELL + ["cat /proc/uptime"]
SCREENCAP = SHELL + ["screencap", "-p", "/sdcard/screen.png"]
NOW_MS = dumpsys.uptime_ms(dumpsys.UPTIME)


def am_start(component):
    return SHELL + [f"am start -a android.intent.action.MAIN -n {component} --activity-clear-top"]


def monkey(package, category):
    return SHELL + [f"monkey -p {package} -c android.intent.category.{category} 1"]


@pytest.fixture
def adb():
    with FakeTools(tools=("adb",)) as tools:
        yield tools.adb
        # Every child the module started has ended and was waited for: no zombie, none left.
        assert [(r.argv, r.state) for r in tools.adb.records()] == [(r.argv, None) for r in tools.adb.records()]


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger="kovrel_hub")
    return caplog


def lines(caplog):
    return [(r.levelname, r.msg) for r in caplog.records]


# ----------------------------------------------------------------------------------------------
# adb_connect

@pytest.mark.parametrize("stdout,stderr,status,expected", [
    ("connected to 127.0.0.1:5555\n", "", 0, True),
    ("already connected to 127.0.0.1:5555\n", "", 0, True),
    ("Connected to 127.0.0.1:5555\n", "", 0, True),                   # letter case ignored
    ("ALREADY CONNECTED TO 127.0.0.1:5555\n", "", 0, True),
    ("connected to 127.0.0.1:5555\n", "", 1, True),                   # exit status not looked at
    ("failed to connect to '127.0.0.1:5555': Connection refused\n", "", 1, False),
    ("unable to connect to 127.0.0.1:5555: No route to host\n", "", 1, False),
    ("", "connected to 127.0.0.1:5555\n", 0, False),                   # standard error ignored
    (b"\xff\xfe connected\n", "", 0, False),                          # undecodable: a failure
])
def test_connect_reads_standard_output(adb, stdout, stderr, status, expected):
    adb.default(stdout=stdout, stderr=stderr, exit=status)
    assert kovrel.adb_connect() is expected
    assert adb.calls() == [CONNECT]


def test_connect_uses_the_given_address_and_the_port_setting(adb, monkeypatch):
    monkeypatch.setattr(kovrel, "ADB_TARGET_PORT", 5556)
    kovrel.adb_connect("10.1.2.3")
    assert adb.calls() == [["connect", "10.1.2.3:5556"]]


# ----------------------------------------------------------------------------------------------
# adb_launch_app

@pytest.mark.parametrize("package,component", [
    ("com.netflix.ninja", "com.netflix.ninja/.MainActivity"),
    ("com.google.android.youtube.tv",
     "com.google.android.youtube.tv/com.google.android.apps.youtube.tv.activity.ShellActivity"),
    ("com.apple.atve.androidtv.appletv", "com.apple.atve.androidtv.appletv/.MainActivity"),
    ("com.disney.disneyplus", "com.disney.disneyplus/.ui.splash.LaunchActivity"),
    ("com.amazon.amazonvideo.livingroom", "com.amazon.amazonvideo.livingroom/com.amazon.ignition.IgnitionActivity"),
    ("org.droidtv.playtv", "org.droidtv.playtv/.PlayTvActivity"),
])
def test_launching_a_known_app_runs_connect_and_one_am_start(adb, package, component):
    adb.as_tv(TARGET)
    assert kovrel.adb_launch_app(package) is True
    assert adb.calls() == [CONNECT, am_start(component)]


@pytest.mark.parametrize("leanback_status,launcher_status,categories", [
    (0, None, ["LEANBACK_LAUNCHER"]),
    (1, 0, ["LEANBACK_LAUNCHER", "LAUNCHER"]),
    (1, 252, ["LEANBACK_LAUNCHER", "LAUNCHER"]),         # the second run's status is ignored
])
def test_unknown_package_is_started_through_its_launcher_category(adb, leanback_status, launcher_status, categories):
    adb.on(CONNECT, stdout=f"connected to {TARGET}\n")
    adb.on(monkey("tv.mewatch", "LEANBACK_LAUNCHER"), exit=leanback_status)
    adb.on(monkey("tv.mewatch", "LAUNCHER"), exit=launcher_status or 0)
    assert kovrel.adb_launch_app("tv.mewatch") is True
    assert adb.calls() == [CONNECT] + [monkey("tv.mewatch", c) for c in categories]


def test_a_failed_connect_does_not_stop_the_launch(adb):
    adb.on(CONNECT, stdout="failed to connect to '127.0.0.1:5555': Connection refused\n", exit=1)
    assert kovrel.adb_launch_app("com.netflix.ninja") is True
    assert adb.calls() == [CONNECT, am_start("com.netflix.ninja/.MainActivity")]


def test_launch_connects_with_the_callers_address_not_the_target(adb, monkeypatch):
    seen = []
    monkeypatch.setattr(kovrel, "adb_connect", lambda ip=None: seen.append(ip) or True)
    assert kovrel.adb_launch_app("org.droidtv.playtv", "10.0.0.5") is True
    assert seen == ["10.0.0.5"]
    assert adb.calls() == [["-s", "10.0.0.5:5555", "shell", "am start -a android.intent.action.MAIN"
                            " -n org.droidtv.playtv/.PlayTvActivity --activity-clear-top"]]


@pytest.mark.parametrize("package", [
    "com.netflix ninja", "com.netflix.ninja; reboot", "com.x&&reboot", "$(reboot)", "com.x`id`",
    "com.x|sh", "com.x\nreboot", "com.x'", "", "com", ".com.x", "com.x.", "com..x", "1com.x",
    "com.1x", "com._x", "com.x-y", "-p com.x", "com.exämple", "com.x\udc80",
])
def test_malformed_package_names_run_nothing(adb, log, package):
    assert kovrel.adb_launch_app(package) is False
    assert adb.calls() == []
    assert [lvl for lvl, _ in lines(log)] == ["WARNING"]


@pytest.mark.parametrize("package", ["a.b", "com.X_1.Y2", "tv.mewatch", "A.b_"])
def test_well_formed_package_names_are_launched(adb, package):
    assert kovrel.adb_launch_app(package) is True
    assert adb.calls()[1] == monkey(package, "LEANBACK_LAUNCHER")


# ----------------------------------------------------------------------------------------------
# adb_screenshot

def test_screenshot_is_captured_and_pulled_to_output_path(adb, tmp_path):
    adb.as_tv(TARGET, screenshot=png_bytes(8, 6))
    out = str(tmp_path / "shot.png")
    assert kovrel.adb_screenshot(out) == out
    assert open(out, "rb").read() == png_bytes(8, 6)
    assert adb.calls() == [CONNECT, SCREENCAP, ["-s", TARGET, "pull", "/sdcard/screen.png", out]]


def test_screenshot_defaults_to_tmp_tv_screen_png(adb):
    adb.on(["-s", TARGET, "pull", "/sdcard/screen.png", ANY], stdout="1 file pulled\n")   # writes nothing
    assert kovrel.adb_screenshot() == "/tmp/tv_screen.png"
    assert adb.calls()[-1] == ["-s", TARGET, "pull", "/sdcard/screen.png", "/tmp/tv_screen.png"]


@pytest.mark.parametrize("failing", [SCREENCAP, ["-s", TARGET, "pull", "/sdcard/screen.png", ANY]])
def test_screenshot_stops_at_a_failing_step(adb, log, tmp_path, failing):
    adb.as_tv(TARGET)
    adb.on(failing, exit=1, stderr="error: closed\n")
    out = str(tmp_path / "shot.png")
    assert kovrel.adb_screenshot(out) is None
    assert adb.calls()[-1][:4] == [a for a in failing[:4]]
    assert lines(log) == [("WARNING", "adb_screenshot failed: %s")]
    assert "returned non-zero exit status 1" in str(log.records[0].args[0])


# ----------------------------------------------------------------------------------------------
# Without adb

def test_without_adb_every_operation_reports_failure(log):
    with FakeTools(tools=(), absent=("adb",)):
        assert shutil.which("adb") is None
        assert kovrel.adb_connect() is False
        assert kovrel.adb_launch_app("com.netflix.ninja") is False
        assert kovrel.adb_screenshot() is None
        assert kovrel.adb_get_current_app() == (None, None, None)
    assert lines(log) == [
        ("DEBUG", "adb_connect failed: %s"),
        ("DEBUG", "adb_connect failed: %s"), ("WARNING", "adb_launch_app failed: %s"),
        ("DEBUG", "adb_connect failed: %s"), ("WARNING", "adb_screenshot failed: %s"),
        ("WARNING", "adb_get_current_app failed: %s"),
    ]
    assert all(isinstance(r.args[0], FileNotFoundError) for r in log.records)


@pytest.mark.parametrize("call", [
    lambda: kovrel.adb_connect(), lambda: kovrel.adb_launch_app("com.netflix.ninja"),
    lambda: kovrel.adb_screenshot(), lambda: kovrel.adb_get_current_app(),
], ids=["connect", "launch", "screenshot", "current_app"])
def test_errors_resolving_the_target_reach_the_caller(adb, monkeypatch, call):
    def unresolvable(ip=None):
        raise OSError("no address for the TV")

    monkeypatch.setattr(kovrel, "_adb_target", unresolvable)
    with pytest.raises(OSError, match="no address for the TV"):
        call()
    assert adb.calls() == []


# ----------------------------------------------------------------------------------------------
# How the children run

def test_each_run_has_its_time_out_capture_and_check(adb, monkeypatch):
    adb.as_tv(TARGET)
    seen = []
    real_run = subprocess.run

    def spy(args, **kwargs):
        seen.append((args[1:], kwargs.get("timeout"), bool(kwargs.get("text")), bool(kwargs.get("check"))))
        assert kwargs.get("capture_output") is True and not kwargs.get("shell")
        assert kwargs.get("stdin") == subprocess.DEVNULL
        return real_run(args, **kwargs)

    monkeypatch.setattr(subprocess, "run", spy)
    kovrel.adb_launch_app("com.netflix.ninja")
    kovrel.adb_launch_app("org.xbmc.kodi")
    kovrel.adb_screenshot(os.devnull)
    kovrel.adb_get_current_app()
    connect = (CONNECT, 10, True, False)
    assert seen == [
        connect, (am_start("com.netflix.ninja/.MainActivity"), 10, False, False),
        connect, (monkey("org.xbmc.kodi", "LEANBACK_LAUNCHER"), 10, False, False),
        connect, (SCREENCAP, 15, False, True), (["-s", TARGET, "pull", "/sdcard/screen.png", os.devnull], 15, False, True),
        (ACTIVITIES, 8, True, False), (MEDIA, 8, True, False), (UPTIME, 3, True, False),
    ]


def test_a_child_that_outlives_its_time_out_is_killed_and_reaped(adb):
    # The uptime read has the shortest time-out (3 s); the position falls back to the report's.
    media = media_session_dump([Session("com.netflix.ninja", position_ms=42_999, updated_ms=NOW_MS)])
    adb.as_tv(TARGET, media=media)
    adb.on(UPTIME, stdout=dumpsys.UPTIME, delay=60)
    ticks = []
    stop = threading.Event()

    def other_thread():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    ticker = threading.Thread(target=other_thread)
    ticker.start()
    try:
        start = time.monotonic()
        result = kovrel.adb_get_current_app()
        elapsed = time.monotonic() - start
    finally:
        stop.set()
        ticker.join()
    assert result == ("com.netflix.ninja", "PLAYING", {"title": "Title", "artist": "Artist", "position_s": 42})
    assert 3.0 <= elapsed < 3.0 + 2.0
    [uptime_run] = [r for r in adb.records() if r.argv == UPTIME]
    assert not uptime_run.finished          # it never got to answer
    assert uptime_run.state is None         # killed and waited for: no zombie
    during = [t for t in ticks if start <= t <= start + elapsed]
    assert len(during) > 50, "the other thread was held up while the child ran"


# ----------------------------------------------------------------------------------------------
# adb_get_current_app: the walks and the arithmetic

def netflix(**changes):
    base = dict(package="com.netflix.ninja", state="PLAYING", position_ms=60_000, updated_ms=NOW_MS - 10_500,
                speed=1.0, description=("Chapter One", "Stranger Things", None))
    base.update(changes)
    return Session(**base)


def idle(package="com.google.android.youtube.tv", **changes):
    return Session(package, active=False, **dict(dict(state="PAUSED", position_ms=754_000, speed=0.0,
                                                      description=("Old", "Channel", None)), **changes))


CASES = {
    # activity dumps
    "youtube in front": (dumpsys.ACTIVITIES_YOUTUBE, dumpsys.MEDIA_SESSION_IDLE,
                         ("com.google.android.youtube.tv", None, {})),
    "nothing resumed": (activities_dump(None), dumpsys.MEDIA_SESSION_IDLE, (None, None, {})),
    "only the first topResumedActivity line counts": (
        activities_dump(None, second_display_top=dumpsys.NETFLIX), dumpsys.MEDIA_SESSION_IDLE, (None, None, {})),
    "older layout without the line": (activities_dump(top_line=False), dumpsys.MEDIA_SESSION_IDLE, (None, None, {})),
    "empty dumps": ("", "", (None, None, {})),
    # media sessions
    "playing: 60 s stamped 10.5 s ago": (None, media_session_dump([idle(), netflix()]), (
        "com.netflix.ninja", "PLAYING", {"title": "Chapter One", "artist": "Stranger Things", "position_s": 70})),
    "paused: speed 0.0 stands still": (None, media_session_dump([netflix(state="PAUSED", speed=0.0)]), (
        "com.netflix.ninja", "PAUSED", {"title": "Chapter One", "artist": "Stranger Things", "position_s": 60})),
    "double speed": (None, media_session_dump([netflix(speed=2.0)]), (
        "com.netflix.ninja", "PLAYING", {"title": "Chapter One", "artist": "Stranger Things", "position_s": 81})),
    "negative speed counts as 1.0": (None, media_session_dump([netflix(speed=-1.0)]), (
        "com.netflix.ninja", "PLAYING", {"title": "Chapter One", "artist": "Stranger Things", "position_s": 70})),
    "stamped in the future: no position": (None, media_session_dump([netflix(updated_ms=NOW_MS + 100_000)]), (
        "com.netflix.ninja", "PLAYING", {"title": "Chapter One", "artist": "Stranger Things"})),
    "no active session": (None, dumpsys.MEDIA_SESSION_IDLE, ("com.netflix.ninja", None, {})),
    "state word other than PLAYING or PAUSED": (None, media_session_dump([netflix(state="BUFFERING")]), (
        "com.netflix.ninja", None, {"title": "Chapter One", "artist": "Stranger Things"})),
    "numeric state of older Android": (None, media_session_dump([netflix(numeric_state=True)]), (
        "com.netflix.ninja", None, {"title": "Chapter One", "artist": "Stranger Things"})),
    "later active session overwrites": (None, media_session_dump([
        netflix(), Session("tv.mewatch", state="PAUSED", position_ms=5_000, updated_ms=NOW_MS, speed=0.0,
                           description=("News", None, None))]),
        # "News, null, null" has one piece: the earlier artist stays, nothing is ever removed
        ("com.netflix.ninja", "PAUSED", {"title": "News", "artist": "Stranger Things", "position_s": 5})),
    "without metadata the flag stays set for the next session": (None, media_session_dump([
        netflix(description=None), idle(state="PAUSED", position_ms=754_000, updated_ms=NOW_MS)]),
        ("com.netflix.ninja", "PAUSED", {"title": "Old", "artist": "Channel", "position_s": 754})),
    "inactive sessions after the active one's metadata are skipped": (None, media_session_dump([
        netflix(), idle(state="PAUSED")]),
        ("com.netflix.ninja", "PLAYING", {"title": "Chapter One", "artist": "Stranger Things", "position_s": 70})),
    # metadata descriptions
    "title ending in n, u, l keeps them": (None, media_session_dump([netflix(description="Lull Null, Paul, null")]), (
        "com.netflix.ninja", "PLAYING", {"title": "Lull Null", "artist": "Paul", "position_s": 70})),
    "one piece": (None, media_session_dump([netflix(description="Solo")]), (
        "com.netflix.ninja", "PLAYING", {"title": "Solo", "position_s": 70})),
    "four pieces use the first two": (None, media_session_dump([netflix(description="A, B, C, D")]), (
        "com.netflix.ninja", "PLAYING", {"title": "A", "artist": "B", "position_s": 70})),
    "trailing commas and an empty title": (None, media_session_dump([netflix(description=" , Artist,, ")]), (
        "com.netflix.ninja", "PLAYING", {"title": "", "artist": "Artist", "position_s": 70})),
    "non-ASCII text": (None, media_session_dump([netflix(description=("Amélie", "Yann Tiersen — 東京", None))]), (
        "com.netflix.ninja", "PLAYING", {"title": "Amélie", "artist": "Yann Tiersen — 東京", "position_s": 70})),
}


@pytest.mark.parametrize("activities,media,expected", CASES.values(), ids=CASES.keys())
def test_current_app_from_the_reports(adb, activities, media, expected):
    adb.on(ACTIVITIES, stdout=dumpsys.ACTIVITIES_NETFLIX if activities is None else activities)
    adb.on(MEDIA, stdout=media)
    adb.on(UPTIME, stdout=dumpsys.UPTIME)
    assert kovrel.adb_get_current_app() == expected


@pytest.mark.parametrize("uptime_answer,position_ms,expected", [
    (dict(exit=1, stderr="error: closed\n"), 59_999, 59),
    (dict(exit=1, stderr="error: closed\n"), 0, None),
    (dict(stdout=""), 60_000, 60),
    (dict(stdout="up a while\n"), 60_000, 60),
    (dict(stdout="inf 0\n"), 60_000, 60),
    (dict(stdout=b"\xff\xfe\n"), 1_500, 1),
])
def test_uptime_failures_fall_back_to_the_reported_position(adb, log, uptime_answer, position_ms, expected):
    adb.on(ACTIVITIES, stdout=dumpsys.ACTIVITIES_NETFLIX)
    adb.on(MEDIA, stdout=media_session_dump([netflix(position_ms=position_ms)]))
    adb.on(UPTIME, **uptime_answer)
    package, state, extras = kovrel.adb_get_current_app()
    assert (package, state, extras.get("position_s")) == ("com.netflix.ninja", "PLAYING", expected)
    assert log.records == []


def test_uptime_runs_once_per_playback_state_line(adb):
    adb.on(ACTIVITIES, stdout=dumpsys.ACTIVITIES_NETFLIX)
    adb.on(MEDIA, stdout=media_session_dump([netflix(), netflix(package="tv.mewatch"), idle()]))
    adb.on(UPTIME, stdout=dumpsys.UPTIME)
    kovrel.adb_get_current_app()
    assert adb.calls() == [ACTIVITIES, MEDIA, UPTIME, UPTIME]


@pytest.mark.parametrize("answers", [
    {"activities": dict(stdout=b"topResumedActivity=\xff/x\n")},
    {"media": dict(stdout=b"active=true\n\xc3\x28\n")},
    {"media": dict(stdout=media_session_dump([netflix(speed=".")]))},     # a lone dot is no number
])
def test_failures_give_a_tuple_of_none_and_a_warning(adb, log, answers):
    adb.on(ACTIVITIES, **answers.get("activities", dict(stdout=dumpsys.ACTIVITIES_NETFLIX)))
    adb.on(MEDIA, **answers.get("media", dict(stdout=dumpsys.MEDIA_SESSION_PLAYING)))
    adb.on(UPTIME, stdout=dumpsys.UPTIME)
    assert kovrel.adb_get_current_app() == (None, None, None)
    assert lines(log) == [("WARNING", "adb_get_current_app failed: %s")]


# ----------------------------------------------------------------------------------------------
# The real adb

@pytest.fixture
def real_adb(tmp_path, monkeypatch):
    """The real adb with a server of its own: its own port, keys and log under tmp_path."""
    if shutil.which("adb") is None:
        pytest.skip("the adb tool is not installed (Debian package adb)")
    server_port, dead_port = free_port(), free_port()
    monkeypatch.setenv("ANDROID_ADB_SERVER_PORT", str(server_port))
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    monkeypatch.setattr(kovrel, "ADB_TARGET_PORT", dead_port)
    yield server_port
    subprocess.run(["adb", "kill-server"], capture_output=True, timeout=30)
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", server_port), timeout=5).close()
        except ConnectionRefusedError:
            break
        assert time.monotonic() < deadline, "the adb server outlived adb kill-server"
        time.sleep(0.05)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_real_adb_connect_to_a_port_where_nothing_listens(real_adb, log):
    assert kovrel.adb_connect() is False
    assert [r for r in log.records if r.levelno > logging.DEBUG] == []
    # The server the first connect started is the one our fixture stops.
    socket.create_connection(("127.0.0.1", real_adb), timeout=5).close()
