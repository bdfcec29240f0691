/*
 * Publishes the adb operations as module functions, one table row each.
 */
#include "adb/operations.h"
#include "module/registry.h"

namespace kovrel::module {

// Launch and screenshot look up "adb_connect" by this name when they run.
const Entry adb_table[] = {
    {"adb_connect", function_entry<adb::adb_connect_op>},
    {"adb_screenshot", function_entry<adb::adb_screenshot_op>},
    {"adb_get_current_app", function_entry<adb::adb_get_current_app_op>},
    {"adb_launch_app", function_entry<adb::adb_launch_app_op>},
};

Entries adb_entries() { return adb_table; }

}  // namespace kovrel::module
