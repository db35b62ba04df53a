#include "storage/to_python.hpp"

#include "storage/binding.hpp"
#include "text_signature.hpp"
#include "volmera/core/in_memory_storage.hpp"

namespace volmera::python {
namespace {

// Called through the type of a view handed out earlier: a new, empty storage
// of its own, not a view of any study's storage.
void construct(PyToPythonStorage* self) {
  new (self) PyToPythonStorage{make_shared_storage<InMemoryStorage>(/*apply_discard=*/false)};
}

}  // namespace

void register_to_python_storage() {
  nb::class_<PyToPythonStorage> cls(nb::handle(), "ToPythonStorage", nb::is_final(), "ToPythonStorage()\n--\n\n");
  def_storage_methods(cls);
  cls.def("__init__", &construct, nb::sig("def __init__(self)"));
  // The same Python forms as the registered storage classes: the constructor
  // and every method report their text signatures.
  finish_class(cls, "volmera");
  // Kept for the process life: no module holds the class, and a type object
  // freed with its last view would leave the binding layer without the type.
  cls.release();
}

nb::object to_python_storage(SharedStorage storage) { return nb::cast(PyToPythonStorage{std::move(storage)}); }

}  // namespace volmera::python
