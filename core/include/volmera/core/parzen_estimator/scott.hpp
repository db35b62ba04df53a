// Scott's rule of thumb for the Parzen estimator's numerical kernels: one
// common bandwidth from the weighted spread of the observations.
#pragma once

#include <span>

#include "volmera/core/parzen_estimator/model.hpp"

namespace volmera {

/// Numerical kernels with one bandwidth for every observation. Observations
/// must come in ascending order (the quartile positions assume it) and there
/// must be at least one. Borrows the weights for its lifetime.
class ScottNumericalDistributionBuilder final : public NumericalDistributionBuilder {
 public:
  explicit ScottNumericalDistributionBuilder(std::span<const double> weights) : weights_(weights) {}

  [[nodiscard]] Distributions calculate_numerical_distribution(
      std::span<const double> observations, const Distribution& distribution) const override;

  /// The common bandwidth of the observations (after the log transform when
  /// the distribution is log-scaled). Exposed for the tests.
  [[nodiscard]] double bandwidth(std::span<const double> observations) const;

 private:
  std::span<const double> weights_;
};

}  // namespace volmera
