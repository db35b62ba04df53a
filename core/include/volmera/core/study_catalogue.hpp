// The study catalogue of a storage: finding a study by name, creating or
// loading one, and copying a study with its trials from one storage to
// another, all through the Storage interface.
//
//   VOLMERA_ASSIGN_OR_RETURN(Study study, create_or_load_study("demo", storage, sampler,
//                                                              {Direction::Minimize}, /*load_if_exists=*/true));
//   // Copying takes the two storages' locks one after the other, never together:
//   std::optional<StudyCopy> copy = ...read_study_copy(*source_guard, "demo")...;
//   VOLMERA_TRY(write_study_copy(*target_guard, "demo-copy", std::move(*copy)));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "volmera/core/error.hpp"
#include "volmera/core/record.hpp"
#include "volmera/core/sampler.hpp"
#include "volmera/core/storage.hpp"
#include "volmera/core/study.hpp"
#include "volmera/core/trial_state.hpp"

namespace volmera {

/// A stored study found by name: its id and directions.
struct FoundStudy {
  StudyId study_id;
  std::vector<Direction> directions;
};

/// The first study named `name` (byte for byte) of `storage`; none when no
/// study has that name. The caller holds the storage's write lock.
[[nodiscard]] Result<std::optional<FoundStudy>> find_study(Storage& storage, std::string_view name);

/// The error of a study name that a storage does not hold: StudyNotFound
/// with the text "Study {name} not found".
[[nodiscard]] Error study_not_found(std::string_view name);

/// Creates study `name` like create_study_with_arc; when the name is taken
/// and `load_if_exists` is set, returns the stored study instead, with its
/// own id and directions whatever `directions` asked (study_not_found when it
/// was deleted in between). The study gets a new empty in-memory queue.
[[nodiscard]] Result<Study> create_or_load_study(std::string name, SharedStorage storage, SharedSampler sampler,
                                                 std::vector<Direction> directions, bool load_if_exists);

/// What a copy takes from its source study.
struct StudyCopy {
  PersistedStudy study;
  std::vector<PersistedTrial> trials;  // in number order, discarded ones left out
};

/// The study named `name` with its trials, read from `source` (the caller
/// holds its write lock); none when no study has that name.
[[nodiscard]] Result<std::optional<StudyCopy>> read_study_copy(Storage& source, std::string_view name);

/// Creates study `name` in `target` (the caller holds its write lock) with
/// the copy's directions and attributes, and every copied trial whatever its
/// state; the target numbers the trials afresh.
[[nodiscard]] Status write_study_copy(Storage& target, std::string name, StudyCopy copy);

}  // namespace volmera
