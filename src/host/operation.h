// Declarations of the module's operations: each parameter once (name, kind, default), from
// which the callable type derives argument binding, type checks and introspection.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <vector>

namespace kovrel::host {

namespace nb = nanobind;

// How an argument is checked and converted on entry.
enum class Kind {
    Any,    // passed through untouched (self, cls, a response object)
    Str,    // str or a subtype
    Dict,   // dict or a subtype
    List,   // list or a subtype
    Int,    // any number, truncated to int
    Float,  // any real number, converted to float
    Bool,   // the truth of any value
};

// Where a parameter's default comes from.
struct Default {
    enum class Source { Required, None, Str, Real, Integer, Boolean, Setting };
    Source source = Source::Required;
    const char *text = nullptr;   // Str: the value; Setting: the module attribute captured at creation
    double real = 0.0;
    long long integer = 0;
    bool boolean = false;
};

struct Param {
    const char *name;
    Kind kind;
    Default def;
};

class Call;
using Impl = nb::object (*)(Call &);

struct Operation {
    const char *name;
    const char *doc;
    std::vector<Param> params;
    Impl impl;
};

// Parameter constructors, so declarations read like a Python signature.
namespace param {
inline Param any(const char *name) { return {name, Kind::Any, {}}; }
inline Param str(const char *name) { return {name, Kind::Str, {}}; }
inline Param str(const char *name, const char *def) {
    return {name, Kind::Str, {Default::Source::Str, def}};
}
inline Param str_or_none(const char *name) { return {name, Kind::Str, {Default::Source::None}}; }
inline Param str_from_setting(const char *name, const char *setting) {
    return {name, Kind::Str, {Default::Source::Setting, setting}};
}
inline Param dict(const char *name) { return {name, Kind::Dict, {}}; }
inline Param dict_or_none(const char *name) { return {name, Kind::Dict, {Default::Source::None}}; }
inline Param list(const char *name) { return {name, Kind::List, {}}; }
inline Param integer(const char *name) { return {name, Kind::Int, {}}; }
inline Param integer(const char *name, long long def) {
    return {name, Kind::Int, {Default::Source::Integer, nullptr, 0.0, def}};
}
inline Param real(const char *name) { return {name, Kind::Float, {}}; }
inline Param real(const char *name, double def) {
    return {name, Kind::Float, {Default::Source::Real, nullptr, def}};
}
inline Param boolean(const char *name) { return {name, Kind::Bool, {}}; }
inline Param boolean(const char *name, bool def) {
    return {name, Kind::Bool, {Default::Source::Boolean, nullptr, 0.0, 0, def}};
}
}  // namespace param

}  // namespace kovrel::host

namespace kovrel::host {
// Py_NewRef arrived in 3.10.
inline PyObject *new_ref(PyObject *o) {
    Py_INCREF(o);
    return o;
}
}  // namespace kovrel::host
