// The Storage interface: keeps studies and trials. Implementations: the
// in-memory storage, the caching storage over a persistent backend, the
// journal storage and the adapter for storages written in Python.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "volmera/core/attr.hpp"
#include "volmera/core/distribution.hpp"
#include "volmera/core/error.hpp"
#include "volmera/core/lock.hpp"
#include "volmera/core/record.hpp"
#include "volmera/core/trial_state.hpp"

namespace volmera {

using SearchSpace = std::map<std::string, Distribution>;

/// A store of studies and trials. Callers hold the SharedStorage write lock
/// for every operation except get_cached_trial and may_omit_trials (read
/// lock), so implementations need no lock for their in-memory state.
///
/// Records returned by pointer or span belong to the storage: valid while the
/// caller holds the lock and until the storage next changes.
///
/// Guarantees every implementation keeps:
/// - create_new_study fails with DuplicatedStudy for a taken name;
/// - trial numbers count from 0 per study, follow creation order, never reused;
/// - writes to finished trials fail with TrialAlreadyFinished, to discarded
///   trials with TrialDiscarded; unknown ids give TrialNotFound/StudyNotFound;
/// - set_trial_param checks compatibility with the study's recorded
///   distribution for the name (IncompatibleDistribution).
class Storage {
 public:
  virtual ~Storage() = default;

  virtual Result<const PersistedStudy*> create_new_study(std::string name,
                                                         std::vector<Direction> directions) = 0;
  virtual Status delete_study(StudyId study_id) = 0;
  virtual Result<const PersistedTrial*> create_new_trial(StudyId study_id) = 0;
  virtual Result<const PersistedTrial*> create_new_trial_from_template(
      StudyId study_id, const PersistedTrial& templ) = 0;
  virtual Status set_trial_param(TrialId trial_id, std::string_view name,
                                 const Distribution& distribution, double value) = 0;
  virtual Status set_trial_state_values(TrialId trial_id, TrialStateValues state) = 0;
  virtual Status set_trial_intermediate_values(TrialId trial_id,
                                               const std::map<std::uint32_t, double>& values) = 0;
  virtual Result<std::vector<const PersistedStudy*>> get_studies() = 0;
  virtual Result<const PersistedStudy*> get_study(StudyId study_id) = 0;
  virtual Result<std::string> get_study_attr(StudyId study_id, AttrKey key) = 0;
  virtual Result<TrialSlots> get_trials(StudyId study_id) = 0;
  virtual Result<const PersistedTrial*> get_trial(TrialId trial_id) = 0;
  virtual Result<const PersistedTrial*> get_cached_trial(TrialId trial_id) const = 0;
  virtual Result<TrialNumber> get_trial_number_from_id(TrialId trial_id) = 0;
  virtual Status set_category_labels(StudyId study_id, std::string_view name,
                                     std::vector<CategoryLabel> labels) = 0;
  virtual Result<std::optional<std::vector<CategoryLabel>>> get_category_labels(
      StudyId study_id, std::string_view name, std::uint64_t cardinality) = 0;
  virtual Result<TrialId> get_trial_id_from_study_id_trial_number(StudyId study_id,
                                                                  TrialNumber number) = 0;
  virtual Status set_study_attrs(StudyId study_id, AttrMap attrs, bool no_overwrite) = 0;
  virtual Status set_trial_attrs(TrialId trial_id, AttrMap attrs, bool no_overwrite) = 0;
  virtual Result<SearchSpace> get_joint_search_space(StudyId study_id) = 0;
  virtual Result<std::uint32_t> get_n_trials(StudyId study_id,
                                             const std::optional<std::vector<TrialState>>& states) = 0;
  virtual Status discard_trials(const std::vector<TrialId>& trial_ids) = 0;
  /// Whether get_trials may show empty (discarded) slots.
  virtual bool may_omit_trials() const = 0;
  /// Whether an operation under the write lock may wait for another process
  /// (a lock on a shared file, a busy database) or for the disk (a sync).
  /// Fixed for the storage's life. A caller holding a lock that other
  /// threads need (the Python binding's interpreter lock) gives it up before
  /// such a call. The read-lock operations answer from memory in every
  /// storage and never wait.
  virtual bool may_wait_for_files() const { return false; }
};

/// The one shared handle of a storage: the storage behind one reader-writer
/// lock, cloned by every holder.
using SharedStorage = std::shared_ptr<RwLock<Storage>>;

template <class S, class... Args>
SharedStorage make_shared_storage(Args&&... args) {
  return std::make_shared<RwLock<Storage>>(std::make_unique<S>(std::forward<Args>(args)...));
}

/// Whether `kept` (a handle that does not keep the storage alive, as
/// samplers hold for their per-study state) was taken from `storage`.
inline bool same_storage(const std::weak_ptr<RwLock<Storage>>& kept, const SharedStorage& storage) {
  return !kept.owner_before(storage) && !storage.owner_before(kept);
}

}  // namespace volmera
