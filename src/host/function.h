// The module's callable type: a Python-looking function backed by an Operation.
#pragma once

#include "host/operation.h"

namespace kovrel::host {

// Creates the callable for `op`. `module` is the kovrel module: settings and the other
// operations are read from it when the call runs, and Setting defaults are captured from it
// now. `owner` is the class name for methods (it prefixes __qualname__), or nullptr.
nb::object make_function(const Operation &op, nb::handle module, const char *owner = nullptr);

}  // namespace kovrel::host
