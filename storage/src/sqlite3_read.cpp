// The read operations of SQLite3Storage and the trial assembly they share
// with the writes.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "sqlite3_storage_impl.hpp"
#include "volmera/core/float_format.hpp"
#include "volmera/core/stored_json.hpp"
#include "volmera/storage/distribution_json.hpp"
#include "volmera/storage/sqlite3_storage.hpp"

namespace volmera {
namespace {

constexpr const char* kErrorFile = "volmera_storage/src/sqlite3";

using sqlite_detail::Connection;
using sqlite_detail::DbError;
using sqlite_detail::DbResult;
using sqlite_detail::Statement;

/// Resets a reused statement on every path out of a scope.
class ResetOnExit {
 public:
  explicit ResetOnExit(Statement& stmt) : stmt_(stmt) {}
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;
  ~ResetOnExit() { stmt_.reset(); }

 private:
  Statement& stmt_;
};

/// Reads (key, value) rows of an attribute table into `attrs` as keys of `kind`.
Status read_attrs(Statement& stmt, std::int64_t owner_id, AttrKey::Kind kind, AttrMap& attrs) {
  ResetOnExit reset(stmt);
  VOLMERA_DB_TRY(stmt.bind(1, owner_id));
  while (true) {
    VOLMERA_DB_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) return {};
    VOLMERA_DB_ASSIGN_OR_RETURN(const std::string key, stmt.column_text(0));
    VOLMERA_DB_ASSIGN_OR_RETURN(std::string value, stmt.column_text(1));
    attrs.insert_or_assign(AttrKey{kind, InternedString::from(key)}, std::move(value));
  }
}

Result<Direction> direction_from_text(std::string_view text) {
  if (text == "MINIMIZE") return Direction::Minimize;
  if (text == "MAXIMIZE") return Direction::Maximize;
  return VOLMERA_ERROR(ErrorKind::StorageError, "");
}

constexpr const char* kTrialColumns = "SELECT trial_id, number, state, datetime_start, datetime_complete FROM trials";

/// The trial of the current row of a statement over kTrialColumns.
Result<PersistedTrial> read_trial_row(Statement& stmt, TrialId trial_id, StudyId study_id,
                                      sqlite_detail::TrialReader& reader) {
  VOLMERA_DB_ASSIGN_OR_RETURN(const TrialNumber number, stmt.column_u32(1));
  VOLMERA_DB_ASSIGN_OR_RETURN(const std::string state, stmt.column_text(2));
  VOLMERA_DB_ASSIGN_OR_RETURN(auto start, stmt.column_optional_text(3));
  VOLMERA_DB_ASSIGN_OR_RETURN(auto complete, stmt.column_optional_text(4));
  return reader.assemble(trial_id, study_id, number, state, std::move(start), std::move(complete));
}

/// Reads the rows of a statement over kTrialColumns and assembles each trial.
Status collect_trials(Statement& stmt, StudyId study_id, sqlite_detail::TrialReader& reader,
                      std::vector<PersistedTrial>& out) {
  while (true) {
    VOLMERA_DB_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) return {};
    VOLMERA_DB_ASSIGN_OR_RETURN(const TrialId trial_id, stmt.column_u32(0));
    VOLMERA_ASSIGN_OR_RETURN(PersistedTrial trial, sqlite_detail::naming_record(
                                                       read_trial_row(stmt, trial_id, study_id, reader), "trial", trial_id));
    out.push_back(std::move(trial));
  }
}

/// Trial numbers count a study's trials from 0, so a number at or beyond
/// the study's count is a damaged row. A cache would grow its slot list up
/// to such a number (billions of slots for a stray large value).
Status check_number_in_study(Connection& conn, StudyId study_id, TrialId trial_id, TrialNumber number) {
  VOLMERA_DB_ASSIGN_OR_RETURN(Statement stmt, conn.prepare("SELECT COUNT(*) FROM trials WHERE study_id = ?"));
  VOLMERA_DB_TRY(stmt.bind(1, static_cast<std::int64_t>(study_id)));
  VOLMERA_DB_TRY(stmt.step());
  VOLMERA_DB_ASSIGN_OR_RETURN(const std::int64_t count, stmt.column_i64(0));
  if (static_cast<std::int64_t>(number) < count) return {};
  return VOLMERA_ERROR(ErrorKind::StorageError,
                       str_cat("Database query failed: trial ", trial_id, " has number ", number, ", but study ",
                               study_id, " holds ", count, " trials"));
}

/// A trial's number is its place in the study's list of trials. The reads
/// ask for numbers above the last one known, which neither NULL nor a
/// negative number ever is, so a row holding one would stay out of sight:
/// the study's lowest number (NULL sorts first) must be a number from 0.
Status check_lowest_number(Connection& conn, StudyId study_id) {
  VOLMERA_DB_ASSIGN_OR_RETURN(
      Statement stmt, conn.prepare("SELECT trial_id, number FROM trials WHERE study_id = ? ORDER BY number LIMIT 1"));
  VOLMERA_DB_TRY(stmt.bind(1, static_cast<std::int64_t>(study_id)));
  VOLMERA_DB_ASSIGN_OR_RETURN(const bool row, stmt.step());
  if (!row) return {};
  VOLMERA_DB_ASSIGN_OR_RETURN(const std::int64_t trial_id, stmt.column_i64(0));
  // A number that is no integer sorts among the integers or after them and
  // fails where the trials are read.
  VOLMERA_DB_ASSIGN_OR_RETURN(const std::optional<double> number, stmt.column_optional_f64(1));
  if (number && *number >= 0) return {};
  return VOLMERA_ERROR(ErrorKind::StorageError,
                       str_cat("Database query failed: trial ", trial_id, " of study ", study_id,
                               number ? str_cat(" has the negative number ", float_plain(*number))
                                      : std::string(" has no number")));
}

/// Two trials of one study with the same number: the caches keep one trial
/// per number and would show only one of them.
Error shared_number(StudyId study_id, TrialId first, TrialId second, TrialNumber number,
                    std::uint32_t line = __builtin_LINE()) {
  return Error(ErrorKind::StorageError,
               str_cat("Database query failed: trials ", std::min(first, second), " and ", std::max(first, second),
                       " of study ", study_id, " have the same number ", number),
               SourceLocation{kErrorFile, line});
}

/// Fails when the trials of one diff repeat a number.
Status check_distinct_numbers(StudyId study_id, const std::vector<PersistedTrial>& trials) {
  if (trials.size() < 2) return {};  // most refreshes find one new trial or none
  std::unordered_map<TrialNumber, TrialId> seen;
  seen.reserve(trials.size());
  for (const PersistedTrial& trial : trials) {
    const auto [it, added] = seen.try_emplace(trial.number, trial.trial_id);
    if (!added) return std::unexpected(shared_number(study_id, it->second, trial.trial_id, trial.number));
  }
  return {};
}

/// A discarded trial's number empties that place in the caches, so it may
/// not be another trial's number too. `twin` is the statement of
/// kOtherTrialWithNumber.
Status check_number_unshared(Statement& twin, StudyId study_id, TrialId trial_id, TrialNumber number) {
  ResetOnExit reset(twin);
  VOLMERA_DB_TRY(twin.bind(1, static_cast<std::int64_t>(study_id)));
  VOLMERA_DB_TRY(twin.bind(2, static_cast<std::int64_t>(number)));
  VOLMERA_DB_TRY(twin.bind(3, static_cast<std::int64_t>(trial_id)));
  VOLMERA_DB_ASSIGN_OR_RETURN(const bool row, twin.step());
  if (!row) return {};
  VOLMERA_DB_ASSIGN_OR_RETURN(const TrialId other, twin.column_u32(0));
  return std::unexpected(shared_number(study_id, trial_id, other, number));
}

constexpr const char* kOtherTrialWithNumber =
    "SELECT trial_id FROM trials WHERE study_id = ? AND number = ? AND trial_id <> ? LIMIT 1";

}  // namespace

namespace sqlite_detail {

// ------------------------------------------------------------ value readers

Result<std::vector<double>> read_trial_values(Statement& stmt, TrialId trial_id) {
  ResetOnExit reset(stmt);
  VOLMERA_DB_TRY(stmt.bind(1, static_cast<std::int64_t>(trial_id)));
  std::vector<double> values;
  while (true) {
    VOLMERA_DB_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) break;
    VOLMERA_DB_ASSIGN_OR_RETURN(const std::optional<double> value, stmt.column_optional_f64(0));
    if (!value) {
      // Other writers of this schema store infinite objective values as
      // NULL with the type naming the sign.
      VOLMERA_DB_ASSIGN_OR_RETURN(const std::optional<std::string> type, stmt.column_optional_text(1));
      if (type == "INF_POS") {
        values.push_back(std::numeric_limits<double>::infinity());
      } else if (type == "INF_NEG") {
        values.push_back(-std::numeric_limits<double>::infinity());
      } else {
        VOLMERA_DB_TRY(stmt.column_f64(0));
      }
      continue;
    }
    values.push_back(*value);
  }
  if (values.empty()) {
    return VOLMERA_ERROR(ErrorKind::StorageError, str_cat("Trial ", trial_id, " is COMPLETE but has no objective values"));
  }
  return values;
}

Result<std::vector<double>> read_trial_values(Connection& conn, TrialId trial_id) {
  VOLMERA_DB_ASSIGN_OR_RETURN(
      Statement stmt, conn.prepare("SELECT value, value_type FROM trial_values WHERE trial_id = ? ORDER BY objective"));
  return read_trial_values(stmt, trial_id);
}

Result<std::map<std::uint32_t, double>> read_intermediate_values(Statement& stmt, TrialId trial_id) {
  ResetOnExit reset(stmt);
  VOLMERA_DB_TRY(stmt.bind(1, static_cast<std::int64_t>(trial_id)));
  std::map<std::uint32_t, double> values;
  while (true) {
    VOLMERA_DB_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) return values;
    VOLMERA_DB_ASSIGN_OR_RETURN(const std::uint32_t step, stmt.column_u32(0));
    VOLMERA_DB_ASSIGN_OR_RETURN(const std::optional<double> stored, stmt.column_optional_f64(1));
    VOLMERA_DB_ASSIGN_OR_RETURN(const std::string type, stmt.column_text(2));
    double value = 0.0;
    if (type == "NAN") {
      value = std::numeric_limits<double>::quiet_NaN();
    } else if (type == "INF_POS") {
      value = std::numeric_limits<double>::infinity();
    } else if (type == "INF_NEG") {
      value = -std::numeric_limits<double>::infinity();
    } else if (type == "FINITE") {
      if (!stored) return VOLMERA_ERROR(ErrorKind::StorageError, "Finite intermediate value is NULL");
      value = *stored;
    } else {
      return VOLMERA_ERROR(ErrorKind::StorageError, str_cat("Invalid intermediate value type: ", show_stored_text(type)));
    }
    values.insert_or_assign(step, value);
  }
}

Result<std::map<std::uint32_t, double>> read_intermediate_values(Connection& conn, TrialId trial_id) {
  VOLMERA_DB_ASSIGN_OR_RETURN(Statement stmt,
                              conn.prepare("SELECT step, intermediate_value, intermediate_value_type FROM "
                                           "trial_intermediate_values WHERE trial_id = ? ORDER BY step"));
  return read_intermediate_values(stmt, trial_id);
}

// ----------------------------------------------------------- trial assembly

DbResult<TrialReader> TrialReader::prepare(Connection& conn) {
  auto params = conn.prepare("SELECT param_name, param_value, distribution_json FROM trial_params WHERE trial_id = ?");
  if (!params) return std::unexpected(std::move(params).error());
  auto user = conn.prepare("SELECT key, value_json FROM trial_user_attributes WHERE trial_id = ?");
  if (!user) return std::unexpected(std::move(user).error());
  auto system = conn.prepare("SELECT key, value_json FROM trial_system_attributes WHERE trial_id = ?");
  if (!system) return std::unexpected(std::move(system).error());
  auto values = conn.prepare("SELECT value, value_type FROM trial_values WHERE trial_id = ? ORDER BY objective");
  if (!values) return std::unexpected(std::move(values).error());
  auto intermediate = conn.prepare(
      "SELECT step, intermediate_value, intermediate_value_type FROM trial_intermediate_values WHERE trial_id = ? "
      "ORDER BY step");
  if (!intermediate) return std::unexpected(std::move(intermediate).error());
  return TrialReader(std::move(*params), std::move(*user), std::move(*system), std::move(*values),
                     std::move(*intermediate));
}

Result<PersistedTrial> TrialReader::assemble(TrialId trial_id, StudyId study_id, TrialNumber number,
                                             std::string_view state, std::optional<std::string> datetime_start,
                                             std::optional<std::string> datetime_complete) {
  PersistedTrial trial = PersistedTrial::make(trial_id, study_id, number);
  if (state == "RUNNING") {
    trial.state = TrialStateValues::running();
  } else if (state == "WAITING") {
    trial.state = TrialStateValues::waiting();
  } else if (state == "PRUNED") {
    trial.state = TrialStateValues::pruned();
  } else if (state == "FAIL") {
    trial.state = TrialStateValues::fail();
  } else if (state == "COMPLETE") {
    VOLMERA_ASSIGN_OR_RETURN(std::vector<double> values, read_trial_values(values_, trial_id));
    trial.state = TrialStateValues::complete(std::move(values));
  } else {
    return VOLMERA_ERROR(ErrorKind::StorageError, "");
  }
  {
    ResetOnExit reset(params_);
    VOLMERA_DB_TRY(params_.bind(1, static_cast<std::int64_t>(trial_id)));
    while (true) {
      VOLMERA_DB_ASSIGN_OR_RETURN(const bool row, params_.step());
      if (!row) break;
      VOLMERA_DB_ASSIGN_OR_RETURN(std::string name, params_.column_text(0));
      VOLMERA_DB_ASSIGN_OR_RETURN(const double value, params_.column_f64(1));
      VOLMERA_DB_ASSIGN_OR_RETURN(const std::string json, params_.column_text(2));
      VOLMERA_ASSIGN_OR_RETURN(auto decoded, sqlite3::json_to_distribution(json));
      trial.distributions.insert_or_assign(name, std::move(decoded.first));
      trial.params.insert_or_assign(std::move(name), value);
    }
  }
  VOLMERA_TRY(read_attrs(user_attrs_, trial_id, AttrKey::Kind::User, trial.attrs));
  VOLMERA_TRY(read_attrs(system_attrs_, trial_id, AttrKey::Kind::System, trial.attrs));
  VOLMERA_ASSIGN_OR_RETURN(trial.intermediate_values, read_intermediate_values(intermediate_, trial_id));
  trial.datetime_start = std::move(datetime_start);
  trial.datetime_complete = std::move(datetime_complete);
  return trial;
}

namespace {

Result<PersistedTrial> read_trial(Connection& conn, TrialId trial_id) {
  StudyId study_id = 0;
  TrialNumber number = 0;
  std::string state;
  std::optional<std::string> start;
  std::optional<std::string> complete;
  {
    VOLMERA_DB_ASSIGN_OR_RETURN(
        Statement stmt,
        conn.prepare("SELECT study_id, number, state, datetime_start, datetime_complete FROM trials WHERE trial_id = ?"));
    VOLMERA_DB_TRY(stmt.bind(1, static_cast<std::int64_t>(trial_id)));
    VOLMERA_DB_ASSIGN_OR_RETURN(const bool found, stmt.step());
    if (!found) return VOLMERA_ERROR(ErrorKind::TrialNotFound, "");
    VOLMERA_DB_ASSIGN_OR_RETURN(study_id, stmt.column_u32(0));
    VOLMERA_DB_ASSIGN_OR_RETURN(number, stmt.column_u32(1));
    VOLMERA_DB_ASSIGN_OR_RETURN(state, stmt.column_text(2));
    VOLMERA_DB_ASSIGN_OR_RETURN(start, stmt.column_optional_text(3));
    VOLMERA_DB_ASSIGN_OR_RETURN(complete, stmt.column_optional_text(4));
  }
  VOLMERA_DB_ASSIGN_OR_RETURN(TrialReader reader, TrialReader::prepare(conn));
  return reader.assemble(trial_id, study_id, number, state, std::move(start), std::move(complete));
}

}  // namespace

Result<PersistedTrial> get_trial_locked(Connection& conn, TrialId trial_id) {
  return naming_record(read_trial(conn, trial_id), "trial", trial_id);
}

}  // namespace sqlite_detail

// ------------------------------------------------------------------ studies

namespace {

/// Reads a study's directions, attributes and recovered labels with
/// statements prepared once per call and reused for every study.
class StudyReader {
 public:
  static DbResult<StudyReader> prepare(Connection& conn) {
    auto directions = conn.prepare("SELECT direction FROM study_directions WHERE study_id = ? ORDER BY objective");
    if (!directions) return std::unexpected(std::move(directions).error());
    auto user = conn.prepare("SELECT key, value_json FROM study_user_attributes WHERE study_id = ?");
    if (!user) return std::unexpected(std::move(user).error());
    auto system = conn.prepare("SELECT key, value_json FROM study_system_attributes WHERE study_id = ?");
    if (!system) return std::unexpected(std::move(system).error());
    auto labels = conn.prepare(
        "SELECT DISTINCT tp.param_name, tp.distribution_json FROM trial_params AS tp JOIN trials AS t ON "
        "t.trial_id = tp.trial_id WHERE t.study_id = ?");
    if (!labels) return std::unexpected(std::move(labels).error());
    return StudyReader(std::move(*directions), std::move(*user), std::move(*system), std::move(*labels));
  }

  /// The study `study_id` whose name is in column `column` of `row`.
  Result<PersistedStudy> read_named(const Statement& row, int column, StudyId study_id) {
    VOLMERA_DB_ASSIGN_OR_RETURN(std::string name, row.column_text(column));
    return read(study_id, std::move(name));
  }

  /// The study named `name` under `study_id`, with its directions and attributes.
  Result<PersistedStudy> read(StudyId study_id, std::string name) {
    const auto id = static_cast<std::int64_t>(study_id);
    std::vector<Direction> dirs;
    {
      ResetOnExit reset(directions_);
      VOLMERA_DB_TRY(directions_.bind(1, id));
      while (true) {
        VOLMERA_DB_ASSIGN_OR_RETURN(const bool row, directions_.step());
        if (!row) break;
        VOLMERA_DB_ASSIGN_OR_RETURN(const std::string text, directions_.column_text(0));
        VOLMERA_ASSIGN_OR_RETURN(const Direction direction, direction_from_text(text));
        dirs.push_back(direction);
      }
    }
    AttrMap attrs;
    VOLMERA_TRY(read_attrs(user_attrs_, id, AttrKey::Kind::User, attrs));
    VOLMERA_TRY(read_attrs(system_attrs_, id, AttrKey::Kind::System, attrs));
    {
      // Databases written without label attributes still carry the labels
      // as the choices of their stored distributions. A stored attribute,
      // or one an earlier row added, wins.
      ResetOnExit reset(labels_);
      VOLMERA_DB_TRY(labels_.bind(1, id));
      while (true) {
        VOLMERA_DB_ASSIGN_OR_RETURN(const bool row, labels_.step());
        if (!row) break;
        VOLMERA_DB_ASSIGN_OR_RETURN(const std::string param_name, labels_.column_text(0));
        VOLMERA_DB_ASSIGN_OR_RETURN(const std::string json, labels_.column_text(1));
        VOLMERA_ASSIGN_OR_RETURN(auto decoded, sqlite3::json_to_distribution(json));
        if (!decoded.second) continue;
        for (auto& [key, value] : category_labels_to_attrs(param_name, *decoded.second)) {
          attrs.try_emplace(key, std::move(value));
        }
      }
    }
    PersistedStudy study = PersistedStudy::make(study_id, std::move(name), std::move(dirs));
    study.attrs = std::move(attrs);
    return study;
  }

 private:
  StudyReader(Statement directions, Statement user_attrs, Statement system_attrs, Statement labels)
      : directions_(std::move(directions)),
        user_attrs_(std::move(user_attrs)),
        system_attrs_(std::move(system_attrs)),
        labels_(std::move(labels)) {}

  Statement directions_;
  Statement user_attrs_;
  Statement system_attrs_;
  Statement labels_;
};

}  // namespace

Result<std::vector<PersistedStudy>> SQLite3Storage::get_studies() {
  VOLMERA_ASSIGN_OR_RETURN(auto guard, sqlite_detail::lock_connection(*impl_, __LINE__));
  Connection& conn = *guard;
  VOLMERA_DB_ASSIGN_OR_RETURN(Statement studies, conn.prepare("SELECT study_id, study_name FROM studies ORDER BY study_id"));
  VOLMERA_DB_ASSIGN_OR_RETURN(StudyReader reader, StudyReader::prepare(conn));
  std::vector<PersistedStudy> out;
  // The outer query stays open while the per-study statements run, so the
  // whole list comes from one read transaction.
  while (true) {
    VOLMERA_DB_ASSIGN_OR_RETURN(const bool row, studies.step());
    if (!row) return out;
    VOLMERA_DB_ASSIGN_OR_RETURN(const StudyId study_id, studies.column_u32(0));
    VOLMERA_ASSIGN_OR_RETURN(PersistedStudy study,
                             sqlite_detail::naming_record(reader.read_named(studies, 1, study_id), "study", study_id));
    out.push_back(std::move(study));
  }
}

// Reads that one study alone, not the whole list: every process looks a
// study up when it first meets a categorical parameter, and a file may hold
// many studies. Rows of other studies, damaged ones included, play no part.
Result<PersistedStudy> SQLite3Storage::get_study(StudyId study_id) {
  VOLMERA_ASSIGN_OR_RETURN(auto guard, sqlite_detail::lock_connection(*impl_, __LINE__));
  Connection& conn = *guard;
  VOLMERA_DB_ASSIGN_OR_RETURN(Statement stmt, conn.prepare("SELECT study_name FROM studies WHERE study_id = ?"));
  VOLMERA_DB_ASSIGN_OR_RETURN(StudyReader reader, StudyReader::prepare(conn));
  VOLMERA_DB_TRY(stmt.bind(1, static_cast<std::int64_t>(study_id)));
  VOLMERA_DB_ASSIGN_OR_RETURN(const bool found, stmt.step());
  if (!found) return VOLMERA_ERROR(ErrorKind::StudyNotFound, "");
  // The name's statement stays open, so the study is read in one read transaction.
  return sqlite_detail::naming_record(reader.read_named(stmt, 0, study_id), "study", study_id);
}

Result<std::string> SQLite3Storage::get_study_attr(StudyId study_id, AttrKey key) {
  VOLMERA_ASSIGN_OR_RETURN(auto guard, sqlite_detail::lock_connection(*impl_, __LINE__));
  const char* sql = key.is_user() ? "SELECT value_json FROM study_user_attributes WHERE study_id = ? AND key = ?"
                                  : "SELECT value_json FROM study_system_attributes WHERE study_id = ? AND key = ?";
  VOLMERA_DB_ASSIGN_OR_RETURN(Statement stmt, guard->prepare(sql));
  VOLMERA_DB_TRY(stmt.bind(1, static_cast<std::int64_t>(study_id)));
  VOLMERA_DB_TRY(stmt.bind(2, key.text()));
  VOLMERA_DB_ASSIGN_OR_RETURN(const bool found, stmt.step());
  if (found) {
    auto value = stmt.column_text(0);
    if (!value) {
      return std::unexpected(sqlite_detail::record_column_failed(value.error(), "study", study_id, __LINE__));
    }
    return std::move(*value);
  }
  // An unknown study simply has no attribute row.
  return VOLMERA_ERROR(ErrorKind::AttrNotFound, "");
}

Result<std::uint32_t> SQLite3Storage::get_n_trials(StudyId study_id,
                                                   const std::optional<std::vector<TrialState>>& states) {
  VOLMERA_TRY(validate_study_id(study_id));
  if (states && states->empty()) return 0U;
  std::string sql = "SELECT COUNT(*) FROM trials WHERE study_id = ?";
  // A state listed twice counts once, and bounds the statement's parameters.
  std::vector<TrialState> distinct;
  if (states) {
    for (const TrialState state : *states) {
      if (std::find(distinct.begin(), distinct.end(), state) == distinct.end()) distinct.push_back(state);
    }
    sql += " AND state IN (";
    for (std::size_t n = 0; n < distinct.size(); ++n) sql += n == 0 ? "?" : ", ?";
    sql += ")";
  }
  VOLMERA_ASSIGN_OR_RETURN(auto guard, sqlite_detail::lock_connection(*impl_, __LINE__));
  VOLMERA_DB_ASSIGN_OR_RETURN(Statement stmt, guard->prepare(sql));
  VOLMERA_DB_TRY(stmt.bind(1, static_cast<std::int64_t>(study_id)));
  for (std::size_t n = 0; n < distinct.size(); ++n) {
    VOLMERA_DB_TRY(stmt.bind(static_cast<int>(n) + 2, sqlite_detail::state_text(distinct[n])));
  }
  VOLMERA_DB_ASSIGN_OR_RETURN(const bool row, stmt.step());
  if (!row) return 0U;
  VOLMERA_DB_ASSIGN_OR_RETURN(const std::uint32_t count, stmt.column_u32(0));
  return count;
}

// ------------------------------------------------------------------- trials

Result<PersistedTrial> SQLite3Storage::get_trial(TrialId trial_id) {
  VOLMERA_ASSIGN_OR_RETURN(auto guard, sqlite_detail::lock_connection(*impl_, __LINE__));
  return sqlite_detail::get_trial_locked(*guard, trial_id);
}

Result<std::vector<PersistedTrial>> SQLite3Storage::get_trials_diff(StudyId study_id,
                                                                     std::span<const TrialNumber> numbers,
                                                                     std::int32_t last_number) {
  VOLMERA_ASSIGN_OR_RETURN(auto guard, sqlite_detail::lock_connection(*impl_, __LINE__));
  Connection& conn = *guard;
  const std::string filter = apply_discard_ && has_discarded_at() ? " AND discarded_at IS NULL" : "";
  std::vector<TrialNumber> kept;
  if (last_number >= 0) {
    std::unordered_set<TrialNumber> seen;
    for (const TrialNumber number : numbers) {
      if (static_cast<std::int64_t>(number) <= last_number && seen.insert(number).second) kept.push_back(number);
    }
  }
  const auto id = static_cast<std::int64_t>(study_id);
  const std::string newer = str_cat(kTrialColumns, " WHERE study_id = ? AND number > ?", filter);
  VOLMERA_DB_ASSIGN_OR_RETURN(sqlite_detail::TrialReader reader, sqlite_detail::TrialReader::prepare(conn));
  std::vector<PersistedTrial> out;
  // One read transaction: the statements below, and the check of the
  // numbers against the study's trial count, see one state of the file.
  VOLMERA_DB_ASSIGN_OR_RETURN(auto txn, sqlite_detail::Transaction::begin(conn, "BEGIN DEFERRED"));
  // A read from the start also looks below 0, where no read asks.
  if (last_number < 0) VOLMERA_TRY(check_lowest_number(conn, study_id));

  // Three parameters besides the listed numbers.
  const std::size_t fits = static_cast<std::size_t>(std::max(conn.variable_limit(), 4)) - 3;
  if (kept.size() <= fits) {
    std::string sql = newer;
    if (!kept.empty()) {
      sql += str_cat(" UNION ALL ", kTrialColumns, " WHERE study_id = ? AND number IN (");
      for (std::size_t n = 0; n < kept.size(); ++n) sql += n == 0 ? "?" : ", ?";
      sql += str_cat(")", filter);
    }
    sql += " ORDER BY trial_id";
    VOLMERA_DB_ASSIGN_OR_RETURN(Statement stmt, conn.prepare(sql));
    VOLMERA_DB_TRY(stmt.bind(1, id));
    VOLMERA_DB_TRY(stmt.bind(2, static_cast<std::int64_t>(last_number)));
    if (!kept.empty()) {
      VOLMERA_DB_TRY(stmt.bind(3, id));
      for (std::size_t n = 0; n < kept.size(); ++n) {
        VOLMERA_DB_TRY(stmt.bind(static_cast<int>(n) + 4, static_cast<std::int64_t>(kept[n])));
      }
    }
    VOLMERA_TRY(collect_trials(stmt, study_id, reader, out));
  } else {
    // More numbers than one statement may bind: several statements.
    {
      VOLMERA_DB_ASSIGN_OR_RETURN(Statement stmt, conn.prepare(newer));
      VOLMERA_DB_TRY(stmt.bind(1, id));
      VOLMERA_DB_TRY(stmt.bind(2, static_cast<std::int64_t>(last_number)));
      VOLMERA_TRY(collect_trials(stmt, study_id, reader, out));
    }
    const std::size_t chunk = fits + 2;
    for (std::size_t begin = 0; begin < kept.size(); begin += chunk) {
      const std::size_t end = std::min(kept.size(), begin + chunk);
      std::string sql = str_cat(kTrialColumns, " WHERE study_id = ? AND number IN (");
      for (std::size_t n = begin; n < end; ++n) sql += n == begin ? "?" : ", ?";
      sql += str_cat(")", filter);
      VOLMERA_DB_ASSIGN_OR_RETURN(Statement stmt, conn.prepare(sql));
      VOLMERA_DB_TRY(stmt.bind(1, id));
      for (std::size_t n = begin; n < end; ++n) {
        VOLMERA_DB_TRY(stmt.bind(static_cast<int>(n - begin) + 2, static_cast<std::int64_t>(kept[n])));
      }
      VOLMERA_TRY(collect_trials(stmt, study_id, reader, out));
    }
    std::sort(out.begin(), out.end(),
              [](const PersistedTrial& a, const PersistedTrial& b) { return a.trial_id < b.trial_id; });
  }

  VOLMERA_TRY(check_distinct_numbers(study_id, out));
  // The trials above the last known number are numbered densely, unless
  // some are left out as discarded; only a gap needs the count.
  const PersistedTrial* highest = nullptr;
  std::int64_t above = 0;
  for (const PersistedTrial& trial : out) {
    if (static_cast<std::int64_t>(trial.number) > last_number) ++above;
    if (highest == nullptr || trial.number > highest->number) highest = &trial;
  }
  if (highest != nullptr && static_cast<std::int64_t>(highest->number) > last_number + above) {
    VOLMERA_TRY(check_number_in_study(conn, study_id, highest->trial_id, highest->number));
  }
  VOLMERA_DB_TRY(txn.commit());
  return out;
}

Result<DiscardedTrialsDiff> SQLite3Storage::get_discarded_trials_diff(StudyId study_id,
                                                                       const std::optional<std::string>& cursor) {
  DiscardedTrialsDiff diff;
  if (!has_discarded_at()) return diff;
  VOLMERA_ASSIGN_OR_RETURN(auto guard, sqlite_detail::lock_connection(*impl_, __LINE__));
  VOLMERA_DB_ASSIGN_OR_RETURN(Statement stmt,
                              guard->prepare("SELECT number, discarded_at, trial_id FROM trials WHERE study_id = ? "
                                             "AND discarded_at IS NOT NULL AND discarded_at >= ?"));
  VOLMERA_DB_TRY(stmt.bind(1, static_cast<std::int64_t>(study_id)));
  VOLMERA_DB_TRY(stmt.bind(2, std::string_view(cursor ? *cursor : std::string())));
  std::optional<Statement> twin;  // prepared at the first row
  while (true) {
    VOLMERA_DB_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) return diff;
    VOLMERA_DB_ASSIGN_OR_RETURN(const TrialId trial_id, stmt.column_u32(2));
    VOLMERA_DB_ASSIGN_OR_RETURN(const TrialNumber number, stmt.column_u32(0));
    auto text = stmt.column_text(1);
    if (!text) {
      return std::unexpected(sqlite_detail::record_column_failed(text.error(), "trial", trial_id, __LINE__));
    }
    std::string discarded_at = std::move(*text);
    // A trial's number counts the study's trials made before it, so it is
    // below its id; only a row that breaks this needs the count (checked
    // while this statement keeps the read transaction open).
    if (number >= trial_id) VOLMERA_TRY(check_number_in_study(*guard, study_id, trial_id, number));
    if (!twin) {
      VOLMERA_DB_ASSIGN_OR_RETURN(Statement prepared, guard->prepare(kOtherTrialWithNumber));
      twin.emplace(std::move(prepared));
    }
    VOLMERA_TRY(check_number_unshared(*twin, study_id, trial_id, number));
    diff.numbers.push_back(number);
    if (!diff.latest_discarded_at || discarded_at > *diff.latest_discarded_at) {
      diff.latest_discarded_at = std::move(discarded_at);
    }
  }
}

std::optional<ChangeStamp> SQLite3Storage::change_stamp() {
  auto guard = sqlite_detail::lock_connection(*impl_, __LINE__);
  if (!guard) return std::nullopt;
  Connection& conn = **guard;
  // Any failure only costs the caller a full read, so none is reported.
  auto stmt = conn.prepare("PRAGMA data_version");
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto version = stmt->column_i64(0);
  if (!version) return std::nullopt;
  return ChangeStamp{conn.serial(), *version};
}

}  // namespace volmera
