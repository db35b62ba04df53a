// Calls from a native storage or cache backend into the Python object that
// serves it, and the values both adapters hand to that object.
//
// The caller holds the storage lock; call_python takes the interpreter lock
// after it (the lock order every storage written in Python keeps), runs the
// Python calls and conversions, and gives the interpreter lock up before it
// returns, so the mirror or cache is worked on without it. A Python exception
// never leaves: it becomes an Error through the adapter's own mapping.
//
//   Result<StudyId> id = call_python(map_pyerr, [&] {
//     return to_u32(py_getattr(py_call_method(py_storage_.handle(), "create_new_study", name, dirs), "id"), "id");
//   });
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "call_python.hpp"
#include "exception.hpp"
#include "py_ref.hpp"
#include "volmera/core/attr.hpp"
#include "volmera/core/error.hpp"
#include "volmera/core/record.hpp"
#include "volmera/core/trial_state.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// Maps an exception type's `__name__` to the error kind it stands for.
using KindForTypeName = ErrorKind (*)(std::string_view type_name);

/// The core error for a Python exception (needs the interpreter lock): the
/// message is python_exception_text (the type's qualified name, ": " and its
/// str()), the kind is `kind_for` of the type's `__name__`; when that name
/// cannot be read, StorageError with "; failed to inspect Python exception
/// type: " and the text of that failure appended. An exception that is not
/// an Exception (KeyboardInterrupt, SystemExit) is also kept for this thread
/// (keep_uncaught_exception) and raised in place of the error when the error
/// reaches Python.
Error python_exception_to_error(nb::handle exception, KindForTypeName kind_for, const char* file);

/// The error of a call made when the interpreter no longer runs.
Error python_not_running_error(const char* file);

/// call_python_as with the errors of storage adapters: a Python exception
/// escaping `fn` becomes `map(exception)`.
template <class Map, class Fn>
auto call_python(Map&& map, const char* file, Fn&& fn) {
  return call_python_as([&](const nb::python_error& e) { return map(e.value()); },
                        [&] { return python_not_running_error(file); }, std::forward<Fn>(fn));
}

/// Attributes as the protocol takes them: one str-to-str dict of the user
/// keys and one of the system keys.
struct AttrDicts {
  nb::dict user;
  nb::dict system;
};
AttrDicts split_attrs(const AttrMap& attrs);

/// Directions as the protocol takes them: a list of volmera.StudyDirection.
nb::list directions_to_py(const std::vector<Direction>& directions);

/// Ids or numbers as a list of ints.
nb::list ints_to_py(std::span<const std::uint32_t> values);

/// Objective values for set_trial_state_values: a list of floats for
/// COMPLETE, None for every other state.
nb::object state_values_to_py(const TrialStateValues& state);

/// The template as an owned volmera.PersistedTrial without category labels.
nb::object template_to_py(const PersistedTrial& templ);

/// The optional `states` keyword of get_n_trials: absent without a filter.
nb::object call_get_n_trials(nb::handle obj, StudyId study_id, const std::optional<std::vector<TrialState>>& states);

/// Runs `fn()` for an answer the protocol lets fail quietly (may_omit_trials:
/// any failure means false). Needs the interpreter lock. An Exception gives
/// `fallback`; anything else raised (KeyboardInterrupt, SystemExit) is not
/// the object's answer either, so it gives `fallback` too but is kept for
/// this thread (keep_uncaught_exception): the binding that ends the call
/// raises it.
template <class T, class Fn>
T answer_or(T fallback, Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (nb::python_error& e) {
    if (must_propagate(e.value())) keep_uncaught_exception(e.value());
    return fallback;
  }
}

/// Whether `result` is a list or an instance of a list subclass.
inline bool is_list(nb::handle result) { return PyList_Check(result.ptr()) != 0; }

}  // namespace volmera::python
