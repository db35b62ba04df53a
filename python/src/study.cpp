#include "study.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <expected>
#include <string_view>
#include <utility>

#include "ask_tell.hpp"
#include "attrs.hpp"
#include "convert.hpp"
#include "exception.hpp"
#include "optimize.hpp"
#include "persisted_study.hpp"
#include "persisted_trial.hpp"
#include "resolve.hpp"
#include "storage_lock.hpp"
#include "trial_state.hpp"

namespace volmera::python {
namespace {

constexpr const char* kPoisoned = "Failed to acquire the storage guard";
constexpr const char* kPoisonedWithDebug = "Failed to acquire the storage guard: PoisonError { .. }";

/// What a storage-backed handle needs of a stored trial, copied under the
/// storage lock so that the Python objects are made after it is released.
struct TrialRef {
  TrialState state;
  TrialId trial_id;
  StudyId study_id;
  TrialNumber number;
};

TrialRef ref_of(const PersistedTrial& trial) {
  return {trial.state.state(), trial.trial_id, trial.study_id, trial.number};
}

nb::object handle_to_py(const TrialRef& ref, const SharedStorage& storage) {
  return nb::cast(PyPersistedTrial::from_storage({ref.state, ref.trial_id, ref.study_id, ref.number, storage}));
}

nb::list refs_to_py(const std::vector<TrialRef>& refs, const SharedStorage& storage) {
  nb::list out;
  for (const TrialRef& ref : refs) out.append(handle_to_py(ref, storage));
  return out;
}

/// A failed step of a read that reports which step failed ("get trial id").
struct StepError {
  const char* action;
  ErrorKind kind;
};

std::optional<std::vector<TrialState>> optional_states(nb::handle states) {
  constexpr const char* kParam = "states";
  if (states.is_none()) return std::nullopt;
  nb::object items = sequence_to_list(states, kParam);
  std::vector<TrialState> out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    out.push_back(trial_state_from_py(PyList_GET_ITEM(items.ptr(), i), kParam));
  }
  return out;
}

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
  std::optional<Result<TrialNumber>> best;
  {
    nb::gil_scoped_release release;
    best = get_best_trial(study);
  }
  if (!*best) raise_failed_to("get the best trial", error_kind_name(best->error().kind()));
  const TrialNumber number = **best;

  // The study may have changed since the engine picked the number; the
  // trial is read again under a lock of its own.
  auto read = with_storage_write(study.storage(), [&](Storage& s) -> std::expected<TrialRef, StepError> {
    auto trial_id = s.get_trial_id_from_study_id_trial_number(study.study_id(), number);
    if (!trial_id) return std::unexpected(StepError{"get trial id", trial_id.error().kind()});
    auto trial = s.get_trial(*trial_id);
    if (!trial) return std::unexpected(StepError{"get trial", trial.error().kind()});
    return ref_of(**trial);
  });
  if (!read) raise_lock_error(read.error(), kPoisonedWithDebug);
  if (!*read) raise_failed_to(read->error().action, error_kind_name(read->error().kind));
  return handle_to_py(**read, study.storage());
}

nb::list best_trials(const PyStudy& self) {
  const Study& study = self.study;
  std::optional<Result<std::vector<TrialNumber>>> front;
  {
    nb::gil_scoped_release release;
    front = get_pareto_front(study);
  }
  if (!*front) raise_failed_to("get the pareto front", error_kind_name(front->error().kind()));

  struct Missing {
    std::optional<ErrorKind> kind;  // none: a front number without a trial
    TrialNumber number = 0;
  };
  auto read = with_storage_write(study.storage(), [&](Storage& s) -> std::expected<std::vector<TrialRef>, Missing> {
    auto slots = s.get_trials(study.study_id());
    if (!slots) return std::unexpected(Missing{slots.error().kind()});
    std::vector<TrialRef> refs;
    refs.reserve((*front)->size());
    for (const TrialNumber number : **front) {
      // A trial discarded since the front was computed leaves its slot empty.
      if (number >= slots->size() || !(*slots)[number]) return std::unexpected(Missing{std::nullopt, number});
      refs.push_back(ref_of(*(*slots)[number]));
    }
    return refs;
  });
  if (!read) raise_lock_error(read.error(), kPoisoned);
  if (!*read) {
    const Missing& missing = read->error();
    if (missing.kind) raise_failed_to("get trials", error_kind_name(*missing.kind));
    raise_runtime_error(str_cat("Pareto front trial ", missing.number, " not found"));
  }
  return refs_to_py(**read, study.storage());
}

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
  if (!read) raise_lock_error(read.error(), kPoisoned);
  if (!*read) raise_failed_to("get study", error_kind_name(read->error().kind()));
  nb::dict out;
  for (const auto& [key, value] : **read) out[nb::str(key.data(), key.size())] = nb::str(value.data(), value.size());
  return out;
}

nb::object get_user_attr(const PyStudy& self, nb::handle key, nb::handle decoder, nb::handle default_value) {
  const std::string name = to_str(key, "key");
  const AttrKey attr_key = AttrKey::user(name);
  auto read = with_storage_write(self.study.storage(), [&](Storage& s) {
    return s.get_study_attr(self.study.study_id(), attr_key);
  });
  if (!read) raise_lock_error(read.error(), kPoisonedWithDebug);
  if (!*read) {
    if (read->error().kind() == ErrorKind::AttrNotFound) return nb::borrow(default_value);
    raise_error(std::move(*read).error());
  }
  nb::str text((*read)->data(), (*read)->size());
  if (decoder.is_none()) return text;
  // The decoder runs after the storage lock is released.
  nb::object decoded = nb::steal(PyObject_CallOneArg(decoder.ptr(), text.ptr()));
  if (!decoded.is_valid()) throw_python_error();
  return decoded;
}

void write_user_attrs(const PyStudy& self, AttrMap attrs) {
  auto written = with_storage_write(self.study.storage(), [&](Storage& s) {
    return s.set_study_attrs(self.study.study_id(), std::move(attrs), /*no_overwrite=*/false);
  });
  if (!written) raise_lock_error(written.error(), kPoisonedWithDebug);
  if (!*written) raise_error(std::move(*written).error());
}

void set_user_attr(const PyStudy& self, nb::handle key, nb::handle value) {
  const std::string name = to_str(key, "key");
  std::string text = to_str(value, "value");
  AttrMap attrs;
  attrs.emplace(AttrKey::user(name), std::move(text));
  write_user_attrs(self, std::move(attrs));
}

void set_user_attrs(const PyStudy& self, nb::handle attrs) {
  write_user_attrs(self, pyobj_to_attrs_with_kind(attrs, AttrKey::Kind::User));
}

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
  Py_VISIT(Py_TYPE(self));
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

PyType_Slot study_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(&study_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&study_clear)},
    {0, nullptr},
};

}  // namespace

nb::object make_py_study(Study study, nb::object storage, nb::object sampler, nb::object trial_queue) {
  return nb::cast(PyStudy{std::move(study), std::move(storage), std::move(sampler), std::move(trial_queue)});
}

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
  if (!read) raise_lock_error(read.error(), kPoisoned);
  if (!*read) raise_failed_to("get trials", error_kind_name(read->error().kind()));
  return refs_to_py(**read, study.storage());
}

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

}  // namespace volmera::python
