"""Home Assistant through the Supervisor: device states, a toggle, a flicker and a speaker sound.

The stand-in Home Assistant serves the Core API on loopback with the default living-room
entities; the stand-in sound server holds the speaker's sound files.
"""
from __future__ import annotations

import contextlib

from .homeassistant import SPEAKER, StandInHomeAssistant, StandInSoundServer

LAMP = "light.lamp"
BACKLIGHT = "switch.tv_backlight"
SHOWN = ["switch.tv_backlight", "switch.soundbar_plug", "light.lamp", "sensor.living_room_temperature", SPEAKER]

_room: dict = {}


def start(stack: contextlib.ExitStack, workdir: str) -> dict:
    ha = stack.enter_context(StandInHomeAssistant())
    sounds = stack.enter_context(StandInSoundServer())
    _room.update(ha=ha, sounds=sounds)
    return {**ha.settings(), **sounds.settings()}


def show(kovrel, say) -> None:
    ha: StandInHomeAssistant = _room["ha"]

    say("ha_get_device_states:")
    for entity_id, name, state in kovrel.ha_get_device_states(SHOWN):
        say(f"  {entity_id:<34} {name!r:<28} {state}")

    before = ha.state(LAMP)
    sent = kovrel.ha_switch_toggle(LAMP)
    say(f"ha_switch_toggle({LAMP!r}) -> {sent}: the lamp went from {before!r} to {ha.state(LAMP)!r}")

    ha.clear()
    kovrel.ha_switch_flicker(BACKLIGHT, 0.5)
    calls = ha.service_calls()
    steps = ", ".join(f"{c.domain}.{c.service}" for c in calls)
    gap = calls[-1].time - calls[0].time if len(calls) == 2 else float("nan")
    say(f"ha_switch_flicker({BACKLIGHT!r}, 0.5): {steps}, {gap:.2f} s apart; "
        f"the backlight is {ha.state(BACKLIGHT)!r} again")

    ha.clear()
    sent = kovrel.speaker_play_sound("knock_2.mp3")
    played = ha.played_media()
    say(f"speaker_play_sound('knock_2.mp3') -> {sent}: the speaker is {ha.state(SPEAKER)!r} at volume "
        f"{ha.attributes(SPEAKER).get('volume_level')}, playing {played[-1].media_content_id if played else None}")

    ha.clear()
    refused = kovrel.ha_switch_toggle("../../host/reboot")
    say(f"ha_switch_toggle('../../host/reboot') -> {refused}, requests sent: {len(ha.requests)}")

    say("The stand-in's entities now:")
    for entity_id in ha.entity_ids():
        entity = ha.get(entity_id)
        extras = {k: v for k, v in entity["attributes"].items()
                  if k in ("brightness", "volume_level", "media_content_id")}
        say(f"  {entity_id:<34} {entity['state']:<12} {extras if extras else ''}".rstrip())
