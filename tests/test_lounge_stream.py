"""Bind-channel bodies: framing into event pairs, tolerance of damage, and the session errors."""
import faulthandler
import json
import pathlib
import sys

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import kovrel
from kovrel_sim.lounge import damage, frame, frame_raw

parse = kovrel._lounge_parse_chunked

# The pure-Python parser of the same rules, kept beside the benchmark, serves as the oracle.
sys.path.insert(0, str(pathlib.Path(__file__).parent.parent / "bench"))
from lounge_parse_reference import parse_chunked as reference  # noqa: E402


def counted(payload):
    """A frame whose length line counts the payload's characters, trailing line feed included."""
    return f"{len(payload)}\n{payload}"


P1 = '[[0,["c","8F2A61C0D93E57B4","",8]],[1,["S","gs-1"]]]\n'
P2 = '[[2,["noop"]],[3,["nowPlaying",{"videoId":"abc"}]]]\n'
BODY = counted(P1) + counted(P2)
ARABIC_INDIC = str(len(P2)).translate({ord("0") + d: 0x0660 + d for d in range(10)})
FOUR = [("c", ["8F2A61C0D93E57B4", "", 8]), ("S", "gs-1"), ("noop", []), ("nowPlaying", {"videoId": "abc"})]


@pytest.fixture(params=["scanner", "json.loads"])
def decoder(request, monkeypatch):
    """Both ways the parser reaches the host's JSON: its default decoder's scanner, or loads."""
    if request.param == "json.loads":
        class LoadsOnly:      # what json.loads needs of its decoder, and no scanner
            decode = json.JSONDecoder().decode
        monkeypatch.setattr(json, "_default_decoder", LoadsOnly())
    return request.param


@pytest.mark.parametrize("body,expected", [
    (BODY, FOUR),
    (counted(P1[:-3] + "#!\n") + counted(P2), FOUR[2:]),           # damaged first payload
    ("garbage line\n" + BODY, FOUR),                                 # stray line before the frames
    (f"  {len(P1)} \r\n" + P1 + counted(P2), FOUR),                  # blanks and CR around the length
    ("", []),
    ("no line feed at all", []),
    ("123", []),
    (counted("[1, 2, 3]\n"), []),                                    # an array of numbers
    (counted('{"a": [0, ["x", 1]]}') + counted('"text"'), []),       # an object and a string
    (counted('[[0,["one",{"k":1}]],[1,["two",1,2]],[2,["none"]],[3,[]],[4,"x"],[5],7]'),
     [("one", {"k": 1}), ("two", [1, 2]), ("none", [])]),
    ("0\n" + counted(P2), FOUR[2:]),                                 # an empty payload
    ("-5\n" + BODY, FOUR),                                           # a negative length is skipped
    ("99999999999999999999999\n" + P2, FOUR[2:]),                    # a length beyond the text
    (f"+{len(P2)}\n{P2}{len(P2) // 10}_{len(P2) % 10}\n{P2}", FOUR[2:] * 2),  # forms int() reads
    (ARABIC_INDIC + "\n" + P2, FOUR[2:]),                             # non-ASCII digits, as int() reads them
    ("\ufeff" + counted(P2), []),                                    # a BOM before the length line
    (counted("\ufeff" + P2), []),                                    # ... and before the JSON, as loads refuses
    (counted(" \t" + P2 + " \r\n"), FOUR[2:]),                       # blanks around the JSON value
    (counted(P2 + "x"), []),                                         # extra data after the value
])
def test_frames_parse_into_event_pairs(decoder, body, expected):
    assert parse(body) == expected
    assert reference(body) == expected


def test_lengths_count_characters_of_the_text_not_bytes(decoder):
    events = [("nowPlaying", {"videoId": "v1", "title": "Caf\u00e9 \u2014 \U0001F3B5 live"}), ("noop",)]
    body = frame(events) + frame([("onStateChange", {"state": "1"})], 2)
    assert len(body.encode("utf-8")) > len(body)
    assert [etype for etype, _ in parse(body)] == ["nowPlaying", "noop", "onStateChange"]
    assert parse(body)[0][1]["title"] == "Caf\u00e9 \u2014 \U0001F3B5 live"


@pytest.mark.parametrize("mode,kept", [
    ("junk_line", ["c", "S", "nowPlaying", "noop"]),
    ("junk_frame", ["c", "S", "nowPlaying", "noop"]),
    ("broken_first", ["nowPlaying", "noop"]),
    ("truncated", ["c", "S", "nowPlaying"]),
])
def test_the_services_damaged_bodies_lose_only_the_damaged_frames(mode, kept):
    body = frame([("c", "SID", "", 8), ("S", "gs")]) + frame([("nowPlaying", {"videoId": "a"})], 2)
    body += frame([("noop",)], 3)
    got = parse(damage(body, mode))
    assert got == reference(damage(body, mode))
    assert [etype for etype, _ in got] == kept


@pytest.mark.parametrize("scalar", ["5", "true", "null", "-1.5e3", "NaN"])
def test_a_scalar_payload_raises_the_hosts_type_error(decoder, scalar):
    with pytest.raises(TypeError, match="is not iterable"):
        parse(counted(scalar))


def test_undecodable_json_costs_only_its_frame(decoder):
    deep = "[" * 100000
    digits = "[" + "1" * 5000 + "]"      # above the host's digit limit where it has one
    got = parse(counted(deep) + counted(digits) + counted(P2))
    assert got[-2:] == FOUR[2:]


def test_text_must_be_a_str():
    with pytest.raises(TypeError, match=r"Argument 'text' has incorrect type \(expected str, got bytes\)"):
        parse(BODY.encode())


# ----------------------------------------------------------------------------------------------
# Fuzzing: random text and mutated real frames. The parser must end, never crash, raise nothing
# but the TypeError of a scalar payload, and agree with the pure-Python parser of the same rules.

def realistic_body():
    events = [("c", "8F2A61C0D93E57B4", "", 8), ("S", "CgNTdGQ"),
              ("nowPlaying", {"videoId": "dQw4w9WgXcQ", "currentTime": "12.5", "state": "1",
                              "title": "Sunset \u2014 caf\u00e9 \U0001F3B6"}),
              ("onStateChange", {"currentTime": "13.0", "state": "2"}), ("noop",)]
    return frame(events[:2]) + frame(events[2:4], 2) + frame(events[4:], 4)


ALPHABET = st.sampled_from(list('0123456789[]{},:"\n\r -+_.eEtrufalsn\\abc\u00e9\u2014\U0001F3B6\ufeff\u0665'))


@st.composite
def mutated_bodies(draw):
    body = list(realistic_body())
    for _ in range(draw(st.integers(0, 6))):
        op = draw(st.sampled_from(["insert", "delete", "replace", "length"]))
        pos = draw(st.integers(0, len(body)))
        if op == "insert":
            body[pos:pos] = draw(st.text(ALPHABET, max_size=6))
        elif op == "delete":
            del body[pos:pos + draw(st.integers(1, 8))]
        elif op == "replace" and pos < len(body):
            body[pos] = draw(ALPHABET)
        else:
            body[pos:pos] = f"{draw(st.integers(-20, 400))}\n"
    return "".join(body)


def outcome(fn, text):
    # repr: a NaN in the data is unequal to itself but prints the same
    try:
        return ("ok", repr(fn(text)))
    except TypeError as exc:
        return ("TypeError", str(exc))


@pytest.fixture
def hang_guard():
    # A parse that never ended would hold the GIL: a watchdog outside Python ends the run instead.
    faulthandler.dump_traceback_later(600, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


# The watchdog fixture covers the whole run of examples, not each one.
@settings(max_examples=1500, deadline=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])
@given(text=st.one_of(mutated_bodies(), st.text(ALPHABET, max_size=300), st.text(max_size=200)))
def test_fuzzed_bodies_end_without_crash_and_match_the_reference(hang_guard, text):
    got = outcome(parse, text)
    assert got == outcome(reference, text)
    if got[0] == "ok":
        assert all(type(pair) is tuple and len(pair) == 2 for pair in parse(text))


# ----------------------------------------------------------------------------------------------
# Session errors

class Response:
    def __init__(self, status_code, text):
        self.status_code, self.text = status_code, text


@pytest.mark.parametrize("status,text,dead", [
    (400, "Unknown SID", True),
    (400, "<html><title>Unknown SID</title><h2>Error 400</h2></html>", True),
    (400, "Bad Request", False),
    (400, "unknown sid", False),
    (400, "", False),
    (400, None, False),
    (200, "Unknown SID", False),
    (401, "Unknown SID", False),
    (404, "Unknown SID", False),
])
def test_check_dead_raises_only_on_400_unknown_sid(status, text, dead):
    if dead:
        with pytest.raises(kovrel.LoungeSessionDead) as info:
            kovrel._lounge_check_dead(Response(status, text))
        assert str(info.value) == "lounge SID invalidated (400 Unknown SID)"
    else:
        assert kovrel._lounge_check_dead(Response(status, text)) is None


def test_the_two_errors_are_separate_direct_exceptions():
    auth, dead = kovrel.LoungeAuthError, kovrel.LoungeSessionDead
    assert auth.__bases__ == (Exception,) and dead.__bases__ == (Exception,)
    assert not issubclass(auth, dead) and not issubclass(dead, auth)
    assert auth.__doc__ == "Lounge token rejected (401). Caller should re-pair via DIAL."
    assert dead.__doc__.startswith("Lounge SID/gsessionid invalidated (400 Unknown SID).")
    assert (auth.__module__, dead.__module__) == ("kovrel", "kovrel")
    assert str(auth("lounge token rejected (401)")) == "lounge token rejected (401)"
