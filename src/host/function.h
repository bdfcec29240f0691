// The module's callable type: a Python-looking function backed by an Operation.
#pragma once

#include "host/operation.h"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace kovrel::host {

// Creates the callable for `op`. `module` is the kovrel module: settings and the other
// operations are read from it when the call runs, and Setting defaults are captured from it
// now. `owner` is the class name for methods (it prefixes __qualname__), or nullptr.
nb::object make_function(const Operation &op, nb::handle module, const char *owner = nullptr);

// At interpreter exit CPython 3.9 to 3.13 ends a daemon thread that asks for the GIL back with
// pthread_exit, a forced unwind through our frames. Their destructors would drop references
// without the GIL while the interpreter is being torn down, which crashes it. Where such an
// unwind is caught, the thread is held here for good instead (as CPython 3.14 itself does with
// these threads); the process is ending. Returns when the interpreter is not finalising, and the
// caller then lets the unwind go on.
void hold_thread_if_finalizing();

// Runs body() (one call into Python, typically one that blocks) so that an interpreter exit
// holds the thread here, before any destructor of the caller's frames runs.
template <class F>
decltype(auto) exit_safe(F &&body) {
#if defined(__GLIBCXX__)
    try {
        return body();
    } catch (abi::__forced_unwind &) {
        hold_thread_if_finalizing();
        throw;
    }
#else
    return body();
#endif
}

}  // namespace kovrel::host
