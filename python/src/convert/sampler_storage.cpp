#include "convert/sampler_storage.hpp"

#include <optional>

#include "exception.hpp"
#include "storage/binding.hpp"
#include "storage/sqlite3.hpp"

namespace volmera::python {
namespace {

constexpr const char* kInvalidStorageType =
    "Invalid storage type. Use volmera.InMemoryStorage, volmera.JournalFileStorage or volmera.CachedStorage, "
    "or volmera.ToQuarnStorage for Python StorageProtocol implementations.";

}  // namespace

SharedStorage extract_storage(nb::handle obj) {
  // Every storage class records itself for shared_storage_of; of those, the
  // sampler methods refuse only the SQLite storage. The views handed to
  // samplers written in Python are not recorded there at all.
  if (!nb::isinstance<PySQLite3Storage>(obj)) {
    if (std::optional<SharedStorage> storage = shared_storage_of(obj)) return *std::move(storage);
  }
  raise_runtime_error(kInvalidStorageType);
}

}  // namespace volmera::python
