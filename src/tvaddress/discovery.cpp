// Finding the TV on the LAN: one SSDP search, then a probe of the /24 for JointSpace. The
// address found is only reported; neither TV_IP nor the cache file is touched.
#include "host/values.h"
#include "host/call.h"
#include "host/function.h"

namespace kovrel::tvaddress {

using host::truthy;

namespace nb = nanobind;
using host::Call;
using namespace nb::literals;
namespace param = host::param;

extern const host::Operation discover_tv_op;

namespace {

const char *const kSsdpGroup = "239.255.255.250";
const int kSsdpPort = 1900;
// The TV announces itself with its SDK's name in SERVER; other Android TVs say "Android".
const char *const kTvMarks[] = {"Philips", "PhilipsIntelSDK"};
const char *const kAndroidMark = "android";
const int kProbeWorkers = 40;
const int kProbeTimeout = 2;


double monotonic(const Call &c) { return host::as_double(c.lib("time", "monotonic")()); }

// MX carries the time-out truncated to whole seconds, as int() gives it.
nb::object search_message(nb::handle timeout) {
    nb::object mx = nb::steal(PyNumber_Long(timeout.ptr()));
    if (!mx.is_valid())
        nb::raise_python_error();
    nb::str text = host::cat({nb::str("M-SEARCH * HTTP/1.1\r\n"
                                      "HOST: 239.255.255.250:1900\r\n"
                                      "MAN: \"ssdp:discover\"\r\n"
                                      "MX: "),
                              nb::str(mx), nb::str("\r\nST: ssdp:all\r\n\r\n")});
    return text.attr("encode")("utf-8");
}

bool looks_like_tv(nb::handle text) {
    for (const char *mark : kTvMarks)
        if (host::contains(text, mark))
            return true;
    return host::contains(text.attr("lower")(), kAndroidMark);
}

void close_quietly(nb::handle sock) {
    if (!sock.is_valid())
        return;
    try {
        sock.attr("close")();
    } catch (nb::python_error &e) {
        if (!host::is_exception(e))
            throw;
    }
}

// The sender of the first answer that looks like the TV; an empty object if none did. Answers keep coming from every UPnP device
// on the LAN, so besides the silence of one receive time-out the phase also ends `timeout`
// seconds after the search went out.
nb::object ssdp_search(const Call &c, nb::handle timeout) {
    nb::object sock;
    try {
        nb::object message = search_message(timeout);
        sock = c.lib("socket", "socket")(c.lib("socket", "AF_INET"), c.lib("socket", "SOCK_DGRAM"),
                                      c.lib("socket", "IPPROTO_UDP"));
        sock.attr("setsockopt")(c.lib("socket", "IPPROTO_IP"), c.lib("socket", "IP_MULTICAST_TTL"), 2);
        double wait = host::as_double(timeout);
        // min(timeout, 3.0), operand order included.
        double silence = 3.0 < wait ? 3.0 : wait;
        sock.attr("settimeout")(3.0 < wait ? nb::float_(3.0) : nb::borrow<nb::object>(timeout));
        sock.attr("sendto")(message, nb::make_tuple(kSsdpGroup, kSsdpPort));
        double deadline = monotonic(c) + wait;
        // The first receive cannot outlast the deadline (silence <= timeout); later ones wait at
        // most for what is left of it.
        for (bool first = true;; first = false) {
            double left = deadline - monotonic(c);
            if (!(left > 0.0))
                break;
            if (!first && left < silence)
                sock.attr("settimeout")(left);
            nb::object answer = sock.attr("recvfrom")(4096);
            nb::object text = answer[0].attr("decode")("utf-8", "replace");
            if (looks_like_tv(text)) {
                nb::object address = answer[1][0];
                close_quietly(sock);
                c.info("SSDP discovered TV at %s", address);
                return address;
            }
        }
    } catch (nb::python_error &e) {
        close_quietly(sock);
        // The receive time-out ends the loop like any other failure: the probe follows.
        if (!host::is_exception(e))
            throw;
        return nb::object();
    }
    close_quietly(sock);
    return nb::object();
}

// probe(check_ip): check_ip when its JointSpace "system" resource answers with a success
// status, else None. The context is built bare: it checks nothing, so it needs no CA store.
nb::object probe(Call &c) {
    nb::handle check_ip = c.arg(0);
    try {
        nb::object context = c.lib("ssl", "SSLContext")(c.lib("ssl", "PROTOCOL_TLS_CLIENT"));
        context.attr("check_hostname") = false;
        context.attr("verify_mode") = c.lib("ssl", "CERT_NONE");
        nb::str url = host::cat({nb::str("https://"), check_ip, nb::str(":1926/6/system")});
        nb::object response = c.lib("urllib", "request", "urlopen")(url, "timeout"_a = kProbeTimeout,
                                                              "context"_a = context);
        // The status is all that counts; closing without reading frees the connection now.
        close_quietly(response);
        return nb::borrow(check_ip);
    } catch (nb::python_error &e) {
        if (!host::is_exception(e))
            throw;
        return nb::none();
    }
}

const host::Operation probe_op{
    "probe",
    "Return check_ip if https://<check_ip>:1926/6/system answers with a success status, else None.",
    {param::str("check_ip")},
    probe};

// All of 192.168.1.2..254, forty at a time; the first to answer wins. The pool is left as a
// `with` block leaves it: every probe is waited for, none cancelled, so no thread of the call
// outlives it.
nb::object subnet_probe(const Call &c) {
    nb::object probe_fn = host::make_function(probe_op, c.module(), "discover_tv.<locals>");
    nb::list candidates;
    for (int i = 2; i <= 254; ++i)
        candidates.append(host::cat({nb::str("192.168.1."), nb::str(nb::int_(i))}));

    nb::object manager = c.lib("concurrent", "futures", "ThreadPoolExecutor")(kProbeWorkers);
    nb::object exit = manager.attr("__exit__");
    nb::object pool = manager.attr("__enter__")();
    nb::object found = nb::none();
    try {
        nb::dict futs;
        for (nb::handle ip : candidates)
            futs[pool.attr("submit")(probe_fn, ip)] = ip;
        nb::object completed = c.lib("concurrent", "futures", "as_completed")(futs);
        for (nb::handle fut : nb::iter(completed)) {
            nb::object value = fut.attr("result")();
            if (truthy(value)) {
                c.info("Probe discovered TV at %s", value);
                found = value;
                break;
            }
        }
    } catch (nb::python_error &e) {
        if (truthy(exit(e.type(), host::exception_object(e), e.traceback())))
            return nb::none();
        throw;
    }
    exit(nb::none(), nb::none(), nb::none());
    return found;
}

nb::object discover_tv(Call &c) {
    nb::object address = ssdp_search(c, c.arg(0));
    if (address.is_valid())
        return address;
    return subnet_probe(c);
}

}  // namespace

const host::Operation discover_tv_op{
    "discover_tv",
    "Find the TV on the LAN and return its address, or None.\n"
    "\n"
    "First one SSDP search (ssdp:all, MX = int(timeout)): the first answer that names Philips\n"
    "or Android wins. The search ends after a silence of min(timeout, 3.0) seconds, and at the\n"
    "latest timeout seconds after it was sent. Then every address of 192.168.1.2..254 is probed\n"
    "on 40 threads for JointSpace (GET /6/system, 2-second time-out, certificate not checked);\n"
    "the first to answer wins, returned once all probes have ended. The address is not stored.",
    {param::real("timeout", 5.0)},
    discover_tv};

}  // namespace kovrel::tvaddress
