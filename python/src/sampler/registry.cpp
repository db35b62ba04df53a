/*
 * Keeps one process-wide TypeRegistry of native sampler classes: registering adds a class with its
 * getter, and lookup asks that registry for an object's SharedSampler.
 */
#include "sampler/registry.hpp"
#include "convert/type_registry.hpp"

namespace volmera::python {
namespace {

TypeRegistry<SharedSampler>& sampler_types() {
  static TypeRegistry<SharedSampler> types;
  return types;
}

}  // namespace

void register_sampler_type(nb::handle type, SharedSampler (*get)(nb::handle obj)) { sampler_types().add(type, get); }

std::optional<SharedSampler> shared_sampler_of(nb::handle obj) { return sampler_types().find(obj); }

}  // namespace volmera::python
