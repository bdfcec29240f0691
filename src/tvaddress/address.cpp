// The TV's address (the cached-address file wins over TV_IP) and the endpoints built from it.
#include "tvaddress/address.h"
#include "host/io.h"
#include "module/registry.h"

namespace kovrel::tvaddress {

using host::Call;
namespace param = host::param;

nb::object resolve(const Call &c, nb::handle ip) {
    // None is tested first because PyUnicode_GetLength needs a str; "" then takes the same path as
    // None.
    if (ip.is_none() || PyUnicode_GetLength(ip.ptr()) == 0)
        return c.call("_get_tv_ip");
    return nb::borrow(ip);
}

namespace {

// The cache file is read anew on every call; whatever it holds is the address, and it is
// written into TV_IP. Problems with the file are silent: TV_IP then stands.
nb::object get_tv_ip(Call &c) {
    try {
        // strip drops a trailing newline, which would otherwise end up inside the URLs built
        // below; a file of only whitespace becomes "", which is falsy, so TV_IP is kept.
        nb::object cached = host::read_text(c.get("TV_IP_CACHE")).attr("strip")();
        if (PyObject_IsTrue(cached.ptr()) == 1)
            c.set("TV_IP", cached);
    } catch (nb::python_error &e) {
        if (!host::is_exception(e))
            throw;
    }
    // Read after the try block, so one return serves both the address just stored and the old one
    // kept when reading failed.
    return c.get("TV_IP");
}

// Both settings are read on each call, so a changed key takes effect with the next object made.
nb::object js_auth(Call &c) {
    return c.lib("requests", "auth", "HTTPDigestAuth")(c.get("JS_DEVICE_ID"), c.get("JS_AUTH_KEY"));
}

nb::object js_base(Call &c) {
    return host::cat({nb::str("https://"), resolve(c, c.arg(0)), nb::str(":1926/6")});
}

// For ip "tv" and a port of 5555 the result is "tv:5555".
nb::object adb_target(Call &c) {
    return host::cat({resolve(c, c.arg(0)), nb::str(":"), host::fstr(c.get("ADB_TARGET_PORT"))});
}

// _upnp_request passes an address it has already resolved, so resolve returns that one unchanged
// and the cache file is not read again.
nb::object upnp_url(Call &c) {
    return host::cat({nb::str("http://"), resolve(c, c.arg(0)), nb::str(":"), host::fstr(c.get("UPNP_PORT")),
                      nb::str("/upnp/control/RenderingControl1")});
}

const host::Operation get_tv_ip_op{
    "_get_tv_ip",
    "Return the TV's current address: the cached-address file wins whenever it holds one (and is "
    "written into TV_IP), else TV_IP.",
    {},
    get_tv_ip};
const host::Operation js_auth_op{
    "_js_auth", "Return a new HTTPDigestAuth for JointSpace from JS_DEVICE_ID and JS_AUTH_KEY.", {}, js_auth};
const host::Operation js_base_op{
    "_js_base", "Return the JointSpace base URL \"https://<ip>:1926/6\".", {param::str_or_none("ip")}, js_base};
const host::Operation adb_target_op{
    "_adb_target", "Return the adb target \"<ip>:<ADB_TARGET_PORT>\".", {param::str_or_none("ip")}, adb_target};
const host::Operation upnp_url_op{
    "_upnp_url",
    "Return the UPnP RenderingControl control URL on UPNP_PORT.",
    {param::str_or_none("ip")},
    upnp_url};

}  // namespace

// A namespace-scope const has internal linkage unless declared extern; inside the unnamed
// namespace above, this would name a different object.
extern const host::Operation discover_tv_op;   // discovery.cpp

}  // namespace kovrel::tvaddress

namespace kovrel::module {

using namespace kovrel::tvaddress;

const Entry tvaddress_table[] = {
    {"_get_tv_ip", function_entry<get_tv_ip_op>},
    {"_js_auth", function_entry<js_auth_op>},
    {"_js_base", function_entry<js_base_op>},
    {"_adb_target", function_entry<adb_target_op>},
    {"_upnp_url", function_entry<upnp_url_op>},
    {"discover_tv", function_entry<discover_tv_op>},
};

// The span only points at the table, which has static storage and so outlives every caller.
Entries tvaddress_entries() { return tvaddress_table; }

}  // namespace kovrel::module
