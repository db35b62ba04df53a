#include "kept_exception.hpp"

#include "convert.hpp"
#include "py_ref.hpp"

namespace volmera::python {
namespace {

// A PyRef, so that a thread ending with an exception still kept releases it
// only with the interpreter lock.
PyRef& kept() {
  thread_local PyRef exception;
  return exception;
}

}  // namespace

void keep_for_this_thread(nb::handle exception) { kept() = PyRef(exception); }

bool exception_kept_for_this_thread() { return static_cast<bool>(kept()); }

void raise_kept_exception() {
  if (!kept()) return;
  nb::object exception = kept().object();
  kept().reset();
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw_python_error();
}

}  // namespace volmera::python
