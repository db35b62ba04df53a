/*
 * Turns a caught Python exception, or a call made after the interpreter stopped, into a core Error
 * with the given kind and source location.
 */
#include "sampler/python_error.hpp"

#include "exception.hpp"
#include "convert/text.hpp"

namespace volmera::python {
Error error_from_python(const nb::python_error& error, ErrorKind kind, SourceLocation location) {
  nb::handle exception = error.value();
  if (must_propagate(exception)) keep_uncaught_exception(exception);
  return Error(kind, python_exception_text(exception), location);
}

Error python_not_running_error(SourceLocation location) {
  return Error(ErrorKind::SamplerError, "the Python interpreter is not running", location);
}

}  // namespace volmera::python
