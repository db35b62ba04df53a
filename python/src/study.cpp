/*
 * Binds the engine's Study to Python as volmera.Study and provides create_study, load_study and
 * copy_study, the optimize loop, ask and tell, and the study's user attributes. Each entry point
 * first converts its Python arguments while holding the interpreter lock. Engine calls then run
 * either with that lock released (GilRelease) or through with_storage_write, whose callbacks copy
 * plain values such as TrialRef or strings out of the storage. Python objects and exceptions are
 * made only after every storage lock is given back. A PyStudy holds the Study together with the
 * Python storage, sampler and trial queue it was made with, and reports them to the cyclic
 * collector.
 */
#include "study.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "attrs.hpp"
#include "call_python.hpp"
#include "convert/resolve.hpp"
#include "convert/scalar.hpp"
#include "convert/text.hpp"
#include "exception.hpp"
#include "gil.hpp"
#include "persisted_study.hpp"
#include "persisted_trial.hpp"
#include "storage/binding.hpp"
#include "storage_lock.hpp"
#include "trial.hpp"
#include "trial_state.hpp"
#include "volmera/core/study_catalogue.hpp"

namespace volmera::python {

namespace {

/// What a storage-backed handle needs of a stored trial, copied under the
/// storage lock so that the Python objects are made after it is released.
struct TrialRef {
  TrialState state;
  TrialId trial_id;
  StudyId study_id;
  TrialNumber number;
};

// Copies four plain values, so the result stays usable after the storage lock is released and the
// stored trial may have changed.
TrialRef ref_of(const PersistedTrial& trial) {
  return {trial.state.state(), trial.trial_id, trial.study_id, trial.number};
}

// Runs with the interpreter lock held and no storage lock. The handle is built from the ids and
// the SharedStorage, not from a copy of the trial's data.
nb::object handle_to_py(const TrialRef& ref, const SharedStorage& storage) {
  return nb::cast(PyPersistedTrial::from_storage({ref.state, ref.trial_id, ref.study_id, ref.number, storage}));
}

// One handle per ref, in the order of the refs.
nb::list refs_to_py(const std::vector<TrialRef>& refs, const SharedStorage& storage) {
  nb::list out;
  for (const TrialRef& ref : refs) out.append(handle_to_py(ref, storage));
  return out;
}

// None yields nullopt, which means no filter. A given sequence, even an empty one, filters:
// states=[] makes study_trials return no trials at all.
std::optional<std::vector<TrialState>> optional_states(nb::handle states) {
  constexpr const char* kParam = "states";
  if (states.is_none()) return std::nullopt;
  // The result is read with the unchecked list macros below, so it must be a list.
  nb::object items = sequence_to_list(states, kParam);
  std::vector<TrialState> out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    out.push_back(trial_state_from_py(PyList_GET_ITEM(items.ptr(), i), kParam));
  }
  return out;
}

// Every argument is converted before the placement new, so a conversion error raises while `self`
// is still unconstructed.
void construct(PyStudy* self, nb::handle study_id, nb::handle name, nb::handle directions, nb::handle storage,
               nb::handle sampler) {
  const StudyId id = to_u32(study_id, "study_id");
  std::string study_name = to_str(name, "name");
  std::vector<Direction> study_directions = directions_from_py(directions, "directions");
  ResolvedStorage resolved_storage = resolve_storage_pyobj(storage);
  ResolvedSampler resolved_sampler = resolve_sampler_pyobj(sampler);
  // A study made here gets a fresh queue of its own; nothing is read from or
  // written to the storage.
  ResolvedTrialQueue queue = into_trial_queue_pyobj(nb::none());
  // nanobind's __init__ hands over raw memory, so PyStudy is built in place. Each resolved object
  // keeps its Python side alive next to the handle the Study uses.
  new (self) PyStudy{Study(std::move(study_name), std::move(study_directions), resolved_storage.handle,
                           resolved_sampler.handle, queue.handle, id),
                     std::move(resolved_storage.object), std::move(resolved_sampler.object),
                     std::move(queue.object)};
}

nb::list get_trials(const PyStudy& self, nb::handle states) {
  return study_trials(self.study, optional_states(states));
}

nb::object best_trial(const PyStudy& self) {
  const Study& study = self.study;
  // The optional lets the result be declared outside the scope that releases the interpreter lock.
  // It is always set by the time that scope ends.
  std::optional<Result<PersistedTrial>> best;
  {
    GilRelease release;
    best = get_best_trial(study);
  }
  // Raised only after the interpreter lock is back, since raising builds a Python exception.
  if (!*best) raise_failed(Failed::GetTheBestTrial, best->error());
  return handle_to_py(ref_of(**best), study.storage());
}

nb::list best_trials(const PyStudy& self) {
  const Study& study = self.study;
  std::optional<Result<std::vector<PersistedTrial>>> front;
  {
    GilRelease release;
    front = get_pareto_front(study);
  }
  if (!*front) raise_failed(Failed::GetTheParetoFront, front->error());
  nb::list out;
  for (const PersistedTrial& trial : **front) out.append(handle_to_py(ref_of(trial), study.storage()));
  return out;
}

// get_study is a non-const Storage method, so the write lock is taken. Only user keys are copied,
// as std::string, and the dict is built after the lock is released.
nb::dict user_attrs(const PyStudy& self) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  auto read = with_storage_write(self.study.storage(), [&](Storage& s) -> Result<Entries> {
    VOLMERA_ASSIGN_OR_RETURN(const PersistedStudy* study, s.get_study(self.study.study_id()));
    Entries entries;
    for (const auto& [key, value] : study->attrs) {
      if (key.is_user()) entries.emplace_back(std::string(key.text()), value);
    }
    return entries;
  });
  // Two levels of failure: the outer one is the LockError from taking the lock, the inner one is
  // the storage's own Result.
  if (!read) raise_storage_guard_failed(read.error(), PoisonText::Bare);
  if (!*read) raise_failed(Failed::GetStudy, read->error());
  nb::dict out;
  for (const auto& [key, value] : **read) out[nb::str(key.data(), key.size())] = nb::str(value.data(), value.size());
  return out;
}

// Returns `default` (None unless one is given) when the key is absent; any other storage error is
// raised. With no decoder the stored text comes back as a str.
nb::object get_user_attr(const PyStudy& self, nb::handle key, nb::handle decoder, nb::handle default_value) {
  const std::string name = to_str(key, "key");
  const AttrKey attr_key = AttrKey::user(name);
  auto read = with_storage_write(self.study.storage(), [&](Storage& s) {
    return s.get_study_attr(self.study.study_id(), attr_key);
  });
  if (!read) raise_storage_guard_failed(read.error(), PoisonText::Debug);
  if (!*read) {
    if (read->error().kind() == ErrorKind::AttrNotFound) return nb::borrow(default_value);
    raise_error(std::move(*read).error());
  }
  nb::str text((*read)->data(), (*read)->size());
  if (decoder.is_none()) return text;
  // The decoder runs after the storage lock is released.
  return py_call(decoder, text);
}

// no_overwrite is false, so keys that already exist are replaced. The map is moved into the single
// call of the callback.
void write_user_attrs(const PyStudy& self, AttrMap attrs) {
  auto written = with_storage_write(self.study.storage(), [&](Storage& s) {
    return s.set_study_attrs(self.study.study_id(), std::move(attrs), /*no_overwrite=*/false);
  });
  if (!written) raise_storage_guard_failed(written.error(), PoisonText::Debug);
  if (!*written) raise_error(std::move(*written).error());
}

// Both the key and the value go through to_str, so what is stored is text under a user key.
void set_user_attr(const PyStudy& self, nb::handle key, nb::handle value) {
  const std::string name = to_str(key, "key");
  std::string text = to_str(value, "value");
  AttrMap attrs;
  attrs.emplace(AttrKey::user(name), std::move(text));
  write_user_attrs(self, std::move(attrs));
}

// Every key of the given mapping becomes a user key.
void set_user_attrs(const PyStudy& self, nb::handle attrs) {
  write_user_attrs(self, pyobj_to_attrs_with_kind(attrs, AttrKey::Kind::User));
}

// For example, id 3, name "s" and directions Minimize then Maximize give "id=3 name=s
// directions=[Minimize, Maximize]".
std::string study_text(const PyStudy& self) {
  std::string directions = "[";
  for (std::size_t i = 0; i < self.study.directions().size(); ++i) {
    if (i > 0) directions += ", ";
    directions += self.study.directions()[i] == Direction::Minimize ? "Minimize" : "Maximize";
  }
  directions += "]";
  return str_cat("id=", self.study.study_id(), " name=", self.study.name(), " directions=", directions);
}

// The study keeps the Python objects it was made with, and a storage or
// sampler written in Python may in turn keep the study: the cyclic collector
// must see these references to free such a cycle.
int study_traverse(PyObject* self, visitproc visit, void* arg) {
  // A heap type's instances must visit their type, or the type can leak.
  Py_VISIT(Py_TYPE(self));
  // Before __init__ has run the fields are not constructed, so there is nothing to visit.
  if (!nb::inst_ready(self)) return 0;
  const PyStudy* study = nb::inst_ptr<PyStudy>(self);
  Py_VISIT(study->storage.ptr());
  Py_VISIT(study->sampler.ptr());
  Py_VISIT(study->trial_queue.ptr());
  return 0;
}

int study_clear(PyObject* self) {
  if (!nb::inst_ready(self)) return 0;
  PyStudy* study = nb::inst_ptr<PyStudy>(self);
  // None rather than null: a finalizer in the cycle may still read them.
  study->storage = nb::none();
  study->sampler = nb::none();
  study->trial_queue = nb::none();
  return 0;
}

// The {0, nullptr} entry ends the list. nb::type_slots adds these collector hooks to the class.
PyType_Slot study_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(&study_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&study_clear)},
    {0, nullptr},
};

}  // namespace

// The four values are moved into a new Python-owned PyStudy.
nb::object make_py_study(Study study, nb::object storage, nb::object sampler, nb::object trial_queue) {
  return nb::cast(PyStudy{std::move(study), std::move(storage), std::move(sampler), std::move(trial_queue)});
}

// The write lock is used because get_trials is a non-const Storage method. Null slots (gaps) are
// skipped, and the order of the slots is kept. Only plain refs leave the lock; the handles are
// made afterwards.
nb::list study_trials(const Study& study, const std::optional<std::vector<TrialState>>& states) {
  auto read = with_storage_write(study.storage(), [&](Storage& s) -> Result<std::vector<TrialRef>> {
    VOLMERA_ASSIGN_OR_RETURN(TrialSlots slots, s.get_trials(study.study_id()));
    std::vector<TrialRef> refs;
    refs.reserve(slots.size());
    for (const auto& slot : slots) {
      if (!slot) continue;
      const TrialState state = slot->state.state();
      if (states && std::find(states->begin(), states->end(), state) == states->end()) continue;
      refs.push_back(ref_of(*slot));
    }
    return refs;
  });
  if (!read) raise_storage_guard_failed(read.error(), PoisonText::Bare);
  if (!*read) raise_failed(Failed::GetTrials, read->error());
  return refs_to_py(**read, study.storage());
}

// is_final forbids subclasses. The docstring's "--" line is CPython's text-signature form. Every
// `.none()` lets None reach the C++ function, which does its own checks.
nb::object register_study() {
  nb::class_<PyStudy> cls(nb::handle(), "Study", nb::is_final(), nb::type_slots(study_slots),
                          "Study(study_id, name, directions, storage, sampler)\n--\n\n");
  cls.def("optimize", &optimize, nb::arg("objective").none(), nb::arg("n_trials").none(),
          nb::arg("catch").none() = nb::none(), nb::sig("def optimize(self, objective, n_trials, catch=None)"))
      .def("ask", &study_ask, nb::sig("def ask(self)"))
      .def("tell", &study_tell, nb::arg("number").none(), nb::arg("values").none() = nb::none(),
           nb::arg("state").none() = nb::none(), nb::sig("def tell(self, number, values=None, state=None)"))
      .def("enqueue_trial", &study_enqueue_trial, nb::arg("params").none(), nb::arg("user_attrs").none() = nb::none(),
           nb::sig("def enqueue_trial(self, params, user_attrs=None)"))
      .def("add_trial", &study_add_trial, nb::arg("trial").none(), nb::sig("def add_trial(self, trial)"))
      .def("set_user_attr", &set_user_attr, nb::arg("key").none(), nb::arg("value").none(),
           nb::sig("def set_user_attr(self, key, value)"))
      .def("set_user_attrs", &set_user_attrs, nb::arg("attrs").none(), nb::sig("def set_user_attrs(self, attrs)"))
      .def("get_user_attr", &get_user_attr, nb::arg("key").none(), nb::kw_only(),
           nb::arg("decoder").none() = nb::none(), nb::arg("default").none() = nb::none(),
           nb::sig("def get_user_attr(self, key, *, decoder=None, default=None)"))
      .def_prop_ro("best_trial", &best_trial)
      .def_prop_ro("trials", [](const PyStudy& self) { return study_trials(self.study, std::nullopt); })
      .def("get_trials", &get_trials, nb::kw_only(), nb::arg("states").none() = nb::none(),
           nb::sig("def get_trials(self, *, states=None)"))
      .def_prop_ro("user_attrs", &user_attrs)
      .def_prop_ro("_study_id", [](const PyStudy& self) { return self.study.study_id(); })
      .def_prop_ro("study_name", [](const PyStudy& self) { return self.study.name(); })
      .def_prop_ro("_storage", [](const PyStudy& self) { return self.storage; })
      .def_prop_ro("sampler", [](const PyStudy& self) { return self.sampler; })
      .def_prop_ro("trial_queue", [](const PyStudy& self) { return self.trial_queue; })
      .def_prop_ro("directions",
                   [](const PyStudy& self) {
                     // A new list is built on every read of the property.
                     nb::list out;
                     for (const Direction d : self.study.directions()) out.append(direction_to_py(d));
                     return out;
                   })
      .def_prop_ro("best_trials", &best_trials)
      .def("__init__", &construct, nb::arg("study_id").none(), nb::arg("name").none(), nb::arg("directions").none(),
           nb::arg("storage").none(), nb::arg("sampler").none(),
           nb::sig("def __init__(self, study_id, name, directions, storage, sampler)"))
      .def("__repr__", [](const PyStudy& self) { return str_cat("Study(", study_text(self), ")"); })
      .def("__str__", &study_text);
  return cls;
}

namespace {

constexpr const char* kBadCatch =
    "The catch argument must be an exception class or an iterable of exception classes.";
constexpr const char* kBadResult = "Objective function must return either int, float or tuple[int | float]. error=";

/// 1 when `cls` is a class deriving from `base`, 0 when it is not a class or
/// derives from something else; a failed test raises.
bool is_exception_class(nb::handle cls, nb::handle base) {
  // Non-classes are rejected first, because PyObject_IsSubclass raises TypeError for them. A
  // negative result is a pending Python error.
  if (!PyType_Check(cls.ptr())) return false;
  const int derived = PyObject_IsSubclass(cls.ptr(), base.ptr());
  if (derived < 0) throw_python_error();
  return derived == 1;
}

/// The catch argument as a list of exception classes.
std::vector<nb::object> normalize_catch(nb::handle catch_arg) {
  std::vector<nb::object> classes;
  if (catch_arg.is_none()) return classes;
  // BaseException is looked up again on each call. A failed lookup raises the pending error.
  nb::object builtins = nb::steal(PyImport_ImportModule("builtins"));
  if (!builtins.is_valid()) throw_python_error();
  nb::object base = nb::steal(PyObject_GetAttrString(builtins.ptr(), "BaseException"));
  if (!base.is_valid()) throw_python_error();

  // One class is taken as is. Anything else must be iterable: catch=(ValueError, KeyError) gives
  // both classes. catch=[1] raises TypeError with kBadCatch. A non-iterable non-class such as 1
  // raises the TypeError from PyObject_GetIter instead.
  if (is_exception_class(catch_arg, base)) {
    classes.push_back(nb::borrow(catch_arg));
    return classes;
  }
  nb::object iterator = nb::steal(PyObject_GetIter(catch_arg.ptr()));
  if (!iterator.is_valid()) throw_python_error();
  while (PyObject* raw = PyIter_Next(iterator.ptr())) {
    nb::object item = nb::steal(raw);
    if (!is_exception_class(item, base)) raise_py(PyExc_TypeError, kBadCatch);
    classes.push_back(std::move(item));
  }
  // PyIter_Next returns null both at the end and on error; a pending error tells the two apart.
  if (PyErr_Occurred() != nullptr) throw_python_error();
  return classes;
}

/// The pending Python error as an exception object, from a thrown python_error.
nb::object exception_of(nb::python_error& error) {
  // restore makes the caught error the pending one again so that take_current_exception can take
  // it as an object.
  error.restore();
  return take_current_exception();
}

[[noreturn]] void raise_bad_result() {
  // Needs a pending Python error, which becomes the debug text inside the RuntimeError.
  nb::object cause = take_current_exception();
  raise_runtime_error(str_cat(kBadResult, python_error_debug_text(cause)));
}

/// RuntimeError "Failed to tell: ..."; an exception the loop was about to
/// raise becomes its __context__, so the objective's failure is not lost.
[[noreturn]] void raise_tell_failure(const Error& error, nb::object held) {
  raise_kept_exception();  // a signal handler's, met while the tell waited
  if (!held.is_valid()) raise_failed(Failed::Tell, error);
  const std::string text = failed_text(Failed::Tell, error);
  // The RuntimeError is built by hand so its context can be set. PyException_SetContext steals the
  // reference that release hands over.
  nb::object failure = nb::steal(PyObject_CallOneArg(PyExc_RuntimeError, nb::str(text.data(), text.size()).ptr()));
  if (!failure.is_valid()) throw_python_error();
  PyException_SetContext(failure.ptr(), held.release().ptr());
  reraise(std::move(failure));
}

/// Whether an exception of the objective matches a class of the catch list.
bool is_caught(nb::handle exception, const std::vector<nb::object>& catch_list) {
  // Matching goes by the exception's type, so a subclass of a listed class counts too. An empty
  // list catches nothing.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr()));
  for (const nb::object& cls : catch_list) {
    if (PyErr_GivenExceptionMatches(type, cls.ptr()) != 0) return true;
  }
  return false;
}

}  // namespace

// An int or float gives one value: 3 gives [3.0], and True gives [1.0] since bool is an int. An
// int too large for a double fails as ExtractF64. Otherwise an iterable gives one value per item:
// (1, 2.5) gives [1.0, 2.5].
std::vector<double> objective_result_to_values(nb::handle result) {
  if (PyFloat_Check(result.ptr()) || PyLong_Check(result.ptr())) {
    const double value = PyFloat_AsDouble(result.ptr());
    if (value == -1.0 && PyErr_Occurred() != nullptr) {
      nb::object cause = take_current_exception();
      raise_failed(Failed::ExtractF64, python_error_debug_text(cause));
    }
    return {value};
  }
  nb::object iterator = nb::steal(PyObject_GetIter(result.ptr()));
  if (!iterator.is_valid()) {
    // A scalar of another library (numpy.float32, numpy.int64, a 0-d array)
    // is one value when it converts itself to a float or an index.
    const PyNumberMethods* number = Py_TYPE(result.ptr())->tp_as_number;
    const bool converts = number != nullptr && (number->nb_float != nullptr || number->nb_index != nullptr);
    // A pending error other than TypeError, or a type that converts to neither float nor index,
    // makes the bad-result RuntimeError with that error as its text.
    if (!converts || !PyErr_ExceptionMatches(PyExc_TypeError)) raise_bad_result();
    PyErr_Clear();
    const double value = PyFloat_AsDouble(result.ptr());
    if (value == -1.0 && PyErr_Occurred() != nullptr) throw_python_error();
    return {value};
  }
  std::vector<double> values;
  while (PyObject* raw = PyIter_Next(iterator.ptr())) {
    nb::object item = nb::steal(raw);
    // An item's own conversion error is raised unchanged (OverflowError for
    // an int beyond 64 bits, TypeError for a str).
    if (PyLong_Check(item.ptr())) {
      // Items go through long long, unlike a bare int result, which goes through double. A bare
      // 2**63 gives 9.223372036854775808e18, while (2**63,) raises OverflowError.
      const long long value = PyLong_AsLongLong(item.ptr());
      if (value == -1 && PyErr_Occurred() != nullptr) throw_python_error();
      values.push_back(static_cast<double>(value));
    } else {
      const double value = PyFloat_AsDouble(item.ptr());
      if (value == -1.0 && PyErr_Occurred() != nullptr) throw_python_error();
      values.push_back(value);
    }
  }
  // An error raised by the iterator itself, not by an item, ends the loop here.
  if (PyErr_Occurred() != nullptr) raise_bad_result();
  return values;
}

// PyErr_Restore steals all three references: the released value, the type increfed above, and the
// new reference from PyException_GetTraceback. throw_python_error then carries the error out as a
// C++ exception.
void reraise(nb::object exception) {
  PyObject* value = exception.release().ptr();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Py_INCREF(type);
  PyErr_Restore(type, value, PyException_GetTraceback(value));
  throw_python_error();
}

// A message with a NUL would be cut short as a C string, so a fixed text is used instead. Returns
// an empty object when the warning was only issued, and the exception when the warnings filter
// turned it into an error.
nb::object warn_user(const std::string& text) {
  const bool has_nul = text.find('\0') != std::string::npos;
  if (PyErr_WarnEx(PyExc_UserWarning, has_nul ? "invalid warning message" : text.c_str(), 1) == 0) return {};
  return take_current_exception();
}

// The catch argument is checked once before the loop, so a bad one raises before any trial is
// asked. n_trials=0 runs nothing. Each round asks without the interpreter lock, calls the
// objective with it, picks an outcome, tells without it, and then raises whatever was held.
void optimize(const PyStudy& self, nb::handle objective, nb::handle n_trials, nb::handle catch_arg) {
  const std::uint64_t count = to_u64(n_trials, "n_trials");
  const std::vector<nb::object> catch_list = normalize_catch(catch_arg);
  Study& study = self.study;

  for (std::uint64_t i = 0; i < count; ++i) {
    std::optional<Result<Trial>> asked;
    {
      GilRelease release;
      asked = study.ask();
    }
    if (!*asked) raise_error(std::move(*asked).error());
    // Read before the trial is moved into the Python object.
    const TrialNumber number = (*asked)->number();

    // Exactly one of `values` and `raised` ends up set, unless the result was
    // rejected with a warning.
    std::optional<std::vector<double>> values;
    nb::object raised;
    try {
      // A Python error from making the trial object is caught below like one from the objective.
      nb::object trial = make_py_trial(std::move(**asked), self.storage);
      // The objective's Python code may wait for the interpreter lock (gil.hpp).
      values = objective_result_to_values(py_call(objective, trial));
    } catch (nb::python_error& error) {
      raised = exception_of(error);
    }

    // FAIL is what remains for a caught exception and for an uncaught one.
    TrialStateValues outcome = TrialStateValues::fail();
    nb::object held;  // raised once the trial is told
    if (values) {
      // Without a state, infeasible values are never refused.
      TellOutcome decided = tell_outcome_of_values(std::move(*values), study.directions().size(), false).value();
      // A warning turned into an error still ends with the trial told
      // FAIL; only then does the loop stop with that error.
      if (decided.warning) held = warn_user(*decided.warning);
      outcome = std::move(decided.state);
    } else if (PyErr_GivenExceptionMatches(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())),
                                           imported_exception(ImportedException::TrialPruned).ptr()) != 0) {
      outcome = TrialStateValues::pruned();
    } else if (!is_caught(raised, catch_list)) {
      held = std::move(raised);
    }

    std::optional<Status> told;
    {
      GilRelease release;
      told = study.tell(number, std::move(outcome));
    }
    // A failed tell wins, and the held exception, if any, becomes its context.
    if (!*told) raise_tell_failure(told->error(), std::move(held));
    // Raised only after the trial is told, so the trial never stays running.
    if (held.is_valid()) reraise(std::move(held));
  }
}

namespace {

/// A fixed parameter value as a label, by the first test that accepts it:
/// None, bool, a 64-bit integer, a float (ints beyond 64 bits included), a
/// str. The errors of the tests that fail are discarded.
CategoryLabel fixed_param_label(nb::handle value) {
  // Bool comes before the integer test because bool is an int subclass: True would otherwise
  // become of_int(1). The integer -1 is accepted because no error is pending. 2**70 overflows long
  // long and becomes of_float(1.180591620717411e21). 2.5 fails PyNumber_Index and becomes
  // of_float. "a" fails both tests and becomes of_string.
  if (value.is_none()) return CategoryLabel::none();
  if (PyBool_Check(value.ptr()) || is_numpy_bool(value)) return CategoryLabel::of_bool(to_bool(value, nullptr));
  if (nb::object index = nb::steal(PyNumber_Index(value.ptr())); index.is_valid()) {
    const long long integer = PyLong_AsLongLong(index.ptr());
    if (integer != -1 || PyErr_Occurred() == nullptr) return CategoryLabel::of_int(integer);
  }
  // Clears the failed index conversion or the overflow, so the float test starts with no pending
  // error.
  PyErr_Clear();
  const double number = PyFloat_AsDouble(value.ptr());
  if (number != -1.0 || PyErr_Occurred() == nullptr) return CategoryLabel::of_float(number);
  // Clears the failed float conversion before the str test.
  PyErr_Clear();
  if (PyUnicode_Check(value.ptr())) return CategoryLabel::of_string(to_str(value, nullptr));
  raise_py(PyExc_TypeError, str_cat("Unsupported type for CategoryLabel: ", py_type_name(value)));
}

}  // namespace

// The ask runs without the interpreter lock.
nb::object study_ask(const PyStudy& self) {
  std::optional<Result<Trial>> asked;
  {
    GilRelease release;
    asked = self.study.ask();
  }
  if (!*asked) raise_error(std::move(*asked).error());
  // An interrupt a sampler written in Python met where no error can be
  // reported (support_joint_sampling) ends this call.
  raise_kept_exception();
  // Reached only when no kept exception was raised; otherwise the asked trial is not handed to
  // Python.
  return make_py_trial(std::move(**asked), self.storage);
}

namespace {

/// A failed step of tell's read-back, with the action its text names.
struct ReadBackFailure {
  Failed action;
  Error error;
};
using ReadTrial = std::expected<TrialRef, ReadBackFailure>;
using ReadBack = std::expected<ReadTrial, LockError>;

/// The told trial as stored, read under the storage's write lock; called
/// with the interpreter lock released.
ReadBack read_back(const Study& study, TrialNumber number) {
  // Called with the interpreter lock released, so it waits on the write lock directly rather than
  // trying first. The number is mapped to an id and then the id to a trial, and each failure
  // carries the action it names.
  auto guard = study.storage()->write();
  if (!guard) return std::unexpected(guard.error());
  Storage& storage = **guard;
  auto trial_id = storage.get_trial_id_from_study_id_trial_number(study.study_id(), number);
  // std::unexpect builds the ReadBackFailure in place from the action and the error.
  if (!trial_id) return ReadTrial(std::unexpect, Failed::GetTrialId, std::move(trial_id).error());
  auto trial = storage.get_trial(*trial_id);
  if (!trial) return ReadTrial(std::unexpect, Failed::GetTrial, std::move(trial).error());
  return ReadTrial(ref_of(**trial));
}

}  // namespace

// tell_outcome_of_state either settles the outcome from the state alone or leaves it to the
// values. Its error is raised unchanged. The values are converted only when it leaves the outcome
// open.
nb::object study_tell(const PyStudy& self, nb::handle number, nb::handle values, nb::handle state) {
  const TrialNumber trial_number = to_u32(number, "number");
  std::optional<TrialState> given_state;
  if (!state.is_none()) given_state = trial_state_from_py(state, "state");

  auto decided = tell_outcome_of_state(given_state, !values.is_none());
  if (!decided) raise_error(std::move(decided).error());
  std::optional<TrialStateValues> outcome = std::move(*decided);
  if (!outcome) {
    // Whether a state was given is passed on; the optimize loop always passes false here.
    auto of_values = tell_outcome_of_values(objective_result_to_values(values), self.study.directions().size(),
                                            given_state.has_value());
    if (!of_values) raise_error(std::move(of_values).error());
    if (of_values->warning) {
      // The warning was turned into an error: nothing is told.
      if (nb::object raised = warn_user(*of_values->warning); raised.is_valid()) reraise(std::move(raised));
    }
    outcome = std::move(of_values->state);
  }

  // The trial is told first and then read back under a lock of its own: a
  // failed read reports itself, never as a failed tell, since the trial is
  // finished by then and a second tell would only fail.
  std::optional<Status> told;
  std::optional<ReadBack> read;
  {
    GilRelease release;
    told = self.study.tell(trial_number, std::move(*outcome));
    if (*told) read = read_back(self.study, trial_number);
  }
  if (!*told) raise_failed(Failed::Tell, told->error());
  if (!*read) raise_storage_guard_failed(read->error(), PoisonText::Debug);
  if (!**read) raise_failed((**read).error().action, (**read).error().error);
  // The three dereferences pass the lock result, the read result and the TrialRef.
  return handle_to_py(***read, self.study.storage());
}

// Order: type check, copy of the record, the engine's checks, collecting the labels, setting them,
// then the add without the interpreter lock.
void study_add_trial(const PyStudy& self, nb::handle trial) {
  if (!nb::isinstance<PyPersistedTrial>(trial)) {
    raise_param_type_error("trial", str_cat("'", py_type_name(trial), "' object cannot be converted to 'PersistedTrial'"));
  }
  const PyPersistedTrial& source = nb::cast<const PyPersistedTrial&>(trial);
  // A storage-backed argument is read from its own storage, which need not
  // be this study's.
  PersistedTrial record = source.record();

  // The record keeps a categorical value as an index; without the choices
  // in this study it would read back as that index. The labels go in first,
  // so that a conflict with the study's own labels adds nothing, but only
  // for a record the engine will store: the engine's checks run first, so
  // that a refused trial leaves no labels behind.
  if (Status valid = self.study.prepare_added_trial(record); !valid) raise_error(std::move(valid).error());
  // The labels are all collected before any is set, so a failing lookup adds none of them.
  std::vector<std::pair<std::string, std::vector<CategoryLabel>>> labels;
  for (const auto& [name, distribution] : record.distributions) {
    const auto* categorical = distribution.as_categorical();
    if (categorical == nullptr) continue;
    // Looked up under the record's own study id, which is that of the source study.
    if (auto found = source.category_labels_for_param(record.study_id, name, categorical->cardinality)) {
      labels.emplace_back(name, std::move(*found));
    }
  }
  for (const auto& [name, choices] : labels) {
    // Runs with the interpreter lock held, for each categorical parameter whose labels were found.
    StorageBinding::set_category_labels_internal(self.study.storage(), self.study.study_id(), name, choices);
  }

  std::optional<Status> added;
  {
    GilRelease release;
    added = self.study.add_trial(std::move(record));
  }
  if (!*added) raise_error(std::move(*added).error());
}

// params must be a dict, and user_attrs a dict or None. Both are checked before any conversion.
void study_enqueue_trial(const PyStudy& self, nb::handle params, nb::handle user_attrs) {
  if (!is_dict(params)) {
    raise_param_type_error("params", str_cat("'", py_type_name(params), "' object cannot be converted to 'PyDict'"));
  }
  if (!user_attrs.is_none() && !is_dict(user_attrs)) {
    raise_param_type_error("user_attrs",
                           str_cat("'", py_type_name(user_attrs), "' object cannot be converted to 'PyDict'"));
  }
  FixedParams fixed;
  for (const auto& [key, value] : dict_items(params)) {
    std::string name = to_str(key, "params");
    // insert_or_assign means the last entry wins when two keys convert to the same name.
    fixed.insert_or_assign(std::move(name), fixed_param_label(value));
  }
  // nullopt for None, which stays distinct from an empty dict.
  std::optional<AttrMap> attrs;
  if (!user_attrs.is_none()) attrs = pyobj_to_attrs_with_kind(user_attrs, AttrKey::Kind::User);

  std::optional<Status> queued;
  {
    GilRelease release;
    queued = self.study.enqueue_trial(fixed, attrs);
  }
  if (!*queued) raise_error(std::move(*queued).error());
}

namespace {

/// A catalogue failure: "Study {} not found" is a RuntimeError, every other
/// error goes through the one mapping.
[[noreturn]] void raise_catalogue_error(Error error) {
  // Every other error kind goes through raise_error.
  if (error.kind() == ErrorKind::StudyNotFound) raise_runtime_error(error.message());
  raise_error(std::move(error));
}

// The defaults are the name "default", the default storage, and one Minimize direction. The
// storage is resolved before the direction check, so giving both `direction` and `directions`
// raises ValueError only after that. directions=["maximize", "minimize"] gives [Maximize,
// Minimize].
nb::object create_study(nb::handle study_name, nb::handle storage, nb::handle sampler, nb::handle direction,
                        nb::handle directions, nb::handle load_if_exists, nb::handle trial_queue) {
  std::string name = study_name.is_none() ? std::string("default") : to_str(study_name, "study_name");
  nb::object direction_list;
  if (!directions.is_none()) direction_list = sequence_to_list(directions, "directions");
  const bool load = to_bool(load_if_exists, "load_if_exists");

  ResolvedStorage resolved_storage = storage.is_none() ? default_storage() : resolve_storage_pyobj(storage);

  std::vector<Direction> study_directions;
  if (direction_list.is_valid() && !direction.is_none()) {
    raise_py(PyExc_ValueError, "Cannot specify both `direction` and `directions`");
  } else if (!direction.is_none()) {
    study_directions.push_back(convert_direction(direction));
  } else if (direction_list.is_valid()) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(direction_list.ptr()); ++i) {
      study_directions.push_back(convert_direction(PyList_GET_ITEM(direction_list.ptr(), i)));
    }
  } else {
    study_directions.push_back(Direction::Minimize);
  }

  ResolvedSampler resolved_sampler = into_sampler_pyobj(sampler);
  ResolvedTrialQueue queue = into_trial_queue_pyobj(trial_queue);

  std::optional<Result<Study>> created;
  {
    GilRelease release;
    created = create_or_load_study(std::move(name), resolved_storage.handle, resolved_sampler.handle,
                                   std::move(study_directions), load);
  }
  // Only here, after the interpreter lock is back, is a catalogue failure raised.
  if (!*created) raise_catalogue_error(std::move(*created).error());
  Study study = std::move(**created);
  // The trial queue is set on the returned Study, whether it was created or loaded.
  study.set_trial_queue(queue.handle);
  return make_py_study(std::move(study), std::move(resolved_storage.object), std::move(resolved_sampler.object),
                       std::move(queue.object));
}

// The directions and the id come from the stored study. The storage is resolved first; the queue
// and the sampler are resolved only once the study is found, so a missing name raises before them.
nb::object load_study(nb::handle study_name, nb::handle storage, nb::handle sampler, nb::handle trial_queue) {
  std::string name = to_str(study_name, "study_name");
  ResolvedStorage resolved_storage = resolve_storage_pyobj(storage);
  auto found = with_storage_write(resolved_storage.handle, [&](Storage& s) { return find_study(s, name); });
  if (!found) raise_storage_guard_failed(found.error(), PoisonText::Bare);
  if (!*found) raise_failed(Failed::GetTheStudies, found->error());
  // A successful search that finds no study gives the catalogue's not-found error.
  if (!**found) raise_catalogue_error(study_not_found(name));
  ResolvedTrialQueue queue = into_trial_queue_pyobj(trial_queue);
  ResolvedSampler resolved_sampler = into_sampler_pyobj(sampler);
  Study study(std::move(name), std::move((**found)->directions), resolved_storage.handle, resolved_sampler.handle,
              queue.handle, (**found)->study_id);
  return make_py_study(std::move(study), std::move(resolved_storage.object), std::move(resolved_sampler.object),
                       std::move(queue.object));
}

// The target name defaults to the source name.
void copy_study(nb::handle from_study_name, nb::handle from_storage, nb::handle to_storage,
                nb::handle to_study_name) {
  const std::string from_name = to_str(from_study_name, "from_study_name");
  std::string to_name = to_study_name.is_none() ? from_name : to_str(to_study_name, "to_study_name");

  // The source and the target lock are never held together, so copying
  // within one storage takes its lock twice, one phase after the other.
  ResolvedStorage source = resolve_storage_pyobj(from_storage);
  auto read = with_storage_write(source.handle, [&](Storage& s) { return read_study_copy(s, from_name); });
  if (!read) raise_storage_guard_failed(read.error(), PoisonText::Bare);
  if (!*read) raise_error(std::move(*read).error());
  if (!**read) raise_catalogue_error(study_not_found(from_name));

  ResolvedStorage target = resolve_storage_pyobj(to_storage);
  auto written = with_storage_write(target.handle, [&](Storage& s) {
    // The copy read under the source lock is moved into the write under the target lock.
    return write_study_copy(s, std::move(to_name), std::move(***read));
  });
  if (!written) raise_storage_guard_failed(written.error(), PoisonText::Bare);
  if (!*written) raise_error(std::move(*written).error());
}

}  // namespace

// Accepts a PyDirection, or exactly "minimize" or "maximize": "Minimize" raises ValueError. A str
// that cannot be encoded as UTF-8 has its error cleared and raises the same ValueError.
Direction convert_direction(nb::handle obj) {
  if (nb::isinstance<PyDirection>(obj)) return nb::cast<const PyDirection&>(obj).direction;
  if (PyUnicode_Check(obj.ptr())) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
    if (data == nullptr) {
      PyErr_Clear();
    } else {
      const std::string_view text(data, static_cast<std::size_t>(size));
      if (text == "minimize") return Direction::Minimize;
      if (text == "maximize") return Direction::Maximize;
    }
  }
  raise_py(PyExc_ValueError, "Invalid direction. Please specify either `minimize` or `maximize`");
}

// Every argument is keyword-only, and load_if_exists defaults to False.
nb::object make_create_study_function() {
  return nb::cpp_function(
      &create_study, nb::name("create_study"), nb::kw_only(), nb::arg("study_name").none() = nb::none(),
      nb::arg("storage").none() = nb::none(), nb::arg("sampler").none() = nb::none(),
      nb::arg("direction").none() = nb::none(), nb::arg("directions").none() = nb::none(),
      nb::arg("load_if_exists").none() = false, nb::arg("trial_queue").none() = nb::none(),
      nb::sig("def create_study(*, study_name=None, storage=None, sampler=None, direction=None, directions=None, "
              "load_if_exists=False, trial_queue=None)"));
}

// study_name and storage are positional; sampler and trial_queue are keyword-only.
nb::object make_load_study_function() {
  return nb::cpp_function(&load_study, nb::name("load_study"), nb::arg("study_name").none(),
                          nb::arg("storage").none(), nb::kw_only(), nb::arg("sampler").none() = nb::none(),
                          nb::arg("trial_queue").none() = nb::none(),
                          nb::sig("def load_study(study_name, storage, *, sampler=None, trial_queue=None)"));
}

// Every argument is keyword-only; only to_study_name may be left out.
nb::object make_copy_study_function() {
  return nb::cpp_function(&copy_study, nb::name("copy_study"), nb::kw_only(), nb::arg("from_study_name").none(),
                          nb::arg("from_storage").none(), nb::arg("to_storage").none(),
                          nb::arg("to_study_name").none() = nb::none(),
                          nb::sig("def copy_study(*, from_study_name, from_storage, to_storage, to_study_name=None)"));
}

}  // namespace volmera::python
