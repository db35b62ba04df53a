// Python exceptions that are not errors (KeyboardInterrupt, SystemExit, any
// BaseException outside Exception) met by native code whose interface can
// only answer with an error value or a fallback: a sampler written in Python
// interrupted inside one of its methods, for example.
//
// Such an exception is kept for the thread that met it, and the next
// exception the binding raises on that thread (the error the native call
// ends in) is replaced by it, so Ctrl-C inside a sampler stops optimize as
// it would stop plain Python code.
//
//   catch (nb::python_error& e) {
//     if (!e.matches(PyExc_Exception)) keep_for_this_thread(e.value());
//     return std::unexpected(...);
//   }
#pragma once

#include <nanobind/nanobind.h>

namespace volmera::python {

namespace nb = nanobind;

/// Keeps `exception` for this thread, replacing one kept before. Needs the
/// interpreter lock.
void keep_for_this_thread(nb::handle exception);

/// Whether an exception is kept for this thread.
bool exception_kept_for_this_thread();

/// When an exception is kept for this thread: sets it as the current Python
/// error, forgets it, and throws. Otherwise returns. Needs the interpreter
/// lock.
void raise_kept_exception();

}  // namespace volmera::python
