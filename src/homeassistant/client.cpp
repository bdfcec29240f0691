// The Core API client through the Supervisor's proxy, and the device-state read built on it.
#include "host/values.h"
#include "homeassistant/operations.h"

namespace kovrel::homeassistant {

using host::truthy;

using host::Call;
using namespace nb::literals;
namespace param = host::param;

namespace {

// One request, no retries. `timeout` is the socket time-out, so it bounds the connection and
// each read rather than the whole exchange. Every failure (encoding, network, HTTP status, JSON)
// is one debug line and None: callers cannot tell it from an answer of JSON null, and need not.
nb::object request(Call &c, const char *failure_line, int timeout) {
    nb::handle method = c.arg(0), path = c.arg(1), data = c.arg(2);
    try {
        nb::str url = host::cat({host::fstr(c.get("HA_BASE_URL")), path});
        nb::dict headers;
        headers["Authorization"] = host::cat({nb::str("Bearer "), host::fstr(c.get("SUPERVISOR_TOKEN"))});
        headers["Content-Type"] = "application/json";
        // An empty dict sends no body at all, like None.
        nb::object body = nb::none();
        if (!data.is_none() && truthy(data))
            body = c.lib("json", "dumps")(data).attr("encode")("utf-8");
        nb::object req = c.lib("urllib", "request", "Request")(url, "data"_a = body, "headers"_a = headers,
                                                         "method"_a = method);
        nb::object response = c.lib("urllib", "request", "urlopen")(req, "timeout"_a = timeout);
        nb::object raw;
        try {
            raw = response.attr("read")();
        } catch (nb::python_error &) {
            response.attr("close")();
            throw;
        }
        response.attr("close")();
        return c.lib("json", "loads")(raw);
    } catch (nb::python_error &e) {
        if (!host::is_exception(e))
            throw;
        c.debug(failure_line, method, path, host::exception_object(e));
        return nb::none();
    }
}

nb::object ha_api(Call &c) { return request(c, "ha_api %s %s failed: %s", 10); }

// For calls whose latency shows, such as the two halves of a flicker.
nb::object ha_api_fast(Call &c) { return request(c, "_ha_api_fast %s %s failed: %s", 2); }

// No handler of its own: a failed read is an empty list, but a malformed state object raises
// the host's key or type error to the caller.
nb::object ha_get_device_states(Call &c) {
    nb::handle devices = c.arg(0);
    nb::list found;
    nb::object states = c.call("ha_api", "GET", "/states");
    if (!truthy(states))
        return found;
    for (nb::handle state : nb::iter(states)) {
        nb::object id = state["entity_id"];
        if (!host::contains(devices, id))
            continue;
        nb::object name = state.attr("get")("attributes", nb::dict()).attr("get")("friendly_name", id);
        nb::object current = state["state"];
        found.append(nb::make_tuple(id, name, current));
    }
    return found;
}

}  // namespace

const host::Operation ha_api_op{
    "ha_api",
    "Call the Home Assistant Core API through the Supervisor: HA_BASE_URL + path, bearer\n"
    "SUPERVISOR_TOKEN, a JSON body when data is a non-empty dict, 10-second time-out.\n"
    "Return the parsed JSON answer, or None on any failure (logged at debug).",
    {param::str("method"), param::str("path"), param::dict_or_none("data")},
    ha_api};

const host::Operation ha_api_fast_op{
    "_ha_api_fast",
    "ha_api with a 2-second time-out, for calls whose latency is visible.",
    {param::str("method"), param::str("path"), param::dict_or_none("data")},
    ha_api_fast};

const host::Operation ha_get_device_states_op{
    "ha_get_device_states",
    "Return (entity id, friendly name, state) for each entity of device_list that the API\n"
    "reports, in the API's order; the id stands in for a missing friendly name. An empty list\n"
    "when the states cannot be read.",
    {param::list("device_list")},
    ha_get_device_states};

}  // namespace kovrel::homeassistant
