/*
 * A first-in, first-out queue of trial ids kept in memory: enqueue appends and always succeeds,
 * while dequeue removes the oldest id or reports TrialQueueEmpty.
 */
#include "volmera/core/in_memory_trial_queue.hpp"

namespace volmera {

namespace {
constexpr const char* kErrorFile = "volmera_core/src/trial_queue";
}  // namespace

Status InMemoryTrialQueue::enqueue(TrialId trial_id) {
  ids_.push_back(trial_id);
  return {};
}

Result<TrialId> InMemoryTrialQueue::dequeue() {
  if (ids_.empty()) return VOLMERA_ERROR(ErrorKind::TrialQueueEmpty, "");
  const TrialId front = ids_.front();
  ids_.pop_front();
  return front;
}

}  // namespace volmera
