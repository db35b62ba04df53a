// Helpers that add classes and functions to the module in registration order.
#pragma once

#include <nanobind/nanobind.h>

namespace volmera::python {

namespace nb = nanobind;

/// Appends `name` to the module's `__all__`, creating the list on first use.
void append_to_all(nb::module_& m, const char* name);

/// Adds every class and function of the module, in registration order.
void register_all(nb::module_& m);

}  // namespace volmera::python
