// File reads through the host's own open(), so encodings and errors are the host's.
#pragma once

#include <nanobind/nanobind.h>

namespace kovrel::host {

namespace nb = nanobind;

// The whole text of the file at `path`, in the host's default encoding; the file is closed on
// every path and errors propagate.
nb::object read_text(nb::handle path);

}  // namespace kovrel::host
