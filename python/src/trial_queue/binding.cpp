/*
 * Gives Python the operations on a trial queue shared with the engine. Enqueue and dequeue each
 * take the queue's write lock with the interpreter lock released, keep either the engine's result
 * or the lock error, and raise only after the interpreter lock is held again. A type registry maps
 * Python types to getters, so shared_trial_queue_of can obtain the queue from an object of any
 * registered type.
 */
#include "trial_queue/binding.hpp"

#include <utility>

#include "convert/scalar.hpp"
#include "convert/type_registry.hpp"
#include "exception.hpp"
#include "gil.hpp"
#include "volmera/core/lock.hpp"

namespace volmera::python {
namespace {

TypeRegistry<SharedTrialQueue>& trial_queue_types() {
  static TypeRegistry<SharedTrialQueue> types;
  return types;
}

}  // namespace

void TrialQueueBinding::enqueue(const SharedTrialQueue& queue, nb::handle trial_id) {
  // The id is converted as an unsigned 32-bit value before the interpreter lock is released.
  const TrialId id = to_u32(trial_id, "trial_id");
  std::optional<Status> done;
  std::optional<LockError> failure;
  {
    GilRelease release;
    auto guard = queue->write();
    if (guard) {
      done = (*guard)->enqueue(id);
    } else {
      failure = guard.error();
    }
  }
  // An empty `done` means the write lock itself could not be taken.
  if (!done) raise_queue_lock_failed(*failure);
  if (!*done) raise_error(std::move(*done).error());
}

nb::object TrialQueueBinding::dequeue(const SharedTrialQueue& queue) {
  std::optional<Result<TrialId>> taken;
  std::optional<LockError> failure;
  {
    GilRelease release;
    auto guard = queue->write();
    if (guard) {
      taken = (*guard)->dequeue();
    } else {
      failure = guard.error();
    }
  }
  if (!taken) raise_queue_lock_failed(*failure);
  if (!*taken) {
    // An empty queue is not an error: it gives None. Other engine errors raise.
    if (taken->error().kind() == ErrorKind::TrialQueueEmpty) return nb::none();
    raise_error(std::move(*taken).error());
  }
  return nb::int_(**taken);
}

void register_trial_queue_type(nb::handle type, SharedTrialQueue (*get)(nb::handle obj)) {
  trial_queue_types().add(type, get);
}

std::optional<SharedTrialQueue> shared_trial_queue_of(nb::handle obj) { return trial_queue_types().find(obj); }

}  // namespace volmera::python
