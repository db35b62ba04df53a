// JournalStorage: the Storage whose data live only in an append-only journal
// of records shared by processes, and the opener of a journal file.
//
//   auto opened = open_journal_file_storage("study.log", /*apply_discard=*/false);
//   if (!opened) ... opened.error().step, opened.error().error ...
//   SharedStorage storage = std::make_shared<RwLock<Storage>>(std::move(*opened));
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "volmera/core/error.hpp"
#include "volmera/core/storage.hpp"
#include "volmera/storage/journal_file.hpp"
#include "volmera/storage/journal_format.hpp"

namespace volmera::journal {

class JournalReplayState;

/// Every change is appended as records; every answer comes from the state
/// rebuilt by replaying the journal in file order, the same in every process
/// that reads the same file with the same `apply_discard`. Operations catch
/// up with records appended by other processes before (reads and checked
/// writes) and after (every write) they run.
///
/// A record that no longer applies (its study is gone, its trial finished or
/// discarded, its study name taken) changes nothing. It fails only the
/// operation of the worker that wrote it (worker id = prefix of this storage
/// and the writing thread's number); every other worker skips it silently.
/// A record of another worker that fails (its fields cannot be decoded, its
/// trial was discarded here) is skipped too, with a warning (`warn_once`)
/// naming the file, the line and the reason: what it carried is lost here.
///
/// No lock of its own: callers hold the SharedStorage write lock for every
/// operation except get_cached_trial and may_omit_trials (read lock).
class JournalStorage final : public Storage {
 public:
  /// Replays the whole journal; its error is returned when that fails.
  static Result<std::unique_ptr<JournalStorage>> new_with_options(std::unique_ptr<JournalBackend> backend,
                                                                  bool apply_discard);
  ~JournalStorage() override;
  JournalStorage(const JournalStorage&) = delete;
  JournalStorage& operator=(const JournalStorage&) = delete;

  /// Catches up with the journal; the first error of this worker's own
  /// records, or the backend's error.
  Status sync_with_backend();
  /// Appends one record of this worker.
  Status write_log(std::int32_t op_code, JournalFields fields);
  /// The number of records replayed so far.
  std::uint64_t applied_log_count() const;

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
  Status set_study_attrs(StudyId study_id, AttrMap attrs, bool no_overwrite) override;
  Status set_trial_attrs(TrialId trial_id, AttrMap attrs, bool no_overwrite) override;
  Result<SearchSpace> get_joint_search_space(StudyId study_id) override;
  Result<std::uint32_t> get_n_trials(StudyId study_id, const std::optional<std::vector<TrialState>>& states) override;
  Status discard_trials(const std::vector<TrialId>& trial_ids) override;
  bool may_omit_trials() const override;
  /// Appends wait for the lock link and sync the file.
  bool may_wait_for_files() const override { return true; }

 private:
  JournalStorage(std::unique_ptr<JournalBackend> backend, bool apply_discard);
  /// The worker id of the calling thread; a process made by fork() gets a
  /// prefix of its own, so parent and child never take each other's records.
  std::string current_worker_id();
  Status append(std::vector<JournalLog> logs);
  /// Reports a record of another worker that failed and is skipped.
  void warn_skipped(std::uint64_t number, const JournalLog& log, const Error& error) const;
  Result<const PersistedTrial*> created_trial(StudyId study_id);
  /// The user and the system attribute records of a study or trial write.
  Status write_attr_records(std::string_view id_field, std::uint32_t id, std::int32_t user_op,
                            std::int32_t system_op, const AttrMap& attrs);

  std::unique_ptr<JournalReplayState> state_;
  std::unique_ptr<JournalBackend> backend_;
  std::string worker_prefix_;
  long prefix_pid_;
};

/// Which step of opening a journal file failed.
enum class JournalOpenStep : std::uint8_t { CreateFile, Replay };
struct JournalOpenError {
  JournalOpenStep step;
  Error error;
};

/// Makes the file when missing, then a JournalStorage over it (replayed in full).
std::expected<std::unique_ptr<Storage>, JournalOpenError> open_journal_file_storage(const std::string& path,
                                                                                    bool apply_discard);

}  // namespace volmera::journal
