/*
 * Opens a SQLite study file and gives the read and write code the helpers it shares: error
 * messages tagged with the caller's line, a connection lock that reopens after fork(), and state
 * texts. Opening runs in a fixed order: new_with_option opens the file and records whether
 * `trials` has the discarded_at column, create_database optionally builds or upgrades the schema
 * inside one IMMEDIATE transaction and records the column again, and open_sqlite3_storage then
 * refuses apply_discard without that column. The open storage is then wrapped in CachedStorage.
 */
#include "volmera/storage/sqlite3_storage.hpp"

#include <sqlite3.h>

#include <utility>

#include "sqlite3_storage_impl.hpp"

namespace volmera {
namespace {

constexpr const char* kErrorFile = "volmera_storage/src/sqlite3";

using sqlite_detail::Connection;
using sqlite_detail::DbError;
using sqlite_detail::DbResult;

/// Whether `trials` has a column named exactly "discarded_at"; false when
/// the table does not exist (the pragma then yields no rows).
Result<bool> has_discarded_at_column(Connection& conn) {
  // Every failure of the probe, whether in prepare, step or column read, becomes one StorageError
  // carrying the database's own text after a common prefix.
  auto fail = [](const DbError& e) {
    return VOLMERA_MAKE_ERROR(ErrorKind::StorageError, str_cat("Failed to inspect trials schema: ", e.text));
  };
  auto stmt = conn.prepare("PRAGMA table_info(trials)");
  if (!stmt) return std::unexpected(fail(stmt.error()));
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(fail(row.error()));
    if (!*row) return false;
    // Column 1 of a table_info row is the column's name, and the comparison is exact and
    // case-sensitive.
    auto name = stmt->column_text(1);
    if (!name) return std::unexpected(fail(name.error()));
    if (*name == "discarded_at") return true;
  }
}

}  // namespace

// The script cannot change without breaking stored files: other tools read
// this schema, and the stored table definitions are compared as text.
const std::string_view kSQLite3SchemaScript =
    "CREATE TABLE IF NOT EXISTS studies (\n"
    "\tstudy_id INTEGER NOT NULL,\n"
    "\tstudy_name VARCHAR(512) NOT NULL,\n"
    "\tPRIMARY KEY (study_id)\n"
    ");\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS ix_studies_study_name ON studies (study_name);\n"
    "CREATE TABLE IF NOT EXISTS version_info (\n"
    "\tversion_info_id INTEGER NOT NULL,\n"
    "\tschema_version INTEGER,\n"
    "\tlibrary_version VARCHAR(256),\n"
    "\tPRIMARY KEY (version_info_id),\n"
    "\tCHECK (version_info_id=1)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS study_directions (\n"
    "\tstudy_direction_id INTEGER NOT NULL,\n"
    "\tdirection VARCHAR(8) NOT NULL,\n"
    "\tstudy_id INTEGER NOT NULL,\n"
    "\tobjective INTEGER NOT NULL,\n"
    "\tPRIMARY KEY (study_direction_id),\n"
    "\tUNIQUE (study_id, objective),\n"
    "\tFOREIGN KEY(study_id) REFERENCES studies (study_id)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS trials (\n"
    "\ttrial_id INTEGER NOT NULL,\n"
    "\tnumber INTEGER,\n"
    "\tstudy_id INTEGER,\n"
    "\tstate VARCHAR(8) NOT NULL,\n"
    "\tdatetime_start DATETIME,\n"
    "\tdatetime_complete DATETIME,\n"
    "\t-- Volmera-specific column; it is not part of Sorbell's SQLite schema.\n"
    "\t-- NULL means the trial is live. It hides the trial from reads and doubles as the\n"
    "\t-- synchronization cursor other processes use to pick up newly discarded trials.\n"
    "\t-- Stored as naive UTC, unlike datetime_start and datetime_complete above.\n"
    "\tdiscarded_at DATETIME,\n"
    "\tPRIMARY KEY (trial_id),\n"
    "\tFOREIGN KEY(study_id) REFERENCES studies (study_id)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS alembic_version (\n"
    "\tversion_num VARCHAR(32) NOT NULL,\n"
    "\tCONSTRAINT alembic_version_pkc PRIMARY KEY (version_num)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS trial_heartbeats (\n"
    "\ttrial_heartbeat_id INTEGER NOT NULL,\n"
    "\ttrial_id INTEGER NOT NULL,\n"
    "\theartbeat DATETIME NOT NULL,\n"
    "\tPRIMARY KEY (trial_heartbeat_id),\n"
    "\tUNIQUE (trial_id),\n"
    "\tFOREIGN KEY(trial_id) REFERENCES trials (trial_id)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS \"study_user_attributes\" (\n"
    "\tstudy_user_attribute_id INTEGER NOT NULL,\n"
    "\tstudy_id INTEGER,\n"
    "\t\"key\" VARCHAR(512),\n"
    "\tvalue_json TEXT,\n"
    "\tPRIMARY KEY (study_user_attribute_id),\n"
    "\tFOREIGN KEY(study_id) REFERENCES studies (study_id),\n"
    "\tUNIQUE (study_id, \"key\")\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS \"study_system_attributes\" (\n"
    "\tstudy_system_attribute_id INTEGER NOT NULL,\n"
    "\tstudy_id INTEGER,\n"
    "\t\"key\" VARCHAR(512),\n"
    "\tvalue_json TEXT,\n"
    "\tPRIMARY KEY (study_system_attribute_id),\n"
    "\tUNIQUE (study_id, \"key\"),\n"
    "\tFOREIGN KEY(study_id) REFERENCES studies (study_id)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS \"trial_user_attributes\" (\n"
    "\ttrial_user_attribute_id INTEGER NOT NULL,\n"
    "\ttrial_id INTEGER,\n"
    "\t\"key\" VARCHAR(512),\n"
    "\tvalue_json TEXT,\n"
    "\tPRIMARY KEY (trial_user_attribute_id),\n"
    "\tUNIQUE (trial_id, \"key\"),\n"
    "\tFOREIGN KEY(trial_id) REFERENCES trials (trial_id)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS \"trial_system_attributes\" (\n"
    "\ttrial_system_attribute_id INTEGER NOT NULL,\n"
    "\ttrial_id INTEGER,\n"
    "\t\"key\" VARCHAR(512),\n"
    "\tvalue_json TEXT,\n"
    "\tPRIMARY KEY (trial_system_attribute_id),\n"
    "\tFOREIGN KEY(trial_id) REFERENCES trials (trial_id),\n"
    "\tUNIQUE (trial_id, \"key\")\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS \"trial_params\" (\n"
    "\tparam_id INTEGER NOT NULL,\n"
    "\ttrial_id INTEGER,\n"
    "\tparam_name VARCHAR(512),\n"
    "\tparam_value FLOAT,\n"
    "\tdistribution_json TEXT,\n"
    "\tPRIMARY KEY (param_id),\n"
    "\tFOREIGN KEY(trial_id) REFERENCES trials (trial_id),\n"
    "\tUNIQUE (trial_id, param_name)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS \"trial_intermediate_values\" (\n"
    "\ttrial_intermediate_value_id INTEGER NOT NULL,\n"
    "\ttrial_id INTEGER NOT NULL,\n"
    "\tstep INTEGER NOT NULL,\n"
    "\tintermediate_value FLOAT,\n"
    "\tintermediate_value_type VARCHAR(7) NOT NULL,\n"
    "\tPRIMARY KEY (trial_intermediate_value_id),\n"
    "\tFOREIGN KEY(trial_id) REFERENCES trials (trial_id),\n"
    "\tUNIQUE (trial_id, step)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS \"trial_values\" (\n"
    "\ttrial_value_id INTEGER NOT NULL,\n"
    "\ttrial_id INTEGER NOT NULL,\n"
    "\tobjective INTEGER NOT NULL,\n"
    "\tvalue FLOAT,\n"
    "\tvalue_type VARCHAR(7) NOT NULL,\n"
    "\tPRIMARY KEY (trial_value_id),\n"
    "\tFOREIGN KEY(trial_id) REFERENCES trials (trial_id),\n"
    "\tUNIQUE (trial_id, objective)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS trials_study_id_key ON trials (study_id);\n"
    "-- This composite index is not included in Sorbell's SQLite schema. Volmera adds it\n"
    "-- to efficiently refresh trials by study and trial number.\n"
    "CREATE INDEX IF NOT EXISTS trials_study_id_number_key ON trials (study_id, number);\n"
    "-- This index is not included in Sorbell's SQLite schema either. Volmera adds it so that\n"
    "-- picking up trials discarded by other processes costs one range scan over the new entries\n"
    "-- instead of a scan over every discarded trial.\n"
    "CREATE INDEX IF NOT EXISTS trials_study_id_discarded_at_key ON trials (study_id, discarded_at);\n"
    "INSERT OR IGNORE INTO version_info (version_info_id, schema_version, library_version) VALUES (1, 12, '4.6.0.dev')";

namespace sqlite_detail {

// The message prefix here is the one naming_record looks for, so a column-reader failure built
// through query_failed can later have its record named.
Error query_failed(const DbError& error, std::uint32_t line) {
  return Error(ErrorKind::StorageError, str_cat("Database query failed: ", error.text),
               SourceLocation{kSqliteErrorFile, line});
}

Error naming_record(Error error, std::string_view kind, std::uint32_t id) {
  // The prefix of query_failed around a failure of a Statement column reader.
  static constexpr std::string_view kColumnFailure = "Database query failed: column ";
  // Only StorageErrors whose message starts with the column-failure prefix are changed; every
  // other error passes through as it came, with its location kept.
  if (error.kind() != ErrorKind::StorageError || !error.message().starts_with(kColumnFailure)) return error;
  const SourceLocation location = error.location();
  // For example, kind "trial" and id 7 append " (trial 7)" to the message, so a damaged row can be
  // found in the file.
  return Error(ErrorKind::StorageError, str_cat(std::move(error).take_message(), " (", kind, " ", id, ")"), location);
}

// The returned guard holds the connection's lock for as long as the caller keeps it, so every
// statement a caller prepares through it runs under that one lock.
Result<ConnectionGuard> lock_connection(SQLite3Storage::Impl& impl, std::uint32_t line) {
  auto guard = impl.conn.lock();
  // The lock failed: the error carries no message, only the caller's line passed in as `line`.
  if (!guard) return std::unexpected(Error(ErrorKind::StorageError, "", SourceLocation{kSqliteErrorFile, line}));
  // A connection inherited through fork() is the parent's; using it here
  // would corrupt the file.
  if (auto reopened = (*guard)->reopen_if_forked(); !reopened) {
    // A failed reopen is reported as a query failure at the caller's line, so the caller gets no
    // connection.
    return std::unexpected(query_failed(reopened.error(), line));
  }
  return std::move(*guard);
}

// These texts are the ones TrialReader::assemble parses back into states and get_n_trials binds
// into its IN list.
std::string_view state_text(TrialState state) {
  switch (state) {
    case TrialState::Running:
      return "RUNNING";
    case TrialState::Complete:
      return "COMPLETE";
    case TrialState::Pruned:
      return "PRUNED";
    case TrialState::Waiting:
      return "WAITING";
    case TrialState::Fail:
      return "FAIL";
  }
  // Reached only for a value outside the five enumerators, which is then treated as RUNNING.
  return "RUNNING";
}

// COMPLETE, PRUNED and FAIL are the finished states; RUNNING and WAITING are not.
bool is_finished_text(std::string_view text) { return text == "COMPLETE" || text == "PRUNED" || text == "FAIL"; }

}  // namespace sqlite_detail

// has_discarded_at reflects the schema at open time; create_database may later set it to true
// after adding the column.
SQLite3Storage::SQLite3Storage(std::unique_ptr<Impl> impl, bool has_discarded_at, bool apply_discard)
    : impl_(std::move(impl)), has_discarded_at_(has_discarded_at), apply_discard_(apply_discard) {}

SQLite3Storage::~SQLite3Storage() = default;

Result<std::unique_ptr<SQLite3Storage>> SQLite3Storage::new_with_option(std::string_view path, bool apply_discard,
                                                                         bool create_file) {
  // Refuse makes opening a missing file fail instead of creating an empty one.
  auto conn = Connection::open(path, create_file ? sqlite_detail::IfMissing::Create : sqlite_detail::IfMissing::Refuse);
  if (!conn) {
    return VOLMERA_ERROR(ErrorKind::StorageError,
                         str_cat("Failed to open ", sqlite_detail::printable_path(path), ": ", conn.error().text));
  }
  // A file with no `trials` table yields false here rather than an error, so a new, still empty
  // file can be opened and then created.
  VOLMERA_ASSIGN_OR_RETURN(const bool has_column, has_discarded_at_column(*conn));
  return std::unique_ptr<SQLite3Storage>(
      new SQLite3Storage(std::make_unique<Impl>(std::move(*conn)), has_column, apply_discard));
}

// The lock is taken directly rather than through lock_connection, so every failure carries its own
// initialization message.
Status SQLite3Storage::create_database() {
  auto guard = impl_->conn.lock();
  if (!guard) return VOLMERA_ERROR(ErrorKind::StorageError, "");
  Connection& conn = **guard;
  if (auto reopened = conn.reopen_if_forked(); !reopened) {
    return VOLMERA_ERROR(ErrorKind::StorageError,
                         str_cat("Failed to start database initialization: ", reopened.error().text));
  }
  // IMMEDIATE takes the write lock before the schema is inspected, so no other writer can change
  // the file between the check and the script.
  if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) {
    return VOLMERA_ERROR(ErrorKind::StorageError,
                         str_cat("Failed to start database initialization: ", begun.error().text));
  }
  // Every failure below rolls back, ignoring the rollback's own outcome.
  auto rollback = [&conn](Error error) -> Status {
    // The rollback's own failure is dropped, and the first error is the one returned.
    static_cast<void>(conn.exec("ROLLBACK"));
    return std::unexpected(std::move(error));
  };
  auto failed = [](const char* what, const DbError& e) {
    return VOLMERA_MAKE_ERROR(ErrorKind::StorageError, str_cat(what, e.text));
  };

  bool schema_exists = false;
  {
    // The presence of version_info decides whether the whole script runs; a file whose schema
    // already exists skips it and gets only the additions below.
    auto stmt = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'version_info'");
    if (!stmt) return rollback(failed("Failed to inspect database schema: ", stmt.error()));
    auto row = stmt->step();
    if (!row) return rollback(failed("Failed to inspect database schema: ", row.error()));
    schema_exists = *row;
  }
  if (!schema_exists) {
    const std::string script(kSQLite3SchemaScript);
    if (auto created = conn.exec(script.c_str()); !created) {
      return rollback(failed("Failed to create database: ", created.error()));
    }
  }
  // Created on every run, because a file whose schema already existed may lack this index; IF NOT
  // EXISTS makes the repeat harmless.
  if (auto index = conn.exec("CREATE INDEX IF NOT EXISTS trials_study_id_number_key ON trials (study_id, number)");
      !index) {
    return rollback(failed("Failed to create trial lookup index: ", index.error()));
  }
  auto has_column = has_discarded_at_column(conn);
  if (!has_column) return rollback(std::move(has_column).error());
  if (!*has_column) {
    // The added column is nullable, so every existing trial reads as live (NULL discarded_at).
    if (auto added = conn.exec("ALTER TABLE trials ADD COLUMN discarded_at DATETIME"); !added) {
      return rollback(failed("Failed to add the discarded_at column: ", added.error()));
    }
  }
  if (auto index = conn.exec(
          "CREATE INDEX IF NOT EXISTS trials_study_id_discarded_at_key ON trials (study_id, discarded_at)");
      !index) {
    return rollback(failed("Failed to create discard lookup index: ", index.error()));
  }
  if (auto committed = conn.exec("COMMIT"); !committed) {
    // The connection may still be inside the transaction; leave none open.
    if (!conn.autocommit()) static_cast<void>(conn.exec("ROLLBACK"));
    return VOLMERA_ERROR(ErrorKind::StorageError,
                         str_cat("Failed to commit database initialization: ", committed.error().text));
  }
  // Probed again after the commit so the flag matches the file as committed; the atomic store lets
  // calls on other threads see the new column.
  VOLMERA_ASSIGN_OR_RETURN(const bool now_has_column, has_discarded_at_column(conn));
  has_discarded_at_.store(now_has_column, std::memory_order_release);
  return {};
}

// Reports StudyNotFound for an id with no studies row, so that callers such as get_n_trials can
// tell an unknown study from one with zero trials.
Status SQLite3Storage::validate_study_id(StudyId study_id) {
  VOLMERA_ASSIGN_OR_RETURN(auto guard, sqlite_detail::lock_connection(*impl_, __LINE__));
  VOLMERA_DB_ASSIGN_OR_RETURN(auto stmt, guard->prepare("SELECT study_id FROM studies WHERE study_id = ?"));
  VOLMERA_DB_TRY(stmt.bind(1, static_cast<std::int64_t>(study_id)));
  VOLMERA_DB_ASSIGN_OR_RETURN(const bool found, stmt.step());
  if (!found) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  return {};
}

std::expected<std::unique_ptr<Storage>, SQLite3OpenError> open_sqlite3_storage(std::string_view path,
                                                                              bool create_database,
                                                                              bool apply_discard) {
  // The file is created only when the database is to be created, so opening a missing path without
  // create_database fails at the Open step.
  auto backend = SQLite3Storage::new_with_option(path, apply_discard, /*create_file=*/create_database);
  if (!backend) return std::unexpected(SQLite3OpenError{SQLite3OpenStep::Open, std::move(backend).error()});
  if (create_database) {
    if (auto created = (*backend)->create_database(); !created) {
      return std::unexpected(SQLite3OpenError{SQLite3OpenStep::CreateDatabase, std::move(created).error()});
    }
  }
  // With apply_discard, reads filter on discarded_at, so the column must exist either from the
  // file itself or from create_database above.
  if (apply_discard && !(*backend)->has_discarded_at()) {
    return std::unexpected(SQLite3OpenError{
        SQLite3OpenStep::ApplyDiscard,
        VOLMERA_MAKE_ERROR(ErrorKind::StorageError,
                           "apply_discard requires the Volmera-specific `discarded_at` column on the trials table. "
                           "Open the database with create_database enabled to add it.")});
  }
  // The caller receives the SQLite storage inside CachedStorage, which takes ownership of it.
  return std::make_unique<CachedStorage>(std::move(*backend));
}

}  // namespace volmera
