// StudyCache: the per-study memory a storage keeps so that it can check a
// parameter's distribution and answer the joint search space without
// rereading every trial of the study.
//
//   StudyCache cache;
//   VOLMERA_TRY(cache.check_distribution("x", dist));  // before the write
//   cache.record_distribution("x", dist);              // with the write
//   cache.update(slots);                               // after trials changed
//   SearchSpace space = cache.get_joint_search_space();
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "volmera/core/distribution.hpp"
#include "volmera/core/error.hpp"
#include "volmera/core/record.hpp"
#include "volmera/core/storage.hpp"

namespace volmera {

/// Per-study cache of recorded distributions and of the joint search space:
/// the (name, distribution) pairs that every COMPLETE trial of the study has,
/// with equal distributions.
///
/// The cache does not own trials; `update` is handed the study's slots
/// (position = trial number, empty = discarded). It is incremental: a slot
/// is read once, and read again only while it held a RUNNING or WAITING
/// trial, so the cost of an update is the number of new slots plus the number
/// of trials that were unfinished at the previous update, not the size of the
/// study. A finished trial never changes again and an empty slot is taken as
/// a discarded trial, so neither is reread: a storage that fills slots lazily
/// must fill every slot it knows of before it calls `update`.
///
/// Invariant: once present, the joint search space only loses entries, and a
/// kept entry's distribution never changes.
///
/// No lock of its own: the owning storage serialises every call.
class StudyCache {
 public:
  using DistributionMap = std::map<std::string, Distribution, std::less<>>;

  /// Succeeds when `name` has no recorded distribution or when the recorded
  /// one is compatible with `distribution` (Distribution::check_compatibility,
  /// whose IncompatibleDistribution error is returned unchanged).
  [[nodiscard]] Status check_distribution(std::string_view name, const Distribution& distribution) const;
  /// Makes `distribution` the recorded distribution of `name`, replacing an
  /// earlier one: compatible distributions may differ in bounds and step, and
  /// the latest one is kept.
  void record_distribution(std::string_view name, const Distribution& distribution);
  /// The distribution last recorded for each parameter name.
  const DistributionMap& distributions() const { return distributions_; }

  /// Brings the joint search space up to date with `slots`. Cannot fail;
  /// reads only positions inside `slots`.
  void update(TrialSlots slots);
  /// Makes the next update read the slot at `position` again: a slot read
  /// while empty that has since been filled (a gap a storage filled late).
  void reread(TrialNumber position);

  /// A copy of the joint search space without the distributions that admit a
  /// single value (Distribution::is_single); empty before the first COMPLETE
  /// trial. Does not update first: call `update` just before.
  [[nodiscard]] SearchSpace get_joint_search_space() const;
  /// The joint search space as kept, single-valued entries included; none
  /// before the first COMPLETE trial.
  const std::optional<SearchSpace>& joint_search_space() const { return joint_search_space_; }

 private:
  /// Handles the trial at `position`: narrows the space with a COMPLETE trial
  /// and records RUNNING or WAITING positions in `unfinished`.
  void visit(TrialSlots slots, std::size_t position, std::vector<TrialNumber>& unfinished);
  void narrow(const PersistedTrial& trial);

  DistributionMap distributions_;
  /// Slots below this position have been read at least once.
  std::size_t scanned_ = 0;
  /// Positions below `scanned_` whose trial was RUNNING or WAITING when last
  /// read, ascending; they are read again at each update.
  std::vector<TrialNumber> unfinished_;
  std::optional<SearchSpace> joint_search_space_;
};

}  // namespace volmera
