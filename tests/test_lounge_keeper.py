"""LoungeKeeper against the stand-in Lounge service: the singleton and its thread, the loop's waits
and back-off (observed on a stand-in for its stop event), recovery from every fault the service
can inject, stopping, host threads sharing the keeper's session, and interpreter exit while the
keeper long-polls."""
import inspect
import logging
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import kovrel

DASH = "\u2014"
NO_TOKEN = "LoungeKeeper: no token cached; sleeping"
CONNECTED = "LoungeKeeper: connected (sid=%s)"
REJECTED = f"LoungeKeeper: token rejected {DASH} needs re-pair"
DEAD = "LoungeKeeper: %s; re-binding immediately"
RECONNECTING = "LoungeKeeper: %s; reconnecting in %.0fs"
DEAD_PORT_URL = "http://127.0.0.1:9/api/lounge/bc/bind"   # nothing listens: refused at once


@pytest.fixture
def lounge_poll_hold():
    return 0.2


@pytest.fixture
def keepers(monkeypatch):
    """Keepers a test makes (and the singleton) are stopped, and the singleton unregistered, after it."""
    made = []
    monkeypatch.setattr(kovrel.LoungeKeeper, "_instance", None)
    yield made
    for keeper in made + [kovrel.LoungeKeeper._instance]:
        if keeper is not None:
            keeper.stop()
            if keeper._thread is not None:
                keeper._thread.join(timeout=40)
                assert not keeper._thread.is_alive(), "keeper thread did not end after stop()"


@pytest.fixture
def log_lines(caplog):
    caplog.set_level(logging.INFO, logger="kovrel_hub")
    return lambda: [(r.levelname, r.msg, r.args) for r in caplog.records if r.name == "kovrel_hub"]


class ScriptedStop:
    """Stands in for a keeper's stop event. Each wait is recorded and returns at once, so minutes of
    back-off take no time; ``actions`` maps a wait's number (from 1) to what happens during it
    (a fault switched, the service back), and the event sets itself at wait ``stop_at``."""

    def __init__(self, stop_at, actions=None):
        self.waits, self.stop_at, self.actions = [], stop_at, actions or {}
        self._flag = False

    def is_set(self):
        return self._flag

    def set(self):
        self._flag = True

    def clear(self):
        self._flag = False

    def wait(self, timeout=None):
        self.waits.append(timeout)
        action = self.actions.get(len(self.waits))
        if action is not None:
            action()
        if len(self.waits) >= self.stop_at:
            self._flag = True
        return self._flag


def run_scripted(keeper, stop_at, actions=None):
    """Runs the keeper's loop on this thread until the scripted stop; returns the waits it made."""
    keeper._stop = ScriptedStop(stop_at, actions)
    keeper._run()
    return keeper._stop.waits


def wait_for(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


# ----------------------------------------------------------------------------------------------
# The class, the singleton and its thread

def test_the_class_and_a_keeper_made_directly(keepers):
    cls = kovrel.LoungeKeeper
    assert cls._instance is None
    assert type(cls._instance_lock) is type(threading.Lock())
    assert str(cls.__annotations__["_instance"]) == "typing.Optional[ForwardRef('LoungeKeeper')]"
    assert isinstance(inspect.getattr_static(cls, "get"), classmethod)
    assert cls.__doc__
    keeper = cls("den")
    assert list(vars(keeper)) == ["screen_name", "session", "_stop", "_thread", "_ready"]
    assert (keeper.screen_name, keeper.session, keeper._thread) == ("den", None, None)
    assert type(keeper._stop) is type(keeper._ready) is threading.Event
    assert not keeper._stop.is_set() and not keeper._ready.is_set()
    assert cls._instance is None                           # not registered, not started
    assert not [t for t in threading.enumerate() if t.name == "LoungeKeeper-den"]


@pytest.mark.parametrize("call,message", [
    (lambda: kovrel.lounge_keeper_start(5), "Argument 'screen_name' has incorrect type (expected str, got int)"),
    (lambda: kovrel.LoungeKeeper(None), "Argument 'screen_name' has incorrect type (expected str, got NoneType)"),
    (lambda: kovrel.LoungeKeeper.get(b"philips"),
     "Argument 'screen_name' has incorrect type (expected str, got bytes)"),
    (lambda: kovrel.LoungeKeeper().wait_ready("soon"), "must be real number, not str"),
])
def test_wrong_argument_types_are_refused(call, message, keepers):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert kovrel.LoungeKeeper._instance is None


def test_start_calls_give_one_keeper_and_one_daemon_thread_running_its_own_run(keepers, monkeypatch):
    release, runs = threading.Event(), []

    def fake_run(self):                     # found through self, as start() looks it up
        runs.append((self, threading.current_thread()))
        release.wait(10)

    monkeypatch.setattr(kovrel.LoungeKeeper, "_run", fake_run)
    barrier = threading.Barrier(8)
    got = []

    def first_call():
        barrier.wait()
        got.append(kovrel.lounge_keeper_start())

    callers = [threading.Thread(target=first_call) for _ in range(8)]
    for t in callers:
        t.start()
    for t in callers:
        t.join(timeout=10)
    keeper = got[0]
    assert len(got) == 8 and all(k is keeper for k in got)
    assert kovrel.lounge_keeper_start() is keeper
    assert kovrel.LoungeKeeper.get("den") is keeper and keeper.screen_name == "philips"
    assert kovrel.LoungeKeeper._instance is keeper
    assert wait_for(lambda: runs)
    release.set()
    keeper._thread.join(timeout=10)
    assert len(runs) == 1 and runs[0][0] is keeper
    thread = runs[0][1]
    assert thread is keeper._thread and thread.daemon and thread.name == "LoungeKeeper-philips"


def test_get_on_a_subclass_makes_and_starts_one_of_the_subclass(keepers, monkeypatch):
    class QuietKeeper(kovrel.LoungeKeeper):
        def _run(self):
            pass

    monkeypatch.setattr(QuietKeeper, "_instance", None)
    keeper = QuietKeeper.get("den")
    keepers.append(keeper)
    assert type(keeper) is QuietKeeper and QuietKeeper._instance is keeper
    assert keeper._thread.name == "LoungeKeeper-den"


# ----------------------------------------------------------------------------------------------
# The loop

def test_without_a_token_it_looks_again_every_minute(keepers, log_lines):
    keeper = kovrel.LoungeKeeper()
    assert run_scripted(keeper, stop_at=3) == [60.0, 60.0, 60.0]
    assert log_lines() == [("INFO", NO_TOKEN, ())] * 3
    assert keeper.session is None and keeper.get_session() is None
    assert keeper.wait_ready(0.1) is False


def test_a_bind_publishes_the_session_and_long_polls_it(stored, lounge, keepers, log_lines):
    keeper = kovrel.lounge_keeper_start()
    assert keeper.wait_ready(10) is True
    session = keeper.get_session()
    assert isinstance(session, kovrel.LoungeSession) and session is keeper.session
    assert session.sid == lounge.connected()[0].sid
    assert wait_for(lambda: ("INFO", CONNECTED, (session.sid,)) in log_lines())  # logged just after
    assert wait_for(lambda: len(lounge.polls()) >= 3), "the keeper does not keep a long-poll open"
    assert {dict(p.query)["SID"] for p in lounge.polls()} == {session.sid}
    assert lounge.problems == []


def test_waits_between_failing_binds_double_up_to_a_minute_and_start_again_after_a_bind(
        stored, lounge, keepers, log_lines):
    lounge.go_away()
    # The service is back during the seventh wait; at the first poll pause it sends a poll answer
    # that cannot be parsed, the first failure after a bind.
    actions = {7: lounge.come_back,
               8: lambda: lounge.fail_next(1, 200, on=("poll",), body="3\n42\n")}
    waits = run_scripted(kovrel.LoungeKeeper(), stop_at=10, actions=actions)
    assert waits == [2.0, 4.0, 8.0, 16.0, 32.0, 60.0, 60.0, 0.2, 2.0, 0.2]
    lines = log_lines()
    failures = [line for line in lines if line[1] == RECONNECTING]
    assert [args[1] for _, _, args in failures] == [2.0, 4.0, 8.0, 16.0, 32.0, 60.0, 60.0, 2.0]
    assert all(level == "WARNING" for level, _, _ in failures)
    assert "Max retries exceeded" in str(failures[0][2][0])           # the bind's connection error
    rendered = [RECONNECTING % args for _, _, args in failures]
    assert [text.rsplit(" ", 1)[1] for text in rendered] == ["2s", "4s", "8s", "16s", "32s", "60s", "60s", "2s"]
    assert [line[1] for line in lines].count(CONNECTED) == 2


def test_no_log_line_shows_the_whole_token(stored, lounge, keepers, caplog, monkeypatch):
    caplog.set_level(logging.INFO, logger="kovrel_hub")
    monkeypatch.setattr(kovrel, "LOUNGE_BIND_URL", DEAD_PORT_URL)
    run_scripted(kovrel.LoungeKeeper(), stop_at=1)
    lounge.fail_next(1, 500, on=("bind",))
    monkeypatch.setattr(kovrel, "LOUNGE_BIND_URL", lounge.bind_url)
    run_scripted(kovrel.LoungeKeeper(), stop_at=2)
    texts = [r.getMessage() for r in caplog.records if r.name == "kovrel_hub"]
    token = stored["lounge_token"]
    assert any("500 Server Error" in t for t in texts) and any("Max retries" in t for t in texts)
    assert not any(token in t for t in texts)
    assert all(token[:8] + "..." in t for t in texts if "loungeIdToken" in t)


# (name, set-up before the loop, actions during its waits, expected waits, expected line)
FAULTS = [
    ("token rejected on bind", lambda l: l.reject_token(times=1, on=("bind",)), {}, [120.0, 0.2],
     ("WARNING", REJECTED, ())),
    ("server error on bind", lambda l: l.fail_next(1, 500, on=("bind",)), {}, [2.0, 0.2],
     ("WARNING", RECONNECTING, "500 Server Error")),
    ("service away, then back", lambda l: l.go_away(), {1: "come_back"}, [2.0, 0.2],
     ("WARNING", RECONNECTING, "Max retries exceeded")),
    ("session id killed while polling", None, {1: "kill_sessions"}, [0.2, 1.0, 0.2],
     ("INFO", DEAD, "lounge SID invalidated (400 Unknown SID)")),
    ("poll answer that cannot be parsed", lambda l: l.fail_next(1, 200, on=("poll",), body="3\n42\n"), {},
     [2.0, 0.2], ("WARNING", RECONNECTING, "not iterable")),
]


@pytest.mark.parametrize("name,setup,actions,waits,line", FAULTS, ids=[f[0] for f in FAULTS])
def test_the_keeper_survives_each_fault_and_binds_again(name, setup, actions, waits, line,
                                                        stored, lounge, keepers, log_lines):
    if setup is not None:
        setup(lounge)
    keeper = kovrel.LoungeKeeper()
    scripted = {n: getattr(lounge, what) for n, what in actions.items()}
    assert run_scripted(keeper, stop_at=len(waits), actions=scripted) == waits
    level, msg, detail = line
    failure = next(l for l in log_lines() if l[1] != CONNECTED)
    assert failure[:2] == (level, msg)
    if detail:
        assert detail in str(failure[2][0])
    if msg == RECONNECTING:
        assert failure[2][1] == 2.0
    # Back to a bound session that the service knows as alive.
    session = keeper.get_session()
    assert session is not None and session.sid in {r.sid for r in lounge.connected()}
    assert keeper._ready.is_set()


def test_a_rejected_token_leaves_the_back_off_where_it_was(stored, lounge, keepers):
    lounge.fail_next(1, 500, on=("bind",))
    lounge.reject_token(times=1, on=("bind",))
    lounge.fail_next(1, 500, on=("bind",))
    assert run_scripted(kovrel.LoungeKeeper(), stop_at=4) == [2.0, 120.0, 4.0, 0.2]


@pytest.mark.parametrize("name,fault,recovery", [
    ("poll answered 500", lambda l: l.fail_next(1, 500, on=("poll",)), lambda l: None),
    ("network gone while polling", lambda l: l.go_away(), lambda l: l.come_back()),
])
def test_poll_failures_that_the_session_swallows_keep_the_session(name, fault, recovery, stored, lounge, keepers,
                                                                  log_lines):
    keeper = kovrel.LoungeKeeper()
    run_scripted(keeper, stop_at=4, actions={1: lambda: fault(lounge), 3: lambda: recovery(lounge)})
    assert keeper._stop.waits == [0.2] * 4
    assert [l[1] for l in log_lines()] == [CONNECTED]       # no handler ran
    assert keeper.get_session().sid == lounge.connected()[0].sid
    assert len(lounge.binds()) == 1


class ScriptedSession:
    """Replaces the module's LoungeSession: each bind does the next thing of ``script``."""
    script: list = []
    made: list = []

    def __init__(self, screen_name="philips"):
        self.screen_name, self.sid, self.polls = screen_name, None, 0
        ScriptedSession.made.append(self)

    def connect(self, timeout=10.0):
        step = ScriptedSession.script.pop(0)
        if isinstance(step, Exception):
            raise step
        self.sid = step
        return True

    def poll_state(self, timeout=4.0):
        self.polls += 1
        assert timeout == 30.0
        return {}


def test_sessions_and_tokens_come_from_the_modules_current_functions(keepers, monkeypatch):
    looked_up = []
    monkeypatch.setattr(kovrel, "lounge_get_token",
                        lambda screen_name="philips": looked_up.append(screen_name) or {"lounge_token": "t"})
    monkeypatch.setattr(kovrel, "LoungeSession", ScriptedSession)
    ScriptedSession.made = []
    ScriptedSession.script = [ConnectionError("down"), ConnectionError("down"),
                              kovrel.LoungeSessionDead("gone"), ConnectionError("down"), "SID-1"]
    keeper = kovrel.LoungeKeeper("den")
    # A dead session, like a bind, starts the back-off again at 2.
    assert run_scripted(keeper, stop_at=6) == [2.0, 4.0, 1.0, 2.0, 0.2, 0.2]
    assert looked_up == ["den"] * 5
    assert [s.screen_name for s in ScriptedSession.made] == ["den"] * 5
    assert keeper.session is ScriptedSession.made[-1] and keeper.session.polls == 2


def test_a_bind_without_session_ids_is_published_and_left_by_its_first_failure(keepers, monkeypatch):
    class NoIds(ScriptedSession):
        def connect(self, timeout=10.0):
            return False                                    # no SID, no exception

        def poll_state(self, timeout=4.0):
            raise kovrel.LoungeSessionDead("lounge SID invalidated (400 Unknown SID)")

    monkeypatch.setattr(kovrel, "lounge_get_token", lambda screen_name="philips": {"lounge_token": "t"})
    monkeypatch.setattr(kovrel, "LoungeSession", NoIds)
    keeper = kovrel.LoungeKeeper()
    assert run_scripted(keeper, stop_at=2) == [1.0, 1.0]
    assert keeper._ready.is_set()                           # it was published
    assert keeper.session is None and keeper.get_session() is None


# ----------------------------------------------------------------------------------------------
# Stopping

@pytest.mark.parametrize("name,setup", [
    ("waiting a minute for a token", lambda lounge: None),
    ("waiting two minutes after a rejected token",
     lambda lounge: (kovrel._lounge_save_tokens({"philips": lounge.token_entry()}),
                     lounge.reject_token(on=("bind",)))),
])
def test_stop_during_a_wait_ends_the_thread_at_once(name, setup, lounge, keepers, log_lines):
    setup(lounge)
    keeper = kovrel.lounge_keeper_start()
    assert wait_for(lambda: log_lines()), "the keeper never reached its wait"
    time.sleep(0.1)
    thread = keeper._thread
    keeper.stop()
    thread.join(timeout=5)                 # a ceiling far below the 60 or 120 s of the wait
    assert not thread.is_alive()
    # The stopped singleton is handed out as it is; its own start() runs a new thread.
    assert kovrel.lounge_keeper_start() is keeper and keeper._thread is thread
    keeper.start()
    assert keeper._thread is not thread and keeper._thread.is_alive()
    keeper.start()                          # running already: nothing happens
    assert keeper._thread.is_alive() and len([t for t in threading.enumerate()
                                              if t.name == "LoungeKeeper-philips"]) == 1


def test_after_stop_the_last_session_is_still_handed_out(stored, lounge, keepers):
    keeper = kovrel.lounge_keeper_start()
    assert keeper.wait_ready(10)
    session = keeper.get_session()
    keeper.stop()
    keeper._thread.join(timeout=10)        # the current long-poll (0.2 s here) ends first
    assert not keeper._thread.is_alive()
    assert keeper.get_session() is session and session.sid and keeper._ready.is_set()
    session.sid = ""
    assert keeper.get_session() is None and keeper.session is session


# ----------------------------------------------------------------------------------------------
# Host threads on the keeper's session

def test_host_threads_command_the_keepers_session_while_it_long_polls(stored, lounge, keepers,
                                                                     count_exchanges):
    lounge.poll_hold = 0.5                 # the keeper's long-poll is held, then answered with a noop
    keeper = kovrel.lounge_keeper_start()
    assert keeper.wait_ready(10)
    session = keeper.get_session()
    exchanges = count_exchanges(session)
    assert wait_for(lambda: exchanges.most == 1)   # a long-poll of the keeper is open
    errors, verified = [], []

    def commander(k):
        try:
            s = keeper.get_session()
            for i in range(3):
                s.set_playlist(f"vid{k}{i}", float(i))
                s.seek_to(10.0 + k)
                s.pause()
            verified.append(s.set_playlist_verified(f"final{k}", verify_timeout=3.0))
        except Exception as exc:
            errors.append(exc)

    threads = [threading.Thread(target=commander, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads), "a host thread hung on the keeper's session"
    assert errors == [] and verified == [True] * 4
    assert exchanges.most == 1, "a command overlapped the keeper's long-poll"
    sent = lounge.commands()
    assert {c.sid for c in sent} == {session.sid}
    assert len([c for c in sent if not c.params.get("videoId", "").startswith("final")]) == 4 * 3 * 3
    assert {c.params["videoId"] for c in sent if c.params.get("videoId", "").startswith("final")} == {
        f"final{k}" for k in range(4)}
    assert lounge.rid_violations == [] and lounge.problems == []
    # The events the receiver answered reached the snapshot through the keeper's own long-poll.
    assert wait_for(lambda: keeper.session.now_playing.get("videoId") == lounge.receiver.video_id)
    polls = len(lounge.polls())
    assert wait_for(lambda: len(lounge.polls()) > polls + 1) and keeper.get_session() is session


# ----------------------------------------------------------------------------------------------
# Interpreter exit while the keeper long-polls

# The stand-in runs inside the child. Once the keeper's long-poll is open, the child exits: with the
# poll still held, with the poll answered or the session killed just as the interpreter shuts down
# (the keeper thread then asks for the GIL back while the interpreter is being torn down).
EXIT_CHILD = textwrap.dedent("""
    import os, sys, tempfile, time
    import kovrel
    from kovrel_sim.lounge import StandInLounge

    mode, delay = sys.argv[1], float(sys.argv[2])
    kovrel.TV_IP = "127.0.0.1"
    kovrel.LOUNGE_TOKENS_PATH = os.path.join(sys.argv[3], "tokens.json")
    lounge = StandInLounge(poll_hold=30.0).start()
    for name, value in lounge.settings().items():
        setattr(kovrel, name, value)
    kovrel._lounge_save_tokens({"philips": lounge.token_entry()})
    keeper = kovrel.lounge_keeper_start()
    assert keeper.wait_ready(10), "no bind"
    deadline = time.monotonic() + 10
    while not lounge.polls():
        assert time.monotonic() < deadline, "no long-poll"
        time.sleep(0.01)
    time.sleep(0.05)
    if mode == "answered":
        lounge.push("onStateChange", {"currentTime": "1.5", "state": "1", "duration": "212"})
    elif mode == "killed":
        lounge.kill_sessions()
    time.sleep(delay)
    print("exiting inside a long-poll", flush=True)
""")
EXIT_RUNS = [(mode, delay) for delay in (0.0, 0.0003, 0.001, 0.003, 0.01)
             for mode in ("held", "answered", "answered", "killed")]


def test_a_host_that_exits_while_the_keeper_long_polls_exits_cleanly(tmp_path):
    assert len(EXIT_RUNS) == 20
    for mode, delay in EXIT_RUNS:
        try:
            child = subprocess.run([sys.executable, "-c", EXIT_CHILD, mode, str(delay), str(tmp_path)],
                                   capture_output=True, text=True, timeout=60, cwd=tmp_path)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the host process hung at exit ({mode}, {delay})")
        what = f"{mode}, {delay}: status {child.returncode}\n{child.stdout}{child.stderr}"
        assert child.returncode == 0, what
        assert child.stdout == "exiting inside a long-poll\n", what
        assert child.stderr == "", what
