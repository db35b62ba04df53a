/*
 * Binds TrialState as a final Python class with exactly five cached member objects.
 * register_trial_state sets them as class attributes and trial_state_to_py hands them out.
 * Converting back accepts only those members. Equality also accepts any integer equal to the
 * state's code, which matches __int__ and __hash__.
 */
#include "trial_state.hpp"

#include <nanobind/stl/string.h>

#include <array>
#include <optional>
#include <string>

#include "convert/scalar.hpp"
#include "py_ref.hpp"
#include "volmera/core/error.hpp"

namespace volmera::python {
namespace {

// Gives the order in which members become class attributes; g_members is indexed by the enum's
// value instead.
constexpr std::array<TrialState, 5> kStates = {TrialState::Running, TrialState::Complete, TrialState::Pruned,
                                               TrialState::Waiting, TrialState::Fail};

/// The five members, made on first use.
constinit std::array<KeptObject, 5> g_members{};

/// The code of `other` when it is an integer (through __index__) that fits in
/// 64 bits; none otherwise (the conversion's exception is discarded).
std::optional<long long> comparable_integer(nb::handle other) {
  // PyNumber_Index accepts ints and objects with __index__, and rejects floats and strings.
  nb::object index = nb::steal(PyNumber_Index(other.ptr()));
  if (!index.is_valid()) {
    PyErr_Clear();
    return std::nullopt;
  }
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // -1 is a valid result, so only -1 with an error set means failure; overflow covers integers
  // beyond long long.
  if (overflow != 0 || (value == -1 && PyErr_Occurred() != nullptr)) {
    PyErr_Clear();
    return std::nullopt;
  }
  return value;
}

nb::object compare(const PyTrialState& self, nb::handle other, bool equal) {
  long long other_code = 0;
  TrialState other_state{};
  if (try_trial_state_from_py(other, other_state)) {
    other_code = static_cast<long long>(other_state);
  } else if (auto value = comparable_integer(other)) {
    other_code = *value;
  } else {
    // NotImplemented lets Python try the other operand and then fall back to identity, so
    // TrialState.Fail == "x" is False rather than an error.
    return nb::borrow(Py_NotImplemented);
  }
  const bool same = static_cast<long long>(self.state) == other_code;
  // For __ne__, equal is false, so a match yields False.
  return nb::bool_(same == equal);
}

}  // namespace

nb::object trial_state_to_py(TrialState state) {
  // The state's value picks the slot, and the lambda builds the member only on first use. borrow
  // adds a reference so that g_members keeps its own.
  return nb::borrow(g_members[static_cast<std::size_t>(state)].get([state] { return nb::cast(PyTrialState{state}); }));
}

bool try_trial_state_from_py(nb::handle obj, TrialState& out) {
  // isinstance rejects ints here, unlike compare.
  if (!nb::isinstance<PyTrialState>(obj)) return false;
  out = nb::cast<const PyTrialState&>(obj).state;
  return true;
}

TrialState trial_state_from_py(nb::handle obj, const char* param) {
  TrialState state{};
  if (!try_trial_state_from_py(obj, state)) {
    raise_param_type_error(param, str_cat("'", py_type_name(obj), "' object cannot be converted to 'TrialState'"));
  }
  return state;
}

nb::object register_trial_state() {
  nb::class_<PyTrialState> cls(nb::handle(), "TrialState", nb::is_final());
  cls.def_prop_ro("name", [](const PyTrialState& self) { return std::string(trial_state_name(self.state)); })
      .def(
          "is_finished", [](const PyTrialState& self) { return is_finished(self.state); },
          nb::sig("def is_finished(self) -> bool"))
      .def("__repr__",
           [](const PyTrialState& self) { return str_cat("TrialState.", trial_state_name(self.state)); })
      .def("__int__", [](const PyTrialState& self) { return static_cast<int>(self.state); })
      .def("__hash__", [](const PyTrialState& self) { return static_cast<Py_ssize_t>(self.state); })
      .def(
          "__eq__", [](const PyTrialState& self, nb::handle other) { return compare(self, other, true); },
          nb::arg("other").none())
      .def(
          "__ne__", [](const PyTrialState& self, nb::handle other) { return compare(self, other, false); },
          nb::arg("other").none());
  // Each attribute is the cached member, so TrialState.Complete is the same object that
  // trial_state_to_py(TrialState::Complete) returns.
  for (TrialState state : kStates) {
    cls.attr(std::string(trial_state_name(state)).c_str()) = trial_state_to_py(state);
  }
  return cls;
}

}  // namespace volmera::python
