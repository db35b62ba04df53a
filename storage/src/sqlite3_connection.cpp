#include "sqlite3_connection.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "volmera/core/error.hpp"
#include "volmera/core/fork_hooks.hpp"
#include "volmera/core/lock.hpp"

namespace volmera::sqlite_detail {
namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

/// Whether `text` is well-formed UTF-8: no stray continuation byte, no
/// truncated, overlong or surrogate sequence, nothing above U+10FFFF.
/// SQLite stores whatever bytes a writer gives it as TEXT.
bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    int length = 0;
    // The range the byte after the lead may take; it rules out overlong
    // forms, surrogates and code points above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (end - p < length || p[1] < low || p[1] > high) return false;
    for (int i = 2; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += length;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- Statement

DbError Statement::error() const { return DbError{::sqlite3_extended_errcode(db_), ::sqlite3_errmsg(db_)}; }

DbError Statement::mismatch(int index, std::string_view wanted) const {
  const char* name = ::sqlite3_column_name(stmt_.get(), index);
  return DbError{SQLITE_MISMATCH,
                 str_cat("column ", index, " (", name != nullptr ? name : "?", ") holds ",
                         type_name(::sqlite3_column_type(stmt_.get(), index)), ", expected ", wanted)};
}

DbStatus Statement::bind(int index, std::int64_t value) {
  if (::sqlite3_bind_int64(stmt_.get(), index, value) != SQLITE_OK) return std::unexpected(error());
  return {};
}

DbStatus Statement::bind(int index, double value) {
  if (std::isnan(value)) {
    return std::unexpected(DbError{SQLITE_MISMATCH, str_cat("parameter ", index, " is NaN, which cannot be stored")});
  }
  if (::sqlite3_bind_double(stmt_.get(), index, value) != SQLITE_OK) return std::unexpected(error());
  return {};
}

DbStatus Statement::bind(int index, std::string_view value) {
  if (value.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(DbError{SQLITE_TOOBIG, "text too long"});
  }
  if (::sqlite3_bind_text(stmt_.get(), index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK) {
    return std::unexpected(error());
  }
  return {};
}

DbStatus Statement::bind_null(int index) {
  if (::sqlite3_bind_null(stmt_.get(), index) != SQLITE_OK) return std::unexpected(error());
  return {};
}

DbStatus Statement::bind_optional(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind_null(index);
}

DbResult<bool> Statement::step() {
  const int rc = ::sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error());
}

DbStatus Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) return {};
  }
}

void Statement::reset() {
  ::sqlite3_reset(stmt_.get());
  ::sqlite3_clear_bindings(stmt_.get());
}

DbResult<std::int64_t> Statement::column_i64(int index) const {
  if (::sqlite3_column_type(stmt_.get(), index) != SQLITE_INTEGER) return std::unexpected(mismatch(index, "INTEGER"));
  return ::sqlite3_column_int64(stmt_.get(), index);
}

DbResult<std::uint32_t> Statement::column_u32(int index) const {
  auto value = column_i64(index);
  if (!value) return std::unexpected(std::move(value).error());
  if (*value < 0 || *value > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return std::unexpected(DbError{SQLITE_MISMATCH, str_cat("column ", index, " holds ", *value,
                                                            ", out of the unsigned 32-bit range")});
  }
  return static_cast<std::uint32_t>(*value);
}

DbResult<double> Statement::column_f64(int index) const {
  switch (::sqlite3_column_type(stmt_.get(), index)) {
    case SQLITE_FLOAT:
      return ::sqlite3_column_double(stmt_.get(), index);
    case SQLITE_INTEGER:
      return static_cast<double>(::sqlite3_column_int64(stmt_.get(), index));
    default:
      return std::unexpected(mismatch(index, "REAL"));
  }
}

DbResult<std::optional<double>> Statement::column_optional_f64(int index) const {
  if (::sqlite3_column_type(stmt_.get(), index) == SQLITE_NULL) return std::optional<double>();
  auto value = column_f64(index);
  if (!value) return std::unexpected(std::move(value).error());
  return std::optional<double>(*value);
}

DbResult<std::string> Statement::column_text(int index) const {
  if (::sqlite3_column_type(stmt_.get(), index) != SQLITE_TEXT) return std::unexpected(mismatch(index, "TEXT"));
  const auto* text = reinterpret_cast<const char*>(::sqlite3_column_text(stmt_.get(), index));
  const int size = ::sqlite3_column_bytes(stmt_.get(), index);
  if (text == nullptr) return std::string();
  std::string_view view(text, static_cast<std::size_t>(size));
  if (!is_valid_utf8(view)) {
    const char* table = ::sqlite3_column_table_name(stmt_.get(), index);
    const char* name = ::sqlite3_column_origin_name(stmt_.get(), index);
    if (name == nullptr) name = ::sqlite3_column_name(stmt_.get(), index);
    return std::unexpected(DbError{SQLITE_MISMATCH, str_cat("column ", table != nullptr ? table : "", table != nullptr ? "." : "",
                                                            name != nullptr ? name : "?",
                                                            " holds text that is not valid UTF-8")});
  }
  return std::string(view);
}

DbResult<std::optional<std::string>> Statement::column_optional_text(int index) const {
  if (::sqlite3_column_type(stmt_.get(), index) == SQLITE_NULL) return std::optional<std::string>();
  auto text = column_text(index);
  if (!text) return std::unexpected(std::move(text).error());
  return std::optional<std::string>(std::move(*text));
}

// --------------------------------------------------------------- Connection

namespace {

// SQLite keeps the file locks of a process in one table per process, which a
// forked child inherits. A lock that a connection of the parent held at the
// fork (inside a transaction, or while a statement ran) stays recorded there
// with no owner, and every connection the child opens to that file shares
// the record: it would read without a real lock and wait out the busy
// time-out for every write. So the handles this process opened, and those
// it inherited (never closed here, see ~Connection), are listed with their
// files, and a new connection to a file an inherited one held is refused.
struct OpenHandle {
  ::sqlite3* db;
  pid_t pid;  // the process that opened it
  dev_t dev;
  ino_t ino;
};

struct OpenHandles {
  ProcessMutex mutex;  // guards `list`
  std::vector<OpenHandle> list;
};

OpenHandles& open_handles() {
  static auto* handles = new OpenHandles();  // never destroyed: connections in statics may close late
  return *handles;
}

std::optional<OpenHandle> open_handle(::sqlite3* db) {
  const char* name = ::sqlite3_db_filename(db, "main");
  struct stat file {};
  if (name == nullptr || *name == '\0' || ::stat(name, &file) != 0) return std::nullopt;  // in memory
  return OpenHandle{db, ::getpid(), file.st_dev, file.st_ino};
}

// Reads an inherited handle only: no thread of this process uses it.
bool holds_file_lock(::sqlite3* db) {
  if (::sqlite3_get_autocommit(db) == 0) return true;
  for (::sqlite3_stmt* stmt = ::sqlite3_next_stmt(db, nullptr); stmt != nullptr; stmt = ::sqlite3_next_stmt(db, stmt)) {
    if (::sqlite3_stmt_busy(stmt) != 0) return true;
  }
  return false;
}

// Lists `handle`; false when a handle inherited from a parent process held a
// lock on the same file.
bool list_unless_inherited_lock(const OpenHandle& handle) {
  std::vector<::sqlite3*> inherited;
  OpenHandles& handles = open_handles();
  {
    std::lock_guard guard(handles.mutex);
    for (const OpenHandle& h : handles.list) {
      if (h.pid != handle.pid && h.dev == handle.dev && h.ino == handle.ino) inherited.push_back(h.db);
    }
  }
  if (std::any_of(inherited.begin(), inherited.end(), holds_file_lock)) return false;
  std::lock_guard guard(handles.mutex);
  handles.list.push_back(handle);
  return true;
}

// SQLite's process-wide mutexes (memory statistics, the page cache, the
// file table, ...) are taken for a moment by every thread that uses it. One
// held by another thread at a fork would stay held in the child, and the
// child's first SQLite call would wait for it forever. So fork() takes them
// all first and lets them go on both sides. SQLite nests some of them in an
// order it does not publish; taking them all or none at each try, never
// waiting while holding one, cannot deadlock with it.
std::vector<::sqlite3_mutex*> g_process_mutexes;  // filled once, before the handlers are installed
bool g_taken = false;                            // by the forking thread, from prepare to parent or child

void take_process_mutexes() {
  // A thread inside SQLite holds one only briefly. Only a fork from inside
  // SQLite could leave one held for good: after a few seconds the fork goes
  // on without them, as it would without this handler.
  for (int attempt = 0; attempt < 100000; ++attempt) {
    std::size_t taken = 0;
    while (taken < g_process_mutexes.size() && ::sqlite3_mutex_try(g_process_mutexes[taken]) == SQLITE_OK) ++taken;
    if (taken == g_process_mutexes.size()) {
      g_taken = true;
      return;
    }
    while (taken > 0) ::sqlite3_mutex_leave(g_process_mutexes[--taken]);
    ::usleep(attempt < 100 ? 0 : 50);
  }
}

void release_process_mutexes() {
  if (!std::exchange(g_taken, false)) return;
  for (::sqlite3_mutex* mutex : g_process_mutexes) ::sqlite3_mutex_leave(mutex);
}

void install_fork_handler() {
  static const bool installed = [] {
    for (const int id : {SQLITE_MUTEX_STATIC_MAIN, SQLITE_MUTEX_STATIC_MEM, SQLITE_MUTEX_STATIC_OPEN,
                         SQLITE_MUTEX_STATIC_PRNG, SQLITE_MUTEX_STATIC_LRU, SQLITE_MUTEX_STATIC_PMEM,
                         SQLITE_MUTEX_STATIC_APP1, SQLITE_MUTEX_STATIC_APP2, SQLITE_MUTEX_STATIC_APP3,
                         SQLITE_MUTEX_STATIC_VFS1, SQLITE_MUTEX_STATIC_VFS2, SQLITE_MUTEX_STATIC_VFS3}) {
      if (::sqlite3_mutex* mutex = ::sqlite3_mutex_alloc(id)) g_process_mutexes.push_back(mutex);
    }
    static constexpr ForkHook kHook{&take_process_mutexes, &release_process_mutexes, &release_process_mutexes};
    set_fork_hook(ForkStage::SqliteMutexes, kHook);
    return true;
  }();
  static_cast<void>(installed);
}

}  // namespace

void Connection::Closer::operator()(::sqlite3* db) const {
  {
    OpenHandles& handles = open_handles();
    std::lock_guard guard(handles.mutex);
    std::erase_if(handles.list, [db](const OpenHandle& h) { return h.db == db; });
  }
  ::sqlite3_close_v2(db);
}

struct Connection::BusyWait {
  std::chrono::steady_clock::time_point since;
  std::minstd_rand jitter{static_cast<std::minstd_rand::result_type>(::getpid())};
};

namespace {
// A child process inherits the counter, so its new connections still take
// numbers its parent never gave to the connection the child replaces.
std::atomic<std::uint64_t> next_connection_serial{1};
}  // namespace

Connection::Connection(std::string path, ::sqlite3* db)
    : path_(std::move(path)),
      busy_(std::make_unique<BusyWait>()),
      db_(db),
      pid_(::getpid()),
      serial_(next_connection_serial.fetch_add(1, std::memory_order_relaxed)) {}

Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() {
  // A handle inherited through fork() is the parent's: closing it would roll
  // back a transaction the parent has open and delete its journal.
  if (db_ && pid_ != ::getpid()) static_cast<void>(db_.release());
}

// The busy time-out, with short randomised polls. SQLite's own time-out
// polls every 100 ms after the first few tries, and a process that polls
// that rarely loses the lock, for the whole time-out, to writers of other
// processes that take it back within a few milliseconds.
int Connection::on_busy(void* wait, int attempts) {
  auto* state = static_cast<BusyWait*>(wait);
  const auto now = std::chrono::steady_clock::now();
  if (attempts == 0) state->since = now;
  if (now - state->since >= std::chrono::milliseconds(kBusyTimeoutMs)) return 0;
  std::uniform_int_distribution<int> pause_us(100, attempts < 10 ? 500 : 2000);
  std::this_thread::sleep_for(std::chrono::microseconds(pause_us(state->jitter)));
  return 1;
}

DbError Connection::error() const { return DbError{::sqlite3_extended_errcode(db_.get()), ::sqlite3_errmsg(db_.get())}; }

DbResult<Connection> Connection::open(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(DbError{SQLITE_CANTOPEN, "the path holds a NUL byte"});
  }
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
#ifdef SQLITE_OPEN_EXRESCODE
  if (::sqlite3_libversion_number() >= 3037000) flags |= SQLITE_OPEN_EXRESCODE;
#endif
  install_fork_handler();
  ::sqlite3* raw = nullptr;
  std::string owned(path);
  const int rc = ::sqlite3_open_v2(owned.c_str(), &raw, flags, nullptr);
  Connection conn(std::move(owned), raw);
  if (rc != SQLITE_OK) {
    if (raw == nullptr) return std::unexpected(DbError{rc, ::sqlite3_errstr(rc)});
    return std::unexpected(conn.error());
  }
  if (const auto handle = open_handle(raw); handle && !list_unless_inherited_lock(*handle)) {
    // Left open: closing takes the file's lock record, which a thread of the
    // parent may have held at the fork.
    static_cast<void>(conn.db_.release());
    return std::unexpected(DbError{SQLITE_BUSY,
                                   "another thread was using this file when this process forked, and SQLite cannot "
                                   "lock it again in this process: open it in a process started afresh, or forked "
                                   "while no thread used it"});
  }
  ::sqlite3_extended_result_codes(raw, 1);
  if (::sqlite3_busy_handler(raw, &Connection::on_busy, conn.busy_.get()) != SQLITE_OK) {
    return std::unexpected(conn.error());
  }
  // The schema's FOREIGN KEY clauses are only enforced when this is on, and
  // the deletes and inserts rely on that enforcement.
  int enabled = 0;
  if (::sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enabled) != SQLITE_OK || enabled != 1) {
    return std::unexpected(DbError{SQLITE_ERROR, "cannot enable foreign key enforcement"});
  }
  return conn;
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(DbError{SQLITE_TOOBIG, "SQL too long"});
  ::sqlite3_stmt* stmt = nullptr;
  const int rc = ::sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    ::sqlite3_finalize(stmt);
    return std::unexpected(error());
  }
  if (stmt == nullptr) return std::unexpected(DbError{SQLITE_MISUSE, "empty SQL statement"});
  return Statement(db_.get(), stmt);
}

DbStatus Connection::exec(const char* sql) {
  char* message = nullptr;
  const int rc = ::sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  DbError err{::sqlite3_extended_errcode(db_.get()), message != nullptr ? message : ::sqlite3_errstr(rc)};
  ::sqlite3_free(message);
  return std::unexpected(std::move(err));
}

std::int64_t Connection::last_insert_rowid() const { return ::sqlite3_last_insert_rowid(db_.get()); }

int Connection::changes() const { return ::sqlite3_changes(db_.get()); }

bool Connection::autocommit() const { return ::sqlite3_get_autocommit(db_.get()) != 0; }

int Connection::variable_limit() const { return ::sqlite3_limit(db_.get(), SQLITE_LIMIT_VARIABLE_NUMBER, -1); }

DbStatus Connection::reopen_if_forked() {
  if (pid_ == ::getpid()) return {};
  // Deliberately leaked: the handle and its file descriptor are the parent's.
  static_cast<void>(db_.release());
  auto fresh = open(path_);
  if (!fresh) return std::unexpected(std::move(fresh).error());
  *this = std::move(*fresh);
  return {};
}

std::string printable_path(std::string_view path) {
  std::string out;
  for (const char c : path) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// -------------------------------------------------------------- Transaction

DbResult<Transaction> Transaction::begin(Connection& conn, const char* begin_sql) {
  if (conn.in_shared_write()) return Transaction(nullptr);
  auto begun = conn.exec(begin_sql);
  if (!begun) return std::unexpected(std::move(begun).error());
  return Transaction(&conn);
}

Transaction::~Transaction() {
  if (conn_ != nullptr && !conn_->autocommit()) static_cast<void>(conn_->exec("ROLLBACK"));
}

DbStatus Transaction::commit() {
  if (conn_ == nullptr) return {};
  auto done = conn_->exec("COMMIT");
  if (done) conn_ = nullptr;
  return done;
}

}  // namespace volmera::sqlite_detail
