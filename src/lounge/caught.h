// Python errors taken out of their C++ exception before anything else runs.
//
// The keeper and the repair wrapper log, wait and re-pair after an error. They do it only once
// the nb::python_error is gone: at interpreter exit (CPython 3.9 to 3.13) a daemon thread that
// asks for the GIL back is ended by a forced unwind, and a python_error destroyed by that unwind
// asks for the GIL again from a noexcept frame, which aborts the process. So handlers here only
// keep the exception object; the work that follows runs outside the catch block.
#pragma once

#include "host/call.h"

namespace kovrel::lounge {

namespace nb = nanobind;

// The exception object of a caught error (host::exception_object), carrying its traceback, so
// that raising it again later shows where it came from.
inline nb::object caught(const nb::python_error &e) {
    nb::object error = host::exception_object(e);
    if (!nb::steal(PyException_GetTraceback(error.ptr())).is_valid()) {
        nb::object traceback = e.traceback();
        if (traceback.is_valid() && !traceback.is_none())
            PyException_SetTraceback(error.ptr(), traceback.ptr());
    }
    return error;
}

// Runs body(). Returns the exception object of an error derived from Exception, or an invalid
// object when body() returned; anything else (KeyboardInterrupt, SystemExit, C++ errors) passes.
template <class F>
nb::object exception_of(F &&body) {
    try {
        body();
    } catch (nb::python_error &e) {
        if (!host::is_exception(e))
            throw;
        return caught(e);
    }
    return nb::object();
}

// Like exception_of, for every Python error (BaseException included): for cleanups that must run
// whatever ended the body, such as leaving a `with` block.
template <class F>
nb::object error_of(F &&body) {
    try {
        body();
    } catch (nb::python_error &e) {
        return caught(e);
    }
    return nb::object();
}

// True when `error` (an exception object) is caught by `except cls:`.
inline bool caught_by(nb::handle error, nb::handle cls) {
    return PyErr_GivenExceptionMatches(error.ptr(), cls.ptr()) != 0;
}

// Raises `error` again, with its traceback.
[[noreturn]] inline void reraise(nb::handle error) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(host::new_ref(error.ptr()));
#else
    PyErr_Restore(host::new_ref(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr()))), host::new_ref(error.ptr()),
                  PyException_GetTraceback(error.ptr()));
#endif
    throw nb::python_error();
}

}  // namespace kovrel::lounge
