"""Import-time behaviour: the module itself, its settings and tables, the Supervisor token."""
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import kovrel


def run_python(code, **kwargs):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=60, **kwargs)


def test_module_is_the_extension_itself_at_top_level():
    assert kovrel.__file__.endswith(".so") or kovrel.__file__.endswith(".pyd")
    assert not hasattr(kovrel, "__path__")
    assert kovrel.__doc__.splitlines()[0] == (
        "Shared TV control module \u2014 JointSpace, UPnP, ADB, Home Assistant, throttle.")
    assert "import kovrel as kovrel_hub" in kovrel.__doc__
    assert 'js_key("Pause")' in kovrel.__doc__ and "get_volume()" in kovrel.__doc__


def test_import_works_from_any_directory(tmp_path):
    result = run_python("import kovrel; print(kovrel.__file__)", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == kovrel.__file__


def test_settings_and_tables():
    expected = {
        "JS_DEVICE_ID": "b2f0f8e5f7d9",
        "UPNP_PORT": 49153,
        "UPNP_SVC": "urn:schemas-upnp-org:service:RenderingControl:1",
        "ADB_TARGET_PORT": 5555,
        "VOLUME_MAX": 60,
        "LOUNGE_DEVICE_NAME": "Quorvin",
        "DIAL_SSDP_ST": "urn:dial-multiscreen-org:service:dial:1",
    }
    for name, value in expected.items():
        assert getattr(kovrel, name) == value, name
    assert kovrel.UPNP_ENVELOPE == (
        '<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"'
        ' s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>{body}</s:Body></s:Envelope>')
    assert kovrel.UPNP_ENVELOPE.format(body="<x/>").count("<x/>") == 1
    assert len(kovrel.APP_NAMES) == 14
    assert list(kovrel.APP_NAMES)[:2] == ["com.google.android.youtube.tv", "com.netflix.ninja"]
    assert kovrel.APP_NAMES["org.droidtv.channels"] == kovrel.APP_NAMES["org.droidtv.playtv"] == "Live TV"
    assert kovrel.SPEAKER_SOUNDS == ["knock_2.mp3", "cough_single.mp3", "throat_final2.mp3", "tongue_click.mp3",
                                     "custom_20to22.mp3", "exhale_loud.mp3", "exhale_soft.mp3"]
    import random
    import xml.etree.ElementTree
    assert kovrel._random is random and kovrel._ET is xml.etree.ElementTree
    assert kovrel.log.name == "kovrel_hub"
    assert kovrel.log.handlers == [] and kovrel.log.level == 0


def test_built_in_defaults_point_at_the_lan_and_youtube():
    # Read in a fresh process: the test fixtures have redirected this process's settings.
    result = run_python("""
        import json, kovrel
        print(json.dumps({n: getattr(kovrel, n) for n in
              ["TV_IP", "JS_AUTH_KEY", "TV_IP_CACHE", "LOUNGE_TOKENS_PATH", "LOUNGE_PAIRING_URL", "LOUNGE_BIND_URL"]}))
    """)
    values = json.loads(result.stdout)
    assert values["TV_IP"].startswith("192.168.1.")
    assert values["JS_AUTH_KEY"] == ""
    assert values["TV_IP_CACHE"] == "/share/.ha_cache/.ha_wd_tv_ip"
    assert values["LOUNGE_TOKENS_PATH"] == "/share/.ha_cache/.lounge_tokens.json"
    assert values["LOUNGE_PAIRING_URL"] == "https://www.youtube.com/api/lounge/pairing/get_lounge_token_batch"
    assert values["LOUNGE_BIND_URL"] == "https://www.youtube.com/api/lounge/bc/bind"


def test_module_body_order():
    names = [n for n in vars(kovrel) if not n.startswith("__")]
    settings = ["log", "TV_IP", "JS_DEVICE_ID", "JS_AUTH_KEY", "UPNP_PORT", "UPNP_SVC", "UPNP_ENVELOPE",
                "ADB_TARGET_PORT", "APP_NAMES", "SUPERVISOR_TOKEN", "TV_IP_CACHE", "_get_tv_ip", "_js_auth"]
    assert [n for n in names if n in settings] == settings
    order = ["_upnp_url", "VOLUME_MAX", "SPEAKER_SOUNDS", "LOUNGE_TOKENS_PATH", "LOUNGE_DEVICE_NAME",
             "LOUNGE_PAIRING_URL", "LOUNGE_BIND_URL", "DIAL_SSDP_ST", "_random", "_ET"]
    assert [n for n in names if n in order] == order
    # Operations of later subsystems, where present, stand between these settings.
    for before, name, after in [("_upnp_request", "VOLUME_MAX", "get_volume"),
                                ("speaker_play_sound", "SPEAKER_SOUNDS", "throttle_remove"),
                                ("throttle_remove", "LOUNGE_TOKENS_PATH", "_lounge_load_tokens")]:
        if before in names and after in names:
            assert names.index(before) < names.index(name) < names.index(after)


def test_import_starts_no_thread_opens_no_connection_and_writes_no_file(tmp_path):
    result = run_python("""
        import sys, threading, json
        events = []
        def hook(event, args):
            if event == "open" and args[1] is not None and any(c in str(args[1]) for c in "wax+"):
                events.append(("open for writing", str(args[0])))
            elif event in ("socket.connect", "socket.sendto", "_thread.start_new_thread",
                           "subprocess.Popen", "os.system"):
                events.append((event, repr(args)[:80]))
        before = threading.active_count()
        sys.addaudithook(hook)
        import kovrel
        print(json.dumps({"events": events, "threads": threading.active_count() - before}))
    """, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report == {"events": [], "threads": 0}
    assert list(tmp_path.iterdir()) == []


def test_import_without_token_file_leaves_an_empty_token():
    result = run_python("import kovrel; print(repr(kovrel.SUPERVISOR_TOKEN))")
    assert result.stdout.strip() == "''"


# ----------------------------------------------------------------------------------------------
# The token file sits at a fixed path, /data/.ssh/environment. To test it for real, the import
# runs in a private mount namespace whose root is a copy of this one's with a tmpfs /data.

CHROOT_IMPORT = r"""
set -e
mount --make-rprivate /
root=$(mktemp -d)
mount -t tmpfs tmpfs "$root"
for entry in /*; do
  name=${entry#/}
  if [ -L "$entry" ]; then cp -P "$entry" "$root/$name"; continue; fi
  [ -d "$entry" ] || continue
  [ "$name" = data ] && continue
  mkdir "$root/$name"
  mount --rbind "$entry" "$root/$name"
done
mkdir -p "$root/data/.ssh"
cat > "$root/data/.ssh/environment"
exec chroot "$root" "$PYTHON" -c 'import kovrel; print(repr(kovrel.SUPERVISOR_TOKEN))'
"""


def _namespace_problem():
    if os.geteuid() != 0:
        return "needs root for a private mount namespace"
    for tool in ("unshare", "mount", "chroot"):
        if shutil.which(tool) is None:
            return f"needs {tool}"
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True, timeout=30)
    if probe.returncode != 0:
        return "this machine cannot make mount namespaces: " + probe.stderr.decode(errors="replace").strip()
    return None


def import_with_token_file(content: bytes) -> str:
    problem = _namespace_problem()
    if problem:
        pytest.skip(problem)
    env = dict(os.environ, PYTHON=sys.executable)
    result = subprocess.run(["unshare", "-m", "sh", "-c", CHROOT_IMPORT], input=content, capture_output=True,
                            env=env, timeout=60)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    return result.stdout.decode().strip()


@pytest.mark.parametrize("content,token", [
    (b"SUPERVISOR_TOKEN=first\nOTHER=x\nSUPERVISOR_TOKEN=second\n", "second"),
    (b"SUPERVISOR_TOKEN=ab=cd==  \t\n", "ab=cd=="),
    (b' SUPERVISOR_TOKEN=indented\nexport SUPERVISOR_TOKEN=exported\nsupervisor_token=lower\n', ""),
    (b"SUPERVISOR_TOKEN=\n", ""),
    (b'SUPERVISOR_TOKEN="quoted"', '"quoted"'),
    (b"PATH=/bin\n", ""),
    # The reading stops at the undecodable part; what came before stays.
    (b"SUPERVISOR_TOKEN=kept\n" + b"# padding\n" * 2000 + b"\xff\xfe\n" + b"SUPERVISOR_TOKEN=lost\n", "kept"),
])
def test_supervisor_token_loaded_at_import(content, token):
    assert import_with_token_file(content) == repr(token)
