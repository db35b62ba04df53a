// Adds the module's classes and functions in registration order, appending
// each name to the module's __all__ before setting the attribute.
#pragma once

#include <nanobind/nanobind.h>

namespace volmera::python {

namespace nb = nanobind;

/// Adds every class and function of the module, in registration order.
void register_all(nb::module_& m);

}  // namespace volmera::python
