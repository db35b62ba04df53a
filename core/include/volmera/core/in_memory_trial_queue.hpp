// InMemoryTrialQueue: the first-in, first-out queue of trial ids every study
// starts with.
#pragma once

#include <deque>

#include "volmera/core/error.hpp"
#include "volmera/core/record.hpp"
#include "volmera/core/trial_queue.hpp"

namespace volmera {

/// Trial ids in memory, handed out strictly in the order they were enqueued.
/// It grows without bound. It has no lock of its own: callers hold the write
/// lock of its SharedTrialQueue.
class InMemoryTrialQueue final : public TrialQueue {
 public:
  /// Appends at the back; never fails.
  Status enqueue(TrialId trial_id) override;
  /// Removes the front id; TrialQueueEmpty with an empty message when empty.
  Result<TrialId> dequeue() override;

 private:
  std::deque<TrialId> ids_;
};

}  // namespace volmera
