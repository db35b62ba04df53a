// Python exceptions met by native samplers that call into Python (the adapter
// of samplers written in Python, CMA-ES), as core errors.
//
//   Result<double> x = call_python(ErrorKind::SamplerError, {kErrorFile, __LINE__},
//                                  [&] { return to_f64(py_call_method(obj, "ask"), nullptr); });
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

#include "call_python.hpp"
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

/// call_python_as with the errors of native samplers: a Python exception
/// escaping `fn` becomes error_from_python(kind).
template <class Fn>
auto call_python(ErrorKind kind, SourceLocation location, Fn&& fn) {
  return call_python_as([&](const nb::python_error& e) { return error_from_python(e, kind, location); },
                        [&] { return python_not_running_error(location); }, std::forward<Fn>(fn));
}

}  // namespace volmera::python
