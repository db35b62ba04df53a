// The TPE sampler's snapshots of usable trials (TpeObservationSet and its
// per-search-space TpeObservationView) and the entries of its caches: the
// sampler's own working types, kept out of its public header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "volmera/core/distribution.hpp"
#include "volmera/core/lock.hpp"
#include "volmera/core/multi_objective/split.hpp"
#include "volmera/core/record.hpp"
#include "volmera/core/storage.hpp"
#include "volmera/sampler/tpe_sampler.hpp"

namespace volmera {

/// A snapshot of one study's usable trials (COMPLETE, no NaN value), in the
/// order the storage lists them. Immutable once built and shared by every
/// sampler call of a trial.
class TpeObservationSet {
 public:
  /// A parameter's values, one entry per row, with the distribution each
  /// trial recorded it under: trials may disagree (another kind, cardinality,
  /// log flag or bounds), and a view keeps only the values recorded under a
  /// distribution compatible with the one it is asked for.
  struct Column {
    static constexpr std::uint32_t kAbsent = UINT32_MAX;
    std::vector<double> values;
    /// Index into `distributions`, or kAbsent when the trial lacks the name.
    std::vector<std::uint32_t> distribution_index;
    /// The distinct distributions met in this column.
    std::vector<Distribution> distributions;
  };

  std::size_t n_objectives() const { return n_objectives_; }
  std::size_t n_rows() const { return numbers_.size(); }
  const std::vector<TrialNumber>& numbers() const { return numbers_; }
  const std::vector<TrialId>& trial_ids() const { return trial_ids_; }
  std::span<const double> values(std::size_t row) const {
    return std::span<const double>(values_).subspan(row * n_objectives_, n_objectives_);
  }
  const std::vector<FeasibleViolation>& feasibility() const { return feasibility_; }
  const std::map<std::string, Column>& columns() const { return columns_; }

  /// For each name of `search_space` in byte order, the values usable for its
  /// distribution: from trials whose distribution for the name is compatible
  /// (same kind, log flag and cardinality; the bounds may differ, and values
  /// outside the requested bounds are kept), leaving out only values that no
  /// kernel can take (not finite, not positive on a log scale, an index
  /// outside the choices).
  [[nodiscard]] TpeObservationView view(const SearchSpace& search_space) const;

 private:
  friend class TpeSampler;
  explicit TpeObservationSet(std::size_t n_objectives) : n_objectives_(n_objectives) {}

  std::size_t n_objectives_;
  std::vector<TrialNumber> numbers_;
  std::vector<TrialId> trial_ids_;
  std::vector<double> values_;  // row after row, n_objectives_ per row
  std::vector<FeasibleViolation> feasibility_;
  std::map<std::string, Column> columns_;
};

/// The columns of a set for one search space, in byte order of the names.
class TpeObservationView {
 public:
  const TpeObservationSet& set() const { return *set_; }
  const std::vector<std::string>& names() const { return names_; }
  /// Whether row `row` has a usable value for the name at `param`.
  bool has(std::size_t param, std::size_t row) const { return present_[param][row] != 0; }
  double value(std::size_t param, std::size_t row) const { return values_[param][row]; }

 private:
  friend class TpeObservationSet;
  explicit TpeObservationView(const TpeObservationSet* set) : set_(set) {}

  const TpeObservationSet* set_;
  std::vector<std::string> names_;
  std::vector<std::vector<double>> values_;
  std::vector<std::vector<char>> present_;
};

struct TpeSampler::ObservationsEntry {
  std::weak_ptr<RwLock<Storage>> storage;
  StudyId study_id;
  TrialId trial_id;
  std::shared_ptr<const TpeObservationSet> set;  // null: too few usable trials
};
struct TpeSampler::ObservationsCache {
  std::vector<ObservationsEntry> entries;
};
struct TpeSampler::SplitEntry {
  std::weak_ptr<RwLock<Storage>> storage;
  StudyId study_id;
  std::vector<TrialNumber> numbers;
  std::size_t n_below;
  std::vector<std::size_t> below;  // row positions; `numbers` fixes the rows
  std::vector<std::size_t> above;
};
struct TpeSampler::SplitCache {
  std::optional<SplitEntry> entry;
};
/// The last snapshot built for a (storage, study), the base of the next one.
struct TpeSampler::BaseEntry {
  std::weak_ptr<RwLock<Storage>> storage;
  StudyId study_id;
  std::shared_ptr<const TpeObservationSet> set;
};
struct TpeSampler::BaseCache {
  std::vector<BaseEntry> entries;  // most recently stored last
};


}  // namespace volmera
