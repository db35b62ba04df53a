#include "ask_tell.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "attrs.hpp"
#include "convert.hpp"
#include "exception.hpp"
#include "optimize.hpp"
#include "persisted_trial.hpp"
#include "storage/binding.hpp"
#include "trial.hpp"
#include "trial_state.hpp"

namespace volmera::python {
namespace {

bool is_numpy_bool(nb::handle obj) {
  const std::string_view name(Py_TYPE(obj.ptr())->tp_name);
  return name == "numpy.bool" || name == "numpy.bool_";
}

/// A fixed parameter value as a label, by the first test that accepts it:
/// None, bool, a 64-bit integer, a float (ints beyond 64 bits included), a
/// str. The errors of the tests that fail are discarded.
CategoryLabel fixed_param_label(nb::handle value) {
  if (value.is_none()) return CategoryLabel::none();
  if (PyBool_Check(value.ptr()) || is_numpy_bool(value)) return CategoryLabel::of_bool(to_bool(value, nullptr));
  if (nb::object index = nb::steal(PyNumber_Index(value.ptr())); index.is_valid()) {
    const long long integer = PyLong_AsLongLong(index.ptr());
    if (integer != -1 || PyErr_Occurred() == nullptr) return CategoryLabel::of_int(integer);
  }
  PyErr_Clear();
  const double number = PyFloat_AsDouble(value.ptr());
  if (number != -1.0 || PyErr_Occurred() == nullptr) return CategoryLabel::of_float(number);
  PyErr_Clear();
  if (PyUnicode_Check(value.ptr())) return CategoryLabel::of_string(to_str(value, nullptr));
  raise_py(PyExc_TypeError, str_cat("Unsupported type for CategoryLabel: ", py_type_name(value)));
}

}  // namespace

nb::object study_ask(const PyStudy& self) {
  std::optional<Result<Trial>> asked;
  {
    nb::gil_scoped_release release;
    asked = self.study.ask();
  }
  if (!*asked) raise_error(std::move(*asked).error());
  return make_py_trial(std::move(**asked), self.storage);
}

nb::object study_tell(const PyStudy& self, nb::handle number, nb::handle values, nb::handle state) {
  const TrialNumber trial_number = to_u32(number, "number");
  std::optional<TrialState> given_state;
  if (!state.is_none()) given_state = trial_state_from_py(state, "state");

  auto decided = tell_outcome_of_state(given_state, !values.is_none());
  if (!decided) raise_error(std::move(decided).error());
  std::optional<TrialStateValues> outcome = std::move(*decided);
  if (!outcome) {
    auto of_values = tell_outcome_of_values(objective_result_to_values(values), self.study.directions().size(),
                                            given_state.has_value());
    if (!of_values) raise_error(std::move(of_values).error());
    if (of_values->warning) {
      // The warning was turned into an error: nothing is told.
      if (nb::object raised = warn_user(*of_values->warning); raised.is_valid()) reraise(std::move(raised));
    }
    outcome = std::move(of_values->state);
  }

  std::optional<Result<PersistedTrial>> told;
  {
    nb::gil_scoped_release release;
    told = self.study.tell(trial_number, std::move(*outcome));
  }
  if (!*told) raise_failed(Failed::Tell, (*told).error());
  const PersistedTrial& stored = **told;
  return nb::cast(PyPersistedTrial::from_storage(
      {stored.state.state(), stored.trial_id, stored.study_id, stored.number, self.study.storage()}));
}

void study_add_trial(const PyStudy& self, nb::handle trial) {
  if (!nb::isinstance<PyPersistedTrial>(trial)) {
    raise_param_type_error("trial", str_cat("'", py_type_name(trial), "' object cannot be converted to 'PersistedTrial'"));
  }
  const PyPersistedTrial& source = nb::cast<const PyPersistedTrial&>(trial);
  // A storage-backed argument is read from its own storage, which need not
  // be this study's.
  PersistedTrial record = source.record();

  // The record keeps a categorical value as an index; without the choices
  // in this study it would read back as that index. The labels go in first,
  // so that a conflict with the study's own labels adds nothing, but only
  // for a record the engine will store: it is checked here as the engine
  // checks it (bounds snapped, contents, number of values), so that a
  // refused trial leaves no labels behind.
  for (auto& [name, distribution] : record.distributions) distribution = distribution.normalize_step();
  if (Status valid = record.validate(); !valid) raise_error(std::move(valid).error());
  const bool refused_count =
      record.state.is_complete() && record.state.values().size() != self.study.directions().size();
  std::vector<std::pair<std::string, std::vector<CategoryLabel>>> labels;
  for (const auto& [name, distribution] : record.distributions) {
    const auto* categorical = distribution.as_categorical();
    if (refused_count || categorical == nullptr) continue;
    if (auto found = source.category_labels_for_param(record.study_id, name, categorical->cardinality)) {
      labels.emplace_back(name, std::move(*found));
    }
  }
  for (const auto& [name, choices] : labels) {
    StorageBinding::set_category_labels_internal(self.study.storage(), self.study.study_id(), name, choices);
  }

  std::optional<Status> added;
  {
    nb::gil_scoped_release release;
    added = self.study.add_trial(std::move(record));
  }
  if (!*added) raise_error(std::move(*added).error());
}

void study_enqueue_trial(const PyStudy& self, nb::handle params, nb::handle user_attrs) {
  if (!is_dict(params)) {
    raise_param_type_error("params", str_cat("'", py_type_name(params), "' object cannot be converted to 'PyDict'"));
  }
  if (!user_attrs.is_none() && !is_dict(user_attrs)) {
    raise_param_type_error("user_attrs",
                           str_cat("'", py_type_name(user_attrs), "' object cannot be converted to 'PyDict'"));
  }
  FixedParams fixed;
  for (const auto& [key, value] : dict_items(params)) {
    std::string name = to_str(key, "params");
    fixed.insert_or_assign(std::move(name), fixed_param_label(value));
  }
  std::optional<AttrMap> attrs;
  if (!user_attrs.is_none()) attrs = pyobj_to_attrs_with_kind(user_attrs, AttrKey::Kind::User);

  std::optional<Status> queued;
  {
    nb::gil_scoped_release release;
    queued = self.study.enqueue_trial(fixed, attrs);
  }
  if (!*queued) raise_error(std::move(*queued).error());
}

}  // namespace volmera::python
