// The importance binding: volmera.importance.PedAnovaImportanceEvaluator, the
// module function get_param_importances, and the adapter that turns a Python
// target into values the native evaluator can read without Python.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <unordered_map>

#include "volmera/core/record.hpp"
#include "volmera/core/study.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// The target value of each completed trial, by trial id.
using TargetTable = std::unordered_map<TrialId, double>;

/// Calls a Python `target` once per COMPLETE trial of `study`, in number
/// order, with a storage-backed volmera.PersistedTrial, and keeps each result
/// converted to float; none when `target` is None. The target runs with the
/// interpreter lock and no storage lock held. Its first exception, or that of
/// a result's float conversion, propagates unchanged.
std::optional<TargetTable> convert_py_target(const Study& study, nb::handle target);

/// Creates the class (it reports the module volmera.importance).
nb::object register_ped_anova_importance_evaluator();
/// Makes the function object of get_param_importances.
nb::object make_get_param_importances_function();

}  // namespace volmera::python
