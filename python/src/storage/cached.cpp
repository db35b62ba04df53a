#include "storage/cached.hpp"

#include <memory>

#include "exception.hpp"
#include "py_ref.hpp"
#include "storage/binding.hpp"
#include "storage/py_backend.hpp"
#include "volmera/storage/cached_storage.hpp"

namespace volmera::python {
namespace {

// No check of the backend here: what it lacks shows when the storage calls
// it. The caching storage asks it once, now, whether it applies discards; an
// interrupt met there ends the construction.
void construct(PyCachedStorage* self, nb::handle backend) {
  auto adapter = std::make_unique<PyCachedStorageBackend>(PyRef(backend));
  SharedStorage storage = make_shared_storage<CachedStorage>(std::move(adapter));
  raise_kept_exception();
  new (self) PyCachedStorage{std::move(storage)};
}

}  // namespace

nb::object register_cached_storage() {
  auto cls = make_storage_class<PyCachedStorage>("CachedStorage", "CachedStorage(backend)\n--\n\n");
  cls.def("__init__", &construct, nb::arg("backend").none(), nb::sig("def __init__(self, backend)"));
  return cls;
}

}  // namespace volmera::python
