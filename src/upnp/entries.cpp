// RenderingControl volume and mute: SOAP 1.1 actions over plain HTTP, and the rescaling between
// the TV's own volume scale (0..VOLUME_MAX, what its display shows) and RenderingControl's 0..100.
#include "host/call.h"
#include "module/registry.h"
#include "tvaddress/address.h"

namespace kovrel::upnp {

namespace nb = nanobind;
using namespace nb::literals;
using host::Call;
namespace param = host::param;

namespace {

constexpr int kTimeout = 5;
const char *const kVolumePattern = "<CurrentVolume>(\\d+)</CurrentVolume>";
const char *const kMutePattern = "<CurrentMute>(\\d+)</CurrentMute>";

// A builtin as Python code running now finds it (so a patched builtins.round is the one used).
template <size_t N>
nb::object builtin(const char (&name)[N]) {
    return nb::borrow<nb::dict>(PyEval_GetBuiltins())[name];
}

// max(0, min(vol, top)) exactly as the builtins decide: min keeps its first argument unless the
// second is smaller, max keeps 0 unless the value is greater.
nb::object clamp(nb::handle vol, nb::handle top) {
    nb::handle capped = top < vol ? top : vol;
    nb::object zero = nb::int_(0);
    return capped > zero ? nb::borrow(capped) : zero;
}

nb::object number(PyObject *result) {
    if (!result)
        nb::raise_python_error();
    return nb::steal(result);
}

// round(value * numerator / denominator) as Python computes it: the product first (exact in
// integers), then true division, then the host's round (ties to even).
nb::object rescale(nb::handle value, nb::handle numerator, nb::handle denominator) {
    nb::object product = number(PyNumber_Multiply(value.ptr(), numerator.ptr()));
    nb::object ratio = number(PyNumber_TrueDivide(product.ptr(), denominator.ptr()));
    return builtin("round")(ratio);
}

// Text from a format of literal ASCII and str objects (%U) or ASCII C strings (%s) in one pass:
// the same text as concatenating them, without a temporary str for every literal piece.
template <typename... A>
nb::str text(const char *format, A... parts) {
    PyObject *result = PyUnicode_FromFormat(format, parts...);
    if (!result)
        nb::raise_python_error();
    return nb::steal<nb::str>(result);
}

// The inner body of an action on instance 0, channel Master.
nb::str action_body(const Call &c, const char *action) {
    return text("<u:%s xmlns:u=\"%U\"><InstanceID>0</InstanceID><Channel>Master</Channel></u:%s>", action,
                host::fstr(c.get("UPNP_SVC")).ptr(), action);
}

// The same for a setter, with its Desired* element holding `value`.
nb::str action_body(const Call &c, const char *action, const char *argument, nb::handle value) {
    return text("<u:%s xmlns:u=\"%U\"><InstanceID>0</InstanceID><Channel>Master</Channel><%s>%U</%s></u:%s>",
                action, host::fstr(c.get("UPNP_SVC")).ptr(), argument, host::fstr(value).ptr(), argument, action);
}

// The first match's digits, or None when the answer lacks the element.
nb::object current(const Call &c, const char *pattern, nb::handle text) {
    nb::object match = c.lib("re", "search")(pattern, text);
    if (match.is_none())
        return match;
    return match.attr("group")(1);
}

nb::object upnp_request(Call &c) {
    nb::handle action = c.arg(0);
    nb::object ip = tvaddress::resolve(c, c.arg(2));
    nb::object url = c.call("_upnp_url", ip);
    nb::object body = c.get("UPNP_ENVELOPE").attr("format")("body"_a = c.arg(1)).attr("encode")("utf-8");
    nb::dict headers;
    headers["Content-Type"] = "text/xml; charset=\"utf-8\"";
    headers["SOAPAction"] = text("\"%U#%U\"", host::fstr(c.get("UPNP_SVC")).ptr(), action.ptr());
    try {
        nb::object opener = c.lib("urllib", "request");
        nb::object request = opener.attr("Request")(url, "data"_a = body, "headers"_a = headers, "method"_a = "POST");
        // urlopen raises for any final status outside 2xx, so a SOAP fault (500) lands below.
        nb::object response = opener.attr("urlopen")(request, "timeout"_a = kTimeout);
        nb::object text;
        try {
            text = response.attr("read")().attr("decode")("utf-8");
        } catch (nb::python_error &) {
            response.attr("close")();
            throw;
        }
        response.attr("close")();
        return text;
    } catch (nb::python_error &e) {
        if (!host::is_exception(e))
            throw;
        c.debug("UPnP %s failed: %s", action, host::exception_object(e));
    }
    return nb::none();
}

nb::object get_volume(Call &c) {
    nb::object text = c.call("_upnp_request", "GetVolume", action_body(c, "GetVolume"), "ip"_a = c.arg(0));
    if (text.is_none())
        return text;
    nb::object digits = current(c, kVolumePattern, text);
    if (digits.is_none())
        return digits;
    // No clamping: a value above 100 maps above VOLUME_MAX. A TV could send more digits than
    // int() or a float takes; that is a failed read, not an exception for the host.
    try {
        return rescale(builtin("int")(digits), c.get("VOLUME_MAX"), nb::int_(100));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError))
            throw;
        c.debug("UPnP %s failed: %s", "GetVolume", host::exception_object(e));
    }
    return nb::none();
}

nb::object set_volume(Call &c) {
    nb::object top = c.get("VOLUME_MAX");
    nb::object desired = rescale(clamp(c.arg(0), top), nb::int_(100), top);
    nb::object text = c.call("_upnp_request", "SetVolume", action_body(c, "SetVolume", "DesiredVolume", desired),
                             "ip"_a = c.arg(1));
    return nb::bool_(!text.is_none());
}

nb::object get_mute(Call &c) {
    nb::object text = c.call("_upnp_request", "GetMute", action_body(c, "GetMute"), "ip"_a = c.arg(0));
    if (text.is_none())
        return text;
    nb::object digits = current(c, kMutePattern, text);
    if (digits.is_none())
        return digits;
    return nb::bool_(digits.equal(nb::str("1")));
}

nb::object set_mute(Call &c) {
    nb::str desired(c.arg(0).is(Py_True) ? "1" : "0");
    nb::object text =
        c.call("_upnp_request", "SetMute", action_body(c, "SetMute", "DesiredMute", desired), "ip"_a = c.arg(1));
    return nb::bool_(!text.is_none());
}

// Two requests, volume first; each resolves the address itself when none is given.
nb::object get_audio_state(Call &c) {
    nb::handle ip = c.arg(0);
    nb::object volume = c.call("get_volume", "ip"_a = ip);
    nb::object muted = c.call("get_mute", "ip"_a = ip);
    int truth = PyObject_IsTrue(muted.ptr());
    if (truth < 0)
        nb::raise_python_error();
    nb::dict state;
    state["volume"] = volume.is_none() ? nb::object(nb::int_(0)) : volume;
    state["muted"] = nb::bool_(truth == 1);
    return state;
}

const host::Operation upnp_request_op{
    "_upnp_request",
    "Send one RenderingControl SOAP action; return the answer's text, or None on failure.",
    {param::str("action"), param::str("body_inner"), param::str_or_none("ip")},
    upnp_request};

const host::Operation get_volume_op{
    "get_volume",
    "Return the TV's volume on its own scale 0..VOLUME_MAX, or None when it cannot be read.",
    {param::str_or_none("ip")},
    get_volume};

const host::Operation set_volume_op{
    "set_volume",
    "Set the volume on the TV's own scale 0..VOLUME_MAX (clamped); True when the TV accepted it.",
    {param::integer("vol"), param::str_or_none("ip")},
    set_volume};

const host::Operation get_mute_op{
    "get_mute",
    "Return True when the TV is muted, False when not, None when that cannot be read.",
    {param::str_or_none("ip")},
    get_mute};

const host::Operation set_mute_op{
    "set_mute",
    "Mute (truthy `muted`) or unmute the TV; True when the TV accepted it.",
    {param::boolean("muted"), param::str_or_none("ip")},
    set_mute};

const host::Operation get_audio_state_op{
    "get_audio_state",
    "Return {\"volume\": int, \"muted\": bool}; an unreadable volume reads 0 and unreadable mute False.",
    {param::str_or_none("ip")},
    get_audio_state};

}  // namespace

}  // namespace kovrel::upnp

namespace kovrel::module {

using namespace kovrel::upnp;

const Entry upnp_table[] = {
    {"_upnp_request", function_entry<upnp_request_op>},
    {"get_volume", function_entry<get_volume_op>},
    {"set_volume", function_entry<set_volume_op>},
    {"get_mute", function_entry<get_mute_op>},
    {"set_mute", function_entry<set_mute_op>},
    {"get_audio_state", function_entry<get_audio_state_op>},
};

Entries upnp_entries() { return upnp_table; }

}  // namespace kovrel::module
