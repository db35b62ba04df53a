/*
 * Implements volmera.Trial. Each bound method first converts its Python arguments while holding
 * the interpreter lock, then releases the lock only around the call into the engine's Trial, and
 * raises the mapped Python exception once the lock is held again. Every method and getter holds a
 * BorrowFlag guard on the PyTrial for the whole call: exclusive for the suggests and setters,
 * shared for the getters. A second thread therefore gets a RuntimeError instead of reaching the
 * trial while the lock is released. The type also takes part in cyclic garbage collection through
 * its storage reference, using the traverse and clear slots passed to the class.
 */
#include "trial.hpp"

#include <nanobind/stl/string.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "call_python.hpp"
#include "convert/scalar.hpp"
#include "distribution.hpp"
#include "exception.hpp"
#include "gil.hpp"
#include "py_ref.hpp"
#include "volmera/core/float_format.hpp"

namespace volmera::python {
namespace {

constexpr const char* kMultiObjectiveSuggest =
    "The TPE sampler of volmera currently only supports single objective study.";

// A multi-objective study gets a RuntimeError with fixed text. Any other failure goes to
// raise_failed, where `action` names which suggest failed.
[[noreturn]] void raise_suggest_error(const Error& error, Failed action) {
  if (error.kind() == ErrorKind::UnsupportedMultiObjective) raise_runtime_error(kMultiObjectiveSuggest);
  raise_failed(action, error);
}

/// collections.abc.Sequence, imported on first use and kept for the process
/// life.
constinit KeptObject g_sequence_abc;

nb::handle sequence_abc() {
  return g_sequence_abc.get([] { return py_getattr(py_import("collections.abc"), "Sequence"); });
}

/// The choices as a new list: a list, a tuple or any registered Sequence,
/// never a str.
nb::object choices_as_list(nb::handle choices) {
  constexpr const char* kParam = "choices";
  // A str is itself a Sequence, so it is rejected before the Sequence check. Otherwise "abc" would
  // be taken as the three choices "a", "b" and "c".
  if (PyUnicode_Check(choices.ptr())) raise_param_type_error(kParam, "Can't extract `str` to `Vec`");
  if (!PyList_Check(choices.ptr()) && !PyTuple_Check(choices.ptr())) {
    // Lists and tuples skip the isinstance call. Any other object must be a registered Sequence: a
    // range passes, while a set or dict fails with a TypeError naming its type.
    const int is_sequence = PyObject_IsInstance(choices.ptr(), sequence_abc().ptr());
    // A negative result means isinstance itself raised, and that pending error is re-raised under
    // the parameter name.
    if (is_sequence < 0) reraise_for_param(kParam);
    if (is_sequence == 0) {
      raise_param_type_error(kParam,
                             str_cat("'", py_type_name(choices), "' object cannot be converted to 'Sequence'"));
    }
  }
  // The copy is a fresh list, so the caller changing its sequence afterwards cannot change the
  // labels built from it.
  nb::object items = nb::steal(PySequence_List(choices.ptr()));
  if (!items.is_valid()) reraise_for_param(kParam);
  return items;
}

/// A dict of str to float, converted without naming a parameter.
std::map<std::string, double> to_constraint_map(nb::handle obj) {
  // The null parameter name makes every error here, including those from each key and value, name
  // no parameter.
  if (!is_dict(obj)) {
    raise_param_type_error(nullptr, str_cat("'", py_type_name(obj), "' object cannot be converted to 'dict'"));
  }
  std::map<std::string, double> out;
  for (const auto& [key, value] : dict_items(obj)) {
    std::string name = to_str(key, nullptr);
    // Dict keys are already distinct str objects, so each pair is stored once. The map orders
    // entries by name, not by the dict's order.
    out.insert_or_assign(std::move(name), to_f64(value, nullptr));
  }
  return out;
}

// The optional only carries the engine's Result out of the inner scope. The GilRelease must end,
// and the lock be held again, before any Python exception is raised.
double suggest(PyTrial& self, std::string_view name, const Distribution& distribution, Failed action) {
  // The engine snaps a stepped upper bound onto the grid itself
  // (Distribution::normalize_step), so the bounds go in as given.
  std::optional<Result<double>> value;
  {
    GilRelease release;
    value = self.trial.suggest(name, distribution);
  }
  if (!*value) raise_suggest_error(value->error(), action);
  return **value;
}

nb::object suggest_float(PyTrial& self, nb::handle name, nb::handle low, nb::handle high, nb::handle step,
                         nb::handle log) {
  // Taken before any argument is converted, so the borrow covers conversion, the unlocked engine
  // call and the building of the result.
  const BorrowFlag::Exclusive borrow(self.borrow);
  const std::string param = to_str(name, "name");
  const double low_value = to_f64(low, "low");
  const double high_value = to_f64(high, "high");
  std::optional<double> step_value;
  // A None step means an unstepped range. Any other value must convert to float, for example
  // step=0.5 over [0, 1].
  if (!step.is_none()) step_value = to_f64(step, "step");
  const bool log_value = to_bool(log, "log");
  return nb::float_(
      suggest(self, param, Distribution::make_float(low_value, high_value, step_value, log_value), Failed::SuggestFloat));
}

nb::object suggest_int(PyTrial& self, nb::handle name, nb::handle low, nb::handle high, nb::handle step,
                       nb::handle log) {
  const BorrowFlag::Exclusive borrow(self.borrow);
  const std::string param = to_str(name, "name");
  const std::int64_t low_value = to_i64(low, "low");
  const std::int64_t high_value = to_i64(high, "high");
  // Unlike suggest_float, step is always converted here; the signature gives it the default 1.
  const std::int64_t step_value = to_i64(step, "step");
  const bool log_value = to_bool(log, "log");
  const Distribution distribution = Distribution::make_int(low_value, high_value, step_value, log_value);
  // Checked before the engine is called, so that errors describe the parameter as "the integer
  // parameter '<name>'".
  check_int_domain_exact(distribution, str_cat("the integer parameter '", param, "'"));
  const double value = suggest(self, param, distribution, Failed::SuggestInt);
  // The engine returns every suggestion as a double, so it is turned back into an int64 before
  // becoming a Python int.
  return nb::int_(saturating_f64_to_i64(value));
}

nb::object suggest_categorical(PyTrial& self, nb::handle name, nb::handle choices) {
  const BorrowFlag::Exclusive borrow(self.borrow);
  const std::string param = to_str(name, "name");
  nb::object items = choices_as_list(choices);
  const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
  std::vector<CategoryLabel> labels;
  labels.reserve(static_cast<std::size_t>(n));
  // Labels are built while the lock is still held, because converting them reads Python objects.
  // They keep the order of the choices.
  for (Py_ssize_t i = 0; i < n; ++i) labels.push_back(pyobject_to_category_label(PyList_GET_ITEM(items.ptr(), i)));

  std::optional<Result<const CategoryLabel*>> chosen;
  {
    GilRelease release;
    chosen = self.trial.suggest_categorical_enum(param, labels);
  }
  if (!*chosen) raise_suggest_error(chosen->error(), Failed::SuggestCategorical);
  // A new Python value equal to the chosen choice (the result points into
  // `labels`, which outlive this use).
  return category_label_to_pyobject(***chosen);
}

void set_user_attr(PyTrial& self, nb::handle key, nb::handle value) {
  const BorrowFlag::Exclusive borrow(self.borrow);
  const std::string name = to_str(key, "key");
  // The value must be a str as well; user attributes are stored only as text.
  std::string text = to_str(value, "value");
  std::optional<Status> done;
  {
    GilRelease release;
    done = self.trial.set_user_attr(name, std::move(text));
  }
  if (!*done) raise_failed(Failed::SetUserAttr, done->error());
}

void set_user_attrs(PyTrial& self, nb::handle attrs) {
  const BorrowFlag::Exclusive borrow(self.borrow);
  // A null parameter name, as in to_constraint_map.
  const std::map<std::string, std::string> map = to_str_map(attrs, nullptr);
  std::optional<Status> done;
  {
    GilRelease release;
    done = self.trial.set_user_attrs(map);
  }
  if (!*done) raise_failed(Failed::SetUserAttrs, done->error());
}

// Shared by set_constraint and set_constraints, which already hold the exclusive borrow; this
// function takes none itself.
void set_constraints_map(PyTrial& self, const std::map<std::string, double>& constraints) {
  std::optional<Status> done;
  {
    GilRelease release;
    done = self.trial.set_constraints(constraints);
  }
  if (!*done) raise_failed(Failed::SetConstraints, done->error());
}

void set_constraint(PyTrial& self, nb::handle key, nb::handle value) {
  const BorrowFlag::Exclusive borrow(self.borrow);
  std::string name = to_str(key, "key");
  const double number = to_f64(value, "value");
  // A single constraint becomes a one-entry map, so both setters go through the same engine call.
  set_constraints_map(self, {{std::move(name), number}});
}

void set_constraints(PyTrial& self, nb::handle constraints) {
  const BorrowFlag::Exclusive borrow(self.borrow);
  set_constraints_map(self, to_constraint_map(constraints));
}

nb::dict user_attrs(const PyTrial& self) {
  // A shared borrow lets several readers in at once, but fails while a suggest or setter holds the
  // exclusive one.
  const BorrowFlag::Shared borrow(self.borrow);
  nb::dict out;
  for (const auto& [key, value] : self.trial.get_user_attrs()) {
    // Each str is built from data and size, so text with embedded NUL characters is kept whole.
    out[nb::str(key.data(), key.size())] = nb::str(value.data(), value.size());
  }
  return out;
}

// A storage written in Python may keep the trials it meets; the cyclic
// collector must see the trial's reference back to it.
int trial_traverse(PyObject* self, visitproc visit, void* arg) {
  // A heap type's instances must visit their type. An instance whose C++ object is not yet
  // constructed has no storage field to visit.
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  Py_VISIT(nb::inst_ptr<PyTrial>(self)->storage.ptr());
  return 0;
}

int trial_clear(PyObject* self) {
  if (!nb::inst_ready(self)) return 0;
  // Replacing the storage with None drops the trial's reference, which breaks a cycle such as
  // storage → trial → storage.
  nb::inst_ptr<PyTrial>(self)->storage = nb::none();
  return 0;
}

PyType_Slot trial_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(&trial_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&trial_clear)},
    {0, nullptr},
};

}  // namespace

BorrowFlag::Shared::Shared(const BorrowFlag& flag) : flag_(flag) {
  // The compare-exchange adds one shared borrow, for example state 2 becomes 3. On failure it
  // reloads `current`, and the loop checks again for kExclusive (-1), raising if it is set.
  int current = flag_.state_.load(std::memory_order_relaxed);
  do {
    if (current == kExclusive) raise_runtime_error("Already mutably borrowed");
  } while (!flag_.state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire));
}

BorrowFlag::Shared::~Shared() { flag_.state_.fetch_sub(1, std::memory_order_release); }

BorrowFlag::Exclusive::Exclusive(const BorrowFlag& flag) : flag_(flag) {
  int expected = 0;
  // Exclusive only from state 0. Any shared borrow (positive) or another exclusive one (-1) makes
  // the exchange fail.
  if (!flag_.state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire)) {
    raise_runtime_error("Already borrowed");
  }
}

// Storing 0 is enough, since while the exclusive borrow is held no other borrow can have changed
// the state.
BorrowFlag::Exclusive::~Exclusive() { flag_.state_.store(0, std::memory_order_release); }

nb::object make_py_trial(Trial trial, nb::handle storage) {
  // The empty braces give a fresh BorrowFlag at state 0.
  return nb::cast(PyTrial{std::move(trial), nb::borrow(storage), {}});
}

nb::object register_trial() {
  // A null scope leaves the class outside any module, and is_final forbids subclasses. The slots
  // add garbage collection support for the storage reference.
  nb::class_<PyTrial> cls(nb::handle(), "Trial", nb::is_final(), nb::type_slots(trial_slots));
  cls.def_prop_ro("_trial_id",
                  [](const PyTrial& self) {
                    const BorrowFlag::Shared borrow(self.borrow);
                    return self.trial.trial_id();
                  })
      .def_prop_ro("study_id",
                   [](const PyTrial& self) {
                     const BorrowFlag::Shared borrow(self.borrow);
                     return self.trial.study_id();
                   })
      .def_prop_ro("number",
                   [](const PyTrial& self) {
                     const BorrowFlag::Shared borrow(self.borrow);
                     return self.trial.number();
                   })
      .def_prop_ro("storage",
                   [](const PyTrial& self) {
                     const BorrowFlag::Shared borrow(self.borrow);
                     // Returns the storage object held by the trial itself, not a copy.
                     return self.storage;
                   })
      .def("suggest_float", &suggest_float, nb::arg("name").none(), nb::arg("low").none(), nb::arg("high").none(),
           nb::arg("step").none() = nb::none(), nb::arg("log").none() = false,
           nb::sig("def suggest_float(self, name, low, high, step=None, log=False)"))
      .def("suggest_int", &suggest_int, nb::arg("name").none(), nb::arg("low").none(), nb::arg("high").none(),
           nb::arg("step").none() = 1, nb::arg("log").none() = false,
           nb::sig("def suggest_int(self, name, low, high, step=1, log=False)"))
      .def("suggest_categorical", &suggest_categorical, nb::arg("name").none(), nb::arg("choices").none(),
           nb::sig("def suggest_categorical(self, name, choices)"))
      .def("set_user_attr", &set_user_attr, nb::arg("key").none(), nb::arg("value").none(),
           nb::sig("def set_user_attr(self, key, value)"))
      .def("set_user_attrs", &set_user_attrs, nb::arg("attrs").none(), nb::sig("def set_user_attrs(self, attrs)"))
      .def("set_constraint", &set_constraint, nb::arg("key").none(), nb::arg("value").none(),
           nb::sig("def set_constraint(self, key, value)"))
      .def("set_constraints", &set_constraints, nb::arg("constraints").none(),
           nb::sig("def set_constraints(self, constraints)"))
      .def_prop_ro("user_attrs", &user_attrs);
  return cls;
}

}  // namespace volmera::python
