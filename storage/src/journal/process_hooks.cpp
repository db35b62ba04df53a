// The journal's exit handler and fork step (process_hooks.hpp).
#include "journal/process_hooks.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "volmera/core/fork_hooks.hpp"
#include "volmera/storage/journal_lock.hpp"

namespace volmera::journal::internal {
namespace {

// ---- Exit ----
//
// `g_busy` counts the threads of this process trying to take a link or
// holding one; each increments it before it looks at `g_exiting`, and the
// exit handler sets `g_exiting` before it reads `g_busy` (both sequentially
// consistent), so no acquisition slips past the handler.

constexpr std::chrono::seconds kExitWait{5};
constexpr std::size_t kHeldPerThread = 8;

std::atomic<bool> g_exiting{false};
std::atomic<int> g_busy{0};
/// This thread's share of `g_busy`, and the locks it holds (so that a
/// thread calling exit() while holding can release them itself).
thread_local int t_busy = 0;
thread_local bool t_exiting = false;
thread_local JournalFileSymlinkLock* t_held[kHeldPerThread] = {};

void note_held(JournalFileSymlinkLock* lock, bool held) {
  for (auto& slot : t_held) {
    if (held ? slot == nullptr : slot == lock) {
      slot = held ? lock : nullptr;
      return;
    }
  }
}

void wait_for_holders_at_exit() {
  t_exiting = true;
  g_exiting.store(true);
  for (auto& slot : t_held) {
    if (slot != nullptr) (void)slot->release();
  }
  const auto deadline = std::chrono::steady_clock::now() + kExitWait;
  while (g_busy.load() > t_busy && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// ---- fork() ----
//
// Listed descriptors are kept as fd + 1 (0 is a free slot).

constexpr std::size_t kForkSlots = 64;
std::atomic<int> g_fork_fds[kForkSlots];
/// Counts forks (bumped before each): a file opened before a fork but
/// listed only after it may be in the child unlisted.
std::atomic<std::uint64_t> g_forks{0};

void before_fork() { g_forks.fetch_add(1); }

void in_forked_child() {
  for (auto& slot : g_fork_fds) {
    const int fd = slot.exchange(0) - 1;
    if (fd >= 0) ::close(fd);
  }
  // The other threads, with what they were acquiring or held, stayed behind.
  g_busy.store(t_busy);
}

constexpr ForkHook kForkHook{&before_fork, nullptr, &in_forked_child};

int list_for_fork(int fd) {
  for (std::size_t i = 0; i < kForkSlots; ++i) {
    int free = 0;
    if (g_fork_fds[i].compare_exchange_strong(free, fd + 1)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

void install_process_hooks() {
  static const bool installed = [] {
    std::atexit(&wait_for_holders_at_exit);
    set_fork_hook(ForkStage::JournalFiles, kForkHook);
    return true;
  }();
  (void)installed;
}

GateEntry::GateEntry() {
  ++t_busy;
  g_busy.fetch_add(1);
  // Exiting: a thread that holds no link stops here for good; one that holds
  // a link goes on, so that it can give it up.
  if (g_exiting.load() && !t_exiting && t_busy == 1) {
    --t_busy;
    g_busy.fetch_sub(1);
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

GateEntry::~GateEntry() {
  if (kept_) return;
  --t_busy;
  g_busy.fetch_sub(1);
}

void GateEntry::keep(JournalFileSymlinkLock* lock) {
  kept_ = true;
  note_held(lock, true);
}

void left_link(JournalFileSymlinkLock* lock) {
  note_held(lock, false);
  --t_busy;
  g_busy.fetch_sub(1);
}

std::uint64_t fork_count() { return g_forks.load(); }

void ForkClosedFd::reset(int fd, std::uint64_t forks) {
  if (fd_ >= 0) {
    if (pid_ == ::getpid()) {
      if (flocked_) ::flock(fd_, LOCK_UN);
      if (slot_ >= 0) g_fork_fds[slot_].store(0);
      ::close(fd_);
    } else if (slot_ < 0) {
      ::close(fd_);  // this child's own copy; a listed one was closed at the fork
    }
  }
  fd_ = fd;
  flocked_ = false;
  slot_ = fd >= 0 ? list_for_fork(fd) : -1;
  // Read after the listing: a fork from now on closes the child's copy.
  may_lock_ = slot_ >= 0 && fork_count() == forks;
  pid_ = ::getpid();
}

bool ForkClosedFd::try_flock() {
  flocked_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  return flocked_;
}

}  // namespace volmera::journal::internal
