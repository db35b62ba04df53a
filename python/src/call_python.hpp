// Calls from native code (sampler, storage and queue adapters) into the
// Python object that serves it, with Python exceptions as core errors. Each
// adapter keeps its own texts: `map` makes the error of a Python exception,
// `not_running` the error of a call made when the interpreter no longer runs.
//
//   Result<double> x = call_python_as(
//       [](const nb::python_error& e) { return my_error(e.value()); },
//       [] { return Error(ErrorKind::SamplerError, "...", {kErrorFile, __LINE__}); },
//       [&] { return to_f64(obj.attr("ask")(), nullptr); });
#pragma once

#include <nanobind/nanobind.h>

#include <type_traits>
#include <utility>

#include "py_ref.hpp"
#include "volmera/core/error.hpp"

namespace volmera::python {

namespace nb = nanobind;

template <class T>
inline constexpr bool is_result_v = false;
template <class T>
inline constexpr bool is_result_v<Result<T>> = true;

/// Runs `fn()` with the interpreter lock (taken here, or kept when this
/// thread holds it) and returns its value as a Result (a Result `fn` returns
/// is passed on as it is); a Python exception escaping `fn` becomes
/// `map(exception)` and is not left pending. `fn` never returns a Python
/// object: the lock is given up before the value is returned.
template <class Map, class NotRunning, class Fn>
auto call_python_as(Map&& map, NotRunning&& not_running, Fn&& fn) {
  using R = std::invoke_result_t<Fn>;
  using Out = std::conditional_t<is_result_v<R>, R, Result<R>>;
  GilEntry gil;
  if (!gil) return Out(std::unexpected(std::forward<NotRunning>(not_running)()));
  try {
    if constexpr (std::is_void_v<R>) {
      std::forward<Fn>(fn)();
      return Out();
    } else {
      return Out(std::forward<Fn>(fn)());
    }
  } catch (nb::python_error& e) {
    return Out(std::unexpected(std::forward<Map>(map)(e)));
  }
}

}  // namespace volmera::python
