"""A stand-in for the YouTube Lounge web service and the TV's YouTube receiver behind it.

It answers the two pairing endpoints and the bind channel (bind, commands, held long-polls) over
real HTTP on loopback, drives a small simulated player, and keeps the state a test asserts on:
issued tokens, connected remotes and their request ids, every request in order. Fault switches
make it reject tokens, kill session ids, fail with 500, send damaged frames, stay silent, or go
away and come back on the same port.

    with StandInLounge() as lounge:
        for name, value in lounge.settings().items():
            setattr(kovrel, name, value)
        ...  # store lounge.token_entry() in the token file, then bind, command, poll

Bind-channel bodies are frames: a length line, then a JSON array of [index, [type, data...]]
entries laid out one entry per line, the length counting characters of the text (not bytes),
trailing line feed included.
"""
from __future__ import annotations

import json
import secrets
import select
import socket
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

from .httpserver import RecordedRequest, StandInHandler, StandInServer

GET_SCREEN_PATH = "/api/lounge/pairing/get_screen"
PAIRING_PATH = "/api/lounge/pairing/get_lounge_token_batch"
BIND_PATH = "/api/lounge/bc/bind"

FRAME_TYPE = "text/plain; charset=utf-8"   # requests would decode text/* without a charset as Latin-1
JSON_TYPE = "application/json; charset=utf-8"
UNKNOWN_SID_BODY = ("<html><head><title>Unknown SID</title></head>"
                    "<body><h1>Unknown SID</h1><h2>Error 400</h2></body></html>")

# Query values every request of a kind must carry exactly; other listed keys must merely be there.
REQUIRED = {
    "bind": ({"VER": "8", "CVER": "1", "device": "REMOTE_CONTROL"}, ("RID", "name", "app", "id")),
    "command": ({"VER": "8", "CVER": "1"}, ("RID", "SID", "gsessionid")),
    "poll": ({"VER": "8", "CVER": "1", "RID": "rpc", "TYPE": "xmlhttp", "CI": "0"},
             ("SID", "gsessionid", "AID")),
}
DAMAGE_MODES = ("junk_line", "junk_frame", "broken_first", "truncated")


def frame_raw(payload: str) -> str:
    """One frame around an arbitrary payload: its length in characters, a line feed, the payload."""
    return f"{len(payload)}\n{payload}"


def frame(events: list, first_index: int = 0) -> str:
    """A frame holding ``events``, each a tuple (type, data...), numbered from ``first_index``."""
    entries = [json.dumps([first_index + i, list(ev)], ensure_ascii=False, separators=(",", ":"))
               for i, ev in enumerate(events)]
    return frame_raw("[" + "\n,".join(entries) + "\n]\n")


def damage(body: str, mode: str) -> str:
    """``body`` (frames) spoilt in one of the ways a flaky channel spoils it."""
    if mode == "junk_line":          # a stray line where a length line belongs
        return "garbage\n" + body
    if mode == "junk_frame":         # a frame of its own whose JSON is broken; later frames intact
        return frame_raw('[[0,["noop"]\n#!') + body
    if mode == "broken_first":       # the first frame's JSON broken in place, its length still right
        n, _, rest = body.partition("\n")
        payload, tail = rest[:int(n)], rest[int(n):]
        return f"{n}\n{payload[:-3]}#!\n{tail}"
    if mode == "truncated":          # the connection cut mid-frame: the last length overshoots
        return body[:-7]
    raise ValueError(f"unknown damage mode {mode!r}")


class Receiver:
    """The TV's player: one video at a time, its position advancing on the clock while playing."""

    IDLE, ENDED, PLAYING, PAUSED = "-1", "0", "1", "2"

    def __init__(self):
        self.video_id: Optional[str] = None
        self.list_id: Optional[str] = None
        self.video_ids: List[str] = []
        self.duration = 0.0
        self.title: Optional[str] = None
        self._state = self.IDLE
        self._at = 0.0                    # position when last started, paused or sought
        self._since = time.monotonic()

    @property
    def state(self) -> str:
        if self._state == self.PLAYING and self.position() >= self.duration:
            return self.ENDED
        return self._state

    def position(self) -> float:
        if self._state != self.PLAYING:
            return self._at
        return min(self.duration, self._at + time.monotonic() - self._since)

    def _set(self, state: str, at: float) -> None:
        self._state, self._at, self._since = state, max(0.0, at), time.monotonic()

    def load(self, video_id, at, list_id, video_ids, duration, title) -> None:
        self.video_id, self.list_id, self.video_ids = video_id, list_id, video_ids
        self.duration, self.title = duration, title
        self._set(self.PLAYING, at)

    def play(self) -> None:
        if self.video_id:
            self._set(self.PLAYING, self.position())

    def pause(self) -> None:
        if self.video_id:
            self._set(self.PAUSED, self.position())

    def seek(self, at: float) -> None:
        if self.video_id:
            self._set(self._state, min(at, self.duration))

    def stop(self) -> None:
        self.video_id = self.list_id = self.title = None
        self.video_ids = []
        self._set(self.IDLE, 0.0)

    # Event data, with numbers as text as the receiver sends them.
    def state_change(self) -> dict:
        return {"currentTime": str(round(self.position(), 3)), "duration": str(self.duration),
                "state": self.state}

    def now_playing(self) -> dict:
        if not self.video_id:
            return {}
        data = {"videoId": self.video_id, "listId": self.list_id, **self.state_change()}
        if self.title is not None:
            data["title"] = self.title
        return data

    def playlist(self) -> dict:
        return {"videoId": self.video_id, "listId": self.list_id, "currentIndex": "0",
                "videoIds": ",".join(self.video_ids)}


@dataclass
class Remote:
    """One bound session of a remote control, as the service keeps it."""
    sid: str
    gsessionid: str
    token: str
    device_id: str
    name: str
    rids: List[int] = field(default_factory=list)    # bind and command RIDs, in arrival order
    requests: int = 0                                # commands and polls since the bind
    alive: bool = True
    pending: List[tuple] = field(default_factory=list)
    next_index: int = 0                              # event numbering of this session
    poll_gen: int = 0                                # a newer long-poll supersedes a held one


@dataclass
class Command:
    name: str
    params: Dict[str, str]          # the "req<i>_" fields without the prefix, in order
    sid: Optional[str]
    rid: Optional[str]
    request: RecordedRequest


@dataclass
class _Fault:
    status: int
    body: str
    kinds: Tuple[str, ...]
    remaining: Optional[int]        # None: until cleared


_DROP = object()   # answer nothing and close the connection


class _LoungeHandler(StandInHandler):
    lounge: "StandInLounge"

    def setup(self):
        super().setup()
        self.lounge._track(self.connection, True)

    def finish(self):
        try:
            super().finish()
        finally:
            self.lounge._track(self.connection, False)

    def handle_request(self, req: RecordedRequest) -> None:
        answer = self.lounge._answer(req, self.connection)
        try:
            if answer is _DROP:
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
            else:
                self.reply(*answer)
        except OSError:          # the client left first
            self.close_connection = True


class StandInLounge:
    """The Lounge service and one TV receiver, on ``host:port`` (port 0 picks a free one)."""

    def __init__(self, host: str = "127.0.0.1", port: int = 0, screen_id: str = "standin-screen-1",
                 poll_hold: float = 10.0):
        self.host, self.port = host, port
        self.poll_hold = poll_hold           # how long a long-poll is held without events
        self.silent = False                  # commands change the player but answer no events
        self.echo = "poll"                   # command events go to: "poll", "response" or "both"
        self.sid_max_requests: Optional[int] = None   # a session dies after this many requests
        self.default_duration = 300.0
        self.durations: Dict[str, float] = {}
        self.titles: Dict[str, str] = {}
        self.receiver = Receiver()
        self.screen_id = screen_id
        self.requests: List[RecordedRequest] = []     # every request, across come_back()
        self.sessions: Dict[str, Remote] = {}
        self.devices: Dict[str, str] = {}             # device id -> name it bound with
        self.rid_violations: List[dict] = []
        self.problems: List[str] = []                 # malformed requests, answered 400
        self._cond = threading.Condition()
        self._tokens: Dict[str, str] = {}             # valid token -> screen id
        self._screens: Dict[str, str] = {}            # screen id -> its current token
        self._codes: Dict[str, str] = {}              # pairing code -> screen id
        self._faults: List[_Fault] = []
        self._damage: Dict[str, str] = {}             # kind -> damage mode for its next answer
        self._conns: set = set()
        self._epoch = 0                               # bumped when the service goes away
        self._server: Optional[StandInServer] = None
        self._handler = type("LoungeHandler", (_LoungeHandler,), {"lounge": self})
        self.add_screen(screen_id)

    # -- lifecycle -----------------------------------------------------------------------------

    def start(self) -> "StandInLounge":
        self._server = StandInServer(self._handler, self.host, self.port)
        self._server.on_request = self._record
        self.port = self._server.port
        self._server.start()
        return self

    def stop(self) -> None:
        with self._cond:
            self._epoch += 1
            self._cond.notify_all()
        if self._server is not None:
            self._server.stop()
            self._server = None
        with self._cond:
            conns = list(self._conns)
        for conn in conns:            # held long-polls and idle keep-alive connections
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def go_away(self) -> None:
        """Stop listening and cut every connection; sessions and tokens survive."""
        self.stop()

    def come_back(self) -> None:
        """Listen again on the same port."""
        self.start()

    def __enter__(self) -> "StandInLounge":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def url(self) -> str:
        return f"http://{self.host}:{self.port}"

    @property
    def pairing_url(self) -> str:
        return self.url + PAIRING_PATH

    @property
    def bind_url(self) -> str:
        return self.url + BIND_PATH

    @property
    def get_screen_url(self) -> str:
        return self.url + GET_SCREEN_PATH

    def settings(self) -> dict:
        return {"LOUNGE_PAIRING_URL": self.pairing_url, "LOUNGE_BIND_URL": self.bind_url}

    # -- screens, tokens, codes ----------------------------------------------------------------

    def add_screen(self, screen_id: str) -> str:
        """Make ``screen_id`` known and return its current lounge token."""
        with self._cond:
            if screen_id not in self._screens:
                self._issue(screen_id)
            return self._screens[screen_id]

    def _issue(self, screen_id: str) -> str:
        token = "AGdO" + secrets.token_urlsafe(48)
        self._screens[screen_id] = token
        self._tokens[token] = screen_id
        return token

    def token_for(self, screen_id: Optional[str] = None) -> str:
        with self._cond:
            return self._screens[screen_id or self.screen_id]

    def token_entry(self, screen_id: Optional[str] = None, tv_ip: str = "127.0.0.1") -> dict:
        """A token-store entry for ``screen_id``, as a pairing would have stored it."""
        sid = screen_id or self.screen_id
        return {"screen_id": sid, "lounge_token": self.token_for(sid), "tv_ip": tv_ip,
                "paired_at": int(time.time())}

    def revoke_token(self, token: str) -> None:
        with self._cond:
            screen = self._tokens.pop(token, None)
            if screen is not None and self._screens.get(screen) == token:
                self._screens[screen] = ""

    def rotate(self, screen_id: Optional[str] = None) -> str:
        """Replace the screen's token by a new one; the old one is refused from now on."""
        with self._cond:
            screen = screen_id or self.screen_id
            self._tokens.pop(self._screens.get(screen, ""), None)
            return self._issue(screen)

    def accept_code(self, code: str, screen_id: Optional[str] = None) -> str:
        """Accept the TV code ``code`` (its digits) once, for ``screen_id``; returns the screen id."""
        screen = screen_id or self.screen_id
        self.add_screen(screen)
        with self._cond:
            self._codes["".join(c for c in code if c.isdigit())] = screen
        return screen

    # -- receiver and fault switches -----------------------------------------------------------

    def push(self, etype: str, *data, sid: Optional[str] = None) -> None:
        """Queue an event for one session's next long-poll, or for every live session."""
        with self._cond:
            for remote in self._targets(sid):
                remote.pending.append((etype, *data))
            self._cond.notify_all()

    def connected(self) -> List[Remote]:
        with self._cond:
            return [r for r in self.sessions.values() if r.alive]

    def kill_sessions(self, sid: Optional[str] = None) -> None:
        """Invalidate one session id or all; their requests then get 400 "Unknown SID"."""
        with self._cond:
            for remote in self._targets(sid):
                remote.alive = False
            self._cond.notify_all()

    def fail_next(self, n: int = 1, status: int = 500, on: Optional[Tuple[str, ...]] = None,
                  body: str = "Internal Server Error") -> None:
        """Answer ``status`` to the next ``n`` requests of the kinds ``on`` (None: all kinds).

        Kinds: "bind", "command", "poll", "get_screen", "pairing".
        """
        with self._cond:
            self._faults.append(_Fault(status, body, tuple(on or ()), n))

    def reject_token(self, times: Optional[int] = None, on: Tuple[str, ...] = ("bind", "command")) -> None:
        """Answer 401 to binds and commands (``times`` of them, or until ``clear_faults``)."""
        with self._cond:
            self._faults.append(_Fault(401, "Unauthorized", tuple(on), times))

    def damage_next(self, mode: str, on: str = "poll") -> None:
        """Spoil the next framed answer of kind ``on`` in ``mode`` (see DAMAGE_MODES)."""
        if mode not in DAMAGE_MODES:
            raise ValueError(f"unknown damage mode {mode!r}")
        with self._cond:
            self._damage[on] = mode

    def clear_faults(self) -> None:
        with self._cond:
            self._faults.clear()
            self._damage.clear()

    # -- records -------------------------------------------------------------------------------

    def _track(self, conn, opened: bool) -> None:
        with self._cond:
            (self._conns.add if opened else self._conns.discard)(conn)

    def _record(self, req: RecordedRequest) -> None:
        with self._cond:
            self.requests.append(req)

    def _recorded(self, kind: str) -> List[RecordedRequest]:
        with self._cond:
            return [r for r in self.requests if _kind(r) == kind]

    def binds(self) -> List[RecordedRequest]:
        return self._recorded("bind")

    def polls(self) -> List[RecordedRequest]:
        return self._recorded("poll")

    def commands(self) -> List[Command]:
        """Every command received, in order, malformed ones left out."""
        out = []
        for req in self._recorded("command"):
            try:
                out.extend(_commands_of(req, dict(req.query), req.form))
            except ValueError:
                pass
        return out

    # -- request handling ----------------------------------------------------------------------

    def _targets(self, sid: Optional[str]) -> List[Remote]:
        if sid is not None:
            return [self.sessions[sid]] if sid in self.sessions else []
        return [r for r in self.sessions.values() if r.alive]

    def _answer(self, req: RecordedRequest, conn):
        kind = _kind(req)
        with self._cond:
            fault = self._take_fault(kind)
            if fault is not None:
                return fault.status, fault.body
            if kind == "poll":
                return self._poll(req, conn)
            handler = {"get_screen": self._get_screen, "pairing": self._pairing, "bind": self._bind,
                       "command": self._command}.get(kind)
            return handler(req) if handler else (404, "Not Found")

    def _take_fault(self, kind: str) -> Optional[_Fault]:
        for fault in self._faults:
            if not fault.kinds or kind in fault.kinds:
                if fault.remaining is not None:
                    fault.remaining -= 1
                    if fault.remaining <= 0:
                        self._faults.remove(fault)
                return fault
        return None

    def _bad(self, kind: str, why: str):
        self.problems.append(f"{kind}: {why}")
        return 400, f"Bad Request: {why}"

    def _get_screen(self, req):
        code = dict(req.form).get("pairing_code", "")
        screen = self._codes.pop(code, None)        # a code pairs once
        if screen is None:
            return 404, "Not Found"
        token = self._screens[screen] or self._issue(screen)
        return 200, json.dumps({"screen": {"accessType": "permanent", "name": "Stand-in TV",
                                           "screenId": screen, "loungeToken": token,
                                           "expiration": _expiry_ms()}}), JSON_TYPE

    def _pairing(self, req):
        ids = [s for s in dict(req.form).get("screen_ids", "").split(",") if s]
        if not ids:
            return self._bad("pairing", "no screen_ids")
        if any(s not in self._screens for s in ids):
            return 400, "Bad Request: unknown screen id"
        screens = [{"screenId": s, "loungeToken": self._screens[s] or self._issue(s),
                    "expiration": _expiry_ms()} for s in ids]
        return 200, json.dumps({"screens": screens}), JSON_TYPE

    def _check(self, kind: str, req):
        """None when the request is well formed and its token valid, else the answer to give."""
        query = dict(req.query)
        token = query.get("loungeIdToken")
        if token not in self._tokens:
            return 401, "Unauthorized"
        if req.header("X-YouTube-LoungeId-Token") != token:
            return self._bad(kind, "token header missing or different from loungeIdToken")
        exact, present = REQUIRED[kind]
        for key, value in exact.items():
            if query.get(key) != value:
                return self._bad(kind, f"{key}={query.get(key)!r}, expected {value!r}")
        for key in present:
            if not query.get(key):
                return self._bad(kind, f"missing {key}")
        if kind != "poll" and not query["RID"].isdigit():
            return self._bad(kind, f"RID {query['RID']!r} is not a number")
        return None

    def _live_remote(self, req):
        """(remote, None) for a live session, or (None, the 400 "Unknown SID" answer)."""
        query = dict(req.query)
        remote = self.sessions.get(query.get("SID", ""))
        if remote is None or not remote.alive or remote.gsessionid != query.get("gsessionid"):
            return None, (400, UNKNOWN_SID_BODY, "text/html; charset=utf-8")
        remote.requests += 1
        if self.sid_max_requests is not None and remote.requests > self.sid_max_requests:
            remote.alive = False
            return None, (400, UNKNOWN_SID_BODY, "text/html; charset=utf-8")
        return remote, None

    def _note_rid(self, remote: Remote, rid: int) -> None:
        if remote.rids and rid <= remote.rids[-1]:
            self.rid_violations.append({"sid": remote.sid, "previous": remote.rids[-1], "rid": rid})
        remote.rids.append(rid)

    def _framed(self, kind: str, body: str):
        mode = self._damage.pop(kind, None)
        return 200, damage(body, mode) if mode else body, FRAME_TYPE

    def _bind(self, req):
        bad = self._check("bind", req)
        if bad:
            return bad
        if req.text != "count=0":
            return self._bad("bind", f"body {req.text!r}, expected 'count=0'")
        query = dict(req.query)
        remote = Remote(sid=secrets.token_hex(8).upper(), gsessionid=secrets.token_urlsafe(18),
                        token=query["loungeIdToken"], device_id=query["id"], name=query["name"])
        self._note_rid(remote, int(query["RID"]))
        if not self.silent:
            for other in self.connected():
                other.pending.append(("remoteConnected", {"id": remote.device_id, "name": remote.name,
                                                          "type": "REMOTE_CONTROL"}))
            self._cond.notify_all()
        self.sessions[remote.sid] = remote
        self.devices[remote.device_id] = remote.name
        r = self.receiver
        state = [("loungeStatus", {"devices": json.dumps(self._device_list()), "queueId": r.list_id or ""})]
        if r.video_id:
            state.append(("playlistModified", r.playlist()))
        state.append(("nowPlaying", r.now_playing()))
        if r.video_id:
            state.append(("onStateChange", r.state_change()))
        body = (self._frame_for(remote, [("c", remote.sid, "", 8), ("S", remote.gsessionid)])
                + self._frame_for(remote, state))
        return self._framed("bind", body)

    def _device_list(self) -> list:
        screen = {"type": "LOUNGE_SCREEN", "id": self.screen_id, "name": "Stand-in TV"}
        return [screen] + [{"type": "REMOTE_CONTROL", "id": d, "name": n} for d, n in self.devices.items()]

    def _frame_for(self, remote: Remote, events: list) -> str:
        body = frame(events, remote.next_index)
        remote.next_index += len(events)
        return body

    def _command(self, req):
        bad = self._check("command", req)
        if bad:
            return bad
        remote, dead = self._live_remote(req)
        if dead:
            return dead
        self._note_rid(remote, int(dict(req.query)["RID"]))
        try:
            commands = _commands_of(req, dict(req.query), req.form)
            events = [ev for cmd in commands for ev in self._run(cmd)]
        except ValueError as exc:
            return self._bad("command", str(exc))
        if self.silent or not events:
            return self._ack(remote)
        if self.echo in ("poll", "both"):
            for target in self.connected():
                target.pending.extend(events)
        else:
            for target in self.connected():
                if target is not remote:
                    target.pending.extend(events)
        self._cond.notify_all()
        if self.echo == "poll":
            return self._ack(remote)
        return self._framed("command", self._frame_for(remote, events))

    def _ack(self, remote: Remote):
        # The forward channel's acknowledgement: an array of numbers, carrying no events.
        return 200, frame_raw(f"[1,{max(remote.next_index - 1, 0)},0]\n"), FRAME_TYPE

    def _run(self, cmd: Command) -> list:
        """Apply one command to the player; the events the receiver reports for it."""
        r, p = self.receiver, cmd.params
        if cmd.name == "setPlaylist":
            vid = p.get("videoId", "")
            if not vid:
                raise ValueError("setPlaylist without videoId")
            ids = [v for v in p.get("videoIds", vid).split(",") if v] or [vid]
            r.load(vid, float(p.get("currentTime") or 0), p.get("listId") or "RQ" + secrets.token_hex(5),
                   ids, self.durations.get(vid, self.default_duration), self.titles.get(vid))
            return [("playlistModified", r.playlist()), ("nowPlaying", r.now_playing()),
                    ("onStateChange", r.state_change())]
        if cmd.name in ("play", "pause", "seekTo"):
            if cmd.name == "seekTo":
                r.seek(float(p.get("newTime", "")))
            else:
                getattr(r, cmd.name)()
            return [("onStateChange", r.state_change())] if r.video_id else []
        if cmd.name == "stopVideo":
            r.stop()
            return [("nowPlaying", {})]
        if cmd.name == "getNowPlaying":
            return [("nowPlaying", r.now_playing())]
        return []

    def _poll(self, req, conn):
        """Hold the long-poll until events, a newer poll, death, time-out or going away."""
        bad = self._check("poll", req)
        if bad:
            return bad
        remote, dead = self._live_remote(req)
        if dead:
            return dead
        remote.poll_gen += 1
        gen, epoch = remote.poll_gen, self._epoch
        deadline = time.monotonic() + self.poll_hold
        while True:
            if self._epoch != epoch:
                return _DROP
            if not remote.alive:
                return 400, UNKNOWN_SID_BODY, "text/html; charset=utf-8"
            if remote.poll_gen != gen:
                return 200, "", FRAME_TYPE
            if remote.pending:
                # A client that timed out leaves its poll behind: the events wait for the next one.
                if _client_gone(conn):
                    return _DROP
                events, remote.pending = remote.pending, []
                return self._framed("poll", self._frame_for(remote, events))
            left = deadline - time.monotonic()
            if left <= 0:
                if self.silent:
                    return 200, "", FRAME_TYPE
                return self._framed("poll", self._frame_for(remote, [("noop",)]))
            # A client that gave up must not take events with it into a closed socket.
            if _client_gone(conn):
                return _DROP
            self._cond.wait(min(left, 0.05))


def _kind(req: RecordedRequest) -> str:
    if req.path == GET_SCREEN_PATH:
        return "get_screen"
    if req.path == PAIRING_PATH:
        return "pairing"
    if req.path != BIND_PATH:
        return "other"
    if req.method == "GET":
        return "poll"
    if "SID" in dict(req.query) or any(k == "req0__sc" for k, _ in req.form):
        return "command"
    return "bind"


def _commands_of(req: RecordedRequest, query: dict, form: list) -> List[Command]:
    fields = dict(form)
    try:
        count = int(fields.get("count", ""))
    except ValueError:
        raise ValueError(f"count {fields.get('count')!r} is not a number") from None
    if "ofs" not in fields:
        raise ValueError("missing ofs")
    out = []
    for i in range(count):
        name = fields.get(f"req{i}__sc")
        if not name:
            raise ValueError(f"missing req{i}__sc")
        prefix = f"req{i}_"
        params = {k[len(prefix):]: v for k, v in form if k.startswith(prefix) and k != prefix + "_sc"}
        out.append(Command(name, params, query.get("SID"), query.get("RID"), req))
    return out


def _client_gone(conn) -> bool:
    try:
        readable, _, _ = select.select([conn], [], [], 0)
        return bool(readable) and conn.recv(1, socket.MSG_PEEK) == b""
    except (OSError, ValueError):
        return True


def _expiry_ms() -> int:
    return int((time.time() + 14 * 24 * 3600) * 1000)
