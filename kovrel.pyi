"""Shared TV control module — JointSpace, UPnP, ADB, Home Assistant, throttle."""

import logging
import random as _random_module
import xml.etree.ElementTree as _ET_module
from typing import Any, Dict, List, Optional, Tuple

import requests.auth

log: logging.Logger
TV_IP: str
JS_DEVICE_ID: str
JS_AUTH_KEY: str
UPNP_PORT: int
UPNP_SVC: str
UPNP_ENVELOPE: str
ADB_TARGET_PORT: int
APP_NAMES: Dict[str, str]
SUPERVISOR_TOKEN: str
TV_IP_CACHE: str

def _get_tv_ip() -> str: ...
def _js_auth() -> requests.auth.HTTPDigestAuth: ...
def _js_base(ip: Optional[str] = None) -> str: ...
def _adb_target(ip: Optional[str] = None) -> str: ...
def _upnp_url(ip: Optional[str] = None) -> str: ...
def adb_connect(ip: Optional[str] = None) -> bool: ...
def adb_screenshot(output_path: str = "/tmp/tv_screen.png", ip: Optional[str] = None) -> Optional[str]: ...
def adb_get_current_app(
    ip: Optional[str] = None,
) -> Tuple[Optional[str], Optional[str], Optional[Dict[str, Any]]]: ...
def adb_launch_app(package: str, ip: Optional[str] = None) -> bool: ...
def throttle_apply(tv_ip: Optional[str] = None, bandwidth_kbps: int = 5000) -> bool: ...

VOLUME_MAX: int

def discover_tv(timeout: float = 5.0) -> Optional[str]: ...

HA_BASE_URL: str
SOUND_SERVER_URL: str
SPEAKER_ENTITY: str

def ha_api(method: str, path: str, data: Optional[Dict[str, Any]] = None) -> Optional[Any]: ...
def ha_get_device_states(device_list: List[str]) -> List[Tuple[str, str, str]]: ...
def ha_switch_toggle(entity_id: str) -> bool: ...
def ha_switch_flicker(entity_id: str, duration: float) -> None: ...
def _ha_api_fast(method: str, path: str, data: Optional[Dict[str, Any]] = None) -> Optional[Any]: ...
def speaker_play_sound(sound_file: str, volume: float = 0.3) -> bool: ...

SPEAKER_SOUNDS: List[str]

def throttle_remove() -> bool: ...

LOUNGE_TOKENS_PATH: str
LOUNGE_DEVICE_NAME: str
LOUNGE_PAIRING_URL: str
LOUNGE_BIND_URL: str
DIAL_SSDP_ST: str
_random = _random_module
_ET = _ET_module
