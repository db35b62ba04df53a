// Locks that report poisoning: when a BrokenInvariant (or any exception)
// unwinds through a guard, the lock is marked poisoned and every later taker
// gets a PoisonError instead of the data, so half-changed state is never
// used silently.
//
// Each thread also remembers the locks it holds. Taking a lock this thread
// already holds fails at once with LockError::held_by_this_thread() instead of
// waiting for itself forever: that is what happens when a storage or queue
// written in Python calls back into its own storage or queue (directly or
// through the study) while the native side holds its lock.
//
// Every lock is listed for fork() (lock.cpp). A forked child has only the
// forking thread: a lock another thread held stays held for good there, and
// what it guards may be half-changed. So in the child every lock is made
// afresh (and taken again for the forking thread's own guards), and one that
// another thread held refuses every take with LockError::forked_while_held()
// (ForkRule::RefuseIfHeld: a storage, queue, connection or sampler state,
// which the child opens or creates again), or was never left held by another
// thread (ForkRule::WaitAtFork: process-wide tables that must keep working).
//
//   RwLock<Storage> lock(std::make_unique<InMemoryStorage>());
//   auto guard = lock.write();
//   if (!guard) return VOLMERA_ERROR(ErrorKind::StorageError,
//       str_cat("Failed to acquire a storage guard: ", guard.error().to_string()));
//   (*guard)->get_study(id);
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace volmera {

/// The error a poisoned lock reports.
struct PoisonError {
  /// Display text: "poisoned lock: another task failed inside".
  static std::string to_string() { return "poisoned lock: another task failed inside"; }
  /// Debug text: "PoisonError { .. }".
  static std::string debug_string() { return "PoisonError { .. }"; }
};

/// Why a lock could not be taken: poisoned, already held by the calling
/// thread, or held by another thread when this process was forked from its
/// parent. Converts from PoisonError, and gives PoisonError's texts for a
/// poisoned lock.
class LockError {
 public:
  enum class Reason { Poisoned, HeldByThisThread, ForkedWhileHeld };

  LockError(PoisonError /*poisoned*/) : reason_(Reason::Poisoned) {}  // NOLINT: implicit by design
  static LockError held_by_this_thread() { return LockError(Reason::HeldByThisThread); }
  static LockError forked_while_held() { return LockError(Reason::ForkedWhileHeld); }

  Reason reason() const { return reason_; }
  bool is_poisoned() const { return reason_ == Reason::Poisoned; }
  /// Display text; for a poisoned lock PoisonError::to_string().
  std::string to_string() const { return is_poisoned() ? PoisonError::to_string() : std::string(text()); }
  /// Debug text; for a poisoned lock PoisonError::debug_string().
  std::string debug_string() const { return is_poisoned() ? PoisonError::debug_string() : std::string(text()); }

 private:
  static constexpr const char* kHeldText =
      "re-entrant call: this thread already holds the lock (a storage or queue method called back "
      "into its own storage or queue)";
  static constexpr const char* kForkedText =
      "the lock was held by another thread when this process forked; open the storage or queue, or create "
      "the sampler, again in the child process";
  explicit LockError(Reason reason) : reason_(reason) {}
  const char* text() const { return reason_ == Reason::ForkedWhileHeld ? kForkedText : kHeldText; }
  Reason reason_;
};

/// What a lock does in a child process forked while other threads may hold it.
enum class ForkRule {
  /// When another thread held it at the fork, every take in the child fails
  /// at once with LockError::forked_while_held(); otherwise it works on.
  RefuseIfHeld,
  /// fork() first waits until no other thread holds it exclusively, so it
  /// always works in the child. Only for a lock never held while another lock
  /// is taken, while waiting, or while Python code runs: the forking thread
  /// waits for its holders.
  WaitAtFork,
};

namespace detail {

/// A lock the calling thread holds: its mutex and whether it holds it shared.
struct HeldLock {
  const void* mutex;
  bool shared;
};

/// The locks the calling thread holds, in taking order.
inline std::vector<HeldLock>& held_locks() {
  thread_local std::vector<HeldLock> held;
  return held;
}

/// The calling thread's hold of `mutex`, or null.
inline const HeldLock* find_held(const void* mutex) {
  const auto& held = held_locks();
  const auto it = std::find_if(held.begin(), held.end(), [mutex](const HeldLock& h) { return h.mutex == mutex; });
  return it == held.end() ? nullptr : &*it;
}

inline bool held_by_this_thread(const void* mutex) { return find_held(mutex) != nullptr; }

/// Records a lock in this thread's held set for the life of its guard.
class HeldMark {
 public:
  HeldMark(const void* mutex, bool shared) : mutex_(mutex) { held_locks().push_back({mutex, shared}); }
  HeldMark(HeldMark&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  HeldMark& operator=(HeldMark&&) = delete;
  ~HeldMark() {
    if (mutex_ == nullptr) return;
    auto& held = held_locks();
    const auto it = std::find_if(held.rbegin(), held.rend(), [this](const HeldLock& h) { return h.mutex == mutex_; });
    if (it != held.rend()) held.erase(std::next(it).base());
  }

 private:
  const void* mutex_;
};

/// Bits of a lock's state, read each time it is taken.
inline constexpr std::uint8_t kPoisoned = 1;
inline constexpr std::uint8_t kForkedWhileHeld = 2;  // only ever set in a forked child

/// Marks `state` poisoned if the guard is destroyed by an unwinding exception.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(std::atomic<std::uint8_t>* state)
      : state_(state), exceptions_(std::uncaught_exceptions()) {}
  PoisonOnUnwind(PoisonOnUnwind&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), exceptions_(other.exceptions_) {}
  PoisonOnUnwind& operator=(PoisonOnUnwind&&) = delete;
  ~PoisonOnUnwind() {
    if (state_ != nullptr && std::uncaught_exceptions() > exceptions_) {
      state_->fetch_or(kPoisoned, std::memory_order_release);
    }
  }

 private:
  std::atomic<std::uint8_t>* state_;
  int exceptions_;
};

/// A lock's entry in the process-wide list that the fork handlers walk
/// (lock.cpp). The most derived class lists itself once it is built and takes
/// itself off before it is torn down, so a handler never meets a part-built
/// entry.
class ForkListed {
 public:
  ForkListed(const ForkListed&) = delete;
  ForkListed& operator=(const ForkListed&) = delete;

  /// kPoisoned and kForkedWhileHeld bits; read once the mutex is taken.
  std::atomic<std::uint8_t> state{0};

  /// Why a taker of the mutex may not use the data, if it may not.
  std::optional<LockError> failure() const {
    const std::uint8_t bits = state.load(std::memory_order_acquire);
    if (bits == 0) return std::nullopt;
    if ((bits & kForkedWhileHeld) != 0) return LockError::forked_while_held();
    return PoisonError{};
  }

 protected:
  explicit ForkListed(ForkRule rule) : rule_(rule) {}
  ~ForkListed() = default;
  void list();
  void unlist();

 private:
  friend struct ForkList;
  virtual const void* mutex_address() const = 0;
  /// Prepare handler, ForkRule::WaitAtFork: waits until no other thread holds
  /// the mutex exclusively, and keeps it so through the fork.
  virtual void hold() = 0;
  /// Parent handler: gives up what hold() took.
  virtual void release() = 0;
  /// Child handler: takes the mutex if it is free, that is if no thread of
  /// the parent held it.
  virtual bool try_hold() = 0;
  /// Child handler: the mutex made anew (the old one's holders and waiters
  /// are threads of the parent; even the forking thread has another id
  /// here), and taken again when the forking thread holds it (`own`).
  virtual void remake(const HeldLock* own) = 0;

  ForkRule rule_;
  bool held_for_fork_ = false;  // hold() took it; touched by the fork handlers only
  ForkListed* prev_ = nullptr;  // list links, guarded by the list's mutex
  ForkListed* next_ = nullptr;
};

/// A std::mutex or std::shared_mutex, listed for the fork handlers while it lives.
template <class M>
class ForkAwareMutex final : public ForkListed {
 public:
  explicit ForkAwareMutex(ForkRule rule) : ForkListed(rule) { list(); }
  ~ForkAwareMutex() { unlist(); }
  M& get() { return mutex_; }

 private:
  static constexpr bool kShared = std::is_same_v<M, std::shared_mutex>;

  const void* mutex_address() const override { return &mutex_; }
  void hold() override {
    if constexpr (kShared) {
      mutex_.lock_shared();
    } else {
      mutex_.lock();
    }
  }
  void release() override {
    if constexpr (kShared) {
      mutex_.unlock_shared();
    } else {
      mutex_.unlock();
    }
  }
  bool try_hold() override { return mutex_.try_lock(); }
  void remake(const HeldLock* own) override {
    std::construct_at(&mutex_);
    if (own == nullptr) return;
    if constexpr (kShared) {
      if (own->shared) {
        mutex_.lock_shared();
        return;
      }
    }
    mutex_.lock();
  }

  M mutex_;
};

}  // namespace detail

/// Shared (read) access to the value of an RwLock.
template <class T>
class ReadGuard {
 public:
  ReadGuard(std::shared_lock<std::shared_mutex> lock, const T* value, std::atomic<std::uint8_t>* state)
      : lock_(std::move(lock)), held_(lock_.mutex(), true), poison_(state), value_(value) {}
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }
  const T* get() const { return value_; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  detail::HeldMark held_;
  detail::PoisonOnUnwind poison_;
  const T* value_;
};

/// Exclusive (write) access to the value of an RwLock or Mutex.
template <class T, class Lock>
class ExclusiveGuard {
 public:
  ExclusiveGuard(Lock lock, T* value, std::atomic<std::uint8_t>* state)
      : lock_(std::move(lock)), held_(lock_.mutex(), false), poison_(state), value_(value) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }
  T* get() const { return value_; }

 private:
  Lock lock_;
  detail::HeldMark held_;
  detail::PoisonOnUnwind poison_;
  T* value_;
};

template <class T>
using WriteGuard = ExclusiveGuard<T, std::unique_lock<std::shared_mutex>>;
template <class T>
using MutexGuard = ExclusiveGuard<T, std::unique_lock<std::mutex>>;

/// A reader-writer lock that owns its value (possibly of a polymorphic type).
template <class T>
class RwLock {
 public:
  explicit RwLock(std::unique_ptr<T> value, ForkRule fork_rule = ForkRule::RefuseIfHeld)
      : mutex_(fork_rule), value_(std::move(value)) {}
  template <class... Args>
  static std::shared_ptr<RwLock> make(Args&&... args) {
    return std::make_shared<RwLock>(std::make_unique<T>(std::forward<Args>(args)...));
  }

  std::expected<ReadGuard<T>, LockError> read() {
    if (detail::held_by_this_thread(&mutex_.get())) return std::unexpected(LockError::held_by_this_thread());
    std::shared_lock lock(mutex_.get());
    if (auto failed = mutex_.failure()) return std::unexpected(*failed);
    return ReadGuard<T>(std::move(lock), value_.get(), &mutex_.state);
  }
  std::expected<WriteGuard<T>, LockError> write() {
    if (detail::held_by_this_thread(&mutex_.get())) return std::unexpected(LockError::held_by_this_thread());
    std::unique_lock lock(mutex_.get());
    if (auto failed = mutex_.failure()) return std::unexpected(*failed);
    return WriteGuard<T>(std::move(lock), value_.get(), &mutex_.state);
  }
  /// Like read()/write(), but gives none at once when another thread holds
  /// the lock. A lock this thread holds gives the error, not none, so a
  /// caller that would wait next does not wait for itself.
  std::optional<std::expected<ReadGuard<T>, LockError>> try_read() {
    if (detail::held_by_this_thread(&mutex_.get())) return std::unexpected(LockError::held_by_this_thread());
    std::shared_lock lock(mutex_.get(), std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    if (auto failed = mutex_.failure()) return std::unexpected(*failed);
    return ReadGuard<T>(std::move(lock), value_.get(), &mutex_.state);
  }
  std::optional<std::expected<WriteGuard<T>, LockError>> try_write() {
    if (detail::held_by_this_thread(&mutex_.get())) return std::unexpected(LockError::held_by_this_thread());
    std::unique_lock lock(mutex_.get(), std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    if (auto failed = mutex_.failure()) return std::unexpected(*failed);
    return WriteGuard<T>(std::move(lock), value_.get(), &mutex_.state);
  }
  bool is_poisoned() const { return (mutex_.state.load(std::memory_order_acquire) & detail::kPoisoned) != 0; }
  /// The value without locking; only for callers that own the lock exclusively
  /// by construction (for example while building it).
  T* unsafe_get() { return value_.get(); }

 private:
  detail::ForkAwareMutex<std::shared_mutex> mutex_;  // its state: guarded data half-changed, or forked while held
  std::unique_ptr<T> value_;
};

/// A mutex that owns its value (ForkRule::RefuseIfHeld).
template <class T>
class Mutex {
 public:
  template <class... Args>
  explicit Mutex(Args&&... args) : mutex_(ForkRule::RefuseIfHeld), value_(std::forward<Args>(args)...) {}

  std::expected<MutexGuard<T>, LockError> lock() {
    if (detail::held_by_this_thread(&mutex_.get())) return std::unexpected(LockError::held_by_this_thread());
    std::unique_lock lock(mutex_.get());
    if (auto failed = mutex_.failure()) return std::unexpected(*failed);
    return MutexGuard<T>(std::move(lock), &value_, &mutex_.state);
  }
  bool is_poisoned() const { return (mutex_.state.load(std::memory_order_acquire) & detail::kPoisoned) != 0; }

 private:
  detail::ForkAwareMutex<std::mutex> mutex_;
  T value_;
};

/// A plain mutex for process-wide data, with ForkRule::WaitAtFork: it keeps
/// working in a forked child. Hold it only for a short section that takes no
/// other lock, never waits and runs no Python code, as fork() waits for it.
/// BasicLockable, for std::lock_guard.
class ProcessMutex {
 public:
  void lock() { mutex_.get().lock(); }
  void unlock() { mutex_.get().unlock(); }

 private:
  detail::ForkAwareMutex<std::mutex> mutex_{ForkRule::WaitAtFork};
};

}  // namespace volmera
