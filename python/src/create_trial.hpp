// create_trial(...) and the reader of trial-like Python objects (what storages
// written in Python return), both of which produce engine trial records.
#pragma once

#include <nanobind/nanobind.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "distribution.hpp"
#include "volmera/core/attr.hpp"
#include "volmera/core/record.hpp"
#include "volmera/core/trial_state.hpp"

namespace volmera::python {

namespace nb = nanobind;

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
nb::object make_create_trial_function();

}  // namespace volmera::python
