#include "convert/text.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "call_python.hpp"
#include "convert/scalar.hpp"
#include "gil.hpp"
#include "py_ref.hpp"
#include "volmera/core/debug_text.hpp"
#include "volmera/core/error.hpp"

namespace volmera::python {
namespace {

/// Decodes one UTF-8 sequence at `pos`; an invalid byte decodes as U+FFFD and
/// advances by one.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  int length = 0;
  char32_t cp = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    ++pos;
    return 0xFFFD;
  }
  if (pos + static_cast<std::size_t>(length) > text.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (int i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + static_cast<std::size_t>(i));
    if ((next & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  pos += static_cast<std::size_t>(length);
  return cp;
}

// Characters of Unicode's Other_Grapheme_Extend property: they extend the
// preceding grapheme without being combining marks (Mn, Me).
constexpr std::array<std::pair<char32_t, char32_t>, 23> kOtherGraphemeExtend = {{
    {0x09BE, 0x09BE}, {0x09D7, 0x09D7}, {0x0B3E, 0x0B3E}, {0x0B57, 0x0B57}, {0x0BBE, 0x0BBE},
    {0x0BD7, 0x0BD7}, {0x0CC2, 0x0CC2}, {0x0CD5, 0x0CD6}, {0x0D3E, 0x0D3E}, {0x0D57, 0x0D57},
    {0x0DCF, 0x0DCF}, {0x0DDF, 0x0DDF}, {0x1B35, 0x1B35}, {0x200C, 0x200C}, {0x302E, 0x302F},
    {0xFF9E, 0xFF9F}, {0x1133E, 0x1133E}, {0x11357, 0x11357}, {0x114B0, 0x114B0}, {0x114BD, 0x114BD},
    {0x115AF, 0x115AF}, {0x11930, 0x11930}, {0x1D165, 0x1D165},
}};

/// unicodedata.category, imported on first use and kept for the life of the
/// process; null while it cannot be imported.
constinit KeptObject g_unicode_category;

PyObject* unicode_category() {
  return g_unicode_category
      .get([]() -> nb::object {
        try {
          return py_getattr(py_import("unicodedata"), "category");
        } catch (nb::python_error&) {
          return nb::object();  // the error is dropped with it
        }
      })
      .ptr();
}

/// Whether `cp` extends the preceding grapheme (Unicode's Grapheme_Extend:
/// the combining marks Mn and Me, and Other_Grapheme_Extend).
bool extends_grapheme(char32_t cp) {
  if (cp < 0x300) return false;
  if ((cp >= 0x1D16E && cp <= 0x1D172) || (cp >= 0xE0020 && cp <= 0xE007F)) return true;
  for (const auto& [first, last] : kOtherGraphemeExtend) {
    if (cp >= first && cp <= last) return true;
  }
  PyObject* category = unicode_category();
  if (category == nullptr) return false;
  nb::object character = nb::steal(PyUnicode_FromOrdinal(static_cast<int>(cp)));
  nb::object name = character.is_valid() ? nb::steal(PyObject_CallOneArg(category, character.ptr())) : nb::object();
  const char* text = name.is_valid() ? PyUnicode_AsUTF8(name.ptr()) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return false;
  }
  const std::string_view kind(text);
  return kind == "Mn" || kind == "Me";
}

std::string repr_text(nb::handle obj) {
  nb::object text = nb::steal(stop_if_ended([&] { return PyObject_Repr(obj.ptr()); }));
  if (!text.is_valid()) {
    PyErr_Clear();
    return "<repr() failed>";
  }
  const char* data = PyUnicode_AsUTF8(text.ptr());
  if (data == nullptr) {
    PyErr_Clear();
    return "<repr() failed>";
  }
  return data;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = next_code_point(text, pos);
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        // Python's notion of printable: everything but control, format,
        // private-use, unassigned, surrogate and separator characters (the
        // blank excepted). A character that extends the preceding grapheme
        // is escaped too, so that it cannot merge into the closing quote or
        // the escape before it.
        if (cp == U' ' ||
            (Py_UNICODE_ISPRINTABLE(static_cast<Py_UCS4>(cp)) && !extends_grapheme(cp))) {
          append_utf8(out, cp);
        } else {
          std::array<char, 16> buf{};
          std::snprintf(buf.data(), buf.size(), "\\u{%x}", static_cast<unsigned>(cp));
          out += buf.data();
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string python_exception_text(nb::handle exception) {
  nb::handle type = exception.type();
  nb::object text = nb::steal(stop_if_ended([&] { return PyObject_Str(exception.ptr()); }));
  const char* data = text.is_valid() ? PyUnicode_AsUTF8(text.ptr()) : nullptr;
  if (data == nullptr) {
    PyErr_Clear();
    return str_cat(reinterpret_cast<PyTypeObject*>(type.ptr())->tp_name, ": <exception str() failed>");
  }
  std::string name;
  nb::object qualname = nb::steal(PyObject_GetAttrString(type.ptr(), "__qualname__"));
  const char* qualname_data = qualname.is_valid() && PyUnicode_Check(qualname.ptr())
                                  ? PyUnicode_AsUTF8(qualname.ptr())
                                  : nullptr;
  if (qualname_data == nullptr) {
    PyErr_Clear();
    name = reinterpret_cast<PyTypeObject*>(type.ptr())->tp_name;
  } else {
    name = qualname_data;
  }
  return str_cat(name, ": ", std::string_view(data));
}

std::string take_current_exception_text() {
  nb::object exc = take_current_exception();
  return python_exception_text(exc);
}

std::string python_error_debug_text(nb::handle exception) {
  nb::object traceback = nb::steal(PyException_GetTraceback(exception.ptr()));
  const std::string traceback_text = traceback.is_valid() ? str_cat("Some(", repr_text(traceback), ")") : "None";
  return str_cat("PyErr { type: ", repr_text(exception.type()), ", value: ", repr_text(exception),
                 ", traceback: ", traceback_text, " }");
}

}  // namespace volmera::python
