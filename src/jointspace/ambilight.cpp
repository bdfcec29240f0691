// Power state, and ambilight switched through the TV's own menu with remote keys.
#include "jointspace/jointspace.h"
#include "host/call.h"
#include "tvaddress/address.h"

namespace kovrel::jointspace {

namespace nb = nanobind;
using namespace nb::literals;
using host::Call;
namespace param = host::param;

namespace {

// The TV offers no ambilight switch of its own on this set: the toggle walks its menu. Opening
// the menu needs a moment before the cursor keys register, and so does the last cursor move
// before Confirm.
struct MenuStep {
    const char *key;
    int presses;
    double pause_after;
};

constexpr MenuStep kMenuSequence[] = {
    {"AmbilightOnOff", 1, 0.15},
    {"CursorUp", 15, 0.05},
    {"Confirm", 1, 0.0},
    {"Back", 1, 0.0},
};

constexpr int kKeyTimeout = 3;

nb::object get_power_state(Call &c) {
    nb::object data = c.call("js_get", nb::str("powerstate"), "ip"_a = c.arg(0));
    if (PyDict_Check(data.ptr()) && PyDict_Size(data.ptr()) > 0) {
        nb::object state = data.attr("get")("powerstate", "Unknown");
        // The TV sends a word; anything else says nothing about its power.
        if (PyUnicode_Check(state.ptr()))
            return state.attr("capitalize")();
    }
    return nb::str("Unknown");
}

// One session for the whole sequence: one connection and one digest exchange. verify=False goes
// on every press too, since requests prefers REQUESTS_CA_BUNDLE over the session's verify.
nb::object ambilight_toggle(Call &c) {
    nb::object ip = tvaddress::resolve(c, c.arg(0));
    try {
        nb::object session = c.lib("requests", "Session")();
        try {
            session.attr("auth") = c.call("_js_auth");
            session.attr("verify") = false;
            nb::object url = host::cat({c.call("_js_base", ip), nb::str("/input/key")});
            nb::object post = session.attr("post");
            for (const MenuStep &step : kMenuSequence) {
                for (int i = 0; i < step.presses; ++i) {
                    nb::dict body;
                    body["key"] = step.key;
                    post(url, "json"_a = body, "timeout"_a = kKeyTimeout, "verify"_a = false);
                }
                if (step.pause_after > 0)
                    c.lib("time", "sleep")(step.pause_after);
            }
        } catch (nb::python_error &) {
            session.attr("close")();
            throw;
        }
        session.attr("close")();
    } catch (nb::python_error &e) {
        if (!host::is_exception(e))
            throw;
        c.warning("Ambilight toggle failed: %s", host::exception_object(e));
    }
    return nb::none();
}

// The second toggle runs whatever the first did, so the TV ends where it started when both
// reach it.
nb::object ambilight_glitch(Call &c) {
    nb::handle ip = c.arg(1);
    c.call("ambilight_toggle", "ip"_a = ip);
    c.lib("time", "sleep")(c.arg(0));
    c.call("ambilight_toggle", "ip"_a = ip);
    return nb::none();
}

}  // namespace

const host::Operation get_power_state_op{
    "get_power_state",
    "Return the TV's power state, capitalised (\"On\", \"Standby\", ...), or \"Unknown\".",
    {param::str_or_none("ip")},
    get_power_state};

const host::Operation ambilight_toggle_op{
    "ambilight_toggle",
    "Flip ambilight on or off by walking the TV's ambilight menu with remote keys.",
    {param::str_or_none("ip")},
    ambilight_toggle};

const host::Operation ambilight_glitch_op{
    "ambilight_glitch",
    "Toggle ambilight, wait `off_duration` seconds, toggle it again: a short visible interruption.",
    {param::real("off_duration", 3.0), param::str_or_none("ip")},
    ambilight_glitch};

}  // namespace kovrel::jointspace
