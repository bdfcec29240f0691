// Bind-channel responses: the framing walk (framing.h) over the str's own storage, the host's
// JSON decoder for each payload, and event pairs built from the entries that have the expected
// shape. A damaged frame costs only its own events; nothing in a body makes the parse fail except
// a payload that is a JSON scalar, which the host refuses to iterate (a TypeError).
#include "host/values.h"
#include "lounge/bind_stream.h"
#include "lounge/framing.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>

namespace kovrel::lounge {

using host::Call;
namespace param = host::param;

const char *const kAuthErrorDoc = "Lounge token rejected (401). Caller should re-pair via DIAL.";
const char *const kSessionDeadDoc =
    "Lounge SID/gsessionid invalidated (400 Unknown SID).\n"
    "\n"
    "The lounge token is still valid: bind again on the same token (reconnect) instead of\n"
    "pairing again.";
const char *const kTokenRejected = "lounge token rejected (401)";

void raise_module_error(const Call &c, const char *cls, const char *message) {
    nb::object error = c.get(cls)(message);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    nb::raise_python_error();
}

namespace {

// A length line outside the plain form, read by the host: int(line.strip()). Lines int() refuses
// and negative lengths are skipped; a length beyond the text takes the rest of it.
std::optional<size_t> host_length(PyObject *text, size_t begin, size_t end) {
    nb::object line = nb::steal(PyUnicode_Substring(text, (Py_ssize_t) begin, (Py_ssize_t) end));
    if (!line.is_valid())
        nb::raise_python_error();
    nb::object stripped = line.attr("strip")();
    PyObject *value = PyLong_FromUnicodeObject(stripped.ptr(), 10);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError))
            nb::raise_python_error();
        PyErr_Clear();
        return std::nullopt;
    }
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
    Py_DECREF(value);
    if (overflow > 0)
        return SIZE_MAX;
    if (overflow < 0 || n < 0)
        return std::nullopt;
    return static_cast<size_t>(n);
}

// [event_id, [type, data...]] -> (type, data): the one data value itself, else the list of them.
void append_event(PyObject *events, PyObject *entry) {
    if (!PyList_Check(entry) || PyList_GET_SIZE(entry) < 2)
        return;
    PyObject *inner = PyList_GET_ITEM(entry, 1);
    if (!PyList_Check(inner))
        return;
    const Py_ssize_t size = PyList_GET_SIZE(inner);
    if (size == 0)
        return;
    PyObject *data;
    if (size == 2) {
        data = PyList_GET_ITEM(inner, 1);
        Py_INCREF(data);
    } else {
        data = PyList_GetSlice(inner, 1, size);
        if (!data)
            nb::raise_python_error();
    }
    PyObject *pair = PyTuple_New(2);
    if (!pair) {
        Py_DECREF(data);
        nb::raise_python_error();
    }
    PyObject *etype = PyList_GET_ITEM(inner, 0);
    Py_INCREF(etype);
    PyTuple_SET_ITEM(pair, 0, etype);
    PyTuple_SET_ITEM(pair, 1, data);
    int failed = PyList_Append(events, pair);
    Py_DECREF(pair);
    if (failed)
        nb::raise_python_error();
}

void absorb_payload(PyObject *events, PyObject *payload) {
    if (PyList_Check(payload)) {
        // No Python code runs while walking, so the list cannot change under us.
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(payload); ++k)
            append_event(events, PyList_GET_ITEM(payload, k));
        return;
    }
    // Objects and strings iterate to keys and characters, which are never entries; scalars are
    // refused here with the host's own TypeError.
    nb::object it = nb::steal(PyObject_GetIter(payload));
    if (!it.is_valid())
        nb::raise_python_error();
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object held = nb::steal(item);
        append_event(events, item);
    }
    if (PyErr_Occurred())
        nb::raise_python_error();
}

// The host's JSON decoding of one payload. json.loads of a str runs its default decoder's
// scanner behind two Python frames that cost more than the rest of the parse together, so the
// scanner is called directly, with the checks loads and decode make around it: a leading
// byte-order mark is refused, blanks around the value are allowed, nothing may follow it. Where
// the host's json offers no such scanner, json.loads itself does the work.
struct JsonDecoder {
    nb::object scan_once;  // json._default_decoder.scan_once, or invalid
    nb::object loads;      // json.loads, used when there is no scanner

    explicit JsonDecoder(const Call &c) {
        try {
            scan_once = c.lib("json", "_default_decoder").attr("scan_once");
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_AttributeError))
                throw;
            loads = c.lib("json", "loads");
        }
    }
};

bool is_json_space(uint32_t ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

// A failed decoding is the frame's loss only: not JSON, or JSON the host refuses (nested too
// deep, a number with too many digits).
bool decoding_failed() {
    if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_RecursionError) ||
        PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        return true;
    }
    return false;
}

// The decoded payload at text[start, start + length), or nothing when it is not JSON.
template <class Ch>
nb::object decode_payload(const JsonDecoder &json, PyObject *text, const Ch *units, size_t start, size_t length) {
    const Ch *payload = units + start;
    nb::object chunk = nb::steal(PyUnicode_Substring(text, (Py_ssize_t) start, (Py_ssize_t) (start + length)));
    if (!chunk.is_valid())
        nb::raise_python_error();
    if (!json.scan_once.is_valid()) {
        PyObject *arg = chunk.ptr();
        PyObject *value = PyObject_Vectorcall(json.loads.ptr(), &arg, 1, nullptr);
        if (!value && !decoding_failed())
            nb::raise_python_error();
        return nb::steal(value);
    }
    if (length > 0 && static_cast<uint32_t>(payload[0]) == 0xFEFF)
        return {};
    size_t idx = 0;
    while (idx < length && is_json_space(payload[idx]))
        ++idx;
    nb::object offset = nb::steal(PyLong_FromSize_t(idx));
    PyObject *args[2] = {chunk.ptr(), offset.ptr()};
    PyObject *result = PyObject_Vectorcall(json.scan_once.ptr(), args, 2, nullptr);
    if (!result) {
        if (!decoding_failed())
            nb::raise_python_error();
        return {};
    }
    nb::object scanned = nb::steal(result);
    if (!PyTuple_Check(result) || PyTuple_GET_SIZE(result) != 2) {
        PyErr_SetString(PyExc_TypeError, "JSON scanner did not return (value, end)");
        nb::raise_python_error();
    }
    Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(result, 1));
    if (end == -1 && PyErr_Occurred())
        nb::raise_python_error();
    size_t tail = (size_t) std::max<Py_ssize_t>(end, 0);
    while (tail < length && is_json_space(payload[tail]))
        ++tail;
    if (tail != length)
        return {};  // extra data after the value
    return nb::borrow(PyTuple_GET_ITEM(result, 0));
}

template <class Ch>
void parse_units(const JsonDecoder &json, PyObject *text, const Ch *units, size_t size, PyObject *events) {
    framing::scan(
        units, size, [&](size_t begin, size_t end) { return host_length(text, begin, end); },
        [&](size_t start, size_t length) {
            nb::object payload = decode_payload(json, text, units, start, length);
            if (payload.is_valid())
                absorb_payload(events, payload.ptr());
        });
}

nb::object parse_chunked(Call &c) {
    PyObject *text = c.arg(0).ptr();
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(text) < 0)
        nb::raise_python_error();
#endif
    const JsonDecoder json(c);
    nb::list events;
    const size_t size = (size_t) PyUnicode_GET_LENGTH(text);
    const void *data = PyUnicode_DATA(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            parse_units(json, text, static_cast<const Py_UCS1 *>(data), size, events.ptr());
            break;
        case PyUnicode_2BYTE_KIND:
            parse_units(json, text, static_cast<const Py_UCS2 *>(data), size, events.ptr());
            break;
        default:
            parse_units(json, text, static_cast<const Py_UCS4 *>(data), size, events.ptr());
            break;
    }
    return events;
}

nb::object check_dead(Call &c) {
    nb::handle r = c.arg(0);
    nb::object status = r.attr("status_code");
    if (!status.equal(nb::int_(400)))
        return nb::none();
    nb::object text = r.attr("text");
    if (host::truthy(text) && host::contains(text, "Unknown SID"))
        raise_module_error(c, "LoungeSessionDead", "lounge SID invalidated (400 Unknown SID)");
    return nb::none();
}

}  // namespace

extern const host::Operation parse_chunked_op{
    "_lounge_parse_chunked",
    "Parse a bind-channel response body into (event_type, event_data) pairs, in order.\n"
    "\n"
    "Frames are a decimal length line (in characters) and a JSON array payload. A damaged frame\n"
    "yields nothing and the next frame is still found; a payload that is a JSON scalar raises\n"
    "TypeError.",
    {param::str("text")},
    parse_chunked};

extern const host::Operation check_dead_op{
    "_lounge_check_dead",
    "Raise LoungeSessionDead when the response r is a 400 whose body contains \"Unknown SID\".",
    {param::any("r")},
    check_dead};

}  // namespace kovrel::lounge
