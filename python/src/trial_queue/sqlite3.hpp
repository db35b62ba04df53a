// volmera.SQLite3TrialQueue: a Python queue object over the table
// `trial_queue` of an SQLite file, one namespace per queue.
#pragma once

#include <nanobind/nanobind.h>

#include "volmera/core/trial_queue.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// The binding type behind volmera.SQLite3TrialQueue. Its handle never
/// changes; the connection closes when the last clone goes (this object and
/// every study given it).
struct PySQLite3TrialQueue {
  SharedTrialQueue queue;
};

/// Creates the class.
nb::object register_sqlite3_trial_queue();

}  // namespace volmera::python
