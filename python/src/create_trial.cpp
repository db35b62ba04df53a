/*
 * Turns the keyword arguments of create_trial into an engine trial record, and reads any Python
 * object with trial attributes into one. create_trial runs convert_trial_arguments, then
 * build_trial_record, sets the date-times from the state, validates the record and wraps it with
 * its label map in a PyPersistedTrial. The reader fetches each attribute in turn, converts it, and
 * collects category labels from distributions that carry them. Both paths return the record
 * together with its label map, and any Python error raised during conversion propagates to the
 * caller.
 */
#include "create_trial.hpp"

#include <nanobind/stl/string.h>

#include "attrs.hpp"
#include "convert.hpp"
#include "datetime.hpp"
#include "exception.hpp"
#include "persisted_trial.hpp"
#include "record_from_py.hpp"
#include "trial_state.hpp"
#include "volmera/core/datetime.hpp"
#include "volmera/core/error.hpp"

namespace volmera::python {
namespace {

// PyObject_GetAttrString returns a new reference, which steal adopts. A missing attribute leaves
// an AttributeError set, and throw_python_error raises it as a C++ exception, so the caller never
// receives an invalid object.
nb::object getattr_required(nb::handle obj, const char* name) {
  nb::object value = nb::steal(PyObject_GetAttrString(obj.ptr(), name));
  if (!value.is_valid()) throw_python_error();
  return value;
}

// A missing attribute and a None value both give no date-time; any other value must convert to
// naive UTC text, or the conversion raises.
std::optional<std::string> read_datetime(const std::optional<nb::object>& value) {
  if (!value || value->is_none()) return std::nullopt;
  return py_datetime_to_naive_utc(*value);
}

nb::object create_trial(nb::handle state, nb::handle value, nb::handle values, nb::handle params,
                        nb::handle distributions, nb::handle user_attrs, nb::handle system_attrs,
                        nb::handle intermediate_values) {
  TrialArguments arguments = convert_trial_arguments(state, value, values, params, distributions, user_attrs,
                                                     system_attrs, intermediate_values);
  auto [record, labels] = build_trial_record(arguments);
  // A single timestamp is used so that a finished trial's start and completion are identical.
  const std::string now = now_naive_utc();
  // Waiting gets no date-times, Running gets only a start, and each finished state gets both. For
  // example, state=PRUNED gives datetime_start == datetime_complete == now.
  switch (record.state.state()) {
    case TrialState::Waiting:
      break;
    case TrialState::Running:
      record.datetime_start = now;
      break;
    case TrialState::Complete:
    case TrialState::Pruned:
    case TrialState::Fail:
      record.datetime_start = now;
      record.datetime_complete = now;
      break;
  }
  // Validation runs only after the date-times are set. A failure raises the exception mapped from
  // the engine error, so no trial object is made.
  if (auto valid = record.validate(); !valid) raise_error(std::move(valid).error());
  return nb::cast(PyPersistedTrial::owned(std::move(record), std::move(labels)));
}

}  // namespace

TrialArguments convert_trial_arguments(nb::handle state, nb::handle value, nb::handle values, nb::handle params,
                                       nb::handle distributions, nb::handle user_attrs, nb::handle system_attrs,
                                       nb::handle intermediate_values) {
  TrialArguments out;
  // Unlike the other arguments, state is compared by identity with the not_given sentinel, so an
  // explicit None still reaches trial_state_from_py. When state is not given, the TrialArguments
  // default of Complete stays.
  if (!state.is(not_given())) out.state = trial_state_from_py(state, "state");
  if (!is_absent(value)) out.value = to_f64(value, "value");
  if (!is_absent(values)) out.values = to_f64_list(values, "values");
  if (!is_absent(params)) {
    // Only the type is checked here. A dict subclass passes; a list raises TypeError naming
    // "params".
    if (!is_dict(params)) {
      raise_param_type_error("params", str_cat("'", py_type_name(params), "' object cannot be converted to 'dict'"));
    }
    out.params = nb::borrow(params);
  } else {
    // An absent params is stored as None rather than as an empty handle, so later steps can always
    // inspect it.
    out.params = nb::none();
  }
  if (!is_absent(distributions)) out.distributions = to_distribution_map(distributions, "distributions");
  if (!is_absent(user_attrs)) out.user_attrs = to_str_map(user_attrs, "user_attrs");
  if (!is_absent(system_attrs)) out.system_attrs = to_str_map(system_attrs, "system_attrs");
  if (!is_absent(intermediate_values)) {
    out.intermediate_values = to_step_map(intermediate_values, "intermediate_values");
  }
  return out;
}

std::pair<PersistedTrial, AttrMap> build_trial_record(const TrialArguments& arguments) {
  PersistedTrial record;
  record.state = state_values_from_py(arguments.state, arguments.value, arguments.values);
  // The labels are read before strip_labels removes them from the distributions stored in the
  // record.
  AttrMap labels = study_attrs_from_distributions(arguments.distributions);
  record.params = build_params(arguments.params, arguments.distributions);
  record.distributions = strip_labels(arguments.distributions);
  record.intermediate_values = arguments.intermediate_values;
  record.attrs = build_trial_attrs(arguments.user_attrs, arguments.system_attrs);
  return {std::move(record), std::move(labels)};
}

std::pair<PersistedTrial, AttrMap> pyobject_to_persisted_trial_with_category_labels(nb::handle obj,
                                                                                      StudyId study_id) {
  PersistedTrial record;
  record.study_id = study_id;

  // id takes precedence; _trial_id is fetched, and must exist, only when id yields nothing.
  std::optional<nb::object> id = getattr_or_none(obj, "id");
  record.trial_id = to_u32(id ? *id : getattr_required(obj, "_trial_id"), nullptr);
  record.number = to_u32(getattr_required(obj, "number"), nullptr);
  const TrialState state = trial_state_from_py(getattr_required(obj, "state"), nullptr);

  nb::object values_obj = getattr_required(obj, "values");
  std::optional<std::vector<double>> values;
  // A None values attribute leaves values empty; only COMPLETE then fails below.
  if (!values_obj.is_none()) values = to_f64_list(values_obj, nullptr);
  if (state == TrialState::Complete) {
    // A COMPLETE record must carry its values: readers of the record index them.
    if (!values) raise_py(PyExc_ValueError, "values must be specified when state is COMPLETE");
    record.state = TrialStateValues::complete(std::move(*values));
  } else {
    // Values given with any other state are dropped.
    record.state = TrialStateValues::of(state);
  }

  std::optional<nb::object> start = getattr_or_none(obj, "datetime_start");
  std::optional<nb::object> complete = getattr_or_none(obj, "datetime_complete");
  record.datetime_start = read_datetime(start);
  record.datetime_complete = read_datetime(complete);

  if (std::optional<nb::object> intermediate = getattr_or_none(obj, "intermediate_values")) {
    record.intermediate_values = to_step_map(*intermediate, nullptr);
  }

  nb::object internal_params = getattr_required(obj, "internal_params");
  if (!is_dict(internal_params)) raise_py(PyExc_RuntimeError, "internal_params must be a dict");
  // Parameters are stored as their internal float values. A repeated name replaces the earlier
  // entry.
  for (const auto& [key, value] : dict_items(internal_params)) {
    std::string name = to_str(key, nullptr);
    record.params.insert_or_assign(std::move(name), to_f64(value, nullptr));
  }

  AttrMap labels;
  nb::object distributions = getattr_required(obj, "distributions");
  if (!is_dict(distributions)) raise_py(PyExc_RuntimeError, "distributions must be a dict");
  for (const auto& [key, value] : dict_items(distributions)) {
    std::string name = to_str(key, nullptr);
    const PyDistribution& distribution = distribution_from_py(value, nullptr);
    // Only categorical distributions that carry labels add entries, keyed by the parameter name.
    if (distribution.category_labels) labels.merge(category_labels_to_attrs(name, *distribution.category_labels));
    record.distributions.insert_or_assign(std::move(name), distribution.distribution);
  }

  nb::object user_attrs = getattr_required(obj, "user_attrs");
  nb::object system_attrs = getattr_required(obj, "system_attrs");
  record.attrs = pyobj_to_attrs(user_attrs, system_attrs);
  return {std::move(record), std::move(labels)};
}

// The arguments are keyword-only. state defaults to the not_given sentinel, so leaving it out
// differs from passing None; the signature shows "..." in its place.
nb::object make_create_trial_function() {
  return nb::cpp_function(
      &create_trial, nb::name("create_trial"), nb::kw_only(), nb::arg("state").none() = not_given(),
      nb::arg("value").none() = nb::none(), nb::arg("values").none() = nb::none(),
      nb::arg("params").none() = nb::none(), nb::arg("distributions").none() = nb::none(),
      nb::arg("user_attrs").none() = nb::none(), nb::arg("system_attrs").none() = nb::none(),
      nb::arg("intermediate_values").none() = nb::none(),
      nb::sig("def create_trial(*, state=..., value=None, values=None, params=None, distributions=None, "
              "user_attrs=None, system_attrs=None, intermediate_values=None)"));
}

}  // namespace volmera::python
