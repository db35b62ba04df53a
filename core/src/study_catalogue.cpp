/*
 * Looks up a study by name in a storage, and uses that lookup to load an existing study or to copy
 * a study from one storage to another. create_or_load_study tries to create the study first. It
 * looks the name up only when creation fails because the name is taken and loading is allowed.
 * read_study_copy collects a study and its present trials, and write_study_copy recreates them
 * under a new name.
 */
#include "volmera/core/study_catalogue.hpp"

#include <memory>
#include <utility>

#include "guard_errors.hpp"
#include "volmera/core/in_memory_trial_queue.hpp"

namespace volmera {
namespace {

constexpr const char* kErrorFile = "volmera_core/src/study_catalogue";

}  // namespace

// Scans every study in order: the first with an equal name wins, and no match gives an empty
// optional rather than an error.
Result<std::optional<FoundStudy>> find_study(Storage& storage, std::string_view name) {
  VOLMERA_ASSIGN_OR_RETURN(const std::vector<const PersistedStudy*> studies, storage.get_studies());
  for (const PersistedStudy* study : studies) {
    if (study->name == name) return FoundStudy{study->study_id, study->directions};
  }
  return std::nullopt;
}

Error study_not_found(std::string_view name) {
  return VOLMERA_MAKE_ERROR(ErrorKind::StudyNotFound, str_cat("Study ", name, " not found"));
}

Result<Study> create_or_load_study(std::string name, SharedStorage storage, SharedSampler sampler,
                                   std::vector<Direction> directions, bool load_if_exists) {
  Result<Study> created = create_study_with_arc(name, storage, sampler, std::move(directions));
  // Success, any other error, or load_if_exists being false returns the creation result unchanged.
  if (created || created.error().kind() != ErrorKind::DuplicatedStudy || !load_if_exists) return created;

  std::optional<FoundStudy> found;
  {
    // The block scope releases the write guard before the Study is built.
    auto guard = storage->write();
    if (!guard) {
      return VOLMERA_ERROR(ErrorKind::Unexpected, internal::storage_guard_message(guard.error()));
    }
    VOLMERA_ASSIGN_OR_RETURN(found, find_study(**guard, name));
  }
  // The study may be gone between the failed creation and this lookup; that case reads as not
  // found.
  if (!found) return std::unexpected(study_not_found(name));
  // The stored study wins: its id and its directions, whatever was asked.
  auto queue = std::make_shared<RwLock<TrialQueue>>(std::make_unique<InMemoryTrialQueue>());
  // Each loaded Study gets a new, empty in-memory trial queue.
  return Study(std::move(name), std::move(found->directions), std::move(storage), std::move(sampler),
               std::move(queue), found->study_id);
}

Result<std::optional<StudyCopy>> read_study_copy(Storage& source, std::string_view name) {
  VOLMERA_ASSIGN_OR_RETURN(const std::optional<FoundStudy> found, find_study(source, name));
  if (!found) return std::nullopt;
  VOLMERA_ASSIGN_OR_RETURN(const PersistedStudy* study, source.get_study(found->study_id));
  StudyCopy copy{*study, {}};
  VOLMERA_ASSIGN_OR_RETURN(const TrialSlots slots, source.get_trials(found->study_id));
  // Empty slots are skipped, so trials keep their order but gaps are dropped.
  for (const auto& slot : slots) {
    if (slot) copy.trials.push_back(*slot);
  }
  return copy;
}

Status write_study_copy(Storage& target, std::string name, StudyCopy copy) {
  VOLMERA_ASSIGN_OR_RETURN(const PersistedStudy* created, target.create_new_study(std::move(name), copy.study.directions));
  const StudyId study_id = created->study_id;
  // A failure after creation leaves the new study partly filled.
  if (!copy.study.attrs.empty()) VOLMERA_TRY(target.set_study_attrs(study_id, std::move(copy.study.attrs), false));
  for (const PersistedTrial& trial : copy.trials) VOLMERA_TRY(target.create_new_trial_from_template(study_id, trial));
  return {};
}

}  // namespace volmera
