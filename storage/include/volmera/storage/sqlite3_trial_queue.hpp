// SQLite3TrialQueue: a TrialQueue kept in the table `trial_queue` of an
// SQLite database file, so that every process that opens the file shares one
// queue of waiting trial ids.
//
//   auto queue = SQLite3TrialQueue::open("study.db", "my-study");
//   if (!queue) return std::unexpected(queue.error());
//   SharedTrialQueue shared = std::make_shared<RwLock<TrialQueue>>(std::move(*queue));
//
// One file holds many queues: every row carries a namespace and a queue sees
// only its own. The table may sit in the same file as an SQLite storage; the
// queue opens its own connection and touches no other table.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "volmera/core/error.hpp"
#include "volmera/core/record.hpp"
#include "volmera/core/trial_queue.hpp"

namespace volmera {

/// The script that creates the queue's table and index when they are
/// missing. Other processes and tools read the table, so neither the script
/// nor the column meanings can change without breaking stored queues:
/// `rowid` (never reused), `namespace`, `trial_id`, `enqueued_at`
/// (microseconds since the Unix epoch) and `sequence` (0, 1, ... for entries
/// of one namespace within one microsecond).
extern const std::string_view kTrialQueueSchemaScript;

/// First in, first out by (`enqueued_at`, `sequence`) within its namespace.
///
/// Holds one connection behind a mutex that every operation takes for its
/// whole run (a poisoned mutex gives "Failed to acquire SQLite connection:
/// ..."); callers also hold the SharedTrialQueue write lock. Between
/// processes, `dequeue` deletes the entry it returns inside a "BEGIN
/// IMMEDIATE" transaction, so an entry is handed out exactly once however
/// many processes drain the namespace. `enqueue` runs in autocommit mode.
/// After fork() the child opens its own connection to the same file on its
/// first operation. Every error other than TrialQueueEmpty is a StorageError.
class SQLite3TrialQueue final : public TrialQueue {
 public:
  /// Opens `db_path` as the SQLite storage opens its file (created when
  /// missing, "file:" URIs accepted, busy time-out 5000 ms) and creates the
  /// table and its index when missing. Errors: "Failed to open SQLite
  /// database: {why}" (also for a path holding a NUL byte) and "Failed to
  /// create trial_queue table: {why}".
  static Result<std::unique_ptr<SQLite3TrialQueue>> open(std::string_view db_path, std::string name_space);

  ~SQLite3TrialQueue() override;
  SQLite3TrialQueue(const SQLite3TrialQueue&) = delete;
  SQLite3TrialQueue& operator=(const SQLite3TrialQueue&) = delete;

  /// Appends `trial_id` with the current time; the same id may be queued
  /// more than once.
  Status enqueue(TrialId trial_id) override;
  /// Removes and returns the first entry of the namespace; TrialQueueEmpty
  /// (empty message) when there is none, leaving the file unchanged. A row
  /// whose trial_id is no unsigned 32-bit integer (written by another tool:
  /// text, a real, a blob, a negative or too large number) is passed over
  /// and left in the table, with a warning once per row and process
  /// (`warn_once`).
  Result<TrialId> dequeue() override;

  const std::string& name_space() const { return namespace_; }

 private:
  struct Impl;
  SQLite3TrialQueue(std::string name_space, std::unique_ptr<Impl> impl);

  std::string namespace_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace volmera
