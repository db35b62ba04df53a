/*
 * Checks that InMemoryTrialQueue hands ids back in insertion order, answers dequeue on an empty
 * queue with a TrialQueueEmpty error and keeps working afterwards, and keeps duplicate ids. One
 * test shares a queue among threads behind an RwLock write guard, then counts every id to show
 * none was lost or doubled.
 */
#include "volmera/core/in_memory_trial_queue.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "support/error_matchers.hpp"
#include "volmera/core/trial_queue.hpp"

namespace volmera {
namespace {

// The error must also name the trial_queue source as its location, not just be of the right kind.
void expect_empty(TrialQueue& queue) {
  const Result<TrialId> id = queue.dequeue();
  ASSERT_ERROR(id, ErrorKind::TrialQueueEmpty, "");
  EXPECT_STREQ(id.error().location().file, "volmera_core/src/trial_queue");
}

TEST(InMemoryTrialQueueTest, FirstInFirstOutThenEmpty) {
  InMemoryTrialQueue queue;
  expect_empty(queue);
  for (const TrialId id : {4u, 7u, 5u}) ASSERT_TRUE(queue.enqueue(id).has_value());
  EXPECT_EQ(queue.dequeue().value(), 4u);
  EXPECT_EQ(queue.dequeue().value(), 7u);
  EXPECT_EQ(queue.dequeue().value(), 5u);
  expect_empty(queue);
  // Empty is not a terminal state, and the same id may be queued twice.
  ASSERT_TRUE(queue.enqueue(9).has_value());
  ASSERT_TRUE(queue.enqueue(9).has_value());
  ASSERT_TRUE(queue.enqueue(0).has_value());
  EXPECT_EQ(queue.dequeue().value(), 9u);
  // Added while 9 and 0 are still queued, the largest 32-bit value goes in behind them.
  ASSERT_TRUE(queue.enqueue(4294967295u).has_value());
  EXPECT_EQ(queue.dequeue().value(), 9u);
  EXPECT_EQ(queue.dequeue().value(), 0u);
  EXPECT_EQ(queue.dequeue().value(), 4294967295u);
  expect_empty(queue);
}

TEST(InMemoryTrialQueueTest, InterleavedUseKeepsOrder) {
  InMemoryTrialQueue queue;
  std::vector<TrialId> out;
  TrialId next = 0;
  // Each round adds three ids and takes two, so the queue grows by one per round. At the end 1000
  // remain, and 3000 ids leave in total.
  for (int round = 0; round < 1000; ++round) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.enqueue(next++).has_value());
    for (int i = 0; i < 2; ++i) out.push_back(queue.dequeue().value());
  }
  while (auto id = queue.dequeue()) out.push_back(*id);
  ASSERT_EQ(out.size(), 3000u);
  for (TrialId i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i);
}

TEST(InMemoryTrialQueueTest, SharedHandleUnderItsWriteLock) {
  constexpr int kThreads = 8;
  constexpr TrialId kPerThread = 500;
  SharedTrialQueue queue = std::make_shared<RwLock<TrialQueue>>(std::make_unique<InMemoryTrialQueue>());
  std::barrier start(kThreads);
  std::vector<std::vector<TrialId>> taken(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (TrialId i = 0; i < kPerThread; ++i) {
          auto guard = queue->write();
          ASSERT_TRUE(guard.has_value());
          // Thread t enqueues t*500 through t*500+499, so all 4000 ids are distinct. Each odd i
          // dequeues under the same guard that just enqueued, so the queue is never empty there,
          // and each thread takes 250 ids.
          ASSERT_TRUE((*guard)->enqueue(static_cast<TrialId>(t) * kPerThread + i).has_value());
          if (i % 2 == 1) taken[t].push_back((*guard)->dequeue().value());
        }
      });
    }
  }
  // Every id came out at most once; the rest are still queued.
  std::set<TrialId> seen;
  std::size_t count = 0;
  for (const auto& ids : taken) {
    for (const TrialId id : ids) {
      seen.insert(id);
      ++count;
    }
  }
  auto guard = queue->write();
  ASSERT_TRUE(guard.has_value());
  while (auto id = (*guard)->dequeue()) {
    seen.insert(*id);
    ++count;
  }
  // A count of 4000 with 4000 distinct ids means each id came out exactly once, either in a thread
  // or in the final drain.
  EXPECT_EQ(count, kThreads * kPerThread);
  EXPECT_EQ(seen.size(), kThreads * kPerThread);
}

}  // namespace
}  // namespace volmera
