"""A simulated living room: every stand-in on loopback, kovrel pointed at them.

Each room is a module with two functions:

- ``start(stack, workdir) -> dict``: starts its stand-ins (registering their shutdown on the
  ``contextlib.ExitStack``) and returns the kovrel settings that point at them;
- ``show(kovrel, say)``: runs each of its control paths once and tells, through ``say``, what
  it did and what the simulated devices now show.
"""
from __future__ import annotations

import contextlib
import importlib
import logging
import sys
import tempfile
import time

# Rooms in the order the demo walks through them.
ROOMS = [
    "kovrel_sim.room_tv",
    "kovrel_sim.room_adb",
    "kovrel_sim.room_homeassistant",
    "kovrel_sim.room_discovery",
    "kovrel_sim.room_lounge",
    "kovrel_sim.room_pairing",
    "kovrel_sim.room_keeper",
]


def _settings_base(workdir: str) -> dict:
    # Nothing in the demo may reach the real LAN, the Supervisor or YouTube: every place kovrel
    # would go is redirected first, to loopback or to the demo's own folder.
    return {
        "TV_IP": "127.0.0.1",
        "TV_IP_CACHE": f"{workdir}/tv_ip_cache",
        "LOUNGE_TOKENS_PATH": f"{workdir}/lounge_tokens.json",
    }


def _start(stack: contextlib.ExitStack):
    import kovrel
    workdir = stack.enter_context(tempfile.TemporaryDirectory(prefix="kovrel-demo-"))
    settings = _settings_base(workdir)
    rooms = []
    for name in ROOMS:
        room = importlib.import_module(name)
        settings.update(room.start(stack, workdir))
        rooms.append(room)
    for key, value in settings.items():
        setattr(kovrel, key, value)
    return kovrel, rooms, settings


def run() -> int:
    # kovrel logs through the host's logging; show its warnings in line with the demo's output.
    handler = logging.StreamHandler(sys.stdout)
    handler.setFormatter(logging.Formatter("    log %(levelname)s: %(message)s"))
    logging.getLogger("kovrel_hub").addHandler(handler)
    with contextlib.ExitStack() as stack:
        kovrel, rooms, _ = _start(stack)
        for room in rooms:
            title = (room.__doc__ or room.__name__).strip().splitlines()[0]
            print(f"\n== {title}", flush=True)
            room.show(kovrel, lambda text: print("  " + text, flush=True))
    return 0


def serve() -> int:
    with contextlib.ExitStack() as stack:
        _, _, settings = _start(stack)
        print("Stand-ins are running. Assign these settings in your host program:")
        print("    import kovrel as kovrel_hub")
        for key, value in settings.items():
            print(f"    kovrel_hub.{key} = {value!r}")
        print("Press Ctrl-C to stop.")
        try:
            while True:
                time.sleep(3600)
        except KeyboardInterrupt:
            pass
    return 0
