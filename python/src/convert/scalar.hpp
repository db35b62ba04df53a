// Strict conversions of Python objects to native values, and the helpers that
// raise Python exceptions from native code.
//
// Arguments are converted here rather than by nanobind's own casters because
// those accept too much (a float for an integer) or report too little (a
// generic TypeError instead of an OverflowError). Each converter takes the
// parameter's name: a failure keeps the exception type of the conversion and
// prefixes its message with "argument '<name>': ". A null name leaves the
// message unchanged (used when reading attributes of user objects).
//
//   std::int64_t low = to_i64(low_obj, "low");   // OverflowError for 2**70
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace volmera::python {

namespace nb = nanobind;

/// Throws the Python error that is currently set as a C++ exception.
[[noreturn]] void throw_python_error();
/// Sets an exception of `type` with `message` and throws it.
[[noreturn]] void raise_py(PyObject* type, std::string_view message);
/// Re-raises the current Python error with the same type and the message
/// prefixed by "argument '<param>': " (unchanged when `param` is null).
[[noreturn]] void reraise_for_param(const char* param);
/// Raises TypeError "argument '<param>': <message>".
[[noreturn]] void raise_param_type_error(const char* param, std::string_view message);

/// Takes the current Python error out of the error indicator (normalised, with
/// its traceback attached).
nb::object take_current_exception();

/// type(obj).__name__ as UTF-8.
std::string py_type_name(nb::handle obj);

/// Whether obj is a dict or an instance of a dict subclass.
bool is_dict(nb::handle obj);
/// The dict's own (key, value) pairs as strong references, so that a
/// conversion calling user code cannot invalidate the walk. Overridden
/// `items` methods of subclasses are not called.
std::vector<std::pair<nb::object, nb::object>> dict_items(nb::handle dict);

/// An int (or an object with __index__), never a float; OverflowError outside
/// the signed 64-bit range.
std::int64_t to_i64(nb::handle obj, const char* param);
/// As to_i64, within 0..4294967295.
std::uint32_t to_u32(nb::handle obj, const char* param);
/// An int (or an object with __index__) within 0..2^64-1; OverflowError
/// outside, TypeError for other objects, both naming `param`.
std::uint64_t to_u64(nb::handle obj, const char* param);

/// Whether `obj` is of a numpy type (its type name starts with "numpy."),
/// told without importing numpy.
bool is_numpy_scalar(nb::handle obj);
/// Whether `obj` is a numpy bool scalar.
bool is_numpy_bool(nb::handle obj);
/// Python's float conversion: floats, ints and objects with __float__ or __index__.
double to_f64(nb::handle obj, const char* param);
/// A Python bool or a numpy bool; an int is refused.
bool to_bool(nb::handle obj, const char* param);
/// A str (or subclass) as UTF-8; lone surrogates raise UnicodeEncodeError.
std::string to_str(nb::handle obj, const char* param);
/// A sequence other than a str as a new list: a copy, so that converting its
/// elements (which may run user code) cannot change what is walked. A str or
/// an object that is not a sequence raises TypeError naming `param`.
nb::object sequence_to_list(nb::handle obj, const char* param);
/// Any sequence other than a str, each element converted by to_f64.
std::vector<double> to_f64_list(nb::handle obj, const char* param);
/// A dict (or subclass) whose keys and values are str.
std::map<std::string, std::string> to_str_map(nb::handle obj, const char* param);
/// A dict (or subclass) from u32 step to float.
std::map<std::uint32_t, double> to_step_map(nb::handle obj, const char* param);

/// Python's str(obj) as UTF-8.
std::string py_str(nb::handle obj);

/// getattr(obj, name), or none when the read raises an Exception (an optional
/// attribute or protocol method the object leaves out). Anything else
/// (KeyboardInterrupt, SystemExit) is not a failed read and propagates.
std::optional<nb::object> getattr_or_none(nb::handle obj, const char* name);

/// Whether `obj` is None or the "not given" sentinel of keyword defaults.
bool is_absent(nb::handle obj);
/// A process-lifetime object used as the default of keyword arguments whose
/// None means something else than "not given".
nb::handle not_given();

}  // namespace volmera::python
