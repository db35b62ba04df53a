#include "trial_queue/binding.hpp"

#include <utility>

#include "convert.hpp"
#include "exception.hpp"
#include "type_registry.hpp"
#include "volmera/core/in_memory_trial_queue.hpp"
#include "volmera/core/lock.hpp"

namespace volmera::python {
namespace {

TypeRegistry<SharedTrialQueue>& trial_queue_types() {
  static TypeRegistry<SharedTrialQueue> types;
  return types;
}

[[noreturn]] void raise_queue_lock_error(const LockError& error) {
  raise_failed_to("acquire trial queue lock", error.to_string());
}

SharedTrialQueue new_in_memory_queue() {
  return std::make_shared<RwLock<TrialQueue>>(std::make_unique<InMemoryTrialQueue>());
}

}  // namespace

void TrialQueueBinding::enqueue(const SharedTrialQueue& queue, nb::handle trial_id) {
  const TrialId id = to_u32(trial_id, "trial_id");
  std::optional<Status> done;
  std::optional<LockError> failure;
  {
    nb::gil_scoped_release release;
    auto guard = queue->write();
    if (guard) {
      done = (*guard)->enqueue(id);
    } else {
      failure = guard.error();
    }
  }
  if (!done) raise_queue_lock_error(*failure);
  if (!*done) raise_error(std::move(*done).error());
}

nb::object TrialQueueBinding::dequeue(const SharedTrialQueue& queue) {
  std::optional<Result<TrialId>> taken;
  std::optional<LockError> failure;
  {
    nb::gil_scoped_release release;
    auto guard = queue->write();
    if (guard) {
      taken = (*guard)->dequeue();
    } else {
      failure = guard.error();
    }
  }
  if (!taken) raise_queue_lock_error(*failure);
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
