// Adds the module's classes and functions in registration order, appending
// each name to the module's __all__ before setting the attribute.
#pragma once

#include <nanobind/nanobind.h>

namespace volmera::python {

namespace nb = nanobind;

/// Appends `name` to the module's `__all__`, creating the list on first use.
void append_to_all(nb::module_& m, const char* name);

/// Sets the module a class reports (`module_name` null: none, so that its type
/// name is the bare class name), gives its methods their text signatures and
/// leaves its properties without doc. For a class that is no module attribute.
void finish_class(nb::handle type, const char* module_name);

/// finish_class, then appends the name to __all__ and sets the module
/// attribute.
void add_class(nb::module_& m, nb::handle type, const char* name, const char* module_name);

/// Adds a module function: a built-in function bound to the module whose doc
/// is `text_signature` followed by "\n--\n\n" (so Python reports the
/// signature and no doc text), calling `impl` with the fast calling
/// convention. `impl` is kept for the life of the process.
void add_function(nb::module_& m, const char* name, const char* text_signature, nb::object impl);

/// Adds every class and function of the module, in registration order.
void register_all(nb::module_& m);

}  // namespace volmera::python
