// volmera.InMemoryTrialQueue: a trial queue kept in this process.
#pragma once

#include <nanobind/nanobind.h>

#include "volmera/core/trial_queue.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// The binding type behind volmera.InMemoryTrialQueue. Its handle never
/// changes; the queue is shared with every study that was given the object.
struct PyInMemoryTrialQueue {
  SharedTrialQueue queue;
};

/// A new empty in-memory queue and a new volmera.InMemoryTrialQueue object
/// over it: the queue of a study made without one.
nb::object make_in_memory_trial_queue();

/// Creates volmera.InMemoryTrialQueue.
nb::object register_in_memory_trial_queue();

}  // namespace volmera::python
