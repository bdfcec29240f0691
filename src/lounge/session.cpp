// LoungeSession: binds to the TV's YouTube receiver as a remote control with a stored lounge
// token, sends commands and absorbs the events the receiver pushes back.
//
// The instance is a plain Python object: its state lives in its attributes, and its methods reach
// each other through `self`, so a subclass or a patched method changes what the others do. Every
// HTTP exchange holds the session's re-entrant lock (`_lock`); a command also takes its request
// id under it, so ids reach the service in the order the exchanges run, whichever threads send.
#include "host/values.h"
#include "lounge/session.h"
#include "lounge/bind_stream.h"
#include "lounge/token_store.h"
#include "host/call.h"
#include "host/classes.h"
#include "host/function.h"

#include <algorithm>

namespace kovrel::lounge {

using host::truthy;
using host::item;
using host::unpack_pair;
using host::contains;

using host::Call;
namespace param = host::param;
using namespace nb::literals;

namespace {

// The YouTube web origin: scheme and host, no port, no path.
const char *const kOrigin = "https://www.youtube.com";


// Reads that may fail are made here, as objects: an accessor handed on to a call or an assignment
// is read inside nanobind's noexcept conversion, where a failure would end the process.
nb::object item(nb::handle container, const char *key) {
    nb::object value = nb::steal(PyObject_GetItem(container.ptr(), nb::str(key).ptr()));
    if (!value.is_valid())
        nb::raise_python_error();
    return value;
}

// The text before the first comma of a comma-separated list.
nb::object first_item(nb::handle list) {
    const Py_ssize_t size = PyUnicode_GET_LENGTH(list.ptr());
    Py_ssize_t comma = PyUnicode_FindChar(list.ptr(), ',', 0, size, 1);
    if (comma == -2)
        nb::raise_python_error();
    nb::object first = nb::steal(PyUnicode_Substring(list.ptr(), 0, comma < 0 ? size : comma));
    if (!first.is_valid())
        nb::raise_python_error();
    return first;
}

bool is_type(nb::handle etype, const char *name) {
    return PyUnicode_Check(etype.ptr()) && PyUnicode_CompareWithASCIIString(etype.ptr(), name) == 0;
}

// Query values that are None are left out of the query.
void put(nb::dict &query, const char *key, nb::handle value) {
    if (!value.is_none())
        query[key] = value;
}

nb::dict headers(nb::handle token, bool form) {
    nb::dict h;
    h["X-YouTube-LoungeId-Token"] = token;
    if (form)
        h["Content-Type"] = "application/x-www-form-urlencoded";
    h["Origin"] = kOrigin;
    return h;
}

nb::object copy_now_playing(nb::handle self) {
    return nb::borrow(reinterpret_cast<PyObject *>(&PyDict_Type))(nb::getattr(self, "now_playing"));
}

nb::object handle_or_none(nb::object value) { return value.is_valid() ? value : nb::none(); }

nb::object logged(const Call &c, nb::handle self, const nb::python_error &e) {
    return loggable_error(c, nb::getattr(self, "lounge_token"), host::exception_object(e));
}

// `with self._lock:` around body(); the lock is whatever object the instance holds now.
template <class F>
nb::object locked(nb::handle self, F &&body) {
    nb::object lock = self.attr("_lock");
    nb::object exit = lock.attr("__exit__");
    lock.attr("__enter__")();
    nb::object result;
    try {
        // An interpreter exit during the exchange holds the thread with the lock (see
        // host::exit_safe), rather than unwinding this frame without the GIL.
        result = host::exit_safe(body);
    } catch (nb::python_error &e) {
        exit(e.type(), host::exception_object(e), handle_or_none(e.traceback()));
        throw;
    } catch (std::exception &) {
        exit(nb::none(), nb::none(), nb::none());
        throw;
    }
    exit(nb::none(), nb::none(), nb::none());
    return result;
}

// 401 is the token (pair again); any other error status is the HTTP client's own error.
void check_bind_status(const Call &c, nb::handle r, bool command) {
    if (r.attr("status_code").equal(nb::int_(401)))
        raise_module_error(c, "LoungeAuthError", kTokenRejected);
    if (command)
        c.call("_lounge_check_dead", r);
    r.attr("raise_for_status")();
}

void copy_keys(nb::handle from, nb::handle to, std::initializer_list<const char *> keys) {
    for (const char *key : keys)
        if (contains(from, key))
            to[key] = item(from, key);
}

// ---------------------------------------------------------------------------------------------
// Construction, request ids, binding

nb::object init(Call &c) {
    nb::handle self = c.arg(0), screen_name = c.arg(1);
    self.attr("screen_name") = screen_name;
    nb::object entry = c.call("lounge_get_token", screen_name);
    if (!truthy(entry)) {
        nb::str message = host::cat({nb::str("no lounge token for screen '"), host::fstr(screen_name),
                                     nb::str("'; run lounge_pair_via_dial first")});
        PyErr_SetObject(PyExc_RuntimeError, message.ptr());
        nb::raise_python_error();
    }
    self.attr("screen_id") = item(entry, "screen_id");
    self.attr("lounge_token") = item(entry, "lounge_token");
    nb::object device_id = entry.attr("get")("device_id");
    if (!truthy(device_id)) {
        // This remote's identity towards the TV, kept with the token so every later session on
        // the screen presents the same one.
        nb::object bits = c.get("_random").attr("getrandbits")(128);
        device_id = nb::module_::import_("builtins").attr("format")(bits, "032x");
        entry["device_id"] = device_id;
        update_tokens(c, [&](nb::handle tokens) { tokens[screen_name] = entry; });
    }
    self.attr("device_id") = device_id;
    // Both calls run Python code, where an interpreter exit may end this thread: held there, the
    // entry above is not released without the GIL (see host::exit_safe).
    self.attr("session") = host::exit_safe([&] { return c.lib("requests", "Session")(); });
    self.attr("sid") = nb::none();
    self.attr("gsessionid") = nb::none();
    self.attr("aid") = "0";
    self.attr("now_playing") = nb::dict();
    self.attr("_rid") = host::exit_safe([&] { return c.get("_random").attr("randint")(10000, 99999); });
    self.attr("last_event_at") = 0.0;
    self.attr("content_video_id") = nb::none();
    self.attr("ad_active") = false;
    self.attr("_lock") = c.lib("threading", "RLock")();
    return nb::none();
}

nb::object next_rid(Call &c) {
    nb::handle self = c.arg(0);
    nb::object rid = nb::steal(PyNumber_Add(self.attr("_rid").ptr(), nb::int_(1).ptr()));
    if (!rid.is_valid())
        nb::raise_python_error();
    self.attr("_rid") = rid;
    return nb::str(rid);
}

nb::object connect(Call &c) {
    nb::handle self = c.arg(0), timeout = c.arg(1);
    nb::object token = self.attr("lounge_token");
    nb::dict query;
    query["RID"] = self.attr("_next_rid")();
    query["VER"] = "8";
    query["CVER"] = "1";
    query["device"] = "REMOTE_CONTROL";
    put(query, "name", c.get("LOUNGE_DEVICE_NAME"));
    query["app"] = "youtube-desktop";
    put(query, "loungeIdToken", token);
    put(query, "id", nb::getattr(self, "device_id"));
    nb::object r = host::exit_safe([&] {
        return self.attr("session").attr("post")(c.get("LOUNGE_BIND_URL"), "params"_a = query, "data"_a = "count=0",
                                                 "headers"_a = headers(token, true), "timeout"_a = timeout);
    });
    check_bind_status(c, r, false);
    // The bind answer carries the session ids and the receiver's state: a now-playing snapshot.
    self.attr("_absorb")(c.call("_lounge_parse_chunked", nb::getattr(r, "text")));
    return nb::bool_(!self.attr("sid").is_none() && !self.attr("gsessionid").is_none());
}

nb::object reconnect(Call &c) {
    nb::handle self = c.arg(0), timeout = c.arg(1);
    return locked(self, [&] {
        try {
            self.attr("session").attr("close")();
        } catch (nb::python_error &e) {
            if (!host::is_exception(e))
                throw;
        }
        self.attr("session") = c.lib("requests", "Session")();
        self.attr("sid") = nb::none();
        self.attr("gsessionid") = nb::none();
        self.attr("aid") = "0";
        self.attr("last_event_at") = 0.0;
        return self.attr("connect")(timeout);
    });
}

nb::object command(Call &c) {
    nb::handle self = c.arg(0), name = c.arg(1), params = c.arg(2), timeout = c.arg(3);
    return locked(self, [&] {
        nb::object token = self.attr("lounge_token");
        nb::dict query;
        query["RID"] = self.attr("_next_rid")();
        query["VER"] = "8";
        query["CVER"] = "1";
        put(query, "SID", nb::getattr(self, "sid"));
        put(query, "gsessionid", nb::getattr(self, "gsessionid"));
        put(query, "loungeIdToken", token);
        nb::dict form;
        form["count"] = "1";
        form["ofs"] = "0";  // the same on every command, not a running offset
        form["req0__sc"] = name;
        if (!params.is_none() && truthy(params)) {
            for (nb::handle pair : params.attr("items")()) {
                nb::object key = nb::steal(PySequence_GetItem(pair.ptr(), 0));
                nb::object value = nb::steal(PySequence_GetItem(pair.ptr(), 1));
                if (!key.is_valid() || !value.is_valid())
                    nb::raise_python_error();
                form[host::cat({nb::str("req0_"), host::fstr(key)})] = nb::str(value);
            }
        }
        nb::object r = self.attr("session").attr("post")(c.get("LOUNGE_BIND_URL"), "params"_a = query,
                                                         "data"_a = form, "headers"_a = headers(token, true),
                                                         "timeout"_a = timeout);
        check_bind_status(c, r, true);
        nb::object text = r.attr("text");
        if (truthy(text)) {
            // Events in a command's answer are a bonus; the command itself has succeeded.
            try {
                self.attr("_absorb")(c.call("_lounge_parse_chunked", text));
            } catch (nb::python_error &e) {
                if (!host::is_exception(e))
                    throw;
            }
        }
        return nb::object(nb::bool_(true));
    });
}

nb::object absorb(Call &c) {
    nb::handle self = c.arg(0), events = c.arg(1);
    if (truthy(events))
        self.attr("last_event_at") = c.lib("time", "time")();
    for (nb::handle item : events) {
        nb::object etype, edata;
        unpack_pair(item, etype, edata);
        const bool object_data = PyDict_Check(edata.ptr());
        if (is_type(etype, "c") && PyList_Check(edata.ptr())) {
            self.attr("sid") = PyList_GET_SIZE(edata.ptr()) ? nb::borrow(PyList_GET_ITEM(edata.ptr(), 0)) : nb::none();
        } else if (is_type(etype, "S")) {
            self.attr("gsessionid") = edata;
        } else if (is_type(etype, "nowPlaying") && object_data) {
            copy_keys(edata, nb::getattr(self, "now_playing"), {"videoId", "currentTime", "state", "duration", "listId"});
            nb::object content = self.attr("content_video_id");
            if (truthy(content) && content.equal(edata.attr("get")("videoId")))
                self.attr("ad_active") = false;  // the advertisement is over: its content plays
        } else if (is_type(etype, "onStateChange") && object_data) {
            copy_keys(edata, nb::getattr(self, "now_playing"), {"currentTime", "state", "duration"});
        } else if (is_type(etype, "playlistModified") && object_data) {
            nb::object now_playing = self.attr("now_playing");
            nb::object video_id = edata.attr("get")("videoId");
            if (truthy(video_id) && !contains(now_playing, "videoId"))
                now_playing["videoId"] = video_id;
            nb::object video_ids = edata.attr("get")("videoIds");
            // A comma-separated list in text; any other shape carries nothing usable.
            if (PyUnicode_Check(video_ids.ptr()) && truthy(video_ids) && !contains(now_playing, "videoId"))
                now_playing["videoId"] = first_item(video_ids);
        } else if (is_type(etype, "onAdStateChange") && object_data) {
            nb::object content = edata.attr("get")("contentVideoId");
            if (truthy(content)) {
                self.attr("content_video_id") = content;
                self.attr("ad_active") = true;
                nb::object now_playing = self.attr("now_playing");
                if (!contains(now_playing, "videoId"))
                    now_playing["videoId"] = content;
            }
        }
    }
    return nb::none();
}

// ---------------------------------------------------------------------------------------------
// Playback commands and state reads

nb::object set_playlist(Call &c) {
    nb::handle self = c.arg(0);
    nb::dict params;
    params["videoId"] = c.arg(1);
    params["currentTime"] = nb::str(c.arg(2));
    params["currentIndex"] = "-1";
    params["audioOnly"] = "false";
    params["params"] = "";
    params["playerParams"] = "";
    return self.attr("_command")("setPlaylist", params);
}

nb::object play(Call &c) { return c.arg(0).attr("_command")("play"); }

nb::object pause(Call &c) { return c.arg(0).attr("_command")("pause"); }

nb::object seek_to(Call &c) {
    nb::dict params;
    params["newTime"] = nb::str(c.arg(1));
    return c.arg(0).attr("_command")("seekTo", params);
}

nb::object poll_state(Call &c) {
    nb::handle self = c.arg(0), timeout = c.arg(1);
    return locked(self, [&] {
        nb::object token = self.attr("lounge_token");
        nb::dict query;
        query["RID"] = "rpc";  // long-polls do not take a request id
        put(query, "SID", nb::getattr(self, "sid"));
        query["CI"] = "0";
        put(query, "AID", nb::getattr(self, "aid"));
        query["TYPE"] = "xmlhttp";
        put(query, "gsessionid", nb::getattr(self, "gsessionid"));
        query["VER"] = "8";
        query["CVER"] = "1";
        put(query, "loungeIdToken", token);
        try {
            // The service holds the answer until it has events, so the read time-out is the
            // long-poll window; running out of it is the normal quiet case.
            nb::object r = host::exit_safe([&] {
                return self.attr("session").attr("get")(c.get("LOUNGE_BIND_URL"), "params"_a = query,
                                                        "headers"_a = headers(token, false), "timeout"_a = timeout);
            });
            c.call("_lounge_check_dead", r);
            nb::object text = r.attr("text");
            if (truthy(text))
                self.attr("_absorb")(c.call("_lounge_parse_chunked", text));
        } catch (nb::python_error &e) {
            if (!e.matches(c.lib("requests", "Timeout")) && !e.matches(c.lib("requests", "ConnectionError")))
                throw;
        }
        return copy_now_playing(self);
    });
}

nb::object request_now_playing(Call &c) {
    nb::handle self = c.arg(0);
    nb::object pre = self.attr("last_event_at");
    try {
        self.attr("_command")("getNowPlaying");
    } catch (nb::python_error &e) {
        if (!host::is_exception(e))
            throw;
        if (e.matches(c.get("LoungeSessionDead"))) {
            // Inside a handler every call into Python goes through host::exit_safe: an interpreter
            // exit that unwound to here would destroy the python_error without the GIL and abort.
            host::exit_safe(
                [&] { c.warning("request_now_playing: %s \xe2\x80\x94 reconnecting", logged(c, self, e)); });
            try {
                host::exit_safe([&] { self.attr("reconnect")(); });
                pre = self.attr("last_event_at");
            } catch (nb::python_error &e2) {
                if (!host::is_exception(e2))
                    throw;
                host::exit_safe([&] { c.warning("request_now_playing reconnect: %s", logged(c, self, e2)); });
                return copy_now_playing(self);
            }
        }
        // Receivers often leave getNowPlaying unanswered or refuse it: the snapshot still serves.
    }
    for (int poll = 0; poll < 3; ++poll) {
        try {
            self.attr("poll_state")("timeout"_a = 2.0);
        } catch (nb::python_error &e) {
            if (e.matches(c.get("LoungeSessionDead")))
                break;
            throw;
        }
        if (nb::getattr(self, "last_event_at") > pre)
            break;
    }
    return copy_now_playing(self);
}

struct AttemptLines {
    const char *reconnecting;
    const char *resend_failed;
    const char *send_failed;
};

const AttemptLines kAttemptLines[2] = {
    {"set_playlist_verified send 1: %s \xe2\x80\x94 reconnecting", "set_playlist_verified reconnect+resend 1: %s",
     "set_playlist_verified send 1: %s"},
    {"set_playlist_verified send 2: %s \xe2\x80\x94 reconnecting", "set_playlist_verified reconnect+resend 2: %s",
     "set_playlist_verified send 2: %s"},
};

// The second send is a warm-up: when the first found the link cold, it often lands.
nb::object set_playlist_verified(Call &c) {
    nb::handle self = c.arg(0), video_id = c.arg(1), current_time = c.arg(2);
    const double verify_timeout = nb::cast<double>(c.arg(3));
    nb::object pre = self.attr("last_event_at");
    auto now = [&] { return nb::cast<double>(c.lib("time", "time")()); };
    for (const AttemptLines &lines : kAttemptLines) {
        try {
            self.attr("set_playlist")(video_id, current_time);
        } catch (nb::python_error &e) {
            if (!host::is_exception(e) || e.matches(c.get("LoungeAuthError")))
                throw;
            if (e.matches(c.get("LoungeSessionDead"))) {
                // Every call into Python inside a handler goes through host::exit_safe (see above).
                host::exit_safe([&] { c.warning(lines.reconnecting, logged(c, self, e)); });
                try {
                    host::exit_safe([&] {
                        self.attr("reconnect")();
                        self.attr("set_playlist")(video_id, current_time);
                    });
                    pre = self.attr("last_event_at");
                } catch (nb::python_error &e2) {
                    if (!host::is_exception(e2) || e2.matches(c.get("LoungeAuthError")))
                        throw;
                    host::exit_safe([&] { c.warning(lines.resend_failed, logged(c, self, e2)); });
                }
            } else {
                host::exit_safe([&] { c.warning(lines.send_failed, logged(c, self, e)); });
            }
        }
        const double deadline = now() + verify_timeout;
        for (double t = now(); t < deadline; t = now()) {
            const double window = std::min(std::max(deadline - t, 0.1), 1.0);
            try {
                self.attr("poll_state")("timeout"_a = window);
            } catch (nb::python_error &e) {
                if (e.matches(c.get("LoungeSessionDead")))
                    break;
                throw;
            }
            if (nb::getattr(self, "last_event_at") > pre)
                return nb::bool_(true);
        }
    }
    return nb::bool_(false);
}

// ---------------------------------------------------------------------------------------------

const host::Operation init_op{
    "__init__",
    "Build an unbound session from the token stored for screen_name (adding a device id to the "
    "entry on first use). Raises RuntimeError when no token is stored.",
    {param::any("self"), param::str("screen_name", "philips")},
    init};
const host::Operation next_rid_op{
    "_next_rid", "Advance the request counter and return it as text.", {param::any("self")}, next_rid};
const host::Operation absorb_op{
    "_absorb",
    "Apply parsed bind-channel events to the session: ids, now_playing, advertisement state.",
    {param::any("self"), param::list("events")},
    absorb};
const host::Operation reconnect_op{
    "reconnect",
    "Drop the HTTP session and bind again on the same token; keeps now_playing, device_id and "
    "the request counter.",
    {param::any("self"), param::real("timeout", 10.0)},
    reconnect};
const host::Operation connect_op{
    "connect",
    "Bind to the receiver. True when the bind granted both a SID and a gsessionid.",
    {param::any("self"), param::real("timeout", 10.0)},
    connect};
const host::Operation command_op{
    "_command",
    "Send one command with its parameters (as req0_ form fields). True; every failure raises.",
    {param::any("self"), param::str("command"), param::dict_or_none("params"), param::real("timeout", 8.0)},
    command};
const host::Operation set_playlist_op{
    "set_playlist",
    "Play video_id from current_time (seconds) on the receiver.",
    {param::any("self"), param::str("video_id"), param::real("current_time", 0.0)},
    set_playlist};
const host::Operation request_now_playing_op{
    "request_now_playing",
    "Ask the receiver what is playing and return a copy of now_playing (the bind's snapshot when "
    "the receiver does not answer).",
    {param::any("self")},
    request_now_playing};
const host::Operation set_playlist_verified_op{
    "set_playlist_verified",
    "Send set_playlist and watch for receiver activity, sending once more when the first "
    "window stays silent. True when activity was seen; False does not mean the command was lost.",
    {param::any("self"), param::str("video_id"), param::real("current_time", 0.0),
     param::real("verify_timeout", 2.5)},
    set_playlist_verified};
const host::Operation play_op{"play", "Resume playback.", {param::any("self")}, play};
const host::Operation pause_op{"pause", "Pause playback.", {param::any("self")}, pause};
const host::Operation seek_to_op{
    "seek_to", "Seek to current_time (seconds).", {param::any("self"), param::real("current_time")}, seek_to};
const host::Operation poll_state_op{
    "poll_state",
    "Long-poll once for receiver events (up to timeout seconds) and return a copy of now_playing.",
    {param::any("self"), param::real("timeout", 4.0)},
    poll_state};

const char *const kSessionDoc =
    "Minimal sync YouTube Lounge client.\n"
    "\n"
    "Binds to the TV's YouTube receiver as a remote control with the lounge token stored for a\n"
    "screen name, sends playback commands and absorbs the receiver's state events. Calls block;\n"
    "one session may be shared between threads (its exchanges are serialised by _lock).";

}  // namespace

nb::object loggable_error(const Call &c, nb::handle token, nb::handle error) {
    nb::object exc = nb::borrow(error);
    try {
        if (!PyUnicode_Check(token.ptr()) || PyUnicode_GET_LENGTH(token.ptr()) == 0)
            return exc;
        nb::object text = nb::str(exc);
        nb::object shown = host::cat({nb::steal(PyUnicode_Substring(token.ptr(), 0, 8)), nb::str("...")});
        nb::object redacted = text.attr("replace")(token, shown);
        nb::object quoted = host::exit_safe([&] { return c.lib("urllib", "parse", "quote_plus")(token); });
        if (!quoted.equal(token))
            redacted = redacted.attr("replace")(quoted, shown);
        return redacted.equal(text) ? exc : redacted;
    } catch (nb::python_error &e) {
        if (!host::is_exception(e))
            throw;
        return exc;
    }
}

nb::object make_session_class(nb::handle module) {
    return host::make_class(module, "LoungeSession", kSessionDoc,
                            {{&init_op}, {&next_rid_op}, {&absorb_op}, {&reconnect_op}, {&connect_op},
                             {&command_op}, {&set_playlist_op}, {&request_now_playing_op},
                             {&set_playlist_verified_op}, {&play_op}, {&pause_op}, {&seek_to_op},
                             {&poll_state_op}});
}

}  // namespace kovrel::lounge
