// A strong reference to a Python object that a native object holds and may
// drop from any thread.
//
// Reference counts change only with the interpreter lock held. Native handles
// (a shared storage, sampler or queue) are often dropped for the last time by
// a thread that has given the interpreter lock up, so a PyRef dropped without
// it goes to one process-wide pending list instead, and the next entry that
// holds the lock (a new PyRef, a clone, a GilEntry) releases it. While the
// interpreter finalizes nothing is released: the objects may be gone already.
//
//   PyRef backend(obj);                      // with the interpreter lock
//   ...
//   {
//     GilEntry gil;                          // takes the lock, drains the list
//     if (!gil) return shutting_down_error();
//     nb::object r = py_call_method(backend.handle(), "get_trial", id);  // see call_python.hpp
//   }
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

namespace volmera::python {

namespace nb = nanobind;

/// Whether the interpreter runs and is not finalizing: Python may be entered.
bool python_alive();

/// Releases the references dropped without the interpreter lock. Needs the
/// lock; does nothing while the interpreter finalizes.
void drain_pending_releases();

/// How many dropped references wait for the interpreter lock.
std::size_t pending_release_count();

/// A strong reference to a Python object; move-only (a copy would change the
/// count, so it is explicit: clone(), with the interpreter lock).
class PyRef {
 public:
  PyRef() = default;
  /// A new reference to `obj`; needs the interpreter lock.
  explicit PyRef(nb::handle obj);
  PyRef(PyRef&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
  PyRef& operator=(PyRef&& other) noexcept;
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { reset(); }

  /// A second reference to the same object; needs the interpreter lock.
  [[nodiscard]] PyRef clone() const { return PyRef(handle()); }
  /// The object, borrowed; using it needs the interpreter lock.
  nb::handle handle() const { return ptr_; }
  /// A new reference to the object; needs the interpreter lock.
  nb::object object() const { return nb::borrow(ptr_); }
  explicit operator bool() const { return ptr_ != nullptr; }
  /// Drops the reference: at once with the interpreter lock, later without.
  void reset() noexcept;

 private:
  PyObject* ptr_ = nullptr;
};

/// A Python object obtained once (an imported class or function, an object
/// made at run time) and kept for the life of the process, in an atomic
/// pointer filled with the interpreter lock held. Never a function-local
/// static whose initialiser runs Python code, nor std::call_once: their guard
/// stays held while Python hands the interpreter lock to another thread,
/// which may then wait for the guard with the interpreter lock held (see
/// gil.hpp). Threads that race on the first use may each make the object; the
/// first one stored is kept and the others are dropped.
///
///   constinit KeptObject g_sequence;   // namespace scope: no guard
///   nb::handle sequence = g_sequence.get([] { return py_getattr(py_import("collections.abc"), "Sequence"); });
class KeptObject {
 public:
  constexpr KeptObject() noexcept = default;
  KeptObject(const KeptObject&) = delete;
  KeptObject& operator=(const KeptObject&) = delete;

  /// The kept object; when there is none yet, `make()`'s (an nb::object,
  /// made with the interpreter lock held, which may run Python code). An
  /// invalid object is not kept: the result is then a null handle and the
  /// next call makes it again; an exception `make` raises passes through.
  template <class Make>
  nb::handle get(Make&& make) {
    if (PyObject* kept = ptr_.load(std::memory_order_acquire)) return kept;
    nb::object made = std::forward<Make>(make)();
    if (!made.is_valid()) return nb::handle();
    PyObject* expected = nullptr;
    if (ptr_.compare_exchange_strong(expected, made.ptr(), std::memory_order_acq_rel)) {
      return made.release();  // kept, never released
    }
    return expected;
  }

 private:
  std::atomic<PyObject*> ptr_{nullptr};
};

/// Holds the interpreter lock for a call into Python from native code and
/// releases the pending references first. When the interpreter no longer
/// runs it takes nothing and converts to false: the caller reports an error
/// instead of entering Python. A thread the interpreter ends while it waits
/// for the lock stops in the constructor (see gil.hpp), so this is no
/// nb::gil_scoped_acquire, whose constructor may not be left by that unwind.
class GilEntry {
 public:
  GilEntry();
  GilEntry(const GilEntry&) = delete;
  GilEntry& operator=(const GilEntry&) = delete;
  ~GilEntry();
  explicit operator bool() const { return state_.has_value(); }

 private:
  std::optional<PyGILState_STATE> state_;
};

}  // namespace volmera::python
