/*
 * Defines volmera.InMemoryStorage. make_storage_class supplies the 24 storage methods and the
 * lookup through shared_storage_of. The constructor builds a new storage in place and passes it
 * the converted apply_discard flag.
 */
#include "storage/in_memory.hpp"

#include "convert/scalar.hpp"
#include "storage/binding.hpp"
#include "volmera/core/error.hpp"
#include "volmera/core/in_memory_storage.hpp"

namespace volmera::python {
namespace {

void construct(PyInMemoryStorage* self, nb::handle apply_discard) {
  const bool discard = to_bool(apply_discard, "apply_discard");
  new (self) PyInMemoryStorage{make_shared_storage<InMemoryStorage>(discard)};
}

}  // namespace

nb::object register_in_memory_storage() {
  auto cls = make_storage_class<PyInMemoryStorage>("InMemoryStorage",
                                                   "InMemoryStorage(*, apply_discard=False)\n--\n\n");
  // The none() flag lets an explicit None reach construct, where to_bool decides what it means.
  cls.def("__init__", &construct, nb::kw_only(), nb::arg("apply_discard").none() = false,
          nb::sig("def __init__(self, *, apply_discard=False)"));
  return cls;
}

}  // namespace volmera::python
