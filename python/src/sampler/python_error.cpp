#include "sampler/python_error.hpp"

#include "kept_exception.hpp"
#include "text.hpp"

namespace volmera::python {
Error error_from_python(const nb::python_error& error, ErrorKind kind, SourceLocation location) {
  nb::handle exception = error.value();
  if (PyErr_GivenExceptionMatches(exception.type().ptr(), PyExc_Exception) == 0) keep_for_this_thread(exception);
  return Error(kind, python_exception_text(exception), location);
}

Error python_not_running_error(SourceLocation location) {
  return Error(ErrorKind::SamplerError, "the Python interpreter is not running", location);
}

}  // namespace volmera::python
