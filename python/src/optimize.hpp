// The optimize loop of volmera.Study and the conversions it shares with tell:
// an objective's result into objective values, the check of those values and
// the warning a rejected result gives.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "study.hpp"

namespace volmera::python {

namespace nb = nanobind;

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

}  // namespace volmera::python
