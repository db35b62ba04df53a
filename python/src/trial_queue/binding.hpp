// What the Python trial-queue classes share: the enqueue and dequeue methods,
// and the lookup from a Python queue object to the SharedTrialQueue it holds.
//
//   if (std::optional<SharedTrialQueue> queue = shared_trial_queue_of(arg)) ...
//
// A new queue class is a struct with one field `SharedTrialQueue queue`, made
// with make_trial_queue_class<T>(name, doc); it then has both methods and
// shared_trial_queue_of knows it.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>

#include "volmera/core/trial_queue.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// The queue operations behind the Python methods. Each gives up the
/// interpreter lock before it waits for the queue's write lock and takes it
/// back only after releasing the queue lock. A poisoned queue lock raises
/// RuntimeError "Failed to acquire trial queue lock: poisoned lock: another
/// task failed inside"; queue errors go through the one error mapping.
struct TrialQueueBinding {
  static void enqueue(const SharedTrialQueue& queue, nb::handle trial_id);
  /// The next id, or None when the queue is empty.
  static nb::object dequeue(const SharedTrialQueue& queue);
};

/// The SharedTrialQueue of an object of a class made by
/// make_trial_queue_class; none for any other object.
std::optional<SharedTrialQueue> shared_trial_queue_of(nb::handle obj);

/// Records `type` as a queue class whose objects give their queue through `get`.
void register_trial_queue_type(nb::handle type, SharedTrialQueue (*get)(nb::handle obj));

/// Makes a final queue class named `name` (doc `doc`, the text signature of
/// its constructor) with enqueue and dequeue, and records it for
/// shared_trial_queue_of. The caller adds `__init__`.
template <class T>
nb::class_<T> make_trial_queue_class(const char* name, const char* doc) {
  nb::class_<T> cls(nb::handle(), name, nb::is_final(), doc);
  cls.def(
         "enqueue", [](const T& self, nb::handle trial_id) { TrialQueueBinding::enqueue(self.queue, trial_id); },
         nb::arg("trial_id").none(), nb::sig("def enqueue(self, trial_id)"))
      .def(
          "dequeue", [](const T& self) { return TrialQueueBinding::dequeue(self.queue); },
          nb::sig("def dequeue(self)"));
  register_trial_queue_type(cls, [](nb::handle obj) -> SharedTrialQueue { return nb::cast<const T&>(obj).queue; });
  return cls;
}

}  // namespace volmera::python
