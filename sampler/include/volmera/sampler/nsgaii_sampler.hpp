// NSGAIISampler: the elitist genetic sampler for one or several objectives.
// Trials are grouped into generations of `population_size` completed trials;
// the parents of a generation are chosen from the previous generation and its
// own parents by constrained non-dominated sorting and crowding distance, and
// a child takes each parameter from one of two random parents (uniform
// crossover), a parameter being dropped (drawn uniformly) with the mutation
// probability.
//
//   SharedSampler sampler = NSGAIISampler::from_config({.seed = 7, .population_size = 20});
//   // The study engine calls sample_joint for every trial: generation 0 gets
//   // an empty map (every value drawn uniformly by sample_independent), later
//   // generations a child of two parents; after_trial records COMPLETE trials.
//
// Stored state (its texts cannot change without breaking stored studies): the
// trial system attribute "generation" (the generation in decimal) and, per
// generation g >= 1, the study system attribute "NSGAIISampler:parent:{g}",
// the JSON array of the parent population's trial ids in selection order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "volmera/core/distribution.hpp"
#include "volmera/core/error.hpp"
#include "volmera/core/lock.hpp"
#include "volmera/core/multi_objective/split.hpp"
#include "volmera/core/record.hpp"
#include "volmera/core/rng.hpp"
#include "volmera/core/sampler.hpp"
#include "volmera/core/storage.hpp"

namespace volmera {

/// The trial system attribute holding a trial's generation.
inline constexpr std::string_view kGenerationKey = "generation";
/// Prefix of the study system attributes caching parent populations.
inline constexpr std::string_view kParentCachePrefix = "NSGAIISampler:parent:";

/// The constructor arguments of NSGAIISampler. Nothing is checked here;
/// settings a draw cannot use are reported by sample_joint.
struct NSGAIISamplerConfig {
  /// Seed of the generator; none means the all-zero key (runs still repeat).
  std::optional<std::uint64_t> seed = std::nullopt;
  /// Completed trials that fill a generation, and the size of every parent
  /// population; at least 2 to sample.
  std::uint64_t population_size = 50;
  /// Probability that a child's parameter is dropped; none means 1 / n for a
  /// search space of n parameters.
  std::optional<double> mutation_prob = std::nullopt;
  /// Probability that a child is built by crossover rather than copied from
  /// its first parent.
  double crossover_prob = 0.9;
  /// Per parameter, the probability that crossover takes the second parent's value.
  double swapping_prob = 0.5;
};

/// One row of the elite for constrained non-dominated sorting: the objective
/// values of a COMPLETE trial (none for an unfinished one) and its feasibility.
struct NsgaRow {
  std::optional<std::vector<double>> values;
  FeasibleViolation feasibility;
};

/// The fronts of `rows` under constrained domination, best first, each listing
/// row positions in the order the classic count-based peeling lets them join
/// (a scan that swaps each joining position with the last remaining one).
/// Feasible rows dominate infeasible ones, infeasible rows are ordered by
/// violation (equal violations share a front), finished rows dominate
/// unfinished ones, and feasible rows are compared by Pareto dominance under
/// `directions` (-0.0 ties with +0.0). Only the fronts holding the best
/// `n_needed` rows are exact: later rows may share one last front.
[[nodiscard]] std::vector<std::vector<std::size_t>> nsga_constrained_fronts(std::span<const NsgaRow> rows,
                                                                          std::span<const Direction> directions,
                                                                          std::size_t n_needed);

/// The crowding distance of each member of a front (rows of equal length):
/// per objective, the gap between a member's sorted neighbours over the range
/// of finite values, +inf at the extremes; an objective whose values are all
/// equal, or hold no finite value, adds nothing.
[[nodiscard]] std::vector<double> nsga_crowding_distance(std::span<const std::vector<double>> rows);

/// The NSGA-II sampler. Shared through a SharedSampler by several threads and
/// studies. Its generation index (which recorded trials belong to which
/// generation) is keyed by storage and study, so one sampler never mixes the
/// generations of two studies or storages; a trial number is recorded at most
/// once per study. Lock order: the storage lock first, then the index lock or
/// the generator's mutex, never two of the sampler's own locks together. A
/// poisoned index lock is a broken invariant.
class NSGAIISampler final : public Sampler {
 public:
  explicit NSGAIISampler(const NSGAIISamplerConfig& config);
  /// The shared form the engine and the Python class use. Never fails.
  [[nodiscard]] static std::shared_ptr<NSGAIISampler> from_config(const NSGAIISamplerConfig& config);

  /// A uniform draw (the random sampler's rule, with this sampler's
  /// generator); SamplerError for a domain outside the data model.
  Result<double> sample_independent(const SamplerContext& context, const SharedStorage& storage,
                                    std::string_view name, const Distribution& distribution) override;
  bool support_joint_sampling() const override { return true; }
  /// Assigns the trial its generation (writing "generation" and any parent
  /// populations computed) and returns a child of two parents with the
  /// mutated names left out; the empty map in generation 0. SamplerError
  /// before anything is read or written when the settings cannot be used
  /// (population below 2, a probability outside [0, 1] or NaN).
  Result<std::map<std::string, double>> sample_joint(const SamplerContext& context,
                                                     const SharedStorage& storage,
                                                     const SearchSpace& search_space) override;
  /// Records a trial told COMPLETE under the generation it carries. A trial
  /// already finished in the storage (its tell will fail) or already recorded
  /// is not recorded again.
  Status after_trial(const SamplerContext& context, const SharedStorage& storage,
                     const TrialStateValues& state) override;

  /// The recorded trial numbers of one study, by generation (for tests).
  [[nodiscard]] std::map<std::uint32_t, std::vector<TrialNumber>> recorded_generations(
      const SharedStorage& storage, StudyId study_id);

 private:
  friend class NSGAIISamplerTestPeer;

  struct StudyGenerations {
    std::weak_ptr<RwLock<Storage>> storage;
    StudyId study_id = 0;
    std::map<std::uint32_t, std::vector<TrialNumber>> generations;
    std::unordered_set<TrialNumber> recorded;
  };
  struct GenerationIndex {
    std::vector<StudyGenerations> studies;
  };
  struct ParentPopulation {
    std::vector<TrialNumber> numbers;
    AttrMap new_cache_attrs;
  };

  Status check_settings() const;
  /// The index entry of (storage, study), made when missing. Needs the write lock.
  static StudyGenerations& entry_for(GenerationIndex& index, const SharedStorage& storage, StudyId study_id);
  Status rebuild_index_if_empty(const SharedStorage& storage, StudyId study_id, TrialSlots slots);
  Result<std::uint32_t> child_generation(const SharedStorage& storage, StudyId study_id);
  Result<ParentPopulation> parent_population(const SamplerContext& context, const SharedStorage& storage,
                                             TrialSlots slots, std::uint32_t generation,
                                             std::optional<std::pair<std::uint32_t, std::vector<TrialNumber>>> cache);
  Result<MutexGuard<ChaCha12Rng>> rng_lock();

  Mutex<ChaCha12Rng> rng_;
  RwLock<GenerationIndex> index_;
  std::uint64_t population_size_;
  std::optional<double> mutation_prob_;
  double crossover_prob_;
  double swapping_prob_;
};

}  // namespace volmera
