// lounge_set_playlist_with_repair: the one call that starts a video and reports what the
// receiver then plays. It works on a fresh session of its own (never the keeper's), and when
// the service refuses the stored token (rotated or revoked) it pairs again through DIAL once and
// retries once with the new token.
#include "host/values.h"
#include "lounge/repair.h"
#include "lounge/caught.h"
#include "lounge/session.h"
#include "host/function.h"

namespace kovrel::lounge {

using host::truthy;

using host::Call;
namespace param = host::param;
using namespace nb::literals;

namespace {

// The session's token if it has one, only to keep it out of log lines.
nb::object lounge_token_of(nb::handle session) {
    nb::object token = nb::steal(PyObject_GetAttrString(session.ptr(), "lounge_token"));
    if (token.is_valid())
        return token;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        nb::raise_python_error();
    PyErr_Clear();
    return nb::none();
}

nb::object failed() { return nb::make_tuple(false, nb::dict()); }

// One send: a new session on the stored token, bound, the playlist, one long-poll for what the
// receiver reports. `token` is set as soon as the session holds one, for the log lines.
struct Attempt {
    bool bound = false;
    nb::object now_playing;
    nb::object token = nb::none();

    void run(const Call &c, nb::handle video_id, nb::handle current_time, nb::handle screen_name) {
        nb::object session = host::exit_safe([&] { return c.call("LoungeSession", "screen_name"_a = screen_name); });
        token = lounge_token_of(session);
        if (!truthy(host::exit_safe([&] { return session.attr("connect")(); })))
            return;
        host::exit_safe([&] { session.attr("set_playlist")(video_id, current_time); });
        now_playing = host::exit_safe([&] { return session.attr("poll_state")("timeout"_a = 4.0); });
        bound = true;
    }

    nb::object result() const { return bound ? nb::make_tuple(true, now_playing) : failed(); }
};

// The handled errors are classified inside the handler (attribute reads only) and dealt with
// after it, once the C++ exception is gone (see caught.h). The caller's thread may be a daemon
// thread, so every call into Python goes through host::exit_safe.
nb::object set_playlist_with_repair(Call &c) {
    nb::handle video_id = c.arg(0), current_time = c.arg(1), screen_name = c.arg(2), tv_ip = c.arg(3);
    Attempt first;
    nb::object rejected, failure;
    try {
        first.run(c, video_id, current_time, screen_name);
        return first.result();
    } catch (nb::python_error &e) {
        if (e.matches(c.get("LoungeAuthError")))
            rejected = caught(e);
        else if (e.matches(c.lib("requests", "RequestException")) || e.matches(PyExc_RuntimeError))
            failure = caught(e);
        else
            throw;  // a dead session, a body that fails to parse: the caller's to handle
    }
    if (failure.is_valid()) {
        host::exit_safe([&] { c.warning("lounge_set_playlist failed: %s", loggable_error(c, first.token, failure)); });
        return failed();
    }

    host::exit_safe([&] { c.warning("lounge token rotated for %s \xe2\x80\x94 re-pairing via DIAL", screen_name); });
    nb::object entry;
    nb::object error = error_of([&] {
        entry = host::exit_safe(
            [&] { return c.call("lounge_pair_via_dial", "tv_ip"_a = tv_ip, "screen_name"_a = screen_name); });
    });
    if (error.is_valid()) {
        // As when raised inside `except LoungeAuthError:`: the rejection is its context.
        if (!nb::steal(PyException_GetContext(error.ptr())).is_valid())
            PyException_SetContext(error.ptr(), host::new_ref(rejected.ptr()));
        reraise(error);
    }
    if (!truthy(entry))
        return failed();

    // The retry reads the token the pairing has just stored. It is not repaired again.
    Attempt retry;
    error = exception_of([&] { retry.run(c, video_id, current_time, screen_name); });
    if (error.is_valid()) {
        host::exit_safe(
            [&] { c.warning("lounge retry after re-pair failed: %s", loggable_error(c, retry.token, error)); });
        return failed();
    }
    return retry.result();
}

}  // namespace

extern const host::Operation set_playlist_with_repair_op{
    "lounge_set_playlist_with_repair",
    "Play video_id from current_time on the TV's YouTube receiver through a fresh Lounge "
    "session, and return (True, the receiver's now-playing snapshot). When the stored token is "
    "refused (401), pair again through DIAL (lounge_pair_via_dial with tv_ip) and retry once. "
    "Failures give (False, {}); a dead session in the first attempt raises LoungeSessionDead.",
    {param::str("video_id"), param::real("current_time", 0.0), param::str("screen_name", "philips"),
     param::str_from_setting("tv_ip", "TV_IP")},
    set_playlist_with_repair};

}  // namespace kovrel::lounge
