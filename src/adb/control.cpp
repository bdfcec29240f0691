// Connecting the local adb server to the TV, launching an app, capturing the screen.
#include "adb/operations.h"
#include "adb/runner.h"

#include <cstring>

namespace kovrel::adb {

using host::Call;
namespace param = host::param;

namespace {

constexpr RunMode kConnect{10, true, false};
constexpr RunMode kLaunch{10, false, false};
constexpr RunMode kCapture{15, false, true};

// The device-side capture, overwritten by every screenshot and never deleted.
const char *const kDeviceScreenshot = "/sdcard/screen.png";

// Apps whose launcher activity is known; anything else is started through its launcher category.
struct LaunchIntent {
    const char *package;
    const char *component;
};
const LaunchIntent kLaunchIntents[] = {
    {"com.netflix.ninja", "com.netflix.ninja/.MainActivity"},
    {"com.google.android.youtube.tv",
     "com.google.android.youtube.tv/com.google.android.apps.youtube.tv.activity.ShellActivity"},
    {"com.apple.atve.androidtv.appletv", "com.apple.atve.androidtv.appletv/.MainActivity"},
    {"com.disney.disneyplus", "com.disney.disneyplus/.ui.splash.LaunchActivity"},
    {"com.amazon.amazonvideo.livingroom", "com.amazon.amazonvideo.livingroom/com.amazon.ignition.IgnitionActivity"},
    {"org.droidtv.playtv", "org.droidtv.playtv/.PlayTvActivity"},
};

// Android's own rule: at least two dot-separated segments of ASCII letters, digits and
// underscores, each starting with a letter. The package reaches the TV's shell inside one
// command string, so nothing else may pass.
bool is_package_name(nb::handle name) {
    const Py_ssize_t length = PyUnicode_GetLength(name.ptr());
    if (length < 0)
        throw nb::python_error();
    bool segment_start = true;
    int segments = 1;
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 ch = PyUnicode_ReadChar(name.ptr(), i);
        const bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
        const bool digit = ch >= '0' && ch <= '9';
        if (ch == '.') {
            if (segment_start)
                return false;
            segment_start = true;
            ++segments;
            continue;
        }
        if (segment_start ? !letter : !(letter || digit || ch == '_'))
            return false;
        segment_start = false;
    }
    return !segment_start && segments >= 2;
}

// The component for a package of the table, or nullptr. `package` is ASCII (checked above).
const char *launch_component(nb::handle package) {
    const char *name = PyUnicode_AsUTF8(package.ptr());
    if (!name)
        throw nb::python_error();
    for (const LaunchIntent &row : kLaunchIntents)
        if (std::strcmp(row.package, name) == 0)
            return row.component;
    return nullptr;
}

nb::object adb_connect(Call &c) {
    nb::object target = c.call("_adb_target", c.arg(0));
    try {
        nb::object out = run_adb(c, {nb::str("connect"), target}, kConnect).attr("stdout").attr("lower")();
        return nb::bool_(contains(out, "connected") || contains(out, "already"));
    } catch (nb::python_error &e) {
        if (!host::is_exception(e))
            throw;
        c.debug("adb_connect failed: %s", host::exception_object(e));
        return nb::bool_(false);
    }
}

nb::object adb_launch_app(Call &c) {
    nb::handle package = c.arg(0), ip = c.arg(1);
    if (!is_package_name(package)) {
        c.warning("adb_launch_app refused %r: not an Android package name", package);
        return nb::bool_(false);
    }
    nb::object target = c.call("_adb_target", ip);
    try {
        const char *component = launch_component(package);
        // A failed connect does not stop the launch: its own command then fails, if at all.
        c.call("adb_connect", ip);
        if (component) {
            nb::str command = host::cat({nb::str("am start -a android.intent.action.MAIN -n "), nb::str(component),
                                         nb::str(" --activity-clear-top")});
            run_adb(c, {nb::str("-s"), target, nb::str("shell"), command}, kLaunch);
        } else {
            // TV apps declare the leanback launcher category; phone-style apps only the plain one.
            nb::str leanback = host::cat(
                {nb::str("monkey -p "), package, nb::str(" -c android.intent.category.LEANBACK_LAUNCHER 1")});
            nb::object first = run_adb(c, {nb::str("-s"), target, nb::str("shell"), leanback}, kLaunch);
            if (first.attr("returncode").not_equal(nb::int_(0))) {
                nb::str launcher =
                    host::cat({nb::str("monkey -p "), package, nb::str(" -c android.intent.category.LAUNCHER 1")});
                run_adb(c, {nb::str("-s"), target, nb::str("shell"), launcher}, kLaunch);
            }
        }
        return nb::bool_(true);
    } catch (nb::python_error &e) {
        if (!host::is_exception(e))
            throw;
        c.warning("adb_launch_app failed: %s", host::exception_object(e));
        return nb::bool_(false);
    }
}

nb::object adb_screenshot(Call &c) {
    nb::handle output_path = c.arg(0), ip = c.arg(1);
    nb::object target = c.call("_adb_target", ip);
    try {
        c.call("adb_connect", ip);
        run_adb(c, {nb::str("-s"), target, nb::str("shell"), nb::str("screencap"), nb::str("-p"),
                    nb::str(kDeviceScreenshot)},
                kCapture);
        run_adb(c, {nb::str("-s"), target, nb::str("pull"), nb::str(kDeviceScreenshot), output_path}, kCapture);
        return nb::borrow(output_path);
    } catch (nb::python_error &e) {
        if (!host::is_exception(e))
            throw;
        c.warning("adb_screenshot failed: %s", host::exception_object(e));
        return nb::none();
    }
}

}  // namespace

const host::Operation adb_connect_op{
    "adb_connect",
    "Ask the local adb server to connect to the TV's adb service; True when it reports the TV "
    "connected (newly or already).",
    {param::str_or_none("ip")},
    adb_connect};

const host::Operation adb_screenshot_op{
    "adb_screenshot",
    "Capture the TV's screen into the PNG file output_path; return output_path, or None on failure.",
    {param::str("output_path", "/tmp/tv_screen.png"), param::str_or_none("ip")},
    adb_screenshot};

const host::Operation adb_launch_app_op{
    "adb_launch_app",
    "Bring the Android app `package` to the foreground on the TV; True when the launch commands "
    "ran, False on any failure or a package name that is not an Android package name.",
    {param::str("package"), param::str_or_none("ip")},
    adb_launch_app};

}  // namespace kovrel::adb
