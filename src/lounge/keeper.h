// LoungeKeeper: one bound session per process, kept warm by a long-poll on a daemon thread.
#pragma once

#include "host/call.h"

namespace kovrel::lounge {

namespace nb = nanobind;

nb::object make_keeper_class(nb::handle module);

extern const host::Operation keeper_start_op;

}  // namespace kovrel::lounge
