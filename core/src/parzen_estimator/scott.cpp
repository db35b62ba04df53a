/*
 * Computes one shared bandwidth from weighted observations and builds kernels with it: one kernel
 * per observation plus a wide prior kernel at the middle of the range. The bandwidth takes the
 * smaller of a weighted standard deviation and a quartile spread, scales it by the total weight to
 * the power -0.2, and floors it.
 */
#include "volmera/core/parzen_estimator/scott.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "volmera/core/error.hpp"

namespace volmera {

double ScottNumericalDistributionBuilder::bandwidth(std::span<const double> x) const {
  const std::size_t n = x.size();
  const std::size_t m = weights_.size();
  std::vector<double> cumulative(m);
  double running = 0.0;
  for (std::size_t j = 0; j < m; ++j) {
    running += weights_[j];
    cumulative[j] = running;
  }
  // With no weights the total is 1, so the mean divides by a nonzero value.
  const double total = m == 0 ? 1.0 : cumulative[m - 1];
  const std::size_t k = std::min(n, m);
  double weighted = 0.0;
  for (std::size_t i = 0; i < k; ++i) weighted += x[i] * weights_[i];
  const double mean = weighted / total;
  double sum_sq = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    const double d = x[i] - mean;
    sum_sq += weights_[i] * (d * d);
  }
  const double q1 = std::floor(total * 0.25);
  // The quartile positions are read off the running weight sums. With eight unit weights, q1 = 2
  // gives i_lo = 1 and q3 = 6 gives i_hi = 6.
  const double q3 = std::floor(total * 3.0 * 0.25);
  std::size_t i_lo = m;
  for (std::size_t j = 0; j < m; ++j) {
    if (cumulative[j] >= q1) {
      i_lo = j;
      break;
    }
  }
  std::size_t i_hi = m;
  for (std::size_t j = 0; j < m; ++j) {
    if (cumulative[j] > q3) {
      i_hi = j;
      break;
    }
  }
  if (n == 0) broken_invariant("Scott bandwidth needs at least one observation");
  i_hi = std::min(i_hi, n - 1);
  if (i_lo >= n) {
    broken_invariant(str_cat("quartile position ", i_lo, " out of range for ", n, " observations"));
  }
  const double sd = std::sqrt(sum_sq / std::fmax(total - 1.0, 1.0));
  // The quartile spread reads x at those positions directly.
  const double spread = std::fmin(sd, (x[i_hi] - x[i_lo]) / 1.34);
  const double sigma = std::pow(total, -0.2) * (spread * 1.059);
  return std::fmax(sigma, 0.3048780487804878);
}

Distributions ScottNumericalDistributionBuilder::calculate_numerical_distribution(
    std::span<const double> observations, const Distribution& distribution) const {
  const std::optional<Distribution::NumericalBounds> bounds = distribution.numerical_bounds();
  if (!bounds) broken_invariant("Unsupported distribution type for ScottNumericalDistributionBuilder");
  auto [low, high, log] = *bounds;
  std::vector<double> means(observations.begin(), observations.end());
  if (log) {
    // In log mode the observations and bounds move into log space before the bandwidth is fitted.
    for (double& v : means) v = std::log(v);
    low = std::log(low);
    high = std::log(high);
  }
  const double sigma = bandwidth(means);
  std::vector<double> scales(means.size(), sigma);
  // The prior kernel goes last, wider than the range and centred in it;
  // MixtureOfProductDistribution::sample falls back to the last kernel.
  scales.push_back((high - low) + 1.0);
  means.push_back((low + high) * 0.5);
  return make_numerical_kernels(distribution, std::move(means), std::move(scales));
}

}  // namespace volmera
