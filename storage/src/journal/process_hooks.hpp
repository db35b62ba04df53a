// What the journal's writers do at the edges of the process: exit, and
// fork().
//
// Exit: a process that exits while another of its threads holds a link would
// leave it for every other writer to judge. exit() runs a handler that, from
// then on, blocks other threads that try to take a link (the process is
// ending), and waits a few seconds at most for the links they hold to be
// released. A thread counts for exit only while it tries to take a link
// (`GateEntry`) and while it holds one: never while it waits, sleeps or runs
// the host's code, where the interpreter may end it for good.
//
// fork(): appending writers of this machine queue on the journal's flock(),
// and a holder keeps its liveness lock: both are locks of an open file, and a
// child forked while one is held shares that file and keeps the lock for as
// long as it lives. Such descriptors are `ForkClosedFd`s, which the fork step
// (ForkStage::JournalFiles) closes in the child.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace volmera::journal {

class JournalFileSymlinkLock;

namespace internal {

/// Installs the exit handler and the fork step; cheap after the first call.
void install_process_hooks();

/// Counts this thread for exit while it tries to take a link, and keeps it
/// counted when it took one (`keep`); blocks the thread for good instead when
/// the process is exiting and the thread holds no link. Not movable.
class GateEntry {
 public:
  GateEntry();
  ~GateEntry();
  GateEntry(const GateEntry&) = delete;
  GateEntry& operator=(const GateEntry&) = delete;
  /// The thread took `lock`'s link: it stays counted until `left_link`.
  void keep(JournalFileSymlinkLock* lock);

 private:
  bool kept_ = false;
};

/// `lock` no longer holds its link: the thread stops counting for it.
void left_link(JournalFileSymlinkLock* lock);

/// How many times this process has forked (counted before each fork).
std::uint64_t fork_count();

/// A descriptor of the journal that takes locks of an open file (the flock
/// queue, the liveness byte), listed for the fork step while it is open.
/// The process that opened it closes it, giving up its flock() first and
/// taking it off the list before closing (so that the fork step never
/// closes a number reused since); a forked child never touches a listed
/// one, which the fork step closed there, and closes an unlisted copy.
class ForkClosedFd {
 public:
  ForkClosedFd() = default;
  ~ForkClosedFd() { reset(); }
  ForkClosedFd(const ForkClosedFd&) = delete;
  ForkClosedFd& operator=(const ForkClosedFd&) = delete;

  /// Closes the descriptor held (as above), then owns `fd` (-1: none),
  /// opened after `forks` = fork_count() was read.
  void reset(int fd = -1, std::uint64_t forks = 0);
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  /// Whether this descriptor may take a lock of its file: it is listed, and
  /// no fork came between its open and its listing (a child would hold an
  /// unlisted copy).
  bool may_lock() const { return may_lock_; }
  /// flock(LOCK_EX | LOCK_NB) on the descriptor, given up again on reset();
  /// false with errno set when it is not taken.
  bool try_flock();

 private:
  int fd_ = -1;
  int slot_ = -1;  ///< in the fork step's list; -1: not listed
  bool may_lock_ = false;
  pid_t pid_ = 0;  ///< the process that opened it
  bool flocked_ = false;
};

}  // namespace internal
}  // namespace volmera::journal
