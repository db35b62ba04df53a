// The lock that serialises appends to a journal file: an interface, and the
// one lock of the system, a symbolic link next to the journal.
//
//   JournalFileSymlinkLock lock("study.log");   // the link "study.log.lock"
//   VOLMERA_TRY(lock.acquire());
//   ... append ...
//   (void)lock.release();
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "volmera/core/error.hpp"
#include "volmera/storage/journal_holder.hpp"

namespace volmera::journal {

namespace internal {
class ForkClosedFd;
}  // namespace internal

/// An inter-process lock around appends.
class JournalFileLock {
 public:
  virtual ~JournalFileLock() = default;
  /// Waits until this caller holds the lock.
  virtual Status acquire() = 0;
  virtual Status release() = 0;
  /// How long a writer of this machine queues on the journal's flock()
  /// behind another before it turns to the lock itself, which judges its
  /// holder: the queue only orders writers, and one that keeps it that long
  /// is stuck or is no writer of ours.
  virtual std::chrono::nanoseconds queue_limit() const { return std::chrono::seconds(60); }
};

/// The lock is a symbolic link "<journal>.lock": creating a link is atomic,
/// so whoever creates it holds the lock. Its target records the holder
/// (`LockHolder`). Release renames the link to a unique name and removes it
/// when it is still its own, so a late remover never deletes a lock another
/// writer has taken since (it hands such a link back).
///
/// A waiter breaks a link left by a dead writer (it looks again, renames the
/// link aside, checks that the moved link is the one judged, removes it, and
/// warns through `warn`, naming the holder and the reason):
/// - a holder recorded in this process table that holds its liveness lock
///   is judged by that lock: once it is free (the holder ended or executed
///   another program) the link is broken at once;
/// - another holder recorded in this process table is judged by /proc: gone
///   (no such process, a zombie whose threads have all ended, or another
///   process under the same pid) breaks the link at once;
/// - a holder judged alive is waited for as long as it lives; once this
///   waiter has seen it keep the same link for `stale_after`, it says so
///   once (`warn`: the link, the pid, how long);
/// - a link recording nobody (a plain writer's), a holder of another
///   machine, or one /proc cannot judge falls to the time rule: broken once
///   this waiter has seen the same link (inode, time stamp and target)
///   unchanged for `stale_after` by its own monotonic clock. The link's own
///   time stamp is never compared with a clock: a machine's clock may be
///   off.
/// A link this writer may not move aside (another user's link in a sticky
/// directory, a read-only directory) fails acquire at once with an error
/// naming it and the reason, as does anything else at the link's path (a
/// file, a directory), which no writer makes.
///
/// Waits back off and poll for an interrupt as `LockWait` does (the
/// journal's internal wait).
///
/// Process exit: once exit() starts, acquisitions by other threads block
/// for good, and exit waits (a few seconds at most) for the links other
/// threads hold to be released; links the exiting thread itself holds are
/// released by it. A lock destroyed while it holds its link releases it; a
/// forked child neither releases nor keeps what its parent held (the fork
/// step closes the liveness descriptor in the child).
class JournalFileSymlinkLock final : public JournalFileLock {
 public:
  static constexpr std::chrono::seconds kDefaultStaleAfter{60};

  explicit JournalFileSymlinkLock(std::string target, std::chrono::nanoseconds stale_after = kDefaultStaleAfter);
  ~JournalFileSymlinkLock() override;
  JournalFileSymlinkLock(const JournalFileSymlinkLock&) = delete;
  JournalFileSymlinkLock& operator=(const JournalFileSymlinkLock&) = delete;
  Status acquire() override;
  Status release() override;
  std::chrono::nanoseconds queue_limit() const override { return stale_after_; }
  const std::string& lock_path() const { return lock_path_; }

  /// One look at the link: what identifies it and its target text.
  struct Link {
    std::uint64_t inode = 0;
    std::int64_t mtime_ns = 0;
    std::string text;
    bool operator==(const Link&) const = default;
  };

 private:
  /// The link a waiter looks at and since when (its own monotonic clock).
  struct Watch {
    std::optional<Link> link;
    std::chrono::steady_clock::time_point since;
    bool warned = false;  ///< said once that a live holder keeps it
    /// Starts watching `seen` unless it is the link watched already.
    void see(const Link& seen, std::chrono::steady_clock::time_point now);
  };
  /// Judges the link seen and breaks it when its writer is gone: true when
  /// the link is gone, false to wait, an error when it cannot be broken.
  Result<bool> judge_and_break(const Link& seen, Watch& watch, const std::optional<LockHolder>& self);
  /// Removes the link when it is still `seen`: true when the link is gone,
  /// false when it was another (handed back).
  Result<bool> break_stale(const Link& seen, const std::string& why);
  /// Takes this acquisition's liveness lock for `holder` when the journal
  /// allows it; false when it does not.
  bool take_liveness(const LockHolder& holder);
  /// Closes the liveness descriptor (dropping its lock).
  void drop_liveness();

  /// The journal's path and the link's, made absolute when the lock is
  /// made (a later chdir() changes nothing); texts show the link's path as
  /// the journal's was given.
  std::string target_;
  std::string lock_path_;
  std::string shown_lock_path_;
  std::chrono::nanoseconds stale_after_;
  bool held_ = false;
  /// The target of the link this lock created, while it holds it.
  std::string held_text_;
  /// The process that acquired: only it releases the link.
  std::int64_t owner_ = 0;
  /// A read-only descriptor of the journal holding this acquisition's
  /// liveness lock (none: -1), also used to test other holders' locks.
  std::unique_ptr<internal::ForkClosedFd> liveness_;
};

/// The default lock of a journal path: a symbolic link at "<path>.lock".
std::unique_ptr<JournalFileLock> default_journal_file_lock(const std::string& path);

/// The stale time of the locks `default_journal_file_lock` makes from now on
/// (`JournalFileSymlinkLock::kDefaultStaleAfter` unless set); for tests,
/// which cannot wait a minute.
void set_default_journal_stale_after(std::chrono::nanoseconds stale_after);

/// Called now and then while a writer waits for another (every 50 ms or
/// so), on the waiting thread; returning true stops the wait with a
/// StorageError. The Python module installs one that runs the program's
/// signal handlers (a handler's exception ends the call) and issues the
/// warnings of the wait. Process-wide; none by default.
void set_journal_wait_interrupt(bool (*poll)());

}  // namespace volmera::journal
