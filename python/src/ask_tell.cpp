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
#include "gil.hpp"
#include "optimize.hpp"
#include "persisted_trial.hpp"
#include "storage/binding.hpp"
#include "trial.hpp"
#include "trial_state.hpp"

namespace volmera::python {
namespace {

constexpr const char* kPoisonedWithDebug = "Failed to acquire the storage guard: PoisonError { .. }";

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

/// What tell does, from its state and values arguments.
TrialStateValues tell_outcome(const PyStudy& self, nb::handle values, std::optional<TrialState> state) {
  const std::size_t n_objectives = self.study.directions().size();
  if (state) {
    switch (*state) {
      case TrialState::Running: raise_py(PyExc_ValueError, "Cannot tell running trials with values");
      case TrialState::Waiting: raise_py(PyExc_ValueError, "Cannot tell waiting trials with values");
      case TrialState::Pruned:
      case TrialState::Fail: return TrialStateValues::of(*state);
      case TrialState::Complete: break;
    }
    if (values.is_none()) raise_py(PyExc_ValueError, "values must be specified when state is COMPLETE");
    std::vector<double> converted = objective_result_to_values(values);
    if (auto reason = values_infeasible_reason(converted, n_objectives)) raise_py(PyExc_ValueError, *reason);
    return TrialStateValues::complete(std::move(converted));
  }
  if (values.is_none()) raise_py(PyExc_ValueError, "Either state or values must be specified");
  std::vector<double> converted = objective_result_to_values(values);
  if (auto reason = values_infeasible_reason(converted, n_objectives)) {
    if (nb::object raised = warn_user(*reason); raised.is_valid()) {
      // The warning was turned into an error: nothing is told.
      reraise(std::move(raised));
    }
    return TrialStateValues::fail();
  }
  return TrialStateValues::complete(std::move(converted));
}

struct TrialRef {
  TrialState state;
  TrialId trial_id;
  StudyId study_id;
  TrialNumber number;
};

/// Why tell failed after its arguments were accepted.
struct TellFailure {
  enum class Step : std::uint8_t { Tell, Poisoned, GetTrialId, GetTrial };
  Step step;
  std::optional<Error> error;
};

std::expected<TrialRef, TellFailure> tell_and_read_back(Study& study, TrialNumber number,
                                                  TrialStateValues outcome) {
  using Step = TellFailure::Step;
  if (Status told = study.tell(number, std::move(outcome)); !told) {
    return std::unexpected(TellFailure{Step::Tell, std::move(told).error()});
  }
  auto guard = study.storage()->write();
  if (!guard) return std::unexpected(TellFailure{Step::Poisoned, std::nullopt});
  auto trial_id = (*guard)->get_trial_id_from_study_id_trial_number(study.study_id(), number);
  if (!trial_id) return std::unexpected(TellFailure{Step::GetTrialId, std::move(trial_id).error()});
  auto trial = (*guard)->get_trial(*trial_id);
  if (!trial) return std::unexpected(TellFailure{Step::GetTrial, std::move(trial).error()});
  const PersistedTrial& stored = **trial;
  return TrialRef{stored.state.state(), stored.trial_id, stored.study_id, stored.number};
}

}  // namespace

nb::object study_ask(const PyStudy& self) {
  std::optional<Result<Trial>> asked;
  {
    GilRelease release;
    asked = self.study.ask();
  }
  if (!*asked) raise_error(std::move(*asked).error());
  return make_py_trial(std::move(**asked), self.storage);
}

nb::object study_tell(const PyStudy& self, nb::handle number, nb::handle values, nb::handle state) {
  const TrialNumber trial_number = to_u32(number, "number");
  std::optional<TrialState> given_state;
  if (!state.is_none()) given_state = trial_state_from_py(state, "state");
  TrialStateValues outcome = tell_outcome(self, values, given_state);

  std::optional<std::expected<TrialRef, TellFailure>> told;
  {
    GilRelease release;
    told = tell_and_read_back(self.study, trial_number, std::move(outcome));
  }
  if (!*told) {
    // The trial is already told when a read-back step fails.
    const TellFailure& failure = told->error();
    switch (failure.step) {
      case TellFailure::Step::Tell: raise_failed_to("tell", failure.error->to_string());
      case TellFailure::Step::Poisoned: raise_runtime_error(kPoisonedWithDebug);
      case TellFailure::Step::GetTrialId: raise_failed_to("get trial id", error_kind_name(failure.error->kind()));
      case TellFailure::Step::GetTrial: raise_failed_to("get trial", error_kind_name(failure.error->kind()));
    }
  }
  const TrialRef& ref = **told;
  return nb::cast(
      PyPersistedTrial::from_storage({ref.state, ref.trial_id, ref.study_id, ref.number, self.study.storage()}));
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
    GilRelease release;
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
    GilRelease release;
    queued = self.study.enqueue_trial(fixed, attrs);
  }
  if (!*queued) raise_error(std::move(*queued).error());
}

}  // namespace volmera::python
