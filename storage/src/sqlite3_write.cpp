// The write operations of SQLite3Storage.
//
// Every operation that reads before it writes, or writes more than one row,
// runs in one "BEGIN IMMEDIATE" transaction: the write lock is taken before
// the first read, so checks cannot interleave with another process's writer,
// and a process killed halfway leaves all of the operation or none of it.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "sqlite3_storage_impl.hpp"
#include "volmera/core/datetime.hpp"
#include "volmera/storage/distribution_json.hpp"
#include "volmera/storage/sqlite3_storage.hpp"

namespace volmera {
namespace {

constexpr const char* kErrorFile = "volmera_storage/src/sqlite3";

using sqlite_detail::Connection;
using sqlite_detail::DbError;
using sqlite_detail::DbResult;
using sqlite_detail::Statement;
using sqlite_detail::Transaction;

// Any direction other than Maximize is stored as "MINIMIZE"; the text goes into
// study_directions.direction.
std::string_view direction_text(Direction direction) {
  return direction == Direction::Maximize ? "MAXIMIZE" : "MINIMIZE";
}

/// How many rows of `columns` parameters one statement may carry.
std::size_t rows_per_statement(const Connection& conn, std::size_t columns) {
  // The connection's variable limit is raised to at least 1, so a zero or negative report still
  // gives a usable count.
  const auto limit = static_cast<std::size_t>(std::max(conn.variable_limit(), 1));
  // Integer division gives whole rows only. For example, a limit of 999 with 3 columns gives 333
  // rows per statement, and a column count above the limit still gives 1 row. Callers here pass 1,
  // 3 or 4 columns.
  return std::max<std::size_t>(1, limit / columns);
}

/// "(?, ?, ?), (?, ?, ?)" for `rows` rows of `columns` parameters.
std::string placeholders(std::size_t rows, std::size_t columns) {
  // One row's group is built once and then repeated. For example, rows 2 and columns 3 give "(?,
  // ?, ?), (?, ?, ?)". The chunking callers always pass at least one row, because they only call
  // this while begin < end.
  std::string row = "(";
  for (std::size_t c = 0; c < columns; ++c) row += c == 0 ? "?" : ", ?";
  row += ")";
  std::string out;
  for (std::size_t r = 0; r < rows; ++r) {
    if (r > 0) out += ", ";
    out += row;
  }
  return out;
}

/// The stored state of a trial, read inside the caller's transaction.
/// TrialNotFound when the trial is not stored.
Result<std::string> stored_state(Connection& conn, TrialId trial_id) {
  // The statement is prepared on every call. The caller's transaction keeps the result valid until
  // its write.
  VOLMERA_DB_ASSIGN_OR_RETURN(Statement stmt, conn.prepare("SELECT state FROM trials WHERE trial_id = ?"));
  VOLMERA_DB_TRY(stmt.bind(1, static_cast<std::int64_t>(trial_id)));
  VOLMERA_DB_ASSIGN_OR_RETURN(const bool found, stmt.step());
  // A missing trial gives TrialNotFound with an empty message, which callers pass on unchanged.
  if (!found) return VOLMERA_ERROR(ErrorKind::TrialNotFound, "");
  auto state = stmt.column_text(0);
  // A state cell that cannot be read as text is reported as a column failure that names the trial,
  // e.g. "trial 3".
  if (!state) return std::unexpected(sqlite_detail::record_column_failed(state.error(), "trial", trial_id, __LINE__));
  return std::move(*state);
}

/// Refuses state values that could not be stored and read back.
Status check_state_values(TrialId trial_id, const TrialStateValues& state) {
  // Only COMPLETE states carry objective values to check. Every other state passes whatever it
  // holds.
  if (!state.is_complete()) return {};
  // A completed trial needs at least one objective value, since the values are what later reads of
  // a COMPLETE trial return.
  if (state.values().empty()) {
    return VOLMERA_ERROR(ErrorKind::InvalidObjectiveValues,
                         str_cat("Cannot complete trial ", trial_id, " without objective values"));
  }
  // SQLite stores NaN as NULL, and a NULL objective value fails every later
  // read of the study.
  if (std::any_of(state.values().begin(), state.values().end(), [](double v) { return std::isnan(v); })) {
    return VOLMERA_ERROR(ErrorKind::InvalidObjectiveValues,
                         str_cat("Cannot complete trial ", trial_id, " with a NaN objective value"));
  }
  return {};
}

/// Inserts a RUNNING trial numbered after every trial of the study. Runs in
/// the caller's immediate transaction, which makes the numbering safe.
Result<PersistedTrial> insert_trial(Connection& conn, StudyId study_id) {
  // The study id widens to int64 because the statement binds take that type. The same value serves
  // the existence check and the insert.
  const auto study = static_cast<std::int64_t>(study_id);
  {
    // The study must exist before any trial row is inserted, so a bad id gives StudyNotFound
    // instead of a database failure.
    VOLMERA_DB_ASSIGN_OR_RETURN(Statement stmt, conn.prepare("SELECT study_id FROM studies WHERE study_id = ?"));
    VOLMERA_DB_TRY(stmt.bind(1, study));
    VOLMERA_DB_ASSIGN_OR_RETURN(const bool found, stmt.step());
    if (!found) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  }
  // One timestamp is taken and stored as the new trial's start time.
  const std::string now = now_naive_utc();
  {
    // The number goes in as NULL because it depends on the row id, which is only known after the
    // insert.
    VOLMERA_DB_ASSIGN_OR_RETURN(Statement stmt,
                                conn.prepare("INSERT INTO trials (number, study_id, state, datetime_start, "
                                             "datetime_complete) VALUES (NULL, ?, ?, ?, NULL)"));
    VOLMERA_DB_TRY(stmt.bind(1, study));
    VOLMERA_DB_TRY(stmt.bind(2, std::string_view("RUNNING")));
    VOLMERA_DB_TRY(stmt.bind(3, std::string_view(now)));
    VOLMERA_DB_TRY(stmt.run());
  }
  // The row id of the insert just run on this connection becomes the trial id.
  const std::int64_t row_id = conn.last_insert_rowid();
  // TrialId is narrower than SQLite's 64-bit row id. A row id outside its range would be truncated
  // by the cast, so it is refused here.
  if (row_id < 0 || row_id > static_cast<std::int64_t>(std::numeric_limits<TrialId>::max())) {
    return VOLMERA_ERROR(ErrorKind::StorageError,
                         str_cat("Database query failed: trial id ", row_id, " is out of the unsigned 32-bit range"));
  }
  const auto trial_id = static_cast<TrialId>(row_id);
  TrialNumber number = 0;
  {
    // The number counts the study's trials with a smaller id. For example, if the study holds
    // trials 4 and 9 and the new row id is 12, the number is 2. The caller's immediate transaction
    // keeps other writers from inserting between this count and the update.
    VOLMERA_DB_ASSIGN_OR_RETURN(Statement stmt,
                                conn.prepare("SELECT COUNT(trial_id) FROM trials WHERE study_id = ? AND trial_id < ?"));
    VOLMERA_DB_TRY(stmt.bind(1, study));
    VOLMERA_DB_TRY(stmt.bind(2, row_id));
    // An aggregate COUNT always returns one row, so the step's found flag is not checked.
    VOLMERA_DB_TRY(stmt.step());
    VOLMERA_DB_ASSIGN_OR_RETURN(number, stmt.column_u32(0));
  }
  {
    VOLMERA_DB_ASSIGN_OR_RETURN(Statement stmt, conn.prepare("UPDATE trials SET number = ? WHERE trial_id = ?"));
    VOLMERA_DB_TRY(stmt.bind(1, static_cast<std::int64_t>(number)));
    VOLMERA_DB_TRY(stmt.bind(2, row_id));
    VOLMERA_DB_TRY(stmt.run());
  }
  PersistedTrial trial = PersistedTrial::make(trial_id, study_id, number);
  {
    // The start time is read back from the row, so the returned trial carries the same text that
    // later reads of the database return.
    VOLMERA_DB_ASSIGN_OR_RETURN(Statement stmt, conn.prepare("SELECT datetime_start FROM trials WHERE trial_id = ?"));
    VOLMERA_DB_TRY(stmt.bind(1, row_id));
    VOLMERA_DB_TRY(stmt.step());
    VOLMERA_DB_ASSIGN_OR_RETURN(std::string start, stmt.column_text(0));
    trial.datetime_start = std::move(start);
  }
  return trial;
}

/// Writes one parameter of a trial of `study_id`, its categorical labels
/// taken from the study's label attributes.
Status write_param(Connection& conn, StudyId study_id, TrialId trial_id, std::string_view name,
                   const Distribution& distribution, double value) {
  // The NaN check comes first, before any label lookup or JSON encoding is done.
  if (std::isnan(value)) {
    // Stored as NULL, it would fail every later read of the study.
    return VOLMERA_ERROR(ErrorKind::StorageError, str_cat("Cannot store NaN as the value of parameter '", name, "'"));
  }
  // The labels stay empty unless the distribution is categorical with at least one choice.
  std::optional<std::vector<CategoryLabel>> labels;
  if (const auto* categorical = distribution.as_categorical(); categorical != nullptr && categorical->cardinality > 0) {
    // Only the study's system attributes whose key starts with "category_labels:" are read.
    // get_category_labels then picks from them by parameter name and cardinality.
    VOLMERA_DB_ASSIGN_OR_RETURN(Statement stmt,
                                conn.prepare("SELECT key, value_json FROM study_system_attributes WHERE study_id = ? "
                                             "AND key LIKE 'category_labels:%'"));
    VOLMERA_DB_TRY(stmt.bind(1, static_cast<std::int64_t>(study_id)));
    AttrMap attrs;
    while (true) {
      VOLMERA_DB_ASSIGN_OR_RETURN(const bool row, stmt.step());
      if (!row) break;
      auto key = stmt.column_text(0);
      // If the key column failed, `text` takes the key's error, so one check covers both columns.
      auto text = key ? stmt.column_text(1) : key;
      if (!text) {
        return std::unexpected(sqlite_detail::record_column_failed(text.error(), "study", study_id, __LINE__));
      }
      // The keys are stored as system keys, matching the table they came from.
      attrs.insert_or_assign(AttrKey::system(*key), std::move(*text));
    }
    labels = get_category_labels(attrs, name, categorical->cardinality);
  }
  // The JSON encoding of the distribution can fail on its own; its error is returned unchanged,
  // not as a query failure.
  VOLMERA_ASSIGN_OR_RETURN(const std::string json, distribution_to_json(distribution, labels));
  // The upsert lets a parameter of the same name on the same trial be written again. The later
  // call replaces both the value and the distribution.
  VOLMERA_DB_ASSIGN_OR_RETURN(
      Statement stmt,
      conn.prepare("INSERT INTO trial_params (trial_id, param_name, param_value, distribution_json) VALUES (?, ?, ?, ?) "
                   "ON CONFLICT(trial_id, param_name) DO UPDATE SET param_value=excluded.param_value, "
                   "distribution_json=excluded.distribution_json"));
  VOLMERA_DB_TRY(stmt.bind(1, static_cast<std::int64_t>(trial_id)));
  VOLMERA_DB_TRY(stmt.bind(2, name));
  VOLMERA_DB_TRY(stmt.bind(3, value));
  VOLMERA_DB_TRY(stmt.bind(4, std::string_view(json)));
  VOLMERA_DB_TRY(stmt.run());
  return {};
}

/// Stores the state and values of an unfinished trial (checked by the caller).
Status write_state(Connection& conn, TrialId trial_id, const TrialStateValues& state) {
  const auto id = static_cast<std::int64_t>(trial_id);
  // Objective values are written only for COMPLETE states. The values were checked before this
  // point: they are not empty and hold no NaN.
  if (state.is_complete()) {
    const auto& values = state.values();
    // Each row binds only its value; the trial id and objective index are written into the SQL
    // text as numbers. So the chunk is the whole variable limit. For example, with a limit of 999,
    // 2500 values take three statements of 999, 999 and 502 rows.
    const std::size_t chunk = rows_per_statement(conn, 1);
    for (std::size_t begin = 0; begin < values.size(); begin += chunk) {
      const std::size_t end = std::min(values.size(), begin + chunk);
      std::string rows;
      for (std::size_t i = begin; i < end; ++i) {
        if (i > begin) rows += ", ";
        // The objective index is the value's position in the vector, so objective 0 is the first
        // value.
        rows += str_cat("(", trial_id, ", ", i, ", ?, 'FINITE')");
      }
      VOLMERA_DB_ASSIGN_OR_RETURN(
          Statement stmt,
          conn.prepare(str_cat("INSERT INTO trial_values (trial_id, objective, value, value_type) VALUES ", rows,
                               " ON CONFLICT(trial_id, objective) DO UPDATE SET value=excluded.value, "
                               "value_type=excluded.value_type")));
      // Bind indexes start again at 1 in each chunk: value i goes to parameter i - begin + 1.
      for (std::size_t i = begin; i < end; ++i) VOLMERA_DB_TRY(stmt.bind(static_cast<int>(i - begin) + 1, values[i]));
      VOLMERA_DB_TRY(stmt.run());
    }
  }
  // Finished states also stamp the completion time with the current time.
  if (state.is_finished()) {
    VOLMERA_DB_ASSIGN_OR_RETURN(
        Statement stmt, conn.prepare("UPDATE trials SET state = ?, datetime_complete = ? WHERE trial_id = ?"));
    VOLMERA_DB_TRY(stmt.bind(1, sqlite_detail::state_text(state.state())));
    VOLMERA_DB_TRY(stmt.bind(2, std::string_view(now_naive_utc())));
    VOLMERA_DB_TRY(stmt.bind(3, id));
    VOLMERA_DB_TRY(stmt.run());
  } else if (state.state() == TrialState::Running) {
    // A queued trial made without a start time starts when it runs.
    VOLMERA_DB_ASSIGN_OR_RETURN(Statement stmt,
                                conn.prepare("UPDATE trials SET state = ?, datetime_complete = NULL, datetime_start = "
                                             "COALESCE(datetime_start, ?) WHERE trial_id = ?"));
    VOLMERA_DB_TRY(stmt.bind(1, sqlite_detail::state_text(state.state())));
    VOLMERA_DB_TRY(stmt.bind(2, std::string_view(now_naive_utc())));
    VOLMERA_DB_TRY(stmt.bind(3, id));
    VOLMERA_DB_TRY(stmt.run());
  } else {
    // Any other state, such as a waiting one, clears the completion time and leaves the start time
    // as it is.
    VOLMERA_DB_ASSIGN_OR_RETURN(
        Statement stmt, conn.prepare("UPDATE trials SET state = ?, datetime_complete = NULL WHERE trial_id = ?"));
    VOLMERA_DB_TRY(stmt.bind(1, sqlite_detail::state_text(state.state())));
    VOLMERA_DB_TRY(stmt.bind(2, id));
    VOLMERA_DB_TRY(stmt.run());
  }
  return {};
}

// Intermediate values are upserted, so a step that is already stored takes the new value. Steps
// not in the map stay as they are.
Status write_intermediate(Connection& conn, TrialId trial_id, const std::map<std::uint32_t, double>& values) {
  // The map is copied into a vector so that chunks can be addressed by index. The order stays
  // ascending by step.
  const std::vector<std::pair<std::uint32_t, double>> entries(values.begin(), values.end());
  // Each row binds four parameters: the trial id, the step, the value and the value type.
  const std::size_t chunk = rows_per_statement(conn, 4);
  for (std::size_t begin = 0; begin < entries.size(); begin += chunk) {
    const std::size_t end = std::min(entries.size(), begin + chunk);
    VOLMERA_DB_ASSIGN_OR_RETURN(
        Statement stmt,
        conn.prepare(str_cat("INSERT INTO trial_intermediate_values (trial_id, step, intermediate_value, "
                             "intermediate_value_type) VALUES ",
                             placeholders(end - begin, 4),
                             " ON CONFLICT(trial_id, step) DO UPDATE SET intermediate_value=excluded.intermediate_value, "
                             "intermediate_value_type=excluded.intermediate_value_type")));
    int index = 1;
    for (std::size_t n = begin; n < end; ++n) {
      const auto [step, value] = entries[n];
      VOLMERA_DB_TRY(stmt.bind(index++, static_cast<std::int64_t>(trial_id)));
      VOLMERA_DB_TRY(stmt.bind(index++, static_cast<std::int64_t>(step)));
      // Finite values are stored as they are, with type FINITE. Values that are not finite are
      // stored as NULL with a type text, so NaN and infinities can be read back.
      if (std::isfinite(value)) {
        VOLMERA_DB_TRY(stmt.bind(index++, value));
        VOLMERA_DB_TRY(stmt.bind(index++, std::string_view("FINITE")));
      } else {
        VOLMERA_DB_TRY(stmt.bind_null(index++));
        // For example, negative infinity is stored with type "INF_NEG", positive infinity with
        // "INF_POS" and NaN with "NAN".
        const std::string_view type = std::isnan(value) ? "NAN" : (value > 0 ? "INF_POS" : "INF_NEG");
        VOLMERA_DB_TRY(stmt.bind(index++, type));
      }
    }
    VOLMERA_DB_TRY(stmt.run());
  }
  return {};
}

/// The attribute tables of studies or of trials.
struct AttrTables {
  const char* user_insert;
  const char* system_insert;
  // Appended only when overwriting is allowed. The ON CONFLICT target implies a unique index on
  // the owner and key, so an insert without this clause fails with a constraint error when the key
  // is already stored.
  const char* upsert_clause;
};

constexpr AttrTables kStudyAttrTables{
    "INSERT INTO study_user_attributes (study_id, key, value_json) VALUES ",
    "INSERT INTO study_system_attributes (study_id, key, value_json) VALUES ",
    " ON CONFLICT(study_id, key) DO UPDATE SET value_json=excluded.value_json"};

constexpr AttrTables kTrialAttrTables{
    "INSERT INTO trial_user_attributes (trial_id, key, value_json) VALUES ",
    "INSERT INTO trial_system_attributes (trial_id, key, value_json) VALUES ",
    " ON CONFLICT(trial_id, key) DO UPDATE SET value_json=excluded.value_json"};

/// Inserts attribute rows inside the caller's transaction. A refused insert
/// is AttrOverwriteNotAllowed only when `no_overwrite` is set and SQLite
/// reported a constraint; a busy database or any other failure is
/// "Database query failed".
Status insert_attrs(Connection& conn, const char* insert, const char* upsert_clause, std::int64_t owner_id,
                    const std::vector<std::pair<std::string_view, const std::string*>>& entries, bool no_overwrite) {
  // Every failure in the loop goes through this mapping, including failures to prepare or bind,
  // not just failures to run.
  auto refused = [no_overwrite](const DbError& e) {
    if (no_overwrite && e.is_constraint()) return VOLMERA_MAKE_ERROR(ErrorKind::AttrOverwriteNotAllowed, "");
    return VOLMERA_MAKE_ERROR(ErrorKind::StorageError, "Database query failed");
  };
  // Three parameters per row: the owner id, the key and the JSON value.
  const std::size_t chunk = rows_per_statement(conn, 3);
  for (std::size_t begin = 0; begin < entries.size(); begin += chunk) {
    const std::size_t end = std::min(entries.size(), begin + chunk);
    std::string sql = str_cat(insert, placeholders(end - begin, 3));
    // Without the upsert clause, an existing key makes the statement fail with a constraint error.
    // That error becomes AttrOverwriteNotAllowed.
    if (!no_overwrite) sql += upsert_clause;
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(refused(stmt.error()));
    int index = 1;
    for (std::size_t n = begin; n < end; ++n) {
      if (auto b = stmt->bind(index++, owner_id); !b) return std::unexpected(refused(b.error()));
      if (auto b = stmt->bind(index++, entries[n].first); !b) return std::unexpected(refused(b.error()));
      if (auto b = stmt->bind(index++, std::string_view(*entries[n].second)); !b) {
        return std::unexpected(refused(b.error()));
      }
    }
    if (auto ran = stmt->run(); !ran) return std::unexpected(refused(ran.error()));
  }
  return {};
}

/// Writes an attribute map: user entries, then system entries.
Status write_attrs(Connection& conn, const AttrTables& tables, std::int64_t owner_id, const AttrMap& attrs,
                   bool no_overwrite) {
  // The entries point into `attrs`, which must outlive the inserts below.
  std::vector<std::pair<std::string_view, const std::string*>> user;
  std::vector<std::pair<std::string_view, const std::string*>> system;
  // Each key is sorted by its kind; only its text is written, because the table already says user
  // or system.
  for (const auto& [key, value] : attrs) (key.is_user() ? user : system).emplace_back(key.text(), &value);
  if (!user.empty()) VOLMERA_TRY(insert_attrs(conn, tables.user_insert, tables.upsert_clause, owner_id, user, no_overwrite));
  if (!system.empty()) {
    VOLMERA_TRY(insert_attrs(conn, tables.system_insert, tables.upsert_clause, owner_id, system, no_overwrite));
  }
  return {};
}

/// set_study_attrs and set_trial_attrs after their checks: one transaction.
Status write_attrs_transaction(Connection& conn, const AttrTables& tables, std::int64_t owner_id, const AttrMap& attrs,
                               bool no_overwrite) {
  // The body only inserts, with no read before its writes. SQLite takes the write lock of a
  // deferred transaction at its first insert.
  VOLMERA_DB_ASSIGN_OR_RETURN(Transaction txn, Transaction::begin(conn, "BEGIN DEFERRED"));
  VOLMERA_TRY(write_attrs(conn, tables, owner_id, attrs, no_overwrite));
  VOLMERA_DB_TRY(txn.commit());
  return {};
}

}  // namespace

Result<PersistedStudy> SQLite3Storage::create_new_study(std::string name, std::vector<Direction> directions) {
  VOLMERA_ASSIGN_OR_RETURN(auto guard, sqlite_detail::lock_connection(*impl_, __LINE__));
  Connection& conn = *guard;
  // The immediate transaction holds the write lock from the name check through the direction rows.
  // The study row and its directions are committed together.
  VOLMERA_DB_ASSIGN_OR_RETURN(Transaction txn, Transaction::begin(conn, "BEGIN IMMEDIATE"));
  {
    // A name that is already stored gives DuplicatedStudy before anything is inserted.
    VOLMERA_DB_ASSIGN_OR_RETURN(Statement stmt, conn.prepare("SELECT study_id FROM studies WHERE study_name = ?"));
    VOLMERA_DB_TRY(stmt.bind(1, std::string_view(name)));
    VOLMERA_DB_ASSIGN_OR_RETURN(const bool taken, stmt.step());
    if (taken) return VOLMERA_ERROR(ErrorKind::DuplicatedStudy, "");
  }
  {
    VOLMERA_DB_ASSIGN_OR_RETURN(Statement stmt, conn.prepare("INSERT INTO studies (study_name) VALUES (?)"));
    VOLMERA_DB_TRY(stmt.bind(1, std::string_view(name)));
    if (auto ran = stmt.run(); !ran) {
      // Another writer of the file may have taken the name first.
      if (ran.error().code == SQLITE_CONSTRAINT_UNIQUE) return VOLMERA_ERROR(ErrorKind::DuplicatedStudy, "");
      return std::unexpected(sqlite_detail::query_failed(ran.error(), __LINE__));
    }
  }
  // StudyId is narrower than SQLite's 64-bit row id, so an out-of-range row id is refused before
  // the cast.
  const std::int64_t row_id = conn.last_insert_rowid();
  if (row_id < 0 || row_id > static_cast<std::int64_t>(std::numeric_limits<StudyId>::max())) {
    return VOLMERA_ERROR(ErrorKind::StorageError,
                         str_cat("Database query failed: study id ", row_id, " is out of the unsigned 32-bit range"));
  }
  const auto study_id = static_cast<StudyId>(row_id);
  // One statement is prepared and reset before each objective. An empty directions vector inserts
  // no direction rows.
  VOLMERA_DB_ASSIGN_OR_RETURN(
      Statement stmt, conn.prepare("INSERT INTO study_directions (direction, study_id, objective) VALUES (?, ?, ?)"));
  for (std::size_t objective = 0; objective < directions.size(); ++objective) {
    stmt.reset();
    VOLMERA_DB_TRY(stmt.bind(1, direction_text(directions[objective])));
    VOLMERA_DB_TRY(stmt.bind(2, row_id));
    // The objective index is the direction's position in the vector, starting at 0.
    VOLMERA_DB_TRY(stmt.bind(3, static_cast<std::int64_t>(objective)));
    VOLMERA_DB_TRY(stmt.run());
  }
  stmt.reset();
  VOLMERA_DB_TRY(txn.commit());
  return PersistedStudy::make(study_id, std::move(name), std::move(directions));
}

Status SQLite3Storage::delete_study(StudyId study_id) {
  // Rows that refer to others go first, so the foreign keys hold after each.
  static constexpr const char* kDeletes[] = {
      "DELETE FROM trial_values WHERE trial_id IN (SELECT trial_id FROM trials WHERE study_id = ?)",
      "DELETE FROM trial_intermediate_values WHERE trial_id IN (SELECT trial_id FROM trials WHERE study_id = ?)",
      "DELETE FROM trial_params WHERE trial_id IN (SELECT trial_id FROM trials WHERE study_id = ?)",
      "DELETE FROM trial_system_attributes WHERE trial_id IN (SELECT trial_id FROM trials WHERE study_id = ?)",
      "DELETE FROM trial_user_attributes WHERE trial_id IN (SELECT trial_id FROM trials WHERE study_id = ?)",
      "DELETE FROM trial_heartbeats WHERE trial_id IN (SELECT trial_id FROM trials WHERE study_id = ?)",
      "DELETE FROM trials WHERE study_id = ?",
      "DELETE FROM study_system_attributes WHERE study_id = ?",
      "DELETE FROM study_user_attributes WHERE study_id = ?",
      "DELETE FROM study_directions WHERE study_id = ?",
      "DELETE FROM studies WHERE study_id = ?",
  };
  VOLMERA_ASSIGN_OR_RETURN(auto guard, sqlite_detail::lock_connection(*impl_, __LINE__));
  Connection& conn = *guard;
  // The immediate transaction makes the whole cascade succeed or fail as one.
  VOLMERA_DB_ASSIGN_OR_RETURN(Transaction txn, Transaction::begin(conn, "BEGIN IMMEDIATE"));
  // Deleting a study id that is not stored deletes nothing and succeeds.
  for (const char* sql : kDeletes) {
    // The statements are prepared one at a time in the array's order. Each has one parameter, the
    // study id.
    VOLMERA_DB_ASSIGN_OR_RETURN(Statement stmt, conn.prepare(sql));
    VOLMERA_DB_TRY(stmt.bind(1, static_cast<std::int64_t>(study_id)));
    VOLMERA_DB_TRY(stmt.run());
  }
  VOLMERA_DB_TRY(txn.commit());
  return {};
}

Result<PersistedTrial> SQLite3Storage::create_new_trial(StudyId study_id) {
  VOLMERA_ASSIGN_OR_RETURN(auto guard, sqlite_detail::lock_connection(*impl_, __LINE__));
  Connection& conn = *guard;
  // insert_trial relies on this immediate transaction to keep its numbering free of gaps and
  // duplicates.
  VOLMERA_DB_ASSIGN_OR_RETURN(Transaction txn, Transaction::begin(conn, "BEGIN IMMEDIATE"));
  VOLMERA_ASSIGN_OR_RETURN(PersistedTrial trial, insert_trial(conn, study_id));
  VOLMERA_DB_TRY(txn.commit());
  return trial;
}

Result<PersistedTrial> SQLite3Storage::create_new_trial_from_template(StudyId study_id, const PersistedTrial& templ) {
  // The template's params and distributions must have the same names. Both directions are checked
  // before the lock is taken, so the at() lookup in the write loop cannot throw.
  for (const auto& [name, value] : templ.params) {
    if (!templ.distributions.contains(name)) {
      return VOLMERA_ERROR(ErrorKind::StorageError,
                           str_cat("Template trial has internal_params['", name, "'] but no matching distribution."));
    }
  }
  for (const auto& [name, distribution] : templ.distributions) {
    if (!templ.params.contains(name)) {
      return VOLMERA_ERROR(ErrorKind::StorageError,
                           str_cat("Template trial has distributions['", name, "'] but no matching internal_params."));
    }
  }
  VOLMERA_ASSIGN_OR_RETURN(auto guard, sqlite_detail::lock_connection(*impl_, __LINE__));
  Connection& conn = *guard;
  VOLMERA_DB_ASSIGN_OR_RETURN(Transaction txn, Transaction::begin(conn, "BEGIN IMMEDIATE"));
  VOLMERA_ASSIGN_OR_RETURN(const PersistedTrial created, insert_trial(conn, study_id));
  const TrialId trial_id = created.trial_id;
  // Parameters are written in the distributions' iteration order. Categorical labels are looked up
  // in the target study.
  for (const auto& [name, distribution] : templ.distributions) {
    VOLMERA_TRY(write_param(conn, study_id, trial_id, name, distribution, templ.params.at(name)));
  }
  // The template's attributes are written with overwrite allowed, so duplicate keys cannot fail
  // here.
  if (!templ.attrs.empty()) VOLMERA_TRY(write_attrs(conn, kTrialAttrTables, trial_id, templ.attrs, false));
  if (!templ.intermediate_values.empty()) VOLMERA_TRY(write_intermediate(conn, trial_id, templ.intermediate_values));
  // The new row is already RUNNING, so only other states are checked and written. write_state may
  // stamp a completion time, which the update below replaces.
  if (templ.state.state() != TrialState::Running) {
    VOLMERA_TRY(check_state_values(trial_id, templ.state));
    VOLMERA_TRY(write_state(conn, trial_id, templ.state));
  }
  {
    // The template's times replace the ones written above, NULL included.
    VOLMERA_DB_ASSIGN_OR_RETURN(
        Statement stmt, conn.prepare("UPDATE trials SET datetime_start = ?, datetime_complete = ? WHERE trial_id = ?"));
    VOLMERA_DB_TRY(stmt.bind_optional(1, templ.datetime_start));
    VOLMERA_DB_TRY(stmt.bind_optional(2, templ.datetime_complete));
    VOLMERA_DB_TRY(stmt.bind(3, static_cast<std::int64_t>(trial_id)));
    VOLMERA_DB_TRY(stmt.run());
  }
  // The trial is read back inside the transaction, so the result shows the stored rows, ids and
  // numbering included, before the commit.
  VOLMERA_ASSIGN_OR_RETURN(PersistedTrial stored, sqlite_detail::get_trial_locked(conn, trial_id));
  VOLMERA_DB_TRY(txn.commit());
  return stored;
}

// Both the id and the name must match one stored row. A mismatch in either gives StudyNotFound. No
// transaction is opened.
Status SQLite3Storage::check_study(StudyId study_id, std::string_view name) {
  VOLMERA_ASSIGN_OR_RETURN(auto guard, sqlite_detail::lock_connection(*impl_, __LINE__));
  VOLMERA_DB_ASSIGN_OR_RETURN(Statement stmt,
                              guard->prepare("SELECT 1 FROM studies WHERE study_id = ? AND study_name = ?"));
  VOLMERA_DB_TRY(stmt.bind(1, static_cast<std::int64_t>(study_id)));
  VOLMERA_DB_TRY(stmt.bind(2, name));
  VOLMERA_DB_ASSIGN_OR_RETURN(const bool found, stmt.step());
  if (!found) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  return {};
}

// The trial id, study id and number must all match one row. The study name is compared only when
// one is given, and a mismatch in any of them gives TrialNotFound.
Status SQLite3Storage::check_trial(TrialId trial_id, StudyId study_id, TrialNumber number,
                                   std::optional<std::string_view> study_name) {
  VOLMERA_ASSIGN_OR_RETURN(auto guard, sqlite_detail::lock_connection(*impl_, __LINE__));
  VOLMERA_DB_ASSIGN_OR_RETURN(
      Statement stmt,
      guard->prepare("SELECT s.study_name FROM trials AS t JOIN studies AS s ON s.study_id = t.study_id WHERE "
                     "t.trial_id = ? AND t.study_id = ? AND t.number = ?"));
  VOLMERA_DB_TRY(stmt.bind(1, static_cast<std::int64_t>(trial_id)));
  VOLMERA_DB_TRY(stmt.bind(2, static_cast<std::int64_t>(study_id)));
  VOLMERA_DB_TRY(stmt.bind(3, static_cast<std::int64_t>(number)));
  VOLMERA_DB_ASSIGN_OR_RETURN(const bool found, stmt.step());
  if (!found) return VOLMERA_ERROR(ErrorKind::TrialNotFound, "");
  if (study_name) {
    auto stored = stmt.column_text(0);
    if (!stored) {
      return std::unexpected(sqlite_detail::record_column_failed(stored.error(), "study", study_id, __LINE__));
    }
    if (*stored != *study_name) return VOLMERA_ERROR(ErrorKind::TrialNotFound, "");
  }
  return {};
}

Status SQLite3Storage::run_as_one_write(const std::function<Status()>& body) {
  // True when an outer run_as_one_write already opened the shared transaction.
  bool joins = false;
  {
    VOLMERA_ASSIGN_OR_RETURN(auto guard, sqlite_detail::lock_connection(*impl_, __LINE__));
    Connection& conn = *guard;
    // The flag lives on the connection, so a nested call on the same storage sees the outer call's
    // open transaction.
    joins = conn.in_shared_write();
    if (!joins) {
      // Only the outermost call opens the transaction and marks it shared. It alone commits or
      // rolls back.
      VOLMERA_DB_TRY(conn.exec("BEGIN IMMEDIATE"));
      conn.set_in_shared_write(true);
    }
  }
  // The connection lock is free again: the calls in `body` take it.
  if (joins) return body();
  // Ends the transaction on every path out of `body`, an exception included:
  // commits after success, else rolls back (SQLite may have rolled back
  // already after some failures).
  struct End {
    // The End object takes the connection lock again for itself, because the lock was released
    // before the body ran.
    Impl& impl;
    bool commit = false;
    std::optional<DbError> failure;
    void run() {
      auto guard = impl.conn.lock();
      if (!guard) return;
      Connection& conn = **guard;
      // The flag is cleared before the transaction ends, so later calls start transactions of
      // their own.
      conn.set_in_shared_write(false);
      // Autocommit mode means no transaction is open any more.
      if (conn.autocommit()) {
        // Rolled back by SQLite: a success of `body` would not be one.
        if (commit) failure = DbError{SQLITE_ABORT, "the transaction was rolled back"};
        return;
      }
      if (commit) {
        auto done = conn.exec("COMMIT");
        if (done) return;
        failure = std::move(done).error();
      }
      // This line runs both after a failed body and after a failed COMMIT. Its own result is
      // ignored, so the first failure is the one reported.
      static_cast<void>(conn.exec("ROLLBACK"));
    }
  };
  End end{*impl_, false, std::nullopt};
  Status outcome;
  try {
    outcome = body();
  } catch (...) {
    end.run();
    throw;
  }
  // COMMIT is attempted only when the body succeeded; a failed body always leads to ROLLBACK.
  end.commit = outcome.has_value();
  end.run();
  // A successful body whose transaction could not be committed becomes "Database query failed". A
  // failed body's error is returned as it is.
  if (outcome && end.failure) return std::unexpected(sqlite_detail::query_failed(*end.failure, __LINE__));
  return outcome;
}

Status SQLite3Storage::set_trial_param(TrialId trial_id, std::string_view name, const Distribution& distribution,
                                       double value) {
  VOLMERA_ASSIGN_OR_RETURN(auto guard, sqlite_detail::lock_connection(*impl_, __LINE__));
  Connection& conn = *guard;
  // The state check and the write share one immediate transaction, so a
  // trial that another process finishes meanwhile is never written to.
  VOLMERA_DB_ASSIGN_OR_RETURN(Transaction txn, Transaction::begin(conn, "BEGIN IMMEDIATE"));
  // The study id is needed by write_param to find the study's category labels.
  StudyId study_id = 0;
  {
    VOLMERA_DB_ASSIGN_OR_RETURN(Statement stmt, conn.prepare("SELECT study_id, state FROM trials WHERE trial_id = ?"));
    VOLMERA_DB_TRY(stmt.bind(1, static_cast<std::int64_t>(trial_id)));
    VOLMERA_DB_ASSIGN_OR_RETURN(const bool found, stmt.step());
    if (!found) return VOLMERA_ERROR(ErrorKind::TrialNotFound, "");
    VOLMERA_DB_ASSIGN_OR_RETURN(study_id, stmt.column_u32(0));
    auto state = stmt.column_text(1);
    if (!state) return std::unexpected(sqlite_detail::record_column_failed(state.error(), "trial", trial_id, __LINE__));
    // Finished trials refuse new parameters with TrialAlreadyFinished, and nothing is written.
    if (sqlite_detail::is_finished_text(*state)) return VOLMERA_ERROR(ErrorKind::TrialAlreadyFinished, "");
  }
  VOLMERA_TRY(write_param(conn, study_id, trial_id, name, distribution, value));
  VOLMERA_DB_TRY(txn.commit());
  return {};
}

Status SQLite3Storage::set_trial_state_values(TrialId trial_id, TrialStateValues state) {
  // The values are checked before the lock, so a refused state touches no database state.
  VOLMERA_TRY(check_state_values(trial_id, state));
  VOLMERA_ASSIGN_OR_RETURN(auto guard, sqlite_detail::lock_connection(*impl_, __LINE__));
  Connection& conn = *guard;
  VOLMERA_DB_ASSIGN_OR_RETURN(Transaction txn, Transaction::begin(conn, "BEGIN IMMEDIATE"));
  VOLMERA_ASSIGN_OR_RETURN(const std::string stored, stored_state(conn, trial_id));
  // A trial already finished keeps its stored state. A second finish, even with the same state,
  // gives TrialAlreadyFinished.
  if (sqlite_detail::is_finished_text(stored)) return VOLMERA_ERROR(ErrorKind::TrialAlreadyFinished, "");
  VOLMERA_TRY(write_state(conn, trial_id, state));
  VOLMERA_DB_TRY(txn.commit());
  return {};
}

Status SQLite3Storage::set_trial_intermediate_values(TrialId trial_id, std::map<std::uint32_t, double> values) {
  // An empty map succeeds at once, without checking whether the trial exists or is finished.
  if (values.empty()) return {};
  VOLMERA_ASSIGN_OR_RETURN(auto guard, sqlite_detail::lock_connection(*impl_, __LINE__));
  Connection& conn = *guard;
  // As in set_trial_param: check and write under one write lock.
  VOLMERA_DB_ASSIGN_OR_RETURN(Transaction txn, Transaction::begin(conn, "BEGIN IMMEDIATE"));
  VOLMERA_ASSIGN_OR_RETURN(const std::string stored, stored_state(conn, trial_id));
  if (sqlite_detail::is_finished_text(stored)) return VOLMERA_ERROR(ErrorKind::TrialAlreadyFinished, "");
  VOLMERA_TRY(write_intermediate(conn, trial_id, values));
  VOLMERA_DB_TRY(txn.commit());
  return {};
}

Status SQLite3Storage::set_study_attrs(StudyId study_id, AttrMap attrs, bool no_overwrite) {
  // The study id is validated before the connection lock is taken.
  VOLMERA_TRY(validate_study_id(study_id));
  VOLMERA_ASSIGN_OR_RETURN(auto guard, sqlite_detail::lock_connection(*impl_, __LINE__));
  return write_attrs_transaction(*guard, kStudyAttrTables, study_id, attrs, no_overwrite);
}

Status SQLite3Storage::set_trial_attrs(TrialId trial_id, AttrMap attrs, bool no_overwrite) {
  VOLMERA_ASSIGN_OR_RETURN(auto guard, sqlite_detail::lock_connection(*impl_, __LINE__));
  // The trial id widens to the int64 owner id bound in each attribute row.
  return write_attrs_transaction(*guard, kTrialAttrTables, trial_id, attrs, no_overwrite);
}

Status SQLite3Storage::discard_trials(const std::vector<TrialId>& trial_ids) {
  if (!has_discarded_at()) {
    return VOLMERA_ERROR(ErrorKind::StorageError,
                         "Cannot discard trials: the trials table has no `discarded_at` column. Open the database with "
                         "create_database enabled to add it.");
  }
  // An empty list succeeds without taking the lock; the column check above still runs first.
  if (trial_ids.empty()) return {};
  VOLMERA_ASSIGN_OR_RETURN(auto guard, sqlite_detail::lock_connection(*impl_, __LINE__));
  Connection& conn = *guard;
  // The discard times double as other processes' cursors, which take every
  // discard at or after the latest time they saw. Times are therefore taken
  // under the write lock and never below the study's latest one: a discard
  // committed later always carries a time no reader has passed yet.
  VOLMERA_DB_ASSIGN_OR_RETURN(Transaction txn, Transaction::begin(conn, "BEGIN IMMEDIATE"));
  // The latest discard time is taken per trial, within that trial's study. The three statements
  // are prepared once and reset around each use.
  VOLMERA_DB_ASSIGN_OR_RETURN(Statement latest,
                              conn.prepare("SELECT MAX(discarded_at) FROM trials WHERE study_id = (SELECT study_id FROM "
                                           "trials WHERE trial_id = ?)"));
  VOLMERA_DB_ASSIGN_OR_RETURN(
      Statement update, conn.prepare("UPDATE trials SET discarded_at = ? WHERE trial_id = ? AND discarded_at IS NULL"));
  VOLMERA_DB_ASSIGN_OR_RETURN(Statement exists, conn.prepare("SELECT trial_id FROM trials WHERE trial_id = ?"));
  for (const TrialId trial_id : trial_ids) {
    const auto id = static_cast<std::int64_t>(trial_id);
    std::string now = now_naive_utc();
    {
      latest.reset();
      VOLMERA_DB_TRY(latest.bind(1, id));
      // MAX is an aggregate, so a row comes back even when nothing matches; a NULL maximum reads
      // as an empty optional.
      VOLMERA_DB_ASSIGN_OR_RETURN(const bool row, latest.step());
      if (row) {
        VOLMERA_DB_ASSIGN_OR_RETURN(const std::optional<std::string> stored, latest.column_optional_text(0));
        // The times are compared as text. If a stored discard time is later than this process's
        // clock, the new discard takes the stored time, so a reader whose cursor equals it still
        // picks the new discard up.
        if (stored && *stored > now) now = *stored;
      }
      latest.reset();
    }
    update.reset();
    VOLMERA_DB_TRY(update.bind(1, std::string_view(now)));
    VOLMERA_DB_TRY(update.bind(2, id));
    VOLMERA_DB_TRY(update.run());
    update.reset();
    // No row changed means either that the trial was already discarded, which succeeds, or that it
    // does not exist. A missing trial returns TrialNotFound before the commit.
    if (conn.changes() == 0) {
      exists.reset();
      VOLMERA_DB_TRY(exists.bind(1, id));
      VOLMERA_DB_ASSIGN_OR_RETURN(const bool found, exists.step());
      exists.reset();
      if (!found) return VOLMERA_ERROR(ErrorKind::TrialNotFound, "");
    }
  }
  VOLMERA_DB_TRY(txn.commit());
  return {};
}

}  // namespace volmera
