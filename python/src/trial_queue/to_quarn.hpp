// ToQuarnTrialQueue: the TrialQueue interface served by any Python object
// with the methods `enqueue(trial_id)` and `dequeue()` (TrialQueueProtocol).
#pragma once

#include <nanobind/nanobind.h>

#include "py_ref.hpp"
#include "volmera/core/trial_queue.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// Calls the Python object's methods with the interpreter lock, which it
/// takes only while its caller holds the SharedTrialQueue write lock (the
/// lock order of every queue written in Python: queue lock, then the
/// interpreter). It has no lock of its own. A method that calls back into
/// the same queue through a study meets the queue lock held by its own
/// thread and fails with that error instead of waiting for itself.
///
/// Errors are ErrorKind::Unexpected "TrialQueueProtocol.<method> failed:
/// <str of the exception>" (also for a dequeue result that is neither None
/// nor an int in 0..4294967295). An exception that is not an Exception
/// (KeyboardInterrupt, SystemExit) is kept for the binding that ends the call,
/// which raises it unchanged.
class ToQuarnTrialQueue final : public TrialQueue {
 public:
  /// Needs the interpreter lock.
  explicit ToQuarnTrialQueue(nb::handle obj) : obj_(obj) {}

  /// Calls obj.enqueue(trial_id); the result is ignored.
  Status enqueue(TrialId trial_id) override;
  /// Calls obj.dequeue(); None is TrialQueueEmpty (empty message).
  Result<TrialId> dequeue() override;

 private:
  PyRef obj_;
};

}  // namespace volmera::python
