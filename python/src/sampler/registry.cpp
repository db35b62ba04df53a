#include <utility>
#include <vector>

#include "sampler/native.hpp"

namespace volmera::python {
namespace {

struct SamplerType {
  PyObject* type;
  SharedSampler (*get)(nb::handle obj);
};

// Filled at module start-up and read with the interpreter lock held; the
// classes are final, so an exact type match is an instance test.
std::vector<SamplerType>& sampler_types() {
  static std::vector<SamplerType> types;
  return types;
}

}  // namespace

void register_sampler_type(nb::handle type, SharedSampler (*get)(nb::handle obj)) {
  sampler_types().push_back({type.ptr(), get});
}

std::optional<SharedSampler> shared_sampler_of(nb::handle obj) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()));
  for (const SamplerType& entry : sampler_types()) {
    if (entry.type == type) return entry.get(obj);
  }
  return std::nullopt;
}

}  // namespace volmera::python
