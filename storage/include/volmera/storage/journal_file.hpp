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
};

/// The lock is a symbolic link "<journal>.lock" pointing at the journal:
/// creating a link is atomic, so whoever creates it holds the lock. Release
/// renames the link to a unique name before removing it, so a late remover
/// never deletes a lock another process has taken since.
///
/// A link older than `stale_after` (by its own time stamp) is taken as left
/// by a dead writer: it is broken the same way (rename, then remove) with a
/// warning on standard error. Waits back off from 1 ms, doubling up to a cap
/// of 8 ms, each sleep scaled by a random factor in [0.5, 1.5) so that
/// waiting writers do not wake in step.
class JournalFileSymlinkLock final : public JournalFileLock {
 public:
  static constexpr std::chrono::seconds kDefaultStaleAfter{60};

  explicit JournalFileSymlinkLock(std::string target, std::chrono::nanoseconds stale_after = kDefaultStaleAfter);
  Status acquire() override;
  Status release() override;
  const std::string& lock_path() const { return lock_path_; }

 private:
  /// Removes the link when it is still the stale one seen (same inode);
  /// false when the link could not be moved aside or was handed back.
  bool break_stale(std::uint64_t inode);

  std::string target_;
  std::string lock_path_;
  std::chrono::nanoseconds stale_after_;
};

/// The default lock of a journal path: a symbolic link at "<path>.lock".
std::unique_ptr<JournalFileLock> default_journal_file_lock(const std::string& path);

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
/// lock over fairly.
///
/// Only a regular file is opened, and without waiting (a FIFO would block
/// the open until a writer came). The backend remembers which file it read
/// (device and inode) and how far: when the path names another file, or the
/// file is shorter than what was read, the process's state no longer
/// matches the journal, and every later read and append fails with an error
/// naming the file (appending nothing) until the storage is opened again.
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
  JournalFileBackend(std::string path, std::unique_ptr<JournalFileLock> lock)
      : path_(std::move(path)), lock_(std::move(lock)) {}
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

  std::string path_;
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
