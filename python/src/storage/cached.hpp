// volmera.CachedStorage: the native caching storage over a backend written
// in Python (storage/py_backend.hpp).
#pragma once

#include <nanobind/nanobind.h>

#include "volmera/core/storage.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// The binding type behind volmera.CachedStorage. The field never changes
/// after construction; the backend object is released when the last clone
/// of the handle goes.
struct PyCachedStorage {
  SharedStorage storage;
};

/// Creates the class.
nb::object register_cached_storage();

}  // namespace volmera::python
