// Calls from native code (sampler, storage and queue adapters, importance
// targets) into Python objects, with Python exceptions as core errors. Each
// adapter keeps its own texts: `map` makes the error of a Python exception,
// `not_running` the error of a call made when the interpreter no longer runs.
//
// Python code may hand the interpreter lock to another thread and ask for it
// back, and a thread the interpreter ends meanwhile must stop right there (see
// gil.hpp): every call, attribute read or import that may run Python code goes
// through py_call, py_call_method, py_call_kwargs, py_getattr or py_import,
// never through nanobind's `attr(...)(...)`, whose temporaries would be
// released by the unwind without the lock.
//
//   Result<double> x = call_python_as(
//       [](const nb::python_error& e) { return my_error(e.value()); },
//       [] { return Error(ErrorKind::SamplerError, "...", {kErrorFile, __LINE__}); },
//       [&] { return to_f64(py_call_method(obj, "ask"), nullptr); });
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "py_ref.hpp"
#include "volmera/core/error.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// PyObject_Vectorcall; a thread the interpreter ends meanwhile stops here.
PyObject* vectorcall_or_stop(PyObject* callable, PyObject* const* args, std::size_t nargsf);

/// `obj.name`, which may run Python code (a property, `__getattr__`).
/// Raises nb::python_error when the lookup fails.
nb::object py_getattr(nb::handle obj, const char* name);

/// `import name`. Raises nb::python_error when the import fails.
nb::object py_import(const char* name);

/// `callable(*args, **kwargs)` with a tuple and a dict (or a null kwargs).
nb::object py_call_kwargs(nb::handle callable, nb::handle args, nb::handle kwargs);

/// A Python object for an argument: a handle is borrowed, anything else cast.
template <class T>
nb::object to_argument(T&& value) {
  if constexpr (std::is_base_of_v<nb::handle, std::decay_t<T>>) {
    return nb::borrow(value);
  } else {
    return nb::cast(std::forward<T>(value));
  }
}

/// `callable(*args)`. The arguments are made before the call; the call may run
/// any Python code. Raises nb::python_error when the call fails.
template <class... Args>
nb::object py_call(nb::handle callable, Args&&... args) {
  constexpr std::size_t n = sizeof...(Args);
  const std::array<nb::object, n> owned{to_argument(std::forward<Args>(args))...};
  // One slot before the arguments, which the callee may use (PY_VECTORCALL_ARGUMENTS_OFFSET).
  std::array<PyObject*, n + 1> argv{};
  for (std::size_t i = 0; i < n; ++i) argv[i + 1] = owned[i].ptr();
  PyObject* result = vectorcall_or_stop(callable.ptr(), argv.data() + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET);
  if (result == nullptr) throw nb::python_error();
  return nb::steal(result);
}

/// `obj.name(*args)`.
template <class... Args>
nb::object py_call_method(nb::handle obj, const char* name, Args&&... args) {
  return py_call(py_getattr(obj, name), std::forward<Args>(args)...);
}

template <class T>
inline constexpr bool is_result_v = false;
template <class T>
inline constexpr bool is_result_v<Result<T>> = true;

/// Runs `fn()` with the interpreter lock (taken here, or kept when this
/// thread holds it) and returns its value as a Result (a Result `fn` returns
/// is passed on as it is); a Python exception escaping `fn` becomes
/// `map(exception)` and is not left pending. `fn` never returns a Python
/// object: the lock is given up before the value is returned.
template <class Map, class NotRunning, class Fn>
auto call_python_as(Map&& map, NotRunning&& not_running, Fn&& fn) {
  using R = std::invoke_result_t<Fn>;
  using Out = std::conditional_t<is_result_v<R>, R, Result<R>>;
  GilEntry gil;
  if (!gil) return Out(std::unexpected(std::forward<NotRunning>(not_running)()));
  try {
    if constexpr (std::is_void_v<R>) {
      std::forward<Fn>(fn)();
      return Out();
    } else {
      return Out(std::forward<Fn>(fn)());
    }
  } catch (nb::python_error& e) {
    return Out(std::unexpected(std::forward<Map>(map)(e)));
  }
}

}  // namespace volmera::python
