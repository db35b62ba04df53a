// A table from native Python classes to the shared handle their objects hold,
// through which argument resolution recognises the system's own storage,
// sampler and trial-queue objects.
//
//   TypeRegistry<SharedSampler>& samplers = ...;
//   samplers.add(cls, [](nb::handle obj) -> SharedSampler { return nb::cast<const PyTpeSampler&>(obj).sampler; });
//   if (std::optional<SharedSampler> sampler = samplers.find(arg)) ...
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <vector>

namespace volmera::python {

namespace nb = nanobind;

/// Filled while the module registers its classes and read afterwards, both
/// with the interpreter lock held. The classes are final, so an exact type
/// match is an instance test.
template <class Handle>
class TypeRegistry {
 public:
  using Getter = Handle (*)(nb::handle obj);

  /// Records `type`, whose objects give their handle through `get`.
  void add(nb::handle type, Getter get) { entries_.push_back({type.ptr(), get}); }

  /// The handle of an object of a recorded class; none for any other object.
  [[nodiscard]] std::optional<Handle> find(nb::handle obj) const {
    const PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()));
    for (const Entry& entry : entries_) {
      if (entry.type == type) return entry.get(obj);
    }
    return std::nullopt;
  }

 private:
  struct Entry {
    PyObject* type;
    Getter get;
  };
  std::vector<Entry> entries_;
};

}  // namespace volmera::python
