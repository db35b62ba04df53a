#include "volmera/core/lock.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <stdexcept>
#include <thread>
#include <vector>

#include "volmera/core/error.hpp"

namespace volmera {
namespace {

TEST(LockTest, PoisonErrorTexts) {
  EXPECT_EQ(PoisonError::to_string(), "poisoned lock: another task failed inside");
  EXPECT_EQ(PoisonError::debug_string(), "PoisonError { .. }");
}

// Abandons a call while holding a guard, as a broken invariant does.
template <class Take>
void fail_while_holding(Take take) {
  try {
    auto guard = take();
    ASSERT_TRUE(guard.has_value());
    broken_invariant("mismatched lengths");
  } catch (const BrokenInvariant&) {
  }
}

TEST(LockTest, WriteGuardUnwoundByAnExceptionPoisonsTheLock) {
  RwLock<int> lock(std::make_unique<int>(1));
  fail_while_holding([&] { return lock.write(); });
  EXPECT_TRUE(lock.is_poisoned());
  EXPECT_FALSE(lock.read().has_value());
  EXPECT_FALSE(lock.write().has_value());
  auto again = lock.try_write();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
}

TEST(LockTest, ReadGuardUnwoundByAnExceptionPoisonsTheLock) {
  RwLock<int> lock(std::make_unique<int>(1));
  fail_while_holding([&] { return lock.read(); });
  EXPECT_TRUE(lock.is_poisoned());
  EXPECT_FALSE(lock.write().has_value());
}

TEST(LockTest, MutexGuardUnwoundByAnExceptionPoisonsTheMutex) {
  Mutex<std::vector<int>> mutex;
  fail_while_holding([&] { return mutex.lock(); });
  EXPECT_TRUE(mutex.is_poisoned());
  EXPECT_FALSE(mutex.lock().has_value());
}

TEST(LockTest, ExceptionCaughtBeforeTheGuardIsTakenDoesNotPoison) {
  RwLock<int> lock(std::make_unique<int>(1));
  try {
    throw std::runtime_error("outside");
  } catch (const std::runtime_error&) {
    // A guard made and released while an exception is in flight is not unwound by it.
    auto guard = lock.write();
    ASSERT_TRUE(guard.has_value());
    **guard = 2;
  }
  EXPECT_FALSE(lock.is_poisoned());
  auto guard = lock.read();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(**guard, 2);
}

TEST(LockTest, TryWriteGivesNoneWhileAReaderHoldsTheLock) {
  RwLock<int> lock(std::make_unique<int>(1));
  auto reader = lock.read();
  ASSERT_TRUE(reader.has_value());
  EXPECT_FALSE(lock.try_write().has_value());
  auto second_reader = lock.try_read();
  ASSERT_TRUE(second_reader.has_value());
  EXPECT_TRUE(second_reader->has_value());
}

TEST(LockTest, ConcurrentWritersAreSerialised) {
  constexpr int kThreads = 8;
  constexpr int kIncrements = 10000;
  auto lock = RwLock<long>::make(0L);
  std::barrier start(kThreads);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kIncrements; ++i) {
        auto guard = lock->write();
        ASSERT_TRUE(guard.has_value());
        ++**guard;
      }
    });
  }
  threads.clear();
  auto guard = lock->read();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(**guard, long{kThreads} * kIncrements);
}

}  // namespace
}  // namespace volmera
