// The state every process rebuilds by applying the journal's records in file
// order, and the checks the writers run on it before appending.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "volmera/core/record.hpp"
#include "volmera/core/study_cache.hpp"
#include "volmera/storage/journal_format.hpp"

namespace volmera::journal {

/// Journal op codes. Written in every journal: they cannot change.
enum class JournalOp : std::int32_t {
  CreateStudy = 0,
  DeleteStudy = 1,
  SetStudyUserAttr = 2,
  SetStudySystemAttr = 3,
  CreateTrial = 4,
  SetTrialParam = 5,
  SetTrialStateValues = 6,
  SetTrialIntermediateValue = 7,
  SetTrialUserAttr = 8,
  SetTrialSystemAttr = 9,
  DiscardTrials = 10,
};

/// The journal's state codes (3 and 4 are swapped against TrialState).
std::int32_t journal_state_code(TrialState state);

/// Replay is deterministic: it reads only the records and `apply_discard`.
/// Invariants: a trial id resolves exactly while its study lives; per live
/// study `slots` and `trial_ids` are equally long and slot n holds number n;
/// a slot empties only through a discard record; trial ids count every
/// applied trial-creation record (deleted studies included), so they never
/// repeat.
class JournalReplayState {
 public:
  struct StudyData {
    PersistedStudy study;
    std::vector<std::optional<PersistedTrial>> slots;
    std::vector<TrialId> trial_ids;
    /// Trials discarded while in each TrialState.
    std::array<std::uint32_t, 5> discarded{};
    StudyCache cache;
  };

  explicit JournalReplayState(bool apply_discard) : apply_discard_(apply_discard) {}

  /// Applies one record; `own` tells whether this worker wrote it. A record
  /// with a `fault` changes nothing and fails with that text.
  Status apply_logs(const JournalLog& log, bool own);

  bool apply_discard() const { return apply_discard_; }
  std::uint64_t applied_log_count() const { return applied_log_count_; }
  std::optional<TrialId>& last_created_trial_id() { return last_created_trial_id_; }
  const std::map<StudyId, StudyData>& studies() const { return studies_; }
  StudyData* find_study(StudyId study_id);
  const StudyData* find_study(StudyId study_id) const;
  /// (study, number) of a live trial id.
  std::optional<std::pair<StudyId, TrialNumber>> locate(TrialId trial_id) const;
  const PersistedStudy* find_study_by_name(std::string_view name) const;

  // Writer-side checks on the current state.
  Status ensure_trial_updatable(TrialId trial_id) const;
  Result<const PersistedTrial*> trial_from_study_number(StudyId study_id, TrialNumber number) const;
  std::optional<Distribution> existing_distribution(StudyId study_id, std::string_view name) const;
  std::optional<std::vector<CategoryLabel>> labels_for_param(StudyId study_id, std::string_view name) const;

 private:
  Status apply(const JournalLog& log, bool own);
  Result<bool> study_exists(StudyId study_id, bool own) const;
  Result<bool> trial_exists_and_updatable(TrialId trial_id, bool own) const;
  Result<DecodedDistribution> decode_distribution(std::string_view raw);
  PersistedTrial& trial_at(TrialId trial_id);

  Status create_study(const JournalFields& f, bool own);
  Status delete_study(const JournalFields& f, bool own);
  Status set_study_attrs(const JournalFields& f, bool own, bool system);
  Status create_trial(const JournalFields& f, bool own);
  Status set_trial_param(const JournalFields& f, bool own);
  Status set_trial_state_values(const JournalFields& f, bool own);
  Status set_trial_intermediate_value(const JournalFields& f, bool own);
  Status set_trial_user_attrs(const JournalFields& f, bool own);
  Status set_trial_system_attrs(const JournalFields& f, bool own);
  Status discard_trials(const JournalFields& f);

  std::map<StudyId, StudyData> studies_;
  std::unordered_map<std::string, StudyId> study_ids_by_name_;
  /// Position = trial id; none once the trial's study is deleted.
  std::vector<std::optional<std::pair<StudyId, TrialNumber>>> trial_index_;
  /// Decoded distribution texts: a study's parameters repeat the same few.
  std::unordered_map<std::string, DecodedDistribution> distribution_cache_;
  std::optional<TrialId> last_created_trial_id_;
  std::uint64_t next_study_id_ = 0;
  std::uint64_t applied_log_count_ = 0;
  bool apply_discard_;
};

}  // namespace volmera::journal
