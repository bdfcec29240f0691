// Small Python operations on host objects, with the host's own errors and wording.
#pragma once

#include <nanobind/nanobind.h>

namespace kovrel::host {

namespace nb = nanobind;

// bool(value); an error raised by __bool__ or __len__ propagates.
inline bool truthy(nb::handle value) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0)
        nb::raise_python_error();
    return truth == 1;
}

// value[index] as an object: a failing read is raised here, not inside a later conversion.
inline nb::object item(nb::handle value, nb::handle index) {
    nb::object found = nb::steal(PyObject_GetItem(value.ptr(), index.ptr()));
    if (!found.is_valid())
        nb::raise_python_error();
    return found;
}

// `item in container`; an error raised by __contains__ propagates.
inline bool contains(nb::handle container, nb::handle item) {
    int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0)
        nb::raise_python_error();
    return found == 1;
}

inline bool contains(nb::handle container, const char *text) { return contains(container, nb::str(text)); }

// float(number) as a C double, with the host's error for a value that is not a real number.
inline double as_double(nb::handle number) {
    double value = PyFloat_AsDouble(number.ptr());
    if (value == -1.0 && PyErr_Occurred())
        nb::raise_python_error();
    return value;
}

// `first, second = pair`, with the host's wording when it does not unpack.
void unpack_pair(nb::handle pair, nb::object &first, nb::object &second);

}  // namespace kovrel::host
