#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "volmera/core/debug_text.hpp"
#include "volmera/storage/directory_trial_queue.hpp"

namespace volmera {
namespace {

constexpr const char* kErrorFile = "volmera_storage/src/directory_queue";

/// Shared by every directory queue of the process, so two enqueues of one
/// process never make the same name even within one clock tick.
std::atomic<std::uint64_t> entry_counter{0};

std::string os_error_text(int code) { return std::error_code(code, std::generic_category()).message(); }

Result<std::filesystem::path> create_directory(const std::filesystem::path& path, const char* what) {
  std::error_code ec;
  // An existing directory is no error; an existing file of another type is.
  std::filesystem::create_directories(path, ec);
  if (ec) {
    return VOLMERA_ERROR(ErrorKind::StorageError, str_cat("Failed to create ", what, " directory: ", ec.message()));
  }
  return path;
}

/// The names in `dir` other than "." and "..", whatever their type; an
/// entry whose reading fails is skipped.
Result<std::vector<std::string>> list_names(const std::filesystem::path& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) {
    return VOLMERA_ERROR(ErrorKind::StorageError, str_cat("Failed to read pending directory: ", os_error_text(errno)));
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
  const std::filesystem::path base{std::string(base_dir)};
  VOLMERA_ASSIGN_OR_RETURN(std::filesystem::path pending, create_directory(base / "pending", "pending"));
  VOLMERA_ASSIGN_OR_RETURN(std::filesystem::path processing, create_directory(base / "processing", "processing"));
  return std::unique_ptr<DirectoryTrialQueue>(new DirectoryTrialQueue(std::move(pending), std::move(processing)));
}

Status DirectoryTrialQueue::enqueue(TrialId trial_id) {
  while (true) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec < 0) {
      return VOLMERA_ERROR(ErrorKind::StorageError,
                           "Failed to create trial file: the system clock is before the Unix epoch");
    }
    const unsigned __int128 nanos =
        static_cast<unsigned __int128>(now.tv_sec) * 1000000000U + static_cast<unsigned __int128>(now.tv_nsec);
    const std::string path =
        (pending_ / entry_name(nanos, entry_counter.fetch_add(1, std::memory_order_relaxed), trial_id)).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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
  VOLMERA_ASSIGN_OR_RETURN(std::vector<std::string> names, list_names(pending_));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string from = (pending_ / name).string();
    const std::string to = (processing_ / name).string();
    if (::rename(from.c_str(), to.c_str()) != 0) {
      const int code = errno;
      // ENOENT names the source only when it is gone (another process
      // claimed it); when it is still there, "processing" is missing and
      // every later entry would fail alike.
      struct stat info{};
      if (code == ENOENT && ::lstat(from.c_str(), &info) != 0 && errno == ENOENT) continue;
      return VOLMERA_ERROR(ErrorKind::StorageError, str_cat("Failed to move trial file: ", os_error_text(code)));
    }
    if (std::optional<TrialId> trial_id = trial_id_of(name)) return *trial_id;
    return VOLMERA_ERROR(ErrorKind::Unexpected, str_cat("Invalid trial queue filename: ", debug_quoted(name)));
  }
  return VOLMERA_ERROR(ErrorKind::TrialQueueEmpty, "");
}

}  // namespace volmera
