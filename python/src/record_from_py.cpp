/*
 * Turns Python-side trial inputs into core record parts: a state with its objective values, the
 * internal double of each parameter, the attribute map, and the category-label study attributes.
 * build_params finds each parameter's distribution and dispatches on its kind. Floats and ints go
 * through the CPython number protocol, and a categorical value becomes the index of its label.
 * Errors Python raises during conversion become a ConvertParameterValue failure carrying the
 * exception's text; other bad input raises ValueError or a type error. strip_labels and
 * study_attrs_from_distributions split a PyDistribution map into bare distributions and label
 * attributes.
 */
#include "record_from_py.hpp"

#include <variant>

#include "convert.hpp"
#include "exception.hpp"
#include "text.hpp"
#include "volmera/core/error.hpp"
#include "volmera/core/record.hpp"

namespace volmera::python {
namespace {

// Combines lambdas into one overload set for std::visit.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Must be called with a Python error set; its text becomes the cause of the failure.
[[noreturn]] void raise_conversion_failure() {
  const std::string cause = take_current_exception_text();
  raise_failed(Failed::ConvertParameterValue, cause);
}

double float_param(nb::handle value) {
  const double out = PyFloat_AsDouble(value.ptr());
  // -1.0 is also a valid float, so it counts as a failure only when an error is set.
  if (out == -1.0 && PyErr_Occurred() != nullptr) raise_conversion_failure();
  return out;
}

double int_param(nb::handle value) {
  // PyNumber_Index accepts objects with __index__ but not floats, so 3.0 fails here and True gives
  // 1.
  nb::object index = nb::steal(PyNumber_Index(value.ptr()));
  if (!index.is_valid()) raise_conversion_failure();
  const long long out = PyLong_AsLongLong(index.ptr());
  // A value outside long long raises OverflowError and ends up here.
  if (out == -1 && PyErr_Occurred() != nullptr) raise_conversion_failure();
  // Integers beyond 2^53 lose precision in the cast.
  return static_cast<double>(out);
}

// With labels ["a", "b", "c"], "b" yields 1.0; if a label appears twice, the first position wins.
double categorical_param(nb::handle value, const PyDistribution& distribution) {
  // The value is converted before the choices check, so a value that cannot be converted fails
  // first.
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
  if (value && values) raise_py(PyExc_ValueError, "value and values must not be specified at the same time");
  // A single value is wrapped: value=0.5 becomes values [0.5].
  if (value) values = std::vector<double>{*value};
  switch (state) {
    case TrialState::Complete:
      if (!values) raise_py(PyExc_ValueError, "value or values must be specified when state is COMPLETE");
      return TrialStateValues::complete(std::move(*values));
    // Values given with any non-COMPLETE state are dropped.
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
  // Absent params give an empty map.
  if (is_absent(params)) return out;
  if (!is_dict(params)) {
    raise_param_type_error("params", str_cat("'", py_type_name(params), "' object cannot be converted to 'dict'"));
  }
  // A snapshot: the conversions below may run user code (__float__, __index__).
  for (const auto& [key, value] : dict_items(params)) {
    std::string name = to_str(key, "params");
    auto it = distributions.find(name);
    // Every parameter needs a distribution, but a distribution may have no parameter.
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
    // If two keys yield the same name, the later value is kept.
    out.insert_or_assign(std::move(name), internal);
  }
  return out;
}

AttrMap build_trial_attrs(const std::map<std::string, std::string>& user_attrs,
                          const std::map<std::string, std::string>& system_attrs) {
  AttrMap attrs;
  for (const auto& [name, value] : user_attrs) attrs.insert_or_assign(AttrKey::user(name), value);
  for (const auto& [name, value] : system_attrs) attrs.insert_or_assign(AttrKey::system(name), value);
  return attrs;
}

AttrMap study_attrs_from_distributions(const std::map<std::string, PyDistribution>& distributions) {
  AttrMap attrs;
  for (const auto& [name, distribution] : distributions) {
    // Only distributions carrying labels contribute attributes.
    if (distribution.category_labels) attrs.merge(category_labels_to_attrs(name, *distribution.category_labels));
  }
  return attrs;
}

std::map<std::string, Distribution> strip_labels(const std::map<std::string, PyDistribution>& distributions) {
  std::map<std::string, Distribution> out;
  // Labels are dropped here; study_attrs_from_distributions keeps them as attributes.
  for (const auto& [name, distribution] : distributions) out.emplace(name, distribution.distribution);
  return out;
}

}  // namespace volmera::python
