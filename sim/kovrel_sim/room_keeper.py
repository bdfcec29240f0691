"""Lounge keeper and repaired playlist: a session kept warm, and a send that survives a rotated token.

The keeper binds to the stand-in Lounge service on loopback and keeps a long-poll open from its
thread; the demo sends through the keeper's session, has the service drop the session id, and
stops the keeper. Then lounge_set_playlist_with_repair sends on fresh sessions: once as it is,
and once after the service has rotated the token, so that it pairs again through DIAL with the
stand-in TV (YouTube in the foreground; the SSDP search is answered on loopback, where the real
search would reach the LAN) and retries.
"""
from __future__ import annotations

import contextlib
import os
import threading
import time

from .lounge import StandInLounge
from .room_lounge import info_logged, receiver_text, settings_applied
from .tv import YOUTUBE_APP, StandInTV

VIDEOS = {"dQw4w9WgXcQ": ("Caf\u00e9 del Mar \u2014 Sunset Sessions", 212.0),
          "9bZkp7q19f0": ("Live at the Royal Albert Hall", 253.0),
          "kJQP7kiw5Fk": ("Morning Jazz", 282.0)}

_room: dict = {}


def start(stack: contextlib.ExitStack, workdir: str) -> dict:
    _room.clear()
    lounge = stack.enter_context(StandInLounge(poll_hold=2.0))
    for video, (title, duration) in VIDEOS.items():
        lounge.titles[video], lounge.durations[video] = title, duration
    tv = stack.enter_context(StandInTV(host="127.0.0.1", port=0, foreground_app=YOUTUBE_APP))
    lounge.add_screen(tv.screen_id)
    _room.update(lounge=lounge, tv=tv, tokens=os.path.join(workdir, "keeper_tokens.json"))
    stack.callback(_stop_keeper)
    return {}


def _stop_keeper() -> None:
    keeper = _room.get("keeper")
    if keeper is not None:
        keeper.stop()


def _until(condition, timeout: float = 10.0) -> bool:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def show(kovrel, say) -> None:
    lounge: StandInLounge = _room["lounge"]
    tv: StandInTV = _room["tv"]
    settings = dict(lounge.settings(), LOUNGE_TOKENS_PATH=_room["tokens"],
                    _ssdp_find_dial=lambda timeout=4.0: [(tv.host, tv.dial_location)])
    with settings_applied(kovrel, settings), info_logged(kovrel):
        kovrel._lounge_save_tokens({"philips": lounge.token_entry(tv.screen_id, tv_ip=tv.host)})
        _show_keeper(kovrel, say, lounge)
        _show_repair(kovrel, say, lounge, tv)


def _show_keeper(kovrel, say, lounge: StandInLounge) -> None:
    keeper = kovrel.lounge_keeper_start()
    _room["keeper"] = keeper
    ready = keeper.wait_ready(10)
    session = keeper.get_session()
    say(f"lounge_keeper_start() -> a keeper on thread {keeper._thread.name!r} (daemon: {keeper._thread.daemon}); "
        f"wait_ready() -> {ready}, session sid={session.sid}")
    same = kovrel.lounge_keeper_start() is keeper
    say(f"lounge_keeper_start() again -> the same keeper: {same}; threads named like it: "
        f"{sum(1 for t in threading.enumerate() if t.name == keeper._thread.name)}")
    _until(lambda: lounge.polls())
    video = next(iter(VIDEOS))
    session.set_playlist(video, 12.0)
    say(f"set_playlist({video!r}, 12.0) through keeper.get_session(), while the keeper long-polls: "
        f"{receiver_text(lounge)}")
    _until(lambda: session.now_playing.get("videoId") == video)
    say(f"  the keeper's long-poll brought the receiver's report: now_playing={session.now_playing}")
    old = session.sid
    lounge.kill_sessions()
    say("the service drops the session id (400 \"Unknown SID\" from now on) ...")
    rebound = _until(lambda: keeper.get_session() is not None and keeper.get_session().sid != old)
    say(f"  ... the keeper bound again: {rebound}, new sid={keeper.get_session().sid}")
    started = time.monotonic()
    keeper.stop()
    keeper._thread.join(timeout=10)
    say(f"keeper.stop(): its thread ended after {time.monotonic() - started:.1f} s "
        f"(the current long-poll first; a wait would end at once)")


def _show_repair(kovrel, say, lounge: StandInLounge, tv: StandInTV) -> None:
    videos = list(VIDEOS)
    ok, now_playing = kovrel.lounge_set_playlist_with_repair(videos[1])
    say(f"lounge_set_playlist_with_repair({videos[1]!r}) -> ({ok}, {now_playing})")
    if not hasattr(kovrel, "lounge_pair_via_dial"):
        say("re-pairing after a rotated token needs lounge_pair_via_dial, which this build does not have")
        return
    old = kovrel.lounge_get_token()["lounge_token"]
    lounge.rotate(tv.screen_id)
    say(f"the service rotates the token; the stored one ({old[:8]}...) is refused from now on")
    ok, now_playing = kovrel.lounge_set_playlist_with_repair(videos[2], 30.0, tv_ip=tv.host)
    new = kovrel.lounge_get_token()["lounge_token"]
    say(f"lounge_set_playlist_with_repair({videos[2]!r}, 30.0, tv_ip={tv.host!r}) -> ({ok}, {now_playing})")
    say(f"  it paired again through DIAL (the TV was asked {[f'{r.method} {r.path}' for r in tv.dial.requests]}) "
        f"and stored the new token {new[:8]}...; {receiver_text(lounge)}")
