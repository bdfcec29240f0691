// Plain Python classes and exceptions built from the module's operations: instances keep their
// state as ordinary attributes, the classes can be subclassed, and methods can be replaced.
#pragma once

#include "host/operation.h"

#include <initializer_list>

namespace kovrel::host {

struct Method {
    const Operation *op;
    bool classmethod = false;
};

// type(name, (object,), namespace) with __module__ "kovrel", the documentation text and the
// methods in order; `extra` may add class attributes to the namespace before the class is made.
nb::object make_class(nb::handle module, const char *name, const char *doc, std::initializer_list<Method> methods,
                      void (*extra)(nb::handle module, nb::dict ns) = nullptr);

// A direct subclass of Exception with the documentation text.
nb::object make_exception(const char *name, const char *doc);

}  // namespace kovrel::host
