// The shared Storage behaviour, checked for the caching storage over a
// fresh SQLite file.
#include <gtest/gtest.h>

#include <memory>

#include "support/storage_conformance.hpp"
#include "support/temp_dir.hpp"
#include "volmera/storage/sqlite3_storage.hpp"

namespace volmera {
namespace {

testing_support::TempDir& conformance_dir() {
  static testing_support::TempDir dir;
  return dir;
}

std::unique_ptr<Storage> open_fresh(bool apply_discard) {
  auto storage = open_sqlite3_storage(conformance_dir().unique_db("conformance"), true, apply_discard);
  if (!storage) throw std::runtime_error(storage.error().error.to_string());
  return std::move(*storage);
}

VOLMERA_INSTANTIATE_STORAGE_CONFORMANCE(Cached, conformance::StorageFactory{"cached_sqlite", open_fresh});

}  // namespace
}  // namespace volmera
