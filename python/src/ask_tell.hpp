// The methods of volmera.Study that drive trials by hand: ask, tell,
// add_trial and enqueue_trial.
#pragma once

#include <nanobind/nanobind.h>

#include "study.hpp"

namespace volmera::python {

namespace nb = nanobind;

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

}  // namespace volmera::python
