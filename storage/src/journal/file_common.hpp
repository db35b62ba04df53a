// What the parts of the journal file share: the location of their error
// texts, and the wait of a writer for another.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "volmera/core/error.hpp"

namespace volmera::journal::internal {

/// Every error of the journal file, its lock and its process hooks names this
/// place.
inline constexpr const char* kErrorFile = "volmera_storage/src/journal/file";

inline std::unexpected<Error> storage_error(std::string message, std::uint32_t line = __builtin_LINE()) {
  return std::unexpected(Error(ErrorKind::StorageError, std::move(message), SourceLocation{kErrorFile, line}));
}

/// The operating system's text for `err`.
std::string os_error(int err);

/// Nanoseconds since the Unix epoch now (0 before it).
std::int64_t now_ns();

/// "a regular file", "a directory", ... for messages about what is at a path.
std::string_view file_type_name(mode_t mode);

/// A writer's wait for another writer: between its attempts it sleeps, from
/// 250 us doubling up to 2 ms, each sleep scaled by a random factor in
/// [0.5, 1.5) so that waiting writers do not wake in step. About every 50 ms
/// it runs the process's interrupt poll (set_journal_wait_interrupt), the
/// host's code: in Python, signal handlers and the display of warnings.
///
/// pause() fails the wait when the poll asks to stop ("Interrupted while
/// waiting for the journal lock"), and in a child that the host's code forked
/// meanwhile: the descriptors the writer uses were closed there by the fork
/// step, so the call ends in the child, writing nothing, while the parent's
/// goes on.
class LockWait {
 public:
  LockWait();
  Status pause();

 private:
  pid_t pid_;
  std::chrono::microseconds backoff_{250};
  std::chrono::steady_clock::time_point next_poll_;
};

}  // namespace volmera::journal::internal
