/*
 * Builds volmera.InMemoryTrialQueue, whose objects each hold a new in-process queue behind a
 * shared RwLock. make_in_memory_trial_queue gives a ready-made object without going through
 * __init__.
 */
#include "trial_queue/inmemory.hpp"

#include <memory>

#include "trial_queue/binding.hpp"
#include "volmera/core/in_memory_trial_queue.hpp"
#include "volmera/core/lock.hpp"

namespace volmera::python {
namespace {

SharedTrialQueue new_in_memory_queue() {
  return std::make_shared<RwLock<TrialQueue>>(std::make_unique<InMemoryTrialQueue>());
}

}  // namespace

nb::object make_in_memory_trial_queue() { return nb::cast(PyInMemoryTrialQueue{new_in_memory_queue()}); }

nb::object register_in_memory_trial_queue() {
  auto cls = make_trial_queue_class<PyInMemoryTrialQueue>("InMemoryTrialQueue", "InMemoryTrialQueue()\n--\n\n");
  // Placement new fills the storage nanobind passes to __init__; each object gets its own empty
  // queue.
  cls.def(
      "__init__", [](PyInMemoryTrialQueue* self) { new (self) PyInMemoryTrialQueue{new_in_memory_queue()}; },
      nb::sig("def __init__(self)"));
  return cls;
}

}  // namespace volmera::python
