// The Parzen estimator: a weighted mixture over a whole search space with one
// component per observation plus a prior component, each component a product
// of one kernel per parameter. It draws candidate points and scores them.
//
//   ParzenObservations obs{{"x", {0.1, 0.5, 0.6}}};
//   SearchSpace space{{"x", Distribution::make_float(0.0, 1.0)}};
//   std::vector<double> weights{1.0, 1.0, 1.0};
//   ParzenEstimator pe(obs, space, weights, /*prior_weight=*/1.0);
//   auto points = pe.sample(rng, 24);          // each a map name -> value
//   double lp = pe.log_pdf(points.front());
//
// Misuse by the caller (lists of different lengths, a weight count that
// differs from the observation count, a categorical index out of range, a
// reversed interval) is a broken invariant; a log density never fails.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "volmera/core/distribution.hpp"
#include "volmera/core/parzen_estimator/probability_distributions.hpp"
#include "volmera/core/rng.hpp"
#include "volmera/core/storage.hpp"

namespace volmera {

/// Observations by parameter name: entry i of every list belongs to
/// observation i. Values are internal values (choice indices for categorical).
using ParzenObservations = std::map<std::string, std::vector<double>>;

/// Turns one numerical parameter's observations into its kernels.
class NumericalDistributionBuilder {
 public:
  virtual ~NumericalDistributionBuilder() = default;
  [[nodiscard]] virtual Distributions calculate_numerical_distribution(
      std::span<const double> observations, const Distribution& distribution) const = 0;
};

/// Turns one categorical parameter's observations into its kernels.
class CategoricalDistributionBuilder {
 public:
  virtual ~CategoricalDistributionBuilder() = default;
  [[nodiscard]] virtual CategoricalDistributions calculate_categorical_distribution(
      std::span<const double> observations, const Distribution& distribution) const = 0;
};

/// Kernels centred on the observations with neighbour-gap bandwidths, plus a
/// wide prior kernel at the centre of the interval.
class DefaultNumericalDistributionBuilder final : public NumericalDistributionBuilder {
 public:
  [[nodiscard]] Distributions calculate_numerical_distribution(
      std::span<const double> observations, const Distribution& distribution) const override;
};

/// One row per observation that favours its choice, plus a uniform prior row.
class DefaultCategoricalDistributionBuilder final : public CategoricalDistributionBuilder {
 public:
  [[nodiscard]] CategoricalDistributions calculate_categorical_distribution(
      std::span<const double> observations, const Distribution& distribution) const override;
};

/// Whether the default numerical kernels can be fitted on `distribution`
/// with every quantity finite and every bandwidth positive: its interval
/// (widened by half a step for grids, logged for log scales) has ends within
/// an eighth of the largest double and a width of at least the smallest
/// normal, and a log scale stays above the smallest normal. Categorical
/// distributions always fit. Callers draw other domains uniformly instead.
[[nodiscard]] bool numerical_kernels_fit(const Distribution& distribution);

/// The bandwidths of the default builder for the (widened, logged) interval
/// [low, high]; one per observation in their order, then the prior's. Exposed
/// for the worked examples in the tests.
[[nodiscard]] std::vector<double> default_bandwidths(std::span<const double> observations,
                                                     double low, double high);

/// A density over a search space built from weighted observations. Owns its
/// kernels; not shared between threads.
class ParzenEstimator {
 public:
  /// With the default builders. Every name of `search_space` should have an
  /// observation list of the common length N = weights.size().
  ParzenEstimator(const ParzenObservations& observations, const SearchSpace& search_space,
                  std::span<const double> weights, double prior_weight);
  /// With Scott's rule over the same weights for numerical parameters.
  [[nodiscard]] static ParzenEstimator with_scott(const ParzenObservations& observations,
                                                  const SearchSpace& search_space,
                                                  std::span<const double> weights,
                                                  double prior_weight);
  [[nodiscard]] static ParzenEstimator with_builders(
      const ParzenObservations& observations, const SearchSpace& search_space,
      std::span<const double> weights, double prior_weight,
      const NumericalDistributionBuilder& numerical, const CategoricalDistributionBuilder& categorical);

  /// `count` points, each mapping every name of the search space to a value.
  /// The caller holds the generator exclusively for the call.
  [[nodiscard]] std::vector<std::map<std::string, double>> sample(ChaCha12Rng& rng,
                                                                  std::size_t count) const;
  /// Log density of a point; -inf when it lacks a name. Extra names are ignored.
  [[nodiscard]] double log_pdf(const std::map<std::string, double>& point) const;

  /// The underlying mixture: its names(), sample() and log_pdf() work on
  /// points as plain arrays in name order, without maps.
  const MixtureOfProductDistribution& mixture() const { return mixture_; }

 private:
  explicit ParzenEstimator(MixtureOfProductDistribution mixture) : mixture_(std::move(mixture)) {}

  MixtureOfProductDistribution mixture_;
};

}  // namespace volmera
