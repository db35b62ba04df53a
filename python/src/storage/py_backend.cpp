/*
 * Implements PyCachedStorageBackend, which turns each backend call from the native caching storage
 * into a method call on a Python object. Every call runs inside with_python, so a Python exception
 * becomes an engine Error whose kind comes from the exception's type name. Arguments go out
 * through the convert helpers and replies come back through them, and a reply that must be a list
 * has to be a real list. Some methods are optional on the Python side (get_category_labels,
 * set_trial_intermediate_values, the attr getters, get_trials_diff). They are looked up with
 * getattr_or_none, and when one is absent the adapter falls back to the required methods.
 */
#include "storage/py_backend.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <utility>

#include "convert/scalar.hpp"
#include "convert/record.hpp"
#include "distribution.hpp"
#include "persisted_study.hpp"
#include "storage/py_call.hpp"
#include "trial_state.hpp"

namespace volmera::python {
namespace {

// The same label goes to call_python and to python_exception_to_error, so every error this adapter
// builds carries one location.
constexpr const char* kErrorFile = "volmera_python/src/storage/cached";

// Matches exact type names only, so a subclass with another name falls to StorageError. For
// example, the KeyError raised by attrs[text] in get_study_attr becomes AttrNotFound.
ErrorKind kind_for_type_name(std::string_view name) {
  if (name == "UpdateFinishedTrialError") return ErrorKind::TrialAlreadyFinished;
  if (name == "DuplicatedStudyError") return ErrorKind::DuplicatedStudy;
  if (name == "KeyError") return ErrorKind::AttrNotFound;
  if (name == "StudyNotFoundError") return ErrorKind::StudyNotFound;
  if (name == "TrialNotFoundError") return ErrorKind::TrialNotFound;
  return ErrorKind::StorageError;
}

template <class Fn>
auto with_python(Fn&& fn) {
  // Errors raised inside fn are mapped by cached_backend_map_pyerr.
  return call_python(&cached_backend_map_pyerr, kErrorFile, std::forward<Fn>(fn));
}

// Keeps the trial and drops the labels parsed with it; the trial's study comes from the caller's
// study_id.
PersistedTrial parse_trial_for_study(nb::handle obj, StudyId study_id) {
  return pyobject_to_persisted_trial_with_category_labels(obj, study_id).first;
}

// Reads study_id from the object itself, for callers that know only the trial id.
PersistedTrial parse_trial(nb::handle obj) {
  return parse_trial_for_study(obj, to_u32(py_getattr(obj, "study_id"), "study_id"));
}

/// The binding layer's conversion error unless `obj` is a list or a list subclass.
void require_list(nb::handle obj, const char* param) {
  // A tuple or generator is refused here even though it could be iterated.
  if (!is_list(obj)) {
    raise_param_type_error(param, str_cat("'", py_type_name(obj), "' object cannot be converted to 'PyList'"));
  }
}

// Every item is parsed against the same study_id; an empty list gives an empty vector.
std::vector<PersistedTrial> parse_trials_for_study(nb::handle obj, StudyId study_id) {
  require_list(obj, "trials");
  std::vector<PersistedTrial> trials;
  for (nb::handle item : obj) trials.push_back(parse_trial_for_study(item, study_id));
  return trials;
}

/// The labels of a categorical parameter as the backend knows them: its own
/// get_category_labels when it has one and answers with a list, else the
/// study's attributes.
std::optional<std::vector<CategoryLabel>> backend_category_labels(nb::handle backend, TrialId trial_id,
                                                                  std::string_view name, std::uint64_t cardinality) {
  // Costs one get_trial round trip, because the engine gives only the trial id and both label
  // sources are keyed by study.
  const StudyId study_id = parse_trial(py_call_method(backend, "get_trial", trial_id)).study_id;
  const nb::str py_name(name.data(), name.size());
  if (std::optional<nb::object> method = getattr_or_none(backend, "get_category_labels")) {
    nb::object answer = py_call(*method, study_id, py_name, cardinality);
    // A None answer, like a missing method, falls back to the study's attrs.
    if (!answer.is_none()) {
      require_list(answer, "labels");
      std::vector<CategoryLabel> labels;
      for (nb::handle item : answer) labels.push_back(pyobject_to_category_label(item));
      return labels;
    }
  }
  // The core lookup reads the stored labels out of the study's attrs for this name and
  // cardinality, and may find none.
  const PersistedStudy study = pyobject_to_persisted_study(py_call_method(backend, "get_study", study_id));
  return ::volmera::get_category_labels(study.attrs, name, cardinality);
}

}  // namespace

// Uses the same kind mapping and file label as with_python.
Error cached_backend_map_pyerr(nb::handle exception) {
  return python_exception_to_error(exception, &kind_for_type_name, kErrorFile);
}

Result<PersistedStudy> PyCachedStorageBackend::create_new_study(std::string name, std::vector<Direction> directions) {
  return with_python([&] {
    nb::object created = py_call_method(py_backend_.handle(), "create_new_study", name, directions_to_py(directions));
    return pyobject_to_persisted_study(created);
  });
}

Status PyCachedStorageBackend::delete_study(StudyId study_id) {
  return with_python([&] { py_call_method(py_backend_.handle(), "delete_study", study_id); });
}

Result<PersistedTrial> PyCachedStorageBackend::create_trial(StudyId study_id, const PersistedTrial* templ) {
  return with_python([&] {
    nb::object method = py_getattr(py_backend_.handle(), "create_new_trial");
    // Without a template the backend's create_new_trial gets only study_id, so a backend whose
    // method takes one argument still works.
    nb::object trial = templ == nullptr ? py_call(method, study_id) : py_call(method, study_id, template_to_py(*templ));
    return parse_trial_for_study(trial, study_id);
  });
}

Result<PersistedTrial> PyCachedStorageBackend::create_new_trial(StudyId study_id) {
  return create_trial(study_id, nullptr);
}

Result<PersistedTrial> PyCachedStorageBackend::create_new_trial_from_template(StudyId study_id,
                                                                              const PersistedTrial& templ) {
  return create_trial(study_id, &templ);
}

Status PyCachedStorageBackend::set_trial_param(TrialId trial_id, std::string_view name,
                                               const Distribution& distribution, double value) {
  return with_python([&] {
    std::optional<std::vector<CategoryLabel>> labels;
    // Only a categorical distribution looks up labels, which costs two extra backend calls before
    // set_trial_param. Any other distribution is sent with nullopt labels.
    if (const auto* categorical = distribution.as_categorical()) {
      labels = backend_category_labels(py_backend_.handle(), trial_id, name, categorical->cardinality);
    }
    py_call_method(py_backend_.handle(), "set_trial_param", trial_id, nb::str(name.data(), name.size()),
                                                 distribution_to_py({distribution, std::move(labels)}), value);
  });
}

Status PyCachedStorageBackend::set_trial_state_values(TrialId trial_id, TrialStateValues state) {
  return with_python([&] {
    py_call_method(py_backend_.handle(), "set_trial_state_values", trial_id, trial_state_to_py(state.state()),
                                                        state_values_to_py(state));
  });
}

Status PyCachedStorageBackend::set_trial_intermediate_values(TrialId trial_id,
                                                             std::map<std::uint32_t, double> values) {
  return with_python([&] {
    // The batch method gets one dict of int steps to float values. Otherwise the fallback makes
    // one call per step in ascending step order, since values is a std::map; for example {3: 0.5,
    // 1: 0.7} calls step 1, then step 3.
    if (std::optional<nb::object> batch = getattr_or_none(py_backend_.handle(), "set_trial_intermediate_values")) {
      nb::dict steps;
      for (const auto& [step, value] : values) steps[nb::int_(step)] = nb::float_(value);
      py_call(*batch, trial_id, steps);
      return;
    }
    // Looked up even when values is empty, so a backend missing both methods still fails.
    nb::object method = py_getattr(py_backend_.handle(), "set_trial_intermediate_value");
    for (const auto& [step, value] : values) py_call(method, trial_id, step, value);
  });
}

Result<std::vector<PersistedStudy>> PyCachedStorageBackend::get_studies() {
  return with_python([&] {
    nb::object listed = py_call_method(py_backend_.handle(), "get_studies");
    require_list(listed, "studies");
    std::vector<PersistedStudy> studies;
    for (nb::handle item : listed) studies.push_back(pyobject_to_persisted_study(item));
    return studies;
  });
}

Result<PersistedStudy> PyCachedStorageBackend::get_study(StudyId study_id) {
  return with_python(
      [&] { return pyobject_to_persisted_study(py_call_method(py_backend_.handle(), "get_study", study_id)); });
}

Result<PersistedTrial> PyCachedStorageBackend::get_trial(TrialId trial_id) {
  return with_python([&] { return parse_trial(py_call_method(py_backend_.handle(), "get_trial", trial_id)); });
}

Result<std::string> PyCachedStorageBackend::get_study_attr(StudyId study_id, AttrKey key) {
  return with_python([&] {
    const nb::str text(key.text().data(), key.text().size());
    // The key's system flag picks both the getter and, in the fallback, the attrs attribute of the
    // study.
    const char* getter = key.is_system() ? "get_study_system_attr" : "get_study_user_attr";
    if (std::optional<nb::object> method = getattr_or_none(py_backend_.handle(), getter)) {
      return to_str(py_call(*method, study_id, text), "value");
    }
    nb::object study = py_call_method(py_backend_.handle(), "get_study", study_id);
    nb::object attrs = py_getattr(study, key.is_system() ? "system_attrs" : "user_attrs");
    // A missing key raises KeyError here, which the mapping turns into AttrNotFound.
    return to_str(attrs[text], "value");
  });
}

Status PyCachedStorageBackend::call_set_attrs(const char* user_setter, const char* system_setter, std::uint32_t id,
                                              const AttrMap& attrs) {
  return with_python([&] {
    // A side with no entries is skipped, so a map of user attrs only makes one call and an empty
    // map makes none.
    AttrDicts dicts = split_attrs(attrs);
    if (dicts.user.size() != 0) py_call_method(py_backend_.handle(), user_setter, id, dicts.user);
    if (dicts.system.size() != 0) py_call_method(py_backend_.handle(), system_setter, id, dicts.system);
  });
}

Status PyCachedStorageBackend::set_study_attrs(StudyId study_id, AttrMap attrs, bool /*no_overwrite*/) {
  return call_set_attrs("set_study_user_attrs", "set_study_system_attrs", study_id, attrs);
}

Status PyCachedStorageBackend::set_trial_attrs(TrialId trial_id, AttrMap attrs, bool /*no_overwrite*/) {
  return call_set_attrs("set_trial_user_attrs", "set_trial_system_attrs", trial_id, attrs);
}

bool PyCachedStorageBackend::apply_discard() {
  // Answers false when the interpreter lock cannot be entered.
  GilEntry gil;
  if (!gil) return false;
  return answer_or(false, [&] {
    nb::object answer = py_call_method(py_backend_.handle(), "may_omit_trials");
    // An identity test against True, so 1 or any other truthy object counts as false.
    return answer.ptr() == Py_True;
  });
}

Status PyCachedStorageBackend::discard_trials(const std::vector<TrialId>& trial_ids) {
  return with_python([&] {
    // The ids are sent as one Python sequence of ints in a single call.
    py_call_method(py_backend_.handle(), "discard_trials", ints_to_py(trial_ids));
  });
}

Result<DiscardedTrialsDiff> PyCachedStorageBackend::get_discarded_trials_diff(
    StudyId /*study_id*/, const std::optional<std::string>& /*cursor*/) {
  // Answers an empty diff for every study and cursor without calling the backend.
  return DiscardedTrialsDiff{};
}

Result<std::vector<PersistedTrial>> PyCachedStorageBackend::get_trials_diff(StudyId study_id,
                                                                           std::span<const TrialNumber> numbers,
                                                                           std::int32_t last_number) {
  return with_python([&] {
    // The backend's own diff method gets the known numbers and last_number and answers with the
    // trials to refresh.
    if (std::optional<nb::object> diff = getattr_or_none(py_backend_.handle(), "get_trials_diff")) {
      return parse_trials_for_study(py_call(*diff, study_id, ints_to_py(numbers), last_number), study_id);
    }
    std::vector<PersistedTrial> trials =
        parse_trials_for_study(py_call_method(py_backend_.handle(), "get_trials", study_id), study_id);
    // The fallback fetches every trial and keeps those listed in numbers or newer than
    // last_number. For numbers {2}, last_number 3 and trials 0 to 5, trials 2, 4 and 5 remain; a
    // last_number of -1 keeps all.
    std::erase_if(trials, [&](const PersistedTrial& t) {
      const bool listed = std::find(numbers.begin(), numbers.end(), t.number) != numbers.end();
      return !listed && static_cast<std::int64_t>(t.number) <= last_number;
    });
    return trials;
  });
}

Result<std::uint32_t> PyCachedStorageBackend::get_n_trials(StudyId study_id,
                                                           const std::optional<std::vector<TrialState>>& states) {
  // The count reply is converted with to_u32 under the name n_trials.
  return with_python([&] { return to_u32(call_get_n_trials(py_backend_.handle(), study_id, states), "n_trials"); });
}

}  // namespace volmera::python
