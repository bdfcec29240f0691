/*
 * Unpacks a Python pair into two owned references, directly for an exact two-item tuple and
 * through the iterator protocol otherwise. The outputs are assigned only on success, so a failure
 * leaves them untouched.
 */
#include "host/values.h"

namespace kovrel::host {

void unpack_pair(nb::handle pair, nb::object &first, nb::object &second) {
    PyObject *o = pair.ptr();
    if (PyTuple_CheckExact(o) && PyTuple_GET_SIZE(o) == 2) {
        first = nb::borrow(PyTuple_GET_ITEM(o, 0));
        second = nb::borrow(PyTuple_GET_ITEM(o, 1));
        return;
    }
    nb::object it = nb::steal(PyObject_GetIter(o));
    if (!it.is_valid()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(o)->tp_name);
        }
        nb::raise_python_error();
    }
    nb::object values[2];
    for (int k = 0; k < 2; ++k) {
        values[k] = nb::steal(PyIter_Next(it.ptr()));
        if (!values[k].is_valid()) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", k);
            nb::raise_python_error();
        }
    }
    // A third read tells a pair from something longer: [1, 2, 3] yields 3 here and raises. A null
    // result may also hide an iterator's error, hence the check below.
    nb::object extra = nb::steal(PyIter_Next(it.ptr()));
    if (extra.is_valid())
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (PyErr_Occurred())
        nb::raise_python_error();
    first = values[0];
    second = values[1];
}

}  // namespace kovrel::host
