// volmera.Study: the Python face of a study, the engine's Study handle with
// the Python storage, sampler and trial-queue objects it was made with; its
// optimize loop and the methods that drive trials by hand (ask, tell,
// add_trial, enqueue_trial); and the study factories create_study,
// load_study and copy_study.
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

/// Creates the class.
nb::object register_study();

// Driving trials by hand.

/// A new volmera.Trial: the next queued trial, else a new one.
nb::object study_ask(const PyStudy& self);
/// Finishes trial `number` and returns it as a storage-backed
/// volmera.PersistedTrial.
nb::object study_tell(const PyStudy& self, nb::handle number, nb::handle values, nb::handle state);
/// Stores a copy of a volmera.PersistedTrial as a new trial of the study,
/// with the category labels of its categorical parameters.
void study_add_trial(const PyStudy& self, nb::handle trial);
/// Stores a WAITING trial with fixed parameter values and queues it.
void study_enqueue_trial(const PyStudy& self, nb::handle params, nb::handle user_attrs);

// The optimize loop and the conversions it shares with tell.

/// Study.optimize(objective, n_trials, catch=None): runs up to `n_trials`
/// trials one after another; the interpreter lock is given up exactly around
/// each ask and each tell.
void optimize(const PyStudy& self, nb::handle objective, nb::handle n_trials, nb::handle catch_arg);

/// A float or an int (bool included) is one value; any other iterable gives
/// one value per item. Raises the item's own conversion error, or
/// RuntimeError "Objective function must return either int, float or
/// tuple[int | float]. error=..." for a result that cannot be iterated.
std::vector<double> objective_result_to_values(nb::handle result);

/// Issues a UserWarning with `text`, attributed to the caller's Python code.
/// Gives the exception when issuing it raised (warnings turned into errors),
/// else a null object; the Python error indicator is left clear.
nb::object warn_user(const std::string& text);

/// Raises `exception` (an exception object) again as it is, traceback kept.
[[noreturn]] void reraise(nb::object exception);

// The study factories.

/// A volmera.StudyDirection member, or exactly "minimize" or "maximize";
/// ValueError "Invalid direction. Please specify either `minimize` or
/// `maximize`" for anything else.
Direction convert_direction(nb::handle obj);

/// Make the function objects.
nb::object make_create_study_function();
nb::object make_load_study_function();
nb::object make_copy_study_function();

}  // namespace volmera::python
