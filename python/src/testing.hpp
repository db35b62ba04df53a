// The private submodule _volmera._testing: hooks through which the Python
// tests reach native helpers that have no public entry of their own yet (the
// readers of Python storage records, the error mapping, a storage holding
// trials for storage-backed handles). Not listed in __all__.
#pragma once

#include <nanobind/nanobind.h>

namespace volmera::python {

namespace nb = nanobind;

/// Adds the submodule `_testing` to `m`.
void register_testing_module(nb::module_& m);

}  // namespace volmera::python
