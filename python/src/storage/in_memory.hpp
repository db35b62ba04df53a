// volmera.InMemoryStorage: a Python storage object over a new, empty
// in-memory storage of its own. Its storage is reached from other bindings
// through shared_storage_of (storage/binding.hpp).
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
};

/// Creates the class.
nb::object register_in_memory_storage();

}  // namespace volmera::python
