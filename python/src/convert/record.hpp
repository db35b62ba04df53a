// Trial records from Python: the arguments of volmera.PersistedTrial(...) and
// create_trial(...) converted and built into a record, a trial-like object
// read as a record, and the parts of a record built from the Python arguments of
// volmera.PersistedTrial(...) and create_trial(...): the state with its
// values, the internal parameter values, the attribute map and the category
// labels of the categorical distributions. Failures raise Python exceptions.
#pragma once

#include <nanobind/nanobind.h>

#include <map>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "distribution.hpp"
#include "volmera/core/attr.hpp"
#include "volmera/core/record.hpp"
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

/// The keyword arguments shared by create_trial and the PersistedTrial
/// constructor, converted and checked for type; None means not given.
struct TrialArguments {
  TrialState state = TrialState::Complete;
  std::optional<double> value;
  std::optional<std::vector<double>> values;
  /// Kept as given (None or a dict) until the distributions are known.
  nb::object params;
  std::map<std::string, PyDistribution> distributions;
  std::map<std::string, std::string> user_attrs;
  std::map<std::string, std::string> system_attrs;
  std::map<std::uint32_t, double> intermediate_values;
};

/// Converts the arguments in signature order; the first failure raises the
/// conversion's exception naming its parameter. `state` must be a member.
TrialArguments convert_trial_arguments(nb::handle state, nb::handle value, nb::handle values, nb::handle params,
                                       nb::handle distributions, nb::handle user_attrs, nb::handle system_attrs,
                                       nb::handle intermediate_values);

/// A record (ids 0, no date-times) from converted arguments, and the
/// category-label map of its categorical distributions. Not validated.
std::pair<PersistedTrial, AttrMap> build_trial_record(const TrialArguments& arguments);

/// Reads a record and its category-label map from any object with the
/// attributes of a trial (id or _trial_id, number, state, values, ...). The
/// record takes `study_id`; it is not validated. Python errors propagate.
std::pair<PersistedTrial, AttrMap> pyobject_to_persisted_trial_with_category_labels(nb::handle obj,
                                                                                      StudyId study_id);

/// Makes the create_trial function object.

}  // namespace volmera::python
