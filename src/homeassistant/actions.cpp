// Switch and light actions, and the speaker, on top of the API client. Each catches its own
// failures, logs one warning and answers with its failure value.
#include "homeassistant/operations.h"

namespace kovrel::homeassistant {

using host::Call;
using namespace nb::literals;
namespace param = host::param;

namespace {

// The whole id matches [a-z0-9_]+\.[a-z0-9_]+. The id goes into request paths sent with the
// Supervisor token, which reaches far more than the state API: nothing else may pass.
bool is_entity_id(nb::handle id) {
    const Py_ssize_t length = PyUnicode_GetLength(id.ptr());
    Py_ssize_t dot = -1;
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 ch = PyUnicode_ReadChar(id.ptr(), i);
        if (ch == '.') {
            if (dot >= 0)
                return false;
            dot = i;
        } else if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_')) {
            return false;
        }
    }
    return dot > 0 && dot < length - 1;
}

nb::str states_path(nb::handle entity_id) { return host::cat({nb::str("/states/"), entity_id}); }

// "/services/<domain>/<service>", the domain being the id's text before its dot.
nb::str service_path(nb::handle entity_id, const char *service) {
    nb::object domain = nb::borrow(entity_id).attr("partition")(".")[0];
    return host::cat({nb::str("/services/"), domain, nb::str("/"), nb::str(service)});
}

nb::dict entity_body(nb::handle entity_id) {
    nb::dict body;
    body["entity_id"] = entity_id;
    return body;
}

bool state_is(nb::handle current, const char *text) { return current.equal(nb::str(text)); }

nb::object ha_switch_toggle(Call &c) {
    nb::handle entity_id = c.arg(0);
    if (!is_entity_id(entity_id)) {
        c.warning("ha_switch_toggle refused entity id %r: not a Home Assistant entity id", entity_id);
        return nb::bool_(false);
    }
    try {
        nb::object state_data = c.call("ha_api", "GET", states_path(entity_id));
        if (!truthy(state_data))
            return nb::bool_(false);
        nb::object current = state_data.attr("get")("state", "off");
        // Only "on" counts as on: unknown and unavailable entities are switched on.
        const char *service = state_is(current, "on") ? "turn_off" : "turn_on";
        // A failed POST was logged by ha_api; the toggle still counts as sent.
        c.call("ha_api", "POST", service_path(entity_id, service), entity_body(entity_id));
        return nb::bool_(true);
    } catch (nb::python_error &e) {
        if (!host::is_exception(e))
            throw;
        c.warning("ha_switch_toggle failed: %s", host::exception_object(e));
        return nb::bool_(false);
    }
}

nb::object ha_switch_flicker(Call &c) {
    nb::handle entity_id = c.arg(0), duration = c.arg(1);
    if (!is_entity_id(entity_id)) {
        c.warning("ha_switch_flicker refused entity id %r: not a Home Assistant entity id", entity_id);
        return nb::none();
    }
    try {
        // Read before any visible change, through the ordinary client.
        nb::object state_data = c.call("ha_api", "GET", states_path(entity_id));
        if (!truthy(state_data))
            return nb::none();
        nb::object current = state_data.attr("get")("state", "off");
        // Only "off" counts as off: an unknown or unavailable entity blinks off and back on.
        const bool off = state_is(current, "off");
        const char *flip = off ? "turn_on" : "turn_off";
        const char *restore = off ? "turn_off" : "turn_on";
        // The visible gap is both latencies plus the hold, so both calls take the fast client;
        // the restore is sent whether or not the flip went through.
        c.call("_ha_api_fast", "POST", service_path(entity_id, flip), entity_body(entity_id));
        if (PyFloat_AsDouble(duration.ptr()) > 0)
            c.lib("time", "sleep")(duration);
        c.call("_ha_api_fast", "POST", service_path(entity_id, restore), entity_body(entity_id));
    } catch (nb::python_error &e) {
        if (!host::is_exception(e))
            throw;
        c.warning("ha_switch_flicker failed: %s", host::exception_object(e));
    }
    return nb::none();
}

// "." and ".." stay themselves under percent-encoding, and URL parsers resolve them out of
// "/sounds/" (several treat "%2e" as a dot too), so they are refused rather than sent.
bool is_dot_segment(nb::handle name) {
    return PyUnicode_CompareWithASCIIString(name.ptr(), ".") == 0 ||
           PyUnicode_CompareWithASCIIString(name.ptr(), "..") == 0;
}

nb::object speaker_play_sound(Call &c) {
    nb::handle sound_file = c.arg(0), volume = c.arg(1);
    if (is_dot_segment(sound_file)) {
        c.warning("speaker_play_sound refused sound file %r: not a file name", sound_file);
        return nb::bool_(false);
    }
    try {
        // One path segment: a name can neither leave "/sounds/" nor add a query. The names of
        // SPEAKER_SOUNDS need no escaping and arrive unchanged.
        nb::object segment = c.lib("urllib", "parse", "quote")(sound_file, "safe"_a = "");
        nb::str url = host::cat({host::fstr(c.get("SOUND_SERVER_URL")), nb::str("/sounds/"), segment});

        nb::dict level;
        level["entity_id"] = c.get("SPEAKER_ENTITY");
        level["volume_level"] = volume;
        c.call("ha_api", "POST", "/services/media_player/volume_set", level);

        nb::dict media;
        media["entity_id"] = c.get("SPEAKER_ENTITY");
        media["media_content_type"] = "music";
        media["media_content_id"] = url;
        c.call("ha_api", "POST", "/services/media_player/play_media", media);
        return nb::bool_(true);
    } catch (nb::python_error &e) {
        if (!host::is_exception(e))
            throw;
        c.warning("speaker_play_sound failed: %s", host::exception_object(e));
        return nb::bool_(false);
    }
}

}  // namespace

const host::Operation ha_switch_toggle_op{
    "ha_switch_toggle",
    "Switch an entity to the opposite of its state: turn_off when it is \"on\", else turn_on.\n"
    "True when the service call was sent; False when the state could not be read or the id is\n"
    "not a Home Assistant entity id.",
    {param::str("entity_id")},
    ha_switch_toggle};

const host::Operation ha_switch_flicker_op{
    "ha_switch_flicker",
    "Flip an entity, hold it for duration seconds (no hold unless positive), then restore it:\n"
    "turn_on then turn_off when it is \"off\", else turn_off then turn_on. An id that is not a\n"
    "Home Assistant entity id is refused with a warning.",
    {param::str("entity_id"), param::real("duration")},
    ha_switch_flicker};

const host::Operation speaker_play_sound_op{
    "speaker_play_sound",
    "Set SPEAKER_ENTITY's volume and have it play SOUND_SERVER_URL/sounds/<sound_file>.\n"
    "The name is percent-encoded as one path segment (\".\" and \"..\" are refused). True when\n"
    "both calls were made, False on failure.",
    {param::str("sound_file"), param::real("volume", 0.3)},
    speaker_play_sound};

}  // namespace kovrel::homeassistant
