"""The Lounge token file: layout, tolerant reads, atomic saves, and sequences that lose nothing."""
import json
import os
import stat
import subprocess
import sys
import textwrap
import threading

import pytest

import kovrel

ENTRY = {"screen_id": "scr-1", "lounge_token": "AGdO-token-1", "tv_ip": "127.0.0.1", "paired_at": 1700000000}


@pytest.fixture
def tokens_path(tmp_path):
    return tmp_path / "lounge_tokens.json"


def leftovers(directory):
    return sorted(p.name for p in directory.iterdir() if p.name.endswith(".tmp"))


def test_missing_file_reads_as_empty_and_clearing_creates_dir_and_file(tmp_path, monkeypatch):
    path = tmp_path / "a" / "b" / "tokens.json"
    monkeypatch.setattr(kovrel, "LOUNGE_TOKENS_PATH", str(path))
    assert kovrel._lounge_load_tokens() == {}
    assert kovrel.lounge_get_token() is None
    assert kovrel.lounge_clear_token() is None
    assert path.read_bytes() == b"{}"
    assert stat.S_IMODE(path.stat().st_mode) == 0o600


def test_saved_layout_is_indented_ascii_in_map_order_without_trailing_newline(tokens_path):
    tokens = {"zimmer": dict(ENTRY, screen_id="sc\u00e9ne \u2014 1"), "alpha": {"screen_id": "s2", "extra": [1, {}]}}
    kovrel._lounge_save_tokens(tokens)
    assert tokens_path.read_text("ascii") == (
        '{\n'
        '  "zimmer": {\n'
        '    "screen_id": "sc\\u00e9ne \\u2014 1",\n'
        '    "lounge_token": "AGdO-token-1",\n'
        '    "tv_ip": "127.0.0.1",\n'
        '    "paired_at": 1700000000\n'
        '  },\n'
        '  "alpha": {\n'
        '    "screen_id": "s2",\n'
        '    "extra": [\n'
        '      1,\n'
        '      {}\n'
        '    ]\n'
        '  }\n'
        '}')
    assert kovrel._lounge_load_tokens() == tokens
    assert list(kovrel._lounge_load_tokens()) == ["zimmer", "alpha"]


def test_saving_the_same_map_twice_gives_identical_private_files_and_no_temporaries(tokens_path):
    tokens = {"philips": ENTRY, "den": dict(ENTRY, screen_id="scr-2")}
    kovrel._lounge_save_tokens(tokens)
    first = tokens_path.read_bytes()
    kovrel._lounge_save_tokens(tokens)
    assert tokens_path.read_bytes() == first
    assert stat.S_IMODE(tokens_path.stat().st_mode) == 0o600
    assert leftovers(tokens_path.parent) == []


def test_get_returns_a_fresh_entry_and_clear_removes_only_its_name_keeping_order(tokens_path):
    kovrel._lounge_save_tokens({"a": dict(ENTRY), "philips": dict(ENTRY), "c": dict(ENTRY)})
    got = kovrel.lounge_get_token()
    got["lounge_token"] = "changed"
    assert kovrel.lounge_get_token() == ENTRY
    kovrel.lounge_clear_token("philips")
    kovrel.lounge_clear_token("not-stored")
    assert list(json.loads(tokens_path.read_text())) == ["a", "c"]


@pytest.mark.parametrize("content", ["", "not json at all", '{"philips": '])
def test_content_that_is_not_json_reads_as_empty_and_is_replaced_by_the_next_save(tokens_path, content):
    tokens_path.write_text(content)
    assert kovrel._lounge_load_tokens() == {}
    assert kovrel.lounge_get_token() is None
    kovrel.lounge_clear_token()
    assert tokens_path.read_text() == "{}"


@pytest.mark.parametrize("content,got", [("[1, 2]", "list"), ("42", "int"), ("null", "NoneType")])
def test_a_top_level_value_that_is_not_an_object_raises_and_nothing_is_rewritten(tokens_path, content, got):
    tokens_path.write_text(content)
    for operation in (kovrel._lounge_load_tokens, kovrel.lounge_get_token, kovrel.lounge_clear_token):
        with pytest.raises(TypeError, match=f"got {got}"):
            operation()
    assert tokens_path.read_text() == content


def test_a_stored_member_that_is_not_an_object_is_refused_by_get(tokens_path):
    tokens_path.write_text('{"philips": "hand-edited"}')
    with pytest.raises(TypeError, match="Expected dict, got str"):
        kovrel.lounge_get_token()


def test_unreadable_file_passes_the_hosts_error(tokens_path):
    tokens_path.mkdir()
    with pytest.raises(IsADirectoryError):
        kovrel._lounge_load_tokens()


@pytest.mark.parametrize("call,message", [
    (lambda: kovrel.lounge_get_token(None), "Argument 'screen_name' has incorrect type (expected str, got NoneType)"),
    (lambda: kovrel.lounge_clear_token(5), "Argument 'screen_name' has incorrect type (expected str, got int)"),
    (lambda: kovrel._lounge_save_tokens([("philips", {})]), "Argument 'tokens' has incorrect type (expected dict, got list)"),
])
def test_wrong_argument_types_touch_no_file(tokens_path, call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert list(tokens_path.parent.iterdir()) == []


def test_save_writes_a_unique_temporary_file_forces_it_to_disk_and_then_renames(tokens_path, monkeypatch):
    calls = []
    real_open, real_fsync, real_replace = os.open, os.fsync, os.replace
    fds = {}

    def open_(path, flags, mode=0o777, **kw):
        fd = real_open(path, flags, mode, **kw)
        fds[fd] = os.path.basename(path)
        calls.append(("open", fds[fd], flags & os.O_EXCL != 0))
        return fd

    def fsync(fd):
        calls.append(("fsync", fds.get(fd)))
        return real_fsync(fd)

    def replace(src, dst):
        calls.append(("replace", os.path.basename(src), os.path.basename(dst)))
        return real_replace(src, dst)

    monkeypatch.setattr(os, "open", open_)
    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "replace", replace)
    kovrel._lounge_save_tokens({"philips": ENTRY})
    kovrel._lounge_save_tokens({"philips": ENTRY})
    monkeypatch.undo()

    temps = [c[1] for c in calls if c[0] == "open" and c[1].endswith(".tmp")]
    assert len(temps) == 2 and temps[0] != temps[1]
    assert all(t.startswith("lounge_tokens.json.") for t in temps)
    first = calls[:4]
    assert first == [("open", temps[0], True), ("fsync", temps[0]),
                     ("replace", temps[0], "lounge_tokens.json"), ("open", tokens_path.parent.name, False)]
    assert calls[4] == ("fsync", tokens_path.parent.name)
    assert leftovers(tokens_path.parent) == []


def test_short_writes_still_write_the_whole_file(tokens_path, monkeypatch):
    real_write = os.write
    monkeypatch.setattr(os, "write", lambda fd, data: real_write(fd, bytes(data[:7])))
    kovrel._lounge_save_tokens({"philips": ENTRY})
    monkeypatch.undo()
    assert json.loads(tokens_path.read_text()) == {"philips": ENTRY}


@pytest.mark.parametrize("failure", ["unserialisable", "replace fails", "write fails"])
def test_a_failed_save_keeps_the_old_file_and_removes_its_temporary(tokens_path, monkeypatch, failure):
    kovrel._lounge_save_tokens({"philips": ENTRY})
    before = tokens_path.read_bytes()
    tokens = {"philips": ENTRY, "den": dict(ENTRY)}
    expected = OSError
    if failure == "unserialisable":
        tokens["den"] = {"when": object()}
        expected = TypeError
    elif failure == "replace fails":
        monkeypatch.setattr(os, "replace", lambda src, dst: (_ for _ in ()).throw(PermissionError(13, "denied")))
    else:
        monkeypatch.setattr(os, "write", lambda fd, data: (_ for _ in ()).throw(OSError(28, "No space left")))
    with pytest.raises(expected):
        kovrel._lounge_save_tokens(tokens)
    monkeypatch.undo()
    assert tokens_path.read_bytes() == before
    assert leftovers(tokens_path.parent) == []


def _prepare_screens(path, names):
    """A file holding an entry without a device id for every name."""
    kovrel._lounge_save_tokens({name: dict(ENTRY, screen_id=name) for name in names})


def test_concurrent_sequences_of_eight_threads_lose_no_update(tokens_path):
    threads, rounds = 8, 50
    sessions = [f"s{t}_{k}" for t in range(threads) for k in range(rounds)]
    clears = [f"x{t}_{k}" for t in range(threads) for k in range(rounds)]
    _prepare_screens(tokens_path, sessions + clears)
    errors = []

    def work(t):
        try:
            for k in range(rounds):
                kovrel.LoungeSession(f"s{t}_{k}")        # adds a device id to its own screen
                kovrel.lounge_clear_token(f"x{t}_{k}")   # and clears a screen of its own
        except Exception as exc:  # reported below; a thread's exception is otherwise lost
            errors.append(exc)

    workers = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(timeout=120)
    assert not any(w.is_alive() for w in workers), "a sequence hung"
    assert errors == []
    stored = json.loads(tokens_path.read_text())
    assert sorted(stored) == sorted(sessions), "a clear was undone or an entry lost"
    missing = [name for name, entry in stored.items() if len(entry.get("device_id", "")) != 32]
    assert missing == [], f"device ids lost for {len(missing)} screens"
    assert leftovers(tokens_path.parent) == []


def test_sequences_in_several_processes_lose_no_update(tokens_path):
    procs, rounds = 3, 30
    sessions = [f"p{p}_{k}" for p in range(procs) for k in range(rounds)]
    clears = [f"q{p}_{k}" for p in range(procs) for k in range(rounds)]
    _prepare_screens(tokens_path, sessions + clears)
    script = textwrap.dedent("""
        import sys, kovrel
        kovrel.LOUNGE_TOKENS_PATH, p, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
        kovrel.LOUNGE_BIND_URL = "http://127.0.0.1:9/api/lounge/bc/bind"   # nothing is sent; still
        for k in range(rounds):
            kovrel.LoungeSession(f"p{p}_{k}")
            kovrel.lounge_clear_token(f"q{p}_{k}")
    """)
    running = [subprocess.Popen([sys.executable, "-c", script, str(tokens_path), str(p), str(rounds)],
                                stderr=subprocess.PIPE, text=True) for p in range(procs)]
    for proc in running:
        _, err = proc.communicate(timeout=120)
        assert proc.returncode == 0, err
    stored = json.loads(tokens_path.read_text())
    assert sorted(stored) == sorted(sessions)
    assert all(len(entry.get("device_id", "")) == 32 for entry in stored.values())
