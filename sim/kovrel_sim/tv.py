"""A stand-in for the living-room TV.

``StandInTV`` serves, on a loopback address of its own (one TV per 127.0.0.x, so several can run
at once):

- JointSpace: HTTPS on port 1926, API path "/6", HTTP digest authentication (MD5, qop "auth")
  checked against the configured user name and key. "system" is open, as on the TV, so discovery
  can probe it without credentials; everything else asks for digest authentication first.
- UPnP RenderingControl: SOAP 1.1 over HTTP, volume 0..100 and mute.
- DIAL: the device description with its "Application-URL" header, and the YouTube application
  description carrying the screen id while YouTube is in the foreground.

It keeps the state of a TV (power, ambilight, volume, mute, foreground app, the keys it received)
and records every request. Fault switches make each service unreachable, hang, slow, or answer
wrongly; they can be changed while the TV runs.
"""
from __future__ import annotations

import errno
import hashlib
import hmac
import json
import os
import re
import secrets
import socket
import threading
import uuid
import xml.etree.ElementTree as ET
from typing import Dict, List, NamedTuple, Optional, Tuple

from .httpserver import RecordedRequest, StandInHandler, StandInServer
from .tls import server_context

DEFAULT_USER = "b2f0f8e5f7d9"
DEFAULT_KEY = hashlib.sha256(b"kovrel stand-in TV").hexdigest()   # 64 lowercase hex digits
YOUTUBE_APP = "com.google.android.youtube.tv"
LAUNCHER_APP = "com.google.android.tvlauncher"

# The TV's ambilight menu: this exact run of keys flips ambilight, nothing else does.
AMBILIGHT_MENU_SEQUENCE = ("AmbilightOnOff",) + ("CursorUp",) * 15 + ("Confirm", "Back")

FAULTS = (None, "unreachable", "hang", "slow", "500", "not_json", "json_array")
DIAL_FAULTS = FAULTS + ("no_application_url",)

RC_SERVICE = "urn:schemas-upnp-org:service:RenderingControl:1"
RC_CONTROL_PATH = "/upnp/control/RenderingControl1"
SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/"
SOAP_ENC = "http://schemas.xmlsoap.org/soap/encoding/"
DIAL_NS = "urn:dial-multiscreen-org:schemas:dial"
XML_TYPE = 'text/xml; charset="utf-8"'

# Arguments of each RenderingControl action, in the order UPnP requires them.
RC_ACTIONS = {
    "GetVolume": ("InstanceID", "Channel"),
    "SetVolume": ("InstanceID", "Channel", "DesiredVolume"),
    "GetMute": ("InstanceID", "Channel"),
    "SetMute": ("InstanceID", "Channel", "DesiredMute"),
}


def free_loopback_host(port: int = 1926) -> str:
    """A loopback address where ``port`` is free, picked from this process's id, so that test
    runs in several processes at once each get TVs of their own (one TV per 127.x.y.z)."""
    pid = os.getpid()
    for k in range(250):
        host = f"127.{(pid + k) % 250 + 1}.{(pid // 250) % 250 + 1}.2"
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            probe.bind((host, port))
            return host
        except OSError:
            continue
        finally:
            probe.close()
    raise RuntimeError(f"no loopback address with port {port} free")


class KeyPress(NamedTuple):
    name: str
    time: float          # time.monotonic() when the request arrived


class SoapCall(NamedTuple):
    action: str
    args: Dict[str, str]
    time: float


# ----------------------------------------------------------------------------------------------
# Listening services

class _Service(StandInServer):
    """One service of the TV on its own port. Its listening socket can be closed and bound again
    on the same port (the TV drops off the network and comes back); recordings survive that."""

    def __init__(self, tv: "StandInTV", name: str, handler: type, port: int, tls=None):
        self.tv, self.name, self.tls_context = tv, name, tls
        self.serving = False
        self.closing = threading.Event()        # set while stopped: ends hung and idle connections
        self._connections: set = set()
        self._connections_lock = threading.Lock()
        try:
            super().__init__(handler, tv.host, port)
        except OSError as exc:
            raise _bind_error(name, tv.host, port, exc) from exc
        if tls is not None:
            self.scheme = "https"

    @property
    def fault(self) -> Optional[str]:
        return self.tv._faults[self.name]

    def start(self) -> "_Service":
        if self.closing.is_set():
            try:
                self._server = type(self._server)((self.host, self.port), self._handler)
            except OSError as exc:
                raise _bind_error(self.name, self.host, self.port, exc) from exc
            self.closing = threading.Event()
        super().start()
        self.serving = True
        return self

    def stop(self) -> None:
        """Closes the listening socket (connections are refused) and every open connection."""
        if self.serving:
            super().stop()
            self.serving = False
        else:
            self._server.server_close()
        self.closing.set()
        with self._connections_lock:
            connections = list(self._connections)
        for conn in connections:
            try:
                # The plain socket call: an SSLSocket's own shutdown would tear its TLS state
                # down under the thread that is still reading from it.
                socket.socket.shutdown(conn, socket.SHUT_RDWR)
            except OSError:
                pass

    def _track(self, conn, add: bool) -> None:
        with self._connections_lock:
            (self._connections.add if add else self._connections.discard)(conn)


def _bind_error(name: str, host: str, port: int, exc: OSError) -> RuntimeError:
    why = "the port is in use (another stand-in TV on this address?)" \
        if exc.errno == errno.EADDRINUSE else str(exc)
    return RuntimeError(f"stand-in TV: cannot listen for {name} on {host}:{port}: {why}")


class _Handler(StandInHandler):
    """Connection handling shared by the three services: TLS, connection tracking and faults."""

    server_version = "kovrel-stand-in-tv/1.0"
    sys_version = ""
    stand_in: _Service

    def setup(self):
        service = self.stand_in
        self.closing = service.closing
        self.broken = False
        if service.tls_context is not None:
            # The handshake runs in this connection's own thread, so a client that connects and
            # never speaks holds up no one else.
            self.request = service.tls_context.wrap_socket(
                self.request, server_side=True, do_handshake_on_connect=False)
        service._track(self.request, True)
        if self.closing.is_set():
            self.broken = True
        elif service.tls_context is not None:
            try:
                self.request.do_handshake()
            except OSError:
                self.broken = True
        super().setup()

    def handle(self):
        if self.broken:
            return
        try:
            super().handle()
        except OSError:
            pass            # the client went away, or the TV was stopped mid-exchange

    def finish(self):
        try:
            super().finish()
        except OSError:
            pass
        self.stand_in._track(self.request, False)
        if self.stand_in.tls_context is not None:
            self.request.close()

    def withheld(self) -> bool:
        """Applies "hang" and "slow"; True when the request is to go unanswered."""
        fault = self.stand_in.fault
        if fault == "hang":
            self.closing.wait()
        elif fault != "slow" or not self.closing.wait(self.stand_in.tv.slow_delay):
            return False
        self.close_connection = True
        return True

    def answered_wrongly(self) -> bool:
        """Applies "500", "not_json" and "json_array"; True when that answer was sent."""
        fault = self.stand_in.fault
        if fault == "500":
            self.reply_500()
        elif fault == "not_json":
            self.reply(200, "<html><body>Please wait...</body></html>", "text/html")
        elif fault == "json_array":
            self.reply(200, "[]", "application/json")
        else:
            return False
        return True

    def reply_500(self) -> None:
        self.reply(500, "Internal Server Error")

    def reply_json(self, status: int, value) -> None:
        self.reply(status, json.dumps(value), "application/json")


# ----------------------------------------------------------------------------------------------
# JointSpace

_AUTH_PARAM = re.compile(r'(\w+)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^\s,]*))')


def _md5(text: str) -> str:
    return hashlib.md5(text.encode("utf-8")).hexdigest()


class _Digest:
    """HTTP digest authentication (MD5, qop "auth") as the TV checks it."""

    def __init__(self, realm: str):
        self.realm = realm
        self.opaque = secrets.token_hex(16)
        self._nonces: set = set()
        self._lock = threading.Lock()

    def challenge(self) -> str:
        nonce = secrets.token_hex(16)
        with self._lock:
            self._nonces.add(nonce)
        return (f'Digest realm="{self.realm}", nonce="{nonce}", opaque="{self.opaque}", '
                f'qop="auth", algorithm=MD5')

    def verify(self, method: str, uri: str, authorization: Optional[str], user: str, key: str) -> bool:
        scheme, _, params = (authorization or "").partition(" ")
        if scheme.lower() != "digest":
            return False
        fields = {m.group(1).lower(): m.group(2) if m.group(2) is not None else m.group(3)
                  for m in _AUTH_PARAM.finditer(params)}
        with self._lock:
            known_nonce = fields.get("nonce") in self._nonces
        if not (known_nonce and fields.get("username") == user and fields.get("realm") == self.realm
                and fields.get("uri") == uri and fields.get("opaque") == self.opaque
                and fields.get("qop") == "auth" and fields.get("algorithm", "MD5").upper() == "MD5"
                and fields.get("nc") and fields.get("cnonce")):
            return False
        ha1 = _md5(f"{user}:{self.realm}:{key}")
        ha2 = _md5(f"{method}:{uri}")
        expected = _md5(f"{ha1}:{fields['nonce']}:{fields['nc']}:{fields['cnonce']}:auth:{ha2}")
        return hmac.compare_digest(expected, (fields.get("response") or "").lower())


class _JointSpaceHandler(_Handler):
    def handle_request(self, req: RecordedRequest) -> None:
        if self.withheld():
            return
        tv = self.stand_in.tv
        resource = req.path[len("/6/"):] if req.path.startswith("/6/") else None
        if resource not in tv.public_resources and not tv._digest.verify(
                self.command, self.path, req.header("Authorization"), tv.user, tv.key):
            self.reply(401, "Unauthorized", headers=[("WWW-Authenticate", tv._digest.challenge())])
            return
        if self.answered_wrongly():
            return
        if resource is None:
            self.reply(404, "Not Found")
        elif self.command in ("GET", "HEAD"):
            found, value = tv._read_resource(resource)
            if found:
                self.reply_json(200, value)
            else:
                self.reply(404, "Not Found")
        elif self.command == "POST":
            try:
                data = json.loads(req.body)
            except ValueError:
                self.reply(400, "Bad Request: body is not JSON")
                return
            self.reply(*tv._write_resource(resource, data, req.time))
        else:
            self.reply(405, "Method Not Allowed")


# ----------------------------------------------------------------------------------------------
# UPnP RenderingControl

class _UPnPError(Exception):
    def __init__(self, code: int, description: str):
        super().__init__(description)
        self.code, self.description = code, description


def _soap_envelope(inner: str) -> str:
    return (f'<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="{SOAP_ENV}" '
            f's:encodingStyle="{SOAP_ENC}"><s:Body>{inner}</s:Body></s:Envelope>')


def _soap_fault(code: int, description: str) -> str:
    return _soap_envelope(
        "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
        '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0">'
        f"<errorCode>{code}</errorCode><errorDescription>{description}</errorDescription>"
        "</UPnPError></detail></s:Fault>")


def _parse_soap(soap_action: Optional[str], body: bytes) -> Tuple[str, Dict[str, str]]:
    service, _, action = (soap_action or "").strip().strip('"').rpartition("#")
    if service != RC_SERVICE or action not in RC_ACTIONS:
        raise _UPnPError(401, "Invalid Action")
    try:
        root = ET.fromstring(body)
    except ET.ParseError:
        raise _UPnPError(402, "Invalid Args") from None
    soap_body = root.find(f"{{{SOAP_ENV}}}Body") if root.tag == f"{{{SOAP_ENV}}}Envelope" else None
    if soap_body is None or len(soap_body) != 1 or soap_body[0].tag != f"{{{RC_SERVICE}}}{action}":
        raise _UPnPError(401, "Invalid Action")
    call = soap_body[0]
    if tuple(child.tag for child in call) != RC_ACTIONS[action]:
        raise _UPnPError(402, "Invalid Args")
    args = {child.tag: child.text or "" for child in call}
    if args["InstanceID"] != "0":
        raise _UPnPError(702, "Invalid InstanceID")
    if args["Channel"] != "Master":
        raise _UPnPError(600, "Argument Value Invalid")
    return action, args


class _RenderingControlHandler(_Handler):
    def handle_request(self, req: RecordedRequest) -> None:
        if self.withheld() or self.answered_wrongly():
            return
        if req.path != RC_CONTROL_PATH:
            self.reply(404, "Not Found")
            return
        if self.command != "POST":
            self.reply(405, "Method Not Allowed")
            return
        try:
            action, args = _parse_soap(req.header("SOAPAction"), req.body)
            out = self.stand_in.tv._rendering_control(action, args, req.time)
        except _UPnPError as err:
            self.reply(500, _soap_fault(err.code, err.description), XML_TYPE, [("EXT", "")])
            return
        self.reply(200, _soap_envelope(
            f'<u:{action}Response xmlns:u="{RC_SERVICE}">{out}</u:{action}Response>'),
            XML_TYPE, [("EXT", "")])

    def reply_500(self) -> None:
        self.reply(500, _soap_fault(501, "Action Failed"), XML_TYPE)


# ----------------------------------------------------------------------------------------------
# DIAL

class _DialHandler(_Handler):
    def handle_request(self, req: RecordedRequest) -> None:
        if self.withheld() or self.answered_wrongly():
            return
        tv = self.stand_in.tv
        if req.path not in ("/dd.xml", "/apps/YouTube"):
            self.reply(404, "Not Found")
        elif self.command not in ("GET", "HEAD"):
            self.reply(405, "Method Not Allowed")
        elif req.path == "/dd.xml":
            headers = [] if self.stand_in.fault == "no_application_url" \
                else [("Application-URL", tv.apps_url)]
            self.reply(200, tv._device_description(), XML_TYPE, headers)
        elif tv.foreground_app == YOUTUBE_APP:
            self.reply(200, tv._youtube_description(), XML_TYPE)
        else:
            self.reply(404, "Not Found")


# ----------------------------------------------------------------------------------------------
# The TV

class _FaultSwitch:
    """A fault attribute of the TV; assigning it takes effect at once on a running TV."""

    def __init__(self, service: str, allowed: tuple):
        self.service, self.allowed = service, allowed

    def __get__(self, tv, owner=None):
        return self if tv is None else tv._faults[self.service]

    def __set__(self, tv, value) -> None:
        if value not in self.allowed:
            raise ValueError(f"unknown {self.service} fault {value!r}; one of {self.allowed}")
        tv._set_fault(self.service, value)


class StandInTV:
    """The TV: JointSpace (HTTPS, digest), UPnP RenderingControl and DIAL on one loopback address.

    Use it as a context manager, or call start() and stop(). Ports and URLs are known once it has
    started; ``settings()`` gives the module settings that point a host at it.
    """

    fault = _FaultSwitch("jointspace", FAULTS)
    upnp_fault = _FaultSwitch("upnp", FAULTS)
    dial_fault = _FaultSwitch("dial", DIAL_FAULTS)

    def __init__(self, host: str = "127.0.0.2", port: int = 1926, *, user: str = DEFAULT_USER,
                 key: str = DEFAULT_KEY, upnp_port: int = 0, dial_port: int = 0,
                 name: str = "Living Room TV", power: str = "On", ambilight: bool = True,
                 volume: int = 33, muted: bool = False, foreground_app: str = LAUNCHER_APP,
                 screen_id: Optional[str] = None, slow_delay: float = 2.0):
        self.host, self.port, self.upnp_port, self.dial_port = host, port, upnp_port, dial_port
        self.user, self.key, self.name = user, key, name
        self.power = power                    # "On", "Standby", or any state word
        self.ambilight = ambilight
        self.volume = volume                  # RenderingControl scale, 0..100
        self.muted = muted
        self.foreground_app = foreground_app  # package name; YouTube exposes the DIAL screen id
        self.screen_id = screen_id or hashlib.sha1(f"screen {host}".encode()).hexdigest()[:26]
        self.slow_delay = slow_delay          # seconds the "slow" fault holds each answer
        self.udn = "uuid:" + str(uuid.uuid5(uuid.NAMESPACE_URL, f"kovrel-stand-in-tv://{host}"))
        # JSON resources a host may GET under "/6/"; they shadow the live "powerstate" and
        # "ambilight/power", so a test can make the TV answer those oddly.
        self.resources: Dict[str, object] = {
            "system": {"name": name, "country": "Netherlands", "menulanguage": "English",
                       "api_version": {"Major": 6, "Minor": 2, "Patch": 0}},
            "audio/volume": {"muted": False, "current": 20, "min": 0, "max": 60},
        }
        self.public_resources = {"system"}    # answered without authentication
        self.key_presses: List[KeyPress] = []
        self.soap_calls: List[SoapCall] = []  # RenderingControl actions accepted
        self.jointspace: Optional[_Service] = None
        self.upnp: Optional[_Service] = None
        self.dial: Optional[_Service] = None
        self._faults: Dict[str, Optional[str]] = {"jointspace": None, "upnp": None, "dial": None}
        self._digest = _Digest("JointSpace")
        self._menu_step = 0
        self._lock = threading.Lock()         # TV state
        self._switch = threading.RLock()      # starting, stopping, fault changes
        self._running = False

    # -- life cycle ---------------------------------------------------------------------------

    def start(self) -> "StandInTV":
        with self._switch:
            if self._running:
                return self
            if self.jointspace is None:
                self._create_services()
            for service in self._services():
                if service.fault == "unreachable":
                    service.stop()
                else:
                    service.start()
            self._running = True
        return self

    def _create_services(self) -> None:
        made: List[_Service] = []
        try:
            made.append(_Service(self, "jointspace", _JointSpaceHandler, self.port, server_context()))
            made.append(_Service(self, "upnp", _RenderingControlHandler, self.upnp_port))
            made.append(_Service(self, "dial", _DialHandler, self.dial_port))
        except BaseException:
            for service in made:
                service.stop()
            raise
        self.jointspace, self.upnp, self.dial = made
        self.port, self.upnp_port, self.dial_port = (s.port for s in made)

    def stop(self) -> None:
        """Stops every service; hung and idle connections are closed at once."""
        with self._switch:
            if self.jointspace is not None:
                for service in self._services():
                    service.stop()
            self._running = False

    def __enter__(self) -> "StandInTV":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def _services(self) -> List[_Service]:
        return [self.jointspace, self.upnp, self.dial]

    def _set_fault(self, service_name: str, value: Optional[str]) -> None:
        with self._switch:
            self._faults[service_name] = value
            if not self._running:
                return
            service = getattr(self, service_name)
            if value == "unreachable":
                service.stop()
            elif not service.serving:
                service.start()

    # -- what tests read ----------------------------------------------------------------------

    @property
    def keys(self) -> List[str]:
        """Names of the keys received, in order."""
        with self._lock:
            return [press.name for press in self.key_presses]

    def settings(self) -> Dict[str, object]:
        """The kovrel module settings that point a host at this TV."""
        return {"TV_IP": self.host, "UPNP_PORT": self.upnp_port,
                "JS_DEVICE_ID": self.user, "JS_AUTH_KEY": self.key}

    def clear(self) -> None:
        """Forgets the recorded requests, key presses and SOAP calls (the TV's state stays)."""
        with self._lock:
            self.key_presses.clear()
            self.soap_calls.clear()
            self._menu_step = 0
        if self.jointspace is not None:
            for service in self._services():
                service.clear()

    @property
    def js_url(self) -> str:
        return f"https://{self.host}:{self.port}/6"

    @property
    def upnp_url(self) -> str:
        return f"http://{self.host}:{self.upnp_port}{RC_CONTROL_PATH}"

    @property
    def dial_location(self) -> str:
        return f"http://{self.host}:{self.dial_port}/dd.xml"

    @property
    def apps_url(self) -> str:
        return f"http://{self.host}:{self.dial_port}/apps/"

    def __repr__(self) -> str:
        return (f"<StandInTV {self.host} js:{self.port} upnp:{self.upnp_port} dial:{self.dial_port}"
                f" power={self.power} ambilight={'On' if self.ambilight else 'Off'}>")

    # -- the TV's working ---------------------------------------------------------------------

    def _read_resource(self, name: str) -> Tuple[bool, object]:
        with self._lock:
            if name in self.resources:
                return True, self.resources[name]
            if name == "powerstate":
                return True, {"powerstate": self.power}
            if name == "ambilight/power":
                return True, {"power": "On" if self.ambilight else "Off"}
        return False, None

    def _write_resource(self, name: str, data, at: float) -> Tuple[int, str]:
        with self._lock:
            if name == "input/key":
                if not isinstance(data, dict) or not isinstance(data.get("key"), str):
                    return 400, 'Bad Request: expected {"key": name}'
                self._press(data["key"], at)
            elif name == "powerstate":
                if not isinstance(data, dict) or not isinstance(data.get("powerstate"), str):
                    return 400, 'Bad Request: expected {"powerstate": state}'
                self.power = data["powerstate"]
            elif name in self.resources:
                current = self.resources[name]
                if isinstance(current, dict) and isinstance(data, dict):
                    current.update(data)
                else:
                    self.resources[name] = data
            else:
                return 404, "Not Found"
        return 200, ""

    def _press(self, key: str, at: float) -> None:
        self.key_presses.append(KeyPress(key, at))
        sequence = AMBILIGHT_MENU_SEQUENCE
        # The opening key appears nowhere else in the sequence, so a mismatch restarts the match
        # from scratch (or from that key).
        if key == sequence[self._menu_step]:
            self._menu_step += 1
        else:
            self._menu_step = 1 if key == sequence[0] else 0
        if self._menu_step == len(sequence):
            self.ambilight = not self.ambilight
            self._menu_step = 0
        if key == "Standby":
            self.power = "Standby" if self.power == "On" else "On"

    def _rendering_control(self, action: str, args: Dict[str, str], at: float) -> str:
        with self._lock:
            if action == "SetVolume":
                value = args["DesiredVolume"]
                if not re.fullmatch(r"[0-9]+", value):
                    raise _UPnPError(600, "Argument Value Invalid")
                if int(value) > 100:
                    raise _UPnPError(601, "Argument Value Out of Range")
                self.volume = int(value)
            elif action == "SetMute":
                if args["DesiredMute"] not in ("0", "1"):
                    raise _UPnPError(600, "Argument Value Invalid")
                self.muted = args["DesiredMute"] == "1"
            self.soap_calls.append(SoapCall(action, args, at))
            if action == "GetVolume":
                return f"<CurrentVolume>{self.volume}</CurrentVolume>"
            if action == "GetMute":
                return f"<CurrentMute>{int(self.muted)}</CurrentMute>"
            return ""

    def _device_description(self) -> str:
        return ('<?xml version="1.0" encoding="utf-8"?>'
                '<root xmlns="urn:schemas-upnp-org:device-1-0">'
                "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
                "<deviceType>urn:dial-multiscreen-org:device:dial:1</deviceType>"
                f"<friendlyName>{_xml_text(self.name)}</friendlyName>"
                "<manufacturer>kovrel</manufacturer><modelName>Stand-in TV</modelName>"
                f"<UDN>{self.udn}</UDN><serviceList><service>"
                "<serviceType>urn:dial-multiscreen-org:service:dial:1</serviceType>"
                "<serviceId>urn:dial-multiscreen-org:serviceId:dial</serviceId>"
                "<SCPDURL>/dial.xml</SCPDURL><controlURL>/apps/</controlURL>"
                "<eventSubURL></eventSubURL></service></serviceList></device></root>")

    def _youtube_description(self) -> str:
        return ('<?xml version="1.0" encoding="UTF-8"?>'
                f'<service xmlns="{DIAL_NS}" dialVer="2.1"><name>YouTube</name>'
                '<options allowStop="true"/><state>running</state>'
                f"<additionalData><screenId>{_xml_text(self.screen_id)}</screenId></additionalData>"
                "</service>")


def _xml_text(text: str) -> str:
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
