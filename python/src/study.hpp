// volmera.Study: the Python face of a study, the engine's Study handle with
// the Python storage, sampler and trial-queue objects it was made with.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "volmera/core/record.hpp"
#include "volmera/core/study.hpp"
#include "volmera/core/trial_state.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// The binding type behind volmera.Study. Nothing in it changes after it is
/// made: every read and write goes to the storage through the shared handle,
/// whose lock serialises them. So every member, the attribute setters
/// included, may run from several threads and from inside an objective
/// while optimize runs on the same object.
struct PyStudy {
  /// The engine's ask, tell, add_trial and enqueue_trial are not const, but
  /// they change nothing in the handle (its state lives in the storage and
  /// the queue) and may run from many threads at once on one Study.
  mutable Study study;
  /// The objects given (or made for defaults); for a storage written in
  /// Python, the user's object rather than the adapter around it.
  nb::object storage;
  nb::object sampler;
  nb::object trial_queue;
};

/// A new volmera.Study object.
nb::object make_py_study(Study study, nb::object storage, nb::object sampler, nb::object trial_queue);

/// Storage-backed volmera.PersistedTrial handles of the study's trials in
/// number order, only those in `states` when given. A poisoned lock raises
/// RuntimeError "Failed to acquire the storage guard", an engine error
/// "Failed to get trials: <kind>".
nb::list study_trials(const Study& study, const std::optional<std::vector<TrialState>>& states);

/// Creates the class (with the members of optimize.hpp and ask_tell.hpp).
nb::object register_study();

}  // namespace volmera::python
