// The journal's record store: the backend interface, and the one backend over
// a text file shared by processes (its lock: journal_lock.hpp).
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
#include "volmera/storage/journal_lock.hpp"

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

/// The journal file: records are lines; every process appends under the lock
/// and reads without it, remembering where it stopped.
///
/// Invariant: `n_read_`/`end_offset_` only move past lines that were decoded
/// and accepted; a line without its "\n" or that cannot be decoded is read
/// again next time (a record another process is still writing). Before
/// appending, a writer cuts a torn last line (one without "\n", left by a
/// writer that died mid-append) back to the last "\n", so that it cannot
/// swallow the next record. Appending writers of one machine first queue on
/// the journal file's flock() (tried without blocking, with the lock's
/// back-off), so that only one of them at a time waits for the link and
/// judges its holder; one that keeps the queue lock longer than the lock's
/// `queue_limit()` is left to the link's judgement.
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
  /// Waits for the queue lock on `fd` (see above); returns without it when
  /// it cannot be had.
  Status queue(internal::ForkClosedFd& fd);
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
