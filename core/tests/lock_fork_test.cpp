// Locks in a child forked while threads of the parent held them: each take
// either works or fails at once, never waits for a thread that is gone.
#include "volmera/core/lock.hpp"

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/fork_child.hpp"

namespace volmera {
namespace {

using namespace std::chrono_literals;
using testing::HeldElsewhere;
using testing::in_child;
using testing::keep;

template <class Taken>
std::string outcome(const Taken& taken) {
  if (taken) return "ok";
  switch (taken.error().reason()) {
    case LockError::Reason::Poisoned:
      return "poisoned";
    case LockError::Reason::HeldByThisThread:
      return "held here";
    case LockError::Reason::ForkedWhileHeld:
      return "forked";
  }
  return "?";
}

template <class Attempt>
std::string try_outcome(const Attempt& attempt) {
  return attempt ? outcome(*attempt) : "busy";
}

// Every way of taking `lock`, one after another, each guard dropped at once.
std::string take_all(RwLock<int>& lock) {
  std::string seen = outcome(lock.write());
  seen += " " + outcome(lock.read());
  seen += " " + try_outcome(lock.try_write());
  seen += " " + try_outcome(lock.try_read());
  return seen;
}

class LockForkTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer neither runs threads in the child of a process that
    // had several, nor sees a mutex made anew in place as free.
    GTEST_SKIP() << "forked children of threaded processes are outside ThreadSanitizer's model";
#endif
  }
};

TEST_F(LockForkTest, ALockAnotherThreadHeldRefusesEveryTakeInTheChild) {
  struct Case {
    const char* name;
    bool shared;
  };
  for (const Case& c : {Case{"written", false}, Case{"read", true}}) {
    SCOPED_TRACE(c.name);
    RwLock<int> lock(std::make_unique<int>(1));
    {
      HeldElsewhere holder([&]() -> std::any { return c.shared ? keep(lock.read()) : keep(lock.write()); });
      EXPECT_EQ(in_child([&] { return take_all(lock); }), "forked forked forked forked");
    }
    // The parent's lock is untouched.
    EXPECT_EQ(take_all(lock), "ok ok ok ok");
  }
  Mutex<int> mutex(0);
  {
    HeldElsewhere holder([&]() -> std::any { return keep(mutex.lock()); });
    EXPECT_EQ(in_child([&] { return outcome(mutex.lock()); }), "forked");
  }
  EXPECT_EQ(outcome(mutex.lock()), "ok");

  const LockError forked = LockError::forked_while_held();
  EXPECT_FALSE(forked.is_poisoned());
  EXPECT_EQ(forked.to_string(),
            "the lock was held by another thread when this process forked; open the storage or queue, or create the "
            "sampler, again in the child process");
  EXPECT_EQ(forked.debug_string(), forked.to_string());
}

TEST_F(LockForkTest, ALockNobodyElseHeldWorksInTheChild) {
  RwLock<int> lock(std::make_unique<int>(1));
  Mutex<int> mutex(1);
  // Taken and released by another thread before the fork.
  { HeldElsewhere holder([&]() -> std::any { return keep(lock.write()); }); }
  { HeldElsewhere holder([&]() -> std::any { return keep(mutex.lock()); }); }
  // Held by another thread, but a different lock.
  RwLock<int> other(std::make_unique<int>(0));
  HeldElsewhere holder([&]() -> std::any { return keep(other.write()); });
  EXPECT_EQ(in_child([&] {
              std::string seen = take_all(lock);
              seen += " " + outcome(mutex.lock());
              std::jthread([&] { seen += " " + take_all(lock); }).join();
              return seen;
            }),
            "ok ok ok ok ok ok ok ok ok");
}

// The forking thread's own guards stay valid in the child, which has it
// alone: the guard is released normally and the lock is free afterwards,
// also when other threads of the parent shared the read lock with it.
TEST_F(LockForkTest, TheForkingThreadsOwnGuardsKeepWorkingInTheChild) {
  {
    RwLock<int> lock(std::make_unique<int>(1));
    auto guard = lock.write();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(in_child([&] {
                std::string seen = outcome(lock.read());  // still this thread's
                **guard = 2;
                guard = std::unexpected(LockError::held_by_this_thread());  // releases it
                auto again = lock.write();
                return seen + " " + outcome(again) + " " + std::to_string(again ? **again : 0);
              }),
              "held here ok 2");
  }
  {
    RwLock<int> lock(std::make_unique<int>(1));
    HeldElsewhere other_reader([&]() -> std::any { return keep(lock.read()); });
    auto guard = lock.read();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(in_child([&] {
                guard = std::unexpected(LockError::held_by_this_thread());
                return take_all(lock);
              }),
              "ok ok ok ok");
  }
  {
    Mutex<int> mutex(1);
    auto guard = mutex.lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(in_child([&] {
                guard = std::unexpected(LockError::held_by_this_thread());
                return outcome(mutex.lock());
              }),
              "ok");
  }
}

// A process-wide lock is never left held for the child: the fork waits for
// another thread's exclusive section (held here for a moment after the
// holder starts) to end.
TEST_F(LockForkTest, AProcessWideLockKeepsWorkingInTheChild) {
  RwLock<int> table(std::make_unique<int>(1), ForkRule::WaitAtFork);
  ProcessMutex plain;
  {
    HeldElsewhere writer([&]() -> std::any { return keep(table.write()); }, 100ms);
    EXPECT_EQ(in_child([&] { return take_all(table); }), "ok ok ok ok");
  }
  {
    HeldElsewhere reader([&]() -> std::any { return keep(table.read()); });
    EXPECT_EQ(in_child([&] { return take_all(table); }), "ok ok ok ok");
  }
  {
    HeldElsewhere holder(
        [&]() -> std::any {
          plain.lock();
          return std::shared_ptr<ProcessMutex>(&plain, [](ProcessMutex* m) { m->unlock(); });
        },
        100ms);
    EXPECT_EQ(in_child([&] {
                std::lock_guard guard(plain);
                return std::string("ok");
              }),
              "ok");
  }
  // And the parent gets both back.
  EXPECT_EQ(take_all(table), "ok ok ok ok");
  std::lock_guard guard(plain);
}

TEST_F(LockForkTest, APoisonedLockStaysPoisonedInTheChild) {
  RwLock<int> lock(std::make_unique<int>(1));
  try {
    auto guard = lock.write();
    throw std::runtime_error("broken");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(in_child([&] { return take_all(lock); }), "poisoned poisoned poisoned poisoned");
}

}  // namespace
}  // namespace volmera
