"""Fake ``adb`` and ``tc`` programs, put first on PATH, that record their calls and answer from a script.

    with FakeTools() as tools:                      # PATH now starts with the fakes' folder
        tools.adb.on(["connect", "127.0.0.1:5555"], stdout="connected to 127.0.0.1:5555\\n")
        tools.adb.on(prefix=["-s", ANY, "shell", "dumpsys"], stdout=dumpsys.MEDIA_SESSION_PLAYING)
        tools.tc.default(exit=2, stderr="RTNETLINK answers: Operation not permitted\\n")
        ...                                         # run the code under test
        assert tools.adb.calls()[0] == ["connect", "127.0.0.1:5555"]

Each fake is a small Python script (run by this interpreter) that, on every run, appends its
argument vector to a JSON-lines log, picks the first rule of its script that matches, and answers
with that rule's output, exit status, delay and file. The script lives in a file the fake reads
anew at each run, so a test may change the answers between two calls of the code under test.

A tool can also be made absent: it is then found nowhere on the PATH this class hands out, not
even where the machine has the real program (the PATH folders that hold it are replaced by
mirrors without it).
"""
from __future__ import annotations

import base64
import contextlib
import fcntl
import json
import os
import re
import shutil
import struct
import sys
import tempfile
import zlib
from dataclasses import dataclass
from typing import Dict, Iterable, List, Optional, Sequence, Tuple, Union

__all__ = ["ANY", "Call", "FakeTool", "FakeTools", "TV_PACKAGES", "png_bytes", "process_state"]


class _Any:
    def __repr__(self) -> str:
        return "ANY"


ANY = _Any()
"""Matches any single argument in an exact or prefix rule."""

Output = Union[str, bytes]

# Packages a living-room TV has installed, for the monkey tool of ``FakeTool.as_tv``.
TV_PACKAGES = ("com.netflix.ninja", "com.google.android.youtube.tv", "com.google.android.tvlauncher",
               "com.disney.disneyplus", "com.amazon.amazonvideo.livingroom", "org.xbmc.kodi")

# The fake itself. It must start fast and depend on nothing but the standard library; `-IS` keeps
# site-packages and PYTHON* variables out of it (and halves its start-up).
_FAKE_PROGRAM = r'''#!{python} -IS
import base64, fcntl, json, os, re, sys, time

STATE = {state!r}


def log(record):
    line = (json.dumps(record) + "\n").encode()
    fd = os.open(os.path.join(STATE, "calls.jsonl"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.write(fd, line)
    finally:
        os.close(fd)


def matches(rule, argv):
    kind, pattern = rule["kind"], rule["pattern"]
    if kind == "regex":
        return re.search(pattern, " ".join(argv)) is not None
    if kind == "exact" and len(argv) != len(pattern):
        return False
    if len(argv) < len(pattern):
        return False
    return all(p is None or p == a for p, a in zip(pattern, argv))


def choose(argv):
    # Under the lock so that concurrent runs count a limited rule's uses exactly.
    with open(os.path.join(STATE, "script.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        path = os.path.join(STATE, "script.json")
        with open(path) as f:
            script = json.load(f)
        for rule in script["rules"]:
            if rule["times"] is not None and rule["times"] <= 0:
                continue
            if matches(rule, argv):
                if rule["times"] is not None:
                    rule["times"] -= 1
                    with open(path + ".tmp", "w") as f:
                        json.dump(script, f)
                    os.replace(path + ".tmp", path)
                return rule["answer"]
        return script["default"]


def main():
    argv = sys.argv[1:]
    pid = os.getpid()
    log(dict(event="start", argv=argv, argv0=sys.argv[0], pid=pid, ppid=os.getppid(),
             time=time.monotonic()))
    answer = choose(argv)
    if answer["delay"]:
        time.sleep(answer["delay"])
    if answer["write"] is not None:
        target = answer["write"]["target"]
        path = argv[target] if isinstance(target, int) else target
        with open(path, "wb") as f:
            f.write(base64.b64decode(answer["write"]["data"]))
    try:
        sys.stdout.buffer.write(base64.b64decode(answer["stdout"]))
        sys.stdout.flush()
        sys.stderr.buffer.write(base64.b64decode(answer["stderr"]))
        sys.stderr.flush()
    except BrokenPipeError:
        pass
    log(dict(event="end", pid=pid, exit=answer["exit"], time=time.monotonic()))
    os._exit(answer["exit"])


main()
'''


def _b64(data: Output) -> str:
    if isinstance(data, str):
        data = data.encode("utf-8")
    return base64.b64encode(bytes(data)).decode("ascii")


def _answer(stdout: Output, stderr: Output, exit: int, delay: float,
            write: Optional[Tuple[Union[int, str], Output]]) -> dict:
    if write is not None:
        target, data = write
        write = {"target": target if isinstance(target, int) else os.fspath(target), "data": _b64(data)}
    return {"stdout": _b64(stdout), "stderr": _b64(stderr), "exit": int(exit),
            "delay": float(delay), "write": write}


def _empty_script() -> dict:
    return {"rules": [], "default": _answer("", "", 0, 0.0, None)}


@dataclass
class Call:
    """One run of a fake, as it recorded itself."""

    argv: List[str]              # without argv[0]
    pid: int
    ppid: int
    started: float               # time.monotonic() of the fake (one clock for every process)
    ended: Optional[float]       # None when the run never finished (killed, or still running)
    exit: Optional[int]

    @property
    def finished(self) -> bool:
        return self.ended is not None

    @property
    def state(self) -> Optional[str]:
        """The process's state letter now ("Z" for a zombie nobody reaped), None once it is gone."""
        return process_state(self.pid)


def process_state(pid: int) -> Optional[str]:
    """State letter of process ``pid`` from /proc ("R", "S", "Z", ...), or None if it no longer exists.

    A child that ran to its end (or was killed) and was waited for is gone; one that was never
    waited for stays a zombie, "Z", until its parent exits.
    """
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    # The command name in parentheses may itself hold spaces or parentheses.
    return stat.rsplit(")", 1)[1].split()[0]


class FakeTool:
    """One fake program: its script of rules and its record of calls."""

    def __init__(self, tools: "FakeTools", name: str):
        self.name = name
        self._tools = tools
        self.dir = os.path.join(tools.dir, name)
        self.absent = False

    # -- script ----------------------------------------------------------------------------

    def on(self, match: Union[Sequence, str, "re.Pattern", None] = None, *,
           prefix: Optional[Sequence] = None, regex: Union[str, "re.Pattern", None] = None,
           stdout: Output = "", stderr: Output = "", exit: int = 0, delay: float = 0.0,
           write: Optional[Tuple[Union[int, str], Output]] = None,
           times: Optional[int] = None) -> "FakeTool":
        """Adds a rule; rules are tried in the order they were added and the first match answers.

        What a rule matches (argv without argv[0]), exactly one of:
          ``match=[...]``   that exact argument list; ``ANY`` matches any one argument, and a
                            trailing ``...`` turns it into a prefix;
          ``prefix=[...]``  argument lists that start so (``ANY`` allowed);
          ``regex=...``     ``re.search`` on the arguments joined by single spaces (a ``str`` or
                            compiled pattern given as ``match`` means the same).
        The answer: ``stdout`` and ``stderr`` (text is written as UTF-8, bytes as they are), the
        exit status, a ``delay`` in seconds before answering, and ``write=(target, data)``, a file
        written before answering, where ``target`` is a path or an index into argv (``-1`` for
        ``adb pull REMOTE LOCAL``). ``times`` limits how many runs the rule answers; a used-up
        rule is passed over.

        A rule with the same matcher as an earlier one replaces it in place, so a test can change
        an answer between calls.
        """
        kind, pattern = self._matcher(match, prefix, regex)
        rule = {"kind": kind, "pattern": pattern, "times": times,
                "answer": _answer(stdout, stderr, exit, delay, write)}
        with self._script() as script:
            for i, old in enumerate(script["rules"]):
                if (old["kind"], old["pattern"]) == (kind, pattern):
                    script["rules"][i] = rule
                    break
            else:
                script["rules"].append(rule)
        return self

    def default(self, *, stdout: Output = "", stderr: Output = "", exit: int = 0, delay: float = 0.0,
                write: Optional[Tuple[Union[int, str], Output]] = None) -> "FakeTool":
        """Sets the answer for runs that no rule matches (initially: no output, exit status 0)."""
        with self._script() as script:
            script["default"] = _answer(stdout, stderr, exit, delay, write)
        return self

    def reset(self) -> "FakeTool":
        """Drops every rule and the default answer, and forgets the recorded calls."""
        with self._script() as script:
            script.update(_empty_script())
        self.clear_calls()
        return self

    def remaining(self, match=None, *, prefix=None, regex=None) -> Optional[int]:
        """How many more runs a rule added with ``times`` will answer (None: unlimited)."""
        key = self._matcher(match, prefix, regex)
        with self._script() as script:
            for rule in script["rules"]:
                if (rule["kind"], rule["pattern"]) == key:
                    return rule["times"]
        raise KeyError(f"no such rule: {key}")

    @staticmethod
    def _matcher(match, prefix, regex) -> Tuple[str, object]:
        given = [m for m in (match, prefix, regex) if m is not None]
        if len(given) != 1:
            raise TypeError("a rule needs exactly one of match, prefix or regex")
        if regex is not None or isinstance(match, (str, re.Pattern)):
            pattern = regex if regex is not None else match
            return "regex", pattern.pattern if isinstance(pattern, re.Pattern) else pattern
        kind, items = ("prefix", list(prefix)) if prefix is not None else ("exact", list(match))
        if items and items[-1] is Ellipsis:
            kind, items = "prefix", items[:-1]
        for item in items:
            if item is not ANY and not isinstance(item, str):
                raise TypeError(f"rule arguments are str or ANY, not {item!r}")
        return kind, [None if item is ANY else item for item in items]

    @contextlib.contextmanager
    def _script(self):
        """The script file, loaded for change and written back, under the lock the fakes take.

        The file is the only copy: the fakes count down limited rules in it.
        """
        with open(os.path.join(self.dir, "script.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            path = os.path.join(self.dir, "script.json")
            try:
                with open(path) as f:
                    script = json.load(f)
            except FileNotFoundError:
                script = _empty_script()
            yield script
            with open(path + ".tmp", "w") as f:
                json.dump(script, f)
            os.replace(path + ".tmp", path)

    # -- record ----------------------------------------------------------------------------

    def records(self) -> List[Call]:
        """Every run so far, in the order the runs started."""
        starts: List[dict] = []
        ends: Dict[int, dict] = {}
        try:
            with open(os.path.join(self.dir, "calls.jsonl")) as f:
                for line in f:
                    record = json.loads(line)
                    if record["event"] == "start":
                        starts.append(record)
                    else:
                        ends[record["pid"]] = record
        except FileNotFoundError:
            return []
        calls = []
        for start in starts:
            end = ends.get(start["pid"])
            calls.append(Call(argv=start["argv"], pid=start["pid"], ppid=start["ppid"],
                              started=start["time"], ended=end["time"] if end else None,
                              exit=end["exit"] if end else None))
        return calls

    def calls(self) -> List[List[str]]:
        """The argument vectors (without argv[0]) of every run so far, in order."""
        return [call.argv for call in self.records()]

    def clear_calls(self) -> None:
        with open(os.path.join(self.dir, "calls.jsonl"), "a") as log:
            fcntl.flock(log, fcntl.LOCK_EX)
            log.truncate(0)

    # -- presence --------------------------------------------------------------------------

    def remove(self) -> None:
        """Makes the tool absent: no program of this name is found on the fakes' PATH."""
        self.absent = True
        self._tools._refresh()

    def restore(self) -> None:
        """Puts the fake back first on the PATH."""
        self.absent = False
        self._tools._refresh()

    # -- a TV behind adb -------------------------------------------------------------------

    def as_tv(self, target: str = "127.0.0.1:5555", *, activities: Output = "", media: Output = "",
              uptime: Output = "", screenshot: Optional[bytes] = None,
              installed: Sequence[str] = TV_PACKAGES) -> "FakeTool":
        """Answers as adb does with one TV reachable at ``target`` ("address:port").

        The reports default to :mod:`kovrel_sim.dumpsys`'s Netflix playing; ``screenshot`` (PNG
        bytes) is what a pull of the screen capture writes. ``monkey`` starts only ``installed``
        packages and aborts with status 252 for others, as the TV's monkey tool does. Other
        targets are refused the way adb refuses them.
        """
        from kovrel_sim import dumpsys
        activities = activities or dumpsys.ACTIVITIES_NETFLIX
        media = media or dumpsys.MEDIA_SESSION_PLAYING
        uptime = uptime or dumpsys.UPTIME
        screenshot = png_bytes() if screenshot is None else screenshot
        shell = ["-s", target, "shell"]
        self.on(["connect", target], stdout=f"connected to {target}\n")
        self.on(shell + ["dumpsys", "activity", "activities"], stdout=activities)
        self.on(shell + ["dumpsys", "media_session"], stdout=media)
        self.on(shell + ["cat /proc/uptime"], stdout=uptime)
        self.on(shell + ["screencap", "-p", "/sdcard/screen.png"])
        self.on(["-s", target, "pull", "/sdcard/screen.png", ANY], write=(-1, screenshot),
                stdout=f"/sdcard/screen.png: 1 file pulled, 0 skipped. 8.1 MB/s "
                       f"({len(screenshot)} bytes in 0.001s)\n")
        self.on(regex=rf"^-s {re.escape(target)} shell am start ",
                stdout="Starting: Intent { act=android.intent.action.MAIN }\n")
        if installed:
            packages = "|".join(re.escape(p) for p in installed)
            self.on(regex=rf"^-s {re.escape(target)} shell monkey -p ({packages}) ",
                    stdout="  bash arg: -p\n  bash arg: -c\n  bash arg: 1\nEvents injected: 1\n"
                           "## Network stats: elapsed time=14ms (0ms mobile, 0ms wifi, 14ms not connected)\n")
        self.on(regex=rf"^-s {re.escape(target)} shell monkey ", exit=252,
                stdout="  bash arg: -p\n  bash arg: -c\n  bash arg: 1\n"
                       "** No activities found to run, monkey aborted.\n")
        self.on(regex=r"^connect ", exit=1,
                stdout="failed to connect to the address given: Connection refused\n")
        self.default(stderr="error: device not found\n", exit=1)
        return self


class FakeTools:
    """A temporary folder of fake programs and the PATH that puts them first.

    ``FakeTools(tools=("adb", "tc"), absent=(), patch_environ=True)``. As a context manager (or
    through ``install()`` / ``uninstall()``) it creates the folder and, with ``patch_environ``,
    sets ``os.environ["PATH"]`` for this process, restoring the previous value at the end. ``path``
    is the PATH value and ``env()`` a whole environment for a child process. Each tool is an
    attribute (``tools.adb``, ``tools.tc``) or ``tools[name]``.
    """

    def __init__(self, tools: Iterable[str] = ("adb", "tc"), *, absent: Iterable[str] = (),
                 patch_environ: bool = True):
        self._names = list(tools)
        self._initially_absent = set(absent)
        self._patch_environ = patch_environ
        self.dir: Optional[str] = None
        self._tools: Dict[str, FakeTool] = {}
        self._base_path: List[str] = []
        self._saved_path: Optional[str] = None
        self._patched = False
        self._mirrors: Dict[Tuple[str, frozenset], str] = {}

    def install(self) -> "FakeTools":
        self.dir = tempfile.mkdtemp(prefix="kovrel-fakes-")
        os.mkdir(os.path.join(self.dir, "bin"))
        base = os.environ.get("PATH", os.defpath)
        self._base_path = base.split(os.pathsep)
        for name in sorted(set(self._names) | self._initially_absent):
            tool = FakeTool(self, name)
            os.mkdir(tool.dir)
            tool.absent = name in self._initially_absent
            with tool._script():
                pass
            self._tools[name] = tool
        if self._patch_environ:
            self._saved_path = os.environ.get("PATH")
            self._patched = True
        self._refresh()
        return self

    def uninstall(self) -> None:
        if self._patched:
            if self._saved_path is None:
                os.environ.pop("PATH", None)
            else:
                os.environ["PATH"] = self._saved_path
            self._patched = False
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def __enter__(self) -> "FakeTools":
        return self.install()

    def __exit__(self, *exc) -> None:
        self.uninstall()

    def __getattr__(self, name: str) -> FakeTool:
        tools = self.__dict__.get("_tools", {})
        if name in tools:
            return tools[name]
        raise AttributeError(name)

    def __getitem__(self, name: str) -> FakeTool:
        return self._tools[name]

    @property
    def bin_dir(self) -> str:
        return os.path.join(self.dir, "bin")

    @property
    def path(self) -> str:
        """PATH with the fakes first, and without any program of an absent tool's name."""
        absent = frozenset(name for name, tool in self._tools.items() if tool.absent)
        entries = [self.bin_dir]
        for entry in self._base_path:
            holds_absent = any(os.path.lexists(os.path.join(entry or ".", name)) for name in absent)
            entries.append(self._mirror(entry, absent) if holds_absent else entry)
        return os.pathsep.join(entries)

    def env(self, base: Optional[Dict[str, str]] = None) -> Dict[str, str]:
        """A copy of ``base`` (default: os.environ) with this PATH."""
        env = dict(os.environ if base is None else base)
        env["PATH"] = self.path
        return env

    def _refresh(self) -> None:
        for name, tool in self._tools.items():
            program = os.path.join(self.bin_dir, name)
            if tool.absent:
                if os.path.lexists(program):
                    os.unlink(program)
            elif not os.path.exists(program):
                text = _FAKE_PROGRAM.format(python=sys.executable, state=tool.dir)
                with open(program + ".tmp", "w") as f:
                    f.write(text)
                os.chmod(program + ".tmp", 0o755)
                os.replace(program + ".tmp", program)
        if self._patched:
            os.environ["PATH"] = self.path

    def _mirror(self, entry: str, absent: frozenset) -> str:
        """A folder of links to everything in ``entry`` except the absent tools."""
        key = (entry, absent)
        if key not in self._mirrors:
            mirror = os.path.join(self.dir, "mirror", str(len(self._mirrors)))
            os.makedirs(mirror)
            source = os.path.abspath(entry or ".")
            for name in os.listdir(source):
                if name not in absent:
                    os.symlink(os.path.join(source, name), os.path.join(mirror, name))
            self._mirrors[key] = mirror
        return self._mirrors[key]


def png_bytes(width: int = 4, height: int = 3, rgb: Tuple[int, int, int] = (16, 32, 48)) -> bytes:
    """A valid PNG image of one colour, as a screenshot stand-in."""
    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    row = b"\x00" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(row * height))
            + chunk(b"IEND", b""))
