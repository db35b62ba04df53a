// The shared Storage behaviour, checked for the journal storage over a fresh
// journal file.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "support/storage_conformance.hpp"
#include "support/temp_dir.hpp"
#include "volmera/storage/journal_storage.hpp"

namespace volmera {
namespace {

testing_support::TempDir& conformance_dir() {
  static testing_support::TempDir dir;
  return dir;
}

std::unique_ptr<Storage> open_fresh(bool apply_discard) {
  auto storage = journal::open_journal_file_storage(conformance_dir().unique_db("journal"), apply_discard);
  if (!storage) throw std::runtime_error(storage.error().error.to_string());
  return std::move(*storage);
}

VOLMERA_INSTANTIATE_STORAGE_CONFORMANCE(Journal, conformance::StorageFactory{"journal", open_fresh});

}  // namespace
}  // namespace volmera
