/*
 * Implements the storage operations that Python calls on native storages. Each StorageBinding
 * method first converts its Python arguments, then runs the storage call inside locked_write or
 * locked_read with the interpreter lock released. It copies out whatever it needs while the
 * storage lock is held. Only after that lock is gone does it raise errors through unwrap or build
 * Python objects. Trials come back either as handles carrying ids, state and the storage, or, from
 * get_trial, as owned copies. A small table maps exact Python storage classes to a getter of their
 * SharedStorage.
 */
#include "storage/binding.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "attrs.hpp"
#include "convert/scalar.hpp"
#include "distribution.hpp"
#include "exception.hpp"
#include "gil.hpp"
#include "persisted_study.hpp"
#include "persisted_trial.hpp"
#include "trial_state.hpp"
#include "volmera/core/error.hpp"
#include "volmera/core/float_format.hpp"
#include "volmera/core/trial.hpp"

namespace volmera::python {
namespace {


/// Runs `fn` on the storage under the guard that `acquire` takes, with the
/// interpreter lock given up, so a thread that waits here never blocks a
/// thread that holds the storage lock and wants the interpreter (a storage
/// written in Python). `fn` must not touch Python objects. A poisoned lock
/// raises.
template <class Acquire, class Fn>
auto run_locked(Acquire&& acquire, Fn&& fn) {
  // The result type is that of fn applied to the dereferenced guard; the optional lets the value
  // be made inside the released scope and returned after it.
  std::optional<decltype(fn(**acquire()))> out;
  std::optional<LockError> failure;
  {
    // Leaving this block drops the storage guard first and then takes the interpreter lock back,
    // so the raise and the return below run with the interpreter held and no storage lock.
    GilRelease release;
    auto guard = acquire();
    if (guard) {
      out.emplace(std::forward<Fn>(fn)(**guard));
    } else {
      failure = guard.error();
    }
  }
  // out is empty only when acquire failed, so failure is always set when it is dereferenced here.
  if (!out) raise_storage_guard_failed(*failure, PoisonText::Debug);
  return std::move(*out);
}

/// run_locked under the storage's write lock.
template <class Fn>
auto locked_write(const SharedStorage& storage, Fn&& fn) {
  return run_locked([&storage] { return storage->write(); }, std::forward<Fn>(fn));
}

/// run_locked under the storage's read lock.
template <class Fn>
auto locked_read(const SharedStorage& storage, Fn&& fn) {
  return run_locked([&storage] { return storage->read(); }, std::forward<Fn>(fn));
}

/// Errors are raised only here, after every storage lock is released and
/// with the interpreter lock held.
template <class T>
T unwrap(Result<T> result) {
  if (!result) raise_error(std::move(result).error());
  return std::move(*result);
}

void unwrap(Status status) {
  if (!status) raise_error(std::move(status).error());
}

using Handle = PyPersistedTrial::Handle;

// Copies the state, ids, number and storage pointer rather than a pointer to the record, so
// nothing in the handle points into the locked storage after release.
Handle handle_of(const PersistedTrial& trial, const SharedStorage& storage) {
  return Handle{trial.state.state(), trial.trial_id, trial.study_id, trial.number, storage};
}

nb::object handle_to_py(Handle handle) { return nb::cast(PyPersistedTrial::from_storage(std::move(handle))); }

template <class Fn>
auto convert_items(nb::handle obj, const char* param, Fn&& convert) {
  // Any sequence is first turned into a list, then items are read by index with the unchecked list
  // macros, which relies on sequence_to_list returning a list; an empty sequence gives an empty
  // vector.
  nb::object items = sequence_to_list(obj, param);
  std::vector<std::invoke_result_t<Fn, nb::handle>> out;
  const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(convert(nb::handle(PyList_GET_ITEM(items.ptr(), i))));
  return out;
}

// None means no filter, which differs from an empty list: in get_trials an empty wanted vector
// rejects every slot, so no trial comes back.
std::optional<std::vector<TrialState>> optional_states(nb::handle states) {
  if (states.is_none()) return std::nullopt;
  return convert_items(states, "states", [](nb::handle item) { return trial_state_from_py(item, "states"); });
}

// Both conversions touch Python objects, so they run before the lock is taken, where run_locked's
// fn may not; a bad id or attrs raises with nothing written.
void set_attrs(const SharedStorage& storage, nb::handle id_obj, const char* id_param, nb::handle attrs_obj,
               AttrKey::Kind kind, bool of_study) {
  const std::uint32_t id = to_u32(id_obj, id_param);
  AttrMap attrs = pyobj_to_attrs_with_kind(attrs_obj, kind);
  unwrap(locked_write(storage, [&](Storage& s) {
    return of_study ? s.set_study_attrs(id, std::move(attrs), false) : s.set_trial_attrs(id, std::move(attrs), false);
  }));
}

nb::object get_study_attr(const SharedStorage& storage, nb::handle study_id, nb::handle key, AttrKey::Kind kind) {
  const StudyId id = to_u32(study_id, "study_id");
  const std::string name = to_str(key, "key");
  // Interned under the storage lock: the interner's lock always nests inside
  // a storage lock, never around one.
  const std::string text = unwrap(locked_write(storage, [&](Storage& s) {
    return s.get_study_attr(id, AttrKey{kind, InternedString::from(name)});
  }));
  // The text was copied into a std::string inside the lock, so the str is built here with the
  // interpreter lock held and no storage lock.
  return nb::str(text.data(), text.size());
}

// One entry per registered native storage class: the type object, compared by identity, and a
// captureless getter of its storage.
struct StorageType {
  PyObject* type;
  SharedStorage (*get)(nb::handle obj);
};

/// Written while the module registers its classes, read afterwards; both
/// with the interpreter lock held.
std::vector<StorageType>& storage_types() {
  // A function-local static, created on first use, so it exists whichever class registers first.
  static std::vector<StorageType> types;
  return types;
}

}  // namespace

nb::object StorageBinding::create_new_study(const SharedStorage& storage, nb::handle study_name,
                                            nb::handle directions) {
  // Name and directions are converted before locking, so a conversion error raises before any
  // study is created.
  std::string name = to_str(study_name, "study_name");
  std::vector<Direction> converted = directions_from_py(directions, "directions");
  PersistedStudy study = unwrap(locked_write(storage, [&](Storage& s) -> Result<PersistedStudy> {
    VOLMERA_ASSIGN_OR_RETURN(const PersistedStudy* created, s.create_new_study(std::move(name), std::move(converted)));
    // The storage's pointer is not used after release, so the study is copied while the lock is
    // still held.
    return *created;
  }));
  return nb::cast(PyPersistedStudy::from(study));
}

void StorageBinding::delete_study(const SharedStorage& storage, nb::handle study_id) {
  const StudyId id = to_u32(study_id, "study_id");
  unwrap(locked_write(storage, [&](Storage& s) { return s.delete_study(id); }));
}

nb::object StorageBinding::create_new_trial(const SharedStorage& storage, nb::handle study_id,
                                            nb::handle template_trial) {
  const StudyId id = to_u32(study_id, "study_id");
  std::optional<PersistedTrial> templ;
  if (!template_trial.is_none()) {
    // Any object other than None or a PersistedTrial instance is refused with a parameter type
    // error naming its type.
    if (!nb::isinstance<PyPersistedTrial>(template_trial)) {
      raise_param_type_error("template_trial", str_cat("'", py_type_name(template_trial),
                                                       "' object cannot be converted to 'PersistedTrial'"));
    }
    // A storage-backed template is copied under its own storage's read lock,
    // released before this storage's write lock is taken: the two may be the
    // same lock.
    templ = nb::cast<const PyPersistedTrial&>(template_trial).record();
  }
  // Creates from the template when one was given, otherwise a fresh trial, and returns a handle
  // rather than the record.
  Handle handle = unwrap(locked_write(storage, [&](Storage& s) -> Result<Handle> {
    VOLMERA_ASSIGN_OR_RETURN(const PersistedTrial* created,
                             templ ? s.create_new_trial_from_template(id, *templ) : s.create_new_trial(id));
    return handle_of(*created, storage);
  }));
  return handle_to_py(std::move(handle));
}

void StorageBinding::set_category_labels_internal(const SharedStorage& storage, StudyId study_id,
                                                  std::string_view param_name,
                                                  const std::vector<CategoryLabel>& labels) {
  const bool same = unwrap(locked_write(
      storage, [&](Storage& s) { return store_category_labels(s, study_id, param_name, labels); }));
  // A false result from store_category_labels means different labels are already stored; the
  // ValueError is raised only after the write lock is released.
  if (!same) {
    raise_py(PyExc_ValueError, str_cat("Cannot overwrite category labels for parameter '", param_name, "'"));
  }
}

void StorageBinding::set_trial_param(const SharedStorage& storage, nb::handle trial_id, nb::handle name,
                                     nb::handle distribution, nb::handle value) {
  const TrialId id = to_u32(trial_id, "trial_id");
  const std::string param_name = to_str(name, "name");
  const PyDistribution converted = distribution_from_py(distribution, "distribution");
  // The value is the internal float form, checked against the converted distribution before any
  // lock is taken.
  const double internal = to_f64(value, "value");
  // A value outside its distribution would be stored and make the trial
  // unreadable: refused before anything is written.
  if (!converted.distribution.contains(internal)) {
    raise_py(PyExc_ValueError, str_cat("The value ", float_plain(internal), " of parameter '", param_name,
                                       "' is not contained in the distribution ",
                                       converted.distribution.debug_string(), "."));
  }
  // With labels, the trial's study is looked up, the labels are stored (raising if they conflict),
  // and only then is the parameter written. Each step takes the write lock on its own, so another
  // writer may run between them.
  if (converted.category_labels) {
    const StudyId study_id = unwrap(locked_write(storage, [&](Storage& s) -> Result<StudyId> {
      VOLMERA_ASSIGN_OR_RETURN(const PersistedTrial* trial, s.get_trial(id));
      return trial->study_id;
    }));
    set_category_labels_internal(storage, study_id, param_name, *converted.category_labels);
  }
  unwrap(locked_write(storage, [&](Storage& s) {
    return s.set_trial_param(id, param_name, converted.distribution, internal);
  }));
}

void StorageBinding::set_category_labels(const SharedStorage& storage, nb::handle study_id, nb::handle param_name,
                                         nb::handle choices) {
  const StudyId id = to_u32(study_id, "study_id");
  const std::string name = to_str(param_name, "param_name");
  const std::vector<CategoryLabel> labels =
      convert_items(choices, "choices", [](nb::handle item) { return pyobject_to_category_label(item); });
  set_category_labels_internal(storage, id, name, labels);
}

nb::object StorageBinding::get_category_labels(const SharedStorage& storage, nb::handle study_id,
                                               nb::handle param_name, nb::handle cardinality) {
  const StudyId id = to_u32(study_id, "study_id");
  const std::string name = to_str(param_name, "param_name");
  const std::uint64_t count = to_u64(cardinality, "cardinality");
  const std::optional<std::vector<CategoryLabel>> labels =
      unwrap(locked_write(storage, [&](Storage& s) { return s.get_category_labels(id, name, count); }));
  // No stored labels gives None, not an empty list.
  if (!labels) return nb::none();
  // Fewer stored labels than the cardinality raises; more are allowed, and only the first count
  // are returned. For example, 3 stored labels with cardinality 2 return the first two, while
  // cardinality 4 raises.
  if (labels->size() < count) raise_py(PyExc_ValueError, "Internal representation of categorical value is out of range");
  nb::list out;
  for (std::uint64_t i = 0; i < count; ++i) out.append(category_label_to_pyobject((*labels)[i]));
  return out;
}

void StorageBinding::set_trial_state_values(const SharedStorage& storage, nb::handle trial_id, nb::handle state,
                                            nb::handle values) {
  const TrialId id = to_u32(trial_id, "trial_id");
  const TrialState converted = trial_state_from_py(state, "state");
  std::optional<std::vector<double>> given;
  // None leaves given empty; a non-None object must convert to a list of floats.
  if (!values.is_none()) given = to_f64_list(values, "values");
  const std::optional<Status> outcome = locked_write(storage, [&](Storage& s) -> std::optional<Status> {
    // The COMPLETE-without-values case returns nullopt from inside the lock, and its ValueError is
    // raised afterwards. Any other state without values stores an empty list, so FAIL with None
    // stores no values.
    if (converted == TrialState::Complete && !given) return std::nullopt;
    return s.set_trial_state_values(id, TrialStateValues::of(converted, std::move(given).value_or(std::vector<double>{})));
  });
  if (!outcome) raise_py(PyExc_ValueError, "values must be specified when state is COMPLETE");
  unwrap(*outcome);
}

nb::list StorageBinding::get_studies(const SharedStorage& storage) {
  Result<std::vector<PersistedStudy>> studies =
      locked_write(storage, [](Storage& s) -> Result<std::vector<PersistedStudy>> {
        // Each study is copied while the lock is held, since the pointers from get_studies are not
        // used after release.
        VOLMERA_ASSIGN_OR_RETURN(std::vector<const PersistedStudy*> found, s.get_studies());
        std::vector<PersistedStudy> copies;
        copies.reserve(found.size());
        for (const PersistedStudy* study : found) copies.push_back(*study);
        return copies;
      });
  // The error goes through raise_failed with Failed::GetStudies rather than unwrap, so it is
  // reported with that failure's wording.
  if (!studies) raise_failed(Failed::GetStudies, studies.error());
  nb::list out;
  for (const PersistedStudy& study : *studies) out.append(nb::cast(PyPersistedStudy::from(study)));
  return out;
}

nb::object StorageBinding::get_study(const SharedStorage& storage, nb::handle study_id) {
  const StudyId id = to_u32(study_id, "study_id");
  PersistedStudy study = unwrap(locked_write(storage, [&](Storage& s) -> Result<PersistedStudy> {
    VOLMERA_ASSIGN_OR_RETURN(const PersistedStudy* found, s.get_study(id));
    return *found;
  }));
  return nb::cast(PyPersistedStudy::from(study));
}

nb::list StorageBinding::get_trials(const SharedStorage& storage, nb::handle study_id, nb::handle states) {
  const StudyId id = to_u32(study_id, "study_id");
  const std::optional<std::vector<TrialState>> wanted = optional_states(states);
  std::vector<Handle> handles = unwrap(locked_write(storage, [&](Storage& s) -> Result<std::vector<Handle>> {
    VOLMERA_ASSIGN_OR_RETURN(TrialSlots slots, s.get_trials(id));
    std::vector<Handle> kept;
    for (const std::optional<PersistedTrial>& slot : slots) {
      // Empty slots are skipped; kept handles follow slot order, and a state filter keeps only
      // trials whose state is in the list.
      if (!slot) continue;
      if (wanted && std::find(wanted->begin(), wanted->end(), slot->state.state()) == wanted->end()) continue;
      kept.push_back(handle_of(*slot, storage));
    }
    return kept;
  }));
  nb::list out;
  for (Handle& handle : handles) out.append(handle_to_py(std::move(handle)));
  return out;
}

nb::object StorageBinding::get_n_trials(const SharedStorage& storage, nb::handle study_id, nb::handle states) {
  const StudyId id = to_u32(study_id, "study_id");
  const std::optional<std::vector<TrialState>> wanted = optional_states(states);
  // The optional filter is passed to the storage as is, so None counts trials in every state.
  return nb::int_(unwrap(locked_write(storage, [&](Storage& s) { return s.get_n_trials(id, wanted); })));
}

nb::object StorageBinding::get_trial(const SharedStorage& storage, nb::handle trial_id) {
  const TrialId id = to_u32(trial_id, "trial_id");
  struct Copied {
    PersistedTrial record;
    AttrMap study_attrs;
  };
  Copied copied = unwrap(locked_write(storage, [&](Storage& s) -> Result<Copied> {
    VOLMERA_ASSIGN_OR_RETURN(const PersistedTrial* trial, s.get_trial(id));
    // Copied before get_study, which may refresh the storage and move records.
    PersistedTrial record = *trial;
    VOLMERA_ASSIGN_OR_RETURN(const PersistedStudy* study, s.get_study(record.study_id));
    // The owned trial keeps the study's attributes beside the record; both are copies, so nothing
    // refers into the storage once the lock is released.
    return Copied{std::move(record), study->attrs};
  }));
  return nb::cast(PyPersistedTrial::owned(std::move(copied.record), std::move(copied.study_attrs)));
}

nb::object StorageBinding::get_cached_trial(const SharedStorage& storage, nb::handle trial_id) {
  const TrialId id = to_u32(trial_id, "trial_id");
  // get_cached_trial is called on a const Storage, so it runs under the read lock instead of the
  // write lock that get_trial takes.
  Handle handle = unwrap(locked_read(storage, [&](const Storage& s) -> Result<Handle> {
    VOLMERA_ASSIGN_OR_RETURN(const PersistedTrial* trial, s.get_cached_trial(id));
    return handle_of(*trial, storage);
  }));
  return handle_to_py(std::move(handle));
}

nb::object StorageBinding::get_trial_number_from_id(const SharedStorage& storage, nb::handle trial_id) {
  const TrialId id = to_u32(trial_id, "trial_id");
  return nb::int_(unwrap(locked_write(storage, [&](Storage& s) { return s.get_trial_number_from_id(id); })));
}

nb::object StorageBinding::get_study_user_attr(const SharedStorage& storage, nb::handle study_id, nb::handle key) {
  return get_study_attr(storage, study_id, key, AttrKey::Kind::User);
}

nb::object StorageBinding::get_study_system_attr(const SharedStorage& storage, nb::handle study_id,
                                                 nb::handle key) {
  return get_study_attr(storage, study_id, key, AttrKey::Kind::System);
}

nb::object StorageBinding::get_trial_id_from_study_id_trial_number(const SharedStorage& storage,
                                                                   nb::handle study_id, nb::handle trial_number) {
  const StudyId id = to_u32(study_id, "study_id");
  // Both ids are converted to 32-bit values before locking, so a value out of range raises without
  // touching the storage.
  const TrialNumber number = to_u32(trial_number, "trial_number");
  return nb::int_(
      unwrap(locked_write(storage, [&](Storage& s) { return s.get_trial_id_from_study_id_trial_number(id, number); })));
}

void StorageBinding::set_study_system_attrs(const SharedStorage& storage, nb::handle study_id, nb::handle attrs) {
  set_attrs(storage, study_id, "study_id", attrs, AttrKey::Kind::System, true);
}

void StorageBinding::set_study_user_attrs(const SharedStorage& storage, nb::handle study_id, nb::handle attrs) {
  set_attrs(storage, study_id, "study_id", attrs, AttrKey::Kind::User, true);
}

void StorageBinding::set_trial_system_attrs(const SharedStorage& storage, nb::handle trial_id, nb::handle attrs) {
  set_attrs(storage, trial_id, "trial_id", attrs, AttrKey::Kind::System, false);
}

void StorageBinding::set_trial_user_attrs(const SharedStorage& storage, nb::handle trial_id, nb::handle attrs) {
  set_attrs(storage, trial_id, "trial_id", attrs, AttrKey::Kind::User, false);
}

void StorageBinding::set_trial_intermediate_value(const SharedStorage& storage, nb::handle trial_id,
                                                  nb::handle step, nb::handle intermediate_value) {
  const TrialId id = to_u32(trial_id, "trial_id");
  const std::uint32_t converted_step = to_u32(step, "step");
  const double converted_value = to_f64(intermediate_value, "intermediate_value");
  // The single step and value are wrapped in a one-entry map for the storage's batched setter; an
  // existing step is handled by that setter.
  const std::map<std::uint32_t, double> values{{converted_step, converted_value}};
  unwrap(locked_write(storage, [&](Storage& s) { return s.set_trial_intermediate_values(id, values); }));
}

void StorageBinding::discard_trials(const SharedStorage& storage, nb::handle trial_ids) {
  // Every id is converted before locking, so one bad item raises before any trial is discarded.
  const std::vector<TrialId> ids =
      convert_items(trial_ids, "trial_ids", [](nb::handle item) { return to_u32(item, "trial_ids"); });
  unwrap(locked_write(storage, [&](Storage& s) { return s.discard_trials(ids); }));
}

bool StorageBinding::may_omit_trials(const SharedStorage& storage) {
  // The storage call returns a plain bool with no error channel, so a Python exception met inside
  // it surfaces only through the kept exception raised below.
  const bool may_omit = locked_read(storage, [](const Storage& s) { return s.may_omit_trials(); });
  raise_kept_exception();  // met inside a Python storage's may_omit_trials
  return may_omit;
}

std::optional<SharedStorage> shared_storage_of(nb::handle obj) {
  for (const StorageType& entry : storage_types()) {
    // The storage classes are final, so the exact type decides.
    if (reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) == entry.type) return entry.get(obj);
  }
  // An object whose exact type was never registered, including a subclass of a registered class,
  // gives nullopt.
  return std::nullopt;
}

// Registration runs while the module sets up its classes, with the interpreter lock held, as
// storage_types requires.
void register_storage_type(nb::handle type, SharedStorage (*get)(nb::handle obj)) {
  // The type objects live as long as the process, like every class of the
  // module; the table keeps its own reference.
  storage_types().push_back({type.inc_ref().ptr(), get});
}

}  // namespace volmera::python
