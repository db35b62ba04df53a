/*
 * Builds volmera.SQLite3TrialQueue. Its __init__ turns db_path and namespace into strings and
 * opens the SQLite queue with the interpreter lock released. It stores the queue behind a shared
 * RwLock, so this object and every study given it use one connection.
 */
#include "trial_queue/sqlite3.hpp"

#include <memory>
#include <string>
#include <utility>

#include "convert/scalar.hpp"
#include "exception.hpp"
#include "gil.hpp"
#include "trial_queue/binding.hpp"
#include "volmera/core/lock.hpp"
#include "volmera/storage/sqlite3_trial_queue.hpp"

namespace volmera::python {
namespace {

void construct(PySQLite3TrialQueue* self, nb::handle db_path, nb::handle name_space) {
  std::string path = to_str(db_path, "db_path");
  // The Python parameter is named namespace, which is a C++ keyword; that is why the variable is
  // name_space.
  std::string ns = to_str(name_space, "namespace");
  auto opened = [&] {
    // Creating the table may wait for another process's write lock on the file.
    GilRelease release;
    return SQLite3TrialQueue::open(path, std::move(ns));
  }();
  // The open error is raised before the placement new, so self is never constructed over a failed
  // queue.
  if (!opened) raise_failed(Failed::CreateSqlite3TrialQueue, opened.error());
  new (self) PySQLite3TrialQueue{std::make_shared<RwLock<TrialQueue>>(std::move(*opened))};
}

}  // namespace

nb::object register_sqlite3_trial_queue() {
  auto cls = make_trial_queue_class<PySQLite3TrialQueue>("SQLite3TrialQueue",
                                                         "SQLite3TrialQueue(db_path, namespace)\n--\n\n");
  // Both arguments accept None here, so to_str rather than nanobind reports a wrong type.
  cls.def("__init__", &construct, nb::arg("db_path").none(), nb::arg("namespace").none(),
          nb::sig("def __init__(self, db_path, namespace)"));
  return cls;
}

}  // namespace volmera::python
