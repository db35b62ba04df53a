// Texts the module writes into messages and text forms: quoted strings in the
// debug style of the engine, and Python exceptions embedded in messages.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace volmera::python {

namespace nb = nanobind;

/// The text in double quotes with \" \\ \t \r \n \0 escaped and every other
/// non-printable character, and every character that extends the preceding
/// grapheme (combining marks), written as \u{hex}. Needs the interpreter
/// lock (it asks Python's Unicode database).
std::string debug_quote(std::string_view text);

/// An exception as messages embed it: the qualified name of its type, ": "
/// and its str(); "<TypeName>: <exception str() failed>" when str() raises.
std::string python_exception_text(nb::handle exception);

/// Takes the current Python error and returns python_exception_text of it.
std::string take_current_exception_text();

/// The debug text of a Python error: its type, value and traceback, as in
/// "PyErr { type: <class 'TypeError'>, value: TypeError('...'), traceback: None }".
std::string python_error_debug_text(nb::handle exception);

}  // namespace volmera::python
