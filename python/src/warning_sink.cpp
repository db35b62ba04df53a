#include "warning_sink.hpp"

#include <Python.h>

#include <string>
#include <utility>
#include <vector>

#include "gil.hpp"
#include "volmera/core/warning.hpp"

namespace volmera::python {
namespace {

thread_local std::vector<std::string> t_pending;

void keep_for_python(std::string text) {
  // A thread with a Python thread state returns to Python (or is a Python
  // thread that native code called back into); any other never does.
  if (PyGILState_GetThisThreadState() == nullptr) {
    write_warning_to_stderr(text);
    return;
  }
  t_pending.push_back(std::move(text));
}

}  // namespace

void install_warning_sink() { set_warning_sink(&keep_for_python); }

bool has_pending_warnings() noexcept { return !t_pending.empty(); }

void issue_pending_warnings() {
  if (t_pending.empty()) return;
  std::vector<std::string> texts;
  texts.swap(t_pending);
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  for (const std::string& text : texts) {
    // Both run Python code (warnings.showwarning, logging handlers, the
    // unraisable hook), in which the interpreter may end this thread: the
    // thread stops there (gil.hpp).
    const bool has_nul = text.find('\0') != std::string::npos;
    const char* message = has_nul ? "invalid warning message" : text.c_str();
    if (stop_if_ended([&] { return PyErr_WarnEx(PyExc_UserWarning, message, 1); }) != 0) {
      stop_if_ended([] { PyErr_WriteUnraisable(nullptr); });
    }
  }
  PyErr_Restore(type, value, traceback);
}

}  // namespace volmera::python
