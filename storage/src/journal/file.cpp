// The journal file backend: records as lines of one file that every process
// appends to under the lock and reads without it (journal_file.hpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "../absolute_path.hpp"
#include "../owned_fd.hpp"
#include "journal/file_common.hpp"
#include "journal/process_hooks.hpp"
#include "volmera/storage/journal_file.hpp"

namespace volmera::journal {
namespace {

using internal::file_type_name;
using internal::os_error;
using volmera::internal::OwnedFd;
using internal::storage_error;
using internal::kErrorFile;

constexpr std::size_t kReadBuffer = 8192;

/// Opens the journal without waiting: opening a FIFO (or some devices)
/// blocks until a peer turns up, and the caller may hold the interpreter
/// lock. `JournalFileBackend::check_opened` refuses such a file and clears
/// O_NONBLOCK on a regular one. A file it creates gets the permission bits
/// 0666 less the process's umask, as any tool's new file does.
int open_journal_fd(const std::string& path, int flags) {
  return ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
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

}  // namespace

Result<std::unique_ptr<JournalFileBackend>> JournalFileBackend::create(std::string path,
                                                                       std::unique_ptr<JournalFileLock> lock) {
  if (path.find('\0') != std::string::npos) return storage_error("Journal file path contains a NUL byte");
  // Opens go through the absolute path (the default lock makes its own): a
  // relative one would name another file after a chdir().
  auto absolute = volmera::internal::absolute_path(path);
  if (!absolute) return storage_error(std::move(absolute).error());
  std::string file_path = std::move(*absolute);
  if (!lock) VOLMERA_TRY(check_lock_name_fits(file_path));
  struct stat st {};
  if (::stat(file_path.c_str(), &st) != 0) {
    // Create without truncating: another process may create and fill the
    // same file at this very moment.
    OwnedFd fd(open_journal_fd(file_path, O_WRONLY | O_CREAT));
    if (!fd) return storage_error(os_error(errno));
    if (::fstat(fd.get(), &st) != 0) return storage_error(os_error(errno));
  }
  if (!S_ISREG(st.st_mode)) return not_regular(path, st.st_mode);
  if (!lock) lock = default_journal_file_lock(path);
  std::unique_ptr<JournalFileBackend> backend(
      new JournalFileBackend(std::move(path), std::move(file_path), std::move(lock)));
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

Status JournalFileBackend::queue(internal::ForkClosedFd& fd) {
  // Only a file no fork can have copied unlisted takes the queue lock; when
  // it cannot, or the file system has no flock(), the link alone
  // serialises. A writer that keeps the queue lock longer than the lock's
  // patience is left to the lock, which judges whoever holds the link.
  if (!fd.may_lock()) return {};
  const auto give_up_at = std::chrono::steady_clock::now() + lock_->queue_limit();
  internal::LockWait wait;
  while (!fd.try_flock()) {
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= give_up_at) return {};
    VOLMERA_TRY(wait.pause());
  }
  return {};
}

Status JournalFileBackend::append_logs(const std::vector<JournalLog>& logs) {
  // Encoded before any lock is taken: running out of memory here leaves
  // nothing held.
  const std::string bytes = encode_logs(logs);
  internal::install_process_hooks();
  // Every lock is given up on every way out: the link first, then the queue
  // lock and the descriptor (process_hooks.hpp).
  internal::ForkClosedFd fd;
  const std::uint64_t forks = internal::fork_count();
  fd.reset(open_journal_fd(file_path_, O_RDWR | O_APPEND), forks);
  if (!fd) return storage_error(str_cat("Failed to open a file: ", os_error(errno)));
  VOLMERA_TRY(check_opened(fd.get(), O_APPEND, "Failed to open a file: "));
  // Writers of this machine queue on the file's own lock first, so that
  // only one of them at a time waits for the link and judges its holder.
  VOLMERA_TRY(queue(fd));
  VOLMERA_TRY(lock_->acquire());
  struct Release {
    JournalFileLock& lock;
    ~Release() { (void)lock.release(); }
  } const release{*lock_};
  return write_locked(fd.get(), bytes);
}

Status JournalFileBackend::read_logs(std::uint64_t from, const JournalLogVisitor& visitor) {
  OwnedFd fd(open_journal_fd(file_path_, O_RDONLY));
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
