// DirectoryTrialQueue: a TrialQueue kept as empty files in a directory, so
// that processes sharing a file system share one queue without a database.
//
//   auto queue = DirectoryTrialQueue::open("/shared/queue");  // makes pending/ and processing/
//   if (!queue) return std::unexpected(queue.error());
//   SharedTrialQueue shared = std::make_shared<RwLock<TrialQueue>>(std::move(*queue));
//
// Each waiting id is an empty file in "pending" named
//   <enqueue time: ns since the Unix epoch, 32 lowercase hex digits> "_"
//   <process-wide counter, 16 lowercase hex digits> "_"
//   <trial id, 10 decimal digits>
// (60 characters), so byte order of the names is enqueue order. A process
// claims the first name by renaming it into "processing", where it stays.
// The name format cannot change without breaking queues on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "volmera/core/error.hpp"
#include "volmera/core/record.hpp"
#include "volmera/core/trial_queue.hpp"

namespace volmera {

/// First in, first out by file name.
///
/// Holds only paths; all state is on disk. Between processes the file
/// system decides: exclusive creation keeps two enqueues off one name, and
/// the rename into "processing" is the claim, so of several processes that
/// try one entry exactly one gets it and the others go on to the next name.
/// Within a process callers hold the SharedTrialQueue write lock. Files in
/// "processing" are never read, moved or removed again.
///
/// A relative `base_dir` is made absolute when the queue is opened, so a
/// later chdir() leaves the queue where it was; messages show the folder as
/// it was given.
///
/// "pending" and "processing" must be real directories inside `base_dir`:
/// every operation opens `base_dir` (links in that path are followed: it is
/// the user's choice), then the two directories relative to it without
/// following a link, and creates and moves entries relative to those
/// handles. A link put in place of either directory fails the operation
/// ("... is a symbolic link, not a directory") instead of creating, moving
/// or overwriting a file outside the queue. Entries that are links are
/// moved as links, never followed.
class DirectoryTrialQueue final : public TrialQueue {
 public:
  /// Creates `base_dir`/pending and then `base_dir`/processing with their
  /// missing parents (mode 0777 before the umask); existing directories are
  /// kept. Errors (StorageError): "Failed to create pending directory: {why}",
  /// "Failed to create processing directory: {why}"; a path holding a NUL
  /// byte and a symbolic link in place of either directory are refused.
  static Result<std::unique_ptr<DirectoryTrialQueue>> open(std::string_view base_dir);

  /// Creates the entry's empty file in "pending" (a new name when the name
  /// exists already). Error: "Failed to create trial file: {why}".
  Status enqueue(TrialId trial_id) override;
  /// Claims the first pending name and returns its trial id; TrialQueueEmpty
  /// (empty message) when no name is left. Errors: "Failed to read pending
  /// directory: {why}", "Failed to move trial file: {why}" (StorageError),
  /// and Unexpected "Invalid trial queue filename: {quoted name}" for a name
  /// without a trial id, whose file is claimed all the same.
  Result<TrialId> dequeue() override;

  /// Where the two directories are: in the folder made absolute when the
  /// queue was opened.
  std::filesystem::path pending() const { return base_ / "pending"; }
  std::filesystem::path processing() const { return base_ / "processing"; }

  /// The file name of an entry (the format above).
  static std::string entry_name(unsigned __int128 nanos_since_epoch, std::uint64_t counter, TrialId trial_id);
  /// The trial id of a file name: the third "_"-separated piece as an
  /// unsigned 32-bit decimal (an optional leading "+"); none when the name
  /// is not UTF-8 or the piece does not parse.
  static std::optional<TrialId> trial_id_of(std::string_view name);

 private:
  DirectoryTrialQueue(std::filesystem::path base, std::filesystem::path shown_pending,
                      std::filesystem::path shown_processing)
      : base_(std::move(base)),
        shown_pending_(std::move(shown_pending)),
        shown_processing_(std::move(shown_processing)) {}

  /// `base_dir` made absolute at open ("." for an empty one); opened at
  /// every operation.
  std::filesystem::path base_;
  /// `base_dir`/pending and `base_dir`/processing as given, as messages
  /// show them.
  std::filesystem::path shown_pending_;
  std::filesystem::path shown_processing_;
};

}  // namespace volmera
