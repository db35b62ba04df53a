// The helpers and the writer's wait that the journal file's parts share
// (file_common.hpp).
#include "journal/file_common.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "volmera/storage/journal_format.hpp"
#include "volmera/storage/journal_lock.hpp"

namespace volmera::journal {
namespace {

// The sleep doubles from the 250 us start (250, 500, 1000, 2000) and then stays at this cap.
constexpr std::chrono::microseconds kBackoffCap{2000};
constexpr std::chrono::milliseconds kPollEvery{50};

// Null means no poll is set, so pause() only sleeps. It is stored with release and loaded with
// acquire, so the thread that loads a pointer also sees what was written before it was stored.
std::atomic<bool (*)()> g_wait_interrupt{nullptr};

}  // namespace

void set_journal_wait_interrupt(bool (*poll)()) { g_wait_interrupt.store(poll, std::memory_order_release); }

namespace internal {

std::string os_error(int err) { return std::strerror(err); }

std::int64_t now_ns() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ns < 0 ? 0 : ns;
}

std::string_view file_type_name(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// The pid taken here is what pause() compares against to tell that it now runs in a forked child.
// The first poll is due one interval after construction, not at the first pause.
LockWait::LockWait() : pid_(::getpid()), next_poll_(std::chrono::steady_clock::now() + kPollEvery) {}

Status LockWait::pause() {
  // The generator is seeded once per thread from the time, the pid and the thread number, so
  // threads and processes that start together draw different jitter.
  thread_local std::minstd_rand jitter_source(static_cast<std::uint32_t>(
      now_ns() ^ (static_cast<std::int64_t>(::getpid()) << 20) ^ static_cast<std::int64_t>(thread_number())));
  std::uniform_real_distribution<double> jitter(0.5, 1.5);
  // For example, a backoff of 250 us and a draw of 1.2 give a 300 us sleep.
  std::this_thread::sleep_for(std::chrono::microseconds(
      static_cast<std::int64_t>(static_cast<double>(backoff_.count()) * jitter(jitter_source))));
  backoff_ = std::min(backoff_ * 2, kBackoffCap);
  const auto now = std::chrono::steady_clock::now();
  // Between polls, pause() only sleeps and succeeds.
  if (now < next_poll_) return {};
  next_poll_ = now + kPollEvery;
  bool (*poll)() = g_wait_interrupt.load(std::memory_order_acquire);
  if (poll == nullptr) return {};
  const bool stop = poll();
  // The pid is checked after the poll because the host code run by the poll may itself fork. In
  // the child the fork error wins over a stop request.
  if (::getpid() != pid_) {
    return storage_error(
        "This process was forked while the call waited for the journal lock; the call ends in the child process, "
        "which wrote nothing: open the storage again there");
  }
  if (stop) return storage_error("Interrupted while waiting for the journal lock");
  return {};
}

}  // namespace internal
}  // namespace volmera::journal
