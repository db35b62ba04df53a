// Releasing the interpreter lock in a thread the interpreter may end.
//
// When the interpreter shuts down while another thread (a daemon thread, or
// any thread once the main thread has returned) is outside of it, CPython up
// to 3.13 ends that thread the moment it asks for the interpreter lock again:
// `take_gil` calls `pthread_exit`, which on glibc unwinds the stack with a
// forced unwind (`abi::__forced_unwind` to C++). That unwind cannot leave our
// frames safely: in a noexcept destructor (`nb::gil_scoped_release`'s) it
// terminates the process, the binding library's dispatcher catches and drops
// it (glibc then aborts), and the destructors it runs on its way (Python
// references) need the lock this thread no longer gets. So a thread the
// interpreter ends stops where it asked for the lock and sleeps until the
// process exits, as CPython itself does from 3.14 on. It holds none of our
// locks then: every storage, queue and SQLite lock is released before the
// interpreter lock is taken back.
//
//   std::optional<Result<Trial>> asked;
//   {
//     GilRelease release;   // never nb::gil_scoped_release
//     asked = study.ask();
//   }
//
//   // Python code may hand the lock to another thread and wait for it back.
//   PyObject* result = stop_if_ended([&] { return PyObject_CallOneArg(fn, arg); });
//
// The same holds for taking the lock from native code (GilEntry, never
// nb::gil_scoped_acquire) and for every call into Python made there: the
// adapters call through call_python.hpp (py_call, py_getattr, ...), never
// through nanobind's `attr(...)(...)`.
//
// No C++ lock that a thread may wait for while it holds the interpreter lock
// is held while Python code may run (an import, an attribute lookup, a call,
// a warning, a release that runs `__del__`): the Python code may hand the
// interpreter lock to another thread, which then waits for our lock with the
// interpreter lock held, and we wait for the interpreter lock for ever. That
// includes the guard of a function-local static whose initialiser runs Python
// code, and std::call_once. A Python object obtained once is made while the
// module is set up, or kept in a KeptObject (py_ref.hpp): an atomic pointer
// filled with the interpreter lock held, where a thread racing on the first
// use makes a second copy and drops it. The storage, queue and sampler-object
// locks that adapters hold while they call Python are taken before the
// interpreter lock; a thread that holds the interpreter lock only tries them
// and gives it up before it waits (storage_lock.hpp).
#pragma once

#include <Python.h>

#include "ended_thread.hpp"
#include "warning_sink.hpp"

namespace volmera::python {

/// Releases the interpreter lock for its lifetime, like
/// `nb::gil_scoped_release`, but a thread the interpreter ends while it
/// waits for the lock back stops in the destructor (ended_thread.hpp). Warnings the
/// engine reported meanwhile are issued once the lock is back.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;
  ~GilRelease() {
    stop_if_ended([this] { PyEval_RestoreThread(state_); });
    if (has_pending_warnings()) issue_pending_warnings();
  }

 private:
  PyThreadState* state_;
};

}  // namespace volmera::python
