// The `storage` argument of the native sampler classes' methods as the
// SharedStorage those methods hand to their sampler.
//
//   const SharedStorage handle = extract_storage(storage);   // RuntimeError for other objects
#pragma once

#include <nanobind/nanobind.h>

#include "volmera/core/storage.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// A clone of the handle of a volmera.InMemoryStorage, CachedStorage,
/// JournalFileStorage or ToQuarnStorage (sharing its lock); RuntimeError
/// "Invalid storage type. ..." for anything else, volmera.SQLite3Storage and
/// the volmera.ToPythonStorage views included. Needs the interpreter lock;
/// takes no storage lock.
SharedStorage extract_storage(nb::handle obj);

}  // namespace volmera::python
