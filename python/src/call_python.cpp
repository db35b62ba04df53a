#include "call_python.hpp"

#include "gil.hpp"

namespace volmera::python {

// Each function below calls the C API directly inside stop_if_ended, so no
// frame with cleanups lies between the interpreter and the catch.

PyObject* vectorcall_or_stop(PyObject* callable, PyObject* const* args, std::size_t nargsf) {
  return stop_if_ended([&] { return PyObject_Vectorcall(callable, args, nargsf, nullptr); });
}

nb::object py_getattr(nb::handle obj, const char* name) {
  PyObject* value = stop_if_ended([&] { return PyObject_GetAttrString(obj.ptr(), name); });
  if (value == nullptr) throw nb::python_error();
  return nb::steal(value);
}

nb::object py_import(const char* name) {
  PyObject* module = stop_if_ended([&] { return PyImport_ImportModule(name); });
  if (module == nullptr) throw nb::python_error();
  return nb::steal(module);
}

nb::object py_call_kwargs(nb::handle callable, nb::handle args, nb::handle kwargs) {
  PyObject* result = stop_if_ended([&] { return PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr()); });
  if (result == nullptr) throw nb::python_error();
  return nb::steal(result);
}

}  // namespace volmera::python
