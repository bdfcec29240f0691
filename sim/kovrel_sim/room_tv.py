"""The TV: remote keys, power, ambilight, volume and mute.

One stand-in TV on 127.0.0.2 (JointSpace over HTTPS with digest authentication, UPnP
RenderingControl, DIAL); kovrel is pointed at it through TV_IP, UPNP_PORT and the JointSpace
credentials.
"""
from __future__ import annotations

from kovrel_sim.tv import StandInTV

TV_HOST = "127.0.0.2"

_tv: StandInTV | None = None     # the room's TV, from start() to the end of the demo


def start(stack, workdir) -> dict:
    global _tv
    _tv = stack.enter_context(StandInTV(host=TV_HOST))
    return _tv.settings()


def show(kovrel, say) -> None:
    tv = _tv
    say(f"TV on {tv.host}: {tv!r}")

    tv.clear()
    ok = kovrel.js_key("Pause")
    say(f"js_key('Pause') -> {ok!r}; the TV received {tv.keys}")

    say(f"get_power_state() -> {kovrel.get_power_state()!r}")
    kovrel.js_key("Standby")
    say(f"js_key('Standby'), then get_power_state() -> {kovrel.get_power_state()!r}")
    kovrel.js_key("Standby")
    say(f"js_key('Standby') again -> {kovrel.get_power_state()!r}")

    for _ in range(2):
        before = tv.ambilight
        tv.clear()
        kovrel.ambilight_toggle()
        keys = tv.keys
        say(f"ambilight_toggle(): ambilight {_on_off(before)} -> {_on_off(tv.ambilight)}, "
            f"{len(keys)} keys: {keys[0]}, {keys[1:16].count('CursorUp')} x CursorUp, "
            f"{', '.join(keys[16:])}")

    ok = kovrel.set_volume(25)
    say(f"set_volume(25) -> {ok!r}; the TV's RenderingControl volume is now {tv.volume} of 100")
    say(f"get_volume() -> {kovrel.get_volume()!r} (of VOLUME_MAX {kovrel.VOLUME_MAX})")
    ok = kovrel.set_mute(True)
    say(f"set_mute(True) -> {ok!r}; the TV is {'muted' if tv.muted else 'not muted'}")
    say(f"get_audio_state() -> {kovrel.get_audio_state()!r}")
    kovrel.set_mute(False)
    say(f"set_mute(False), then get_mute() -> {kovrel.get_mute()!r}")

    tv.upnp_fault = "unreachable"
    say(f"with the TV's UPnP service gone: get_audio_state() -> {kovrel.get_audio_state()!r}")
    tv.upnp_fault = None


def _on_off(value: bool) -> str:
    return "On" if value else "Off"
