// HTB shaping of what this host sends towards the TV on "end0", through the host's tc tool.
#include "host/call.h"
#include "module/registry.h"
#include "tvaddress/address.h"

#include <initializer_list>
#include <vector>

namespace kovrel::throttle {

namespace nb = nanobind;

using host::Call;
namespace param = host::param;

namespace {

const char *const kDevice = "end0";

// Control traffic keeps full speed: JointSpace, then adb.
const char *const kExemptPorts[] = {"1926", "5555"};

// Placeholders in the layout, told apart by address: the rate text ("5000kbit"), the TV match
// text ("<tv>/32") and the exempt port of the row being issued.
const char kRate[] = "<rate>";
const char kTvMatch[] = "<tv>/32";
const char kPort[] = "<port>";

struct Step {
    std::vector<const char *> argv;  // after "tc"
    bool per_exempt_port;            // issued once for each exempt port, in order
};

// The layout, in the order it is built: unmatched traffic goes to the full-speed class 1:10
// until the last filter exists, so a layout left half-built never slows anything down.
const Step kLayout[] = {
    {{"qdisc", "add", "dev", kDevice, "root", "handle", "1:", "htb", "default", "10"}, false},
    {{"class", "add", "dev", kDevice, "parent", "1:", "classid", "1:10", "htb", "rate", "1000mbit"}, false},
    {{"class", "add", "dev", kDevice, "parent", "1:", "classid", "1:20", "htb", "rate", kRate, "ceil", kRate}, false},
    {{"filter", "add", "dev", kDevice, "parent", "1:", "protocol", "ip", "prio", "1", "u32", "match", "ip", "dst",
      kTvMatch, "match", "ip", "protocol", "1", "0xff", "flowid", "1:10"},
     false},
    {{"filter", "add", "dev", kDevice, "parent", "1:", "protocol", "ip", "prio", "1", "u32", "match", "ip", "dst",
      kTvMatch, "match", "ip", "protocol", "6", "0xff", "match", "ip", "dport", kPort, "0xffff", "flowid", "1:10"},
     true},
    {{"filter", "add", "dev", kDevice, "parent", "1:", "protocol", "ip", "prio", "2", "u32", "match", "ip", "dst",
      kTvMatch, "flowid", "1:20"},
     false},
};

const std::vector<const char *> kDeleteRoot{"qdisc", "del", "dev", kDevice, "root"};

// One tc run: argument vector, both streams captured, no time-out; checked runs raise the host's
// CalledProcessError on a non-zero exit.
void run_tc(const Call &c, nb::list argv, bool check) {
    nb::dict options;
    options["stdin"] = c.lib("subprocess", "DEVNULL");
    options["capture_output"] = true;
    if (check)
        options["check"] = true;
    c.lib("subprocess", "run")(argv, **options);
}

nb::list tc_argv(const std::vector<const char *> &args, nb::handle rate, nb::handle tv_match, const char *port) {
    nb::list argv;
    argv.append(nb::str("tc"));
    for (const char *a : args) {
        if (a == kRate)
            argv.append(rate);
        else if (a == kTvMatch)
            argv.append(tv_match);
        else if (a == kPort)
            argv.append(nb::str(port));
        else
            argv.append(nb::str(a));
    }
    return argv;
}

nb::list delete_root() { return tc_argv(kDeleteRoot, nb::none(), nb::none(), nullptr); }

nb::object throttle_apply(Call &c) {
    nb::object tv_ip = tvaddress::resolve(c, c.arg(0));
    nb::handle bandwidth_kbps = c.arg(1);
    try {
        // Clears any earlier layout; there being none is no failure.
        run_tc(c, delete_root(), false);
        if (bandwidth_kbps <= nb::int_(0))
            return nb::bool_(true);
        nb::str rate = host::cat({host::fstr(bandwidth_kbps), nb::str("kbit")});
        nb::str tv_match = host::cat({tv_ip, nb::str("/32")});
        for (const Step &step : kLayout) {
            if (!step.per_exempt_port) {
                run_tc(c, tc_argv(step.argv, rate, tv_match, nullptr), true);
                continue;
            }
            for (const char *port : kExemptPorts)
                run_tc(c, tc_argv(step.argv, rate, tv_match, port), true);
        }
        return nb::bool_(true);
    } catch (nb::python_error &e) {
        if (!host::is_exception(e))
            throw;
        c.warning("throttle_apply failed: %s", host::exception_object(e));
        return nb::bool_(false);
    }
}

nb::object throttle_remove(Call &c) {
    try {
        run_tc(c, delete_root(), false);
        return nb::bool_(true);
    } catch (nb::python_error &e) {
        if (!host::is_exception(e))
            throw;
        c.warning("throttle_remove failed: %s", host::exception_object(e));
        return nb::bool_(false);
    }
}

const host::Operation throttle_apply_op{
    "throttle_apply",
    "Limit what this host sends to the TV (default: the resolved TV address) to bandwidth_kbps "
    "with an HTB layout on end0, ICMP and TCP to ports 1926 and 5555 exempt; a bandwidth of 0 or "
    "less only removes the layout. True when done, False (and a warning) when tc fails.",
    {param::str_or_none("tv_ip"), param::integer("bandwidth_kbps", 5000)},
    throttle_apply};

const host::Operation throttle_remove_op{
    "throttle_remove",
    "Remove the throttle layout from end0; True unless tc could not be run at all.",
    {},
    throttle_remove};

}  // namespace

}  // namespace kovrel::throttle

namespace kovrel::module {

const Entry throttle_table[] = {
    {"throttle_apply", function_entry<throttle::throttle_apply_op>},
    {"throttle_remove", function_entry<throttle::throttle_remove_op>},
};

Entries throttle_entries() { return throttle_table; }

}  // namespace kovrel::module
