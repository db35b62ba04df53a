// Trial and study records kept and returned by every storage, and the system
// attribute keys the core writes into their attribute maps.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "volmera/core/attr.hpp"
#include "volmera/core/distribution.hpp"
#include "volmera/core/error.hpp"
#include "volmera/core/trial_state.hpp"

namespace volmera {

using TrialId = std::uint32_t;
using StudyId = std::uint32_t;
using TrialNumber = std::uint32_t;

/// System attribute key prefixes. They are written into stored studies and
/// trials: they cannot change without breaking stored files.
inline constexpr std::string_view kCategoryLabelsPrefix = "category_labels:";
inline constexpr std::string_view kFixedParamsPrefix = "fixed_params:";
inline constexpr std::string_view kConstraintsPrefix = "constraints:";

/// A stored trial. Owns all its fields; copies are deep.
struct PersistedTrial {
  TrialStateValues state = TrialStateValues::running();
  std::map<std::string, double> params;
  std::map<std::string, Distribution> distributions;
  std::map<std::uint32_t, double> intermediate_values;
  AttrMap attrs;
  std::optional<std::string> datetime_start;
  std::optional<std::string> datetime_complete;
  TrialId trial_id = 0;
  StudyId study_id = 0;
  TrialNumber number = 0;

  /// A RUNNING record with these ids and nothing else.
  static PersistedTrial make(TrialId trial_id, StudyId study_id, TrialNumber number);

  /// Checks a record handed in from outside (StorageError on failure):
  /// no NaN value when COMPLETE, one distribution per parameter, every
  /// value inside its distribution.
  Status validate() const;
  /// The "constraints:" system attributes, read as floats.
  Result<std::map<std::string, double>> constraints() const;

  friend bool operator==(const PersistedTrial&, const PersistedTrial&) = default;
};

/// A stored study.
struct PersistedStudy {
  std::string name;
  std::vector<Direction> directions;
  AttrMap attrs;
  StudyId study_id = 0;

  static PersistedStudy make(StudyId study_id, std::string name, std::vector<Direction> directions);

  friend bool operator==(const PersistedStudy&, const PersistedStudy&) = default;
};

/// A study's trials: the position is the trial number; an empty slot is a
/// discarded trial (or, in the caching storage, one not read yet).
using TrialSlots = std::span<const std::optional<PersistedTrial>>;

/// "category_labels:<name>:<i>" -> serialized label, one entry per label.
AttrMap category_labels_to_attrs(std::string_view param_name, const std::vector<CategoryLabel>& labels);
/// The first `cardinality` labels of `param_name` stored in `attrs`; none when
/// any of them is missing or unreadable (or attrs is empty and cardinality > 0).
std::optional<std::vector<CategoryLabel>> get_category_labels(const AttrMap& attrs,
                                                              std::string_view param_name,
                                                              std::uint64_t cardinality);

/// Checks that all COMPLETE records have as many values as directions and no
/// NaN (Unexpected on failure). Empty slots are skipped.
Status validate_trials(TrialSlots trials, std::span<const Direction> directions);

}  // namespace volmera
