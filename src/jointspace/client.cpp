// JointSpace client: GET as JSON, POST a JSON object, press a remote key.
#include "jointspace/jointspace.h"
#include "host/call.h"
#include "tvaddress/address.h"

namespace kovrel::jointspace {

namespace nb = nanobind;
using namespace nb::literals;
using host::Call;
namespace param = host::param;

namespace {

// _js_base(ip) + "/" + path without its leading slashes; nothing else in path is touched.
nb::object endpoint(const Call &c, nb::handle ip, nb::handle path) {
    return host::cat({c.call("_js_base", ip), nb::str("/"), nb::borrow(path).attr("lstrip")("/")});
}

// Every request makes its own connection and digest exchange: requests.get/post build a
// throw-away session each time, and the auth object is new per request.
nb::object js_get(Call &c) {
    nb::handle path = c.arg(0);
    nb::object ip = tvaddress::resolve(c, c.arg(2));
    try {
        nb::object r = c.lib("requests", "get")(endpoint(c, ip, path), "auth"_a = c.call("_js_auth"),
                                             "verify"_a = false, "timeout"_a = c.arg(1));
        r.attr("raise_for_status")();
        nb::object data = r.attr("json")();
        if (data.is_none() || PyDict_Check(data.ptr()))
            return data;
        nb::object error = nb::handle(PyExc_ValueError)(
            host::cat({nb::str("JSON answer is not an object but "), nb::str(Py_TYPE(data.ptr())->tp_name)}));
        c.debug("js_get /%s failed: %s", path, error);
    } catch (nb::python_error &e) {
        if (!host::is_exception(e))
            throw;
        c.debug("js_get /%s failed: %s", path, host::exception_object(e));
    }
    return nb::none();
}

// An error status is an answer, not a failure of the request: False without a log line.
nb::object js_post(Call &c) {
    nb::handle path = c.arg(0);
    nb::object ip = tvaddress::resolve(c, c.arg(3));
    try {
        nb::object r = c.lib("requests", "post")(endpoint(c, ip, path), "json"_a = c.arg(1),
                                              "auth"_a = c.call("_js_auth"), "verify"_a = false,
                                              "timeout"_a = c.arg(2));
        return nb::bool_(r.attr("status_code") < nb::int_(400));
    } catch (nb::python_error &e) {
        if (!host::is_exception(e))
            throw;
        c.debug("js_post /%s failed: %s", path, host::exception_object(e));
    }
    return nb::bool_(false);
}

nb::object js_key(Call &c) {
    nb::dict body;
    body["key"] = c.arg(0);
    return c.call("js_post", nb::str("input/key"), body, "ip"_a = c.arg(1));
}

}  // namespace

const host::Operation js_get_op{
    "js_get",
    "GET a JointSpace endpoint (path relative to the API base) and return its JSON object, or None "
    "on any failure.",
    {param::str("path"), param::real("timeout", 5.0), param::str_or_none("ip")},
    js_get};

const host::Operation js_post_op{
    "js_post",
    "POST `data` as JSON to a JointSpace endpoint; True when the TV answered with a status below 400.",
    {param::str("path"), param::dict("data"), param::real("timeout", 5.0), param::str_or_none("ip")},
    js_post};

const host::Operation js_key_op{
    "js_key",
    "Press the remote-control key named `key` (for example \"Pause\"); True when the TV took it.",
    {param::str("key"), param::str_or_none("ip")},
    js_key};

}  // namespace kovrel::jointspace
