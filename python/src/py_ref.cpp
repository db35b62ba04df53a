#include "py_ref.hpp"

#include "gil.hpp"
#include "volmera/core/lock.hpp"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace volmera::python {
namespace {

/// The references dropped without the interpreter lock. Never destroyed: a
/// PyRef in a static of another file may be dropped after this file's statics
/// are gone, and at that point nothing may be released anyway.
struct PendingReleases {
  ProcessMutex mutex;           // guards `objects`; usable in a forked child
  std::vector<PyObject*> objects;
  std::atomic<std::size_t> size{0};  // objects.size(), read without the mutex
};

PendingReleases& pending() {
  static auto* list = new PendingReleases();  // intentionally leaked, see above
  return *list;
}

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace

bool python_alive() { return Py_IsInitialized() != 0 && !finalizing(); }

void drain_pending_releases() {
  PendingReleases& list = pending();
  if (list.size.load(std::memory_order_acquire) == 0 || !python_alive()) return;
  std::vector<PyObject*> objects;
  {
    std::lock_guard lock(list.mutex);
    objects.swap(list.objects);
    list.size.store(0, std::memory_order_release);
  }
  // A release may run any Python code, including drops of more references;
  // the list's mutex is not held meanwhile.
  for (PyObject* obj : objects) stop_if_ended([obj] { Py_DECREF(obj); });
}

std::size_t pending_release_count() { return pending().size.load(std::memory_order_acquire); }

PyRef::PyRef(nb::handle obj) : ptr_(obj.ptr()) {
  Py_XINCREF(ptr_);
  drain_pending_releases();
}

PyRef& PyRef::operator=(PyRef&& other) noexcept {
  if (this != &other) {
    reset();
    ptr_ = std::exchange(other.ptr_, nullptr);
  }
  return *this;
}

void PyRef::reset() noexcept {
  PyObject* obj = std::exchange(ptr_, nullptr);
  if (obj == nullptr || !python_alive()) return;
  if (PyGILState_Check() != 0) {
    // The release may run Python code (a __del__); see gil.hpp.
    stop_if_ended([obj] { Py_DECREF(obj); });
    return;
  }
  PendingReleases& list = pending();
  std::lock_guard lock(list.mutex);
  list.objects.push_back(obj);
  list.size.store(list.objects.size(), std::memory_order_release);
}

GilEntry::GilEntry() {
  if (!python_alive()) return;
  // A thread the interpreter ends while it waits stops here (see gil.hpp).
  state_ = stop_if_ended([] { return PyGILState_Ensure(); });
  drain_pending_releases();
}

GilEntry::~GilEntry() {
  if (state_) PyGILState_Release(*state_);
}

}  // namespace volmera::python
