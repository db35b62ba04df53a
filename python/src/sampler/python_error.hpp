// Python exceptions met by native samplers that call into Python (the adapter
// of samplers written in Python, CMA-ES), as core errors.
//
//   catch (nb::python_error& e) {
//     return std::unexpected(error_from_python(e, ErrorKind::SamplerError, {kErrorFile, __LINE__}));
//   }
#pragma once

#include <nanobind/nanobind.h>

#include "volmera/core/error.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// An error of `kind` whose message is the exception's text (qualified type
/// name, ": " and its str()). Needs the interpreter lock. An exception that
/// is not an Exception (KeyboardInterrupt, SystemExit) is not the sampler's
/// answer: it is also kept for this thread (kept_exception.hpp) and raised
/// in place of the error when the error reaches Python.
Error error_from_python(const nb::python_error& error, ErrorKind kind, SourceLocation location);

/// The error of a call into Python made while the interpreter no longer runs.
Error python_not_running_error(SourceLocation location);

}  // namespace volmera::python
