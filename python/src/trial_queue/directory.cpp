/*
 * Builds the volmera.DirectoryTrialQueue class. Its __init__ turns base_dir into a string and
 * opens the directory queue with the interpreter lock released. It then places the queue behind a
 * shared RwLock, which the enqueue and dequeue methods from make_trial_queue_class lock on each
 * call.
 */
#include "trial_queue/directory.hpp"

#include <memory>
#include <string>
#include <utility>

#include "convert/scalar.hpp"
#include "exception.hpp"
#include "gil.hpp"
#include "trial_queue/binding.hpp"
#include "volmera/core/lock.hpp"
#include "volmera/storage/directory_trial_queue.hpp"

namespace volmera::python {
namespace {

void construct(PyDirectoryTrialQueue* self, nb::handle base_dir) {
  const std::string base = to_str(base_dir, "base_dir");
  auto opened = [&] {
    // Creating directories may wait on a slow or remote file system.
    GilRelease release;
    return DirectoryTrialQueue::open(base);
  }();
  // The open error is raised before the placement new, so self is never constructed over a failed
  // queue.
  if (!opened) raise_failed(Failed::CreateDirectoryTrialQueue, opened.error());
  new (self) PyDirectoryTrialQueue{std::make_shared<RwLock<TrialQueue>>(std::move(*opened))};
}

}  // namespace

nb::object register_directory_trial_queue() {
  auto cls = make_trial_queue_class<PyDirectoryTrialQueue>("DirectoryTrialQueue", "DirectoryTrialQueue(base_dir)\n--\n\n");
  // None is let through to construct, where to_str reports a wrong argument under the name
  // base_dir.
  cls.def("__init__", &construct, nb::arg("base_dir").none(), nb::sig("def __init__(self, base_dir)"));
  return cls;
}

}  // namespace volmera::python
