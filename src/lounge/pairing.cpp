// Pairing with the TV's YouTube receiver: through DIAL (an SSDP search, the device description,
// the YouTube application description, then the screen id exchanged for a lounge token), or
// with the one-time code the TV shows. Either way the result is a token entry in the store.
#include "host/values.h"
#include "lounge/token_store.h"
#include "host/call.h"

namespace kovrel::lounge {

using host::truthy;
using host::item;
using host::unpack_pair;

using host::Call;
namespace param = host::param;
using namespace nb::literals;

namespace {

const char *const kSsdpGroup = "239.255.255.250";
const int kSsdpPort = 1900;
// DIAL servers listen here when the device description names no application URL.
const char *const kFallbackAppsPort = ":8008/apps";
const int kDialTimeout = 5;
const int kPairingTimeout = 10;
const double kPairingSearchSeconds = 4.0;
// Only the start of a token ever reaches a log.
const Py_ssize_t kTokenShown = 8;
const Py_ssize_t kBodyShown = 200;


double wall_clock(const Call &c) { return host::as_double(c.lib("time", "time")()); }

// value[start:stop], as the host slices it (a str, or whatever a peer sent instead).
nb::object slice(nb::handle value, Py_ssize_t start, Py_ssize_t stop) {
    nb::object bounds = nb::steal(PySlice_New(nb::int_(start).ptr(), nb::int_(stop).ptr(), nullptr));
    if (!bounds.is_valid())
        nb::raise_python_error();
    nb::object part = nb::steal(PyObject_GetItem(value.ptr(), bounds.ptr()));
    if (!part.is_valid())
        nb::raise_python_error();
    return part;
}

// Closes while another error is on its way out; an ordinary failure of the close is dropped so
// that the caller sees the first error.
void close_quietly(nb::handle sock) {
    try {
        sock.attr("close")();
    } catch (nb::python_error &e) {
        if (!host::is_exception(e))
            throw;
    }
}

// The first "location:" line of an SSDP answer (name in any case), its value stripped; an
// empty object when the answer has none. Only the first such line counts, even if it is empty.
nb::object location_of(nb::handle text) {
    for (nb::handle line : nb::iter(text.attr("splitlines")())) {
        if (!truthy(line.attr("lower")().attr("startswith")("location:")))
            continue;
        nb::object value = item(line.attr("partition")(":"), nb::int_(2)).attr("strip")();
        return truthy(value) ? value : nb::object();
    }
    return nb::object();
}

// ---------------------------------------------------------------------------------------------
// DIAL discovery

nb::object ssdp_find_dial(Call &c) {
    nb::handle timeout = c.arg(0);
    nb::str search = host::cat({nb::str("M-SEARCH * HTTP/1.1\r\n"
                                        "HOST: 239.255.255.250:1900\r\n"
                                        "MAN: \"ssdp:discover\"\r\n"
                                        "MX: 3\r\n"
                                        "ST: "),
                                host::fstr(c.get("DIAL_SSDP_ST")), nb::str("\r\n\r\n")});
    nb::object message = search.attr("encode")("utf-8");

    nb::list found;
    nb::object sock = c.lib("socket", "socket")(c.lib("socket", "AF_INET"), c.lib("socket", "SOCK_DGRAM"),
                                             c.lib("socket", "IPPROTO_UDP"));
    try {
        // No multicast option: the system's default time-to-live keeps the search on the LAN.
        sock.attr("setsockopt")(c.lib("socket", "SOL_SOCKET"), c.lib("socket", "SO_BROADCAST"), 1);
        sock.attr("settimeout")(timeout);
        sock.attr("sendto")(message, nb::make_tuple(kSsdpGroup, kSsdpPort));
        nb::object timed_out = c.lib("socket", "timeout");
        // A receive started just before the deadline may still wait a whole time-out.
        const double deadline = wall_clock(c) + host::as_double(timeout);
        while (wall_clock(c) < deadline) {
            nb::object answer;
            try {
                answer = sock.attr("recvfrom")(4096);
            } catch (nb::python_error &e) {
                if (e.matches(timed_out))
                    break;  // the devices have had their say
                throw;
            }
            nb::object text = item(answer, nb::int_(0)).attr("decode")("utf-8", "ignore");
            nb::object location = location_of(text);
            if (location.is_valid())
                found.append(nb::make_tuple(item(item(answer, nb::int_(1)), nb::int_(0)), location));
        }
    } catch (nb::python_error &) {
        close_quietly(sock);
        throw;
    } catch (std::exception &) {
        close_quietly(sock);
        throw;
    }
    sock.attr("close")();
    return found;
}

nb::object dial_get_apps_url(Call &c) {
    nb::handle location_url = c.arg(0);
    try {
        nb::object r = c.lib("requests", "get")(location_url, "timeout"_a = kDialTimeout);
        r.attr("raise_for_status")();
        return r.attr("headers").attr("get")("Application-URL");
    } catch (nb::python_error &e) {
        if (!host::is_exception(e))
            throw;
        c.warning("DIAL desc fetch failed for %s: %s", location_url, host::exception_object(e));
        return nb::none();
    }
}

nb::object dial_get_youtube_screen_id(Call &c) {
    nb::object url = host::cat({c.arg(0).attr("rstrip")("/"), nb::str("/YouTube")});
    try {
        nb::object r = c.lib("requests", "get")(url, "timeout"_a = kDialTimeout);
        // 404 is the TV's answer while YouTube is not in the foreground.
        if (!r.attr("status_code").equal(nb::int_(200)))
            return nb::none();
        // The description declares a default namespace; without it, names match as written.
        nb::object text = c.lib("re", "sub")(R"(\sxmlns="[^"]+")", "", r.attr("text"), "count"_a = 1);
        nb::object root = c.get("_ET").attr("fromstring")(text);
        nb::object element = root.attr("find")(".//screenId");
        if (element.is_none())
            return nb::none();
        nb::object screen_id = element.attr("text");
        if (!truthy(screen_id))
            return nb::none();
        return screen_id.attr("strip")();
    } catch (nb::python_error &e) {
        if (!host::is_exception(e))
            throw;
        c.warning("DIAL YouTube probe failed: %s", host::exception_object(e));
        return nb::none();
    }
}

// ---------------------------------------------------------------------------------------------
// Pairing

nb::object paired_at(const Call &c) {
    nb::object seconds_now = nb::steal(PyNumber_Long(c.lib("time", "time")().ptr()));
    if (!seconds_now.is_valid())
        nb::raise_python_error();
    return seconds_now;
}

// Writes the entry under the screen name, replacing any earlier one whole (it keeps its place).
void store(const Call &c, nb::handle screen_name, nb::handle entry) {
    update_tokens(c, [&](nb::handle tokens) {
        if (PyObject_SetItem(tokens.ptr(), screen_name.ptr(), entry.ptr()) < 0)
            nb::raise_python_error();
    });
}

// The lounge token for a screen id, or an empty object (logged where it is a failure).
nb::object exchange_screen_id(const Call &c, nb::handle screen_id) {
    try {
        nb::dict form;
        form["screen_ids"] = screen_id;
        nb::object r = c.lib("requests", "post")(c.get("LOUNGE_PAIRING_URL"), "data"_a = form,
                                              "timeout"_a = kPairingTimeout);
        r.attr("raise_for_status")();
        nb::object answer = r.attr("json")();
        nb::object screens = answer.attr("get")("screens", nb::list());
        if (!truthy(screens))
            return nb::object();
        nb::object token = item(screens, nb::int_(0)).attr("get")("loungeToken");
        if (!truthy(token))
            return nb::object();
        return token;
    } catch (nb::python_error &e) {
        if (!host::is_exception(e))
            throw;
        c.warning("lounge pairing exchange failed: %s", host::exception_object(e));
        return nb::object();
    }
}

nb::object lounge_pair_via_dial(Call &c) {
    nb::handle tv_ip = c.arg(0), screen_name = c.arg(1);

    // Only the TV's own answers count; a device that fails to describe itself is passed over.
    nb::object apps_url;
    nb::object answers = c.call("_ssdp_find_dial", "timeout"_a = kPairingSearchSeconds);
    for (nb::handle answer : nb::iter(answers)) {
        nb::object address, location;
        unpack_pair(answer, address, location);
        if (!address.equal(tv_ip))
            continue;
        apps_url = c.call("_dial_get_apps_url", location);
        if (truthy(apps_url))
            break;
    }
    if (!apps_url.is_valid() || !truthy(apps_url))
        apps_url = host::cat({nb::str("http://"), tv_ip, nb::str(kFallbackAppsPort)});

    nb::object screen_id = c.call("_dial_get_youtube_screen_id", apps_url);
    if (!truthy(screen_id)) {
        c.warning("lounge_pair_via_dial: no screen_id (YouTube must be foreground on %s)", tv_ip);
        return nb::none();
    }
    nb::object token = exchange_screen_id(c, screen_id);
    if (!token.is_valid())
        return nb::none();

    nb::dict entry;
    entry["screen_id"] = screen_id;
    entry["lounge_token"] = token;
    entry["tv_ip"] = tv_ip;
    entry["paired_at"] = paired_at(c);
    // Taken before the store is written, so that a token the log cannot show stores nothing.
    nb::object shown = slice(token, 0, kTokenShown);
    store(c, screen_name, entry);
    c.info("lounge paired: screen=%s tv=%s token=%s...", screen_name, tv_ip, shown);
    return entry;
}

nb::object lounge_pair_with_code(Call &c) {
    nb::handle screen_name = c.arg(1), tv_ip = c.arg(2);
    // Users type the code as the TV groups it; only the ASCII digits are the code.
    nb::object code = c.lib("re", "sub")("[^0-9]", "", c.arg(0));
    const Py_ssize_t digits = PyObject_Length(code.ptr());
    if (digits < 0)
        nb::raise_python_error();
    if (digits != 12) {
        c.warning("lounge_pair_with_code: bad code length %d (expected 12 digits)", nb::int_(digits));
        return nb::none();
    }

    nb::object answer;
    try {
        nb::dict form;
        form["pairing_code"] = code;
        nb::dict headers;
        headers["X-YouTube-Client-Name"] = "1";
        headers["X-YouTube-Client-Version"] = "2.0";
        nb::object r = c.lib("requests", "post")(c.get("_LOUNGE_GET_SCREEN_URL"), "data"_a = form,
                                              "headers"_a = headers, "timeout"_a = kPairingTimeout);
        nb::object status = r.attr("status_code");
        if (!status.equal(nb::int_(200))) {
            c.warning("lounge get_screen returned %d: %s", status, slice(r.attr("text"), 0, kBodyShown));
            return nb::none();
        }
        answer = r.attr("json")();
    } catch (nb::python_error &e) {
        if (!host::is_exception(e))
            throw;
        c.warning("lounge_pair_with_code request failed: %s", host::exception_object(e));
        return nb::none();
    }

    // An answer of the wrong shape is not the service's documented refusal: it raises.
    nb::object screen = answer.attr("get")("screen");
    if (!truthy(screen))
        screen = nb::dict();
    nb::object screen_id = screen.attr("get")("screenId");
    nb::object token = screen.attr("get")("loungeToken");
    if (!truthy(screen_id) || !truthy(token)) {
        nb::object names = nb::steal(PySequence_List(screen.ptr()));
        if (!names.is_valid())
            nb::raise_python_error();
        c.warning("lounge get_screen missing fields: %s", names);
        return nb::none();
    }

    nb::dict entry;
    entry["screen_id"] = screen_id;
    entry["lounge_token"] = token;
    entry["tv_ip"] = tv_ip;
    entry["paired_at"] = paired_at(c);
    entry["method"] = "code";
    nb::object shown = slice(token, 0, kTokenShown);
    store(c, screen_name, entry);
    c.info("lounge paired via code: screen=%s token=%s...", screen_name, shown);
    return entry;
}

}  // namespace

extern const host::Operation ssdp_find_dial_op{
    "_ssdp_find_dial",
    "Search the LAN for DIAL devices by SSDP and return (sender address, location URL) for\n"
    "every answer with a location line, in order of arrival (repeats included).\n"
    "\n"
    "One M-SEARCH for DIAL_SSDP_ST with MX 3; answers are read until a receive waits timeout\n"
    "seconds in vain or timeout seconds have passed since the search. Socket errors other than\n"
    "that receive time-out reach the caller.",
    {param::real("timeout", 4.0)},
    ssdp_find_dial};

extern const host::Operation dial_get_apps_url_op{
    "_dial_get_apps_url",
    "Fetch a DIAL device description and return its Application-URL header, or None (a failed\n"
    "fetch is logged).",
    {param::str("location_url")},
    dial_get_apps_url};

extern const host::Operation dial_get_youtube_screen_id_op{
    "_dial_get_youtube_screen_id",
    "Return the YouTube screen id from the DIAL application description at apps_url +\n"
    "\"/YouTube\", or None. The TV answers 404 unless YouTube is in the foreground.",
    {param::str("apps_url")},
    dial_get_youtube_screen_id};

extern const host::Operation lounge_pair_via_dial_op{
    "lounge_pair_via_dial",
    "Pair with the TV's YouTube receiver through DIAL, without any action on the TV, and\n"
    "store the token entry under screen_name; return the entry, or None.\n"
    "\n"
    "The TV's application URL comes from its SSDP answer (else http://<tv_ip>:8008/apps);\n"
    "YouTube must be in the foreground for the TV to expose its screen id, which is then\n"
    "exchanged at LOUNGE_PAIRING_URL for a long-lived lounge token.",
    {param::str_from_setting("tv_ip", "TV_IP"), param::str("screen_name", "philips")},
    lounge_pair_via_dial};

extern const host::Operation lounge_pair_with_code_op{
    "lounge_pair_with_code",
    "Pair with the code the TV shows (YouTube settings, link with TV code) and store the token\n"
    "entry under screen_name; return the entry, or None.\n"
    "\n"
    "Grouping characters are ignored: \"123-456-789-012\" and \"123456789012\" are the same\n"
    "code. tv_ip is only recorded in the entry.",
    {param::str("pairing_code"), param::str("screen_name", "philips"), param::str_from_setting("tv_ip", "TV_IP")},
    lounge_pair_with_code};

}  // namespace kovrel::lounge
