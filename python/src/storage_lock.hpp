// Taking a storage lock from a thread that holds the interpreter lock.
//
// A storage written in Python takes the interpreter lock while its caller
// holds the storage lock, so a thread that waits for a storage lock must not
// keep the interpreter lock meanwhile; nor may it keep it while a storage
// waits for another process or the disk (Storage::may_wait_for_files). These
// helpers try the lock first and run `fn` at once, keeping the interpreter
// lock, when they get it and the storage answers from memory; otherwise they
// release the interpreter lock, wait, run `fn` and release the storage lock
// before taking the interpreter lock back. `fn` therefore must not touch any
// Python object: it copies what it needs out of the storage and returns it.
//
//   auto copied = with_storage_read(storage, [&](const Storage& s) {
//     return s.get_cached_trial(trial_id).transform([](auto* t) { return t->params; });
//   });
//   if (!copied) ... poisoned lock, or one this thread already holds ...
#pragma once

#include <nanobind/nanobind.h>

#include <expected>
#include <type_traits>
#include <utility>

#include "gil.hpp"
#include "volmera/core/lock.hpp"
#include "volmera/core/storage.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// Runs `fn(storage)` under `guard`, which this thread took without waiting,
/// then releases the guard and issues the warnings the engine reported
/// meanwhile: issuing them runs Python code, which no storage lock is held
/// for (gil.hpp).
template <class Guard, class Fn>
auto under_taken_guard(Guard guard, Fn&& fn) {
  auto result = std::forward<Fn>(fn)(*guard);
  { Guard released = std::move(guard); }
  if (has_pending_warnings()) issue_pending_warnings();
  return result;
}

/// Runs `fn(const Storage&)` under the storage's read lock. The read-lock
/// operations answer from memory in every storage, so a lock taken without
/// waiting keeps the interpreter lock.
template <class Fn>
auto with_storage_read(const SharedStorage& storage, Fn&& fn)
    -> std::expected<std::invoke_result_t<Fn, const Storage&>, LockError> {
  if (auto attempt = storage->try_read()) {
    if (!*attempt) return std::unexpected(attempt->error());
    return under_taken_guard(std::move(**attempt), std::forward<Fn>(fn));
  }
  GilRelease release;
  auto guard = storage->read();
  if (!guard) return std::unexpected(guard.error());
  return std::forward<Fn>(fn)(**guard);
}

/// Runs `fn(Storage&)` under the storage's write lock. A storage that may
/// wait for another process or the disk runs `fn` without the interpreter
/// lock: the lock taken without waiting, which tells which storage it is, is
/// let go and taken again once the interpreter lock is released.
template <class Fn>
auto with_storage_write(const SharedStorage& storage, Fn&& fn)
    -> std::expected<std::invoke_result_t<Fn, Storage&>, LockError> {
  if (auto attempt = storage->try_write()) {
    if (!*attempt) return std::unexpected(attempt->error());
    if (!(**attempt)->may_wait_for_files()) return under_taken_guard(std::move(**attempt), std::forward<Fn>(fn));
  }
  GilRelease release;
  auto guard = storage->write();
  if (!guard) return std::unexpected(guard.error());
  return std::forward<Fn>(fn)(**guard);
}

}  // namespace volmera::python
