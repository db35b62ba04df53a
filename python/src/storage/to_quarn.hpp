// ToQuarnStorage: the Storage interface served by a storage written in
// Python, and the Python class volmera.ToQuarnStorage around it.
//
//   SharedStorage storage = make_to_quarn_storage(py_obj);  // raises on failure
//   study = volmera.create_study(storage=MyPythonStorage())  # the same, from Python
//
// Every read is answered from a local in-memory mirror after the part of it
// the read needs has been brought in line with the Python object (the sync
// steps below); every write goes to the Python object first and then to the
// mirror.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <unordered_map>

#include "py_ref.hpp"
#include "volmera/core/in_memory_storage.hpp"
#include "volmera/core/storage.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// The core error for an exception raised by a Python storage (needs the
/// interpreter lock): DuplicatedStudy when the type is named exactly
/// "DuplicatedStudyError", else StorageError; the message is the
/// exception's text.
Error to_quarn_map_pyerr(nb::handle exception);

/// The adapter. Invariants: a study enters the mirror under the id the Python
/// object gave it, so both id maps pair an id with itself, and they hold
/// exactly the studies of the mirror; trials keep the Python ids and numbers,
/// and a number the Python object leaves out of a list (a discarded trial)
/// is a gap slot of the mirror.
///
/// No lock of its own: the SharedStorage lock serialises every operation
/// (read lock for get_cached_trial and may_omit_trials, which touch neither
/// the maps nor Python state). Python is called with the interpreter lock
/// taken after the storage lock and given up before the mirror is written;
/// a Python method that calls back into this storage on the same thread
/// gets the lock's re-entry error instead of a deadlock.
class ToQuarnStorage final : public Storage {
 public:
  /// An adapter with an empty mirror over `py_storage`.
  explicit ToQuarnStorage(PyRef py_storage);

  Result<const PersistedStudy*> create_new_study(std::string name, std::vector<Direction> directions) override;
  Status delete_study(StudyId study_id) override;
  Result<const PersistedTrial*> create_new_trial(StudyId study_id) override;
  Result<const PersistedTrial*> create_new_trial_from_template(StudyId study_id,
                                                               const PersistedTrial& templ) override;
  Status set_trial_param(TrialId trial_id, std::string_view name, const Distribution& distribution,
                         double value) override;
  Status set_trial_state_values(TrialId trial_id, TrialStateValues state) override;
  Status set_trial_intermediate_values(TrialId trial_id, const std::map<std::uint32_t, double>& values) override;
  Result<std::vector<const PersistedStudy*>> get_studies() override;
  Result<const PersistedStudy*> get_study(StudyId study_id) override;
  Result<std::string> get_study_attr(StudyId study_id, AttrKey key) override;
  Result<TrialSlots> get_trials(StudyId study_id) override;
  Result<const PersistedTrial*> get_trial(TrialId trial_id) override;
  Result<const PersistedTrial*> get_cached_trial(TrialId trial_id) const override;
  Result<TrialNumber> get_trial_number_from_id(TrialId trial_id) override;
  Status set_category_labels(StudyId study_id, std::string_view name, std::vector<CategoryLabel> labels) override;
  Result<std::optional<std::vector<CategoryLabel>>> get_category_labels(StudyId study_id, std::string_view name,
                                                                        std::uint64_t cardinality) override;
  Result<TrialId> get_trial_id_from_study_id_trial_number(StudyId study_id, TrialNumber number) override;
  /// The no-overwrite flag is not passed on: the protocol has no such argument.
  Status set_study_attrs(StudyId study_id, AttrMap attrs, bool no_overwrite) override;
  Status set_trial_attrs(TrialId trial_id, AttrMap attrs, bool no_overwrite) override;
  Result<SearchSpace> get_joint_search_space(StudyId study_id) override;
  /// Asks Python with the id as given, no sync.
  Result<std::uint32_t> get_n_trials(StudyId study_id, const std::optional<std::vector<TrialState>>& states) override;
  /// Tells Python alone; the mirror keeps the trials.
  Status discard_trials(const std::vector<TrialId>& trial_ids) override;
  /// False when the Python method is missing, fails or gives a non-bool.
  bool may_omit_trials() const override;

  /// Brings every study Python lists into the mirror (with attributes:
  /// their attributes too) and drops the mirror studies it no longer lists,
  /// or lists under another name.
  Status sync_studies(bool with_attrs);
  /// Makes sure the study is in the mirror; with attributes re-reads them.
  Status sync_study_from_id(StudyId study_id, bool with_attrs);
  /// Brings every trial Python lists for the study into the mirror, in
  /// number order.
  Status sync_trials(StudyId study_id);
  /// sync_studies without attributes, then sync_trials for every study.
  Status sync_all_trials();
  /// Brings one trial read from Python into the mirror; `slot_count` is the
  /// number of slots the mirror holds for the study.
  Status sync_trial(StudyId study_id, PersistedTrial trial, AttrMap label_attrs, std::size_t slot_count);

 private:
  /// The Python id of a mirror study; none for a study the adapter does not know.
  std::optional<StudyId> python_id(StudyId study_id) const;
  void add_study_ids(StudyId study_id);
  void drop_study(StudyId study_id);
  /// The mirror write of a write operation, retried once after a full
  /// resync when the mirror lacks the study or trial; an error of the retry
  /// that `accept_on_retry` accepts counts as success.
  template <class Write, class AcceptOnRetry = bool (*)(const Error&)>
  Status write_with_resync(Write&& write,
                           AcceptOnRetry&& accept_on_retry = [](const Error& /*error*/) { return false; });
  /// Places a trial just created on the Python side and returns the mirror's copy.
  Result<const PersistedTrial*> place_new_trial(StudyId study_id, std::pair<PersistedTrial, AttrMap> created);
  Result<const PersistedTrial*> create_trial(StudyId study_id, const PersistedTrial* templ);

  InMemoryStorage mirror_;
  PyRef py_storage_;
  std::unordered_map<StudyId, StudyId> local_to_py_study_ids_;
  std::unordered_map<StudyId, StudyId> py_to_local_study_ids_;
};

/// A new adapter over `obj` with its studies and their attributes synced,
/// in a new SharedStorage. Needs the interpreter lock; a failed sync raises
/// through the one error mapping.
SharedStorage make_to_quarn_storage(nb::handle obj);

/// The binding type behind volmera.ToQuarnStorage. Its one field never changes.
struct PyToQuarnStorage {
  SharedStorage storage;
};

/// Creates the class.
nb::object register_to_quarn_storage();

}  // namespace volmera::python
