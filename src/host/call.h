// What an operation's body sees: its bound and converted arguments, and the module it belongs
// to. Everything is read from the module when the call runs, as a Python module's globals are.
#pragma once

#include "host/operation.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace kovrel::host {

class Call {
public:
    Call(nb::handle module, PyObject *const *args, size_t count)
        : module_(module), args_(args), count_(count) {}

    nb::handle module() const { return module_; }
    nb::handle arg(size_t i) const { return args_[i]; }
    size_t count() const { return count_; }

    // A module attribute (setting, table, operation, host library), as it is now.
    nb::object get(const char *name) const { return nb::object(module_.attr(key(name))); }
    void set(const char *name, nb::handle value) const { module_.attr(key(name)) = value; }

    // Calls the module's current attribute `name` (so a patched operation is the one that runs).
    template <typename... A>
    nb::object call(const char *name, A &&...a) const {
        return get(name)(std::forward<A>(a)...);
    }

    // A host library entry point from a module attribute: lib("requests", "get") is the module's
    // `requests`, then its `get`, looked up now. A single dotted path ("requests.get") works too.
    template <typename... Rest>
    nb::object lib(const char *name, const char *next, Rest... rest) const {
        nb::object obj = get(name);
        for (const char *attr : {next, rest...})
            obj = nb::object(obj.attr(key(attr)));
        return obj;
    }
    nb::object lib(const char *dotted) const;

    template <typename... A> void debug(const char *fmt, A &&...a) const { log("debug", fmt, std::forward<A>(a)...); }
    template <typename... A> void info(const char *fmt, A &&...a) const { log("info", fmt, std::forward<A>(a)...); }
    template <typename... A> void warning(const char *fmt, A &&...a) const { log("warning", fmt, std::forward<A>(a)...); }
    template <typename... A> void error(const char *fmt, A &&...a) const { log("error", fmt, std::forward<A>(a)...); }

private:
    // Names come from string literals and static tables: with their extent nanobind keeps one
    // interned str per name instead of building a new one at every lookup (and content is
    // checked on each hit, so any other string is still looked up correctly).
#if NB_VERSION_MAJOR >= 3
    static nb::detail::str_key key(const char *name) { return {name, std::strlen(name) + 1}; }
#else
    static const char *key(const char *name) { return name; }  // no name cache before nanobind 3
#endif

    // %-style message with separate arguments: the host's logging formats lazily.
    template <typename... A>
    void log(const char *level, const char *fmt, A &&...a) const {
        get("log").attr(key(level))(fmt, std::forward<A>(a)...);
    }

    nb::handle module_;
    PyObject *const *args_;
    size_t count_;
};

// The exception object of a caught error, as `except Exception as e` would bind it. Before 3.12
// an error raised in C may still be unnormalised (its value a bare message, an argument tuple or
// nothing), which would reach log handlers as something other than the exception.
inline nb::object exception_object(const nb::python_error &e) {
#if PY_VERSION_HEX < 0x030C0000
    PyObject *value = e.value().ptr();
    PyObject *type = e.type().ptr();
    if (type && (!value || PyObject_IsInstance(value, type) != 1)) {
        PyObject *traceback = nullptr;
        Py_INCREF(type);
        Py_XINCREF(value);
        PyErr_NormalizeException(&type, &value, &traceback);
        Py_XDECREF(type);
        Py_XDECREF(traceback);
        if (!value)
            nb::raise_python_error();
        return nb::steal(value);
    }
#endif
    return nb::borrow(e.value());
}

// True for errors a catch-all handler may swallow: Exception and its subclasses, never
// KeyboardInterrupt, SystemExit or GeneratorExit.
inline bool is_exception(const nb::python_error &e) { return e.matches(PyExc_Exception); }

// Concatenation of str objects, as Python's "+" of strings (any code points, surrogates too).
nb::str cat(std::initializer_list<nb::handle> parts);

// format(value, ""), which is what an f-string replacement field without a spec gives.
nb::str fstr(nb::handle value);

}  // namespace kovrel::host
