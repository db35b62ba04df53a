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

/// A snapshot of one study's usable trials, and its columns for one search
/// space; defined with the sampler's code.
class TpeObservationSet;
class TpeObservationView;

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
  ~TpeSampler() override;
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

  // The caches' entries, defined with the sampler's code.
  struct ObservationsEntry;
  struct ObservationsCache;
  struct SplitEntry;
  struct SplitCache;
  struct BaseEntry;
  struct BaseCache;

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
