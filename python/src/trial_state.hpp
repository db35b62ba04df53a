// volmera.TrialState: the Python enumeration of trial states, whose five
// members are process-wide singletons.
#pragma once

#include <nanobind/nanobind.h>

#include "volmera/core/trial_state.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// The binding type behind volmera.TrialState; only the five members exist.
struct PyTrialState {
  TrialState state;
};

/// The member object of `state` (made on first use, never released).
nb::object trial_state_to_py(TrialState state);
/// The state of a volmera.TrialState member; TypeError (naming `param`) for
/// any other object, ints included.
TrialState trial_state_from_py(nb::handle obj, const char* param);
/// Whether `obj` is a member; sets `out` when it is.
bool try_trial_state_from_py(nb::handle obj, TrialState& out);

/// Creates the class and its members.
nb::object register_trial_state();

}  // namespace volmera::python
