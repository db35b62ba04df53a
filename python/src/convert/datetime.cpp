#include "convert/datetime.hpp"

#include "call_python.hpp"
#include "convert/scalar.hpp"
#include "convert/text.hpp"
#include "exception.hpp"
#include "volmera/core/error.hpp"
#include "volmera/core/stored_json.hpp"

namespace volmera::python {

nb::object utc_timezone() { return py_getattr(py_getattr(py_import("datetime"), "timezone"), "utc"); }

nb::object naive_replace_tzinfo(nb::handle datetime, nb::handle zone) {
  nb::dict kwargs;
  kwargs["tzinfo"] = zone.is_valid() ? nb::borrow(zone) : nb::none();
  return py_call_kwargs(py_getattr(datetime, "replace"), nb::tuple(), kwargs);
}

std::string py_datetime_to_naive_utc(nb::handle datetime) {
  nb::object in_utc = py_call_method(datetime, "astimezone", utc_timezone());
  nb::object naive = naive_replace_tzinfo(in_utc, nb::none());
  return to_str(py_call_method(naive, "isoformat", " ", "microseconds"), nullptr);
}

namespace {

// The text as Python's messages repeat it (its repr); empty when Python
// cannot make it.
std::string python_repr(std::string_view text) {
  try {
    return nb::repr(nb::str(text.data(), text.size())).c_str();
  } catch (const nb::python_error&) {
    return {};
  }
}

}  // namespace

nb::object naive_utc_to_py_local(std::string_view text) {
  nb::object fromisoformat = py_getattr(py_getattr(py_import("datetime"), "datetime"), "fromisoformat");
  nb::object parsed;
  try {
    parsed = py_call(fromisoformat, nb::str(text.data(), text.size()));
  } catch (const nb::python_error& error) {
    // The text comes from a storage and may be of any size: the message and
    // Python's own text, which repeats it, show a bounded prefix.
    const std::string cause = bound_echoed_text(python_exception_text(error.value()), python_repr(text), text);
    raise_failed(Failed::ParseDatetime, cause,
                 text.size() <= kStoredTextQuoteBytes ? debug_quote(text) : quote_stored_text(text));
  }
  nb::object utc = utc_timezone();
  // A text that names its own offset is an instant of its own: convert it,
  // rather than relabel its wall-clock time as UTC.
  nb::object offset = py_call_method(parsed, "utcoffset");
  nb::object in_utc = offset.is_none() ? naive_replace_tzinfo(parsed, utc) : py_call_method(parsed, "astimezone", utc);
  nb::object local = py_call_method(in_utc, "astimezone");
  return naive_replace_tzinfo(local, nb::none());
}

}  // namespace volmera::python
