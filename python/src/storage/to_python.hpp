// volmera.ToPythonStorage: the view of a study's storage that samplers written
// in Python receive. It has the 24 storage methods of every storage class but
// is not a module attribute, and neither argument resolution nor the sampler
// methods take it as a storage (it is not recorded for shared_storage_of).
//
//   nb::object view = to_python_storage(handle);   // shares the handle, no copy
#pragma once

#include <nanobind/nanobind.h>

#include "volmera/core/storage.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// The binding type behind volmera.ToPythonStorage. The field never changes.
struct PyToPythonStorage {
  SharedStorage storage;
};

/// Creates the class, once, while the module is set up: made on the first
/// view instead, two threads could both find it missing and both create it.
void register_to_python_storage();

/// A new volmera.ToPythonStorage object holding `storage` itself. Needs the
/// interpreter lock.
nb::object to_python_storage(SharedStorage storage);

}  // namespace volmera::python
