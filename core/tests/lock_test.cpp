/*
 * Checks the RwLock and Mutex wrappers. A guard destroyed while an exception unwinds poisons its
 * lock, and every later take then returns a poison error. A thread that takes a lock it already
 * holds gets a HeldByThisThread error at once instead of deadlocking, while other threads still
 * wait. The try_ forms return an outer value that is empty when the lock is busy; otherwise it
 * holds the same result a blocking take would give. Moved guards, the error texts and serialised
 * concurrent writers are covered too.
 */
#include "volmera/core/lock.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "volmera/core/error.hpp"

namespace volmera {
namespace {

// The poison texts are static, so they can be checked without any lock.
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
    // Thrown while the guard is alive, so its destructor runs during unwinding, which is what
    // marks the lock poisoned.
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
  // A poisoned lock is not busy, so try_write gives an attempt. That attempt holds the poison
  // error instead of a guard.
  auto again = lock.try_write();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
}

TEST(LockTest, ReadGuardUnwoundByAnExceptionPoisonsTheLock) {
  RwLock<int> lock(std::make_unique<int>(1));
  // Even a shared read guard poisons the lock when it is unwound.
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
  // The write of 2 survived and no poison was set, because the exception had already been caught.
  EXPECT_FALSE(lock.is_poisoned());
  auto guard = lock.read();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(**guard, 2);
}

TEST(LockTest, TryWriteGivesNoneWhileAnotherThreadReads) {
  RwLock<int> lock(std::make_unique<int>(1));
  auto reader = lock.read();
  ASSERT_TRUE(reader.has_value());
  // Because join waits here, the main thread holds the reader for this thread's whole run. A
  // writer is refused as busy, while a second reader shares the lock.
  std::jthread([&] {
    EXPECT_FALSE(lock.try_write().has_value());
    auto second_reader = lock.try_read();
    ASSERT_TRUE(second_reader.has_value());
    EXPECT_TRUE(second_reader->has_value());
  }).join();
}

// Every way of taking a lock again from the thread that holds it fails at
// once with the re-entry error (it would otherwise wait for itself forever,
// or for a shared lock, deadlock behind a waiting writer).
TEST(LockTest, TakingALockThisThreadHoldsFailsAtOnce) {
  using Take = std::function<std::optional<LockError>(RwLock<int>&)>;
  const auto error_of = [](auto&& taken) -> std::optional<LockError> {
    if (taken) return std::nullopt;
    return taken.error();
  };
  // An empty attempt means the lock looked busy. That maps to no error, so the assertion below
  // fails rather than accepting a wait as the answer to re-entry.
  const auto error_of_try = [&](auto&& attempt) -> std::optional<LockError> {
    if (!attempt) return std::nullopt;  // busy: would have waited
    return error_of(*attempt);
  };
  struct Case {
    const char* name;
    bool hold_write;
    Take take;
  };
  const std::vector<Case> cases = {
      {"read under read", false, [&](RwLock<int>& l) { return error_of(l.read()); }},
      {"write under read", false, [&](RwLock<int>& l) { return error_of(l.write()); }},
      {"read under write", true, [&](RwLock<int>& l) { return error_of(l.read()); }},
      {"write under write", true, [&](RwLock<int>& l) { return error_of(l.write()); }},
      {"try_read under write", true, [&](RwLock<int>& l) { return error_of_try(l.try_read()); }},
      {"try_write under read", false, [&](RwLock<int>& l) { return error_of_try(l.try_write()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RwLock<int> lock(std::make_unique<int>(1));
    std::optional<ReadGuard<int>> reader;
    std::optional<WriteGuard<int>> writer;
    if (c.hold_write) {
      // The lock is fresh, so this take cannot fail. Keeping the guard in an optional lets it be
      // released after the check.
      writer.emplace(*lock.write());
    } else {
      reader.emplace(*lock.read());
    }
    const std::optional<LockError> error = c.take(lock);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->reason(), LockError::Reason::HeldByThisThread);
    EXPECT_FALSE(error->is_poisoned());
    EXPECT_EQ(error->to_string(),
              "re-entrant call: this thread already holds the lock (a storage or queue method called back "
              "into its own storage or queue)");
    // A refused re-entry leaves the lock unpoisoned.
    EXPECT_FALSE(lock.is_poisoned());
    // Released, the lock is free again for this thread.
    reader.reset();
    writer.reset();
    EXPECT_TRUE(lock.write().has_value());
  }
}

TEST(LockTest, MutexTakenAgainByItsHolderFailsAtOnce) {
  Mutex<int> mutex(0);
  {
    auto held = mutex.lock();
    ASSERT_TRUE(held.has_value());
    auto again = mutex.lock();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().reason(), LockError::Reason::HeldByThisThread);
    // Another lock is unaffected.
    Mutex<int> other(0);
    EXPECT_TRUE(other.lock().has_value());
  }
  // Once held goes out of scope, the mutex is free again.
  EXPECT_TRUE(mutex.lock().has_value());
}

// A moved guard keeps the lock marked as held until the last owner goes.
TEST(LockTest, MovedGuardKeepsTheHeldMark) {
  RwLock<int> lock(std::make_unique<int>(1));
  auto first = lock.write();
  ASSERT_TRUE(first.has_value());
  std::optional<WriteGuard<int>> moved(std::move(*first));
  first = std::unexpected(LockError(PoisonError{}));  // destroys the moved-from guard
  // The moved guard still holds the write lock, so this thread's read is refused.
  EXPECT_FALSE(lock.read().has_value());
  moved.reset();
  EXPECT_TRUE(lock.read().has_value());
}

// Other threads still wait for the holder and are not told it is theirs.
TEST(LockTest, OtherThreadsWaitInsteadOfFailing) {
  auto lock = RwLock<int>::make(0);
  std::barrier start(2);
  // The write lock is held before the other thread starts, so that thread's write blocks until
  // held is reset. The 5 is stored before the reset, so the waiting writer must see it.
  std::optional<WriteGuard<int>> held(*lock->write());
  std::jthread other([&] {
    start.arrive_and_wait();
    auto guard = lock->write();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(**guard, 5);
  });
  start.arrive_and_wait();
  **held = 5;
  held.reset();
}

TEST(LockTest, PoisonedLockStillGivesThePoisonTexts) {
  RwLock<int> lock(std::make_unique<int>(1));
  fail_while_holding([&] { return lock.write(); });
  auto guard = lock.read();
  ASSERT_FALSE(guard.has_value());
  EXPECT_TRUE(guard.error().is_poisoned());
  // The lock error passes the PoisonError texts through unchanged.
  EXPECT_EQ(guard.error().to_string(), PoisonError::to_string());
  EXPECT_EQ(guard.error().debug_string(), PoisonError::debug_string());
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
  // Clearing the vector joins every jthread, so all 80000 increments are done before the read. A
  // lost update would leave the total short.
  threads.clear();
  auto guard = lock->read();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(**guard, long{kThreads} * kIncrements);
}

}  // namespace
}  // namespace volmera
