"""YouTube Lounge: a stored token, a bound session, a playlist sent, what the receiver plays.

The stand-in Lounge service answers the bind channel on loopback and drives a simulated TV
receiver; the token store is the demo's own file.
"""
from __future__ import annotations

import contextlib
import logging
from typing import Any, Dict

from .lounge import StandInLounge

VIDEO = "dQw4w9WgXcQ"
TITLE = "Caf\u00e9 del Mar \u2014 Sunset Sessions"

_room: dict = {}


def start(stack: contextlib.ExitStack, workdir: str) -> dict:
    lounge = stack.enter_context(StandInLounge(poll_hold=1.0))
    lounge.titles[VIDEO] = TITLE
    lounge.durations[VIDEO] = 212.0
    _room.update(lounge=lounge)
    return lounge.settings()


def receiver_text(lounge: StandInLounge, with_duration: bool = False) -> str:
    """What the simulated receiver plays, as a line of the demo."""
    r = lounge.receiver
    if not r.video_id:
        return "the receiver is idle"
    state = {r.PLAYING: "playing", r.PAUSED: "paused", r.ENDED: "ended"}.get(r.state, r.state)
    text = f"the receiver is {state} {r.video_id} {r.title!r} at {r.position():.1f} s"
    return text + f" of {r.duration:.0f} s" if with_duration else text


@contextlib.contextmanager
def settings_applied(kovrel, values: Dict[str, Any]):
    """Assigns module attributes for the block, then puts back what was there (or removes them)."""
    saved = {name: getattr(kovrel, name) for name in values if hasattr(kovrel, name)}
    for name, value in values.items():
        setattr(kovrel, name, value)
    try:
        yield
    finally:
        for name in values:
            if name in saved:
                setattr(kovrel, name, saved[name])
            else:
                delattr(kovrel, name)


@contextlib.contextmanager
def info_logged(kovrel):
    """kovrel's info lines (binds, pairings) reach the demo's log for the block."""
    previous = kovrel.log.level
    kovrel.log.setLevel(logging.INFO)
    try:
        yield
    finally:
        kovrel.log.setLevel(previous)


def show(kovrel, say) -> None:
    lounge: StandInLounge = _room["lounge"]

    entry = lounge.token_entry()
    kovrel._lounge_save_tokens({"philips": entry})
    say(f"stored a lounge token for 'philips' (screen {entry['screen_id']}, token "
        f"{entry['lounge_token'][:8]}...) in {kovrel.LOUNGE_TOKENS_PATH}")

    session = kovrel.LoungeSession("philips")
    bound = session.connect()
    say(f"LoungeSession('philips').connect() -> {bound}: sid={session.sid}, device id {session.device_id}")

    sent = session.set_playlist(VIDEO)
    say(f"set_playlist({VIDEO!r}) -> {sent}: {receiver_text(lounge, with_duration=True)}")

    snapshot = session.poll_state(timeout=3.0)
    say(f"poll_state() -> {snapshot}")

    session.seek_to(95.0)
    session.pause()
    say(f"seek_to(95.0), pause(): {receiver_text(lounge, with_duration=True)}")
    say(f"request_now_playing() -> {session.request_now_playing()}")

    lounge.silent = True
    verified = session.set_playlist_verified(VIDEO, 30.0, verify_timeout=0.5)
    say(f"with the receiver silent, set_playlist_verified({VIDEO!r}, 30.0) -> {verified} "
        f"(sent twice, and still landed: {receiver_text(lounge, with_duration=True)})")
