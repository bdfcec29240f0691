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

// `first, second = pair`, with the host's wording when it does not unpack.
void unpack_pair(nb::handle pair, nb::object &first, nb::object &second);

}  // namespace kovrel::host
