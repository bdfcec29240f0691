"""A stand-in for Home Assistant as an add-on reaches it, through the Supervisor's proxy, and for
the LAN sound server the speaker fetches its sounds from.

``StandInHomeAssistant`` serves the Core REST API under "/core/api" on loopback:

- a bearer token checked on every request, as the Supervisor does ("401: Unauthorized");
- entity states with attributes, timestamps and contexts that change the way Home Assistant
  changes them (last_changed only when the state text changes);
- the services of the switch, light, input_boolean, media_player and homeassistant domains,
  with Home Assistant's argument checks: an unknown service or bad data is "400: Bad Request",
  unavailable entities are skipped, and the answer lists the states that really changed.

Fault switches make it unreachable, hang, slow, or answer wrongly while it runs.

``StandInSoundServer`` serves a fixed set of sound files under "/sounds/".
"""
from __future__ import annotations

import json
import mimetypes
import random
import re
import socket
import threading
import time
import urllib.parse
from datetime import datetime, timezone
from typing import Callable, Dict, Iterable, List, NamedTuple, Optional, Tuple, Union

from .httpserver import RecordedRequest, StandInHandler, StandInServer

API = "/core/api"
DEFAULT_TOKEN = "test-supervisor-token"
SPEAKER = "media_player.sound_pro_1264"

# The Supervisor calls Core as its own system user; changes made through the API carry its id.
SUPERVISOR_USER_ID = "5a0c6f1e9d8b4c7aa2f3e4d5c6b7a890"

FAULTS = (None, "unreachable", "hang", "slow", "500", "not_json", "empty")

# (entity id, state, attributes), in the order GET /states lists them.
DEFAULT_ENTITIES: List[Tuple[str, str, dict]] = [
    ("switch.tv_backlight", "off", {"friendly_name": "TV Backlight"}),
    ("switch.soundbar_plug", "on", {"friendly_name": "Soundbar Plug"}),
    ("switch.outlet_3", "off", {}),
    ("light.lamp", "off", {"friendly_name": "Lamp", "supported_color_modes": ["brightness"],
                           "color_mode": None, "brightness": None, "supported_features": 32}),
    ("light.ceiling", "on", {"friendly_name": "Ceiling Light", "supported_color_modes": ["brightness"],
                             "color_mode": "brightness", "brightness": 180, "supported_features": 32}),
    ("input_boolean.movie_mode", "off", {"friendly_name": "Movie Mode", "editable": True}),
    ("sensor.living_room_temperature", "21.5",
     {"friendly_name": "Living Room Temperature", "unit_of_measurement": "°C",
      "device_class": "temperature", "state_class": "measurement"}),
    (SPEAKER, "idle", {"friendly_name": "Living Room Speaker", "volume_level": 0.25,
                       "is_volume_muted": False, "supported_features": 152461}),
]

_TARGET_KEYS = {"entity_id", "device_id", "area_id", "floor_id", "label_id"}
_LIGHT_ON_KEYS = {"transition", "brightness", "brightness_pct", "brightness_step",
                  "brightness_step_pct", "color_name", "color_temp_kelvin", "hs_color", "rgb_color",
                  "xy_color", "white", "effect", "flash", "profile"}
_TOGGLE = {"turn_on": set(), "turn_off": set(), "toggle": set()}

# domain -> service -> data keys it accepts besides the target; anything else is rejected, as
# Home Assistant's service schemas reject extra keys.
SERVICES: Dict[str, Dict[str, set]] = {
    "homeassistant": _TOGGLE,
    "switch": _TOGGLE,
    "input_boolean": _TOGGLE,
    "light": {"turn_on": _LIGHT_ON_KEYS, "turn_off": {"transition", "flash"},
              "toggle": _LIGHT_ON_KEYS},
    "media_player": dict(_TOGGLE, volume_set={"volume_level"}, volume_mute={"is_volume_muted"},
                         play_media={"media_content_id", "media_content_type", "enqueue",
                                     "announce", "extra"},
                         media_stop=set()),
}
_REQUIRED = {("media_player", "volume_set"): {"volume_level"},
             ("media_player", "volume_mute"): {"is_volume_muted"},
             ("media_player", "play_media"): {"media_content_id", "media_content_type"}}

_TEXT = "text/plain; charset=utf-8"
_NOT_FOUND = (404, b"404: Not Found", _TEXT)
_NOT_ALLOWED = (405, b"405: Method Not Allowed", _TEXT)
_ENTITY_ID = re.compile(r"(?!.+__)(?!_)[\da-z_]+(?<!_)\.(?!_)[\da-z_]+(?<!_)")
_CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


class ServiceCall(NamedTuple):
    domain: str
    service: str
    data: object         # the parsed JSON body (None when there was none or it was not JSON)
    time: float          # time.monotonic() when the request arrived


class PlayedMedia(NamedTuple):
    media_content_id: str
    media_content_type: str
    time: float


class ServiceRefused(ValueError):
    """A service call Home Assistant refuses with 400 (no such service, or bad data)."""


def _now() -> str:
    return datetime.now(timezone.utc).isoformat()


def _context_id() -> str:
    """A ULID, the form of Home Assistant's context ids: 48 bits of milliseconds, 80 random."""
    n = (int(time.time() * 1000) << 80) | random.getrandbits(80)
    return "".join(_CROCKFORD[(n >> shift) & 31] for shift in range(125, -1, -5))


class Entity:
    """One entity's state as Home Assistant keeps it."""

    def __init__(self, entity_id: str, state: str, attributes: dict, user_id: Optional[str] = None):
        now = _now()
        self.entity_id, self.state, self.attributes = entity_id, state, dict(attributes)
        self.last_changed = self.last_updated = self.last_reported = now
        self.context = {"id": _context_id(), "parent_id": None, "user_id": user_id}
        self.played: List[PlayedMedia] = []     # media players: every play_media, in order

    @property
    def domain(self) -> str:
        return self.entity_id.partition(".")[0]

    def write(self, state: str, attributes: dict, user_id: Optional[str] = None) -> bool:
        """Stores a new state; True when the state or the attributes changed."""
        now = _now()
        self.last_reported = now
        if state == self.state and attributes == self.attributes:
            return False
        if state != self.state:
            self.last_changed = now
        self.state, self.attributes, self.last_updated = state, dict(attributes), now
        self.context = {"id": _context_id(), "parent_id": None, "user_id": user_id}
        return True

    def as_json(self) -> dict:
        return {"entity_id": self.entity_id, "state": self.state,
                "attributes": json.loads(json.dumps(self.attributes)),
                "last_changed": self.last_changed, "last_reported": self.last_reported,
                "last_updated": self.last_updated, "context": dict(self.context)}


def unused_loopback_port(host: str = "127.0.0.1") -> int:
    """A TCP port on loopback where nothing listens (for "Home Assistant unreachable")."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind((host, 0))
        return sock.getsockname()[1]


def unreachable_base_url() -> str:
    return f"http://127.0.0.1:{unused_loopback_port()}{API}"


# ----------------------------------------------------------------------------------------------
# Home Assistant

class _Handler(StandInHandler):
    server_version = "Python/3 aiohttp/3.9"
    sys_version = ""
    stand_in: "StandInHomeAssistant"

    def setup(self):
        super().setup()
        self.stand_in._track(self.connection, True)

    def handle(self):
        try:
            super().handle()
        except OSError:
            pass            # the client went away, or the stand-in was stopped mid-exchange

    def finish(self):
        try:
            super().finish()
        except OSError:
            pass
        self.stand_in._track(self.connection, False)

    def handle_request(self, req: RecordedRequest) -> None:
        ha = self.stand_in
        closing = ha._closing
        fault = ha._fault_for(req)
        if fault == "slow" and not closing.wait(ha.slow_delay):
            fault = None                      # held long enough: answer as usual
        if fault in ("hang", "slow") or closing.is_set():
            closing.wait()                    # until stop(), or "unreachable"
            self.close_connection = True
        elif fault == "500":
            self.reply(500, "500 Internal Server Error\n\nServer got itself in trouble")
        elif fault == "not_json":
            self.reply(200, "<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html")
        elif fault == "empty":
            self.reply(200, b"", "application/json")
        elif not ha._authorized(req.header("Authorization")):
            self.reply(401, "401: Unauthorized", _TEXT)
        else:
            self.reply(*ha._answer(req))


class StandInHomeAssistant(StandInServer):
    """Home Assistant's Core REST API behind the Supervisor's proxy, on loopback.

    Use it as a context manager, or call start() and stop(). ``base_url`` is what the module's
    HA_BASE_URL setting takes; ``settings()`` gives every setting that points a host at it.
    Tests read and change entities through ``set_state``, ``state``, ``get`` and ``remove``, and
    what arrived through ``requests``, ``recorded()`` and ``service_calls()``.
    """

    def __init__(self, token: str = DEFAULT_TOKEN,
                 entities: Optional[Iterable[Tuple[str, str, dict]]] = None, *,
                 host: str = "127.0.0.1", port: int = 0, slow_delay: float = 3.0):
        super().__init__(_Handler, host, port)
        self.token = token
        self.slow_delay = slow_delay          # seconds the "slow" fault holds each answer
        self._entities: Dict[str, Entity] = {}
        self._state_lock = threading.RLock()
        self._fault: Union[None, str, Callable[[RecordedRequest], Optional[str]]] = None
        self._closing = threading.Event()     # set while not serving: ends hung connections
        self._connections: set = set()
        self._connections_lock = threading.Lock()
        self._running = False                 # between start() and stop()
        self._serving = False                 # listening (not while "unreachable")
        self._switch = threading.RLock()      # starting, stopping, fault changes
        # Taken as Home Assistant would show them: an attribute given as None reads as null.
        for entity_id, state, attributes in DEFAULT_ENTITIES if entities is None else entities:
            self._entities[entity_id.lower()] = Entity(entity_id.lower(), str(state), attributes)

    # -- life cycle ---------------------------------------------------------------------------

    @property
    def base_url(self) -> str:
        return f"{self.url}{API}"

    def settings(self) -> Dict[str, str]:
        """The kovrel module settings that point a host at this Home Assistant."""
        return {"HA_BASE_URL": self.base_url, "SUPERVISOR_TOKEN": self.token}

    def start(self) -> "StandInHomeAssistant":
        with self._switch:
            self._running = True
            if self._fault == "unreachable":
                self._unlisten()              # the socket listens from construction on
            else:
                self._listen()
        return self

    def stop(self) -> None:
        """Stops listening and closes every open connection, hung ones included, at once."""
        with self._switch:
            self._running = False
            self._unlisten()

    def _listen(self) -> None:
        if self._serving:
            return
        if self._closing.is_set():            # listened before: bind the same port again
            self._server = type(self._server)((self.host, self.port), self._handler)
            self._closing = threading.Event()
        super().start()
        self._serving = True

    def _unlisten(self) -> None:
        if self._serving:
            super().stop()
            self._serving = False
        else:
            self._server.server_close()       # shutdown() would wait for a loop never started
        self._closing.set()
        with self._connections_lock:
            connections = list(self._connections)
        for conn in connections:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _track(self, conn, add: bool) -> None:
        with self._connections_lock:
            (self._connections.add if add else self._connections.discard)(conn)

    # -- faults -------------------------------------------------------------------------------

    @property
    def fault(self):
        """One of FAULTS, or a function of each request giving one of the per-request faults
        (all but "unreachable"). Takes effect at once on a running stand-in."""
        return self._fault

    @fault.setter
    def fault(self, value) -> None:
        if value not in FAULTS and not callable(value):
            raise ValueError(f"unknown Home Assistant fault {value!r}; one of {FAULTS}")
        with self._switch:
            self._fault = value
            if self._running:
                self._unlisten() if value == "unreachable" else self._listen()

    def _fault_for(self, req: RecordedRequest) -> Optional[str]:
        fault = self._fault
        return fault(req) if callable(fault) else fault

    def _authorized(self, authorization: Optional[str]) -> bool:
        scheme, _, token = (authorization or "").partition(" ")
        return scheme == "Bearer" and token != "" and token == self.token

    # -- entities, as tests see them ----------------------------------------------------------

    def set_state(self, entity_id: str, state: str, **attributes) -> dict:
        """Creates or changes an entity; given attributes are merged in, None removes one.

        Returns the new state object. Unlike POST /states, the other attributes stay.
        """
        entity_id = entity_id.lower()
        with self._state_lock:
            entity = self._entities.get(entity_id)
            merged = dict(entity.attributes) if entity else {}
            for key, value in attributes.items():
                if value is None:
                    merged.pop(key, None)
                else:
                    merged[key] = value
            if entity is None:
                entity = self._entities[entity_id] = Entity(entity_id, str(state), merged)
            else:
                entity.write(str(state), merged)
            return entity.as_json()

    def get(self, entity_id: str) -> Optional[dict]:
        """The state object GET /states/<entity_id> would answer, or None."""
        with self._state_lock:
            entity = self._entities.get(entity_id.lower())
            return entity.as_json() if entity else None

    def state(self, entity_id: str) -> str:
        """The state text of an entity (KeyError when there is none)."""
        with self._state_lock:
            return self._entities[entity_id.lower()].state

    def attributes(self, entity_id: str) -> dict:
        with self._state_lock:
            return dict(self._entities[entity_id.lower()].attributes)

    def remove(self, entity_id: str) -> None:
        with self._state_lock:
            self._entities.pop(entity_id.lower(), None)

    def entity_ids(self) -> List[str]:
        with self._state_lock:
            return list(self._entities)

    def played_media(self, entity_id: str = SPEAKER) -> List[PlayedMedia]:
        """What a media player was asked to play, in order."""
        with self._state_lock:
            return list(self._entities[entity_id.lower()].played)

    def service_calls(self, domain: Optional[str] = None, service: Optional[str] = None) -> List[ServiceCall]:
        """Every service request that arrived (accepted or not), in order."""
        calls = []
        for req in self.recorded("POST"):
            parts = req.path[len(API):].split("/") if req.path.startswith(API + "/") else []
            if len(parts) != 4 or parts[1] != "services":
                continue
            try:
                data = json.loads(req.body) if req.body else None
            except ValueError:
                data = None
            call = ServiceCall(parts[2], parts[3], data, req.time)
            if domain in (None, call.domain) and service in (None, call.service):
                calls.append(call)
        return calls

    # -- the API ------------------------------------------------------------------------------

    def _answer(self, req: RecordedRequest) -> Tuple[int, bytes, str]:
        """(status, body, content type) for an authorised request."""
        if req.path != API and not req.path.startswith(API + "/"):
            return _NOT_FOUND
        parts = req.path[len(API):].strip("/").split("/")
        read = req.method in ("GET", "HEAD")
        if parts == [""]:
            return _json(200, {"message": "API running."}) if read else _NOT_ALLOWED
        if parts == ["states"]:
            with self._state_lock:
                states = [entity.as_json() for entity in self._entities.values()]
            return _json(200, states) if read else _NOT_ALLOWED
        if len(parts) == 2 and parts[0] == "states" and parts[1]:
            entity_id = urllib.parse.unquote(parts[1]).lower()
            if req.method == "POST":
                return self._post_state(entity_id, req.body)
            if not read:
                return _NOT_ALLOWED
            found = self.get(entity_id)
            return _json(200, found) if found else _json(404, {"message": "Entity not found."})
        if len(parts) == 3 and parts[0] == "services":
            return self._post_service(parts[1], parts[2], req.body) if req.method == "POST" \
                else _NOT_ALLOWED
        return _NOT_FOUND

    def _post_state(self, entity_id: str, body: bytes):
        try:
            data = json.loads(body)
        except ValueError:
            return _json(400, {"message": "Invalid JSON specified."})
        if not _ENTITY_ID.fullmatch(entity_id):
            return _json(400, {"message": "Invalid entity ID specified."})
        if not isinstance(data, dict) or data.get("state") is None:
            return _json(400, {"message": "No state specified."})
        with self._state_lock:
            entity = self._entities.get(entity_id)
            attributes = data.get("attributes") or {}
            if entity is None:
                entity = self._entities[entity_id] = Entity(
                    entity_id, str(data["state"]), attributes, SUPERVISOR_USER_ID)
                status = 201
            else:
                entity.write(str(data["state"]), attributes, SUPERVISOR_USER_ID)
                status = 200
            return _json(status, entity.as_json())

    def _post_service(self, domain: str, service: str, body: bytes):
        try:
            data = json.loads(body) if body else None
        except ValueError:
            return _json(400, {"message": "Data should be valid JSON."})
        try:
            changed = self.call_service(domain, service, data)
        except ServiceRefused:
            return 400, b"400: Bad Request", _TEXT
        return _json(200, changed)

    def call_service(self, domain: str, service: str, data: Optional[dict] = None) -> List[dict]:
        """Runs a service as POST /services/<domain>/<service> does; returns the changed states.

        Raises ServiceRefused for what Home Assistant answers with 400.
        """
        args = _checked_args(domain, service, {} if data is None else data)
        changed = []
        with self._state_lock:
            for entity in self._targets(domain, data.get("entity_id") if data else None):
                if entity.state == "unavailable":
                    continue              # Home Assistant skips entities that are not available
                if service == "play_media":
                    entity.played.append(PlayedMedia(args["media_content_id"],
                                                     args["media_content_type"], time.monotonic()))
                state, attributes = _apply(entity, service, args)
                if entity.write(state, attributes, SUPERVISOR_USER_ID):
                    changed.append(entity.as_json())
        return changed

    def _targets(self, domain: str, entity_ids) -> List[Entity]:
        if entity_ids is None or entity_ids == "none":
            return []
        if entity_ids == "all":
            ids = list(self._entities)
        else:
            ids = entity_ids.split(",") if isinstance(entity_ids, str) else entity_ids
            if not isinstance(ids, list) or not all(isinstance(i, str) for i in ids):
                raise ServiceRefused("entity_id must be a string or a list of strings")
            ids = [i.strip().lower() for i in ids]
            if not all(_ENTITY_ID.fullmatch(i) for i in ids):
                raise ServiceRefused(f"invalid entity id in {ids}")
        # A call acts on entities of its own domain; "homeassistant" on any switchable one.
        wanted = set(SERVICES) - {"homeassistant"} if domain == "homeassistant" else {domain}
        found = [self._entities.get(i) for i in dict.fromkeys(ids)]
        return [e for e in found if e is not None and e.domain in wanted]


def _checked_args(domain: str, service: str, data) -> dict:
    """The service data without its target, checked and coerced as the service's schema does."""
    accepted = SERVICES.get(domain, {}).get(service)
    if accepted is None:
        raise ServiceRefused(f"service {domain}.{service} not found")
    if not isinstance(data, dict):
        raise ServiceRefused("service data must be an object")
    args = {key: value for key, value in data.items() if key not in _TARGET_KEYS}
    extra = set(args) - accepted
    missing = _REQUIRED.get((domain, service), set()) - set(args)
    if extra or missing:
        raise ServiceRefused(f"{domain}.{service}: extra keys {sorted(extra)}, missing {sorted(missing)}")
    if "volume_level" in args:
        args["volume_level"] = _number(args["volume_level"], 0, 1)
    if "is_volume_muted" in args and not isinstance(args["is_volume_muted"], bool):
        raise ServiceRefused("is_volume_muted must be a boolean")
    for key in ("media_content_id", "media_content_type"):
        if key in args:
            args[key] = str(args[key])
    if "brightness" in args:
        args["brightness"] = round(_number(args["brightness"], 0, 255))
    elif "brightness_pct" in args:
        args["brightness"] = round(_number(args["brightness_pct"], 0, 100) * 255 / 100)
    return args


def _number(value, low: float, high: float) -> float:
    # Home Assistant coerces ("0.5" is accepted) and then checks the range.
    try:
        number = float(value) if not isinstance(value, bool) else None
    except (TypeError, ValueError):
        number = None
    if number is None or not low <= number <= high:
        raise ServiceRefused(f"{value!r} is not a number in {low}..{high}")
    return number


def _is_on(entity: Entity) -> bool:
    if entity.domain == "media_player":
        return entity.state not in ("off", "standby")
    return entity.state == "on"


def _apply(entity: Entity, service: str, args: dict) -> Tuple[str, dict]:
    """The state and attributes an entity takes on from one service call."""
    state, attributes = entity.state, dict(entity.attributes)
    dimmable = entity.domain == "light" and "supported_color_modes" in attributes
    if service == "toggle":
        service = "turn_off" if _is_on(entity) else "turn_on"
    if service == "turn_on" and args.get("brightness") == 0:
        service = "turn_off"              # a light asked for brightness 0 turns off
    if service == "turn_on":
        if entity.domain != "media_player":
            state = "on"
        elif not _is_on(entity):
            state = "idle"                # a speaker that wakes up has nothing playing
        if dimmable:
            attributes.update(brightness=args.get("brightness") or attributes.get("brightness") or 255,
                              color_mode="brightness")
    elif service == "turn_off":
        state = "off"
        if dimmable:
            attributes.update(brightness=None, color_mode=None)
    elif service in ("volume_set", "volume_mute"):
        attributes.update(args)
    elif service == "play_media":
        state = "playing"
        attributes.update(media_content_id=args["media_content_id"],
                          media_content_type=args["media_content_type"])
    elif service == "media_stop":
        state = "idle"
        attributes.pop("media_content_id", None)
        attributes.pop("media_content_type", None)
    return state, attributes


def _json(status: int, value) -> Tuple[int, bytes, str]:
    # Home Assistant answers compact UTF-8 JSON, non-ASCII characters unescaped.
    return status, json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8"), \
        "application/json"


# ----------------------------------------------------------------------------------------------
# Sound server

SOUND_NAMES = ("knock_2.mp3", "cough_single.mp3", "throat_final2.mp3", "tongue_click.mp3",
               "custom_20to22.mp3", "exhale_loud.mp3", "exhale_soft.mp3")

# A quarter of a second of MPEG-1 layer III silence behind an empty ID3v2.4 tag: real audio as
# far as a player's sniffing goes, a few kilobytes in size.
SILENT_MP3 = b"ID3\x04\x00\x00\x00\x00\x00\x00" + (b"\xff\xfb\x90\xc4" + bytes(413)) * 10


class _SoundHandler(StandInHandler):
    stand_in: "StandInSoundServer"

    def handle_request(self, req: RecordedRequest) -> None:
        name = urllib.parse.unquote(req.path[len("/sounds/"):]) if req.path.startswith("/sounds/") else None
        data = self.stand_in.sounds.get(name) if name else None
        if data is None:
            self.reply(404, "404: Not Found")
        elif req.method not in ("GET", "HEAD"):
            self.reply(405, "405: Method Not Allowed")
        else:
            self.reply(200, data, mimetypes.guess_type(name)[0] or "application/octet-stream")


class StandInSoundServer(StandInServer):
    """Serves ``sounds`` (file name -> bytes) at GET /sounds/<name>; unknown names are 404."""

    def __init__(self, sounds: Optional[Dict[str, bytes]] = None, *, host: str = "127.0.0.1",
                 port: int = 0):
        super().__init__(_SoundHandler, host, port)
        self.sounds: Dict[str, bytes] = dict.fromkeys(SOUND_NAMES, SILENT_MP3) if sounds is None \
            else dict(sounds)
        self._started = False

    def start(self) -> "StandInSoundServer":
        super().start()
        self._started = True
        return self

    def stop(self) -> None:
        if self._started:
            super().stop()
        else:
            self._server.server_close()

    def settings(self) -> Dict[str, str]:
        return {"SOUND_SERVER_URL": self.url}

    def sound_url(self, name: str) -> str:
        return f"{self.url}/sounds/{name}"

    def fetched(self) -> List[str]:
        """Names of the sounds asked for with GET, in order (unknown ones too)."""
        return [urllib.parse.unquote(r.path[len("/sounds/"):]) for r in self.recorded("GET")
                if r.path.startswith("/sounds/")]
