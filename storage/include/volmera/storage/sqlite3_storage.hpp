// SQLite3Storage: the cache backend that keeps studies and trials in one
// SQLite database file, and open_sqlite3_storage, which opens such a file
// as a ready Storage.
//
//   auto storage = open_sqlite3_storage("study.db");  // schema created when missing
//   if (!storage) return storage.error().error;
//   SharedStorage shared = std::make_shared<RwLock<Storage>>(std::move(*storage));
//
// The file follows a relational schema (version 12) shared with other tools,
// with one added column (`trials.discarded_at`) and two added indexes. The
// schema and every column encoding cannot change without breaking stored
// files.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "volmera/core/error.hpp"
#include "volmera/core/storage.hpp"
#include "volmera/storage/cached_storage.hpp"

namespace volmera {

/// The schema script run by SQLite3Storage::create_database. Every statement
/// is an "IF NOT EXISTS" form, so it completes a partial schema.
extern const std::string_view kSQLite3SchemaScript;

/// One database file under a CachedStorage.
///
/// Holds one connection behind a mutex: every operation takes it for its
/// whole duration (a poisoned mutex is a StorageError with an empty
/// message). Between processes SQLite's locks decide, with a busy time-out
/// of 5000 ms; operations that read and then write run in "BEGIN IMMEDIATE"
/// transactions, so their checks cannot interleave with another writer, and
/// operations that write several rows write all of them or none.
///
/// A process made by fork() never uses its parent's connection: the first
/// operation in the child opens its own.
class SQLite3Storage final : public CachedStorageBackend {
 public:
  /// Opens the file at `path`; "file:" URIs are accepted. A missing file is
  /// created empty, or with `create_file` false refused ("Failed to open
  /// {path}: no such file") and nothing is created. Does not create the
  /// schema. Errors: "Failed to open {path}: {why}" and "Failed to inspect
  /// trials schema: {why}".
  static Result<std::unique_ptr<SQLite3Storage>> new_with_option(std::string_view path, bool apply_discard,
                                                                bool create_file = true);

  ~SQLite3Storage() override;
  SQLite3Storage(const SQLite3Storage&) = delete;
  SQLite3Storage& operator=(const SQLite3Storage&) = delete;

  /// Creates or completes the schema in one transaction: the full script on
  /// a file without `version_info`, else only the lookup index, the
  /// `discarded_at` column when missing and its index. A second call changes
  /// nothing. A failure rolls back and leaves the file as it was.
  Status create_database();
  /// Whether the trials table has the `discarded_at` column.
  bool has_discarded_at() const { return has_discarded_at_.load(std::memory_order_acquire); }
  /// StudyNotFound (empty message) unless the study is stored.
  Status validate_study_id(StudyId study_id);

  // CachedStorageBackend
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
  bool apply_discard() override { return apply_discard_; }
  Status discard_trials(const std::vector<TrialId>& trial_ids) override;
  Result<DiscardedTrialsDiff> get_discarded_trials_diff(StudyId study_id,
                                                         const std::optional<std::string>& cursor) override;
  Result<std::vector<PersistedTrial>> get_trials_diff(StudyId study_id, std::span<const TrialNumber> numbers,
                                                       std::int32_t last_number) override;
  Result<std::uint32_t> get_n_trials(StudyId study_id, const std::optional<std::vector<TrialState>>& states) override;
  /// The connection's "PRAGMA data_version", which changes only when another
  /// connection commits; none when it cannot be read.
  std::optional<ChangeStamp> change_stamp() override;
  /// Row ids of the newest study or trial are given out again after a
  /// delete (the schema has no AUTOINCREMENT), so the cache checks the ids
  /// of every write against what it knows of them, in the write's own
  /// immediate transaction.
  Status check_study(StudyId study_id, std::string_view name) override;
  Status check_trial(TrialId trial_id, StudyId study_id, TrialNumber number,
                     std::optional<std::string_view> study_name) override;
  /// One "BEGIN IMMEDIATE" transaction around `body`: the transactions of
  /// the calls inside join it. In the default journal mode every read lock
  /// of one process delays the commits of all others, so reading under the
  /// write lock about to be taken anyway shortens everyone's waits. The
  /// calls inside must come from the thread that runs `body` (CachedStorage
  /// runs it under its storage lock); a call inside another one joins it.
  Status run_as_one_write(const std::function<Status()>& body) override;
  /// Other connections' locks are waited for (the busy time-out) and
  /// commits sync the file.
  bool may_wait_for_files() const override { return true; }

 /// The guarded connection; opaque outside the storage's own sources.
  struct Impl;

 private:
  SQLite3Storage(std::unique_ptr<Impl> impl, bool has_discarded_at, bool apply_discard);

  std::unique_ptr<Impl> impl_;
  std::atomic<bool> has_discarded_at_;
  bool apply_discard_;
};

/// The step of open_sqlite3_storage that failed.
enum class SQLite3OpenStep : std::uint8_t {
  /// Opening the file (SQLite3Storage::new_with_option).
  Open,
  /// Creating or completing the schema (SQLite3Storage::create_database).
  CreateDatabase,
  /// apply_discard asked for on a file without the `discarded_at` column.
  ApplyDiscard,
};

struct SQLite3OpenError {
  SQLite3OpenStep step;
  Error error;
};

/// Opens an SQLite file as a Storage: a CachedStorage over SQLite3Storage.
/// With `create_database`, the file is created when missing and its schema
/// created or completed first; without it, a missing file is refused at once
/// (step Open) and nothing is created. With
/// `apply_discard`, the file must have the `discarded_at` column (it has one
/// after create_database), else the error is a StorageError "apply_discard
/// requires the Volmera-specific `discarded_at` column on the trials table.
/// Open the database with create_database enabled to add it.". The failing
/// step comes with the error so that callers can word their own message.
std::expected<std::unique_ptr<Storage>, SQLite3OpenError> open_sqlite3_storage(std::string_view path,
                                                                              bool create_database = true,
                                                                              bool apply_discard = false);

}  // namespace volmera
