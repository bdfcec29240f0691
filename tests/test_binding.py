"""The module's callables bind arguments as CPython does and check parameter types on entry."""
import inspect
import pickle

import pytest

import kovrel

def op(name):
    if not hasattr(kovrel, name):
        pytest.skip(f"{name} is not part of the module yet")
    return getattr(kovrel, name)


TYPE_MSG = "Argument '{}' has incorrect type (expected {}, got {})"

# (operation, args, kwargs, message)
WRONG_TYPES = [
    ("_js_base", (5,), {}, TYPE_MSG.format("ip", "str", "int")),
    ("_adb_target", (b"1.2.3.4",), {}, TYPE_MSG.format("ip", "str", "bytes")),
    ("_upnp_url", (), {"ip": 1.5}, TYPE_MSG.format("ip", "str", "float")),
    ("js_get", (None,), {}, TYPE_MSG.format("path", "str", "NoneType")),
    ("js_post", ("input/key", None), {}, TYPE_MSG.format("data", "dict", "NoneType")),
    ("js_post", ("input/key", [("key", "Pause")]), {}, TYPE_MSG.format("data", "dict", "list")),
    ("set_volume", ("25",), {}, TYPE_MSG.format("vol", "int", "str")),
    ("ha_get_device_states", (("switch.a",),), {}, TYPE_MSG.format("device_list", "list", "tuple")),
    ("ha_api", ("GET", "/states", "x"), {}, TYPE_MSG.format("data", "dict", "str")),
    ("ha_switch_toggle", (None,), {}, TYPE_MSG.format("entity_id", "str", "NoneType")),
    ("speaker_play_sound", ("knock_2.mp3", "loud"), {}, "must be real number, not str"),
    ("throttle_apply", (None, "5000"), {}, TYPE_MSG.format("bandwidth_kbps", "int", "str")),
    ("throttle_apply", (1234,), {}, TYPE_MSG.format("tv_ip", "str", "int")),
    ("adb_launch_app", (5,), {}, TYPE_MSG.format("package", "str", "int")),
    ("adb_launch_app", (None,), {}, TYPE_MSG.format("package", "str", "NoneType")),
    ("adb_screenshot", (None,), {}, TYPE_MSG.format("output_path", "str", "NoneType")),
    ("adb_get_current_app", (), {"ip": 3}, TYPE_MSG.format("ip", "str", "int")),
    ("js_get", ("system",), {"timeout": "5"}, "must be real number, not str"),
    ("ambilight_glitch", ([],), {}, "must be real number, not list"),
]


@pytest.mark.parametrize("name,args,kwargs,message", WRONG_TYPES)
def test_wrong_argument_types_are_refused_before_anything_runs(name, args, kwargs, message, monkeypatch):
    fn = op(name)
    calls = []
    # Anything that would reach the network or a child process records instead.
    monkeypatch.setattr(kovrel, "_get_tv_ip", lambda: calls.append("resolve") or "127.0.0.1")
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    assert str(info.value) == message
    assert calls == []


@pytest.mark.parametrize("call,message", [
    (lambda: kovrel._js_base("a", "b"), "_js_base() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: kovrel._get_tv_ip(1), "_get_tv_ip() takes 0 positional arguments but 1 was given"),
    (lambda: kovrel._get_tv_ip(1, 2), "_get_tv_ip() takes 0 positional arguments but 2 were given"),
    (lambda: kovrel._js_base(addr="x"), "_js_base() got an unexpected keyword argument 'addr'"),
    (lambda: kovrel._js_base("a", ip="b"), "_js_base() got multiple values for argument 'ip'"),
    (lambda: kovrel._js_base(1, 2, addr="x"), "_js_base() got an unexpected keyword argument 'addr'"),
])
def test_binding_errors_use_cpython_wording(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_bound_self_counts_as_a_positional_argument():
    class Holder:
        base = kovrel._js_base

    with pytest.raises(TypeError) as info:
        Holder().base(1, 2)
    assert str(info.value) == "_js_base() takes from 0 to 1 positional arguments but 3 were given"


@pytest.mark.parametrize("name,args,message", [
    ("js_get", (), "js_get() missing 1 required positional argument: 'path'"),
    ("js_post", (), "js_post() missing 2 required positional arguments: 'path' and 'data'"),
    ("ha_switch_flicker", (), "ha_switch_flicker() missing 2 required positional arguments: 'entity_id' and 'duration'"),
    ("js_get", ("a", 1, None, 4), "js_get() takes from 1 to 3 positional arguments but 4 were given"),
    ("adb_launch_app", (), "adb_launch_app() missing 1 required positional argument: 'package'"),
    ("throttle_remove", (None,), "throttle_remove() takes 0 positional arguments but 1 was given"),
])
def test_missing_and_surplus_arguments(name, args, message):
    with pytest.raises(TypeError) as info:
        op(name)(*args)
    assert str(info.value) == message


def test_conversions_of_number_and_truth_parameters(monkeypatch):
    fn = op("set_volume")
    seen = []
    monkeypatch.setattr(kovrel, "_upnp_request", lambda action, body, ip=None: seen.append(body) or "")
    fn(30.9)              # truncated like int()
    fn(True)              # bool is an int
    assert "<DesiredVolume>50</DesiredVolume>" in seen[0]
    assert "<DesiredVolume>2</DesiredVolume>" in seen[1]
    op("set_mute")([])    # the truth of any value
    op("set_mute")("no")
    assert "<DesiredMute>0</DesiredMute>" in seen[2]
    assert "<DesiredMute>1</DesiredMute>" in seen[3]


def test_str_subtypes_and_none_defaults_are_accepted():
    class Addr(str):
        pass
    assert kovrel._js_base(Addr("10.0.0.7")) == "https://10.0.0.7:1926/6"
    assert kovrel._js_base(ip=None).startswith("https://")


def test_introspection_looks_like_a_python_function():
    fn = kovrel._js_base
    sig = inspect.signature(fn)
    assert list(sig.parameters) == ["ip"]
    assert sig.parameters["ip"].default is None
    assert sig.parameters["ip"].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert fn.__defaults__ == (None,)
    assert fn.__kwdefaults__ is None
    assert kovrel._get_tv_ip.__defaults__ is None
    assert (fn.__name__, fn.__qualname__, fn.__module__) == ("_js_base", "_js_base", "kovrel")
    assert fn.__doc__ and "JointSpace" in fn.__doc__
    assert repr(fn).startswith("<function _js_base at 0x")
    assert inspect.isroutine(fn)
    assert pickle.loads(pickle.dumps(fn)) is fn
    fn.custom = 1          # functions carry a __dict__
    assert fn.__dict__["custom"] == 1
    del fn.custom


def test_signature_of_a_function_with_several_defaults():
    sig = inspect.signature(op("js_get"))
    assert [(p.name, p.default) for p in sig.parameters.values()] == [
        ("path", inspect.Parameter.empty), ("timeout", 5.0), ("ip", None)]
    assert kovrel.js_get.__defaults__ == (5.0, None)


def test_callable_binds_as_a_method_in_a_class():
    class Holder:
        base = kovrel._js_base

    bound = Holder().base
    assert inspect.ismethod(bound)
    with pytest.raises(TypeError, match="expected str, got Holder"):
        bound()
    assert Holder.base is kovrel._js_base
    assert list(inspect.signature(Holder.base).parameters) == ["ip"]
