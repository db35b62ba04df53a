// A thin RAII layer over the SQLite C interface: one connection, prepared
// statements that are always finalized, and transactions that roll back on
// every path that does not commit.
//
// Failures carry SQLite's extended result code next to the text, so callers
// can tell a constraint violation from a busy database.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace volmera::sqlite_detail {

/// A failure of SQLite or of a column conversion. `code` is SQLite's extended
/// result code; conversions failures use SQLITE_MISMATCH.
struct DbError {
  int code = SQLITE_ERROR;
  std::string text;

  /// Whether SQLite refused the statement for a constraint (unique, foreign key, check ...).
  bool is_constraint() const { return (code & 0xff) == SQLITE_CONSTRAINT; }
};

template <class T>
using DbResult = std::expected<T, DbError>;
using DbStatus = DbResult<void>;

/// A connection's entry in the process's list of open SQLite handles, which
/// counts the calls running on it (see Connection::open); defined in the
/// source. None for a connection without a file (in memory, temporary).
struct OpenHandle;

/// A prepared statement. Finalizing it on destruction resets it, so a
/// statement abandoned halfway never keeps the read lock that would block
/// writers in every process. It must not outlive its connection.
class Statement {
 public:
  Statement(::sqlite3* db, ::sqlite3_stmt* stmt, OpenHandle* handle)
      : db_(db), stmt_(stmt, Finalizer{handle}) {}

  /// Binds by 1-based position.
  DbStatus bind(int index, std::int64_t value);
  /// NaN is refused: SQLite would store it as NULL, which no reader accepts.
  DbStatus bind(int index, double value);
  DbStatus bind(int index, std::string_view value);
  DbStatus bind_null(int index);
  DbStatus bind_optional(int index, const std::optional<std::string>& value);

  /// Steps once: true when a row is ready, false when the statement is done.
  DbResult<bool> step();
  /// Steps to completion, ignoring rows.
  DbStatus run();
  /// Makes the statement ready to run again with new bindings.
  void reset();

  /// Column readers; the index is 0-based. Conversions are strict: an id
  /// or count must be an INTEGER in range, a text column must hold TEXT.
  DbResult<std::uint32_t> column_u32(int index) const;
  DbResult<std::int64_t> column_i64(int index) const;
  /// REAL as is, INTEGER converted; NULL, TEXT and BLOB refused.
  DbResult<double> column_f64(int index) const;
  /// As column_f64, with NULL read as none.
  DbResult<std::optional<double>> column_optional_f64(int index) const;
  DbResult<std::string> column_text(int index) const;
  DbResult<std::optional<std::string>> column_optional_text(int index) const;

 private:
  DbError error() const;
  DbError mismatch(int index, std::string_view wanted) const;

  struct Finalizer {
    OpenHandle* handle;  // where the calls on the statement are counted
    void operator()(::sqlite3_stmt* stmt) const;
  };
  ::sqlite3* db_;
  std::unique_ptr<::sqlite3_stmt, Finalizer> stmt_;
};

/// What Connection::open does when no file has the name it is given.
enum class IfMissing {
  /// Creates an empty database file.
  Create,
  /// Fails with "no such file", creating nothing.
  Refuse,
};

/// One open connection with extended result codes, foreign keys and the
/// busy time-out set. It remembers the process that opened it: after fork()
/// the child must not touch the parent's handle, not even to close it (see
/// reopen_if_forked and the destructor).
///
/// Every call into SQLite that may lock or unlock the file (prepare, exec,
/// step, reset, finalize, close) is counted in the connection's entry of the
/// process's list of open handles while it runs: that count is what a forked
/// child reads to tell whether a thread of its parent may have held SQLite's
/// mutex for the file at the fork.
class Connection {
 public:
  /// How long an operation waits for another connection's lock before it
  /// fails with SQLITE_BUSY.
  static constexpr int kBusyTimeoutMs = 5000;

  /// Opens `path` read-write, creating it when missing unless told to refuse;
  /// "file:" URIs are accepted. A path holding a NUL byte is refused ("the
  /// path holds a NUL byte"): SQLite would read it cut short and open another
  /// file. Every SQLite file of the system (storages and trial queues) opens
  /// through here.
  ///
  /// In a forked child, a file that a handle inherited from the parent had
  /// locked, or that a thread of the parent was inside an SQLite call on, at
  /// the fork is refused before SQLite touches anything (SQLite would wait
  /// forever for that thread's hold of the file's mutex, or share a lock
  /// that has no owner); so is a name whose file cannot be told before SQLite
  /// opens it (a "file:" URI naming a VFS or a database in memory), while
  /// any inherited handle was in such a state.
  static DbResult<Connection> open(std::string_view path, IfMissing if_missing = IfMissing::Create);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  DbResult<Statement> prepare(std::string_view sql);
  /// Runs a script of statements separated by ";", stopping at the first failure.
  DbStatus exec(const char* sql);

  std::int64_t last_insert_rowid() const;
  /// Rows changed by the last finished statement.
  int changes() const;
  /// Whether the connection is outside any transaction.
  bool autocommit() const;
  /// The most host parameters one statement may hold.
  int variable_limit() const;
  /// Distinct for every connection this process opens, so stamps of a
  /// replaced connection (see reopen_if_forked) never match a new one's.
  std::uint64_t serial() const { return serial_; }
  /// Whether a transaction of SQLite3Storage::run_as_one_write is open: the
  /// Transactions begun meanwhile join it instead of beginning their own.
  bool in_shared_write() const { return in_shared_write_; }
  void set_in_shared_write(bool open) { in_shared_write_ = open; }

  /// After fork(), the inherited handle belongs to the parent: it is dropped
  /// without closing (closing could release or disturb the parent's locks)
  /// and a fresh connection to the same path takes its place.
  DbStatus reopen_if_forked();

 private:
  struct Closer {
    OpenHandle* handle = nullptr;  // the handle's entry, set once it is listed
    void operator()(::sqlite3* db) const;
  };
  /// When the current wait for a lock began; shared with SQLite's busy
  /// handler, so it lives at a fixed address.
  struct BusyWait;
  Connection(std::string path, ::sqlite3* db);
  DbError error() const;
  static int on_busy(void* wait, int attempts);

  /// What reopen_if_forked opens: the full path of the file, or the URI.
  std::string path_;
  std::unique_ptr<BusyWait> busy_;
  std::unique_ptr<::sqlite3, Closer> db_;
  pid_t pid_;
  std::uint64_t serial_;
  bool in_shared_write_ = false;
};

/// `path` as it can be shown in a message: NUL bytes written as "\\0".
std::string printable_path(std::string_view path);

/// A transaction begun with the given statement ("BEGIN IMMEDIATE",
/// "BEGIN DEFERRED"). Unless commit() succeeded, the destructor rolls back
/// when the connection is still inside a transaction, ignoring the outcome.
///
/// Inside run_as_one_write it joins the open transaction: commit() and the
/// destructor do nothing, and the enclosing call commits all or nothing.
class Transaction {
 public:
  static DbResult<Transaction> begin(Connection& conn, const char* begin_sql);

  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  /// Runs "COMMIT"; on failure the destructor rolls back.
  DbStatus commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

}  // namespace volmera::sqlite_detail
