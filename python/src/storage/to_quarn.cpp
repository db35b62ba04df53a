/*
 * Puts a storage object written in Python behind the native storage interface by keeping a native
 * mirror of its studies and trials. Most writes go to Python first and then to the mirror, and
 * most reads first refresh the mirror through sync_studies, sync_study_from_id, sync_trials or
 * sync_all_trials and then answer from it. Two maps link mirror study ids and Python study ids;
 * add_study_ids records each study under the same id on both sides. A mirror write that fails with
 * StudyNotFound or TrialNotFound leads to a full trial sync and one retry.
 */
#include "storage/to_quarn.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "convert/scalar.hpp"
#include "convert/record.hpp"
#include "distribution.hpp"
#include "exception.hpp"
#include "persisted_study.hpp"
#include "storage/binding.hpp"
#include "storage/py_call.hpp"
#include "trial_state.hpp"

namespace volmera::python {
namespace {

// The file name put into every SourceLocation made here, next to the line number.
constexpr const char* kErrorFile = "volmera_python/src/storage/to_quarn";

ErrorKind kind_for_type_name(std::string_view name) {
  // Only DuplicatedStudyError keeps its own kind; every other Python exception, KeyError included,
  // becomes a plain StorageError.
  return name == "DuplicatedStudyError" ? ErrorKind::DuplicatedStudy : ErrorKind::StorageError;
}

/// Runs `fn` with the interpreter lock, mapping Python failures.
template <class Fn>
auto with_python(Fn&& fn) {
  // Each Python call in this adapter goes through here, so any exception maps through
  // to_quarn_map_pyerr with this file's name.
  return call_python(&to_quarn_map_pyerr, kErrorFile, std::forward<Fn>(fn));
}

/// What a Python RuntimeError with `text` becomes through the mapping.
Error runtime_error(std::string_view text, std::uint32_t line) {
  // Gives the same kind and text that python_exception_to_error gives for a raised RuntimeError:
  // StorageError, with "RuntimeError: " before the message.
  return Error(ErrorKind::StorageError, str_cat("RuntimeError: ", text), SourceLocation{kErrorFile, line});
}

/// The trials of a Python list, read with the study's Python id.
std::vector<std::pair<PersistedTrial, AttrMap>> read_trials(nb::handle list, StudyId py_study_id) {
  std::vector<std::pair<PersistedTrial, AttrMap>> trials;
  // Each item yields the trial and the category-label attributes it carries; sync_trial later
  // merges those labels into the study's attrs.
  for (nb::handle item : list) trials.push_back(pyobject_to_persisted_trial_with_category_labels(item, py_study_id));
  return trials;
}

}  // namespace

Error to_quarn_map_pyerr(nb::handle exception) {
  return python_exception_to_error(exception, &kind_for_type_name, kErrorFile);
}

ToQuarnStorage::ToQuarnStorage(PyRef py_storage) : py_storage_(std::move(py_storage)) {}

// nullopt means the study is not mirrored yet, which sends callers to a full study sync.
std::optional<StudyId> ToQuarnStorage::python_id(StudyId study_id) const {
  const auto it = local_to_py_study_ids_.find(study_id);
  if (it == local_to_py_study_ids_.end()) return std::nullopt;
  return it->second;
}

// Each study is mirrored under its Python id, so both maps send the id to itself; insert_or_assign
// replaces any entry left for a re-created id.
void ToQuarnStorage::add_study_ids(StudyId study_id) {
  local_to_py_study_ids_.insert_or_assign(study_id, study_id);
  py_to_local_study_ids_.insert_or_assign(study_id, study_id);
}

void ToQuarnStorage::drop_study(StudyId study_id) {
  // The reverse entry is erased first, while the forward lookup can still find the Python id.
  if (const auto py = python_id(study_id)) py_to_local_study_ids_.erase(*py);
  local_to_py_study_ids_.erase(study_id);
}

// ---- studies ---------------------------------------------------------------

Result<const PersistedStudy*> ToQuarnStorage::create_new_study(std::string name, std::vector<Direction> directions) {
  // Python creates the study and picks its id; the mirror then takes that same id.
  VOLMERA_ASSIGN_OR_RETURN(const StudyId study_id, with_python([&] {
    nb::object created = py_call_method(py_storage_.handle(), "create_new_study", name, directions_to_py(directions));
    return to_u32(py_getattr(created, "id"), "id");
  }));
  auto inserted = mirror_.insert_study_with_id(study_id, name, directions);
  if (!inserted) {
    // The mirror may still hold a study that was deleted elsewhere under this
    // name or id; a sync drops it and brings in the new one.
    VOLMERA_TRY(sync_studies(false));
    // The second attempt after the sync; its error is returned as it stands.
    inserted = mirror_.insert_study_with_id(study_id, std::move(name), std::move(directions));
    if (!inserted) return std::unexpected(std::move(inserted).error());
  }
  // The id maps learn the study only after the mirror holds it.
  add_study_ids(study_id);
  return *inserted;
}

Status ToQuarnStorage::delete_study(StudyId study_id) {
  // A sync without attrs only makes sure the id maps know the study; an id still unknown gives
  // StudyNotFound before Python is called.
  VOLMERA_TRY(sync_study_from_id(study_id, false));
  const std::optional<StudyId> py = python_id(study_id);
  if (!py) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  // Python deletes first; the mirror and the id maps follow only when that call succeeds.
  VOLMERA_TRY(with_python([&] { py_call_method(py_storage_.handle(), "delete_study", *py); }));
  VOLMERA_TRY(mirror_.delete_study(study_id));
  drop_study(study_id);
  return {};
}

Result<std::vector<const PersistedStudy*>> ToQuarnStorage::get_studies() {
  // With attrs, so the returned studies carry Python's current attributes.
  VOLMERA_TRY(sync_studies(true));
  return mirror_.get_studies();
}

Result<const PersistedStudy*> ToQuarnStorage::get_study(StudyId study_id) {
  VOLMERA_TRY(sync_study_from_id(study_id, true));
  return mirror_.get_study(study_id);
}

Result<std::string> ToQuarnStorage::get_study_attr(StudyId study_id, AttrKey key) {
  VOLMERA_TRY(sync_study_from_id(study_id, true));
  return mirror_.get_study_attr(study_id, key);
}

Status ToQuarnStorage::set_study_attrs(StudyId study_id, AttrMap attrs, bool /*no_overwrite*/) {
  VOLMERA_TRY(sync_study_from_id(study_id, false));
  const std::optional<StudyId> py = python_id(study_id);
  if (!py) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  // Both dicts are always sent, system before user, even when one is empty.
  VOLMERA_TRY(with_python([&] {
    AttrDicts dicts = split_attrs(attrs);
    py_call_method(py_storage_.handle(), "set_study_system_attrs", *py, dicts.system);
    py_call_method(py_storage_.handle(), "set_study_user_attrs", *py, dicts.user);
  }));
  // The mirror write passes false for no_overwrite, as the Python setters take no such flag.
  Status written = mirror_.set_study_attrs(study_id, std::move(attrs), false);
  // When a sync has dropped the study from the mirror meanwhile, a sync with attrs reads it back
  // from Python, whose attrs already hold this write.
  if (!written && written.error().kind() == ErrorKind::StudyNotFound) return sync_study_from_id(study_id, true);
  return written;
}

Status ToQuarnStorage::set_category_labels(StudyId study_id, std::string_view name,
                                           std::vector<CategoryLabel> labels) {
  // Only the mirror is written; no Python call is made here.
  return mirror_.set_category_labels(study_id, name, std::move(labels));
}

Result<std::optional<std::vector<CategoryLabel>>> ToQuarnStorage::get_category_labels(StudyId study_id,
                                                                                      std::string_view name,
                                                                                      std::uint64_t cardinality) {
  VOLMERA_TRY(sync_study_from_id(study_id, true));
  return mirror_.get_category_labels(study_id, name, cardinality);
}

// ---- trials ----------------------------------------------------------------

Result<const PersistedTrial*> ToQuarnStorage::create_trial(StudyId study_id, const PersistedTrial* templ) {
  // Without attrs: only the id mapping is needed to reach Python.
  VOLMERA_TRY(sync_study_from_id(study_id, false));
  const std::optional<StudyId> py = python_id(study_id);
  if (!py) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  VOLMERA_ASSIGN_OR_RETURN(auto created, with_python([&] {
    nb::object method = py_getattr(py_storage_.handle(), "create_new_trial");
    // A template goes as a second positional argument; without one the call passes only the study
    // id.
    nb::object trial = templ == nullptr ? py_call(method, *py) : py_call(method, *py, template_to_py(*templ));
    return pyobject_to_persisted_trial_with_category_labels(trial, *py);
  }));
  return place_new_trial(study_id, std::move(created));
}

Result<const PersistedTrial*> ToQuarnStorage::create_new_trial(StudyId study_id) {
  return create_trial(study_id, nullptr);
}

Result<const PersistedTrial*> ToQuarnStorage::create_new_trial_from_template(StudyId study_id,
                                                                             const PersistedTrial& templ) {
  return create_trial(study_id, &templ);
}

Result<const PersistedTrial*> ToQuarnStorage::place_new_trial(StudyId study_id,
                                                              std::pair<PersistedTrial, AttrMap> created) {
  // The slot count is the next free number: with 5 slots (numbers 0 to 4), a new trial numbered 5
  // is placed directly, while any other number means other trials were added elsewhere, so the
  // whole study is re-read from Python.
  VOLMERA_ASSIGN_OR_RETURN(const TrialSlots slots, mirror_.get_trials(study_id));
  const TrialId trial_id = created.first.trial_id;
  if (created.first.number == slots.size()) {
    VOLMERA_TRY(sync_trial(study_id, std::move(created.first), std::move(created.second), slots.size()));
  } else {
    VOLMERA_TRY(sync_trials(study_id));
  }
  // Looked up by id, since sync_trials may have placed it at any number; this fails when Python's
  // trial list did not include it.
  return mirror_.get_cached_trial(trial_id);
}

template <class Write, class AcceptOnRetry>
Status ToQuarnStorage::write_with_resync(Write&& write, AcceptOnRetry&& accept_on_retry) {
  Status written = write();
  if (written) return written;
  const ErrorKind kind = written.error().kind();
  if (kind != ErrorKind::StudyNotFound && kind != ErrorKind::TrialNotFound) return written;
  // A trial created by another process may be missing from the mirror; the full sync brings it in
  // with the state Python now holds.
  VOLMERA_TRY(sync_all_trials());
  Status again = write();
  if (!again && accept_on_retry(again.error())) return {};
  return again;
}

Status ToQuarnStorage::set_trial_param(TrialId trial_id, std::string_view name, const Distribution& distribution,
                                       double value) {
  std::optional<std::vector<CategoryLabel>> labels;
  if (const auto* categorical = distribution.as_categorical()) {
    // Read from the mirror without a sync, so the trial must already be cached for a categorical
    // parameter.
    auto trial = mirror_.get_cached_trial(trial_id);
    if (!trial) {
      return std::unexpected(runtime_error(failed_text(Failed::FindTrialWhileSettingCategoricalParameter, trial.error()), __LINE__));
    }
    auto study = mirror_.get_study((*trial)->study_id);
    if (!study) {
      return std::unexpected(runtime_error(failed_text(Failed::GetCategoricalLabelsForParameter,
                                                       error_kind_name(ErrorKind::StudyNotFound), str_cat("'", name, "'")),
                                           __LINE__));
    }
    // The labels come from the mirrored study's attrs, where sync_trial and the label setter put
    // them.
    labels = ::volmera::get_category_labels((*study)->attrs, name, categorical->cardinality);
    if (!labels) {
      return std::unexpected(
          runtime_error(str_cat("Categorical labels are not available for parameter '", name, "'"), __LINE__));
    }
  }
  VOLMERA_TRY(with_python([&] {
    // A categorical distribution carries its labels; any other kind carries nullopt.
    py_call_method(py_storage_.handle(), "set_trial_param", trial_id, nb::str(name.data(), name.size()),
                                                 distribution_to_py({distribution, std::move(labels)}), value);
  }));
  return write_with_resync([&] { return mirror_.set_trial_param(trial_id, name, distribution, value); });
}

Status ToQuarnStorage::set_trial_state_values(TrialId trial_id, TrialStateValues state) {
  // The values are None unless the state is COMPLETE.
  VOLMERA_TRY(with_python([&] {
    py_call_method(py_storage_.handle(), "set_trial_state_values", trial_id, trial_state_to_py(state.state()),
                                                        state_values_to_py(state));
  }));
  return write_with_resync([&] { return mirror_.set_trial_state_values(trial_id, state); },
                           [&](const Error& error) {
                             // The resync copied the state Python now holds: when it is the
                             // state just written, the trial being finished is success.
                             if (error.kind() != ErrorKind::TrialAlreadyFinished) return false;
                             auto trial = mirror_.get_cached_trial(trial_id);
                             return trial && (*trial)->state == state;
                           });
}

Status ToQuarnStorage::set_trial_intermediate_values(TrialId trial_id, const std::map<std::uint32_t, double>& values) {
  VOLMERA_TRY(with_python([&] {
    nb::object method = py_getattr(py_storage_.handle(), "set_trial_intermediate_value");
    // One Python call per step, in ascending step order as std::map keeps it; an exception stops
    // the loop and the mirror is not written.
    for (const auto& [step, value] : values) py_call(method, trial_id, step, value);
  }));
  return write_with_resync([&] { return mirror_.set_trial_intermediate_values(trial_id, values); });
}

Status ToQuarnStorage::set_trial_attrs(TrialId trial_id, AttrMap attrs, bool /*no_overwrite*/) {
  VOLMERA_TRY(with_python([&] {
    AttrDicts dicts = split_attrs(attrs);
    // As for study attrs: system dict first, then user dict, both always sent.
    py_call_method(py_storage_.handle(), "set_trial_system_attrs", trial_id, dicts.system);
    py_call_method(py_storage_.handle(), "set_trial_user_attrs", trial_id, dicts.user);
  }));
  return write_with_resync([&] { return mirror_.set_trial_attrs(trial_id, attrs, false); });
}

Result<TrialSlots> ToQuarnStorage::get_trials(StudyId study_id) {
  // Every call re-reads all of this study's trials from Python.
  VOLMERA_TRY(sync_study_from_id(study_id, false));
  VOLMERA_TRY(sync_trials(study_id));
  return mirror_.get_trials(study_id);
}

Result<const PersistedTrial*> ToQuarnStorage::get_trial(TrialId trial_id) {
  // A trial id alone does not name its study, so every study's trials are re-read before the
  // lookup.
  VOLMERA_TRY(sync_all_trials());
  return mirror_.get_cached_trial(trial_id);
}

Result<const PersistedTrial*> ToQuarnStorage::get_cached_trial(TrialId trial_id) const {
  // No sync: the answer may be stale or missing for trials created elsewhere.
  return mirror_.get_cached_trial(trial_id);
}

Result<TrialNumber> ToQuarnStorage::get_trial_number_from_id(TrialId trial_id) {
  // A mirror hit needs no Python call; on a miss Python answers and the trial is not added to the
  // mirror.
  if (auto known = mirror_.get_trial_number_from_id(trial_id)) return known;
  return with_python([&] {
    return to_u32(py_call_method(py_storage_.handle(), "get_trial_number_from_id", trial_id), "trial_number");
  });
}

Result<TrialId> ToQuarnStorage::get_trial_id_from_study_id_trial_number(StudyId study_id, TrialNumber number) {
  VOLMERA_TRY(sync_study_from_id(study_id, false));
  // The trials are re-read from Python only when the mirror does not know the number.
  if (auto found = mirror_.get_trial_id_from_study_id_trial_number(study_id, number)) return found;
  VOLMERA_TRY(sync_trials(study_id));
  return mirror_.get_trial_id_from_study_id_trial_number(study_id, number);
}

Result<SearchSpace> ToQuarnStorage::get_joint_search_space(StudyId study_id) {
  VOLMERA_TRY(sync_study_from_id(study_id, false));
  VOLMERA_TRY(sync_trials(study_id));
  return mirror_.get_joint_search_space(study_id);
}

Result<std::uint32_t> ToQuarnStorage::get_n_trials(StudyId study_id,
                                                   const std::optional<std::vector<TrialState>>& states) {
  // Counted by Python, not by the mirror, so trials Python leaves out of get_trials still count as
  // it counts them.
  return with_python([&] { return to_u32(call_get_n_trials(py_storage_.handle(), study_id, states), "n_trials"); });
}

Status ToQuarnStorage::discard_trials(const std::vector<TrialId>& trial_ids) {
  return with_python([&] {
    py_call_method(py_storage_.handle(), "discard_trials", ints_to_py(trial_ids));
  });
}

bool ToQuarnStorage::may_omit_trials() const {
  // Not run through with_python, so it takes the interpreter lock itself; when that fails the
  // answer is false.
  GilEntry gil;
  if (!gil) return false;
  return answer_or(false, [&] {
    nb::object answer = py_call_method(py_storage_.handle(), "may_omit_trials");
    // Only the True singleton counts: 1 or any other truthy object gives false.
    return answer.ptr() == Py_True;
  });
}

// ---- synchronisation ---------------------------------------------------------

Status ToQuarnStorage::sync_studies(bool with_attrs) {
  VOLMERA_ASSIGN_OR_RETURN(std::vector<PersistedStudy> studies,
                           with_python([&]() -> Result<std::vector<PersistedStudy>> {
                             nb::object listed = py_call_method(py_storage_.handle(), "get_studies");
                             // A tuple or generator is refused; a list subclass is accepted.
                             if (!is_list(listed)) {
                               return std::unexpected(runtime_error("studies must be a list", __LINE__));
                             }
                             std::vector<PersistedStudy> read;
                             for (nb::handle item : listed) read.push_back(pyobject_to_persisted_study(item));
                             return read;
                           }));
  // Studies Python no longer lists, or lists under another name, were
  // deleted (and perhaps re-created) elsewhere: keeping them would bind
  // their names to dead ids.
  std::unordered_map<StudyId, const PersistedStudy*> listed;
  // The pointers stay valid because studies is not resized while listed is used.
  for (const PersistedStudy& study : studies) listed.emplace(study.study_id, &study);
  std::vector<StudyId> stale;
  // A mirrored study is stale when Python no longer lists its id, or lists it under another name:
  // for example id 3 named "a" in the mirror but "b" in Python is deleted here and re-inserted
  // below.
  for (const auto& [local, py] : local_to_py_study_ids_) {
    const auto it = listed.find(py);
    if (it == listed.end()) {
      stale.push_back(local);
      continue;
    }
    auto mirrored = mirror_.get_study(local);
    if (mirrored && (*mirrored)->name != it->second->name) stale.push_back(local);
  }
  // Stale ids are collected first, since drop_study erases from the map being walked above.
  for (const StudyId local : stale) {
    VOLMERA_TRY(mirror_.delete_study(local));
    drop_study(local);
  }

  for (PersistedStudy& study : studies) {
    StudyId local = 0;
    if (const auto it = py_to_local_study_ids_.find(study.study_id); it != py_to_local_study_ids_.end()) {
      local = it->second;
    } else {
      // A study new to the mirror is inserted under its Python id.
      VOLMERA_ASSIGN_OR_RETURN(const PersistedStudy* inserted,
                               mirror_.insert_study_with_id(study.study_id, study.name, study.directions));
      local = inserted->study_id;
      add_study_ids(local);
    }
    // Without with_attrs, attrs already mirrored stay as they were and new studies start with
    // none.
    if (with_attrs) VOLMERA_TRY(mirror_.set_study_attrs(local, std::move(study.attrs), false));
  }
  return {};
}

Status ToQuarnStorage::sync_study_from_id(StudyId study_id, bool with_attrs) {
  const std::optional<StudyId> py = python_id(study_id);
  // An unknown study triggers a full sync; if it is still unknown afterwards, the caller's next
  // step reports StudyNotFound.
  if (!py) return sync_studies(with_attrs);
  // A known study needs no Python call unless its attrs are wanted.
  if (!with_attrs) return {};
  VOLMERA_ASSIGN_OR_RETURN(PersistedStudy study, with_python([&] {
    return pyobject_to_persisted_study(py_call_method(py_storage_.handle(), "get_study", *py));
  }));
  // Only the attrs are refreshed; name and directions come from the first sync.
  return mirror_.set_study_attrs(study_id, std::move(study.attrs), false);
}

Status ToQuarnStorage::sync_trials(StudyId study_id) {
  const std::optional<StudyId> py = python_id(study_id);
  // Callers sync the study first, so this error means Python does not list it.
  if (!py) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  VOLMERA_ASSIGN_OR_RETURN(auto trials, with_python([&]() -> Result<std::vector<std::pair<PersistedTrial, AttrMap>>> {
    nb::object listed = py_call_method(py_storage_.handle(), "get_trials", *py);
    if (!is_list(listed)) return std::unexpected(runtime_error("trials must be a list", __LINE__));
    return read_trials(listed, *py);
  }));
  // Sorting by number places trials in ascending order, so each one usually extends the slots;
  // stable sort keeps Python's order for equal numbers.
  std::stable_sort(trials.begin(), trials.end(),
                   [](const auto& a, const auto& b) { return a.first.number < b.first.number; });
  VOLMERA_ASSIGN_OR_RETURN(TrialSlots slots, mirror_.get_trials(study_id));
  std::size_t count = slots.size();
  for (auto& [trial, labels] : trials) {
    VOLMERA_TRY(sync_trial(study_id, std::move(trial), std::move(labels), count));
    // The slot count is read again after each trial, because sync_trial may add gap slots as well
    // as the trial's own slot.
    VOLMERA_ASSIGN_OR_RETURN(slots, mirror_.get_trials(study_id));
    count = slots.size();
  }
  return {};
}

Status ToQuarnStorage::sync_all_trials() {
  VOLMERA_TRY(sync_studies(false));
  VOLMERA_ASSIGN_OR_RETURN(const std::vector<const PersistedStudy*> studies, mirror_.get_studies());
  // Ids are copied first so no pointer into the mirror is held while sync_trials writes to it.
  std::vector<StudyId> ids;
  ids.reserve(studies.size());
  for (const PersistedStudy* study : studies) ids.push_back(study->study_id);
  for (const StudyId id : ids) VOLMERA_TRY(sync_trials(id));
  return {};
}

Status ToQuarnStorage::sync_trial(StudyId study_id, PersistedTrial trial, AttrMap label_attrs,
                                  std::size_t slot_count) {
  // Label attrs are merged into the study first, so categorical labels are present before the
  // trial's params are written.
  if (!label_attrs.empty()) VOLMERA_TRY(mirror_.set_study_attrs(study_id, std::move(label_attrs), false));
  const TrialNumber number = trial.number;
  if (number >= slot_count) {
    // Numbers between the last slot and this one belong to trials the Python
    // storage leaves out (discarded ones): they become gaps.
    VOLMERA_TRY(mirror_.insert_gap_slots(study_id, number));
    VOLMERA_TRY(mirror_.insert_trial_with_id(study_id, trial.trial_id, number));
  } else {
    // The number falls inside the known slots: either this trial is already there, or the slot is
    // a gap.
    auto stored = mirror_.get_trial_id_from_study_id_trial_number(study_id, number);
    if (!stored) {
      if (stored.error().kind() != ErrorKind::TrialNotFound) return std::unexpected(std::move(stored).error());
      // A gap: the trial turned up after a later one had been read.
      VOLMERA_TRY(mirror_.insert_trial_with_id(study_id, trial.trial_id, number));
    } else if (*stored != trial.trial_id) {
      // Another trial id already holds this number.
      return VOLMERA_ERROR(ErrorKind::StorageError, "");
    }
  }

  VOLMERA_ASSIGN_OR_RETURN(const PersistedTrial* mirrored, mirror_.get_cached_trial(trial.trial_id));
  // A finished trial is only updated in its datetimes; params, attrs and state stay as mirrored.
  if (mirrored->state.is_finished()) {
    return mirror_.set_trial_datetimes(trial.trial_id, std::move(trial.datetime_start),
                                       std::move(trial.datetime_complete));
  }
  // Copied before the writes below change the record.
  const TrialState mirrored_state = mirrored->state.state();
  std::unordered_set<std::string> mirrored_params;
  // Names of params the mirror already has, taken before the writes below.
  for (const auto& entry : mirrored->distributions) mirrored_params.insert(entry.first);

  VOLMERA_TRY(mirror_.set_trial_attrs(trial.trial_id, std::move(trial.attrs), false));
  for (const auto& [name, distribution] : trial.distributions) {
    const auto value = trial.params.find(name);
    // A distribution without a value is refused as a malformed trial.
    if (value == trial.params.end()) return VOLMERA_ERROR(ErrorKind::StorageError, "");
    // Params already mirrored are not written again.
    if (mirrored_params.contains(name)) continue;
    VOLMERA_TRY(mirror_.set_trial_param(trial.trial_id, name, distribution, value->second));
  }
  // Only the state kinds are compared; a change writes the whole TrialStateValues.
  if (trial.state.state() != mirrored_state) {
    VOLMERA_TRY(mirror_.set_trial_state_values(trial.trial_id, trial.state));
  }
  return mirror_.set_trial_datetimes(trial.trial_id, std::move(trial.datetime_start),
                                     std::move(trial.datetime_complete));
}

// ---- Python class ------------------------------------------------------------

SharedStorage make_to_quarn_storage(nb::handle obj) {
  // The studies are synced with attrs before the storage exists; a failure raises a Python
  // exception and no object is made.
  auto adapter = std::make_unique<ToQuarnStorage>(PyRef(obj));
  if (Status synced = adapter->sync_studies(true); !synced) raise_error(std::move(synced).error());
  // The adapter is wrapped in a shared RwLock, as each native storage is.
  return std::make_shared<RwLock<Storage>>(std::move(adapter));
}

nb::object register_to_quarn_storage() {
  nb::class_<PyToQuarnStorage> cls(nb::handle(), "ToQuarnStorage", nb::is_final(), "ToQuarnStorage(storage)\n--\n\n");
  cls.def(
         "__init__",
         [](PyToQuarnStorage* self, nb::handle storage) {
           new (self) PyToQuarnStorage{make_to_quarn_storage(storage)};
         },
         nb::arg("storage").none(), nb::sig("def __init__(self, storage)"))
      .def(
          "get_trials",
          [](const PyToQuarnStorage& self, nb::handle study_id, nb::handle states) {
            // Bound apart from the shared storage methods so states is keyword-only, with None
            // meaning no filter.
            return StorageBinding::get_trials(self.storage, study_id, states);
          },
          nb::arg("study_id").none(), nb::kw_only(), nb::arg("states").none() = nb::none(),
          nb::sig("def get_trials(self, study_id, *, states=None)"))
      .def(
          "get_n_trials",
          [](const PyToQuarnStorage& self, nb::handle study_id, nb::handle states) {
            return StorageBinding::get_n_trials(self.storage, study_id, states);
          },
          nb::arg("study_id").none(), nb::kw_only(), nb::arg("states").none() = nb::none(),
          nb::sig("def get_n_trials(self, study_id, *, states=None)"));
  // The adapter's storage is handed on as it is (a study made over a
  // volmera.ToQuarnStorage uses this adapter, not a second one around it).
  register_storage_type(cls, [](nb::handle obj) -> SharedStorage {
    // Hands on the object's own storage handle, so every user shares one adapter and one mirror.
    return nb::cast<const PyToQuarnStorage&>(obj).storage;
  });
  return cls;
}

}  // namespace volmera::python
