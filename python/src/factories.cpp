/*
 * Builds the study factories that Python calls: create_study, load_study and copy_study turn their
 * arguments into a name, directions and resolved storage, sampler and trial queue, then work on
 * the storage. A study name is looked up under the storage's write lock, and the first study in
 * get_studies' order with that exact name wins. A failed lock is raised with kPoisoned. Other
 * failures become Python exceptions only after the lock is released. The make_* functions wrap the
 * three factories in function objects whose arguments may all be None, so each factory decides for
 * itself what None means.
 */
#include "factories.hpp"

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "convert.hpp"
#include "exception.hpp"
#include "persisted_study.hpp"
#include "resolve.hpp"
#include "storage_lock.hpp"
#include "study.hpp"

namespace volmera::python {
namespace {

// The message raise_lock_error gets for every storage lock failure in this file, including both
// the source lock and the target lock of copy_study.
constexpr const char* kPoisoned = "Failed to acquire the storage guard";

/// A stored study found by name: its id and directions.
struct FoundStudy {
  StudyId study_id;
  std::vector<Direction> directions;
};

/// Why looking a study up by name failed.
struct LookupFailure {
  std::optional<Error> error;  // none: no study of that name
};

/// The first study named `name`, byte for byte, under the storage's write
/// lock. A poisoned lock raises; the caller raises the other failures.
std::expected<FoundStudy, LookupFailure> find_study(const SharedStorage& storage, const std::string& name) {
  // The lambda's result sits inside the lock's own result, so a lock failure is the outer error
  // and a lookup failure the inner one; only the outer one is raised here.
  auto found = with_storage_write(storage, [&](Storage& s) -> std::expected<FoundStudy, LookupFailure> {
    auto studies = s.get_studies();
    if (!studies) return std::unexpected(LookupFailure{std::move(studies).error()});
    for (const PersistedStudy* study : *studies) {
      // The scan stops at the first match, so when two stored studies share a name, the earlier
      // one in get_studies' order is returned.
      if (study->name == name) return FoundStudy{study->study_id, study->directions};
    }
    return std::unexpected(LookupFailure{std::nullopt});
  });
  if (!found) raise_lock_error(found.error(), kPoisoned);
  return std::move(*found);
}

[[noreturn]] void raise_not_found(const std::string& name) {
  raise_runtime_error(str_cat("Study ", name, " not found"));
}

nb::object create_study(nb::handle study_name, nb::handle storage, nb::handle sampler, nb::handle direction,
                        nb::handle directions, nb::handle load_if_exists, nb::handle trial_queue) {
  // Arguments are converted in this order, so when several are bad, the first one here decides
  // which exception is raised; a None name becomes "default".
  std::string name = study_name.is_none() ? std::string("default") : to_str(study_name, "study_name");
  nb::object direction_list;
  if (!directions.is_none()) direction_list = sequence_to_list(directions, "directions");
  const bool load = to_bool(load_if_exists, "load_if_exists");

  // A None storage takes default_storage(); anything else goes through resolve_storage_pyobj.
  ResolvedStorage resolved_storage = storage.is_none() ? default_storage() : resolve_storage_pyobj(storage);

  std::vector<Direction> study_directions;
  // Passing both arguments is a ValueError even when `directions` is an empty sequence. Passing
  // neither gives a single Minimize, and directions=["minimize", "maximize"] gives two directions
  // in that order.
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

  // Held in an optional so it can be assigned inside the scope that releases the interpreter lock
  // and read after that scope ends.
  std::optional<Result<Study>> created;
  {
    nb::gil_scoped_release release;
    created = create_study_with_arc(name, resolved_storage.handle, resolved_sampler.handle, study_directions);
  }
  if (!*created) {
    // Only a duplicate name with load_if_exists true falls through. For example, asking for the
    // default Minimize when the stored study is [Maximize] loads it with Maximize.
    if ((*created).error().kind() != ErrorKind::DuplicatedStudy || !load) raise_error(std::move(*created).error());
    // The stored study wins: its id and its directions, whatever was asked.
    auto found = find_study(resolved_storage.handle, name);
    if (!found) {
      if (found.error().error) raise_error(std::move(*found.error().error));
      // When the create call reported a duplicate but the lookup finds no study of that name, the
      // result is RuntimeError "Study <name> not found".
      raise_not_found(name);
    }
    created.emplace(Study(name, std::move(found->directions), resolved_storage.handle, resolved_sampler.handle,
                          queue.handle, found->study_id));
  }
  Study study = std::move(**created);
  // Set on both paths, so the created study and the loaded one end up with the same queue.
  study.set_trial_queue(queue.handle);
  return make_py_study(std::move(study), std::move(resolved_storage.object), std::move(resolved_sampler.object),
                       std::move(queue.object));
}

nb::object load_study(nb::handle study_name, nb::handle storage, nb::handle sampler, nb::handle trial_queue) {
  std::string name = to_str(study_name, "study_name");
  ResolvedStorage resolved_storage = resolve_storage_pyobj(storage);
  auto found = find_study(resolved_storage.handle, name);
  if (!found) {
    // Here a failed lookup is not mapped by kind the way create_study maps it; it is raised as
    // "Failed to get the studies" with the error kind's name as the whole cause.
    if (found.error().error) raise_failed_to("get the studies", error_kind_name(found.error().error->kind()));
    raise_not_found(name);
  }
  // The queue and sampler are converted only after the lookup, so a missing study is reported
  // before a bad sampler or queue argument.
  ResolvedTrialQueue queue = into_trial_queue_pyobj(trial_queue);
  ResolvedSampler resolved_sampler = into_sampler_pyobj(sampler);
  Study study(std::move(name), std::move(found->directions), resolved_storage.handle, resolved_sampler.handle,
              queue.handle, found->study_id);
  return make_py_study(std::move(study), std::move(resolved_storage.object), std::move(resolved_sampler.object),
                       std::move(queue.object));
}

/// What copy_study takes from the source: the stored study and its trials.
struct SourceStudy {
  PersistedStudy study;
  std::vector<PersistedTrial> trials;  // in number order, discarded ones left out
};

void copy_study(nb::handle from_study_name, nb::handle from_storage, nb::handle to_storage,
                nb::handle to_study_name) {
  const std::string from_name = to_str(from_study_name, "from_study_name");
  // A None target name copies under the source name, which is how a copy into a different storage
  // keeps its name.
  std::string to_name = to_study_name.is_none() ? from_name : to_str(to_study_name, "to_study_name");

  // The source and the target lock are never held together, so copying
  // within one storage takes its lock twice, one phase after the other.
  ResolvedStorage source = resolve_storage_pyobj(from_storage);
  // Everything the copy needs is taken out of the storage while the source lock is held, so the
  // target phase works on this snapshot alone.
  auto read = with_storage_write(source.handle, [&](Storage& s) -> std::expected<SourceStudy, LookupFailure> {
    auto studies = s.get_studies();
    if (!studies) return std::unexpected(LookupFailure{std::move(studies).error()});
    std::optional<StudyId> study_id;
    for (const PersistedStudy* study : *studies) {
      if (study->name == from_name) {
        study_id = study->study_id;
        break;
      }
    }
    if (!study_id) return std::unexpected(LookupFailure{std::nullopt});
    auto study = s.get_study(*study_id);
    if (!study) return std::unexpected(LookupFailure{std::move(study).error()});
    // The stored study is copied by value so it outlives the source lock.
    SourceStudy copy{**study, {}};
    auto slots = s.get_trials(*study_id);
    if (!slots) return std::unexpected(LookupFailure{std::move(slots).error()});
    for (const auto& slot : *slots) {
      // Empty trial slots are skipped, so the target receives only the trials that are present.
      if (slot) copy.trials.push_back(*slot);
    }
    return copy;
  });
  if (!read) raise_lock_error(read.error(), kPoisoned);
  if (!*read) {
    if (read->error().error) raise_error(std::move(*read->error().error));
    raise_not_found(from_name);
  }
  SourceStudy& copy = **read;

  // The target storage is resolved only after the source has been read, so a bad to_storage is
  // reported after a missing source study.
  ResolvedStorage target = resolve_storage_pyobj(to_storage);
  auto written = with_storage_write(target.handle, [&](Storage& s) -> Status {
    VOLMERA_ASSIGN_OR_RETURN(const PersistedStudy* created,
                             s.create_new_study(std::move(to_name), copy.study.directions));
    const StudyId study_id = created->study_id;
    // Study attributes are written only when the source has some, which saves a storage call for
    // an empty set.
    if (!copy.study.attrs.empty()) VOLMERA_TRY(s.set_study_attrs(study_id, std::move(copy.study.attrs), false));
    // Every kept trial is copied whatever its state; the target numbers them.
    for (const PersistedTrial& trial : copy.trials) VOLMERA_TRY(s.create_new_trial_from_template(study_id, trial));
    return {};
  });
  if (!written) raise_lock_error(written.error(), kPoisoned);
  if (!*written) raise_error(std::move(*written).error());
}

}  // namespace

Direction convert_direction(nb::handle obj) {
  if (nb::isinstance<PyDirection>(obj)) return nb::cast<const PyDirection&>(obj).direction;
  if (PyUnicode_Check(obj.ptr())) {
    Py_ssize_t size = 0;
    // A str that cannot be encoded as UTF-8 sets a Python error; clearing it lets the call fall
    // through to the same ValueError as any other bad value.
    const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
    if (data == nullptr) {
      PyErr_Clear();
    } else {
      const std::string_view text(data, static_cast<std::size_t>(size));
      // The match is exact and case-sensitive: "Minimize" or " minimize" is rejected.
      if (text == "minimize") return Direction::Minimize;
      if (text == "maximize") return Direction::Maximize;
    }
  }
  raise_py(PyExc_ValueError, "Invalid direction. Please specify either `minimize` or `maximize`");
}

nb::object make_create_study_function() {
  // All arguments are keyword-only. `.none()` lets None reach create_study, which gives None its
  // own default, and nb::sig fixes the signature that Python shows.
  return nb::cpp_function(
      &create_study, nb::name("create_study"), nb::kw_only(), nb::arg("study_name").none() = nb::none(),
      nb::arg("storage").none() = nb::none(), nb::arg("sampler").none() = nb::none(),
      nb::arg("direction").none() = nb::none(), nb::arg("directions").none() = nb::none(),
      nb::arg("load_if_exists").none() = false, nb::arg("trial_queue").none() = nb::none(),
      nb::sig("def create_study(*, study_name=None, storage=None, sampler=None, direction=None, directions=None, "
              "load_if_exists=False, trial_queue=None)"));
}

nb::object make_load_study_function() {
  // study_name and storage may be positional or keyword; sampler and trial_queue are keyword-only.
  return nb::cpp_function(&load_study, nb::name("load_study"), nb::arg("study_name").none(),
                          nb::arg("storage").none(), nb::kw_only(), nb::arg("sampler").none() = nb::none(),
                          nb::arg("trial_queue").none() = nb::none(),
                          nb::sig("def load_study(study_name, storage, *, sampler=None, trial_queue=None)"));
}

nb::object make_copy_study_function() {
  return nb::cpp_function(&copy_study, nb::name("copy_study"), nb::kw_only(), nb::arg("from_study_name").none(),
                          nb::arg("from_storage").none(), nb::arg("to_storage").none(),
                          nb::arg("to_study_name").none() = nb::none(),
                          nb::sig("def copy_study(*, from_study_name, from_storage, to_storage, to_study_name=None)"));
}

}  // namespace volmera::python
