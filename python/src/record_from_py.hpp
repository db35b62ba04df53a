// The parts of a trial record built from the Python arguments of
// volmera.PersistedTrial(...) and create_trial(...): the state with its
// values, the internal parameter values, the attribute map and the category
// labels of the categorical distributions. Failures raise Python exceptions.
#pragma once

#include <nanobind/nanobind.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "distribution.hpp"
#include "volmera/core/attr.hpp"
#include "volmera/core/trial_state.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// `value` stands for the list [value]; COMPLETE needs a list, the other
/// states drop it. ValueError when both are given, or COMPLETE has neither.
TrialStateValues state_values_from_py(TrialState state, std::optional<double> value,
                                      std::optional<std::vector<double>> values);

/// The internal value of each entry of `params` (a dict, or None for none):
/// floats and ints as given, a categorical choice as the index of the first
/// equal label of its distribution. Bounds are not checked here.
std::map<std::string, double> build_params(nb::handle params,
                                           const std::map<std::string, PyDistribution>& distributions);

/// User entries then system entries; a user and a system key of the same name
/// are both kept.
AttrMap build_trial_attrs(const std::map<std::string, std::string>& user_attrs,
                          const std::map<std::string, std::string>& system_attrs);

/// The "category_labels:" attributes of every distribution that carries labels.
AttrMap study_attrs_from_distributions(const std::map<std::string, PyDistribution>& distributions);

/// The distributions without their labels.
std::map<std::string, Distribution> strip_labels(const std::map<std::string, PyDistribution>& distributions);

}  // namespace volmera::python
