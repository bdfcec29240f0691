// Each subsystem publishes the module attributes it defines as a table of entries; the module
// body creates them in the order of its index (module.cpp), so a subsystem never needs to know
// where its neighbours stand.
#pragma once

#include <nanobind/nanobind.h>

#include <span>

namespace kovrel::module {

namespace nb = nanobind;

struct Entry {
    const char *name;
    nb::object (*make)(nb::handle module);
};

using Entries = std::span<const Entry>;

Entries tvaddress_entries();
Entries jointspace_entries();
Entries upnp_entries();
Entries adb_entries();
Entries homeassistant_entries();
Entries throttle_entries();
Entries lounge_entries();

}  // namespace kovrel::module

#include "host/function.h"

namespace kovrel::module {
// The entry maker for a module-level function.
template <const host::Operation &op>
nb::object function_entry(nb::handle module) {
    return host::make_function(op, module);
}
}  // namespace kovrel::module
