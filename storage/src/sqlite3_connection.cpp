#include "sqlite3_connection.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <limits>
#include <list>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "volmera/core/debug_text.hpp"
#include "volmera/core/error.hpp"
#include "volmera/core/fork_hooks.hpp"
#include "volmera/core/lock.hpp"
#include "volmera/core/stored_json.hpp"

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

/// SQLite's text for a failure, which may quote names and SQL read from the
/// file, of any size and any bytes: shown as other libraries' texts are,
/// bounded and valid UTF-8.
std::string sqlite_text(const char* text) {
  if (text == nullptr) return {};
  const std::string_view view(text);
  return bound_echoed_text(view, {}, view);
}

}  // namespace

// SQLite keeps what it knows of each open file in one record per process:
// the file's locks, and a mutex of its own that guards them, which a thread
// holds while inside any SQLite call that locks or unlocks the file. A forked
// child inherits those records as they were at the fork:
//  - a lock that a connection of the parent held (inside a transaction, or
//    while a statement ran) stays recorded with no owner, and every
//    connection the child opens to that file shares the record: it would read
//    without a real lock and wait out the busy time-out for every write;
//  - the file's mutex stays held for good when a thread of the parent held
//    it, and opening the file again would wait for it forever.
// So the handles this process opened, and those it inherited (never closed
// here, see ~Connection), are listed with their files and a count of the
// calls running on them, and a child decides before SQLite touches anything
// whether the file it is to open is one an inherited handle held a lock on
// or was inside a call on. (Opening takes the file's mutex only under one of
// SQLite's process-wide mutexes, which fork() waits for.)
struct OpenHandle {
  OpenHandle(::sqlite3* handle, pid_t opener, dev_t device, ino_t inode)
      : db(handle), pid(opener), dev(device), ino(inode) {}

  ::sqlite3* const db;
  const pid_t pid;  // the process that opened it
  const dev_t dev;
  const ino_t ino;
  /// Calls into SQLite running on the handle (InSqlite); each thread counts
  /// its own, without the list's mutex.
  std::atomic<int> calls{0};
};

namespace {

struct OpenHandles {
  ProcessMutex mutex;          // guards `list`
  std::list<OpenHandle> list;  // a list: connections and statements keep the address of their entry
};

OpenHandles& open_handles() {
  static auto* handles = new OpenHandles();  // never destroyed: connections in statics may close late
  return *handles;
}

/// Counts a call into SQLite on `handle` (none: a connection without a file)
/// while it runs. The count rises before the call and falls after it, in
/// program order, so a child forked at any point of the call sees it counted.
class InSqlite {
 public:
  explicit InSqlite(OpenHandle* handle) : handle_(handle) {
    if (handle_ != nullptr) handle_->calls.fetch_add(1);
  }
  ~InSqlite() {
    if (handle_ != nullptr) handle_->calls.fetch_sub(1);
  }
  InSqlite(const InSqlite&) = delete;
  InSqlite& operator=(const InSqlite&) = delete;

 private:
  OpenHandle* handle_;
};

}  // namespace

// ---------------------------------------------------------------- Statement

void Statement::Finalizer::operator()(::sqlite3_stmt* stmt) const {
  InSqlite call(handle);
  ::sqlite3_finalize(stmt);
}

DbError Statement::error() const {
  return DbError{::sqlite3_extended_errcode(db_), sqlite_text(::sqlite3_errmsg(db_))};
}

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
  const int rc = [this] {
    InSqlite call(stmt_.get_deleter().handle);
    return ::sqlite3_step(stmt_.get());
  }();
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
  {
    InSqlite call(stmt_.get_deleter().handle);
    ::sqlite3_reset(stmt_.get());
  }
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
  if (!is_utf8(view)) {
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

/// Lists a handle just opened with the file it opened; none for a handle
/// without a file (in memory, temporary).
OpenHandle* list_handle(::sqlite3* db) {
  const char* name = ::sqlite3_db_filename(db, "main");
  struct stat file {};
  if (name == nullptr || *name == '\0' || ::stat(name, &file) != 0) return nullptr;
  OpenHandles& handles = open_handles();
  std::lock_guard guard(handles.mutex);
  return &handles.list.emplace_back(db, ::getpid(), file.st_dev, file.st_ino);
}

void unlist_handle(const OpenHandle* handle) {
  OpenHandles& handles = open_handles();
  std::lock_guard guard(handles.mutex);
  handles.list.remove_if([handle](const OpenHandle& h) { return &h == handle; });
}

// Reads an inherited handle that no call was running on at the fork: no
// thread of this process uses it, and none of the parent was changing it.
bool holds_file_lock(::sqlite3* db) {
  if (::sqlite3_get_autocommit(db) == 0) return true;
  for (::sqlite3_stmt* stmt = ::sqlite3_next_stmt(db, nullptr); stmt != nullptr; stmt = ::sqlite3_next_stmt(db, stmt)) {
    if (::sqlite3_stmt_busy(stmt) != 0) return true;
  }
  return false;
}

struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};

/// The value of a hexadecimal digit, or -1.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// `text` with its %HH escapes decoded; none for a broken escape or an
/// escaped NUL byte.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

/// The file path of a "file:" URI as SQLite reads it: an authority that is
/// empty or "localhost", a path with %HH escapes, then a query of key=value
/// pairs joined by "&" and a fragment, both apart from the path. None when
/// the URI may open something other than that path (it names a VFS or a
/// database in memory) or has a form SQLite refuses.
std::optional<std::string> uri_file_path(std::string_view uri) {
  std::string_view rest = uri.substr(5);  // after "file:"
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = std::min(rest.find('/'), rest.size());
    const std::string_view authority = rest.substr(0, slash);
    if (!authority.empty() && authority != "localhost") return std::nullopt;
    rest.remove_prefix(slash);
  }
  const std::size_t path_end = std::min(rest.find_first_of("?#"), rest.size());
  if (path_end < rest.size() && rest[path_end] == '?') {
    std::string_view query = rest.substr(path_end + 1);
    query = query.substr(0, std::min(query.find('#'), query.size()));
    while (!query.empty()) {
      const std::size_t amp = std::min(query.find('&'), query.size());
      const std::string_view pair = query.substr(0, amp);
      query.remove_prefix(std::min(amp + 1, query.size()));
      const std::size_t eq = std::min(pair.find('='), pair.size());
      const auto key = percent_decoded(pair.substr(0, eq));
      const auto value = percent_decoded(pair.substr(std::min(eq + 1, pair.size())));
      if (!key || !value || *key == "vfs" || (*key == "mode" && *value == "memory")) return std::nullopt;
    }
  }
  return percent_decoded(rest.substr(0, path_end));
}

/// What a name given to Connection::open opens, told without SQLite.
struct NamedFile {
  enum class Kind {
    Existing,  // the file `id`
    Missing,   // no file: SQLite creates a new one, or opens none
    Unknown,
  };
  Kind kind;
  FileId id{};
};

NamedFile named_file(const std::string& name) {
  std::string path = name;
  if (name.starts_with("file:")) {
    auto from_uri = uri_file_path(name);
    if (!from_uri) return {NamedFile::Kind::Unknown};
    path = std::move(*from_uri);
  }
  struct stat file {};
  if (::stat(path.c_str(), &file) == 0) return {NamedFile::Kind::Existing, FileId{file.st_dev, file.st_ino}};
  return {errno == ENOENT ? NamedFile::Kind::Missing : NamedFile::Kind::Unknown};
}

constexpr const char* kInUseAtFork =
    "another thread was using this file when this process forked, and SQLite cannot lock it again in this "
    "process: open it in a process started afresh, or forked while no thread used it";
constexpr const char* kMaybeInUseAtFork =
    "another thread was using an SQLite file when this process forked, and which file this name opens cannot be "
    "told before SQLite opens it: open it in a process started afresh, or forked while no thread used SQLite";

/// Why `name` may not be opened in this process, if it may not: a handle
/// inherited from the parent process was inside a call, or held a lock, on
/// the file it names at the fork.
const char* refusal_after_fork(const std::string& name) {
  std::vector<FileId> in_use;
  {
    OpenHandles& handles = open_handles();
    const pid_t self = ::getpid();
    std::lock_guard guard(handles.mutex);
    for (const OpenHandle& h : handles.list) {
      // A handle a call ran on may be half-changed: it is not read.
      if (h.pid != self && (h.calls.load() != 0 || holds_file_lock(h.db))) in_use.push_back({h.dev, h.ino});
    }
  }
  if (in_use.empty()) return nullptr;  // the usual case, without a look at the file
  const NamedFile file = named_file(name);
  switch (file.kind) {
    case NamedFile::Kind::Existing:
      return std::ranges::find(in_use, file.id) != in_use.end() ? kInUseAtFork : nullptr;
    case NamedFile::Kind::Missing:
      // A new file is never one that a handle has open.
      return nullptr;
    case NamedFile::Kind::Unknown:
      break;
  }
  return kMaybeInUseAtFork;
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
  // Closing may unlock the file. The entry stays counted until it is gone,
  // so a child forked after the close never reads the freed handle.
  if (handle != nullptr) handle->calls.fetch_add(1);
  ::sqlite3_close_v2(db);
  if (handle != nullptr) unlist_handle(handle);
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
      db_(db, Closer{}),  // listed once open succeeds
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

DbError Connection::error() const {
  return DbError{::sqlite3_extended_errcode(db_.get()), sqlite_text(::sqlite3_errmsg(db_.get()))};
}

DbResult<Connection> Connection::open(std::string_view path, IfMissing if_missing) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(DbError{SQLITE_CANTOPEN, "the path holds a NUL byte"});
  }
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (if_missing == IfMissing::Create) flags |= SQLITE_OPEN_CREATE;
#ifdef SQLITE_OPEN_EXRESCODE
  if (::sqlite3_libversion_number() >= 3037000) flags |= SQLITE_OPEN_EXRESCODE;
#endif
  install_fork_handler();
  std::string owned(path);
  if (const char* refusal = refusal_after_fork(owned)) return std::unexpected(DbError{SQLITE_BUSY, refusal});
  ::sqlite3* raw = nullptr;
  const int rc = ::sqlite3_open_v2(owned.c_str(), &raw, flags, nullptr);
  Connection conn(std::move(owned), raw);
  if (rc != SQLITE_OK) {
    if (raw == nullptr) return std::unexpected(DbError{rc, ::sqlite3_errstr(rc)});
    if (if_missing == IfMissing::Refuse && (rc & 0xff) == SQLITE_CANTOPEN && ::sqlite3_system_errno(raw) == ENOENT) {
      return std::unexpected(DbError{rc, "no such file"});
    }
    return std::unexpected(conn.error());
  }
  conn.db_.get_deleter().handle = list_handle(raw);
  // A forked child opens the file again by the full path SQLite resolved
  // now: a relative one would follow a later chdir() to another file. A
  // URI is kept for its options.
  if (const char* full = ::sqlite3_db_filename(raw, "main"); !conn.path_.starts_with("file:") && full && *full) {
    conn.path_ = full;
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
  OpenHandle* const handle = db_.get_deleter().handle;
  ::sqlite3_stmt* stmt = nullptr;
  const int rc = [&] {
    InSqlite call(handle);
    return ::sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  }();
  if (rc != SQLITE_OK) {
    ::sqlite3_finalize(stmt);  // none is left on failure; finalizing none does nothing
    return std::unexpected(error());
  }
  if (stmt == nullptr) return std::unexpected(DbError{SQLITE_MISUSE, "empty SQL statement"});
  return Statement(db_.get(), stmt, handle);
}

DbStatus Connection::exec(const char* sql) {
  char* message = nullptr;
  const int rc = [&] {
    InSqlite call(db_.get_deleter().handle);
    return ::sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message);
  }();
  if (rc == SQLITE_OK) return {};
  DbError err{::sqlite3_extended_errcode(db_.get()), sqlite_text(message != nullptr ? message : ::sqlite3_errstr(rc))};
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
