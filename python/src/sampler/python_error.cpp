#include "sampler/python_error.hpp"

#include "text.hpp"

namespace volmera::python {
namespace {

// Runs in the main thread; owns the reference it is given.
int raise_deferred(void* arg) {
  PyObject* exception = static_cast<PyObject*>(arg);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
  Py_DECREF(exception);
  return -1;
}

}  // namespace

void defer_to_main_thread(nb::handle exception) {
  PyObject* kept = nb::borrow(exception).release().ptr();
  // The queue of pending calls is full only under a flood of them; the
  // exception is then dropped like a signal that arrives too often.
  if (Py_AddPendingCall(&raise_deferred, kept) != 0) Py_DECREF(kept);
}

Error error_from_python(const nb::python_error& error, ErrorKind kind, SourceLocation location) {
  nb::handle exception = error.value();
  if (PyErr_GivenExceptionMatches(exception.type().ptr(), PyExc_Exception) == 0) defer_to_main_thread(exception);
  return Error(kind, python_exception_text(exception), location);
}

Error python_not_running_error(SourceLocation location) {
  return Error(ErrorKind::SamplerError, "the Python interpreter is not running", location);
}

}  // namespace volmera::python
