#include "storage/sqlite3.hpp"

#include <memory>
#include <string>
#include <utility>

#include "convert/scalar.hpp"
#include "exception.hpp"
#include "gil.hpp"
#include "storage/binding.hpp"
#include "volmera/core/error.hpp"
#include "volmera/storage/sqlite3_storage.hpp"

namespace volmera::python {
namespace {

void construct(PySQLite3Storage* self, nb::handle file_path, nb::handle create_database, nb::handle apply_discard) {
  const std::string path = to_str(file_path, "file_path");
  const bool create = to_bool(create_database, "create_database");
  const bool discard = to_bool(apply_discard, "apply_discard");
  // A path holding a NUL byte is refused by the opening itself (SQLite would
  // read it cut short and open another file than the one named).
  std::expected<std::unique_ptr<Storage>, SQLite3OpenError> opened;
  {
    // Opening may wait up to the busy time-out for another process's write
    // transaction; other Python threads keep running meanwhile. Nothing here
    // touches Python or any shared storage.
    GilRelease release;
    opened = open_sqlite3_storage(path, create, discard);
  }
  if (!opened) {
    const SQLite3OpenError& failure = opened.error();
    switch (failure.step) {
      case SQLite3OpenStep::Open:
        raise_failed(Failed::OpenTheSqlite3File, failure.error);
      case SQLite3OpenStep::CreateDatabase:
        raise_failed(Failed::CreateTheDatabase, failure.error);
      case SQLite3OpenStep::ApplyDiscard:
        raise_runtime_error(failure.error.to_string());
    }
    broken_invariant("unknown SQLite3 open step");
  }
  new (self) PySQLite3Storage{std::make_shared<RwLock<Storage>>(std::move(*opened))};
}

}  // namespace

nb::object register_sqlite3_storage() {
  auto cls = make_storage_class<PySQLite3Storage>(
      "SQLite3Storage", "SQLite3Storage(file_path, *, create_database=True, apply_discard=False)\n--\n\n");
  cls.def("__init__", &construct, nb::arg("file_path").none(), nb::kw_only(),
          nb::arg("create_database").none() = true, nb::arg("apply_discard").none() = false,
          nb::sig("def __init__(self, file_path, *, create_database=True, apply_discard=False)"));
  return cls;
}

}  // namespace volmera::python
