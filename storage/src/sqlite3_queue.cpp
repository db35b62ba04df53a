#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "sqlite3_connection.hpp"
#include "volmera/core/debug_text.hpp"
#include "volmera/core/lock.hpp"
#include "volmera/core/warning.hpp"
#include "volmera/storage/sqlite3_trial_queue.hpp"

namespace volmera {
namespace {

constexpr const char* kErrorFile = "volmera_storage/src/sqlite3_queue";

using sqlite_detail::Connection;
using sqlite_detail::DbError;
using sqlite_detail::printable_path;

// The enqueue statements' texts are kept as they have always been written
// (line breaks and indentation included), so that tools that match on SQL
// text keep recognising them.
constexpr const char* kSequenceSql =
    "SELECT COALESCE(MAX(sequence), -1) + 1 \n"
    "                 FROM trial_queue \n"
    "                 WHERE namespace = ? AND enqueued_at = ?";
constexpr const char* kInsertSql =
    "INSERT INTO trial_queue (namespace, trial_id, enqueued_at, sequence) \n"
    "             VALUES (?, ?, ?, ?)";
// A dequeue reads the namespace's entries in queue order (a walk of the
// index on namespace, enqueued_at, sequence) and deletes the first that
// holds a trial id, both in one "BEGIN IMMEDIATE" transaction. A row that
// another tool wrote with a trial_id that is no unsigned 32-bit integer is
// passed over, so it cannot block the queue; one DELETE of the first row
// could not skip it.
constexpr const char* kEntriesInOrderSql =
    "SELECT trial_id, rowid FROM trial_queue \n"
    "                 WHERE namespace = ? \n"
    "                 ORDER BY enqueued_at ASC, sequence ASC";
constexpr const char* kDeleteEntrySql = "DELETE FROM trial_queue WHERE rowid = ?";

/// Microseconds since the Unix epoch, rounded down (negative before it, so
/// the order of entries still follows the clock).
std::int64_t now_micros() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::floor<std::chrono::microseconds>(since_epoch).count();
}

/// Runs the sequence query: the next free `sequence` of (namespace, time).
sqlite_detail::DbResult<std::int64_t> next_sequence(Connection& conn, const std::string& name_space,
                                                    std::int64_t enqueued_at) {
  auto stmt = conn.prepare(kSequenceSql);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  if (auto bound = stmt->bind(1, std::string_view(name_space)); !bound) return std::unexpected(bound.error());
  if (auto bound = stmt->bind(2, enqueued_at); !bound) return std::unexpected(bound.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row).error());
  if (!*row) return std::unexpected(DbError{SQLITE_ERROR, "the query returned no row"});
  return stmt->column_i64(0);
}

/// A queued row: its rowid and the trial id it holds.
struct Entry {
  std::int64_t rowid;
  TrialId trial_id;
};

/// The first entry of the namespace in queue order that holds a trial id,
/// or none. Rows before it whose trial_id is no trial id are left in the
/// table and reported once each; `where` names the file in the report.
sqlite_detail::DbResult<std::optional<Entry>> first_entry(Connection& conn, const std::string& name_space,
                                                          const std::string& where) {
  auto stmt = conn.prepare(kEntriesInOrderSql);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  if (auto bound = stmt->bind(1, std::string_view(name_space)); !bound) return std::unexpected(bound.error());
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) return std::optional<Entry>();
    auto rowid = stmt->column_i64(1);
    if (!rowid) return std::unexpected(std::move(rowid).error());
    auto trial_id = stmt->column_u32(0);
    if (trial_id) return std::optional<Entry>(Entry{*rowid, *trial_id});
    warn_once(str_cat("the trial_queue row with rowid ", *rowid, " of namespace ", debug_quoted(name_space), " in ",
                      where, " holds no trial id (", trial_id.error().text,
                      "); it is passed over and left in the table"));
  }
}

/// Inside the open transaction, deletes the first entry of the namespace
/// that holds a trial id and returns that id, or none when there is none.
sqlite_detail::DbResult<std::optional<TrialId>> delete_first(Connection& conn, const std::string& name_space,
                                                             const std::string& where) {
  auto entry = first_entry(conn, name_space, where);
  if (!entry) return std::unexpected(std::move(entry).error());
  if (!*entry) return std::optional<TrialId>();
  auto stmt = conn.prepare(kDeleteEntrySql);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  if (auto bound = stmt->bind(1, (*entry)->rowid); !bound) return std::unexpected(bound.error());
  // The transaction holds the file's write lock since "BEGIN IMMEDIATE", so
  // the row read above is still there and no other process can take it.
  if (auto done = stmt->run(); !done) return std::unexpected(std::move(done).error());
  return std::optional<TrialId>((*entry)->trial_id);
}

using ConnectionGuard = MutexGuard<Connection>;

/// The connection mutex, with a connection of this process (see
/// Connection::reopen_if_forked).
Result<ConnectionGuard> lock_connection(Mutex<Connection>& conn) {
  auto guard = conn.lock();
  if (!guard) {
    return VOLMERA_ERROR(ErrorKind::StorageError,
                         str_cat("Failed to acquire SQLite connection: ", guard.error().to_string()));
  }
  if (auto reopened = (*guard)->reopen_if_forked(); !reopened) {
    return VOLMERA_ERROR(ErrorKind::StorageError,
                         str_cat("Failed to acquire SQLite connection: ", reopened.error().text));
  }
  return std::move(*guard);
}

}  // namespace

const std::string_view kTrialQueueSchemaScript =
    "CREATE TABLE IF NOT EXISTS trial_queue (\n"
    "                rowid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                namespace TEXT NOT NULL,\n"
    "                trial_id INTEGER NOT NULL,\n"
    "                enqueued_at INTEGER NOT NULL,\n"
    "                sequence INTEGER NOT NULL\n"
    "            );\n"
    "            CREATE INDEX IF NOT EXISTS idx_trial_queue_namespace_order \n"
    "                ON trial_queue(namespace, enqueued_at, sequence);";

struct SQLite3TrialQueue::Impl {
  Impl(Connection connection, std::string db_path) : conn(std::move(connection)), path(std::move(db_path)) {}
  Mutex<Connection> conn;
  /// The file as warnings name it.
  const std::string path;
};

SQLite3TrialQueue::SQLite3TrialQueue(std::string name_space, std::unique_ptr<Impl> impl)
    : namespace_(std::move(name_space)), impl_(std::move(impl)) {}

SQLite3TrialQueue::~SQLite3TrialQueue() = default;

Result<std::unique_ptr<SQLite3TrialQueue>> SQLite3TrialQueue::open(std::string_view db_path,
                                                                   std::string name_space) {
  auto conn = Connection::open(db_path);
  if (!conn) {
    return VOLMERA_ERROR(ErrorKind::StorageError, str_cat("Failed to open SQLite database: ", conn.error().text));
  }
  const std::string script(kTrialQueueSchemaScript);
  if (auto created = conn->exec(script.c_str()); !created) {
    // The connection closes with `conn`.
    return VOLMERA_ERROR(ErrorKind::StorageError,
                         str_cat("Failed to create trial_queue table: ", created.error().text));
  }
  return std::unique_ptr<SQLite3TrialQueue>(
      new SQLite3TrialQueue(std::move(name_space), std::make_unique<Impl>(std::move(*conn), printable_path(db_path))));
}

Status SQLite3TrialQueue::enqueue(TrialId trial_id) {
  VOLMERA_ASSIGN_OR_RETURN(ConnectionGuard guard, lock_connection(impl_->conn));
  Connection& conn = *guard;
  const std::int64_t enqueued_at = now_micros();
  auto sequence = next_sequence(conn, namespace_, enqueued_at);
  if (!sequence) {
    return VOLMERA_ERROR(ErrorKind::StorageError,
                         str_cat("Failed to determine trial queue sequence: ", sequence.error().text));
  }
  auto insert = [&]() -> sqlite_detail::DbStatus {
    auto stmt = conn.prepare(kInsertSql);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    if (auto b = stmt->bind(1, std::string_view(namespace_)); !b) return b;
    if (auto b = stmt->bind(2, static_cast<std::int64_t>(trial_id)); !b) return b;
    if (auto b = stmt->bind(3, enqueued_at); !b) return b;
    if (auto b = stmt->bind(4, *sequence); !b) return b;
    return stmt->run();
  };
  if (auto inserted = insert(); !inserted) {
    return VOLMERA_ERROR(ErrorKind::StorageError, str_cat("Failed to enqueue trial: ", inserted.error().text));
  }
  return {};
}

Result<TrialId> SQLite3TrialQueue::dequeue() {
  VOLMERA_ASSIGN_OR_RETURN(ConnectionGuard guard, lock_connection(impl_->conn));
  Connection& conn = *guard;
  if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) {
    return VOLMERA_ERROR(ErrorKind::StorageError, str_cat("Failed to begin transaction: ", begun.error().text));
  }
  auto removed = delete_first(conn, namespace_, impl_->path);
  if (!removed) {
    auto rolled_back = conn.exec("ROLLBACK");
    if (!rolled_back) {
      return VOLMERA_ERROR(ErrorKind::StorageError,
                           str_cat("Failed to dequeue trial: ", removed.error().text,
                                   "; failed to roll back transaction: ", rolled_back.error().text));
    }
    return VOLMERA_ERROR(ErrorKind::StorageError, str_cat("Failed to dequeue trial: ", removed.error().text));
  }
  if (!*removed) {
    if (auto rolled_back = conn.exec("ROLLBACK"); !rolled_back) {
      return VOLMERA_ERROR(ErrorKind::StorageError,
                           str_cat("Failed to roll back empty dequeue transaction: ", rolled_back.error().text));
    }
    return VOLMERA_ERROR(ErrorKind::TrialQueueEmpty, "");
  }
  if (auto committed = conn.exec("COMMIT"); !committed) {
    // A COMMIT that failed (a reader that outlasted the busy time-out) leaves
    // the transaction open; ending it keeps the entry queued and frees the
    // file's write lock, which every other process would otherwise wait on.
    if (!conn.autocommit()) static_cast<void>(conn.exec("ROLLBACK"));
    return VOLMERA_ERROR(ErrorKind::StorageError, str_cat("Failed to commit transaction: ", committed.error().text));
  }
  return **removed;
}

}  // namespace volmera
