// LoungeKeeper: a process-wide singleton that keeps one LoungeSession bound and long-polling.
//
// The TV's YouTube receiver renders a remote's commands only while it counts that remote among
// its present controllers, and it forgets a remote within minutes of its last request. A
// long-poll that is always open keeps this remote present, so host threads can send through the
// keeper's session at any time; the session's re-entrant lock orders their commands with the
// long-poll.
//
// The keeper is a plain Python object. Its steps reach each other through `self` (the thread runs
// `self._run`, every wait is `self._stop.wait`), and it builds sessions and reads tokens through
// the module's current LoungeSession and lounge_get_token, so replacing any of them takes effect.
#include "host/values.h"
#include "lounge/keeper.h"
#include "lounge/caught.h"
#include "lounge/session.h"
#include "host/classes.h"
#include "host/function.h"

#include <algorithm>

namespace kovrel::lounge {

using host::truthy;

using host::Call;
namespace param = host::param;
using namespace nb::literals;

namespace {

constexpr double kFirstBackoff = 2.0;
constexpr double kMaxBackoff = 60.0;
constexpr double kNoTokenWait = 60.0;     // until a pairing stores a token
constexpr double kRejectedWait = 120.0;   // until the screen is paired again
constexpr double kDeadSessionWait = 1.0;  // the token still holds: bind again almost at once
constexpr double kPollWindow = 30.0;
constexpr double kPollPause = 0.2;

// The loop runs on a daemon thread, which an interpreter exit may end inside any call into
// Python: each of its calls goes through host::exit_safe, so that the thread is held there and
// no frame of the loop is unwound without the GIL.

bool stopping(nb::handle self) {
    return host::exit_safe([&] {
        nb::object stop = self.attr("_stop");
        return truthy(stop.attr("is_set")());
    });
}

// Every wait of the keeper is on its stop event, so stop() cuts it short.
void wait(nb::handle self, double seconds) {
    host::exit_safe([&] {
        nb::object stop = self.attr("_stop");
        stop.attr("wait")(nb::float_(seconds));
    });
}

// Dropping the last reference to a session closes its connections, which may warn (Python code).
void drop_session(nb::handle self) {
    host::exit_safe([&] { self.attr("session") = nb::none(); });
}

// The lounge token of a stored entry, if it has one in text: what a log line must not show whole.
nb::object token_of(nb::handle entry) {
    if (PyDict_Check(entry.ptr())) {
        PyObject *token = PyDict_GetItemWithError(entry.ptr(), nb::str("lounge_token").ptr());
        if (token && PyUnicode_Check(token))
            return nb::borrow(token);
        PyErr_Clear();
    }
    return nb::none();
}

nb::object init(Call &c) {
    nb::handle self = c.arg(0);
    self.attr("screen_name") = c.arg(1);
    self.attr("session") = nb::none();
    self.attr("_stop") = c.lib("threading", "Event")();
    self.attr("_thread") = nb::none();
    self.attr("_ready") = c.lib("threading", "Event")();
    return nb::none();
}

// `with cls._instance_lock:` around the check and the creation, so that concurrent first calls
// make one keeper and one thread.
nb::object get(Call &c) {
    nb::handle cls = c.arg(0), screen_name = c.arg(1);
    nb::object lock = cls.attr("_instance_lock");
    nb::object exit = lock.attr("__exit__");
    lock.attr("__enter__")();
    nb::object instance, error;
    try {
        error = error_of([&] {
            if (nb::object(cls.attr("_instance")).is_none()) {
                nb::object keeper = cls(screen_name);
                keeper.attr("start")();
                cls.attr("_instance") = keeper;
            }
            instance = cls.attr("_instance");
        });
    } catch (std::exception &) {
        exit(nb::none(), nb::none(), nb::none());
        throw;
    }
    if (error.is_valid()) {
        nb::object traceback = nb::steal(PyException_GetTraceback(error.ptr()));
        nb::object suppressed = exit(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr()))), error,
                                     traceback.is_valid() ? traceback : nb::none());
        if (!truthy(suppressed))
            reraise(error);
        return nb::none();
    }
    exit(nb::none(), nb::none(), nb::none());
    return instance;
}

nb::object start(Call &c) {
    nb::handle self = c.arg(0);
    nb::object thread = self.attr("_thread");
    if (!thread.is_none() && truthy(thread.attr("is_alive")()))
        return nb::none();
    nb::object stop = self.attr("_stop");
    stop.attr("clear")();
    nb::object screen_name = self.attr("screen_name");
    nb::object name = nb::steal(PyNumber_Add(nb::str("LoungeKeeper-").ptr(), screen_name.ptr()));  // Python's "+"
    if (!name.is_valid())
        nb::raise_python_error();
    nb::object target = self.attr("_run");
    // A daemon: the keeper never keeps the host process alive.
    thread = c.lib("threading", "Thread")("target"_a = target, "name"_a = name, "daemon"_a = true);
    self.attr("_thread") = thread;
    thread.attr("start")();
    return nb::none();
}

nb::object stop(Call &c) {
    nb::object event = c.arg(0).attr("_stop");
    event.attr("set")();
    return nb::none();
}

nb::object wait_ready(Call &c) {
    nb::object ready = c.arg(0).attr("_ready");
    return ready.attr("wait")(c.arg(1));
}

nb::object get_session(Call &c) {
    nb::object session = c.arg(0).attr("session");
    if (truthy(session) && truthy(session.attr("sid")))
        return session;
    return nb::none();
}

// The keeper loop. A pass binds a new session, publishes it and long-polls until an error ends
// it; each kind of error has its own wait before the next pass. Errors are handled once the C++
// exception is gone (see caught.h).
nb::object run(Call &c) {
    nb::handle self = c.arg(0);
    double backoff = kFirstBackoff;
    while (!stopping(self)) {
        nb::object token = nb::none();
        nb::object error = exception_of([&] {
            // Attributes are read into objects before they are passed on: nanobind converts an
            // argument inside a noexcept frame.
            nb::object screen_name = self.attr("screen_name");
            nb::object entry = host::exit_safe([&] { return c.call("lounge_get_token", screen_name); });
            if (!truthy(entry)) {
                host::exit_safe([&] { c.info("LoungeKeeper: no token cached; sleeping"); });
                wait(self, kNoTokenWait);
                return;
            }
            token = token_of(entry);
            // A bind that granted no ids is published all the same: its first poll fails it.
            screen_name = self.attr("screen_name");
            nb::object session = host::exit_safe([&] { return c.call("LoungeSession", screen_name); });
            host::exit_safe([&] { session.attr("connect")(); });
            host::exit_safe([&] { self.attr("session") = session; });
            host::exit_safe([&] {
                nb::object ready = self.attr("_ready");
                ready.attr("set")();
            });
            nb::object sid = session.attr("sid");
            host::exit_safe([&] { c.info("LoungeKeeper: connected (sid=%s)", sid); });
            backoff = kFirstBackoff;
            while (!stopping(self)) {
                host::exit_safe([&] { session.attr("poll_state")("timeout"_a = kPollWindow); });
                wait(self, kPollPause);
            }
        });
        if (!error.is_valid())
            continue;
        nb::object shown = host::exit_safe([&] { return loggable_error(c, token, error); });
        if (caught_by(error, c.get("LoungeAuthError"))) {
            // Only a new pairing cures this; one may happen meanwhile.
            host::exit_safe([&] { c.warning("LoungeKeeper: token rejected \xe2\x80\x94 needs re-pair"); });
            drop_session(self);
            wait(self, kRejectedWait);
        } else if (caught_by(error, c.get("LoungeSessionDead"))) {
            host::exit_safe([&] { c.info("LoungeKeeper: %s; re-binding immediately", shown); });
            drop_session(self);
            wait(self, kDeadSessionWait);
            backoff = kFirstBackoff;
        } else {
            host::exit_safe([&] { c.warning("LoungeKeeper: %s; reconnecting in %.0fs", shown, nb::float_(backoff)); });
            drop_session(self);
            wait(self, backoff);
            backoff = std::min(backoff * 2, kMaxBackoff);
        }
    }
    return nb::none();
}

nb::object keeper_start(Call &c) {
    nb::object keeper_class = c.get("LoungeKeeper");
    return keeper_class.attr("get")(c.arg(0));
}

// ---------------------------------------------------------------------------------------------

const host::Operation init_op{
    "__init__",
    "A keeper for screen_name, not started and not registered as the process's keeper.",
    {param::any("self"), param::str("screen_name", "philips")},
    init};
const host::Operation get_op{
    "get",
    "The process's keeper, created for screen_name and started on the first call; later calls "
    "return it unchanged, whatever screen_name they give.",
    {param::any("cls"), param::str("screen_name", "philips")},
    get};
const host::Operation start_op{
    "start",
    "Start the background thread unless it is running.",
    {param::any("self")},
    start};
const host::Operation stop_op{
    "stop",
    "Ask the background thread to end: at once during a wait, when the current request returns "
    "otherwise. The session is left as it is.",
    {param::any("self")},
    stop};
const host::Operation wait_ready_op{
    "wait_ready",
    "Wait up to timeout seconds for the first successful bind; True once it has happened.",
    {param::any("self"), param::real("timeout", 10.0)},
    wait_ready};
const host::Operation get_session_op{
    "get_session",
    "The live session when it is bound (its sid set), else None.",
    {param::any("self")},
    get_session};
const host::Operation run_op{
    "_run",
    "The background loop: bind, long-poll, and bind again or back off after failures, until "
    "stopped.",
    {param::any("self")},
    run};

const char *const kKeeperDoc =
    "Keeps one Lounge session bound from a background thread.\n"
    "\n"
    "The TV's YouTube receiver renders commands only from remotes it considers present; a\n"
    "long-poll that stays open keeps this one present. The keeper re-binds when the session\n"
    "dies and backs off (2 s doubling to 60 s) when the network fails. Host threads send\n"
    "through get_session() (or the session attribute) directly.";

void class_attributes(nb::handle module, nb::dict ns) {
    ns["_instance"] = nb::none();
    ns["_instance_lock"] = module.attr("threading").attr("Lock")();
    nb::dict annotations;
    annotations["_instance"] = nb::module_::import_("typing").attr("Optional")[nb::str("LoungeKeeper")];
    ns["__annotations__"] = annotations;
}

}  // namespace

extern const host::Operation keeper_start_op{
    "lounge_keeper_start",
    "The process's LoungeKeeper, started on the first call (LoungeKeeper.get(screen_name)).",
    {param::str("screen_name", "philips")},
    keeper_start};

nb::object make_keeper_class(nb::handle module) {
    return host::make_class(module, "LoungeKeeper", kKeeperDoc,
                            {{&init_op}, {&get_op, true}, {&start_op}, {&stop_op}, {&wait_ready_op},
                             {&get_session_op}, {&run_op}},
                            class_attributes);
}

}  // namespace kovrel::lounge
