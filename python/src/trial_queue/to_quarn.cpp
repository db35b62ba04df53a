/*
 * Adapts a Python object with enqueue and dequeue methods to the engine's TrialQueue. Each call
 * goes through call_python_as, which runs the Python method. A Python exception is turned into an
 * Unexpected error by map_pyerr, and a stopped interpreter is turned into not_running. Every error
 * text starts with TrialQueueProtocol.<method> failed.
 */
#include "trial_queue/to_quarn.hpp"

#include <string>
#include <string_view>

#include "call_python.hpp"
#include "convert/scalar.hpp"
#include "exception.hpp"
#include "gil.hpp"

namespace volmera::python {
namespace {

constexpr const char* kErrorFile = "volmera_python/src/trial_queue/to_quarn";

/// The exception's str(); a placeholder naming its type when str() fails.
std::string exception_value_text(nb::handle exception) {
  // str() runs Python code, in which the interpreter may end this thread, so the call is wrapped
  // in stop_if_ended.
  nb::object text = nb::steal(stop_if_ended([&] { return PyObject_Str(exception.ptr()); }));
  Py_ssize_t size = 0;
  const char* data = text.is_valid() ? PyUnicode_AsUTF8AndSize(text.ptr(), &size) : nullptr;
  // A failed str() or UTF-8 conversion leaves a Python error set; it is cleared so that the
  // placeholder is returned with no exception pending.
  if (data == nullptr) {
    PyErr_Clear();
    return str_cat("<unprintable ", py_type_name(exception), " object>");
  }
  return std::string(data, static_cast<std::size_t>(size));
}

/// The error of a failed protocol call; an exception that must reach the
/// caller as it is is kept for the binding that ends the call.
Error map_pyerr(std::string_view method, nb::handle exception) {
  // Only exceptions that must propagate are kept; the rest exist solely as the error's text.
  if (must_propagate(exception)) keep_uncaught_exception(exception);
  return VOLMERA_MAKE_ERROR(ErrorKind::Unexpected,
                            str_cat("TrialQueueProtocol.", method, " failed: ", exception_value_text(exception)));
}

Error not_running(std::string_view method) {
  return VOLMERA_MAKE_ERROR(ErrorKind::Unexpected,
                            str_cat("TrialQueueProtocol.", method, " failed: the Python interpreter is not running"));
}

}  // namespace

Status ToQuarnTrialQueue::enqueue(TrialId trial_id) {
  return call_python_as([](const nb::python_error& e) { return map_pyerr("enqueue", e.value()); },
                        [] { return not_running("enqueue"); },
                        [&] { py_call_method(obj_.handle(), "enqueue", nb::int_(trial_id)); });
}

Result<TrialId> ToQuarnTrialQueue::dequeue() {
  return call_python_as([](const nb::python_error& e) { return map_pyerr("dequeue", e.value()); },
                        [] { return not_running("dequeue"); },
                        [&]() -> Result<TrialId> {
                          nb::object result = py_call_method(obj_.handle(), "dequeue");
                          // None is the protocol's only way to say the queue has nothing to give,
                          // so it is not an error.
                          if (result.is_none()) return VOLMERA_ERROR(ErrorKind::TrialQueueEmpty, "");
                          // A result that is not an int in 0..4294967295 fails inside to_u32 and
                          // is reported like an exception from the call.
                          return to_u32(result, nullptr);
                        });
}

}  // namespace volmera::python
