// A cache backend held in memory that records every call, fails on demand
// and lets a test act as "another process" between calls.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "volmera/storage/cached_storage.hpp"

namespace volmera::testing_support {

class FakeBackend final : public CachedStorageBackend {
 public:
  explicit FakeBackend(bool apply_discard) : apply_discard_(apply_discard) {}

  /// One line per call: the operation's name and its arguments, e.g.
  /// "get_trials_diff(1, [0, 2], 3)".
  std::vector<std::string> calls;
  /// The next call of the named operation fails with this error.
  std::map<std::string, Error> fail_next;
  /// Runs once, right after the next call of the named operation has
  /// computed its answer (to change the store "in between" two calls).
  std::map<std::string, std::function<void()>> after_next;
  /// When set, change_stamp answers (and is recorded as "change_stamp()");
  /// the direct-access changes below move the version, as another process's
  /// commits would, and the backend's own operations leave it.
  bool gives_stamps = false;
  /// The connection part of the stamps, to act as a reopened connection.
  std::uint64_t stamp_connection = 1;

  // ---- direct access, as another process would change the store (each moves the stamp's version)
  StudyId add_study(std::string name, StudyId id = 0);
  void remove_study(StudyId study_id);
  TrialId add_trial(StudyId study_id, TrialStateValues state = TrialStateValues::running());
  void set_state(TrialId trial_id, TrialStateValues state);
  void discard(TrialId trial_id);
  PersistedTrial& trial(TrialId trial_id) { return trials_.at(trial_id); }
  std::size_t count(std::string_view prefix) const;
  void clear_calls() { calls.clear(); }

  // ---- CachedStorageBackend
  Result<PersistedStudy> create_new_study(std::string name, std::vector<Direction> directions) override;
  Status delete_study(StudyId study_id) override;
  Result<PersistedTrial> create_new_trial(StudyId study_id) override;
  Result<PersistedTrial> create_new_trial_from_template(StudyId study_id, const PersistedTrial& templ) override;
  Status set_trial_param(TrialId trial_id, std::string_view name, const Distribution& distribution,
                         double value) override;
  Status set_trial_state_values(TrialId trial_id, TrialStateValues state) override;
  Status set_trial_intermediate_values(TrialId trial_id, std::map<std::uint32_t, double> values) override;
  Result<std::vector<PersistedStudy>> get_studies() override;
  Result<PersistedStudy> get_study(StudyId study_id) override;
  Result<PersistedTrial> get_trial(TrialId trial_id) override;
  Result<std::string> get_study_attr(StudyId study_id, AttrKey key) override;
  Status set_study_attrs(StudyId study_id, AttrMap attrs, bool no_overwrite) override;
  Status set_trial_attrs(TrialId trial_id, AttrMap attrs, bool no_overwrite) override;
  bool apply_discard() override;
  Status discard_trials(const std::vector<TrialId>& trial_ids) override;
  Result<DiscardedTrialsDiff> get_discarded_trials_diff(StudyId study_id,
                                                         const std::optional<std::string>& cursor) override;
  Result<std::vector<PersistedTrial>> get_trials_diff(StudyId study_id, std::span<const TrialNumber> numbers,
                                                       std::int32_t last_number) override;
  Result<std::uint32_t> get_n_trials(StudyId study_id, const std::optional<std::vector<TrialState>>& states) override;
  std::optional<ChangeStamp> change_stamp() override;

 private:
  /// Records the call; returns the injected failure if there is one.
  Status enter(const std::string& op, std::string args);
  void leave(const std::string& op);
  // The changes behind the direct-access helpers, which the backend's own
  // operations share without moving the stamp's version.
  StudyId insert_study(std::string name, StudyId id = 0);
  void erase_study(StudyId study_id);
  TrialId insert_trial(StudyId study_id, TrialStateValues state = TrialStateValues::running());
  void mark_discarded(TrialId trial_id);

  bool apply_discard_;
  std::map<StudyId, PersistedStudy> studies_;
  std::map<TrialId, PersistedTrial> trials_;
  std::map<TrialId, std::string> discarded_at_;
  StudyId next_study_id_ = 1;
  TrialId next_trial_id_ = 1;
  int clock_ = 0;
  std::int64_t version_ = 0;
};

}  // namespace volmera::testing_support
