// Bind-channel responses: parsing into event pairs, and the two errors of a Lounge session.
#pragma once

#include "host/call.h"

namespace kovrel::lounge {

namespace nb = nanobind;

extern const host::Operation parse_chunked_op;
extern const host::Operation check_dead_op;

extern const char *const kAuthErrorDoc;
extern const char *const kSessionDeadDoc;
extern const char *const kTokenRejected;

// Raises the module's current exception class `cls` (a module attribute) with `message`.
[[noreturn]] void raise_module_error(const host::Call &c, const char *cls, const char *message);

}  // namespace kovrel::lounge
