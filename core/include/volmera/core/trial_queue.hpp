// The TrialQueue interface: ids of trials waiting to be run.
#pragma once

#include <memory>

#include "volmera/core/error.hpp"
#include "volmera/core/lock.hpp"
#include "volmera/core/record.hpp"

namespace volmera {

/// Hands out trial ids in the order they were enqueued. Callers hold the
/// SharedTrialQueue write lock for every call.
class TrialQueue {
 public:
  virtual ~TrialQueue() = default;
  virtual Status enqueue(TrialId trial_id) = 0;
  /// The first id in line; TrialQueueEmpty when there is none.
  virtual Result<TrialId> dequeue() = 0;
};

using SharedTrialQueue = std::shared_ptr<RwLock<TrialQueue>>;

}  // namespace volmera
