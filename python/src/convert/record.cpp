/*
 * Converts Python-side trial data into engine records paired with category-label study attributes.
 * convert_trial_arguments checks the arguments of a trial constructor into TrialArguments, keeping
 * params as a Python dict. build_trial_record then fixes the state, converts params through their
 * distributions (categorical choices become indices) and splits category labels off into study
 * attributes. pyobject_to_persisted_trial_with_category_labels instead reads an existing
 * trial-like object attribute by attribute and takes its internal parameter values as they are.
 */
#include "convert/record.hpp"

#include <nanobind/stl/string.h>

#include <variant>

#include "attrs.hpp"
#include "call_python.hpp"
#include "convert/datetime.hpp"
#include "convert/scalar.hpp"
#include "convert/text.hpp"
#include "exception.hpp"
#include "trial_state.hpp"
#include "volmera/core/datetime.hpp"
#include "volmera/core/error.hpp"
#include "volmera/core/record.hpp"

namespace volmera::python {

namespace {

// Lets std::visit take one lambda per distribution kind.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Must be called with a Python exception pending, because its text becomes the cause of the raised
// failure.
[[noreturn]] void raise_conversion_failure() {
  const std::string cause = take_current_exception_text();
  raise_failed(Failed::ConvertParameterValue, cause);
}

double float_param(nb::handle value) {
  // -1.0 is also a valid result, so only -1.0 with a pending error counts as failure.
  const double out = PyFloat_AsDouble(value.ptr());
  if (out == -1.0 && PyErr_Occurred() != nullptr) raise_conversion_failure();
  return out;
}

double int_param(nb::handle value) {
  // PyNumber_Index refuses float, so 3.0 fails here, and a value outside long long fails on
  // conversion. The result comes back as a double, so integers above 2^53 lose precision.
  nb::object index = nb::steal(PyNumber_Index(value.ptr()));
  if (!index.is_valid()) raise_conversion_failure();
  const long long out = PyLong_AsLongLong(index.ptr());
  if (out == -1 && PyErr_Occurred() != nullptr) raise_conversion_failure();
  return static_cast<double>(out);
}

double categorical_param(nb::handle value, const PyDistribution& distribution) {
  // The value becomes a label before the choices are checked, so an unsupported type raises first.
  // The index of the first equal label is the internal value: choices ('a', 'b', 'c') and value
  // 'b' give 1.0.
  const CategoryLabel label = pyobject_to_category_label(value);
  if (!distribution.category_labels) {
    raise_py(PyExc_ValueError, "categorical distributions must include choices");
  }
  const auto& labels = *distribution.category_labels;
  for (std::size_t index = 0; index < labels.size(); ++index) {
    if (labels[index] == label) return static_cast<double>(index);
  }
  raise_failed(Failed::ConvertParameterValue,
               "ValueError: parameter value is not contained in the categorical distribution");
}

}  // namespace

TrialStateValues state_values_from_py(TrialState state, std::optional<double> value,
                                      std::optional<std::vector<double>> values) {
  // A single value becomes a one-element list, so value=0.5 gives [0.5]. Only COMPLETE uses the
  // values; every other state drops them.
  if (value && values) raise_py(PyExc_ValueError, "value and values must not be specified at the same time");
  if (value) values = std::vector<double>{*value};
  switch (state) {
    case TrialState::Complete:
      if (!values) raise_py(PyExc_ValueError, "value or values must be specified when state is COMPLETE");
      return TrialStateValues::complete(std::move(*values));
    case TrialState::Running: return TrialStateValues::running();
    case TrialState::Pruned: return TrialStateValues::pruned();
    case TrialState::Waiting: return TrialStateValues::waiting();
    case TrialState::Fail: return TrialStateValues::fail();
  }
  broken_invariant("trial state outside the enumeration");
}

std::map<std::string, double> build_params(nb::handle params,
                                           const std::map<std::string, PyDistribution>& distributions) {
  std::map<std::string, double> out;
  // Absent params give an empty map. Each present name must have a distribution, and the
  // distribution's kind picks the conversion.
  if (is_absent(params)) return out;
  if (!is_dict(params)) {
    raise_param_type_error("params", str_cat("'", py_type_name(params), "' object cannot be converted to 'dict'"));
  }
  // A snapshot: the conversions below may run user code (__float__, __index__).
  for (const auto& [key, value] : dict_items(params)) {
    std::string name = to_str(key, "params");
    auto it = distributions.find(name);
    if (it == distributions.end()) {
      raise_py(PyExc_ValueError, str_cat("Parameter '", name, "' is not found in distributions."));
    }
    const PyDistribution& distribution = it->second;
    const double internal = std::visit(Overloaded{
                                           [&](const Distribution::Float&) { return float_param(value); },
                                           [&](const Distribution::Int&) { return int_param(value); },
                                           [&](const Distribution::Categorical&) {
                                             return categorical_param(value, distribution);
                                           },
                                       },
                                       distribution.distribution.variant());
    out.insert_or_assign(std::move(name), internal);
  }
  return out;
}

AttrMap build_trial_attrs(const std::map<std::string, std::string>& user_attrs,
                          const std::map<std::string, std::string>& system_attrs) {
  AttrMap attrs;
  // User entries go in first, then system ones, through AttrKey::user and AttrKey::system.
  for (const auto& [name, value] : user_attrs) attrs.insert_or_assign(AttrKey::user(name), value);
  for (const auto& [name, value] : system_attrs) attrs.insert_or_assign(AttrKey::system(name), value);
  return attrs;
}

AttrMap study_attrs_from_distributions(const std::map<std::string, PyDistribution>& distributions) {
  AttrMap attrs;
  for (const auto& [name, distribution] : distributions) {
    // Only distributions that carry labels contribute; their labels become study attributes under
    // the parameter's name.
    if (distribution.category_labels) attrs.merge(category_labels_to_attrs(name, *distribution.category_labels));
  }
  return attrs;
}

std::map<std::string, Distribution> strip_labels(const std::map<std::string, PyDistribution>& distributions) {
  std::map<std::string, Distribution> out;
  // Keeps only the engine distribution and drops the labels, which study_attrs_from_distributions
  // stores separately.
  for (const auto& [name, distribution] : distributions) out.emplace(name, distribution.distribution);
  return out;
}

namespace {

std::optional<std::string> read_datetime(const std::optional<nb::object>& value) {
  // A missing attribute and None both mean no timestamp; any other value is converted to naive UTC
  // text.
  if (!value || value->is_none()) return std::nullopt;
  return py_datetime_to_naive_utc(*value);
}

}  // namespace

TrialArguments convert_trial_arguments(nb::handle state, nb::handle value, nb::handle values, nb::handle params,
                                       nb::handle distributions, nb::handle user_attrs, nb::handle system_attrs,
                                       nb::handle intermediate_values) {
  TrialArguments out;
  // state is skipped only when it is not passed at all (the not_given sentinel), whereas the other
  // arguments are skipped through is_absent.
  if (!state.is(not_given())) out.state = trial_state_from_py(state, "state");
  if (!is_absent(value)) out.value = to_f64(value, "value");
  if (!is_absent(values)) out.values = to_f64_list(values, "values");
  if (!is_absent(params)) {
    if (!is_dict(params)) {
      raise_param_type_error("params", str_cat("'", py_type_name(params), "' object cannot be converted to 'dict'"));
    }
    // params stays a Python dict here and is converted in build_params, against the distributions.
    out.params = nb::borrow(params);
  } else {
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
  // The state is checked first, so a COMPLETE state without values raises before any parameter is
  // converted.
  record.state = state_values_from_py(arguments.state, arguments.value, arguments.values);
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

  std::optional<nb::object> id = getattr_or_none(obj, "id");
  // id is preferred; when getattr_or_none gives nothing for it, _trial_id is read instead.
  record.trial_id = to_u32(id ? *id : py_getattr(obj, "_trial_id"), nullptr);
  record.number = to_u32(py_getattr(obj, "number"), nullptr);
  const TrialState state = trial_state_from_py(py_getattr(obj, "state"), nullptr);

  nb::object values_obj = py_getattr(obj, "values");
  std::optional<std::vector<double>> values;
  // values may be None for any state; for a non-COMPLETE state it is ignored.
  if (!values_obj.is_none()) values = to_f64_list(values_obj, nullptr);
  if (state == TrialState::Complete) {
    // A COMPLETE record must carry its values: readers of the record index them.
    if (!values) raise_py(PyExc_ValueError, "values must be specified when state is COMPLETE");
    record.state = TrialStateValues::complete(std::move(*values));
  } else {
    record.state = TrialStateValues::of(state);
  }

  std::optional<nb::object> start = getattr_or_none(obj, "datetime_start");
  std::optional<nb::object> complete = getattr_or_none(obj, "datetime_complete");
  record.datetime_start = read_datetime(start);
  record.datetime_complete = read_datetime(complete);

  if (std::optional<nb::object> intermediate = getattr_or_none(obj, "intermediate_values")) {
    record.intermediate_values = to_step_map(*intermediate, nullptr);
  }

  // internal_params are taken as floats one by one, with no check against the distributions.
  nb::object internal_params = py_getattr(obj, "internal_params");
  if (!is_dict(internal_params)) raise_py(PyExc_RuntimeError, "internal_params must be a dict");
  for (const auto& [key, value] : dict_items(internal_params)) {
    std::string name = to_str(key, nullptr);
    record.params.insert_or_assign(std::move(name), to_f64(value, nullptr));
  }

  AttrMap labels;
  nb::object distributions = py_getattr(obj, "distributions");
  if (!is_dict(distributions)) raise_py(PyExc_RuntimeError, "distributions must be a dict");
  for (const auto& [key, value] : dict_items(distributions)) {
    std::string name = to_str(key, nullptr);
    // Labels from all distributions are merged into one attribute map, and the record keeps each
    // distribution without its labels.
    const PyDistribution& distribution = distribution_from_py(value, nullptr);
    if (distribution.category_labels) labels.merge(category_labels_to_attrs(name, *distribution.category_labels));
    record.distributions.insert_or_assign(std::move(name), distribution.distribution);
  }

  nb::object user_attrs = py_getattr(obj, "user_attrs");
  nb::object system_attrs = py_getattr(obj, "system_attrs");
  // Both arguments may be dicts or any object whose items() yields (str, str) pairs.
  record.attrs = pyobj_to_attrs(user_attrs, system_attrs);
  return {std::move(record), std::move(labels)};
}

}  // namespace volmera::python
