// The study factories create_study, load_study and copy_study, and the
// reading of study directions from Python.
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

#include "volmera/core/trial_state.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// A volmera.StudyDirection member, or exactly "minimize" or "maximize";
/// ValueError "Invalid direction. Please specify either `minimize` or
/// `maximize`" for anything else.
Direction convert_direction(nb::handle obj);

/// Make the function objects.
nb::object make_create_study_function();
nb::object make_load_study_function();
nb::object make_copy_study_function();

}  // namespace volmera::python
