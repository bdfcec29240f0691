"""RenderingControl volume and mute, against the stand-in TV's SOAP service over real HTTP."""
import logging
import urllib.request

import pytest

import kovrel

SVC = "urn:schemas-upnp-org:service:RenderingControl:1"


@pytest.fixture
def answers(monkeypatch):
    """Makes _upnp_request answer with the given text, recording what it was asked."""
    asked = []

    def answer_with(text):
        monkeypatch.setattr(kovrel, "_upnp_request",
                            lambda action, body, ip=None: asked.append((action, body, ip)) or text)
        return asked
    return answer_with


def test_set_volume_posts_the_soap_action_and_the_tv_reads_back(tv, debug_log):
    assert kovrel.set_volume(25) is True
    assert tv.volume == 42
    (request,) = tv.upnp.recorded()
    assert request.method == "POST" and request.path == "/upnp/control/RenderingControl1"
    assert request.header("SOAPAction") == f'"{SVC}#SetVolume"'
    assert request.header("Content-Type") == 'text/xml; charset="utf-8"'
    inner = (f'<u:SetVolume xmlns:u="{SVC}"><InstanceID>0</InstanceID><Channel>Master</Channel>'
             "<DesiredVolume>42</DesiredVolume></u:SetVolume>")
    assert request.body == kovrel.UPNP_ENVELOPE.format(body=inner).encode("utf-8")
    assert kovrel.get_volume() == 25
    assert debug_log() == []


def test_every_native_volume_round_trips(tv):
    for vol in range(kovrel.VOLUME_MAX + 1):
        assert kovrel.set_volume(vol) is True
        assert kovrel.get_volume() == vol, f"TV holds {tv.volume}"


@pytest.mark.parametrize("vol,sent", [(-3, 0), (0, 0), (1, 2), (25, 42), (30, 50), (59, 98),
                                      (60, 100), (200, 100), (10**30, 100)])
def test_set_volume_clamps_and_rescales(tv, vol, sent):
    assert kovrel.set_volume(vol) is True
    assert tv.soap_calls[-1].args["DesiredVolume"] == str(sent)


@pytest.mark.parametrize("upnp,native", [(0, 0), (2, 1), (42, 25), (99, 59), (100, 60), (150, 90)])
def test_get_volume_rescales_without_clamping(tv, upnp, native):
    tv.volume = upnp
    assert kovrel.get_volume() == native


def test_volume_scale_is_read_at_each_call(tv, monkeypatch):
    monkeypatch.setattr(kovrel, "VOLUME_MAX", 100)
    kovrel.set_volume(25)
    assert tv.volume == 25
    monkeypatch.setattr(kovrel, "VOLUME_MAX", 0)
    with pytest.raises(ZeroDivisionError):
        kovrel.set_volume(25)
    assert len(tv.upnp.recorded()) == 1


@pytest.mark.parametrize("text,volume", [
    ("<CurrentVolume>42</CurrentVolume>", 25),
    ("<x><CurrentVolume>42</CurrentVolume><CurrentVolume>0</CurrentVolume></x>", 25),   # first match
    ("<CurrentVolume>\u0664\u0662</CurrentVolume>", 25),   # the host's \d and int(): Arabic-Indic 42
    ("<currentvolume>42</currentvolume>", None),
    ("<CurrentVolume> 42</CurrentVolume>", None),
    ("<CurrentVolume>-4</CurrentVolume>", None),
    ("", None),
    (None, None),
])
def test_get_volume_reads_the_first_current_volume_element(answers, text, volume, debug_log):
    asked = answers(text)
    assert kovrel.get_volume(ip="127.0.0.9") == volume
    (action, body, ip), = asked
    assert (action, ip) == ("GetVolume", "127.0.0.9")
    assert body == (f'<u:GetVolume xmlns:u="{SVC}"><InstanceID>0</InstanceID>'
                    "<Channel>Master</Channel></u:GetVolume>")
    assert debug_log() == []


@pytest.mark.parametrize("digits", ["9" * 400, "9" * 5000])
def test_a_volume_too_large_to_convert_is_a_failure_not_an_exception(answers, debug_log, digits):
    answers(f"<CurrentVolume>{digits}</CurrentVolume>")
    assert kovrel.get_volume() is None
    (record,) = debug_log()
    assert (record.msg, record.args[0]) == ("UPnP %s failed: %s", "GetVolume")


@pytest.mark.parametrize("text,muted", [
    ("<CurrentMute>1</CurrentMute>", True),
    ("<CurrentMute>0</CurrentMute>", False),
    ("<CurrentMute>2</CurrentMute>", False),
    ("<CurrentMute>01</CurrentMute>", False),
    ("<CurrentMute>\u0661</CurrentMute>", False),
    ("<CurrentMute>true</CurrentMute>", None),
    ("<Mute>1</Mute>", None),
    (None, None),
])
def test_get_mute_is_true_only_for_the_digit_one(answers, text, muted):
    asked = answers(text)
    assert kovrel.get_mute() is muted
    assert asked[0][0] == "GetMute" and asked[0][1].endswith("<Channel>Master</Channel></u:GetMute>")


@pytest.mark.parametrize("muted,sent", [(True, "1"), (False, "0"), ([], "0"), ("no", "1")])
def test_set_mute_follows_the_truth_of_its_argument(tv, muted, sent):
    tv.muted = sent == "0"
    assert kovrel.set_mute(muted) is True
    assert tv.soap_calls[-1].args["DesiredMute"] == sent
    assert kovrel.get_mute() is (sent == "1")


@pytest.mark.parametrize("call,result,action", [
    (lambda: kovrel.set_mute(True), False, "SetMute"),
    (lambda: kovrel.set_volume(10), False, "SetVolume"),
    (lambda: kovrel.get_volume(), None, "GetVolume"),
    (lambda: kovrel.get_mute(), None, "GetMute"),
    (lambda: kovrel._upnp_request("GetVolume", "<u:GetVolume/>"), None, "GetVolume"),
])
@pytest.mark.parametrize("fault", ["500", "unreachable"])
def test_request_failures_are_one_debug_line_and_the_failure_result(tv, debug_log, fault, call, result, action):
    tv.upnp_fault = fault
    assert call() is result
    (record,) = debug_log()
    assert (record.levelno, record.msg, record.args[0]) == (logging.DEBUG, "UPnP %s failed: %s", action)


def test_an_answer_that_is_not_soap_lacks_the_element_and_is_not_logged(tv, debug_log):
    tv.upnp_fault = "not_json"     # 200 with an HTML page
    assert (kovrel.get_volume(), kovrel.get_mute()) == (None, None)
    # The setters ask only that the TV accepted the request.
    assert (kovrel.set_volume(5), kovrel.set_mute(False)) == (True, True)
    assert debug_log() == []


def test_a_malformed_action_gets_a_soap_fault(tv, debug_log):
    assert kovrel._upnp_request("SetVolume", "<u:SetVolume/>") is None
    assert "HTTP Error 500" in str(debug_log()[0].args[1])
    assert tv.soap_calls == []


def test_upnp_request_returns_the_answer_text(tv):
    text = kovrel._upnp_request("GetMute", f'<u:GetMute xmlns:u="{SVC}"><InstanceID>0</InstanceID>'
                                "<Channel>Master</Channel></u:GetMute>", ip=tv.host)
    assert text.startswith("<?xml") and "<CurrentMute>0</CurrentMute>" in text


def test_envelope_and_service_settings_are_read_at_each_call(tv, monkeypatch):
    monkeypatch.setattr(kovrel, "UPNP_ENVELOPE", kovrel.UPNP_ENVELOPE.replace(
        '<?xml version="1.0"?>', '<?xml version="1.0" encoding="utf-8"?>'))
    assert kovrel.set_volume(30) is True
    assert tv.upnp.recorded()[-1].body.startswith(b'<?xml version="1.0" encoding="utf-8"?><s:Envelope')
    # A service the TV does not offer is refused with a fault.
    monkeypatch.setattr(kovrel, "UPNP_SVC", "urn:schemas-upnp-org:service:AVTransport:1")
    assert kovrel.set_volume(30) is False
    assert tv.upnp.recorded()[-1].header("SOAPAction") == '"urn:schemas-upnp-org:service:AVTransport:1#SetVolume"'


def test_the_url_opener_is_looked_up_when_the_call_runs(tv, monkeypatch):
    real_urlopen, opened = urllib.request.urlopen, []

    def urlopen(request, **kwargs):
        opened.append((request.full_url, request.get_method(), kwargs))
        return real_urlopen(request, **kwargs)
    monkeypatch.setattr(urllib.request, "urlopen", urlopen)
    assert kovrel.get_mute() is False
    assert opened == [(f"http://{tv.host}:{tv.upnp_port}/upnp/control/RenderingControl1", "POST", {"timeout": 5})]


def test_audio_state_reads_volume_then_mute(tv):
    kovrel.set_volume(25)
    kovrel.set_mute(True)
    tv.upnp.clear()
    state = kovrel.get_audio_state()
    assert state == {"volume": 25, "muted": True} and list(state) == ["volume", "muted"]
    assert [r.header("SOAPAction").split("#")[1] for r in tv.upnp.recorded()] == ['GetVolume"', 'GetMute"']


def test_audio_state_of_an_unreachable_tv(tv, debug_log):
    tv.upnp_fault = "unreachable"
    assert kovrel.get_audio_state() == {"volume": 0, "muted": False}
    assert [r.args[0] for r in debug_log()] == ["GetVolume", "GetMute"]


def test_audio_state_calls_the_modules_current_readers(monkeypatch):
    calls = []
    monkeypatch.setattr(kovrel, "get_volume", lambda **k: calls.append(("volume", k)) or None)
    monkeypatch.setattr(kovrel, "get_mute", lambda **k: calls.append(("mute", k)) or None)
    assert kovrel.get_audio_state("127.0.0.9") == {"volume": 0, "muted": False}
    assert calls == [("volume", {"ip": "127.0.0.9"}), ("mute", {"ip": "127.0.0.9"})]


@pytest.mark.parametrize("call", [
    lambda: kovrel._upnp_request("GetVolume", "<x/>"),
    lambda: kovrel.get_volume(),
    lambda: kovrel.set_mute(True),
    lambda: kovrel.get_audio_state(),
])
def test_errors_resolving_the_address_reach_the_caller(monkeypatch, call):
    def broken():
        raise RuntimeError("address store broken")
    monkeypatch.setattr(kovrel, "_get_tv_ip", broken)
    with pytest.raises(RuntimeError, match="address store broken"):
        call()
