/*
 * Builds Python classes and exceptions at run time. make_class fills one namespace dict in order:
 * metadata, the callables from make_function, then whatever `extra` adds, so a later entry
 * replaces an earlier one of the same name.
 */
#include "host/classes.h"
#include "host/function.h"

#include <string>

namespace kovrel::host {

nb::object make_class(nb::handle module, const char *name, const char *doc, std::initializer_list<Method> methods,
                      void (*extra)(nb::handle module, nb::dict ns)) {
    nb::dict ns;
    ns["__module__"] = "kovrel";
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    nb::object classmethod = nb::module_::import_("builtins").attr("classmethod");
    for (const Method &m : methods) {
        nb::object fn = make_function(*m.op, module, name);
        // The wrapper makes Python pass the class as the first argument; a bare callable read from
        // the class comes back unbound.
        ns[m.op->name] = m.classmethod ? classmethod(fn) : fn;
    }
    if (extra)
        extra(module, ns);
    nb::object type = nb::module_::import_("builtins").attr("type");
    return type(name, nb::make_tuple(nb::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type))), ns);
}

nb::object make_exception(const char *name, const char *doc) {
    std::string qualified = std::string("kovrel.") + name;
    PyObject *type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, PyExc_Exception, nullptr);
    if (!type)
        nb::raise_python_error();
    return nb::steal(type);
}

}  // namespace kovrel::host
