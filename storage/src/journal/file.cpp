// The journal file backend and its symbolic-link lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <functional>
#include <string_view>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "volmera/storage/journal_file.hpp"

namespace volmera::journal {
namespace {

constexpr const char* kErrorFile = "volmera_storage/src/journal/file";
constexpr std::size_t kReadBuffer = 8192;
constexpr std::chrono::milliseconds kBackoffCap{8};

std::atomic<bool (*)()> g_wait_interrupt{nullptr};

std::string os_error(int err) { return std::strerror(err); }

bool wait_interrupted() {
  bool (*poll)() = g_wait_interrupt.load(std::memory_order_acquire);
  return poll != nullptr && poll();
}

std::unexpected<Error> storage_error(std::string message, std::uint32_t line = __builtin_LINE()) {
  return std::unexpected(Error(ErrorKind::StorageError, std::move(message), SourceLocation{kErrorFile, line}));
}

std::int64_t now_ns() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ns < 0 ? 0 : ns;
}

/// Closes a descriptor on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

/// Opens the journal without waiting: opening a FIFO (or some devices)
/// blocks until a peer turns up, and the caller may hold the interpreter
/// lock. `JournalFileBackend::check_opened` refuses such a file and clears
/// O_NONBLOCK on a regular one.
int open_journal_fd(const std::string& path, int flags) {
  return ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
}

std::string_view file_type_name(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::unexpected<Error> not_regular(const std::string& path, mode_t mode, std::uint32_t line = __builtin_LINE()) {
  return storage_error(str_cat("Journal file is not a regular file: ", path, " is ", file_type_name(mode)), line);
}

/// The lock link "<path>.lock" must be a name the file system takes: a
/// journal whose own name leaves no room for the suffix could never be
/// written to, since the link's name is what every writer agrees on. Its
/// path also needs room for the names the link is moved to before it is
/// removed (the link's path, a time, a process and a thread number), or a
/// lock once taken could never be given up.
Status check_lock_name_fits(const std::string& path) {
  constexpr std::string_view kSuffix = ".lock";
  constexpr std::size_t kAsideRoom = 80;
  constexpr std::size_t kPathMax = PATH_MAX - 1 - kSuffix.size() - kAsideRoom;
  if (path.size() > kPathMax) {
    return storage_error(str_cat("Journal file path is too long for its lock link: it takes ", path.size(),
                                 " bytes, and at most ", kPathMax, " leave room for the link's names"));
  }
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::size_t name_length = path.size() - (slash == std::string::npos ? 0 : slash + 1) + kSuffix.size();
  const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  const std::size_t name_max = limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
  if (name_length > name_max) {
    return storage_error(str_cat("Journal file name is too long for its lock link: the name and \".lock\" take ",
                                 name_length, " bytes, a file name here may take at most ", name_max));
  }
  return {};
}

/// Cuts a last line that lacks its "\n" back to just after the last "\n":
/// such bytes come from a writer that died mid-append, and nobody was told
/// they were written.
Status cut_torn_tail(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return storage_error(str_cat("Failed to open a file: ", os_error(errno)));
  auto end = static_cast<std::uint64_t>(st.st_size);
  if (end == 0) return {};
  char last = 0;
  if (::pread(fd, &last, 1, static_cast<off_t>(end - 1)) != 1) {
    return storage_error(str_cat("Failed to read log file: ", os_error(errno)));
  }
  if (last == '\n') return {};
  char buf[kReadBuffer];
  std::uint64_t keep = 0;
  std::uint64_t pos = end;
  while (pos > 0) {
    const std::uint64_t chunk = std::min<std::uint64_t>(pos, sizeof buf);
    pos -= chunk;
    const ssize_t got = ::pread(fd, buf, chunk, static_cast<off_t>(pos));
    if (got != static_cast<ssize_t>(chunk)) {
      return storage_error(str_cat("Failed to read log file: ", os_error(errno)));
    }
    const void* nl = ::memrchr(buf, '\n', chunk);
    if (nl != nullptr) {
      keep = pos + static_cast<std::uint64_t>(static_cast<const char*>(nl) - buf) + 1;
      break;
    }
  }
  if (::ftruncate(fd, static_cast<off_t>(keep)) != 0) {
    return storage_error(str_cat("Failed to cut a torn last line: ", os_error(errno)));
  }
  return {};
}

// The name a lock link is moved to before it is removed: the link's path with
// `suffix`. Only the process that moves the link uses that name, so when it
// would be longer than a file name may be (a journal whose own name is close
// to the limit) a shorter name in the same directory serves: the link's name
// cut to fit, and a hash of the whole name to keep it unique.
std::string aside_path(const std::string& lock_path, const std::string& suffix) {
  const std::size_t slash = lock_path.rfind('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t name_length = lock_path.size() - name_start;
  if (name_length + suffix.size() <= NAME_MAX) return lock_path + suffix;
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>{}(lock_path));
  const std::size_t keep = NAME_MAX - suffix.size() - 1 - 16;
  return str_cat(std::string_view(lock_path).substr(0, name_start + keep), "-", hash, suffix);
}

}  // namespace

void set_journal_wait_interrupt(bool (*poll)()) { g_wait_interrupt.store(poll, std::memory_order_release); }

// ---- Lock ----

JournalFileSymlinkLock::JournalFileSymlinkLock(std::string target, std::chrono::nanoseconds stale_after)
    : target_(std::move(target)), lock_path_(target_ + ".lock"), stale_after_(stale_after) {}

std::unique_ptr<JournalFileLock> default_journal_file_lock(const std::string& path) {
  return std::make_unique<JournalFileSymlinkLock>(path);
}

Status JournalFileSymlinkLock::acquire() {
  thread_local std::minstd_rand jitter_source(
      static_cast<std::uint32_t>(now_ns() ^ (static_cast<std::int64_t>(::getpid()) << 20) ^
                                 static_cast<std::int64_t>(thread_number())));
  std::uniform_real_distribution<double> jitter(0.5, 1.5);
  std::chrono::microseconds backoff{1000};
  while (true) {
    if (::symlink(target_.c_str(), lock_path_.c_str()) == 0) return {};
    if (errno != EEXIST) return storage_error("Failed to create a symlink filej");
    struct stat st {};
    if (::lstat(lock_path_.c_str(), &st) == 0) {
      const std::int64_t made = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
      // Retry at once only when the stale link is gone; one that cannot be
      // moved aside (another user's link in a sticky directory) is waited
      // for like a live one.
      if (now_ns() - made > stale_after_.count() && break_stale(static_cast<std::uint64_t>(st.st_ino))) continue;
    }
    if (wait_interrupted()) return storage_error("Interrupted while waiting for the journal lock");
    std::this_thread::sleep_for(
        std::chrono::microseconds(static_cast<std::int64_t>(static_cast<double>(backoff.count()) * jitter(jitter_source))));
    backoff = std::min<std::chrono::microseconds>(backoff * 2, kBackoffCap);
  }
}

bool JournalFileSymlinkLock::break_stale(std::uint64_t inode) {
  const std::string aside = aside_path(lock_path_, str_cat(".stale.", now_ns(), "-", static_cast<std::int64_t>(::getpid()),
                                                           "-ThreadId(", thread_number(), ")"));
  if (::rename(lock_path_.c_str(), aside.c_str()) != 0) return errno == ENOENT;  // ENOENT: another waiter broke it
  struct stat st {};
  if (::lstat(aside.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_ino) != inode) {
    // A live writer took the lock between our look and the rename: hand it
    // back unless yet another writer holds the name by now.
    if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, lock_path_.c_str(), RENAME_NOREPLACE) == 0) return false;
  }
  ::unlink(aside.c_str());
  std::fprintf(stderr, "volmera: removed the stale journal lock %s (older than %lld s); its writer is presumed dead\n",
               lock_path_.c_str(),
               static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(stale_after_).count()));
  return true;
}

Status JournalFileSymlinkLock::release() {
  const std::string aside = aside_path(lock_path_, str_cat(".", now_ns(), "-ThreadId(", thread_number(), ").rename"));
  if (::rename(lock_path_.c_str(), aside.c_str()) != 0) {
    const int err = errno;
    ::unlink(aside.c_str());
    return storage_error(str_cat("Failed to rename lock file: ", os_error(err)));
  }
  if (::unlink(aside.c_str()) != 0) {
    const int err = errno;
    ::unlink(aside.c_str());
    return storage_error(str_cat("Failed to remove rename file: ", os_error(err)));
  }
  return {};
}

// ---- Backend ----

Result<std::unique_ptr<JournalFileBackend>> JournalFileBackend::create(std::string path,
                                                                       std::unique_ptr<JournalFileLock> lock) {
  if (path.find('\0') != std::string::npos) return storage_error("Journal file path contains a NUL byte");
  if (!lock) VOLMERA_TRY(check_lock_name_fits(path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Create without truncating: another process may create and fill the
    // same file at this very moment.
    Fd fd(open_journal_fd(path, O_WRONLY | O_CREAT));
    if (!fd) return storage_error(os_error(errno));
    if (::fstat(fd.get(), &st) != 0) return storage_error(os_error(errno));
  }
  if (!S_ISREG(st.st_mode)) return not_regular(path, st.st_mode);
  if (!lock) lock = default_journal_file_lock(path);
  std::unique_ptr<JournalFileBackend> backend(new JournalFileBackend(std::move(path), std::move(lock)));
  backend->identity_ = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return backend;
}

std::string JournalFileBackend::describe_record(std::uint64_t number) const {
  // Every record this backend hands out is one line: reading never passes a
  // line it could not decode, so the line number is the record number + 1.
  return str_cat("journal file ", path_, ", line ", number + 1);
}

Result<std::uint64_t> JournalFileBackend::check_opened(int fd, int flags, std::string_view error_prefix) {
  if (lost_) return std::unexpected(*lost_);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return storage_error(str_cat(error_prefix, os_error(errno)));
  if (!S_ISREG(st.st_mode)) return not_regular(path_, st.st_mode);
  if (::fcntl(fd, F_SETFL, flags) != 0) return storage_error(str_cat(error_prefix, os_error(errno)));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // What this process has read is the base of its state and of what it
  // appends next; once the file no longer holds it, neither can go on.
  if (identity_ != FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}) {
    lost_ = Error(ErrorKind::StorageError,
                  str_cat("Journal file ", path_,
                          " was replaced by another file since this process opened it; open the storage again to use "
                          "what the new file holds"),
                  SourceLocation{kErrorFile, __LINE__});
  } else if (size < end_offset_) {
    lost_ = Error(ErrorKind::StorageError,
                  str_cat("Journal file ", path_, " is shorter (", size, " bytes) than the ", end_offset_,
                          " bytes this process has read: it was truncated; open the storage again to use what it "
                          "holds now"),
                  SourceLocation{kErrorFile, __LINE__});
  }
  if (lost_) return std::unexpected(*lost_);
  return size;
}

Status JournalFileBackend::write_locked(int fd, const std::string& bytes) {
  VOLMERA_TRY(cut_torn_tail(fd));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return storage_error(str_cat("Failed to write logs: ", os_error(errno)));
    }
    if (n == 0) return storage_error("Failed to write logs: failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return storage_error(str_cat("Failed to fsync: ", os_error(errno)));
  }
  return {};
}

Status JournalFileBackend::append_logs(const std::vector<JournalLog>& logs) {
  Fd fd(open_journal_fd(path_, O_RDWR | O_APPEND));
  if (!fd) return storage_error(str_cat("Failed to open a file: ", os_error(errno)));
  VOLMERA_TRY(check_opened(fd.get(), O_APPEND, "Failed to open a file: "));
  // Writers of this machine queue on the file's own lock first: the kernel
  // hands it over the moment it is released, where the link's polling
  // would let one busy writer take it again and again. The link stays the
  // lock that counts (it also serves writers on other machines); where the
  // file system has no such lock, the link alone serialises.
  //
  // The lock is given up explicitly: a process forked meanwhile shares this
  // open file, and closing our copy alone would leave the lock held for as
  // long as the child lives.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) break;
    if (wait_interrupted()) return storage_error("Interrupted while waiting for the journal lock");
  }
  Status written = lock_->acquire();
  if (written) {
    written = write_locked(fd.get(), encode_logs(logs));
    (void)lock_->release();
  }
  ::flock(fd.get(), LOCK_UN);
  return written;
}

Status JournalFileBackend::read_logs(std::uint64_t from, const JournalLogVisitor& visitor) {
  Fd fd(open_journal_fd(path_, O_RDONLY));
  if (!fd) return storage_error(os_error(errno));
  VOLMERA_ASSIGN_OR_RETURN(const std::uint64_t snapshot, check_opened(fd.get(), 0, ""));

  std::uint64_t offset = 0;
  std::uint64_t record = 0;
  if (from >= n_read_) {
    offset = end_offset_;
    record = n_read_;
  } else if (from / kIndexStride < offsets_.size()) {
    offset = offsets_[from / kIndexStride];
    record = from / kIndexStride * kIndexStride;
  }
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return storage_error(os_error(errno));
  std::uint64_t remaining = snapshot - offset;

  std::string buffer;
  std::size_t consumed = 0;  // bytes of `buffer` already handed out as lines
  std::uint64_t unread = remaining;
  bool eof = false;
  std::optional<Error> held;
  char chunk[kReadBuffer];
  while (true) {
    // Find the next line in the buffer, refilling as needed.
    std::size_t nl = buffer.find('\n', consumed);
    while (nl == std::string::npos && !eof) {
      if (consumed > 0) {
        buffer.erase(0, consumed);
        consumed = 0;
      }
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, unread));
      if (want == 0) {
        eof = true;
        break;
      }
      const ssize_t got = ::read(fd.get(), chunk, want);
      if (got < 0) {
        if (errno == EINTR) continue;
        return storage_error(str_cat("Failed to read log file: ", os_error(errno)));
      }
      if (got == 0) {
        eof = true;
        break;
      }
      unread -= static_cast<std::uint64_t>(got);
      const std::size_t old = buffer.size();
      buffer.append(chunk, static_cast<std::size_t>(got));
      nl = buffer.find('\n', old);
    }
    const std::size_t line_end = nl == std::string::npos ? buffer.size() : nl + 1;
    const std::string_view line(buffer.data() + consumed, line_end - consumed);
    if (line.empty() || line.size() > remaining) return {};
    if (held) return std::unexpected(std::move(*held));
    remaining -= line.size();
    consumed = line_end;
    if (line.back() != '\n') {
      held = Error(ErrorKind::StorageError, str_cat("Invalid log format. (", describe_record(record), ")"),
                   SourceLocation{kErrorFile, __LINE__});
      ++record;
      continue;
    }
    if (record >= from) {
      auto log = decode_log_line(line);
      if (!log) {
        const Error& error = log.error();
        held = Error(error.kind(), str_cat(error.message(), " (", describe_record(record), ")"), error.location());
        ++record;
        continue;
      }
      VOLMERA_TRY(visitor(std::move(*log)));
    }
    offset += line.size();
    if (record >= n_read_) {
      n_read_ = record + 1;
      end_offset_ = offset;
    }
    if ((record + 1) % kIndexStride == 0 && offsets_.size() == (record + 1) / kIndexStride) offsets_.push_back(offset);
    ++record;
  }
}

}  // namespace volmera::journal
