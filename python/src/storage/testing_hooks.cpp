#include "storage/testing_hooks.hpp"

#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

#include "convert.hpp"
#include "gil.hpp"
#include "storage/binding.hpp"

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
  nb::class_<StorageLockHolder>(testing, "StorageLockHolder")
      .def("__init__",
           [](StorageLockHolder* self, nb::handle storage, double seconds) {
             new (self) StorageLockHolder(storage, seconds);
           },
           nb::arg("storage").none(), nb::arg("seconds"))
      .def("join", &StorageLockHolder::join);
}

}  // namespace volmera::python
