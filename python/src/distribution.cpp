/*
 * Implements volmera.Distribution: static float, int and categorical constructors convert their
 * Python arguments, build an engine Distribution, and normalise the step. A categorical domain
 * keeps its choices as category labels next to a cardinality equal to their count. to_dict, str
 * and repr all render through distribution_to_dict. Helpers convert single objects and str-keyed
 * dicts of distributions and report type errors under the caller's parameter name.
 */
#include "distribution.hpp"

#include <nanobind/stl/string.h>

#include <variant>

#include "convert/scalar.hpp"
#include "convert/text.hpp"
#include "exception.hpp"
#include "volmera/core/error.hpp"

namespace volmera::python {
namespace {

// Combines the lambdas given to std::visit into one callable with an overload for each
// alternative.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Each argument is converted under its own name, so a bad value raises an error naming low, high,
// log or step. A None step means no grid.
PyDistribution make_float(nb::handle low_obj, nb::handle high_obj, nb::handle log_obj, nb::handle step_obj) {
  const double low = to_f64(low_obj, "low");
  const double high = to_f64(high_obj, "high");
  const bool log = to_bool(log_obj, "log");
  std::optional<double> step;
  if (!step_obj.is_none()) step = to_f64(step_obj, "step");
  // A high off the step grid moves down onto it; reversed bounds and
  // non-positive steps are kept as given.
  return {Distribution::make_float(low, high, step, log).normalize_step(), std::nullopt};
}

// The step is always an integer here (its default is 1). The exactness check comes before
// normalisation, so the error reports the bounds as the caller gave them.
PyDistribution make_int(nb::handle low_obj, nb::handle high_obj, nb::handle log_obj, nb::handle step_obj) {
  const std::int64_t low = to_i64(low_obj, "low");
  const std::int64_t high = to_i64(high_obj, "high");
  const bool log = to_bool(log_obj, "log");
  const std::int64_t step = to_i64(step_obj, "step");
  const Distribution distribution = Distribution::make_int(low, high, step, log);
  check_int_domain_exact(distribution, "an integer distribution");
  return {distribution.normalize_step(), std::nullopt};
}

PyDistribution make_categorical(nb::handle choices) {
  // Copying into a list lets the loop read its items as borrowed references that the list keeps
  // alive; any iterable that sequence_to_list accepts works.
  nb::object items = sequence_to_list(choices, "choices");
  const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
  std::vector<CategoryLabel> labels;
  labels.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) labels.push_back(pyobject_to_category_label(PyList_GET_ITEM(items.ptr(), i)));
  // The cardinality is the number of labels, with duplicates kept, so each position keeps its own
  // index.
  const auto cardinality = static_cast<std::uint64_t>(labels.size());
  return {Distribution::make_categorical(cardinality), std::move(labels)};
}

std::string distribution_str(const PyDistribution& self) { return py_str(distribution_to_dict(self)); }

// Escapes only double quotes and backslashes, then wraps the str text. For example, a str text of
// {'a': 1} gives Distribution("{'a': 1}").
std::string distribution_repr(nb::handle self_obj) {
  const std::string text = distribution_str(nb::cast<const PyDistribution&>(self_obj));
  std::string quoted;
  quoted.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return str_cat(py_type_name(self_obj), "(\"", quoted, "\")");
}

}  // namespace

// Returns at once when exact. Otherwise the bounds are read as an integer domain, so callers pass
// only integer distributions.
void check_int_domain_exact(const Distribution& distribution, std::string_view subject) {
  if (distribution.is_exact()) return;
  const Distribution::Int& domain = *distribution.as_int();
  raise_py(PyExc_ValueError,
           str_cat("The bounds of ", subject, " must lie within -2^53 and 2^53 (", Distribution::kMaxExactInteger,
                   "), where every integer is exact; got low=", domain.low, ", high=", domain.high,
                   ", step=", domain.step));
}

CategoryLabel pyobject_to_category_label(nb::handle obj) {
  PyObject* o = obj.ptr();
  // bool is checked before int because Python's bool is a subclass of int; otherwise True would
  // become the integer label 1.
  if (PyBool_Check(o)) return CategoryLabel::of_bool(o == Py_True);
  if (PyLong_Check(o)) {
    const long long value = PyLong_AsLongLong(o);
    // -1 is a valid value, so only -1 with an error set means failure, for example an int beyond
    // the signed 64-bit range.
    if (value == -1 && PyErr_Occurred() != nullptr) {
      const std::string cause = take_current_exception_text();
      raise_failed(Failed::ExtractI64, cause);
    }
    return CategoryLabel::of_int(value);
  }
  if (PyFloat_Check(o)) {
    const double value = PyFloat_AsDouble(o);
    if (value == -1.0 && PyErr_Occurred() != nullptr) {
      const std::string cause = take_current_exception_text();
      raise_failed(Failed::ExtractF64, cause);
    }
    return CategoryLabel::of_float(value);
  }
  if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    // Fails on text that UTF-8 cannot encode, such as a lone surrogate, leaving the error that
    // becomes the cause.
    const char* data = PyUnicode_AsUTF8AndSize(o, &size);
    if (data == nullptr) {
      const std::string cause = take_current_exception_text();
      raise_failed(Failed::ExtractString, cause);
    }
    return CategoryLabel::of_string(std::string(data, static_cast<std::size_t>(size)));
  }
  if (o == Py_None) return CategoryLabel::none();
  // numpy scalars, the everyday output of numerical code, are the labels of
  // the Python values they stand for.
  if (is_numpy_scalar(obj)) {
    // A numpy bool is checked before the index protocol so that it stays a bool label.
    if (is_numpy_bool(obj)) return CategoryLabel::of_bool(to_bool(obj, nullptr));
    // An integer scalar goes through __index__ to a Python int. If PyNumber_Index fails, the value
    // falls back to -1 and the pending error raises "Failed to extract i64".
    if (PyIndex_Check(o)) {
      nb::object index = nb::steal(PyNumber_Index(o));
      const long long value = index.is_valid() ? PyLong_AsLongLong(index.ptr()) : -1;
      if (value == -1 && PyErr_Occurred() != nullptr) raise_failed(Failed::ExtractI64, take_current_exception_text());
      return CategoryLabel::of_int(value);
    }
    // A scalar with a float slot, such as a numpy floating scalar, becomes a float label.
    const PyNumberMethods* number = Py_TYPE(o)->tp_as_number;
    if (number != nullptr && number->nb_float != nullptr) {
      const double value = PyFloat_AsDouble(o);
      if (value == -1.0 && PyErr_Occurred() != nullptr) raise_failed(Failed::ExtractF64, take_current_exception_text());
      return CategoryLabel::of_float(value);
    }
  }
  // Reached by every other object, including numpy scalars with neither an index nor a float slot.
  raise_py(PyExc_RuntimeError, "Unsupported type for categorical choice");
}

nb::object category_label_to_pyobject(const CategoryLabel& label) {
  return std::visit(Overloaded{
                        [](double v) -> nb::object { return nb::float_(v); },
                        [](std::int64_t v) -> nb::object { return nb::int_(v); },
                        [](const std::string& v) -> nb::object { return nb::str(v.data(), v.size()); },
                        [](bool v) -> nb::object { return nb::bool_(v); },
                        [](CategoryLabel::None) -> nb::object { return nb::none(); },
                    },
                    label.value());
}

// The keys depend on the kind. A float domain without a step gets "step": None; an integer domain
// always has an integer step.
nb::dict distribution_to_dict(const PyDistribution& self) {
  nb::dict out;
  std::visit(
      Overloaded{
          [&](const Distribution::Float& f) {
            out["type"] = "FloatDistribution";
            out["low"] = f.low;
            out["high"] = f.high;
            out["log"] = f.log;
            out["step"] = f.step ? nb::object(nb::float_(*f.step)) : nb::none();
          },
          [&](const Distribution::Int& i) {
            out["type"] = "IntDistribution";
            out["low"] = nb::int_(i.low);
            out["high"] = nb::int_(i.high);
            out["log"] = i.log;
            out["step"] = nb::int_(i.step);
          },
          [&](const Distribution::Categorical& c) {
            nb::list choices;
            // Without labels, the choices are the indices. For example, cardinality 3 gives [0, 1,
            // 2].
            if (!self.category_labels) {
              for (std::uint64_t index = 0; index < c.cardinality; ++index) choices.append(nb::int_(index));
            } else {
              const auto& labels = *self.category_labels;
              // Fewer labels than the cardinality raises ValueError. When there are more, only the
              // first cardinality labels are listed.
              if (labels.size() < c.cardinality) {
                raise_py(PyExc_ValueError, "Internal representation of categorical value is out of range");
              }
              for (std::uint64_t index = 0; index < c.cardinality; ++index) {
                choices.append(category_label_to_pyobject(labels[index]));
              }
            }
            out["type"] = "CategoricalDistribution";
            out["choices"] = choices;
          },
      },
      self.distribution.variant());
  return out;
}

nb::object distribution_to_py(PyDistribution distribution) { return nb::cast(std::move(distribution)); }

const PyDistribution& distribution_from_py(nb::handle obj, const char* param) {
  // The type is tested before the cast, so a wrong object raises TypeError naming `param` instead
  // of a cast error. The returned reference lives inside `obj`.
  if (!nb::isinstance<PyDistribution>(obj)) {
    raise_param_type_error(param, str_cat("'", py_type_name(obj), "' object cannot be converted to 'Distribution'"));
  }
  return nb::cast<const PyDistribution&>(obj);
}

std::map<std::string, PyDistribution> to_distribution_map(nb::handle obj, const char* param) {
  if (!is_dict(obj)) {
    raise_param_type_error(param, str_cat("'", py_type_name(obj), "' object cannot be converted to 'dict'"));
  }
  std::map<std::string, PyDistribution> out;
  for (const auto& [key, value] : dict_items(obj)) {
    // Each key must convert to str, and each value is copied into the map. Errors name `param` for
    // both keys and values.
    std::string name = to_str(key, param);
    out.insert_or_assign(std::move(name), distribution_from_py(value, param));
  }
  return out;
}

nb::object register_distribution() {
  // The class is final, so TypeRegistry-style exact type matches and isinstance agree. Every
  // argument accepts None so that the converters, not the binding layer, report the error.
  nb::class_<PyDistribution> cls(nb::handle(), "Distribution", nb::is_final());
  cls.def_static("float", &make_float, nb::arg("low").none(), nb::arg("high").none(), nb::arg("log").none() = false,
                 nb::arg("step").none() = nb::none(),
                 nb::sig("def float(low, high, log=False, step=None) -> Distribution"))
      .def_static("int", &make_int, nb::arg("low").none(), nb::arg("high").none(), nb::arg("log").none() = false,
                  nb::arg("step").none() = 1, nb::sig("def int(low, high, log=False, step=1) -> Distribution"))
      .def_static("categorical", &make_categorical, nb::arg("choices").none(),
                  nb::sig("def categorical(choices) -> Distribution"))
      .def("to_dict", &distribution_to_dict, nb::sig("def to_dict(self) -> dict"))
      .def("__repr__", [](nb::handle self) { return distribution_repr(self); })
      .def("__str__", [](const PyDistribution& self) { return distribution_str(self); });
  return cls;
}

}  // namespace volmera::python
