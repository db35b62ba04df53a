#include "warning_sink.hpp"

#include <Python.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "ended_thread.hpp"
#include "volmera/core/warning.hpp"

namespace volmera::python {
namespace {

thread_local std::vector<std::string> t_pending;

/// The text with each NUL written as \x00: Python takes a warning's text as a
/// C string, and on standard error a NUL is invisible or ends the line for
/// tools that read C strings.
std::string escape_nul(std::string text) {
  for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at + 4)) {
    text.replace(at, 1, "\\x00");
  }
  return text;
}

void keep_for_python(std::string text) {
  text = escape_nul(std::move(text));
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
    if (stop_if_ended([&] { return PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1); }) != 0) {
      stop_if_ended([] { PyErr_WriteUnraisable(nullptr); });
    }
  }
  PyErr_Restore(type, value, traceback);
}

}  // namespace volmera::python
