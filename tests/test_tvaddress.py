"""The TV's address (cache file first, then TV_IP) and the endpoints built from it."""
import logging
import os

import pytest

import kovrel


@pytest.mark.parametrize("content,expected", [
    ("10.0.0.7\n", "10.0.0.7"),
    ("  tv.local \r\n", "tv.local"),
    ("10.0.0.7\n10.0.0.8\n", "10.0.0.7\n10.0.0.8"),  # no line syntax: the whole text is the address
])
def test_cached_address_wins_and_is_written_into_tv_ip(tv_ip_cache, content, expected):
    kovrel.TV_IP = "10.9.9.9"
    tv_ip_cache.write_text(content)
    assert kovrel._get_tv_ip() == expected
    assert kovrel.TV_IP == expected


@pytest.mark.parametrize("setup", ["absent", "blank", "unreadable", "undecodable", "directory", "not a path"])
def test_without_a_usable_cache_file_tv_ip_stands_silently(tv_ip_cache, setup, caplog, monkeypatch):
    if setup == "blank":
        tv_ip_cache.write_text("  \n\t\n")
    elif setup == "unreadable":
        tv_ip_cache.write_text("10.0.0.7")
        monkeypatch.setattr("builtins.open", lambda *a, **k: (_ for _ in ()).throw(PermissionError(13, "denied")))
    elif setup == "undecodable":
        tv_ip_cache.write_bytes(b"\xff\xfe\xfa")
    elif setup == "directory":
        tv_ip_cache.mkdir()
    elif setup == "not a path":
        kovrel.TV_IP_CACHE = None
    kovrel.TV_IP = "10.9.9.9"
    with caplog.at_level(logging.DEBUG, logger="kovrel_hub"):
        assert kovrel._get_tv_ip() == "10.9.9.9"
    assert caplog.records == []


def test_cache_file_is_read_anew_and_emptying_it_keeps_the_last_address(tv_ip_cache):
    tv_ip_cache.write_text("10.0.0.1")
    assert kovrel._get_tv_ip() == "10.0.0.1"
    tv_ip_cache.write_text("10.0.0.2")
    assert kovrel._get_tv_ip() == "10.0.0.2"
    os.remove(tv_ip_cache)
    assert kovrel._get_tv_ip() == "10.0.0.2"
    kovrel.TV_IP = "10.0.0.3"
    assert kovrel._js_base() == "https://10.0.0.3:1926/6"


def test_endpoints(tv_ip_cache):
    kovrel.TV_IP = "10.0.0.3"
    assert kovrel._js_base("1.2.3.4") == "https://1.2.3.4:1926/6"
    assert kovrel._js_base("") == "https://10.0.0.3:1926/6"
    assert kovrel._adb_target() == "10.0.0.3:5555"
    assert kovrel._upnp_url("1.2.3.4") == "http://1.2.3.4:49153/upnp/control/RenderingControl1"
    kovrel.ADB_TARGET_PORT = 5556
    kovrel.UPNP_PORT = 40000
    try:
        assert kovrel._adb_target("1.2.3.4") == "1.2.3.4:5556"
        assert kovrel._upnp_url() == "http://10.0.0.3:40000/upnp/control/RenderingControl1"
    finally:
        kovrel.ADB_TARGET_PORT = 5555
        kovrel.UPNP_PORT = 49153
    tv_ip_cache.write_text("10.0.0.9")
    assert kovrel._upnp_url() == "http://10.0.0.9:49153/upnp/control/RenderingControl1"
    # Addresses are text, not checked; any code point goes through unchanged.
    assert kovrel._js_base("t\u00e9l\u00e9\udcff") == "https://t\u00e9l\u00e9\udcff:1926/6"


def test_builders_resolve_through_the_modules_current_get_tv_ip(monkeypatch):
    monkeypatch.setattr(kovrel, "_get_tv_ip", lambda: "10.1.1.1")
    assert kovrel._js_base() == "https://10.1.1.1:1926/6"
    assert kovrel._adb_target(None) == "10.1.1.1:5555"


def test_js_auth_reads_the_credentials_at_each_call(monkeypatch):
    import requests.auth
    monkeypatch.setattr(kovrel, "JS_AUTH_KEY", "k" * 64)
    auth = kovrel._js_auth()
    assert isinstance(auth, requests.auth.HTTPDigestAuth)
    assert (auth.username, auth.password) == ("b2f0f8e5f7d9", "k" * 64)
    monkeypatch.setattr(kovrel, "JS_DEVICE_ID", "other")
    assert kovrel._js_auth().username == "other"
    assert kovrel._js_auth() is not kovrel._js_auth()
