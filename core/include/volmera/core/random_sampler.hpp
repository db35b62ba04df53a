// RandomSampler: draws every parameter independently and uniformly, plus the
// domain check and the per-distribution draw that the other samplers reuse.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "volmera/core/distribution.hpp"
#include "volmera/core/error.hpp"
#include "volmera/core/lock.hpp"
#include "volmera/core/rng.hpp"
#include "volmera/core/sampler.hpp"

namespace volmera {

/// Success when `distribution` can be drawn from: finite float bounds with
/// low <= high, a finite step > 0, an integer step >= 1, low > 0 under log and a
/// cardinality >= 1. Integer ranges are computed exactly, so any 64-bit bounds
/// pass. Otherwise SamplerError "Cannot sample from {debug text}:
/// {reason}". Samplers call it before they lock or draw, so a distribution
/// that breaks these rules never reaches the generator.
[[nodiscard]] Status check_sampling_domain(const Distribution& distribution);

/// One uniform draw from `distribution` (rules in random_sampler.cpp); the
/// result always lies within [low, high]. Requires a distribution that passed
/// check_sampling_domain and is not single-valued. The caller holds the
/// generator exclusively.
[[nodiscard]] double draw_from_distribution(ChaCha12Rng& rng, const Distribution& distribution);

/// Uniform independent sampling. Seeded runs repeat exactly; an unseeded
/// sampler uses the all-zero key, so it repeats too.
///
/// Its only state is the generator, behind a mutex held for exactly one draw;
/// threads sharing a sampler share one sequence. If the mutex is ever
/// poisoned, every later draw fails with SamplerError (single-valued
/// distributions still work, as they never touch the generator).
class RandomSampler final : public Sampler {
 public:
  /// All-zero key.
  RandomSampler();
  /// Seeded from `seed` when given, else the all-zero key (what TPE and the
  /// Python class use).
  explicit RandomSampler(std::optional<std::uint64_t> seed);
  explicit RandomSampler(ChaCha12Rng rng);
  static RandomSampler seed_from_u64(std::uint64_t seed) { return RandomSampler(ChaCha12Rng::seed_from_u64(seed)); }

  /// SamplerError for a distribution check_sampling_domain refuses; else the
  /// single value without a draw when the distribution has one; else one draw
  /// under the generator's mutex. The context, storage and name play no
  /// part; the storage is never locked.
  Result<double> sample_independent(const SamplerContext& context, const SharedStorage& storage,
                                    std::string_view name, const Distribution& distribution) override;
  bool support_joint_sampling() const override { return false; }
  /// Never called (joint sampling is not supported): a broken invariant.
  Result<std::map<std::string, double>> sample_joint(const SamplerContext& context,
                                                     const SharedStorage& storage,
                                                     const SearchSpace& search_space) override;
  Status after_trial(const SamplerContext& context, const SharedStorage& storage,
                     const TrialStateValues& state) override;

 private:
  friend class RandomSamplerTestPeer;
  Mutex<ChaCha12Rng> rng_;
};

}  // namespace volmera
