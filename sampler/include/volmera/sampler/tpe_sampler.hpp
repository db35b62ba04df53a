// TpeSampler: the tree-structured Parzen estimator sampler, the default
// sampler of a study. It splits the usable trials into a better (below) and a
// worse (above) group, fits a Parzen estimator to each, draws 24 candidates
// from the better one and keeps the candidate with the largest density ratio.
//
//   SharedSampler sampler = TpeSampler::from_config({.seed = 7});
//   // The study engine calls before_trial, sample_joint / sample_independent
//   // and after_trial; until n_startup_trials usable trials exist every value
//   // comes from the built-in RandomSampler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "volmera/core/distribution.hpp"
#include "volmera/core/error.hpp"
#include "volmera/core/lock.hpp"
#include "volmera/core/multi_objective/split.hpp"
#include "volmera/core/parzen_estimator/model.hpp"
#include "volmera/core/random_sampler.hpp"
#include "volmera/core/record.hpp"
#include "volmera/core/rng.hpp"
#include "volmera/core/sampler.hpp"
#include "volmera/core/storage.hpp"

namespace volmera {

/// The constructor arguments of TpeSampler; the defaults are the sampler a
/// study gets when none is given.
struct TpeSamplerConfig {
  /// Seed of the generator; none means the all-zero key (runs still repeat).
  std::optional<std::uint64_t> seed = std::nullopt;
  /// Usable trials needed before the estimators are used.
  std::uint64_t n_startup_trials = 10;
  /// Whether whole search spaces are sampled jointly; none means "when the
  /// study has exactly one objective".
  std::optional<bool> multivariate = std::nullopt;
};

class TpeObservationView;

/// A snapshot of one study's usable trials (COMPLETE, no NaN value), in the
/// order the storage lists them. Immutable once built and shared by every
/// sampler call of a trial.
class TpeObservationSet {
 public:
  /// A parameter's values, one entry per row, with the distribution each
  /// trial recorded it under: trials may disagree (another kind, cardinality
  /// or bounds), and a view keeps only the values that fit the distribution
  /// it is asked for.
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
  /// and whose value lies inside the requested bounds.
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

/// The TPE sampler. Shared through a SharedSampler by several threads and
/// studies; it guards its own state with its locks, never two at once: the
/// storage lock only while a snapshot is read, the observations, split and
/// snapshot-base caches only to look up or replace entries, and the generator
/// only while the 24 candidates are drawn. Estimators are built and scored
/// without any lock.
///
/// Both caches are keyed by the storage and the study, so one sampler serving
/// several studies or storages never mixes their trials.
class TpeSampler final : public Sampler {
 public:
  explicit TpeSampler(const TpeSamplerConfig& config);
  /// The shared form the engine and the Python class use. Never fails.
  [[nodiscard]] static std::shared_ptr<TpeSampler> from_config(const TpeSamplerConfig& config);

  /// Snapshots the study's usable trials for the trial's later calls.
  Status before_trial(const SamplerContext& context, const SharedStorage& storage) override;
  /// A value for one parameter: the single value of a one-valued domain, a
  /// random draw during start-up (and for domains the estimator cannot model
  /// or studies without objectives), else the best of 24 TPE candidates.
  /// A distribution outside the data model is a SamplerError.
  Result<double> sample_independent(const SamplerContext& context, const SharedStorage& storage,
                                    std::string_view name, const Distribution& distribution) override;
  /// True unless `multivariate` is false.
  bool support_joint_sampling() const override;
  /// Values for the whole space at once when joint sampling applies; an
  /// empty map (every value then comes from sample_independent) during
  /// start-up or when it does not apply. Names the estimator cannot model are
  /// left out of the result.
  Result<std::map<std::string, double>> sample_joint(const SamplerContext& context,
                                                     const SharedStorage& storage,
                                                     const SearchSpace& search_space) override;
  /// Drops the trial's snapshot.
  Status after_trial(const SamplerContext& context, const SharedStorage& storage,
                     const TrialStateValues& state) override;

  /// The usable trials of a study, or none when there are fewer than
  /// n_startup_trials. Holds the storage's write lock while it reads.
  /// Finished trials never change, so rows of the study's previous snapshot
  /// whose trial (number, id and values) is still there are copied rather
  /// than read again from the trial records.
  [[nodiscard]] Result<std::shared_ptr<const TpeObservationSet>> snapshot_from_storage(
      std::size_t n_objectives, StudyId study_id, const SharedStorage& storage);
  /// The trial's cached snapshot, or a fresh uncached one.
  [[nodiscard]] Result<std::shared_ptr<const TpeObservationSet>> observations_for_trial(
      const SamplerContext& context, const SharedStorage& storage);

  /// The weights of a group of `g` rows ordered by trial number: with the
  /// ramp, the rows older than the newest 25 rise linearly from 1/g to 1.
  [[nodiscard]] static std::vector<double> group_weights(std::size_t g, bool ramp);
  /// Size of the below group for n rows: ceil(n/10), capped at 25 with one
  /// objective.
  [[nodiscard]] static std::size_t n_below(std::size_t n, std::size_t n_objectives);
  /// Number of snapshots currently cached (for tests).
  [[nodiscard]] std::size_t cached_observation_count();

  /// The estimator of a group: rows (positions in the view's set) that hold a
  /// value for every name of the view, weighted by their position.
  [[nodiscard]] static ParzenEstimator build_parzen_estimator(const TpeObservationView& view,
                                                              std::span<const std::size_t> rows,
                                                              const SearchSpace& search_space,
                                                              bool ramp);

 private:
  friend class TpeSamplerTestPeer;

  struct ObservationsEntry {
    std::weak_ptr<RwLock<Storage>> storage;
    StudyId study_id;
    TrialId trial_id;
    std::shared_ptr<const TpeObservationSet> set;  // null: too few usable trials
  };
  struct ObservationsCache {
    std::vector<ObservationsEntry> entries;
  };
  struct SplitEntry {
    std::weak_ptr<RwLock<Storage>> storage;
    StudyId study_id;
    std::vector<TrialNumber> numbers;
    std::size_t n_below;
    std::vector<std::size_t> below;  // row positions; `numbers` fixes the rows
    std::vector<std::size_t> above;
  };
  struct SplitCache {
    std::optional<SplitEntry> entry;
  };
  /// The last snapshot built for a (storage, study), the base of the next one.
  struct BaseEntry {
    std::weak_ptr<RwLock<Storage>> storage;
    StudyId study_id;
    std::shared_ptr<const TpeObservationSet> set;
  };
  struct BaseCache {
    std::vector<BaseEntry> entries;  // most recently stored last
  };

  TpeSampler(const TpeSamplerConfig& config, ChaCha12Rng rng);

  /// Appends the usable trials of `slots` (flagged in `usable`) as rows,
  /// copying unchanged rows from `base` (may be null).
  static Status fill_snapshot(TpeObservationSet& set, TrialSlots slots, std::span<const char> usable,
                              const TpeObservationSet* base, std::size_t n_usable);

  /// The best of 24 candidates for `search_space` (every name modellable and
  /// not single-valued, except that single-valued names are answered directly).
  Result<std::map<std::string, double>> sample(const SamplerContext& context,
                                               const SharedStorage& storage,
                                               const TpeObservationSet& set,
                                               const SearchSpace& search_space);
  Result<BelowAbove> split(const SamplerContext& context, const SharedStorage& storage,
                           const TpeObservationSet& set);

  RandomSampler fallback_;  // seeded from the generator's first output, so declared first
  Mutex<ChaCha12Rng> rng_;
  RwLock<SplitCache> split_cache_;
  RwLock<ObservationsCache> observations_cache_;
  RwLock<BaseCache> base_cache_;
  std::uint64_t n_startup_trials_;
  std::optional<bool> multivariate_;
};

/// Whether the estimator can model the domain (numerical_kernels_fit); the
/// others are drawn at random. A log grid whose low lies within half a step
/// of 0 cannot be modelled, nor a log domain reaching below the smallest
/// normal, nor bounds near the ends of the float range.
[[nodiscard]] bool tpe_can_model(const Distribution& distribution);

}  // namespace volmera
