// The journal's record store: the backend interface, the one backend over a
// text file shared by processes, and the lock file that serialises appends.
//
//   auto backend = JournalFileBackend::create("study.log");   // creates the file when missing
//   VOLMERA_TRY((*backend)->append_logs({log}));
//   VOLMERA_TRY((*backend)->read_logs(0, [](JournalLog log) -> Status { ...; return {}; }));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "volmera/core/error.hpp"
#include "volmera/storage/journal_format.hpp"

namespace volmera::journal {

/// Receives records in file order; an error stops the read.
using JournalLogVisitor = std::function<Status(JournalLog)>;

/// A store of journal records numbered from 0 in append order.
class JournalBackend {
 public:
  virtual ~JournalBackend() = default;
  /// Hands every record from number `from` on to `visitor`, in order.
  virtual Status read_logs(std::uint64_t from, const JournalLogVisitor& visitor) = 0;
  /// Appends `logs` (non-empty) as one batch.
  virtual Status append_logs(const std::vector<JournalLog>& logs) = 0;
  /// Where record `number` is, for messages about it.
  virtual std::string describe_record(std::uint64_t number) const { return str_cat("journal record ", number); }
};

/// An inter-process lock around appends.
class JournalFileLock {
 public:
  virtual ~JournalFileLock() = default;
  /// Waits until this caller holds the lock.
  virtual Status acquire() = 0;
  virtual Status release() = 0;
  /// Called now and then while the caller waits for its turn to acquire,
  /// queued behind another writer of this machine: a lock may look at who
  /// holds it and report a holder that keeps it for long.
  virtual void while_queued() {}
};

/// Who holds a lock link, as the link's target records it, in lower-case
/// hex: "volmera:<machine>:<pid>:<start time>:<nonce>", followed by ":l"
/// when the holder holds its liveness lock (below). The machine is a
/// digest of the host name, the kernel's boot id and the pid namespace:
/// together they say whether a waiter shares the holder's process table (a
/// host name alone is shared by containers, and by machines named alike).
/// The start time (clock ticks after boot, as /proc/<pid>/stat gives it)
/// tells a reused pid apart; the nonce makes each link's text unique. The
/// text stays under 60 bytes, which ext4 keeps in the link's inode (a
/// longer one costs a block allocation on every acquisition). This text is
/// what other writers of this system read: it cannot change without them
/// treating our links as records of nobody (the time rule).
///
/// The liveness lock: before it creates the link, the holder takes a read
/// lock on one byte of the journal file, at `liveness_offset()`, through an
/// open-file-description lock (F_OFD_SETLK) on a descriptor opened with
/// O_CLOEXEC, and keeps it until the link is gone. The kernel drops it when
/// the process ends and when it executes another program (which keeps the
/// pid and the start time), but not while any of its threads runs. Writers
/// before this lock wrote the five fields alone; they read the six as no
/// record (the time rule), and a record of five fields is judged by /proc as
/// they judge it. A holder takes the liveness lock only on a local file
/// system (a network one may lose or emulate locks) and writes five fields
/// where it could not take it.
///
/// A target is outside input (anyone who can write the directory can make
/// the link): it is only ever parsed, never used as a path.
struct LockHolder {
  static constexpr std::string_view kPrefix = "volmera";
  /// Targets longer than this are no record of ours.
  static constexpr std::size_t kMaxText = 59;
  static constexpr std::uint32_t kNonceLimit = 1u << 24;

  std::uint64_t machine = 0;
  std::int64_t pid = 0;
  std::uint64_t start_time = 0;
  std::uint32_t nonce = 0;  ///< below kNonceLimit
  bool liveness = false;    ///< holds its liveness lock

  std::string to_text() const;
  /// Where the liveness lock of this record lies: far beyond any journal's
  /// data, one byte per pid and nonce. Other writers test this byte: it
  /// cannot change without them judging our holders dead.
  std::int64_t liveness_offset() const;
  /// The record a target holds, or nothing when it holds none (the journal
  /// path that writers following the plain protocol link to, or junk).
  static std::optional<LockHolder> parse(std::string_view text);
  /// This process (nonce 0), or nothing when /proc does not show it, in
  /// which case its links point at the journal as plain writers' do.
  static std::optional<LockHolder> self();
  /// This machine's host name, for messages ("" when unknown).
  static std::string self_host();
  /// The machine digest (FNV-1a, 64 bits) of a process table.
  static std::uint64_t machine_digest(std::string_view host, std::string_view boot_id, std::uint64_t pid_namespace);

  bool operator==(const LockHolder&) const = default;
};

/// The lock is a symbolic link "<journal>.lock": creating a link is atomic,
/// so whoever creates it holds the lock. Its target records the holder
/// (`LockHolder`). Release renames the link to a unique name before
/// removing it, so a late remover never deletes a lock another process has
/// taken since.
///
/// A waiter breaks a link left by a dead writer (rename aside, check that
/// the moved link is the one judged, remove; a warning on standard error
/// names the holder and the reason):
/// - a holder recorded in this process table that holds its liveness lock
///   is judged by that lock: once it is free (the holder ended or executed
///   another program) the link is broken at once;
/// - another holder recorded in this process table is judged by /proc: gone
///   (no such process, a zombie whose threads have all ended, or another
///   process under the same pid) breaks the link at once;
/// - a holder judged alive is waited for as long as it lives; once this
///   waiter has seen it keep the same link for `stale_after`, it says so
///   once (`warn_once`: the link, the pid, how long);
/// - a link recording nobody (a plain writer's), a holder of another
///   machine, or one /proc cannot judge falls to the time rule: broken once
///   this waiter has seen the same link (inode, time stamp and target)
///   unchanged for `stale_after` by its own monotonic clock. The link's own
///   time stamp is never compared with a clock: a machine's clock may be
///   off.
/// Anything else at the link's path (a file, a directory) is no lock any
/// writer makes: acquire fails at once with an error naming it.
///
/// Waits back off from 1 ms, doubling up to a cap of 8 ms, each sleep scaled
/// by a random factor in [0.5, 1.5) so that waiting writers do not wake in
/// step.
///
/// Process exit: once exit() starts, acquisitions by other threads block
/// for good, and exit waits (a few seconds at most) for the links other
/// threads hold to be released; links the exiting thread itself holds are
/// released by it. A lock destroyed while it holds its link releases it; a
/// forked child neither releases nor keeps what its parent held (the fork
/// handler closes the liveness descriptor in the child).
class JournalFileSymlinkLock final : public JournalFileLock {
 public:
  static constexpr std::chrono::seconds kDefaultStaleAfter{60};

  explicit JournalFileSymlinkLock(std::string target, std::chrono::nanoseconds stale_after = kDefaultStaleAfter);
  ~JournalFileSymlinkLock() override;
  JournalFileSymlinkLock(const JournalFileSymlinkLock&) = delete;
  JournalFileSymlinkLock& operator=(const JournalFileSymlinkLock&) = delete;
  Status acquire() override;
  Status release() override;
  /// Warns of a live holder of this machine that has kept the link for
  /// `stale_after`, as acquire does.
  void while_queued() override;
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

  /// Removes the link when it is still `seen`; false when the link could
  /// not be moved aside or was another one (handed back).
  bool break_stale(const Link& seen, const std::string& why);
  /// Takes this acquisition's liveness lock for `holder` when the journal
  /// allows it; false when it does not.
  bool take_liveness(const LockHolder& holder);
  /// Closes the liveness descriptor (dropping its lock), unless this is a
  /// forked child of the process that opened it: the fork handler closed
  /// the child's copy.
  void drop_liveness();
  /// Warns once that the live holder of `watch`'s link keeps it.
  void warn_if_kept(Watch& watch, const LockHolder& holder, std::chrono::steady_clock::time_point now);

  /// The journal's path and the link's, made absolute when the lock is
  /// made (a later chdir() changes nothing); texts show the link's path as
  /// the journal's was given.
  std::string target_;
  std::string lock_path_;
  std::string shown_lock_path_;
  std::chrono::nanoseconds stale_after_;
  bool held_ = false;
  /// The process that acquired: only it releases the link or closes the
  /// liveness descriptor.
  std::int64_t owner_ = 0;
  /// A read-only descriptor of the journal holding this acquisition's
  /// liveness lock (-1: none), and its entry in the fork handler's list.
  int liveness_fd_ = -1;
  int liveness_listed_ = -1;
  /// What this writer, queued behind another, has seen of the link.
  Watch queue_watch_;
};

/// The default lock of a journal path: a symbolic link at "<path>.lock".
std::unique_ptr<JournalFileLock> default_journal_file_lock(const std::string& path);

/// The stale time of the locks `default_journal_file_lock` makes from now on
/// (`JournalFileSymlinkLock::kDefaultStaleAfter` unless set); for tests,
/// which cannot wait a minute.
void set_default_journal_stale_after(std::chrono::nanoseconds stale_after);

/// Called between lock attempts while a writer waits; returning true stops
/// the wait with a StorageError. The Python module installs one that lets
/// Ctrl-C interrupt the wait. Process-wide; none by default.
void set_journal_wait_interrupt(bool (*poll)());

/// The journal file: records are lines; every process appends under the lock
/// and reads without it, remembering where it stopped.
///
/// Invariant: `n_read_`/`end_offset_` only move past lines that were decoded
/// and accepted; a line without its "\n" or that cannot be decoded is read
/// again next time (a record another process is still writing). Before
/// appending, a writer cuts a torn last line (one without "\n", left by a
/// writer that died mid-append) back to the last "\n", so that it cannot
/// swallow the next record. Appending writers of one machine also queue on
/// the journal file's flock() before they take the link, which hands the
/// lock over fairly; one waiting there is woken now and then (a timer
/// signal aimed at its thread) to poll for an interrupt and to let the lock
/// look at its holder (`while_queued`).
///
/// Only a regular file is opened, and without waiting (a FIFO would block
/// the open until a writer came). The backend remembers which file it read
/// (device and inode) and how far: when the path names another file, or the
/// file is shorter than what was read, the process's state no longer
/// matches the journal, and every later read and append fails with an error
/// naming the file (appending nothing) until the storage is opened again.
/// A relative path is made absolute when the backend is made, so that a
/// later chdir() changes nothing; texts name the path as it was given.
///
/// An append encodes its records before it takes any lock, and gives up
/// every lock it took on every way out, an exception's included.
///
/// No lock of its own: the journal storage serialises every call.
class JournalFileBackend final : public JournalBackend {
 public:
  /// Record numbers between two entries of the offset index.
  static constexpr std::uint64_t kIndexStride = 4096;

  /// Creates the file when it does not exist (never truncates one that
  /// does); refuses a path holding a NUL byte, a path that is not a regular
  /// file, and (with the default lock) a name too long for its lock link.
  static Result<std::unique_ptr<JournalFileBackend>> create(std::string path,
                                                             std::unique_ptr<JournalFileLock> lock = nullptr);

  Status read_logs(std::uint64_t from, const JournalLogVisitor& visitor) override;
  Status append_logs(const std::vector<JournalLog>& logs) override;
  /// "journal file <path>, line <number + 1>".
  std::string describe_record(std::uint64_t number) const override;

  std::uint64_t n_read() const { return n_read_; }
  std::uint64_t end_offset() const { return end_offset_; }
  const std::vector<std::uint64_t>& offsets() const { return offsets_; }

 private:
  JournalFileBackend(std::string path, std::string file_path, std::unique_ptr<JournalFileLock> lock)
      : path_(std::move(path)), file_path_(std::move(file_path)), lock_(std::move(lock)) {}
  Status write_locked(int fd, const std::string& bytes);
  /// Checks a descriptor just opened on the path: a regular file (its
  /// status flags then set to `flags`), still the file this backend has
  /// read, and not shorter than that. Returns the file's size.
  Result<std::uint64_t> check_opened(int fd, int flags, std::string_view error_prefix);

  struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
  };

  /// The path as given, for texts.
  std::string path_;
  /// The path every open uses: absolute.
  std::string file_path_;
  /// Entry k: the byte offset of record k * kIndexStride.
  std::vector<std::uint64_t> offsets_{0};
  std::unique_ptr<JournalFileLock> lock_;
  std::uint64_t n_read_ = 0;
  std::uint64_t end_offset_ = 0;
  /// The file the path named when the backend was made.
  FileIdentity identity_;
  /// Set once the file no longer holds what was read; returned from then on.
  std::optional<Error> lost_;
};

}  // namespace volmera::journal
