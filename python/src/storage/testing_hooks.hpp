// Hooks through which the Python tests reach the storage lock of a Python
// storage object: leaving it poisoned, and holding it from another thread.
// Added to the private submodule _volmera._testing; not part of the API.
#pragma once

#include <nanobind/nanobind.h>

namespace volmera::python {

namespace nb = nanobind;

/// Adds poison_storage and StorageLockHolder to the testing submodule.
void register_storage_testing_hooks(nb::module_& testing);

}  // namespace volmera::python
