// Python exceptions met by native samplers that call into Python (the adapter
// of samplers written in Python, CMA-ES), as core errors.
//
//   Result<double> x = call_python(ErrorKind::SamplerError, {kErrorFile, __LINE__},
//                                  [&] { return to_f64(obj.attr("ask")(), nullptr); });
#pragma once

#include <nanobind/nanobind.h>

#include <type_traits>
#include <utility>

#include "py_ref.hpp"
#include "volmera/core/error.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// An error of `kind` whose message is the exception's text (qualified type
/// name, ": " and its str()). Needs the interpreter lock. An exception that
/// is not an Exception (KeyboardInterrupt, SystemExit) is not the sampler's
/// answer: it is also kept for this thread (keep_uncaught_exception) and
/// raised in place of the error when the error reaches Python.
Error error_from_python(const nb::python_error& error, ErrorKind kind, SourceLocation location);

/// The error of a call into Python made while the interpreter no longer runs.
Error python_not_running_error(SourceLocation location);

/// Runs `fn()` with the interpreter lock (taken here, or kept when this
/// thread holds it) and returns its value as a Result; a Python exception
/// escaping `fn` becomes error_from_python(kind) and is not left pending.
template <class Fn>
auto call_python(ErrorKind kind, SourceLocation location, Fn&& fn) -> Result<std::invoke_result_t<Fn>> {
  GilEntry gil;
  if (!gil) return std::unexpected(python_not_running_error(location));
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Fn>>) {
      std::forward<Fn>(fn)();
      return {};
    } else {
      return std::forward<Fn>(fn)();
    }
  } catch (nb::python_error& e) {
    return std::unexpected(error_from_python(e, kind, location));
  }
}

}  // namespace volmera::python
