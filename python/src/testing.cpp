/*
 * Registers the private _testing submodule, which lets the test suite reach internal code. Its
 * functions raise engine errors, issue warnings from the calling thread or a native thread, and
 * run the converters for trial-like, study-like, attribute and datetime objects, handing back what
 * they produced as rows. TrialStore wraps an in-memory storage behind the shared storage handle.
 * Tests use it to create studies, copy trials in and write attributes, category labels and states.
 * It can also discard trials, delete studies, and leave the storage lock poisoned or held. Its
 * reads and writes go through with_storage_read and with_storage_write, and unwrap turns their
 * failures into Python exceptions.
 */
#include "testing.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <chrono>
#include <tuple>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "attrs.hpp"
#include "convert/datetime.hpp"
#include "convert/record.hpp"
#include "convert/scalar.hpp"
#include "distribution.hpp"
#include "exception.hpp"
#include "gil.hpp"
#include "persisted_study.hpp"
#include "persisted_trial.hpp"
#include "storage_lock.hpp"
#include "trial_state.hpp"
#include "volmera/core/error.hpp"
#include "volmera/core/in_memory_storage.hpp"
#include "volmera/core/string_interner.hpp"
#include "volmera/core/warning.hpp"

namespace volmera::python {
namespace {

constexpr const char* kErrorFile = "volmera_python/src/testing";

/// Storage faults are raised after the storage lock is released.
template <class T>
T unwrap(std::expected<Result<T>, LockError> result) {
  // The outer expected is empty when the lock could not be taken, for example when it is poisoned.
  // That text becomes a RuntimeError, and an engine error from inside the operation is raised
  // through raise_error.
  if (!result) raise_runtime_error(result.error().to_string());
  if (!*result) raise_error(std::move(*result).error());
  return std::move(**result);
}

// Does the same two-level check as unwrap, for writes that return only a status.
void unwrap_status(std::expected<Status, LockError> result) {
  if (!result) raise_runtime_error(result.error().to_string());
  if (!*result) raise_error(std::move(*result).error());
}

/// An in-memory storage that hands out storage-backed PersistedTrial handles,
/// with the few writes the tests need.
class TrialStore {
 public:
  explicit TrialStore(bool apply_discard) : storage_(make_shared_storage<InMemoryStorage>(apply_discard)) {}
  // Joins the hold_lock thread first, because destroying a joinable std::thread calls
  // std::terminate.
  ~TrialStore() { join(); }
  TrialStore(const TrialStore&) = delete;
  TrialStore& operator=(const TrialStore&) = delete;

  StudyId create_study(const std::string& name) {
    return unwrap(with_storage_write(storage_, [&](Storage& s) -> Result<StudyId> {
      // Every study made here has a single Minimize direction.
      VOLMERA_ASSIGN_OR_RETURN(const PersistedStudy* study, s.create_new_study(name, {Direction::Minimize}));
      return study->study_id;
    }));
  }

  /// Stores a copy of `trial` in the study and returns a handle to it.
  PyPersistedTrial add_trial(StudyId study_id, const PyPersistedTrial& trial) {
    // The record is copied out of the Python handle before the write lock is taken, so the closure
    // uses only this copy.
    PersistedTrial record = trial.record();
    const TrialId trial_id = unwrap(with_storage_write(storage_, [&](Storage& s) -> Result<TrialId> {
      VOLMERA_ASSIGN_OR_RETURN(const PersistedTrial* stored, s.create_new_trial_from_template(study_id, record));
      return stored->trial_id;
    }));
    // Reads the trial back, so the handle shows the state as the storage stored it.
    return handle(trial_id);
  }

  /// A handle of the trial with its current state.
  PyPersistedTrial handle(TrialId trial_id) {
    const PersistedTrial record = unwrap(with_storage_read(storage_, [&](const Storage& s) -> Result<PersistedTrial> {
      VOLMERA_ASSIGN_OR_RETURN(const PersistedTrial* stored, s.get_cached_trial(trial_id));
      // Copies the record inside the closure, because the pointer points into storage that the
      // read lock guards.
      return *stored;
    }));
    return PyPersistedTrial::from_storage(
        {record.state.state(), record.trial_id, record.study_id, record.number, storage_});
  }

  void set_category_labels(StudyId study_id, const std::string& name, const PyDistribution& distribution) {
    // A distribution without labels, such as a non-categorical one, stores an empty label list.
    std::vector<CategoryLabel> labels = distribution.category_labels.value_or(std::vector<CategoryLabel>{});
    unwrap_status(with_storage_write(
        storage_, [&](Storage& s) { return s.set_category_labels(study_id, name, std::move(labels)); }));
  }

  void set_attr(TrialId trial_id, const std::string& key, const std::string& value, bool system) {
    AttrMap attrs;
    // The flag picks the key namespace, and each call writes exactly one attribute.
    attrs.emplace(system ? AttrKey::system(key) : AttrKey::user(key), value);
    unwrap_status(with_storage_write(
        storage_, [&](Storage& s) { return s.set_trial_attrs(trial_id, std::move(attrs), false); }));
  }

  void finish(TrialId trial_id, TrialState state, std::vector<double> values) {
    unwrap_status(with_storage_write(storage_, [&](Storage& s) {
      return s.set_trial_state_values(trial_id, TrialStateValues::of(state, std::move(values)));
    }));
  }

  void discard(TrialId trial_id) {
    unwrap_status(with_storage_write(storage_, [&](Storage& s) { return s.discard_trials({trial_id}); }));
  }

  void delete_study(StudyId study_id) {
    unwrap_status(with_storage_write(storage_, [&](Storage& s) { return s.delete_study(study_id); }));
  }

  /// Leaves the storage lock poisoned, as a broken invariant inside a storage
  /// operation would.
  void poison() {
    try {
      // Throwing while the guard is alive unwinds through its destructor, which leaves the lock
      // poisoned. The exception is then swallowed. If the lock is already poisoned, the guard is
      // empty and nothing is thrown.
      auto guard = storage_->write();
      if (guard) throw std::runtime_error("broken on purpose");
    } catch (const std::runtime_error&) {
    }
  }

  /// Holds the storage's write lock on another thread for `seconds`; returns
  /// once the lock is held.
  void hold_lock(double seconds) {
    // Joins any earlier holder so holder_ is never reassigned while still joinable.
    join();
    auto held = std::make_shared<std::latch>(1);
    // The interpreter lock is released so other Python threads can run during the wait. The holder
    // needs no interpreter lock, since it only takes the storage guard, sleeps, and drops the
    // guard when the lambda returns.
    GilRelease release;
    holder_ = std::thread([storage = storage_, held, seconds] {
      auto guard = storage->write();
      held->count_down();
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    });
    // Returns only after the thread has counted down, that is, once it holds the write lock.
    held->wait();
  }

  void join() {
    if (holder_.joinable()) {
      // Releases the interpreter lock because the holder may still sleep for the full duration.
      GilRelease release;
      holder_.join();
    }
  }

 private:
  SharedStorage storage_;
  std::thread holder_;
};

nb::list attrs_as_list(const AttrMap& attrs) {
  std::vector<std::tuple<std::string, std::string, std::string>> rows;
  for (const auto& [key, value] : attrs) {
    rows.emplace_back(key.is_user() ? "user" : "system", std::string(key.text()), value);
  }
  // Sorting gives an order that does not depend on how AttrMap iterates. For example, {user a=1,
  // system b=2} gives [("system","b","2"), ("user","a","1")], because "system" sorts before
  // "user".
  std::sort(rows.begin(), rows.end());
  nb::list out;
  for (const auto& [kind, name, value] : rows) out.append(nb::make_tuple(kind, name, value));
  return out;
}

}  // namespace

void register_testing_module(nb::module_& m) {
  nb::module_ t = m.def_submodule("_testing", "Hooks for the test suite; not part of the API.");

  t.def("raise_error", [](int kind, const std::string& message) {
    // The range is checked before the cast, so an unknown kind raises ValueError instead of
    // producing an invalid ErrorKind.
    if (kind < 0 || kind >= kErrorKindCount) raise_py(PyExc_ValueError, "no such error kind");
    raise_error(VOLMERA_MAKE_ERROR(static_cast<ErrorKind>(kind), message));
  });
  t.def("warn_once", [](const std::string& text, bool from_native_thread) {
    GilRelease release;
    if (from_native_thread) {
      // The thread captures text by reference, which is sound because it is joined before the
      // lambda returns. It calls warn_once from a thread that has no Python thread state.
      std::thread([&] { warn_once(text); }).join();
    } else {
      warn_once(text);
    }
  }, nb::arg("text"), nb::arg("from_native_thread") = false);
  t.def("broken_invariant", [](const std::string& message) { broken_invariant(message); });
  t.def("read_trial_like", [](nb::handle obj, nb::handle study_id) {
    // Returns an owned trial handle that carries the labels, together with the labels as sorted
    // rows.
    auto [record, labels] = pyobject_to_persisted_trial_with_category_labels(obj, to_u32(study_id, "study_id"));
    nb::list label_rows = attrs_as_list(labels);
    return nb::make_tuple(nb::cast(PyPersistedTrial::owned(std::move(record), std::move(labels))), label_rows);
  }, nb::arg("obj").none(), nb::arg("study_id").none());
  t.def("read_study_like", [](nb::handle obj) {
    PersistedStudy study = pyobject_to_persisted_study(obj);
    nb::list rows = attrs_as_list(study.attrs);
    return nb::make_tuple(nb::cast(PyPersistedStudy::from(study)), rows);
  }, nb::arg("obj").none());
  t.def(
      "attrs_from", [](nb::handle user, nb::handle system) { return attrs_as_list(pyobj_to_attrs(user, system)); },
      nb::arg("user").none(), nb::arg("system").none());
  t.def("local_datetime", [](const std::string& text) { return naive_utc_to_py_local(text); });
  t.def(
      "naive_utc", [](nb::handle datetime) { return py_datetime_to_naive_utc(datetime); }, nb::arg("datetime").none());
  t.def("is_interned", [](const std::string& text) { return StringInterner::get(text).has_value(); });
  t.def("persisted_study_from_record", [](nb::handle id, const std::string& name, nb::list rows) {
    PersistedStudy study;
    study.study_id = to_u32(id, "id");
    study.name = name;
    for (nb::handle row : rows) {
      const std::string kind = nb::cast<std::string>(row[0]);
      const std::string key = nb::cast<std::string>(row[1]);
      // Any kind other than "user" is stored as a system key. Because insert_or_assign is used, a
      // later row with the same key replaces an earlier one.
      study.attrs.insert_or_assign(kind == "user" ? AttrKey::user(key) : AttrKey::system(key),
                                   nb::cast<std::string>(row[2]));
    }
    return PyPersistedStudy::from(study);
  });

  nb::class_<TrialStore>(t, "TrialStore")
      .def(nb::init<bool>(), nb::arg("apply_discard") = false)
      .def("create_study", &TrialStore::create_study)
      .def("add_trial", &TrialStore::add_trial)
      .def("handle", &TrialStore::handle)
      .def("set_category_labels", &TrialStore::set_category_labels)
      .def("set_attr", &TrialStore::set_attr, nb::arg("trial_id"), nb::arg("key"), nb::arg("value"),
           nb::arg("system") = false)
      .def("finish",
           [](TrialStore& self, TrialId trial_id, nb::handle state, std::vector<double> values) {
             // The state is converted before finish runs, so a bad state raises before the storage
             // lock is taken.
             self.finish(trial_id, trial_state_from_py(state, "state"), std::move(values));
           })
      .def("discard", &TrialStore::discard)
      .def("delete_study", &TrialStore::delete_study)
      .def("poison", &TrialStore::poison)
      .def("hold_lock", &TrialStore::hold_lock)
      .def("join", &TrialStore::join);
}

}  // namespace volmera::python
