// The adb operations, declared once; entries.cpp publishes them in the module.
#pragma once

#include "host/operation.h"

namespace kovrel::adb {

extern const host::Operation adb_connect_op;
extern const host::Operation adb_screenshot_op;
extern const host::Operation adb_get_current_app_op;
extern const host::Operation adb_launch_app_op;

}  // namespace kovrel::adb
