// volmera.DirectoryTrialQueue: a Python queue object over the "pending" and
// "processing" directories of a base directory.
#pragma once

#include <nanobind/nanobind.h>

#include "volmera/core/trial_queue.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// The binding type behind volmera.DirectoryTrialQueue. Its handle never
/// changes; the queue itself keeps nothing but the two paths.
struct PyDirectoryTrialQueue {
  SharedTrialQueue queue;
};

/// Creates the class.
nb::object register_directory_trial_queue();

}  // namespace volmera::python
