#pragma once

#include "host/call.h"

namespace kovrel::tvaddress {

namespace nb = nanobind;

// `ip` itself, or the TV's current address (the module's current _get_tv_ip) when it is None
// or empty.
nb::object resolve(const host::Call &c, nb::handle ip);

}  // namespace kovrel::tvaddress
