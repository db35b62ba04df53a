// PyCachedStorageBackend: the backend interface of the caching storage served
// by a backend object written in Python, so that a small stateless Python
// store gets the native cache in front of it:
//
//   storage = volmera.CachedStorage(MyBackend())
#pragma once

#include <nanobind/nanobind.h>

#include "py_ref.hpp"
#include "volmera/storage/cached_storage.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// The core error for an exception raised by a Python backend (needs the
/// interpreter lock), chosen by the exact name of the exception's type:
/// "UpdateFinishedTrialError" TrialAlreadyFinished, "DuplicatedStudyError"
/// DuplicatedStudy, "KeyError" AttrNotFound, "StudyNotFoundError"
/// StudyNotFound, "TrialNotFoundError" TrialNotFound, any other
/// StorageError. The message is the exception's text.
Error cached_backend_map_pyerr(nb::handle exception);

/// One operation becomes one or a few Python calls; nothing is kept but the
/// reference to the object. Optional protocol methods the object leaves out
/// are served by the required ones. No lock of its own: CachedStorage calls
/// it under the storage lock, and it takes the interpreter lock after that
/// one for each Python call.
class PyCachedStorageBackend final : public CachedStorageBackend {
 public:
  explicit PyCachedStorageBackend(PyRef py_backend) : py_backend_(std::move(py_backend)) {}

  Result<PersistedStudy> create_new_study(std::string name, std::vector<Direction> directions) override;
  Status delete_study(StudyId study_id) override;
  Result<PersistedTrial> create_new_trial(StudyId study_id) override;
  Result<PersistedTrial> create_new_trial_from_template(StudyId study_id, const PersistedTrial& templ) override;
  Status set_trial_param(TrialId trial_id, std::string_view name, const Distribution& distribution,
                         double value) override;
  Status set_trial_state_values(TrialId trial_id, TrialStateValues state) override;
  /// One call of the optional batch method, else one call per step.
  Status set_trial_intermediate_values(TrialId trial_id, std::map<std::uint32_t, double> values) override;
  Result<std::vector<PersistedStudy>> get_studies() override;
  Result<PersistedStudy> get_study(StudyId study_id) override;
  Result<PersistedTrial> get_trial(TrialId trial_id) override;
  /// The optional getter, else the attribute dict of get_study's result.
  Result<std::string> get_study_attr(StudyId study_id, AttrKey key) override;
  Status set_study_attrs(StudyId study_id, AttrMap attrs, bool no_overwrite) override;
  Status set_trial_attrs(TrialId trial_id, AttrMap attrs, bool no_overwrite) override;
  /// may_omit_trials; any failure or a non-bool answer is false.
  bool apply_discard() override;
  Status discard_trials(const std::vector<TrialId>& trial_ids) override;
  /// Always empty: the protocol has no discard cursor.
  Result<DiscardedTrialsDiff> get_discarded_trials_diff(StudyId study_id,
                                                         const std::optional<std::string>& cursor) override;
  /// The optional diff method's whole answer, else get_trials filtered to
  /// the listed numbers and those above `last_number`.
  Result<std::vector<PersistedTrial>> get_trials_diff(StudyId study_id, std::span<const TrialNumber> numbers,
                                                       std::int32_t last_number) override;
  Result<std::uint32_t> get_n_trials(StudyId study_id, const std::optional<std::vector<TrialState>>& states) override;

 private:
  Result<PersistedTrial> create_trial(StudyId study_id, const PersistedTrial* templ);
  /// The user setter with the user keys, then the system setter with the
  /// system keys; an empty half makes no call.
  Status call_set_attrs(const char* user_setter, const char* system_setter, std::uint32_t id, const AttrMap& attrs);

  PyRef py_backend_;
};

}  // namespace volmera::python
