// Pieces shared by the SQLite storage's sources: the guarded connection, the
// mapping of database failures to errors, and the trial and study readers
// that reads and writes both use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite3_connection.hpp"
#include "volmera/core/error.hpp"
#include "volmera/core/lock.hpp"
#include "volmera/core/record.hpp"
#include "volmera/storage/sqlite3_storage.hpp"

namespace volmera {

struct SQLite3Storage::Impl {
  explicit Impl(sqlite_detail::Connection connection) : conn(std::move(connection)) {}
  Mutex<sqlite_detail::Connection> conn;
};

namespace sqlite_detail {

inline constexpr const char* kSqliteErrorFile = "volmera_storage/src/sqlite3";

/// "Database query failed: {why}" (StorageError), raised at `line`.
Error query_failed(const DbError& error, std::uint32_t line);

/// A failure to read a column names the column only; this adds the record
/// the row belongs to ("trial 3", "study 1"), so that a damaged cell can be
/// found. Other errors are returned as they are.
Error naming_record(Error error, std::string_view kind, std::uint32_t id);

/// query_failed (at `line`) for a column of the record `kind` `id`, named.
inline Error record_column_failed(const DbError& error, std::string_view kind, std::uint32_t id, std::uint32_t line) {
  return naming_record(query_failed(error, line), kind, id);
}

template <class T>
Result<T> naming_record(Result<T> result, std::string_view kind, std::uint32_t id) {
  if (!result) return std::unexpected(naming_record(std::move(result).error(), kind, id));
  return result;
}

using ConnectionGuard = MutexGuard<Connection>;

/// Takes the connection mutex (poisoned: StorageError with an empty message)
/// and makes sure the connection belongs to this process.
Result<ConnectionGuard> lock_connection(SQLite3Storage::Impl& impl, std::uint32_t line);

/// The text stored in `trials.state` for each state.
std::string_view state_text(TrialState state);
/// Whether a stored state text is one of the finished states.
bool is_finished_text(std::string_view text);

/// Reads trials with statements prepared once per call and reused for every
/// trial, so a refresh costs a fixed number of prepares.
class TrialReader {
 public:
  static DbResult<TrialReader> prepare(Connection& conn);

  /// Assembles a trial from the columns of its `trials` row.
  Result<PersistedTrial> assemble(TrialId trial_id, StudyId study_id, TrialNumber number, std::string_view state,
                                  std::optional<std::string> datetime_start,
                                  std::optional<std::string> datetime_complete);

 private:
  TrialReader(Statement params, Statement user_attrs, Statement system_attrs, Statement values,
              Statement intermediate)
      : params_(std::move(params)),
        user_attrs_(std::move(user_attrs)),
        system_attrs_(std::move(system_attrs)),
        values_(std::move(values)),
        intermediate_(std::move(intermediate)) {}

  Statement params_;
  Statement user_attrs_;
  Statement system_attrs_;
  Statement values_;
  Statement intermediate_;
};

/// The objective values of a COMPLETE trial, in objective order, from the
/// prepared "SELECT value, value_type FROM trial_values ..." statement.
Result<std::vector<double>> read_trial_values(Statement& stmt, TrialId trial_id);
Result<std::vector<double>> read_trial_values(Connection& conn, TrialId trial_id);
/// The step-to-value map of a trial, from the prepared reader statement.
Result<std::map<std::uint32_t, double>> read_intermediate_values(Statement& stmt, TrialId trial_id);
Result<std::map<std::uint32_t, double>> read_intermediate_values(Connection& conn, TrialId trial_id);

/// get_trial on a connection the caller holds (inside its transaction, if any).
Result<PersistedTrial> get_trial_locked(Connection& conn, TrialId trial_id);

}  // namespace sqlite_detail
}  // namespace volmera

/// Returns "Database query failed: {why}" for a failed DbResult expression.
#define VOLMERA_DB_TRY(expr)                                                                          \
  do {                                                                                                \
    auto&& volmera_db_result_ = (expr);                                                               \
    if (!volmera_db_result_) [[unlikely]]                                                             \
      return ::std::unexpected(::volmera::sqlite_detail::query_failed(volmera_db_result_.error(), __LINE__)); \
  } while (false)

/// Assigns `lhs` from a DbResult expression, or returns "Database query failed: {why}".
#define VOLMERA_DB_ASSIGN_OR_RETURN(lhs, expr) \
  VOLMERA_DB_ASSIGN_OR_RETURN_IMPL_(VOLMERA_CONCAT_(volmera_db_value_, __LINE__), lhs, expr)
#define VOLMERA_DB_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)                                  \
  auto tmp = (expr);                                                                       \
  if (!tmp) [[unlikely]]                                                                   \
    return ::std::unexpected(::volmera::sqlite_detail::query_failed(tmp.error(), __LINE__)); \
  lhs = std::move(tmp).value()
