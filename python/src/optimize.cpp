#include "optimize.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

#include "convert.hpp"
#include "exception.hpp"
#include "gil.hpp"
#include "resolve.hpp"
#include "text.hpp"
#include "trial.hpp"

namespace volmera::python {
namespace {

constexpr const char* kBadCatch =
    "The catch argument must be an exception class or an iterable of exception classes.";
constexpr const char* kBadResult = "Objective function must return either int, float or tuple[int | float]. error=";

/// 1 when `cls` is a class deriving from `base`, 0 when it is not a class or
/// derives from something else; a failed test raises.
bool is_exception_class(nb::handle cls, nb::handle base) {
  if (!PyType_Check(cls.ptr())) return false;
  const int derived = PyObject_IsSubclass(cls.ptr(), base.ptr());
  if (derived < 0) throw_python_error();
  return derived == 1;
}

/// The catch argument as a list of exception classes.
std::vector<nb::object> normalize_catch(nb::handle catch_arg) {
  std::vector<nb::object> classes;
  if (catch_arg.is_none()) return classes;
  nb::object builtins = nb::steal(PyImport_ImportModule("builtins"));
  if (!builtins.is_valid()) throw_python_error();
  nb::object base = nb::steal(PyObject_GetAttrString(builtins.ptr(), "BaseException"));
  if (!base.is_valid()) throw_python_error();

  if (is_exception_class(catch_arg, base)) {
    classes.push_back(nb::borrow(catch_arg));
    return classes;
  }
  nb::object iterator = nb::steal(PyObject_GetIter(catch_arg.ptr()));
  if (!iterator.is_valid()) throw_python_error();
  while (PyObject* raw = PyIter_Next(iterator.ptr())) {
    nb::object item = nb::steal(raw);
    if (!is_exception_class(item, base)) raise_py(PyExc_TypeError, kBadCatch);
    classes.push_back(std::move(item));
  }
  if (PyErr_Occurred() != nullptr) throw_python_error();
  return classes;
}

/// The pending Python error as an exception object, from a thrown python_error.
nb::object exception_of(nb::python_error& error) {
  error.restore();
  return take_current_exception();
}

[[noreturn]] void raise_bad_result() {
  nb::object cause = take_current_exception();
  raise_runtime_error(str_cat(kBadResult, python_error_debug_text(cause)));
}

/// RuntimeError "Failed to tell: ..."; an exception the loop was about to
/// raise becomes its __context__, so the objective's failure is not lost.
[[noreturn]] void raise_tell_failure(const Error& error, nb::object held) {
  if (!held.is_valid()) raise_failed_to("tell", error.to_string());
  const std::string text = str_cat("Failed to tell: ", error.to_string());
  nb::object failure = nb::steal(PyObject_CallOneArg(PyExc_RuntimeError, nb::str(text.data(), text.size()).ptr()));
  if (!failure.is_valid()) throw_python_error();
  PyException_SetContext(failure.ptr(), held.release().ptr());
  reraise(std::move(failure));
}

/// Whether an exception of the objective matches a class of the catch list.
bool is_caught(nb::handle exception, const std::vector<nb::object>& catch_list) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr()));
  for (const nb::object& cls : catch_list) {
    if (PyErr_GivenExceptionMatches(type, cls.ptr()) != 0) return true;
  }
  return false;
}

}  // namespace

std::vector<double> objective_result_to_values(nb::handle result) {
  if (PyFloat_Check(result.ptr()) || PyLong_Check(result.ptr())) {
    const double value = PyFloat_AsDouble(result.ptr());
    if (value == -1.0 && PyErr_Occurred() != nullptr) {
      nb::object cause = take_current_exception();
      raise_failed_to("extract f64", python_error_debug_text(cause));
    }
    return {value};
  }
  nb::object iterator = nb::steal(PyObject_GetIter(result.ptr()));
  if (!iterator.is_valid()) raise_bad_result();
  std::vector<double> values;
  while (PyObject* raw = PyIter_Next(iterator.ptr())) {
    nb::object item = nb::steal(raw);
    // An item's own conversion error is raised unchanged (OverflowError for
    // an int beyond 64 bits, TypeError for a str).
    if (PyLong_Check(item.ptr())) {
      const long long value = PyLong_AsLongLong(item.ptr());
      if (value == -1 && PyErr_Occurred() != nullptr) throw_python_error();
      values.push_back(static_cast<double>(value));
    } else {
      const double value = PyFloat_AsDouble(item.ptr());
      if (value == -1.0 && PyErr_Occurred() != nullptr) throw_python_error();
      values.push_back(value);
    }
  }
  if (PyErr_Occurred() != nullptr) raise_bad_result();
  return values;
}

std::optional<std::string> values_infeasible_reason(std::span<const double> values, std::size_t n_objectives) {
  std::string reason;
  for (const double value : values) {
    if (!std::isnan(value)) continue;
    if (!reason.empty()) reason += "; ";
    reason += "The value NaN is not acceptable";
  }
  if (!reason.empty()) return reason;
  if (values.size() != n_objectives) {
    return str_cat("The number of the values ", values.size(), " did not match the number of the objectives ",
                   n_objectives);
  }
  return std::nullopt;
}

void reraise(nb::object exception) {
  PyObject* value = exception.release().ptr();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Py_INCREF(type);
  PyErr_Restore(type, value, PyException_GetTraceback(value));
  throw_python_error();
}

nb::object warn_user(const std::string& text) {
  const bool has_nul = text.find('\0') != std::string::npos;
  if (PyErr_WarnEx(PyExc_UserWarning, has_nul ? "invalid warning message" : text.c_str(), 1) == 0) return {};
  return take_current_exception();
}

void optimize(const PyStudy& self, nb::handle objective, nb::handle n_trials, nb::handle catch_arg) {
  const std::uint64_t count = to_u64(n_trials, "n_trials");
  const std::vector<nb::object> catch_list = normalize_catch(catch_arg);
  Study& study = self.study;

  for (std::uint64_t i = 0; i < count; ++i) {
    std::optional<Result<Trial>> asked;
    {
      GilRelease release;
      asked = study.ask();
    }
    if (!*asked) raise_error(std::move(*asked).error());
    const TrialNumber number = (*asked)->number();

    // Exactly one of `values` and `raised` ends up set, unless the result was
    // rejected with a warning.
    std::optional<std::vector<double>> values;
    nb::object raised;
    try {
      nb::object trial = make_py_trial(std::move(**asked), self.storage);
      // The objective's Python code may wait for the interpreter lock (gil.hpp).
      nb::object result =
          nb::steal(stop_if_ended([&] { return PyObject_CallOneArg(objective.ptr(), trial.ptr()); }));
      if (!result.is_valid()) throw_python_error();
      values = objective_result_to_values(result);
    } catch (nb::python_error& error) {
      raised = exception_of(error);
    }

    TrialStateValues outcome = TrialStateValues::fail();
    nb::object held;  // raised once the trial is told
    if (values) {
      if (std::optional<std::string> reason = values_infeasible_reason(*values, study.directions().size())) {
        // A warning turned into an error still ends with the trial told
        // FAIL; only then does the loop stop with that error.
        held = warn_user(*reason);
      } else {
        outcome = TrialStateValues::complete(std::move(*values));
      }
    } else if (PyErr_GivenExceptionMatches(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())),
                                           imported_exception(ImportedException::TrialPruned).ptr()) != 0) {
      outcome = TrialStateValues::pruned();
    } else if (!is_caught(raised, catch_list)) {
      held = std::move(raised);
    }

    std::optional<Status> told;
    {
      GilRelease release;
      told = study.tell(number, std::move(outcome));
    }
    if (!*told) raise_tell_failure(told->error(), std::move(held));
    if (held.is_valid()) reraise(std::move(held));
  }
}

}  // namespace volmera::python
