// The child-process runner behind every adb operation: the host's subprocess.run, looked up when
// the call runs, on an argument vector (never a shell), with both output streams captured.
#pragma once

#include "host/call.h"
#include "host/values.h"

#include <initializer_list>

namespace kovrel::adb {

namespace nb = nanobind;

// How one adb run behaves: the longest wait for the child (it is killed and reaped when that
// passes, and the run fails with the host's TimeoutExpired), whether its output is decoded to
// str, and whether a non-zero exit status fails the run.
struct RunMode {
    int timeout;
    bool text;
    bool check;
};

// Runs "adb" followed by `args`; returns the host's CompletedProcess. Errors (no adb, time-out,
// a checked non-zero exit, undecodable text output) propagate as the host's exceptions.
nb::object run_adb(const host::Call &c, std::initializer_list<nb::handle> args, RunMode mode);

using host::contains;

}  // namespace kovrel::adb
