// The SQLite trial queue against the rows it leaves in the file: its table,
// namespaces, the order of entries of one microsecond, and its failures.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/raw_db.hpp"
#include "support/error_matchers.hpp"
#include "support/temp_dir.hpp"
#include "volmera/core/warning.hpp"
#include "volmera/storage/sqlite3_trial_queue.hpp"

namespace volmera {
namespace {

using testing_support::RawDb;
using testing_support::TempDir;
using Rows = std::vector<std::vector<std::string>>;

std::unique_ptr<SQLite3TrialQueue> must_open(const std::string& path, std::string name_space) {
  auto queue = SQLite3TrialQueue::open(path, std::move(name_space));
  if (!queue) throw std::runtime_error(queue.error().to_string());
  return std::move(*queue);
}

template <class T>
::testing::AssertionResult fails_with(const Result<T>& result, ErrorKind kind, std::string_view message) {
  return testing::has_error_in(result, kind, message, "volmera_storage/src/sqlite3_queue");
}

TEST(SQLite3TrialQueueTest, NewFileGetsTheTableItsIndexAndTheSequenceTable) {
  TempDir dir;
  const std::string path = dir.file("q.db");
  must_open(path, "s");
  must_open(path, "s");  // a second open finds everything in place
  RawDb db(path);
  EXPECT_EQ(db.rows("SELECT type, name FROM sqlite_master ORDER BY name"),
            (Rows{{"index", "idx_trial_queue_namespace_order"},
                  {"table", "sqlite_sequence"},
                  {"table", "trial_queue"}}));
  EXPECT_EQ(db.value("SELECT sql FROM sqlite_master WHERE name = 'trial_queue'"),
            "CREATE TABLE trial_queue (\n"
            "                rowid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "                namespace TEXT NOT NULL,\n"
            "                trial_id INTEGER NOT NULL,\n"
            "                enqueued_at INTEGER NOT NULL,\n"
            "                sequence INTEGER NOT NULL\n"
            "            )");
}

TEST(SQLite3TrialQueueTest, NamespacesAreSeparateQueuesInOneFile) {
  TempDir dir;
  const std::string path = dir.file("q.db");
  auto a = must_open(path, "a");
  // Namespaces are bound values: SQL in one is only text.
  auto b = must_open(path, "b' OR '1'='1");
  ASSERT_TRUE(a->enqueue(1).has_value());
  ASSERT_TRUE(b->enqueue(2).has_value());
  ASSERT_TRUE(a->enqueue(3).has_value());
  EXPECT_EQ(b->dequeue().value(), 2u);
  EXPECT_TRUE(fails_with(b->dequeue(), ErrorKind::TrialQueueEmpty, ""));
  EXPECT_EQ(a->dequeue().value(), 1u);
  EXPECT_EQ(a->dequeue().value(), 3u);
  EXPECT_TRUE(fails_with(a->dequeue(), ErrorKind::TrialQueueEmpty, ""));
}

TEST(SQLite3TrialQueueTest, EntriesOfOneMicrosecondKeepTheirSequenceOrder) {
  TempDir dir;
  const std::string path = dir.file("q.db");
  auto queue = must_open(path, "s");
  for (TrialId id = 0; id < 20; ++id) ASSERT_TRUE(queue->enqueue(id).has_value());
  RawDb db(path);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM (SELECT DISTINCT enqueued_at, sequence FROM trial_queue)"), 20);
  // Rows written in another order with one time still come out by sequence.
  db.exec("INSERT INTO trial_queue (namespace, trial_id, enqueued_at, sequence) VALUES "
          "('t', 20, 7, 1), ('t', 10, 7, 0), ('t', 30, 6, 5)");
  auto other = must_open(path, "t");
  EXPECT_EQ(other->dequeue().value(), 30u);
  EXPECT_EQ(other->dequeue().value(), 10u);
  EXPECT_EQ(other->dequeue().value(), 20u);
  for (TrialId id = 0; id < 20; ++id) ASSERT_EQ(queue->dequeue().value(), id);
}

TEST(SQLite3TrialQueueTest, EmptyDequeueLeavesTheFileUnchanged) {
  TempDir dir;
  const std::string path = dir.file("q.db");
  auto queue = must_open(path, "s");
  ASSERT_TRUE(queue->enqueue(4).has_value());
  EXPECT_EQ(queue->dequeue().value(), 4u);
  RawDb db(path);
  const Rows before = db.rows("SELECT name, seq FROM sqlite_sequence");
  EXPECT_TRUE(fails_with(queue->dequeue(), ErrorKind::TrialQueueEmpty, ""));
  EXPECT_EQ(db.rows("SELECT name, seq FROM sqlite_sequence"), before);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM trial_queue"), 0);
  // The connection is outside any transaction again: another connection can write.
  db.exec("BEGIN IMMEDIATE; COMMIT");
}

std::vector<std::string>& warnings() {
  static std::vector<std::string> texts;
  return texts;
}

// Rows that another tool wrote with a trial_id that is no trial id are
// passed over, each reported once, and left in the table; the entries
// around them come out in order, each once.
TEST(SQLite3TrialQueueTest, RowsWithoutATrialIdArePassedOverAndKept) {
  struct Case {
    std::string value;  // as SQL
    std::string why;
  };
  const std::vector<Case> cases = {
      {"'abc'", "column 0 (trial_id) holds TEXT, expected INTEGER"},
      {"1.5", "column 0 (trial_id) holds REAL, expected INTEGER"},
      {"x'07'", "column 0 (trial_id) holds BLOB, expected INTEGER"},
      {"-1", "column 0 holds -1, out of the unsigned 32-bit range"},
      {"1099511627776", "column 0 holds 1099511627776, out of the unsigned 32-bit range"},
  };
  TempDir dir;
  const std::string path = dir.file("q.db");
  auto queue = must_open(path, "s");
  RawDb db(path);
  // Each bad row comes before a good one: bad at time 2k, trial 100 + k at 2k + 1.
  std::vector<std::string> expected_warnings;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    db.exec("INSERT INTO trial_queue (namespace, trial_id, enqueued_at, sequence) VALUES ('s', " + cases[k].value +
            ", " + std::to_string(2 * k) + ", 0), ('s', " + std::to_string(100 + k) + ", " +
            std::to_string(2 * k + 1) + ", 0)");
    expected_warnings.push_back("the trial_queue row with rowid " + std::to_string(2 * k + 1) +
                                " of namespace \"s\" in " + path + " holds no trial id (" + cases[k].why +
                                "); it is passed over and left in the table");
  }
  const Rows bad_rows = db.rows("SELECT rowid, quote(trial_id) FROM trial_queue WHERE rowid % 2 = 1");

  set_warning_sink([](std::string text) { warnings().push_back(std::move(text)); });
  std::vector<TrialId> taken;
  for (Result<TrialId> id = queue->dequeue(); id; id = queue->dequeue()) taken.push_back(*id);
  EXPECT_TRUE(fails_with(queue->dequeue(), ErrorKind::TrialQueueEmpty, ""));
  set_warning_sink(nullptr);

  EXPECT_EQ(taken, (std::vector<TrialId>{100, 101, 102, 103, 104}));
  EXPECT_EQ(warnings(), expected_warnings);
  EXPECT_EQ(db.rows("SELECT rowid, quote(trial_id) FROM trial_queue"), bad_rows);
  db.exec("BEGIN IMMEDIATE; COMMIT");  // no transaction left open
}

TEST(SQLite3TrialQueueTest, OpeningFailuresNameTheStep) {
  TempDir dir;
  const std::string not_a_database = dir.file("text.db");
  {
    RawDb text(dir.file("unused.db"));
  }
  std::FILE* file = std::fopen(not_a_database.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs("this is not an SQLite database, only text that is long enough to fill a header page", file);
  std::fclose(file);

  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {dir.file("missing/q.db"), "Failed to open SQLite database: unable to open database file"},
      {dir.file("q.db") + std::string(1, '\0') + "x", "Failed to open SQLite database: the path holds a NUL byte"},
      {not_a_database, "Failed to create trial_queue table: file is not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_TRUE(fails_with(SQLite3TrialQueue::open(c.path, "s"), ErrorKind::StorageError, c.message));
  }
  // The path cut at its NUL byte was not created either.
  EXPECT_FALSE(std::filesystem::exists(dir.file("q.db")));
}

}  // namespace
}  // namespace volmera
