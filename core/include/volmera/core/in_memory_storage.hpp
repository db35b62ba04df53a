// InMemoryStorage: the Storage that keeps every study and trial of one
// process in memory; the default storage of a study and the local mirror of
// storages written in Python.
//
//   SharedStorage storage = make_shared_storage<InMemoryStorage>(/*apply_discard=*/false);
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "volmera/core/attr.hpp"
#include "volmera/core/distribution.hpp"
#include "volmera/core/error.hpp"
#include "volmera/core/record.hpp"
#include "volmera/core/storage.hpp"
#include "volmera/core/study_cache.hpp"
#include "volmera/core/trial_state.hpp"

namespace volmera {

/// The reference Storage. Errors it raises carry an empty message, except id
/// exhaustion (StorageError with a message); the kind says what went wrong.
///
/// Invariants:
/// - every trial sits in the slot of its number in its study's list, and the
///   id index maps its id to (study, number) and back; discarding empties the
///   slot but keeps the index, so a discarded trial's id and number still
///   resolve to each other;
/// - numbers and ids are never reused: a new trial goes after the last slot,
///   and the id counters only grow (running out of ids is a StorageError,
///   never a wrap-around);
/// - per study, the counts of live trials by state equal what the slots hold,
///   so counting trials does not walk the slots.
///
/// No lock of its own: callers hold the SharedStorage write lock for every
/// operation except get_cached_trial and may_omit_trials (read lock).
class InMemoryStorage final : public Storage {
 public:
  /// `apply_discard`: whether discard_trials empties the trials' slots.
  explicit InMemoryStorage(bool apply_discard = false);
  ~InMemoryStorage() override;
  InMemoryStorage(const InMemoryStorage&) = delete;
  InMemoryStorage& operator=(const InMemoryStorage&) = delete;

  Result<const PersistedStudy*> create_new_study(std::string name, std::vector<Direction> directions) override;
  Status delete_study(StudyId study_id) override;
  Result<const PersistedTrial*> create_new_trial(StudyId study_id) override;
  /// Copies state, values, both date-times, parameters, distributions,
  /// intermediate values and attributes; the template is not validated and
  /// its distributions are not recorded for the compatibility check.
  Result<const PersistedTrial*> create_new_trial_from_template(StudyId study_id,
                                                               const PersistedTrial& templ) override;
  Status set_trial_param(TrialId trial_id, std::string_view name, const Distribution& distribution,
                         double value) override;
  /// A finished state sets datetime_complete to now; RUNNING and WAITING
  /// clear it. RUNNING also sets datetime_start to now when the trial has none
  /// (a queued trial that starts).
  Status set_trial_state_values(TrialId trial_id, TrialStateValues state) override;
  Status set_trial_intermediate_values(TrialId trial_id, const std::map<std::uint32_t, double>& values) override;
  Result<std::vector<const PersistedStudy*>> get_studies() override;
  Result<const PersistedStudy*> get_study(StudyId study_id) override;
  Result<std::string> get_study_attr(StudyId study_id, AttrKey key) override;
  Result<TrialSlots> get_trials(StudyId study_id) override;
  Result<const PersistedTrial*> get_trial(TrialId trial_id) override;
  Result<const PersistedTrial*> get_cached_trial(TrialId trial_id) const override;
  /// Also answers for a discarded trial.
  Result<TrialNumber> get_trial_number_from_id(TrialId trial_id) override;
  /// Stores the labels as study system attributes with no_overwrite set, so
  /// labels of a parameter can be stored once.
  Status set_category_labels(StudyId study_id, std::string_view name, std::vector<CategoryLabel> labels) override;
  Result<std::optional<std::vector<CategoryLabel>>> get_category_labels(StudyId study_id, std::string_view name,
                                                                        std::uint64_t cardinality) override;
  /// Also answers for a discarded trial; TrialNotFound for an unknown study.
  Result<TrialId> get_trial_id_from_study_id_trial_number(StudyId study_id, TrialNumber number) override;
  /// All or nothing: with no_overwrite, a key the study already has rejects
  /// the whole map (AttrOverwriteNotAllowed) and nothing is written.
  Status set_study_attrs(StudyId study_id, AttrMap attrs, bool no_overwrite) override;
  /// As set_study_attrs, on a RUNNING or WAITING trial.
  Status set_trial_attrs(TrialId trial_id, AttrMap attrs, bool no_overwrite) override;
  Result<SearchSpace> get_joint_search_space(StudyId study_id) override;
  /// Discarded trials count under the state they were discarded in.
  Result<std::uint32_t> get_n_trials(StudyId study_id, const std::optional<std::vector<TrialState>>& states) override;
  /// Without apply_discard: succeeds at once and looks at nothing. With it:
  /// empties each trial's slot in order; an error stops the loop and earlier
  /// discards stay.
  Status discard_trials(const std::vector<TrialId>& trial_ids) override;
  bool may_omit_trials() const override { return apply_discard_; }

  /// Makes the storage hold a study under a caller-chosen id. The same id and
  /// name again returns the existing study unchanged (directions ignored);
  /// the id under another name is a StorageError; the name under another id
  /// is DuplicatedStudy. Later new studies get larger ids.
  Result<const PersistedStudy*> insert_study_with_id(StudyId study_id, std::string name,
                                                     std::vector<Direction> directions);
  /// Makes the storage hold a trial under a caller-chosen id and number:
  /// `number` equal to the slot count appends a bare RUNNING trial (no
  /// date-times), and so does a lower number whose slot is a gap (see
  /// insert_gap_slots); a lower number returns the trial in that slot when it
  /// has this id (TrialDiscarded for a discarded slot, StorageError for
  /// another id); a higher number, or an id already in use, is a
  /// StorageError. Later new trials get larger ids.
  Result<const PersistedTrial*> insert_trial_with_id(StudyId study_id, TrialId trial_id, TrialNumber number);
  /// Appends gaps until the study has `count` slots: empty slots for numbers
  /// whose trial the source left out (a storage that omits discarded trials
  /// from its lists). A gap reads as a discarded slot, counts for no state and
  /// has no id (get_trial_id_from_study_id_trial_number: TrialNotFound);
  /// insert_trial_with_id may still fill it. A count at or below the slot
  /// count changes nothing.
  Status insert_gap_slots(StudyId study_id, TrialNumber count);
  /// Replaces both date-times of a trial, finished or not.
  Status set_trial_datetimes(TrialId trial_id, std::optional<std::string> datetime_start,
                             std::optional<std::string> datetime_complete);

 private:
  static constexpr std::size_t kStateCount = 5;
  using StateCounts = std::array<std::uint32_t, kStateCount>;

  struct StudyData {
    explicit StudyData(PersistedStudy record) : study(std::move(record)) {}

    PersistedStudy study;
    /// Position = trial number; empty = discarded.
    std::vector<std::optional<PersistedTrial>> slots;
    /// Trial id by number, kept for discarded slots too; none for a gap.
    std::vector<std::optional<TrialId>> ids;
    /// Trials in the slots, by state.
    StateCounts live_counts{};
    /// Trials discarded while in each state.
    StateCounts discarded_counts{};
    StudyCache cache;
  };
  struct Location {
    StudyId study_id;
    TrialNumber number;
  };

  const StudyData* find_study(StudyId study_id) const;
  StudyData* find_study(StudyId study_id);
  /// The trial's study and its stored trial (TrialNotFound, StudyNotFound,
  /// TrialDiscarded).
  Result<std::pair<StudyData*, PersistedTrial*>> resolve(TrialId trial_id);
  Result<std::pair<const StudyData*, const PersistedTrial*>> resolve_const(TrialId trial_id) const;
  /// As resolve, and the trial must be RUNNING or WAITING (TrialAlreadyFinished).
  Result<std::pair<StudyData*, PersistedTrial*>> resolve_for_write(TrialId trial_id);
  /// StorageError when the storage has no trial id left or `data` no trial
  /// number: the counters stop there instead of wrapping around.
  Status check_trial_ids_left(const StudyData& data) const;
  /// Appends `trial` (numbered and identified by the caller) to `data`.
  PersistedTrial* append_trial(StudyData& data, PersistedTrial trial);
  /// Adds a study under an id that no live study has.
  StudyData& add_study(StudyId study_id, std::string name, std::vector<Direction> directions);
  static Status apply_attrs(AttrMap& target, AttrMap attrs, bool no_overwrite);

  /// Every live study in order of creation or insertion.
  std::vector<StudyId> study_order_;
  std::unordered_map<StudyId, StudyData> studies_;
  std::unordered_map<std::string, StudyId> study_ids_by_name_;
  std::unordered_map<TrialId, Location> trial_locations_;
  /// Kept wider than the ids so that handing out the last id cannot wrap.
  std::uint64_t next_study_id_ = 0;
  std::uint64_t next_trial_id_ = 0;
  bool apply_discard_;
};

}  // namespace volmera
