#include "resolve.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "convert.hpp"
#include "sampler/native.hpp"
#include "sampler/to_quarn.hpp"
#include "storage/binding.hpp"
#include "storage/in_memory.hpp"
#include "trial_queue/binding.hpp"
#include "volmera/core/in_memory_storage.hpp"

namespace volmera::python {
namespace {

// Objects written in Python are served through adapters that do not exist
// yet; until then they are refused up front rather than failing somewhere
// inside the engine.
[[noreturn]] void raise_unsupported(std::string_view what, nb::handle obj, std::string_view examples) {
  raise_py(PyExc_TypeError, str_cat("Unsupported ", what, " object of type '", py_type_name(obj), "': pass a ",
                                    examples));
}

}  // namespace

ResolvedStorage resolve_storage_pyobj(nb::handle obj) {
  if (std::optional<SharedStorage> storage = shared_storage_of(obj)) {
    return {*std::move(storage), nb::borrow(obj)};
  }
  raise_unsupported("storage", obj, "volmera storage such as volmera.InMemoryStorage or volmera.SQLite3Storage");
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
  raise_unsupported("trial queue", obj, "volmera trial queue such as volmera.InMemoryTrialQueue");
}

}  // namespace volmera::python
