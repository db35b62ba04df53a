#include "convert/datetime.hpp"

#include "convert/scalar.hpp"
#include "convert/text.hpp"
#include "exception.hpp"
#include "gil.hpp"
#include "volmera/core/error.hpp"

namespace volmera::python {
namespace {

nb::object datetime_module() {
  nb::object module = nb::steal(PyImport_ImportModule("datetime"));
  if (!module.is_valid()) throw_python_error();
  return module;
}

nb::object get_attr(nb::handle obj, const char* name) {
  nb::object value = nb::steal(stop_if_ended([&] { return PyObject_GetAttrString(obj.ptr(), name); }));
  if (!value.is_valid()) throw_python_error();
  return value;
}

nb::object call_method(nb::handle obj, const char* name, nb::handle arg) {
  nb::object method = get_attr(obj, name);
  nb::object result = nb::steal(stop_if_ended([&] {
    return arg.is_valid() ? PyObject_CallOneArg(method.ptr(), arg.ptr()) : PyObject_CallNoArgs(method.ptr());
  }));
  if (!result.is_valid()) throw_python_error();
  return result;
}

}  // namespace

nb::object utc_timezone() { return get_attr(get_attr(datetime_module(), "timezone"), "utc"); }

nb::object naive_replace_tzinfo(nb::handle datetime, nb::handle zone) {
  nb::object replace = get_attr(datetime, "replace");
  nb::dict kwargs;
  kwargs["tzinfo"] = zone.is_valid() ? nb::borrow(zone) : nb::none();
  nb::object empty_args = nb::steal(PyTuple_New(0));
  nb::object result =
      nb::steal(stop_if_ended([&] { return PyObject_Call(replace.ptr(), empty_args.ptr(), kwargs.ptr()); }));
  if (!result.is_valid()) throw_python_error();
  return result;
}

std::string py_datetime_to_naive_utc(nb::handle datetime) {
  nb::object utc = utc_timezone();
  nb::object in_utc = call_method(datetime, "astimezone", utc);
  nb::object naive = naive_replace_tzinfo(in_utc, nb::none());
  nb::object isoformat = get_attr(naive, "isoformat");
  nb::object text =
      nb::steal(stop_if_ended([&] { return PyObject_CallFunction(isoformat.ptr(), "ss", " ", "microseconds"); }));
  if (!text.is_valid()) throw_python_error();
  return to_str(text, nullptr);
}

nb::object naive_utc_to_py_local(std::string_view text) {
  nb::object datetime_class = get_attr(datetime_module(), "datetime");
  nb::object fromisoformat = get_attr(datetime_class, "fromisoformat");
  nb::str text_obj(text.data(), text.size());
  nb::object parsed =
      nb::steal(stop_if_ended([&] { return PyObject_CallOneArg(fromisoformat.ptr(), text_obj.ptr()); }));
  if (!parsed.is_valid()) {
    const std::string cause = take_current_exception_text();
    raise_failed(Failed::ParseDatetime, cause, debug_quote(text));
  }
  nb::object utc = utc_timezone();
  // A text that names its own offset is an instant of its own: convert it,
  // rather than relabel its wall-clock time as UTC.
  nb::object offset = call_method(parsed, "utcoffset", nb::handle());
  nb::object in_utc = offset.is_none() ? naive_replace_tzinfo(parsed, utc) : call_method(parsed, "astimezone", utc);
  nb::object local = call_method(in_utc, "astimezone", nb::handle());
  return naive_replace_tzinfo(local, nb::none());
}

}  // namespace volmera::python
