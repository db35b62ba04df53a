/*
 * Binds StudyDirection and PersistedStudy. The two direction objects are made once each and kept
 * in g_directions, so every conversion of a Direction to Python gives the same object. Conversion
 * back accepts only instances of the binding type. PersistedStudy holds owned copies of its
 * fields. Its constructor and every setter go through the same to_* converters, so a bad value
 * raises an error naming that field. pyobject_to_persisted_study reads the same fields by
 * attribute from any object, and answers the records that storages written in Python return.
 */
#include "persisted_study.hpp"

#include <nanobind/stl/string.h>

#include <array>
#include <optional>

#include "attrs.hpp"
#include "convert/scalar.hpp"
#include "convert/text.hpp"
#include "py_ref.hpp"
#include "volmera/core/error.hpp"

namespace volmera::python {
namespace {

/// The two members, made on first use.
constinit std::array<KeptObject, 2> g_directions{};

// Any value other than Minimize prints as MAXIMIZE.
const char* direction_name(Direction direction) {
  return direction == Direction::Minimize ? "MINIMIZE" : "MAXIMIZE";
}

// Leaves `out` untouched and returns false for anything that is not a StudyDirection. The class is
// final, so no subclass instance can pass.
bool try_direction_from_py(nb::handle obj, Direction& out) {
  if (!nb::isinstance<PyDirection>(obj)) return false;
  out = nb::cast<const PyDirection&>(obj).direction;
  return true;
}

// The other side is either a member or any object with __index__, and its integer is compared with
// the member's enum code. An object that cannot become an integer fitting in long long gives
// NotImplemented rather than an error, so Python falls back to its reflected or identity
// comparison.
nb::object compare(const PyDirection& self, nb::handle other, bool equal) {
  long long other_code = 0;
  Direction other_direction{};
  if (try_direction_from_py(other, other_direction)) {
    other_code = static_cast<long long>(other_direction);
  } else {
    nb::object index = nb::steal(PyNumber_Index(other.ptr()));
    int overflow = 0;
    const long long value = index.is_valid() ? PyLong_AsLongLongAndOverflow(index.ptr(), &overflow) : -1;
    // This covers a failed __index__ (a float or str, for example), an int beyond 64 bits, and a
    // failed conversion. The indicator is cleared because NotImplemented must not leave an error
    // pending.
    if (!index.is_valid() || overflow != 0 || (value == -1 && PyErr_Occurred() != nullptr)) {
      PyErr_Clear();
      return nb::borrow(Py_NotImplemented);
    }
    other_code = value;
  }
  // With `equal` false the test is inverted, so __ne__ is always the exact negation of __eq__.
  return nb::bool_((static_cast<long long>(self.direction) == other_code) == equal);
}

// Entries come in the map's key order and are quoted with debug_quote, joined by ", "; an empty
// map gives "{}".
std::string map_text(const std::map<std::string, std::string>& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ", ";
    first = false;
    out += str_cat(debug_quote(key), ": ", debug_quote(value));
  }
  out += "}";
  return out;
}

nb::list directions_to_py(const std::vector<Direction>& directions) {
  nb::list out;
  for (Direction d : directions) out.append(direction_to_py(d));
  return out;
}

// Builds a fresh dict on each call. Changing the returned dict does not change the study; only
// assigning the property does.
nb::dict str_map_to_py(const std::map<std::string, std::string>& map) {
  nb::dict out;
  for (const auto& [key, value] : map) out[nb::str(key.data(), key.size())] = nb::str(value.data(), value.size());
  return out;
}

// Fields are converted into a local first and placed into `self` only at the end. A conversion
// error partway leaves `self` unconstructed. A None attribute map stays empty.
void construct(PyPersistedStudy* self, nb::handle id, nb::handle name, nb::handle directions, nb::handle user_attrs,
               nb::handle system_attrs) {
  PyPersistedStudy study;
  study.id = to_u32(id, "id");
  study.name = to_str(name, "name");
  study.directions = directions_from_py(directions, "directions");
  if (!user_attrs.is_none()) study.user_attrs = to_str_map(user_attrs, "user_attrs");
  if (!system_attrs.is_none()) study.system_attrs = to_str_map(system_attrs, "system_attrs");
  new (self) PyPersistedStudy(std::move(study));
}

}  // namespace

// The first call for a direction creates its object, and later calls return that same object.
nb::object direction_to_py(Direction direction) {
  return nb::borrow(g_directions[static_cast<std::size_t>(direction)].get(
      [direction] { return nb::cast(PyDirection{direction}); }));
}

Direction direction_from_py(nb::handle obj, const char* param) {
  Direction direction{};
  if (!try_direction_from_py(obj, direction)) {
    raise_param_type_error(param,
                           str_cat("'", py_type_name(obj), "' object cannot be converted to 'StudyDirection'"));
  }
  return direction;
}

// Every item must be a member. The first item that is not raises a TypeError naming `param`.
std::vector<Direction> directions_from_py(nb::handle obj, const char* param) {
  nb::object items = sequence_to_list(obj, param);
  std::vector<Direction> out;
  const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(direction_from_py(PyList_GET_ITEM(items.ptr(), i), param));
  return out;
}

// Keys are split by kind into the two maps, under their text. insert_or_assign means a later key
// with the same text overwrites an earlier one.
PyPersistedStudy PyPersistedStudy::from(const PersistedStudy& study) {
  PyPersistedStudy out;
  for (const auto& [key, value] : study.attrs) {
    auto& target = key.is_user() ? out.user_attrs : out.system_attrs;
    target.insert_or_assign(std::string(key.text()), value);
  }
  out.name = study.name;
  out.directions = study.directions;
  out.id = study.study_id;
  return out;
}

std::string PyPersistedStudy::to_string() const {
  return str_cat("id=", id, " name=", name, " user_attrs=", map_text(user_attrs),
                 " system_attrs=", map_text(system_attrs));
}

// Converters get a null parameter name here. Both attribute maps must pass is_dict before either
// is converted, so a bad map raises RuntimeError, not the converter's error.
PersistedStudy pyobject_to_persisted_study(nb::handle obj) {
  const auto get = [&obj](const char* name) {
    nb::object value = nb::steal(PyObject_GetAttrString(obj.ptr(), name));
    if (!value.is_valid()) throw_python_error();
    return value;
  };
  PersistedStudy study;
  study.study_id = to_u32(get("id"), nullptr);
  study.name = to_str(get("name"), nullptr);
  study.directions = directions_from_py(get("directions"), nullptr);
  nb::object user_attrs = get("user_attrs");
  nb::object system_attrs = get("system_attrs");
  // The check covers both maps at once, so the message does not say which one failed.
  if (!is_dict(user_attrs) || !is_dict(system_attrs)) {
    raise_py(PyExc_RuntimeError, "user_attrs and system_attrs must be a dict");
  }
  study.attrs = pyobj_to_attrs(user_attrs, system_attrs);
  return study;
}

nb::object register_study_direction() {
  const auto eq = [](const PyDirection& self, nb::handle other) { return compare(self, other, true); };
  const auto ne = [](const PyDirection& self, nb::handle other) { return compare(self, other, false); };
  nb::class_<PyDirection> cls(nb::handle(), "StudyDirection", nb::is_final());
  cls.def("__repr__",
          [](const PyDirection& self) { return str_cat("StudyDirection.", direction_name(self.direction)); })
      .def("__int__", [](const PyDirection& self) { return static_cast<int>(self.direction); })
      .def("__eq__", eq, nb::arg("other").none())
      .def("__ne__", ne, nb::arg("other").none());
  // Equality without a hash: members cannot be dict keys or set elements.
  cls.attr("__hash__") = nb::none();
  // The class attributes are the cached objects themselves. StudyDirection.MINIMIZE is therefore
  // the same object as a direction read back from a study.
  cls.attr("MINIMIZE") = direction_to_py(Direction::Minimize);
  cls.attr("MAXIMIZE") = direction_to_py(Direction::Maximize);
  return cls;
}

nb::object register_persisted_study() {
  // Setters take any object so that their own conversion reports the error.
  const auto any_value = nb::for_setter(nb::arg("value").none());
  // The "--" line followed by a blank line marks the first line of the docstring as the text
  // signature that Python's introspection reads.
  nb::class_<PyPersistedStudy> cls(nb::handle(), "PersistedStudy", nb::is_final(),
                                   "PersistedStudy(id, name, directions, user_attrs=None, system_attrs=None)\n--\n\n");
  cls.def_prop_rw(
         "id", [](const PyPersistedStudy& self) { return self.id; },
         [](PyPersistedStudy& self, nb::handle value) { self.id = to_u32(value, "id"); }, any_value)
      .def_prop_rw(
          "name", [](const PyPersistedStudy& self) { return self.name; },
          [](PyPersistedStudy& self, nb::handle value) { self.name = to_str(value, "name"); }, any_value)
      .def_prop_rw(
          "directions", [](const PyPersistedStudy& self) { return directions_to_py(self.directions); },
          [](PyPersistedStudy& self, nb::handle value) {
            self.directions = directions_from_py(value, "directions");
          },
          any_value)
      .def_prop_rw(
          "user_attrs", [](const PyPersistedStudy& self) { return str_map_to_py(self.user_attrs); },
          [](PyPersistedStudy& self, nb::handle value) { self.user_attrs = to_str_map(value, "user_attrs"); },
          any_value)
      .def_prop_rw(
          "system_attrs", [](const PyPersistedStudy& self) { return str_map_to_py(self.system_attrs); },
          [](PyPersistedStudy& self, nb::handle value) { self.system_attrs = to_str_map(value, "system_attrs"); },
          any_value)
      .def("__init__", &construct, nb::arg("id").none(), nb::arg("name").none(), nb::arg("directions").none(),
           nb::arg("user_attrs").none() = nb::none(), nb::arg("system_attrs").none() = nb::none(),
           nb::sig("def __init__(self, id, name, directions, user_attrs=None, system_attrs=None)"))
      .def("__repr__",
           [](nb::handle self) {
             // The type name comes from the Python object, and the to_string text is embedded as
             // one quoted string.
             const std::string text = nb::cast<const PyPersistedStudy&>(self).to_string();
             return str_cat(py_type_name(self), "(", debug_quote(text), ")");
           })
      .def("__str__", &PyPersistedStudy::to_string);
  return cls;
}

}  // namespace volmera::python
