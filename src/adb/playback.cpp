// What the TV is showing: the foreground package from the activity dump, and the active media
// session's state, position and description from the media_session dump.
#include "adb/operations.h"
#include "adb/runner.h"

namespace kovrel::adb {

using host::Call;
namespace param = host::param;

namespace {

constexpr RunMode kDump{8, true, false};
constexpr RunMode kUptime{3, true, false};

nb::object search(const Call &c, const char *pattern, nb::handle text) {
    return c.lib("re", "search")(pattern, text);
}

nb::object lines_of(nb::handle text) { return text.attr("splitlines")(); }

// The package of the first "topResumedActivity" line's component; later lines are not read.
nb::object foreground_package(const Call &c, nb::handle dump) {
    for (nb::handle line : nb::iter(lines_of(dump))) {
        if (!contains(line, "topResumedActivity"))
            continue;
        nb::object match = search(c, R"((\S+)/\S+)", line);
        return match.is_none() ? nb::none() : match.attr("group")(1);
    }
    return nb::none();
}

// The session reports a position stamped on the TV's uptime clock; the position now is that
// plus the uptime since the stamp, scaled by the playback speed (0.0 while paused).
void record_position(const Call &c, nb::handle target, nb::handle line, nb::dict extras) {
    nb::object position = search(c, R"(position=(\d+))", line);
    nb::object updated_match = search(c, R"(updated=(\d+))", line);
    nb::object speed_match = search(c, R"(speed=([\d.]+))", line);
    if (position.is_none() || updated_match.is_none())
        return;
    nb::object pos_ms = nb::steal(PyNumber_Long(position.attr("group")(1).ptr()));
    nb::object updated = nb::steal(PyNumber_Long(updated_match.attr("group")(1).ptr()));
    if (!pos_ms.is_valid() || !updated.is_valid())
        throw nb::python_error();
    nb::object speed = speed_match.is_none() ? nb::object(nb::float_(1.0))
                                             : nb::steal(PyNumber_Float(speed_match.attr("group")(1).ptr()));
    if (!speed.is_valid())
        throw nb::python_error();

    try {
        nb::object out =
            run_adb(c, {nb::str("-s"), target, nb::str("shell"), nb::str("cat /proc/uptime")}, kUptime).attr("stdout");
        nb::object seconds = nb::steal(PyNumber_Float(out.attr("split")()[0].ptr()));
        if (!seconds.is_valid())
            throw nb::python_error();
        nb::object uptime_ms = nb::steal(PyNumber_Long((seconds * nb::int_(1000)).ptr()));
        if (!uptime_ms.is_valid())
            throw nb::python_error();
        nb::object elapsed_ms = (uptime_ms - updated) * speed;
        nb::object real_pos_ms = pos_ms + elapsed_ms;
        if (real_pos_ms > nb::int_(0)) {
            nb::object whole = nb::steal(PyNumber_Long((real_pos_ms / nb::int_(1000)).ptr()));
            if (!whole.is_valid())
                throw nb::python_error();
            extras["position_s"] = whole;
        }
    } catch (nb::python_error &e) {
        if (!host::is_exception(e))
            throw;
        // Without the TV's clock the reported position is the best there is.
        if (pos_ms > nb::int_(0))
            extras["position_s"] = pos_ms.floor_div(nb::int_(1000));
    }
}

// "description=<title>, <artist>, <more>..." with an optional trailing null entry.
void record_metadata(const Call &c, nb::handle line, nb::dict extras) {
    nb::object match = search(c, R"(description=(.+?)(?:,\s*null)?$)", line);
    if (match.is_none())
        return;
    nb::object text = match.attr("group")(1).attr("strip")().attr("removesuffix")(", null").attr("rstrip")(",");
    nb::object pieces = text.attr("split")(",");
    extras["title"] = pieces[0].attr("strip")();
    if (nb::len(pieces) >= 2)
        extras["artist"] = pieces[1].attr("strip")();
}

// Walks every session in output order; only lines after an "active=true" count, up to the
// session's metadata line. Later active sessions overwrite what earlier ones recorded.
nb::object playback_state(const Call &c, nb::handle target, nb::handle dump, nb::dict extras) {
    nb::object state = nb::none();
    bool found_active = false;
    for (nb::handle line : nb::iter(lines_of(dump))) {
        if (contains(line, "active=true"))
            found_active = true;
        if (!found_active)
            continue;
        if (contains(line, "state=PlaybackState")) {
            if (contains(line, "PLAYING"))
                state = nb::str("PLAYING");
            else if (contains(line, "PAUSED"))
                state = nb::str("PAUSED");
            if (!state.is_none())
                record_position(c, target, line, extras);
        }
        if (contains(line, "metadata:") && contains(line, "size=")) {
            record_metadata(c, line, extras);
            found_active = false;
        }
    }
    return state;
}

nb::object adb_get_current_app(Call &c) {
    nb::object target = c.call("_adb_target", c.arg(0));
    try {
        nb::dict extras;
        nb::object activities = run_adb(c,
                                        {nb::str("-s"), target, nb::str("shell"), nb::str("dumpsys"),
                                         nb::str("activity"), nb::str("activities")},
                                        kDump)
                                    .attr("stdout");
        nb::object package = foreground_package(c, activities);
        nb::object sessions =
            run_adb(c, {nb::str("-s"), target, nb::str("shell"), nb::str("dumpsys"), nb::str("media_session")}, kDump)
                .attr("stdout");
        nb::object state = playback_state(c, target, sessions, extras);
        return nb::make_tuple(package, state, extras);
    } catch (nb::python_error &e) {
        if (!host::is_exception(e))
            throw;
        c.warning("adb_get_current_app failed: %s", host::exception_object(e));
        return nb::make_tuple(nb::none(), nb::none(), nb::none());
    }
}

}  // namespace

const host::Operation adb_get_current_app_op{
    "adb_get_current_app",
    "Return (package, playback_state, extras) for what the TV shows: the foreground package, "
    "\"PLAYING\" or \"PAUSED\" of the active media session, and its \"title\", \"artist\" and "
    "\"position_s\" where known; (None, None, None) on failure.",
    {param::str_or_none("ip")},
    adb_get_current_app};

}  // namespace kovrel::adb
