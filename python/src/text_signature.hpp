// The Python forms of the module's classes and functions that the binding
// library does not give by itself: the module a class reports, and text
// signatures for methods and functions (a doc of "name(...)\n--\n\n", from
// which Python reports the signature and no doc text).
//
//   nb::class_<PyThing> cls(nb::handle(), "Thing", nb::is_final());
//   finish_class(cls, "volmera");   // Thing.__module__ == "volmera", methods with signatures
#pragma once

#include <nanobind/nanobind.h>

namespace volmera::python {

namespace nb = nanobind;

/// Sets the module a class reports (`module_name` null: none, so that its type
/// name is the bare class name), gives its methods their text signatures and
/// leaves its properties without doc.
void finish_class(nb::handle type, const char* module_name);

/// A built-in function bound to the module whose doc is `text_signature`
/// followed by "\n--\n\n", calling `impl` with the fast calling convention.
/// `impl` is kept for the life of the process. The caller adds it to the
/// module.
nb::object new_module_function(nb::module_& m, const char* name, const char* text_signature, nb::object impl);

}  // namespace volmera::python
