// Locks that report poisoning: when a BrokenInvariant (or any exception)
// unwinds through a guard, the lock is marked poisoned and every later taker
// gets a PoisonError instead of the data, so half-changed state is never
// used silently.
//
//   RwLock<Storage> lock(std::make_unique<InMemoryStorage>());
//   auto guard = lock.write();
//   if (!guard) return VOLMERA_ERROR(ErrorKind::StorageError,
//       str_cat("Failed to acquire a storage guard: ", guard.error().to_string()));
//   (*guard)->get_study(id);
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

namespace volmera {

/// The error a poisoned lock reports.
struct PoisonError {
  /// Display text: "poisoned lock: another task failed inside".
  static std::string to_string() { return "poisoned lock: another task failed inside"; }
  /// Debug text: "PoisonError { .. }".
  static std::string debug_string() { return "PoisonError { .. }"; }
};

namespace detail {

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
      : lock_(std::move(lock)), poison_(poisoned), value_(value) {}
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }
  const T* get() const { return value_; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  detail::PoisonOnUnwind poison_;
  const T* value_;
};

/// Exclusive (write) access to the value of an RwLock or Mutex.
template <class T, class Lock>
class ExclusiveGuard {
 public:
  ExclusiveGuard(Lock lock, T* value, std::atomic<bool>* poisoned)
      : lock_(std::move(lock)), poison_(poisoned), value_(value) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }
  T* get() const { return value_; }

 private:
  Lock lock_;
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

  std::expected<ReadGuard<T>, PoisonError> read() {
    std::shared_lock lock(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(PoisonError{});
    return ReadGuard<T>(std::move(lock), value_.get(), &poisoned_);
  }
  std::expected<WriteGuard<T>, PoisonError> write() {
    std::unique_lock lock(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(PoisonError{});
    return WriteGuard<T>(std::move(lock), value_.get(), &poisoned_);
  }
  /// Like read()/write(), but gives none at once when the lock is busy.
  std::optional<std::expected<ReadGuard<T>, PoisonError>> try_read() {
    std::shared_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(PoisonError{});
    return ReadGuard<T>(std::move(lock), value_.get(), &poisoned_);
  }
  std::optional<std::expected<WriteGuard<T>, PoisonError>> try_write() {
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

  std::expected<MutexGuard<T>, PoisonError> lock() {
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
