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
//   RwLock<Storage> lock(std::make_unique<InMemoryStorage>());
//   auto guard = lock.write();
//   if (!guard) return VOLMERA_ERROR(ErrorKind::StorageError,
//       str_cat("Failed to acquire a storage guard: ", guard.error().to_string()));
//   (*guard)->get_study(id);
#pragma once

#include <algorithm>
#include <atomic>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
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

/// Why a lock could not be taken: poisoned, or already held by the calling
/// thread. Converts from PoisonError, and gives PoisonError's texts for a
/// poisoned lock.
class LockError {
 public:
  enum class Reason { Poisoned, HeldByThisThread };

  LockError(PoisonError /*poisoned*/) : reason_(Reason::Poisoned) {}  // NOLINT: implicit by design
  static LockError held_by_this_thread() { return LockError(Reason::HeldByThisThread); }

  Reason reason() const { return reason_; }
  bool is_poisoned() const { return reason_ == Reason::Poisoned; }
  /// Display text; for a poisoned lock PoisonError::to_string().
  std::string to_string() const {
    return is_poisoned() ? PoisonError::to_string() : std::string(kHeldText);
  }
  /// Debug text; for a poisoned lock PoisonError::debug_string().
  std::string debug_string() const {
    return is_poisoned() ? PoisonError::debug_string() : std::string(kHeldText);
  }

 private:
  static constexpr const char* kHeldText =
      "re-entrant call: this thread already holds the lock (a storage or queue method called back "
      "into its own storage or queue)";
  explicit LockError(Reason reason) : reason_(reason) {}
  Reason reason_;
};

namespace detail {

/// The locks (by mutex address) the calling thread holds, in taking order.
inline std::vector<const void*>& held_locks() {
  thread_local std::vector<const void*> held;
  return held;
}

inline bool held_by_this_thread(const void* mutex) {
  const auto& held = held_locks();
  return std::find(held.begin(), held.end(), mutex) != held.end();
}

/// Records a lock in this thread's held set for the life of its guard.
class HeldMark {
 public:
  explicit HeldMark(const void* mutex) : mutex_(mutex) { held_locks().push_back(mutex); }
  HeldMark(HeldMark&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  HeldMark& operator=(HeldMark&&) = delete;
  ~HeldMark() {
    if (mutex_ == nullptr) return;
    auto& held = held_locks();
    const auto it = std::find(held.rbegin(), held.rend(), mutex_);
    if (it != held.rend()) held.erase(std::next(it).base());
  }

 private:
  const void* mutex_;
};

/// Marks `flag` poisoned if the guard is destroyed by an unwinding exception.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(std::atomic<bool>* flag)
      : flag_(flag), exceptions_(std::uncaught_exceptions()) {}
  PoisonOnUnwind(PoisonOnUnwind&& other) noexcept
      : flag_(std::exchange(other.flag_, nullptr)), exceptions_(other.exceptions_) {}
  PoisonOnUnwind& operator=(PoisonOnUnwind&&) = delete;
  ~PoisonOnUnwind() {
    if (flag_ != nullptr && std::uncaught_exceptions() > exceptions_) {
      flag_->store(true, std::memory_order_release);
    }
  }

 private:
  std::atomic<bool>* flag_;
  int exceptions_;
};

}  // namespace detail

/// Shared (read) access to the value of an RwLock.
template <class T>
class ReadGuard {
 public:
  ReadGuard(std::shared_lock<std::shared_mutex> lock, const T* value, std::atomic<bool>* poisoned)
      : lock_(std::move(lock)), held_(lock_.mutex()), poison_(poisoned), value_(value) {}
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
  ExclusiveGuard(Lock lock, T* value, std::atomic<bool>* poisoned)
      : lock_(std::move(lock)), held_(lock_.mutex()), poison_(poisoned), value_(value) {}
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
  explicit RwLock(std::unique_ptr<T> value) : value_(std::move(value)) {}
  template <class... Args>
  static std::shared_ptr<RwLock> make(Args&&... args) {
    return std::make_shared<RwLock>(std::make_unique<T>(std::forward<Args>(args)...));
  }

  std::expected<ReadGuard<T>, LockError> read() {
    if (detail::held_by_this_thread(&mutex_)) return std::unexpected(LockError::held_by_this_thread());
    std::shared_lock lock(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(PoisonError{});
    return ReadGuard<T>(std::move(lock), value_.get(), &poisoned_);
  }
  std::expected<WriteGuard<T>, LockError> write() {
    if (detail::held_by_this_thread(&mutex_)) return std::unexpected(LockError::held_by_this_thread());
    std::unique_lock lock(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(PoisonError{});
    return WriteGuard<T>(std::move(lock), value_.get(), &poisoned_);
  }
  /// Like read()/write(), but gives none at once when another thread holds
  /// the lock. A lock this thread holds gives the error, not none, so a
  /// caller that would wait next does not wait for itself.
  std::optional<std::expected<ReadGuard<T>, LockError>> try_read() {
    if (detail::held_by_this_thread(&mutex_)) return std::unexpected(LockError::held_by_this_thread());
    std::shared_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(PoisonError{});
    return ReadGuard<T>(std::move(lock), value_.get(), &poisoned_);
  }
  std::optional<std::expected<WriteGuard<T>, LockError>> try_write() {
    if (detail::held_by_this_thread(&mutex_)) return std::unexpected(LockError::held_by_this_thread());
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(PoisonError{});
    return WriteGuard<T>(std::move(lock), value_.get(), &poisoned_);
  }
  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  /// The value without locking; only for callers that own the lock exclusively
  /// by construction (for example while building it).
  T* unsafe_get() { return value_.get(); }

 private:
  std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};  // guarded state may be half-changed
  std::unique_ptr<T> value_;
};

/// A mutex that owns its value.
template <class T>
class Mutex {
 public:
  template <class... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  std::expected<MutexGuard<T>, LockError> lock() {
    if (detail::held_by_this_thread(&mutex_)) return std::unexpected(LockError::held_by_this_thread());
    std::unique_lock lock(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(PoisonError{});
    return MutexGuard<T>(std::move(lock), &value_, &poisoned_);
  }
  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace volmera
