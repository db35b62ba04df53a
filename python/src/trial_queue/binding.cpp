#include "trial_queue/binding.hpp"

#include <utility>

#include "convert.hpp"
#include "exception.hpp"
#include "gil.hpp"
#include "type_registry.hpp"
#include "volmera/core/in_memory_trial_queue.hpp"
#include "volmera/core/lock.hpp"

namespace volmera::python {
namespace {

TypeRegistry<SharedTrialQueue>& trial_queue_types() {
  static TypeRegistry<SharedTrialQueue> types;
  return types;
}

[[noreturn]] void raise_poisoned_queue() {
  raise_failed_to("acquire trial queue lock", PoisonError::to_string());
}

SharedTrialQueue new_in_memory_queue() {
  return std::make_shared<RwLock<TrialQueue>>(std::make_unique<InMemoryTrialQueue>());
}

}  // namespace

void TrialQueueBinding::enqueue(const SharedTrialQueue& queue, nb::handle trial_id) {
  const TrialId id = to_u32(trial_id, "trial_id");
  std::optional<Status> done;
  {
    GilRelease release;
    if (auto guard = queue->write()) done = (*guard)->enqueue(id);
  }
  if (!done) raise_poisoned_queue();
  if (!*done) raise_error(std::move(*done).error());
}

nb::object TrialQueueBinding::dequeue(const SharedTrialQueue& queue) {
  std::optional<Result<TrialId>> taken;
  {
    GilRelease release;
    if (auto guard = queue->write()) taken = (*guard)->dequeue();
  }
  if (!taken) raise_poisoned_queue();
  if (!*taken) {
    if (taken->error().kind() == ErrorKind::TrialQueueEmpty) return nb::none();
    raise_error(std::move(*taken).error());
  }
  return nb::int_(**taken);
}

void register_trial_queue_type(nb::handle type, SharedTrialQueue (*get)(nb::handle obj)) {
  trial_queue_types().add(type, get);
}

std::optional<SharedTrialQueue> shared_trial_queue_of(nb::handle obj) { return trial_queue_types().find(obj); }

nb::object make_in_memory_trial_queue() { return nb::cast(PyInMemoryTrialQueue{new_in_memory_queue()}); }

nb::object register_in_memory_trial_queue() {
  auto cls = make_trial_queue_class<PyInMemoryTrialQueue>("InMemoryTrialQueue", "InMemoryTrialQueue()\n--\n\n");
  cls.def(
      "__init__", [](PyInMemoryTrialQueue* self) { new (self) PyInMemoryTrialQueue{new_in_memory_queue()}; },
      nb::sig("def __init__(self)"));
  return cls;
}

}  // namespace volmera::python
