/*
 * Builds the Python values that the storage adapters hand to the object serving them, and turns a
 * raised Python exception into a core Error. python_exception_to_error reads the exception's text
 * first, then its type's __name__, and passes that name to the adapter's own kind mapping. The
 * converters build fresh lists and dicts, so they run with the interpreter lock, as call_python
 * provides.
 */
#include "storage/py_call.hpp"

#include <nanobind/stl/string.h>

#include "convert/scalar.hpp"
#include "persisted_study.hpp"
#include "persisted_trial.hpp"
#include "convert/text.hpp"
#include "trial_state.hpp"

namespace volmera::python {

Error python_exception_to_error(nb::handle exception, KindForTypeName kind_for, const char* file) {
  // A KeyboardInterrupt or SystemExit is stored for this thread so it is raised again once the
  // error reaches Python; an Error is still built and returned below.
  if (must_propagate(exception)) keep_uncaught_exception(exception);
  std::string text = python_exception_text(exception);
  // nb::steal takes ownership of the new reference; a failed lookup leaves an invalid object and a
  // pending Python error, both handled by the null check below.
  nb::object name = nb::steal(PyObject_GetAttrString(exception.type().ptr(), "__name__"));
  const char* name_data = name.is_valid() && PyUnicode_Check(name.ptr()) ? PyUnicode_AsUTF8(name.ptr()) : nullptr;
  if (name_data == nullptr) {
    // The pending Python error explains a failed lookup; with none pending, the attribute was read
    // but is not a str.
    const std::string failure =
        PyErr_Occurred() != nullptr ? take_current_exception_text() : std::string("__name__ is not a str");
    return Error(ErrorKind::StorageError,
                 str_cat(text, "; failed to inspect Python exception type: ", failure), SourceLocation{file, __LINE__});
  }
  return Error(kind_for(name_data), std::move(text), SourceLocation{file, __LINE__});
}

Error python_not_running_error(const char* file) {
  return Error(ErrorKind::StorageError, "the Python interpreter is shutting down", SourceLocation{file, __LINE__});
}

AttrDicts split_attrs(const AttrMap& attrs) {
  AttrDicts dicts;
  for (const auto& [key, value] : attrs) {
    // System keys and user keys go to separate dicts, so an empty map gives two empty dicts.
    nb::dict& target = key.is_system() ? dicts.system : dicts.user;
    target[nb::str(key.text().data(), key.text().size())] = nb::str(value.data(), value.size());
  }
  return dicts;
}

nb::list directions_to_py(const std::vector<Direction>& directions) {
  nb::list out;
  for (const Direction d : directions) out.append(direction_to_py(d));
  return out;
}

nb::list ints_to_py(std::span<const std::uint32_t> values) {
  nb::list out;
  for (const std::uint32_t v : values) out.append(v);
  return out;
}

nb::object state_values_to_py(const TrialStateValues& state) {
  // Only COMPLETE carries objective values; RUNNING, FAIL and the rest are sent as None.
  if (!state.is_complete()) return nb::none();
  nb::list values;
  for (const double v : state.values()) values.append(nb::float_(v));
  return values;
}

nb::object template_to_py(const PersistedTrial& templ) { return nb::cast(PyPersistedTrial::owned(templ, {})); }

nb::object call_get_n_trials(nb::handle obj, StudyId study_id, const std::optional<std::vector<TrialState>>& states) {
  nb::object method = py_getattr(obj, "get_n_trials");
  // Without a filter the states keyword is left out, so the call is just get_n_trials(study_id).
  if (!states) return py_call(method, study_id);
  nb::list filter;
  for (const TrialState state : *states) filter.append(trial_state_to_py(state));
  nb::dict kwargs;
  kwargs["states"] = filter;
  return py_call_kwargs(method, nb::make_tuple(study_id), kwargs);
}

}  // namespace volmera::python
