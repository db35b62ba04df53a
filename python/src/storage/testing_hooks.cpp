#include "storage/testing_hooks.hpp"

#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

#include "call_python.hpp"
#include "convert/scalar.hpp"
#include "exception.hpp"
#include "gil.hpp"
#include "py_ref.hpp"
#include "storage/binding.hpp"
#include "volmera/storage/journal_file.hpp"

namespace volmera::python {
namespace {

SharedStorage storage_of(nb::handle obj) {
  std::optional<SharedStorage> storage = shared_storage_of(obj);
  if (!storage) raise_param_type_error("storage", "not a storage object");
  return *std::move(storage);
}

/// Holds a storage's write lock on a thread of its own for a while.
class StorageLockHolder {
 public:
  StorageLockHolder(nb::handle storage_obj, double seconds) {
    SharedStorage storage = storage_of(storage_obj);
    auto held = std::make_shared<std::latch>(1);
    GilRelease release;
    thread_ = std::thread([storage = std::move(storage), held, seconds] {
      auto guard = storage->write();
      held->count_down();
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    });
    held->wait();
  }
  ~StorageLockHolder() { join(); }
  StorageLockHolder(const StorageLockHolder&) = delete;
  StorageLockHolder& operator=(const StorageLockHolder&) = delete;

  void join() {
    if (!thread_.joinable()) return;
    GilRelease release;
    thread_.join();
  }

 private:
  std::thread thread_;
};

/// Every storage method over the storage of any storage object, so the
/// tests reach each operation of an adapter that offers few of its own.
struct StorageView {
  SharedStorage storage;
};

}  // namespace

void register_storage_testing_hooks(nb::module_& testing) {
  testing.def(
      "poison_storage",
      [](nb::handle storage_obj) {
        SharedStorage storage = storage_of(storage_obj);
        // An exception unwinding through the guard leaves the lock poisoned,
        // as a broken invariant inside a storage operation does.
        try {
          auto guard = storage->write();
          if (guard) throw std::runtime_error("broken on purpose");
        } catch (const std::runtime_error&) {
        }
      },
      nb::arg("storage").none());
  // Calls `fn()` as a storage written in Python is called: on this thread,
  // under the storage's write lock, with the interpreter lock taken after it.
  testing.def(
      "call_under_storage_lock",
      [](nb::handle storage_obj, nb::callable fn) {
        SharedStorage storage = storage_of(storage_obj);
        std::optional<nb::object> out;
        std::optional<LockError> failure;
        {
          GilRelease release;
          auto guard = storage->write();
          if (!guard) {
            failure = guard.error();
          } else {
            GilEntry gil;
            try {
              out = py_call(fn);
            } catch (nb::python_error& e) {
              e.restore();  // raised again below, once the lock is released
            }
          }
        }
        if (failure) raise_storage_guard_failed(*failure, PoisonText::Bare);
        if (!out) throw nb::python_error();
        return *std::move(out);
      },
      nb::arg("storage").none(), nb::arg("fn"));
  // Takes a reference to `obj` and drops it on a thread without the
  // interpreter lock.
  testing.def("drop_ref_without_gil", [](nb::handle obj) {
    PyRef ref(obj);
    GilRelease release;
    std::thread([ref = std::move(ref)]() mutable { ref.reset(); }).join();
  });
  testing.def("pending_release_count", &pending_release_count);
  nb::object view = make_storage_class<StorageView>("StorageView", "StorageView(storage)\n--\n\n");
  testing.attr("StorageView") = view;
  testing.def(
      "storage_view", [](nb::handle storage_obj) { return nb::cast(StorageView{storage_of(storage_obj)}); },
      nb::arg("storage").none());
  testing.def("drain_pending_releases", &drain_pending_releases);
  // The stale time of the journal locks of storages made from now on.
  testing.def(
      "set_journal_stale_after",
      [](double seconds) {
        journal::set_default_journal_stale_after(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
      },
      nb::arg("seconds"));
  nb::class_<StorageLockHolder>(testing, "StorageLockHolder")
      .def("__init__",
           [](StorageLockHolder* self, nb::handle storage, double seconds) {
             new (self) StorageLockHolder(storage, seconds);
           },
           nb::arg("storage").none(), nb::arg("seconds"))
      .def("join", &StorageLockHolder::join);
}

}  // namespace volmera::python
