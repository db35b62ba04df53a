// CmaEsSampler: proposes the numeric parameters of a single-objective study
// together with a CMA-ES optimizer that lives outside the engine (the Python
// binding builds it from the `cmaes` package); categorical parameters and
// everything CMA-ES leaves open are drawn by an inner RandomSampler.
//
//   auto sampler = std::make_shared<CmaEsSampler>(seed, popsize, build_optimizer);
//
// One optimizer per sampler, built for the first non-empty numeric joint
// search space it is asked about; it works in the unit cube of a
// SearchSpaceTransform. Between trials the sampler keeps only the ids of the
// trials it proposed (with the storage they live in) and reads their outcome
// back when a generation may be complete.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "volmera/core/lock.hpp"
#include "volmera/core/random_sampler.hpp"
#include "volmera/core/sampler.hpp"
#include "volmera/core/transform.hpp"

namespace volmera {

/// One evaluated point: unit-cube coordinates and the value to minimise.
using CmaEsSolution = std::pair<std::vector<double>, double>;

/// The optimizer CmaEsSampler drives. Called only under the sampler's state
/// mutex, never with a storage lock held.
class CmaEsOptimizer {
 public:
  virtual ~CmaEsOptimizer() = default;
  /// The next point, one coordinate per dimension.
  virtual Result<std::vector<double>> ask() = 0;
  /// One complete generation, in proposal order.
  virtual Status tell(const std::vector<CmaEsSolution>& solutions) = 0;
};

/// A built optimizer and the generation size it reports.
struct BuiltCmaEsOptimizer {
  std::unique_ptr<CmaEsOptimizer> optimizer;
  std::uint64_t population_size = 0;
};

/// Builds the optimizer for the unit cube of `transform` (its unit_bounds)
/// with the sampler's seed and population size (both optional). A failure
/// leaves the sampler unbuilt; the next sample_joint tries again.
using CmaEsOptimizerBuilder = std::function<Result<BuiltCmaEsOptimizer>(
    const SearchSpaceTransform& transform, std::optional<std::uint64_t> seed, std::optional<std::uint64_t> popsize)>;

class CmaEsSampler final : public Sampler {
 public:
  /// The inner random sampler is seeded from `seed` (the all-zero key
  /// without one).
  CmaEsSampler(std::optional<std::uint64_t> seed, std::optional<std::uint64_t> popsize,
               CmaEsOptimizerBuilder build);

  /// The inner RandomSampler's draw.
  Result<double> sample_independent(const SamplerContext& context, const SharedStorage& storage,
                                    std::string_view name, const Distribution& distribution) override;
  bool support_joint_sampling() const override { return true; }
  /// Under the state mutex for the whole call:
  /// - the numeric part of `search_space`; empty gives an empty map;
  /// - UnsupportedMultiObjective (empty message) unless the study has one
  ///   objective;
  /// - builds the optimizer when there is none (a space the transform
  ///   refuses gives an empty map; a builder error is returned); a space
  ///   other than the one it was built for gives an empty map;
  /// - reads the pending trials of this storage in proposal order until a
  ///   generation is complete: COMPLETE single-valued trials holding every
  ///   parameter are solutions (negated under maximize); ids the storage no
  ///   longer knows (trial not found or discarded, study gone) are dropped;
  /// - a complete generation is told; then the pending ids up to the last
  ///   one told are forgotten, and those of finished trials discarded from
  ///   the storage (running trials stay pending and join a later
  ///   generation); the pending list is updated before the discard, so a
  ///   generation is never told twice;
  /// - asks for a point, records the trial as pending and returns the point
  ///   decoded onto the parameters' domains.
  /// A poisoned state mutex or storage lock is a broken invariant.
  Result<std::map<std::string, double>> sample_joint(const SamplerContext& context, const SharedStorage& storage,
                                                     const SearchSpace& search_space) override;
  Status after_trial(const SamplerContext& /*context*/, const SharedStorage& /*storage*/,
                     const TrialStateValues& /*state*/) override {
    return {};
  }

  /// The ids pending in `storage`, in proposal order (for tests).
  std::vector<TrialId> pending_trial_ids(const SharedStorage& storage);

 private:
  struct Pending {
    std::weak_ptr<RwLock<Storage>> storage;
    TrialId trial_id;
  };
  struct Built {
    std::unique_ptr<CmaEsOptimizer> optimizer;
    std::uint64_t population_size;
    SearchSpaceTransform transform;
    SearchSpace search_space;
  };
  struct State {
    std::optional<std::uint64_t> seed;
    std::optional<std::uint64_t> popsize;
    std::vector<Pending> pending;
    std::optional<Built> built;
  };

  Status tell_complete_generation(State& state, const SharedStorage& storage, Direction direction);

  RandomSampler random_sampler_;
  CmaEsOptimizerBuilder build_;
  Mutex<State> state_;
};

}  // namespace volmera
