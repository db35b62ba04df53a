/*
 * Converts Python objects to native integers, floats, bools, strings, lists and maps, refusing
 * loose types and raising Python exceptions that name the parameter. Each converter lets a C API
 * call fail and leave its error set, then hands that error to reraise_for_param. That function
 * rebuilds the error with the "argument '<name>': " prefix and chains the original as its cause.
 * Dicts are copied into pairs by dict_items before conversion, so user code run by a conversion
 * sees a fixed snapshot. The file also reads attributes of user objects tolerantly and holds the
 * process-wide "not given" sentinel.
 */
#include "convert/scalar.hpp"

#include <limits>

#include "gil.hpp"
#include "py_ref.hpp"
#include "volmera/core/error.hpp"

namespace volmera::python {

void throw_python_error() { throw nb::python_error(); }

void raise_py(PyObject* type, std::string_view message) {
  // The str is built from pointer and size, so the string_view needs no terminating NUL.
  nb::str text(message.data(), message.size());
  PyErr_SetObject(type, text.ptr());
  throw nb::python_error();
}

// With no error set this returns None; otherwise ownership of the normalised instance passes to
// the caller and the type and traceback references are dropped.
nb::object take_current_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return nb::none();
  // Fetch may hand back a raw value rather than an instance, and the traceback is detached from
  // it; normalising and reattaching make type() and str() of the result work.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return nb::steal(value);
}

// The new exception is made by calling the original type with one string. For example, to_u32(-1,
// "step") ends as OverflowError("argument 'step': out of range integral type conversion
// attempted").
void reraise_for_param(const char* param) {
  if (param == nullptr) throw_python_error();
  nb::object exc = take_current_exception();
  nb::handle type = exc.type();
  nb::object message = nb::steal(stop_if_ended([&] { return PyObject_Str(exc.ptr()); }));
  // str() of the exception can fail too; its error is cleared so that the formatting calls below
  // do not run with a stale error set.
  if (!message.is_valid()) {
    PyErr_Clear();
    message = nb::str("");
  }
  nb::object text = nb::steal(PyUnicode_FromFormat("argument '%s': %U", param, message.ptr()));
  nb::object renamed = text.is_valid() ? nb::steal(PyObject_CallOneArg(type.ptr(), text.ptr())) : nb::object();
  if (renamed.is_valid() && PyExceptionInstance_Check(renamed.ptr())) {
    // SetCause steals the reference, so exc is released rather than copied; it is not used again
    // on this path.
    PyException_SetCause(renamed.ptr(), exc.release().ptr());
    PyErr_SetObject(type.ptr(), renamed.ptr());
    throw_python_error();
  }
  // A type that cannot be made from a message alone (UnicodeEncodeError):
  // raise the original, with the parameter in a note.
  PyErr_Clear();
  nb::object note = nb::steal(PyUnicode_FromFormat("argument '%s'", param));
  // A failure to add the note is cleared, so that the original exception is still what gets
  // raised.
  nb::object added = nb::steal(PyObject_CallMethod(exc.ptr(), "add_note", "O", note.ptr()));
  if (!added.is_valid()) PyErr_Clear();
  PyErr_SetObject(type.ptr(), exc.ptr());
  throw_python_error();
}

void raise_param_type_error(const char* param, std::string_view message) {
  if (param == nullptr) raise_py(PyExc_TypeError, message);
  raise_py(PyExc_TypeError, str_cat("argument '", param, "': ", message));
}

std::string py_type_name(nb::handle obj) {
  const char* name = Py_TYPE(obj.ptr())->tp_name;
  // tp_name of heap types is the bare name; of static types "module.name".
  std::string_view text(name);
  // For example "numpy.float64" becomes "float64", and a bare "MyType" is kept whole.
  const auto dot = text.rfind('.');
  return std::string(dot == std::string_view::npos ? text : text.substr(dot + 1));
}

bool is_dict(nb::handle obj) { return PyDict_Check(obj.ptr()) != 0; }

std::vector<std::pair<nb::object, nb::object>> dict_items(nb::handle dict) {
  std::vector<std::pair<nb::object, nb::object>> items;
  items.reserve(static_cast<std::size_t>(PyDict_Size(dict.ptr())));
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // PyDict_Next calls no Python code, so the walk itself cannot be disturbed.
  while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
    items.emplace_back(nb::borrow(key), nb::borrow(value));
  }
  return items;
}

std::int64_t to_i64(nb::handle obj, const char* param) {
  // PyNumber_Index raises TypeError for a float, so 3.0 is refused while objects with __index__
  // are accepted.
  nb::object index = nb::steal(PyNumber_Index(obj.ptr()));
  if (!index.is_valid()) reraise_for_param(param);
  const long long value = PyLong_AsLongLong(index.ptr());
  // -1 is also a valid result, so only a set error marks a failure; out-of-range values raise
  // OverflowError here.
  if (value == -1 && PyErr_Occurred() != nullptr) reraise_for_param(param);
  return static_cast<std::int64_t>(value);
}

std::uint32_t to_u32(nb::handle obj, const char* param) {
  nb::object index = nb::steal(PyNumber_Index(obj.ptr()));
  if (!index.is_valid()) reraise_for_param(param);
  int overflow = 0;
  // The overflow flag replaces an error for values past 64 bits, so 2**70, -1 and 2**32 all end in
  // the same OverflowError below.
  const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (value == -1 && PyErr_Occurred() != nullptr) reraise_for_param(param);
  if (overflow != 0 || value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    reraise_for_param(param);
  }
  return static_cast<std::uint32_t>(value);
}

std::uint64_t to_u64(nb::handle obj, const char* param) {
  nb::object index = nb::steal(PyNumber_Index(obj.ptr()));
  if (!index.is_valid()) reraise_for_param(param);
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
  // All ones is the valid value 2**64-1; negatives and larger values raise OverflowError inside
  // the call.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) reraise_for_param(param);
  return static_cast<std::uint64_t>(value);
}

double to_f64(nb::handle obj, const char* param) {
  // Accepts floats, ints and objects with __float__ or __index__; -1.0 is a real result unless an
  // error is set.
  const double value = PyFloat_AsDouble(obj.ptr());
  if (value == -1.0 && PyErr_Occurred() != nullptr) reraise_for_param(param);
  return value;
}

bool is_numpy_scalar(nb::handle obj) {
  return std::string_view(Py_TYPE(obj.ptr())->tp_name).starts_with("numpy.");
}

bool is_numpy_bool(nb::handle obj) {
  const std::string_view name(Py_TYPE(obj.ptr())->tp_name);
  return name == "numpy.bool" || name == "numpy.bool_";
}

bool to_bool(nb::handle obj, const char* param) {
  // PyBool_Check is exact, so to_bool(1, "flag") raises TypeError "argument 'flag': 'int' object
  // cannot be converted to 'bool'".
  if (PyBool_Check(obj.ptr())) return obj.ptr() == Py_True;
  if (is_numpy_bool(obj)) {
    const int truth = PyObject_IsTrue(obj.ptr());
    if (truth < 0) reraise_for_param(param);
    return truth != 0;
  }
  raise_param_type_error(param, str_cat("'", py_type_name(obj), "' object cannot be converted to 'bool'"));
}

std::string to_str(nb::handle obj, const char* param) {
  if (!PyUnicode_Check(obj.ptr())) {
    raise_param_type_error(param, str_cat("'", py_type_name(obj), "' object cannot be converted to 'str'"));
  }
  Py_ssize_t size = 0;
  // Lone surrogates make this fail with UnicodeEncodeError, which reraise_for_param raises with a
  // note; the size keeps embedded NULs.
  const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
  if (data == nullptr) reraise_for_param(param);
  return std::string(data, static_cast<std::size_t>(size));
}

nb::object sequence_to_list(nb::handle obj, const char* param) {
  // A str is itself a sequence, so it must be refused before PySequence_Check.
  if (PyUnicode_Check(obj.ptr())) raise_param_type_error(param, "Can't extract `str` to `Vec`");
  if (PySequence_Check(obj.ptr()) == 0) {
    raise_param_type_error(param, str_cat("'", py_type_name(obj), "' object cannot be converted to 'Sequence'"));
  }
  nb::object items = nb::steal(PySequence_List(obj.ptr()));
  if (!items.is_valid()) reraise_for_param(param);
  return items;
}

std::vector<double> to_f64_list(nb::handle obj, const char* param) {
  nb::object items = sequence_to_list(obj, param);
  // The unchecked list macros hold because PySequence_List always returns an exact list.
  const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
  std::vector<double> values;
  values.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    values.push_back(to_f64(PyList_GET_ITEM(items.ptr(), i), param));
  }
  return values;
}

std::map<std::string, std::string> to_str_map(nb::handle obj, const char* param) {
  if (!is_dict(obj)) {
    raise_param_type_error(param, str_cat("'", py_type_name(obj), "' object cannot be converted to 'dict'"));
  }
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : dict_items(obj)) {
    std::string k = to_str(key, param);
    // If two keys convert to the same text, the later one in dict order wins.
    out.insert_or_assign(std::move(k), to_str(value, param));
  }
  return out;
}

std::map<std::uint32_t, double> to_step_map(nb::handle obj, const char* param) {
  if (!is_dict(obj)) {
    raise_param_type_error(param, str_cat("'", py_type_name(obj), "' object cannot be converted to 'dict'"));
  }
  std::map<std::uint32_t, double> out;
  for (const auto& [key, value] : dict_items(obj)) {
    // Distinct keys whose __index__ gives the same step collapse, the later one winning.
    const std::uint32_t step = to_u32(key, param);
    out.insert_or_assign(step, to_f64(value, param));
  }
  return out;
}

std::string py_str(nb::handle obj) {
  nb::object text = nb::steal(stop_if_ended([&] { return PyObject_Str(obj.ptr()); }));
  if (!text.is_valid()) throw_python_error();
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) throw_python_error();
  return std::string(data, static_cast<std::size_t>(size));
}

namespace {

// Never released: keyword defaults refer to it for the life of the process.
constinit KeptObject g_not_given;

}  // namespace

nb::handle not_given() {
  return g_not_given.get([] {
    // A plain object() instance: only its identity matters, compared in is_absent.
    nb::object made = nb::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    if (!made.is_valid()) throw_python_error();
    return made;
  });
}

std::optional<nb::object> getattr_or_none(nb::handle obj, const char* name) {
  nb::object value = nb::steal(stop_if_ended([&] { return PyObject_GetAttrString(obj.ptr(), name); }));
  if (value.is_valid()) return value;
  // Only Exception subclasses count as a missing attribute; KeyboardInterrupt or SystemExit stays
  // set and is thrown below.
  if (PyErr_ExceptionMatches(PyExc_Exception) != 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  throw_python_error();
}

// Identity against the sentinel, so a user value that merely compares equal is not absent.
bool is_absent(nb::handle obj) { return obj.is_none() || obj.is(not_given()); }

}  // namespace volmera::python
