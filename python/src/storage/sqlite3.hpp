// volmera.SQLite3Storage: a Python storage object over one SQLite database
// file, read through the caching storage.
#pragma once

#include <nanobind/nanobind.h>

#include "volmera/core/storage.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// The binding type behind volmera.SQLite3Storage: a caching storage over an
/// SQLite backend that owns one connection to the file. The field never
/// changes after construction; the connection is closed when the last clone
/// of the handle goes (this object, its studies and trials).
struct PySQLite3Storage {
  SharedStorage storage;
};

/// Creates the class.
nb::object register_sqlite3_storage();

}  // namespace volmera::python
