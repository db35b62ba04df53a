// A thread that the interpreter ends while it asks for the interpreter lock
// stops where it asked, instead of unwinding through our frames (gil.hpp says
// why).
#pragma once

#include <unistd.h>

#include <exception>
#include <utility>

namespace volmera::python {

/// Sleeps until the process exits: all a thread may still do once the
/// interpreter has ended it.
[[noreturn]] inline void stop_ended_thread() noexcept {
  for (;;) pause();
}

/// Runs `fn`, which asks for the interpreter lock (takes it back or runs
/// Python code, which may hand it to another thread and wait for it again).
/// When the interpreter ends the thread meanwhile, the thread stops here
/// instead of unwinding into the caller. Between the point where CPython
/// ends the thread and `fn` there must be no frame with cleanups: call the C
/// API directly inside `fn`.
///
/// glibc's forced unwind is a foreign exception, one with no C++ object:
/// `catch (abi::__forced_unwind&)` would bind its reference to null, and
/// `abi::__cxa_current_exception_type()` would read a type from memory that is
/// no exception header. `std::current_exception()` is empty for a foreign
/// exception alone, so a C++ exception goes on to the caller and the forced
/// unwind stops here, inside the handler: it must never be swallowed (glibc
/// aborts a thread whose forced unwind a handler ends).
template <class Fn>
decltype(auto) stop_if_ended(Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (...) {
    if (std::current_exception()) throw;
    stop_ended_thread();
  }
}

}  // namespace volmera::python
