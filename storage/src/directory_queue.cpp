#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "volmera/core/debug_text.hpp"
#include "volmera/storage/directory_trial_queue.hpp"
#include "absolute_path.hpp"
#include "owned_fd.hpp"

namespace volmera {
namespace {

constexpr const char* kErrorFile = "volmera_storage/src/directory_queue";

/// Shared by every directory queue of the process, so two enqueues of one
/// process never make the same name even within one clock tick.
std::atomic<std::uint64_t> entry_counter{0};

std::string os_error_text(int code) { return std::error_code(code, std::generic_category()).message(); }

using internal::OwnedFd;

/// A directory handle for the *at calls that create, list and move entries
/// in it, or why it could not be had (the system's error text).
using OpenedDir = std::expected<OwnedFd, std::string>;

/// Opens `path` (relative to the directory `at`) as a directory. The handle
/// only anchors *at calls (O_PATH), so, as with a path, searching the
/// directory is all the permission it takes. With `own_folder` the last
/// component must be a real directory: a symbolic link there is refused,
/// never followed, so that no entry is ever created in, listed from or
/// moved into a folder outside the queue's. `shown` names it in the refusal.
OpenedDir open_dir(int at, const char* path, bool own_folder, const std::filesystem::path& shown) {
  const int fd = ::openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC | (own_folder ? O_NOFOLLOW : 0));
  if (fd >= 0) return OwnedFd(fd);
  const int code = errno;
  struct stat info {};
  if (own_folder && (code == ENOTDIR || code == ELOOP) && ::fstatat(at, path, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(info.st_mode)) {
    return std::unexpected(str_cat(debug_quoted(shown.native()), " is a symbolic link, not a directory"));
  }
  return std::unexpected(os_error_text(code));
}

/// The queue's folder as its user named it: links on the way are followed,
/// since the path is the user's choice.
OpenedDir open_base(const std::filesystem::path& base) { return open_dir(AT_FDCWD, base.c_str(), false, base); }

/// "pending" or "processing" in the open folder `base` (the folder's own
/// failure when it could not be opened).
OpenedDir open_own(const OpenedDir& base, const char* name, const std::filesystem::path& shown) {
  if (!base) return std::unexpected(base.error());
  return open_dir(base->get(), name, true, shown);
}

/// Makes `name` in `base` unless it exists, then opens it as the queue's own.
OpenedDir make_own(const OpenedDir& base, const char* name, const std::filesystem::path& shown) {
  if (base && ::mkdirat(base->get(), name, 0777) != 0 && errno != EEXIST) {
    return std::unexpected(os_error_text(errno));
  }
  return open_own(base, name, shown);
}

/// The names in the open directory `dir` other than "." and "..", whatever
/// their type; an entry whose reading fails is skipped.
std::expected<std::vector<std::string>, std::string> list_names(const OwnedFd& dir) {
  // Reading needs a descriptor of its own; "." is the directory itself,
  // not whatever its path names by now.
  const int fd = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* stream = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (stream == nullptr) {
    const int code = errno;
    if (fd >= 0) ::close(fd);
    return std::unexpected(os_error_text(code));
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(stream);
  return names;
}

}  // namespace

std::string DirectoryTrialQueue::entry_name(unsigned __int128 nanos_since_epoch, std::uint64_t counter,
                                            TrialId trial_id) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%016llx%016llx_%016llx_%010u",
                static_cast<unsigned long long>(nanos_since_epoch >> 64),
                static_cast<unsigned long long>(nanos_since_epoch), static_cast<unsigned long long>(counter),
                static_cast<unsigned>(trial_id));
  return buffer;
}

std::optional<TrialId> DirectoryTrialQueue::trial_id_of(std::string_view name) {
  if (!is_utf8(name)) return std::nullopt;
  const std::size_t first = name.find('_');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = name.find('_', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view piece = name.substr(second + 1);
  piece = piece.substr(0, piece.find('_'));
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xffffffffULL) return std::nullopt;
  }
  return static_cast<TrialId>(value);
}

Result<std::unique_ptr<DirectoryTrialQueue>> DirectoryTrialQueue::open(std::string_view base_dir) {
  // std::filesystem would hand the path to the system cut at the NUL and
  // create directories somewhere else than the ones named.
  if (base_dir.find('\0') != std::string_view::npos) {
    return VOLMERA_ERROR(ErrorKind::StorageError, "Failed to create pending directory: the path holds a NUL byte");
  }
  const std::filesystem::path given{std::string(base_dir)};
  std::filesystem::path shown_pending = given / "pending";
  std::filesystem::path shown_processing = given / "processing";
  // Resolved against the working directory of now: a relative folder read
  // again at every call would follow a later chdir() to another queue.
  auto absolute = internal::absolute_path(base_dir.empty() ? std::string_view(".") : base_dir);
  const OpenedDir folder = [&]() -> OpenedDir {
    if (!absolute) return std::unexpected(absolute.error());
    // The folder and its missing parents come with "pending": they are made
    // for it.
    std::error_code ec;
    std::filesystem::create_directories(*absolute, ec);
    if (ec) return std::unexpected(ec.message());
    return open_base(*absolute);
  }();
  if (OpenedDir made = make_own(folder, "pending", shown_pending); !made) {
    return VOLMERA_ERROR(ErrorKind::StorageError, str_cat("Failed to create pending directory: ", made.error()));
  }
  if (OpenedDir made = make_own(folder, "processing", shown_processing); !made) {
    return VOLMERA_ERROR(ErrorKind::StorageError, str_cat("Failed to create processing directory: ", made.error()));
  }
  return std::unique_ptr<DirectoryTrialQueue>(
      new DirectoryTrialQueue(std::move(*absolute), std::move(shown_pending), std::move(shown_processing)));
}

Status DirectoryTrialQueue::enqueue(TrialId trial_id) {
  OpenedDir pending = open_own(open_base(base_), "pending", shown_pending_);
  if (!pending) return VOLMERA_ERROR(ErrorKind::StorageError, str_cat("Failed to create trial file: ", pending.error()));
  while (true) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec < 0) {
      return VOLMERA_ERROR(ErrorKind::StorageError,
                           "Failed to create trial file: the system clock is before the Unix epoch");
    }
    const unsigned __int128 nanos =
        static_cast<unsigned __int128>(now.tv_sec) * 1000000000U + static_cast<unsigned __int128>(now.tv_nsec);
    const std::string name = entry_name(nanos, entry_counter.fetch_add(1, std::memory_order_relaxed), trial_id);
    const int fd = ::openat(pending->get(), name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return {};
    }
    if (errno != EEXIST && errno != EINTR) {
      return VOLMERA_ERROR(ErrorKind::StorageError, str_cat("Failed to create trial file: ", os_error_text(errno)));
    }
  }
}

Result<TrialId> DirectoryTrialQueue::dequeue() {
  const OpenedDir folder = open_base(base_);
  OpenedDir pending = open_own(folder, "pending", shown_pending_);
  if (!pending) {
    return VOLMERA_ERROR(ErrorKind::StorageError, str_cat("Failed to read pending directory: ", pending.error()));
  }
  auto listed = list_names(*pending);
  if (!listed) {
    return VOLMERA_ERROR(ErrorKind::StorageError, str_cat("Failed to read pending directory: ", listed.error()));
  }
  std::vector<std::string> names = std::move(*listed);
  if (names.empty()) return VOLMERA_ERROR(ErrorKind::TrialQueueEmpty, "");
  // Opened only now: an empty queue leaves "processing" alone.
  OpenedDir processing = open_own(folder, "processing", shown_processing_);
  if (!processing) {
    return VOLMERA_ERROR(ErrorKind::StorageError, str_cat("Failed to move trial file: ", processing.error()));
  }
  const int from = pending->get();
  const int to = processing->get();
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // An entry that is itself a link is moved as a link: rename never
    // follows the names it moves.
    if (::renameat(from, name.c_str(), to, name.c_str()) != 0) {
      const int code = errno;
      // ENOENT names the source only when it is gone (another process
      // claimed it); when it is still there, "processing" was removed since
      // it was opened and every later entry would fail alike.
      struct stat info {};
      if (code == ENOENT && ::fstatat(from, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) continue;
      return VOLMERA_ERROR(ErrorKind::StorageError, str_cat("Failed to move trial file: ", os_error_text(code)));
    }
    if (std::optional<TrialId> trial_id = trial_id_of(name)) return *trial_id;
    return VOLMERA_ERROR(ErrorKind::Unexpected, str_cat("Invalid trial queue filename: ", debug_quoted(name)));
  }
  return VOLMERA_ERROR(ErrorKind::TrialQueueEmpty, "");
}

}  // namespace volmera
