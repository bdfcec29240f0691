// The module's callable type. nanobind's own function objects carry neither __signature__ nor
// __defaults__, so every operation is one of these: vectorcall with CPython's binding rules and
// wording, a descriptor (so it serves as a method), and the introspection attributes of a
// Python function.
#include "host/function.h"
#include "host/call.h"

#include <array>
#include <exception>
#include <new>
#include <string>

#include <structmember.h>
#include <unistd.h>

namespace kovrel::host {

namespace {

// Sizes the fixed arrays that hold bound and converted arguments. make_function refuses an
// Operation with more parameters, which is why the call path indexes those arrays without checking
// again.
constexpr size_t kMaxParams = 8;

// CPython reaches vectorcall, dict and weakrefs through the offsets listed in function_members, so
// a change to these fields must stay in step with that table.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Borrowed from the caller of make_function: the Operation must outlive this object.
    const Operation *op;
    PyObject *module;       // the kovrel module: settings and operations are read from it
    PyObject *name;
    PyObject *qualname;
    PyObject *module_name;
    PyObject *doc;
    PyObject *defaults;     // tuple of the trailing defaults, or nullptr when there are none
    PyObject *dict;
    PyObject *weakrefs;
    // Index of the first parameter with a default, or the parameter count when there is none. A
    // parameter i from here on finds its default at defaults[i - first_default].
    Py_ssize_t first_default;
};

// CPython names the function by __qualname__ in binding errors from 3.10 on, by __name__ before.
PyObject *error_name(FunctionObject *f) {
#if PY_VERSION_HEX >= 0x030A0000
    return f->qualname;
#else
    return f->name;
#endif
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as CPython lists missing arguments.
PyObject *format_missing(const std::vector<const char *> &names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            // Two names are joined without a comma; from three on, the last separator carries both
            // comma and "and".
            if (names.size() == 2)
                text += " and ";
            else
                text += (i + 1 == names.size()) ? ", and " : ", ";
        }
        text += '\'';
        text += names[i];
        text += '\'';
    }
    return PyUnicode_FromString(text.c_str());
}

// Sets the TypeError for surplus positionals. The result is false on each path, even when building
// the text failed, because an error is set by then anyway.
bool fail_too_many(FunctionObject *f, size_t given) {
    const size_t total = f->op->params.size();
    const size_t required = (size_t) f->first_default;
    PyObject *sig;
    bool plural;
    // With defaults the message gives a range: 1 required of 3 and 4 given reads "takes from 1 to
    // 3 positional arguments but 4 were given". The range form is plural even for "from 0 to 1".
    if (required < total) {
        sig = PyUnicode_FromFormat("from %zu to %zu", required, total);
        plural = true;
    } else {
        sig = PyUnicode_FromFormat("%zu", total);
        plural = total != 1;
    }
    if (!sig)
        return false;
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zu %s given",
                 error_name(f), sig, plural ? "s" : "", given, given == 1 ? "was" : "were");
    Py_DECREF(sig);
    return false;
}

bool fail_type(const char *name, const char *expected, PyObject *value) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 name, expected, Py_TYPE(value)->tp_name);
    return false;
}

// Int parameters take any number, truncated as int() truncates.
PyObject *to_int(const Param &p, PyObject *value) {
    // An exact int is returned as it is. A bool or another int subclass goes on to PyNumber_Long,
    // which makes a plain int of it, so True becomes 1.
    if (PyLong_CheckExact(value)) {
        Py_INCREF(value);
        return value;
    }
    PyNumberMethods *num = Py_TYPE(value)->tp_as_number;
    // Only types with a numeric conversion get this far, so the string "5" is refused although
    // int("5") would parse it. A float such as 3.9 becomes 3.
    if (PyLong_Check(value) || PyFloat_Check(value) || (num && (num->nb_int || num->nb_index)))
        return PyNumber_Long(value);
    // A type that offers only __float__ is converted in two steps, through a double and then
    // truncated; infinity and NaN make PyLong_FromDouble raise.
    if (num && num->nb_float) {
        double d = PyFloat_AsDouble(value);
        // -1.0 is also a legitimate value, so it counts as a failure only when an error is
        // pending.
        if (d == -1.0 && PyErr_Occurred())
            return nullptr;
        return PyLong_FromDouble(d);
    }
    fail_type(p.name, "int", value);
    return nullptr;
}

// Checks and converts one bound argument; a new reference, or nullptr with an error set.
PyObject *convert(const Param &p, PyObject *value) {
    // None skips the type check only where the declared default is None. For other parameters it
    // meets the check of its kind: a Str rejects it, a Bool turns it into False.
    if (value == Py_None && p.def.source == Default::Source::None) {
        Py_INCREF(value);
        return value;
    }
    switch (p.kind) {
        case Kind::Any:
            break;
        case Kind::Str:
            if (!PyUnicode_Check(value))
                return fail_type(p.name, "str", value), nullptr;
            break;
        case Kind::Dict:
            if (!PyDict_Check(value))
                return fail_type(p.name, "dict", value), nullptr;
            break;
        case Kind::List:
            if (!PyList_Check(value))
                return fail_type(p.name, "list", value), nullptr;
            break;
        case Kind::Int:
            return to_int(p, value);
        case Kind::Float: {
            // An exact float is kept and only gains a reference at the end; float subclasses, ints
            // and other real numbers are replaced by a new plain float.
            if (PyFloat_CheckExact(value))
                break;
            double d = PyFloat_AsDouble(value);  // the host's own error for a non-number
            if (d == -1.0 && PyErr_Occurred())
                return nullptr;
            return PyFloat_FromDouble(d);
        }
        case Kind::Bool: {
            int truth = PyObject_IsTrue(value);
            // A negative result means that __bool__ or __len__ raised, and that error is passed
            // on.
            if (truth < 0)
                return nullptr;
            PyObject *result = truth ? Py_True : Py_False;
            Py_INCREF(result);
            return result;
        }
    }
    Py_INCREF(value);
    return value;
}

// Holds the converted arguments for the length of one call. Its destructor releases the first
// `count` items, so an early return after a failed conversion drops just those already made.
struct Owned {
    std::array<PyObject *, kMaxParams> items{};
    size_t count = 0;
    ~Owned() {
        for (size_t i = 0; i < count; ++i)
            Py_XDECREF(items[i]);
    }
};

// Runs the implementation and turns C++ exceptions into Python errors, since none may travel into
// the C code of the interpreter. It returns a new reference, or nullptr with an error set.
PyObject *run(FunctionObject *f, PyObject *const *args, size_t count) {
    try {
        Call call(f->module, args, count);
        nb::object result = f->op->impl(call);
        // An implementation may return an empty object; the caller sees None, because a null
        // result without an error set is illegal in CPython.
        if (!result.is_valid())
            return new_ref(Py_None);
        return result.release().ptr();
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind &) {
        // An interpreter exit: the frames outside this call keep their references.
        hold_thread_if_finalizing();
        // A forced unwind must be rethrown: the C++ runtime aborts the process when a handler
        // swallows it.
        throw;
#endif
    } catch (nb::python_error &e) {
        // Puts the original Python exception back, type and traceback included. This handler and
        // the more specific ones after it must precede std::exception, which would reduce them all
        // to RuntimeError.
        e.restore();
    } catch (const nb::builtin_exception &e) {
        PyErr_SetString(e.type() == nb::exception_type::type_error ? PyExc_TypeError : PyExc_RuntimeError,
                        e.what());
    } catch (const nb::cast_error &) {
        PyErr_SetString(PyExc_TypeError, "unexpected value type");
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// Entry point of every call. It binds arguments to parameter slots, reports binding errors,
// converts the values and hands a full array to run(), so an implementation finds one value per
// declared parameter, defaults filled in.
PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    const std::vector<Param> &params = f->op->params;
    const size_t total = params.size();
    // nargsf may carry a flag bit beside the count, so it has to be masked before use.
    const size_t nargs = (size_t) PyVectorcall_NARGS(nargsf);
    std::array<PyObject *, kMaxParams> bound{};  // borrowed

    // Surplus positionals are left out here to stay inside the array; they are reported only after
    // the keywords have been checked.
    const size_t npos = nargs < total ? nargs : total;
    for (size_t i = 0; i < npos; ++i)
        bound[i] = args[i];

    // CPython's order: keywords first (unknown, repeated), then surplus positionals, then missing.
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", error_name(f));
            return nullptr;
        }
        size_t j = 0;
        // A linear search is enough for at most kMaxParams names. j equal to total afterwards
        // means that no parameter has this name.
        for (; j < total; ++j)
            if (PyUnicode_CompareWithASCIIString(key, params[j].name) == 0)
                break;
        if (j == total) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", error_name(f), key);
            return nullptr;
        }
        // The slot was filled by a positional or an earlier keyword, as in f(1, path="x") where
        // path is the first parameter.
        if (bound[j]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", error_name(f), key);
            return nullptr;
        }
        // Vectorcall puts keyword values straight after the positionals, in the order of kwnames:
        // with 2 positionals, keyword 0 is args[2].
        bound[j] = args[nargs + (size_t) k];
    }

    if (nargs > total)
        return fail_too_many(f, nargs), nullptr;

    std::vector<const char *> missing;
    // Only parameters before first_default can be missing. For js_get, first_default is 1, so a
    // call without arguments reports just 'path'.
    for (size_t i = 0; i < (size_t) f->first_default; ++i)
        if (!bound[i])
            missing.push_back(params[i].name);
    if (!missing.empty()) {
        PyObject *names = format_missing(missing);
        if (!names)
            return nullptr;
        PyErr_Format(PyExc_TypeError, "%U() missing %zu required positional argument%s: %U", error_name(f),
                     missing.size(), missing.size() == 1 ? "" : "s", names);
        Py_DECREF(names);
        return nullptr;
    }

    // Conversion starts once binding has succeeded, so a wrong argument count is reported before a
    // wrong type and no user-defined conversion runs for a call that cannot go ahead.
    Owned converted;
    for (size_t i = 0; i < total; ++i) {
        PyObject *value;
        if (bound[i]) {
            value = convert(params[i], bound[i]);
            if (!value)
                return nullptr;
        } else {
            // Defaults skip convert(): default_value has already built them with a fitting type.
            // The index is in range because each slot before first_default was checked above.
            value = new_ref(PyTuple_GET_ITEM(f->defaults, (Py_ssize_t) i - f->first_default));
        }
        converted.items[i] = value;
        // Counted only once stored, so the destructor sees no slot that has not been filled.
        converted.count = i + 1;
    }
    return run(f, converted.items.data(), total);
}

// Lookup through an instance gives a bound method that passes the instance first; lookup through a
// class has no instance and gives the callable itself.
PyObject *function_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None)
        return new_ref(self);
    return PyMethod_New(self, obj);
}

// The callable holds its module, and a module that holds the callable closes a cycle that only the
// collector can free. The type is visited because each instance of a heap type owns a reference to
// it.
int function_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->module);
    Py_VISIT(f->defaults);
    Py_VISIT(f->dict);
    Py_VISIT(f->doc);
    return 0;
}

// Drops the references that can take part in cycles. The name strings stay until deallocation,
// since repr and binding errors format them without a null check.
int function_clear(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->doc);
    return 0;
}

// The order matters: untrack first so the collector cannot visit a half-cleared object, then clear
// weak references while the fields are intact. The type is saved beforehand and released last,
// since tp_free still needs it and self is gone by then.
void function_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs)
        PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module_name);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *function_repr(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// Pickled by reference, as Python functions are.
PyObject *function_reduce(PyObject *self, PyObject *) {
    // A string result tells pickle to store a global name, which is looked up in the object's
    // module on loading. Assigning __qualname__ therefore changes what gets pickled.
    return new_ref(reinterpret_cast<FunctionObject *>(self)->qualname);
}

PyObject *get_name(PyObject *self, void *) { return new_ref(reinterpret_cast<FunctionObject *>(self)->name); }
PyObject *get_qualname(PyObject *self, void *) {
    return new_ref(reinterpret_cast<FunctionObject *>(self)->qualname);
}

// Shared by the setters of __name__ and __qualname__. A null value means `del`, which is refused
// like a non-string, so the slot never becomes null and can be formatted freely.
int set_text(PyObject **slot, PyObject *value, const char *what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    // The new reference is taken before the old one is dropped, so assigning the current value to
    // itself works.
    Py_INCREF(value);
    Py_SETREF(*slot, value);
    return 0;
}
int set_name(PyObject *self, PyObject *value, void *) {
    return set_text(&reinterpret_cast<FunctionObject *>(self)->name, value, "__name__");
}
int set_qualname(PyObject *self, PyObject *value, void *) {
    return set_text(&reinterpret_cast<FunctionObject *>(self)->qualname, value, "__qualname__");
}

PyObject *get_defaults(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    // An empty tuple is shown as None, which is what a Python function without defaults reports.
    return new_ref(f->defaults && PyTuple_GET_SIZE(f->defaults) ? f->defaults : Py_None);
}
PyObject *get_kwdefaults(PyObject *, void *) { return new_ref(Py_None); }

// Builds a new inspect.Signature on each read from the declared parameters and the stored
// defaults, so inspect.signature() and help() show the values a call would use.
PyObject *get_signature(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    try {
        nb::module_ inspect = nb::module_::import_("inspect");
        nb::object parameter = inspect.attr("Parameter");
        nb::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
        nb::object empty = parameter.attr("empty");
        nb::list params;
        const std::vector<Param> &decl = f->op->params;
        for (size_t i = 0; i < decl.size(); ++i) {
            // Parameter.empty marks a parameter as required; passing None instead would show
            // "=None".
            nb::handle def = (Py_ssize_t) i < f->first_default
                                 ? empty
                                 : nb::handle(PyTuple_GET_ITEM(f->defaults, (Py_ssize_t) i - f->first_default));
            params.append(parameter(decl[i].name, kind, nb::arg("default") = def));
        }
        return inspect.attr("Signature")(params).release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

// An entry without a setter is read-only. That keeps __defaults__ in step with first_default,
// which is computed once at creation.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// __module__ and __doc__ can be assigned from Python. The three offset entries are special names
// that PyType_FromSpec reads to set up vectorcall, the instance dict and weak references.
PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module_name), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// tp_call is PyVectorcall_Call, so calls made with a tuple and a dict end in function_vectorcall
// too and follow the same binding rules.
PyType_Slot function_slots[] = {
    {Py_tp_dealloc, (void *) function_dealloc},
    {Py_tp_traverse, (void *) function_traverse},
    {Py_tp_clear, (void *) function_clear},
    {Py_tp_repr, (void *) function_repr},
    {Py_tp_call, (void *) PyVectorcall_Call},
    {Py_tp_descr_get, (void *) function_get},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

// The method descriptor flag lets the interpreter call obj.name(...) by passing obj as the first
// argument without creating a bound method; function_get must agree with that behaviour.
PyType_Spec function_spec = {
    "kovrel.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    function_slots,
};

// Created once per process and kept alive on purpose: every callable refers to it, and it must
// outlive them all, finalisation included.
PyTypeObject *function_type() {
    static PyTypeObject *type = nullptr;
    if (!type) {
        type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&function_spec));
        // On failure the static pointer remains null, so a later call tries again.
        if (!type)
            nb::raise_python_error();
    }
    return type;
}

// Makes the Python object for a declared default. An invalid object means that the parameter is
// required, which differs from a default of None.
nb::object default_value(const Param &p, nb::handle module) {
    switch (p.def.source) {
        case Default::Source::Required:
            break;
        case Default::Source::None:
            return nb::none();
        case Default::Source::Str:
            return nb::str(p.def.text);
        case Default::Source::Real:
            return nb::float_(p.def.real);
        case Default::Source::Integer:
            return nb::int_(p.def.integer);
        case Default::Source::Boolean:
            return nb::bool_(p.def.boolean);
        case Default::Source::Setting: {
            nb::object value = nb::getattr(module, p.def.text);
            // The check happens here, at creation, because defaults are not converted per call.
            // Only a str or None is accepted from the module attribute; later changes to that
            // attribute do not reach this callable.
            if (!value.is_none() && !PyUnicode_Check(value.ptr())) {
                fail_type(p.name, "str", value.ptr());
                nb::raise_python_error();
            }
            return value;
        }
    }
    return nb::object();
}

}  // namespace

nb::object make_function(const Operation &op, nb::handle module, const char *owner) {
    if (op.params.size() > kMaxParams)
        throw std::length_error("too many parameters");
    PyTypeObject *type = function_type();

    nb::list defaults;
    // Starts at the parameter count, meaning no defaults. For js_get (path, timeout=5.0, ip=None)
    // it becomes 1 and the tuple is (5.0, None), so ip at index 2 reads item 1.
    Py_ssize_t first_default = (Py_ssize_t) op.params.size();
    for (size_t i = 0; i < op.params.size(); ++i) {
        nb::object def = default_value(op.params[i], module);
        if (def.is_valid()) {
            if (defaults.size() == 0)
                first_default = (Py_ssize_t) i;
            defaults.append(def);
        } else if (defaults.size() != 0) {
            // One index describes all the defaults, so they must form an unbroken tail, as in a
            // Python signature.
            throw std::logic_error(std::string("required parameter after a default in ") + op.name);
        }
    }

    nb::str name(op.name);
    nb::str qualname = owner ? cat({nb::str(owner), nb::str("."), name}) : name;

    // The allocation leaves the fields uninitialised, so each one must be set before anything can
    // run the deallocator.
    auto *f = PyObject_GC_New(FunctionObject, type);
    if (!f)
        nb::raise_python_error();
    f->vectorcall = function_vectorcall;
    f->op = &op;
    f->module = new_ref(module.ptr());
    f->name = name.release().ptr();
    f->qualname = qualname.release().ptr();
    f->module_name = PyUnicode_FromString("kovrel");
    f->doc = PyUnicode_FromString(op.doc);
    f->defaults = PySequence_Tuple(defaults.ptr());
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->first_default = first_default;
    // Ownership is taken before the null checks so that a failure frees the partly built object
    // through function_dealloc, which accepts null fields.
    nb::object result = nb::steal(reinterpret_cast<PyObject *>(f));
    if (!f->module_name || !f->doc || !f->defaults)
        nb::raise_python_error();
    // Tracking comes last, once the fields are valid, because the collector may traverse a tracked
    // object at the next allocation.
    PyObject_GC_Track(f);
    return result;
}

void hold_thread_if_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    const bool finalizing = Py_IsFinalizing();
#else
    const bool finalizing = _Py_IsFinalizing();
#endif
    if (!finalizing)
        return;
    // pause() returns after a handled signal, hence the loop: the thread must not get back to
    // frames whose destructors touch Python objects.
    for (;;)
        pause();
}

// Resolves a dotted name: the first part comes from get(), the rest by attribute access.
// "requests.Session" fetches `requests`, then reads its `Session`.
nb::object Call::lib(const char *dotted) const {
    std::string path(dotted);
    size_t dot = path.find('.');
    nb::object obj = get(path.substr(0, dot).c_str());
    while (dot != std::string::npos) {
        size_t next = path.find('.', dot + 1);
        // For the last part `next` is npos, and substr cuts the oversized length at the end of the
        // string. That npos then ends the loop.
        obj = nb::getattr(obj, path.substr(dot + 1, next - dot - 1).c_str());
        dot = next;
    }
    return obj;
}

// Each part must already be a str: PyUnicode_Join raises TypeError for anything else and converts
// nothing.
nb::str cat(std::initializer_list<nb::handle> parts) {
    nb::list items;
    for (nb::handle part : parts)
        items.append(part);
    PyObject *joined = PyUnicode_Join(nb::str("").ptr(), items.ptr());
    if (!joined)
        nb::raise_python_error();
    return nb::steal<nb::str>(joined);
}

nb::str fstr(nb::handle value) {
    // A null format spec gives the same text as format(value), so a type's own __format__ is
    // honoured.
    PyObject *text = PyObject_Format(value.ptr(), nullptr);
    if (!text)
        nb::raise_python_error();
    return nb::steal<nb::str>(text);
}

}  // namespace kovrel::host
