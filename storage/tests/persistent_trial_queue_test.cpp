// What both persistent trial queues promise: first in, first out, an empty
// queue that is no terminal state, sharing through the file system, and
// every entry handed out exactly once to processes that drain one queue.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "volmera/storage/directory_trial_queue.hpp"
#include "volmera/storage/sqlite3_trial_queue.hpp"

namespace volmera {
namespace {

using testing_support::spawn;
using testing_support::StartGate;
using testing_support::TempDir;
using testing_support::wait_status;

/// Opens a queue of one kind at a place inside a test directory; two opens
/// of one place share their entries.
struct SQLite3Place {
  static std::unique_ptr<TrialQueue> open(const TempDir& dir) {
    auto queue = SQLite3TrialQueue::open(dir.file("queue.db"), "study");
    if (!queue) throw std::runtime_error(queue.error().to_string());
    return std::move(*queue);
  }
};
struct DirectoryPlace {
  static std::unique_ptr<TrialQueue> open(const TempDir& dir) {
    auto queue = DirectoryTrialQueue::open(dir.file("queue"));
    if (!queue) throw std::runtime_error(queue.error().to_string());
    return std::move(*queue);
  }
};

void expect_empty(TrialQueue& queue) {
  const Result<TrialId> id = queue.dequeue();
  ASSERT_FALSE(id.has_value()) << "dequeued " << *id;
  EXPECT_EQ(id.error().kind(), ErrorKind::TrialQueueEmpty);
  EXPECT_EQ(id.error().message(), "");
}

template <class Place>
class PersistentTrialQueueTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

using Places = ::testing::Types<SQLite3Place, DirectoryPlace>;
TYPED_TEST_SUITE(PersistentTrialQueueTest, Places);

TYPED_TEST(PersistentTrialQueueTest, FirstInFirstOutThenEmpty) {
  auto queue = TypeParam::open(this->dir_);
  expect_empty(*queue);
  for (const TrialId id : {5u, 6u, 7u}) ASSERT_TRUE(queue->enqueue(id).has_value());
  EXPECT_EQ(queue->dequeue().value(), 5u);
  EXPECT_EQ(queue->dequeue().value(), 6u);
  EXPECT_EQ(queue->dequeue().value(), 7u);
  expect_empty(*queue);
  // Empty is not a terminal state; the same id may be queued twice, and the
  // whole unsigned 32-bit range survives the round trip.
  for (const TrialId id : {9u, 9u, 0u, 4294967295u}) ASSERT_TRUE(queue->enqueue(id).has_value());
  EXPECT_EQ(queue->dequeue().value(), 9u);
  EXPECT_EQ(queue->dequeue().value(), 9u);
  EXPECT_EQ(queue->dequeue().value(), 0u);
  EXPECT_EQ(queue->dequeue().value(), 4294967295u);
  expect_empty(*queue);
}

TYPED_TEST(PersistentTrialQueueTest, EntriesOutliveTheObjectAndAreSharedByAnother) {
  {
    auto writer = TypeParam::open(this->dir_);
    ASSERT_TRUE(writer->enqueue(1).has_value());
    ASSERT_TRUE(writer->enqueue(2).has_value());
  }
  auto first = TypeParam::open(this->dir_);
  auto second = TypeParam::open(this->dir_);
  ASSERT_TRUE(second->enqueue(3).has_value());
  EXPECT_EQ(second->dequeue().value(), 1u);
  EXPECT_EQ(first->dequeue().value(), 2u);
  EXPECT_EQ(first->dequeue().value(), 3u);
  expect_empty(*second);
}

// The queue object is made before fork(), as a study's queue is when a
// worker pool forks: each child must use the queue as its own.
TYPED_TEST(PersistentTrialQueueTest, ProcessesDrainingOneQueueGetEveryIdExactlyOnce) {
  constexpr int kProcesses = 8;
  constexpr TrialId kIds = 200;
  auto queue = TypeParam::open(this->dir_);
  for (TrialId id = 0; id < kIds; ++id) ASSERT_TRUE(queue->enqueue(id).has_value());

  StartGate gate;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const std::string out = this->dir_.file("taken-" + std::to_string(p));
    children.push_back(spawn(gate, [&queue, out] {
      std::ofstream file(out);
      while (true) {
        auto id = queue->dequeue();
        if (!id) return id.error().kind() == ErrorKind::TrialQueueEmpty ? std::string() : id.error().to_string();
        file << *id << '\n' << std::flush;
      }
    }));
  }
  gate.open_in_parent();
  for (const pid_t child : children) {
    const int status = wait_status(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  std::multiset<TrialId> taken;
  for (int p = 0; p < kProcesses; ++p) {
    std::ifstream file(this->dir_.file("taken-" + std::to_string(p)));
    for (TrialId id = 0; file >> id;) taken.insert(id);
  }
  EXPECT_EQ(taken.size(), kIds);
  for (TrialId id = 0; id < kIds; ++id) EXPECT_EQ(taken.count(id), 1u) << "trial " << id;
  expect_empty(*queue);
}

}  // namespace
}  // namespace volmera
