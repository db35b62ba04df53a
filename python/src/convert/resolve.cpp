#include "convert/resolve.hpp"

#include <optional>
#include <utility>

#include "convert/scalar.hpp"
#include "sampler/registry.hpp"
#include "sampler/to_quarn.hpp"
#include "sampler/tpe.hpp"
#include "storage/binding.hpp"
#include "storage/in_memory.hpp"
#include "storage/to_quarn.hpp"
#include "trial_queue/binding.hpp"
#include "trial_queue/inmemory.hpp"
#include "trial_queue/to_quarn.hpp"
#include "volmera/core/in_memory_storage.hpp"

namespace volmera::python {

ResolvedStorage resolve_storage_pyobj(nb::handle obj) {
  // The native storage classes and volmera.ToQuarnStorage give the storage
  // they hold; wrapping a ToQuarnStorage again would only add a second mirror.
  if (std::optional<SharedStorage> storage = shared_storage_of(obj)) {
    return {*std::move(storage), nb::borrow(obj)};
  }
  // Any other object is a storage written in Python.
  return {make_to_quarn_storage(obj), nb::borrow(obj)};
}

ResolvedStorage default_storage() {
  SharedStorage storage = make_shared_storage<InMemoryStorage>(/*apply_discard=*/false);
  nb::object object = nb::cast(PyInMemoryStorage{storage});
  return {std::move(storage), std::move(object)};
}

ResolvedSampler into_sampler_pyobj(nb::handle obj) {
  if (!obj.is_valid() || obj.is_none()) {
    nb::object object = make_default_tpe_sampler();
    SharedSampler sampler = nb::cast<const PyTpeSampler&>(object).sampler;
    return {std::move(sampler), std::move(object)};
  }
  return resolve_sampler_pyobj(obj);
}

ResolvedSampler resolve_sampler_pyobj(nb::handle obj) {
  if (std::optional<SharedSampler> sampler = shared_sampler_of(obj)) {
    return {*std::move(sampler), nb::borrow(obj)};
  }
  // Any other object, None included, is a sampler written in Python; its
  // methods are looked up only when the study calls them.
  return {std::make_shared<ToQuarnSampler>(PyRef(obj)), nb::borrow(obj)};
}

ResolvedTrialQueue into_trial_queue_pyobj(nb::handle obj) {
  if (!obj.is_valid() || obj.is_none()) {
    nb::object object = make_in_memory_trial_queue();
    SharedTrialQueue queue = nb::cast<const PyInMemoryTrialQueue&>(object).queue;
    return {std::move(queue), std::move(object)};
  }
  if (std::optional<SharedTrialQueue> queue = shared_trial_queue_of(obj)) {
    return {*std::move(queue), nb::borrow(obj)};
  }
  // A queue written in Python: a new adapter for every resolution.
  return {std::make_shared<RwLock<TrialQueue>>(std::make_unique<ToQuarnTrialQueue>(obj)), nb::borrow(obj)};
}

}  // namespace volmera::python
