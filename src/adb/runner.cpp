#include "adb/runner.h"

namespace kovrel::adb {

nb::object run_adb(const host::Call &c, std::initializer_list<nb::handle> args, RunMode mode) {
    nb::list argv;
    argv.append(nb::str("adb"));
    for (nb::handle a : args)
        argv.append(a);
    nb::dict options;
    // "adb shell" forwards its standard input to the TV: left inherited, it would consume what
    // the host program reads from its own.
    options["stdin"] = c.lib("subprocess", "DEVNULL");
    options["capture_output"] = true;
    if (mode.text)
        options["text"] = true;
    options["timeout"] = mode.timeout;
    if (mode.check)
        options["check"] = true;
    return c.lib("subprocess", "run")(argv, **options);
}

}  // namespace kovrel::adb
