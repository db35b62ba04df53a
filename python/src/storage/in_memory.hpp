// volmera.InMemoryStorage: a Python storage object over a new, empty
// in-memory storage of its own.
#pragma once

#include <nanobind/nanobind.h>

#include "volmera/core/storage.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// The binding type behind volmera.InMemoryStorage. Its one field never
/// changes after construction; every access to the storage goes through the
/// storage's own lock, so objects are shared freely between threads.
struct PyInMemoryStorage {
  SharedStorage storage;

  /// A clone of the storage of a volmera.InMemoryStorage object; the binding
  /// layer's TypeError for any other object.
  static SharedStorage extract(nb::handle obj);
};

/// Creates the class.
nb::object register_in_memory_storage();

}  // namespace volmera::python
