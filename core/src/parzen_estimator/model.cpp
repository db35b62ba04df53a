#include "volmera/core/parzen_estimator/model.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <utility>

#include "volmera/core/error.hpp"
#include "volmera/core/float_format.hpp"
#include "volmera/core/parzen_estimator/scott.hpp"

namespace volmera {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// IEEE total order: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// The interval the numerical kernels are fitted on: the bounds, widened by half
// a step for grids so that the end points get whole cells; logged afterwards
// for log scales.
struct FitInterval {
  double low;
  double high;
  bool log;
};

FitInterval widened_interval(const Distribution& distribution) {
  if (const auto* f = distribution.as_float()) {
    if (!f->step) return {f->low, f->high, f->log};
    return {f->low - *f->step * 0.5, f->high + *f->step * 0.5, f->log};
  }
  if (const auto* i = distribution.as_int()) {
    const auto step = static_cast<double>(i->step);
    return {static_cast<double>(i->low) - step * 0.5, static_cast<double>(i->high) + step * 0.5, i->log};
  }
  broken_invariant("internal error: entered unreachable code: Invalid distribution type for numerical calculation");
}

// Logs of widened bounds can meet a non-positive number (a log grid whose low
// is below half a step); like the kernels' own draws, they are taken of at
// least the smallest positive normal so that they stay finite.
double guarded_log(double x) { return std::log(std::max(x, truncnorm::kMinPositive)); }

// Neighbour gaps through a full sort: for observations outside the interval
// or NaN, where the buckets do not apply.
void sorted_gaps(std::span<const double> obs, std::vector<double>& scales) {
  const std::size_t n = obs.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return total_order_key(obs[a]) < total_order_key(obs[b]);
  });
  for (std::size_t k = 0; k < n; ++k) {
    const double v = obs[order[k]];
    double gap;
    if (k == 0) {
      gap = obs[order[1]] - v;
    } else if (k == n - 1) {
      gap = v - obs[order[k - 1]];
    } else {
      gap = std::fmax(v - obs[order[k - 1]], obs[order[k + 1]] - v);
    }
    scales[order[k]] = gap;
  }
}

// Neighbour gaps in linear time: values in one bucket are closer than the
// bucket width, which is the clamp's lower bound anyway, so only the gaps
// between neighbouring non-empty buckets matter.
void bucket_gaps(std::span<const double> obs, double low, double range, std::size_t n_buckets,
                 std::vector<double>& scales) {
  const double width = range / static_cast<double>(n_buckets);
  const std::size_t n = obs.size();
  // Each bucket's smallest value (its first occurrence) and largest (its last).
  std::vector<double> bucket_min(n_buckets, kInf);
  std::vector<double> bucket_max(n_buckets, -kInf);
  std::vector<std::size_t> min_pos(n_buckets, n);
  std::vector<std::size_t> max_pos(n_buckets, n);
  for (std::size_t i = 0; i < n; ++i) {
    const double v = obs[i];
    // v >= low, so truncation is the floor.
    const std::size_t b = std::min(static_cast<std::size_t>((v - low) / width), n_buckets - 1);
    // Selects rather than branches: which value wins is unpredictable.
    const bool lower = v < bucket_min[b];
    const bool higher = v >= bucket_max[b];
    bucket_min[b] = lower ? v : bucket_min[b];
    min_pos[b] = lower ? i : min_pos[b];
    bucket_max[b] = higher ? v : bucket_max[b];
    max_pos[b] = higher ? i : max_pos[b];
  }
  std::fill(scales.begin(), scales.begin() + static_cast<std::ptrdiff_t>(n), width);
  std::size_t previous = n_buckets;
  for (std::size_t b = 0; b < n_buckets; ++b) {
    if (min_pos[b] == n) continue;
    if (previous != n_buckets) {
      scales[min_pos[b]] = std::max(scales[min_pos[b]], bucket_min[b] - bucket_max[previous]);
    }
    previous = b;
  }
  std::size_t next = n_buckets;
  for (std::size_t b = n_buckets; b-- > 0;) {
    if (max_pos[b] == n) continue;
    if (next != n_buckets) {
      scales[max_pos[b]] = std::max(scales[max_pos[b]], bucket_min[next] - bucket_max[b]);
    }
    next = b;
  }
}

}  // namespace

bool numerical_kernels_fit(const Distribution& distribution) {
  if (distribution.as_categorical() != nullptr) return true;
  FitInterval interval = widened_interval(distribution);
  if (interval.log) {
    // The kernels take logs of at least the smallest normal: a subnormal low
    // end would be moved inside the domain, and a domain made of subnormals
    // only would collapse to a point.
    if (!(interval.low >= truncnorm::kMinPositive)) return false;
    interval = {std::log(interval.low), std::log(interval.high), true};
  }
  // The kernels add and subtract points of the interval, its midpoint and
  // bandwidths: ends within an eighth of the largest double keep all of that
  // finite. A width below the smallest normal leaves bandwidths (down to a
  // hundredth of it) with too few bits to stay positive.
  constexpr double kLargestEnd = std::numeric_limits<double>::max() / 8.0;
  const double range = interval.high - interval.low;
  return std::isfinite(range) && std::fabs(interval.low) <= kLargestEnd && std::fabs(interval.high) <= kLargestEnd &&
         range >= truncnorm::kMinPositive;
}

std::vector<double> default_bandwidths(std::span<const double> obs, double low, double high) {
  const std::size_t n = obs.size();
  const double range = high - low;
  if (n == 0) return {range};
  const double lower = range / std::min(static_cast<double>(n + 1) + 1.0, 100.0);
  if (!(lower <= range)) {
    broken_invariant(str_cat("min > max, or either was NaN. min = ", float_debug(lower),
                             ", max = ", float_debug(range)));
  }
  std::vector<double> scales(n + 1);
  if (n == 1) {
    scales[0] = std::fmax(obs[0] - low, high - obs[0]);
  } else {
    const bool inside = range > 0.0 && std::isfinite(range) &&
                        std::all_of(obs.begin(), obs.end(),
                                    [&](double v) { return low <= v && v <= high; });
    if (inside) {
      bucket_gaps(obs, low, range, std::min<std::size_t>(n + 2, 100), scales);
    } else {
      sorted_gaps(obs, scales);
    }
  }
  scales[n] = range;
  for (double& s : scales) {
    if (s < lower) {
      s = lower;
    } else if (s > range) {
      s = range;
    }
  }
  return scales;
}

Distributions DefaultNumericalDistributionBuilder::calculate_numerical_distribution(
    std::span<const double> observations, const Distribution& distribution) const {
  FitInterval interval = widened_interval(distribution);
  std::vector<double> means(observations.begin(), observations.end());
  if (interval.log) {
    interval = {guarded_log(interval.low), guarded_log(interval.high), true};
    for (double& v : means) v = std::log(v);
  }
  std::vector<double> scales = default_bandwidths(means, interval.low, interval.high);
  means.push_back((interval.low + interval.high) * 0.5);
  return make_numerical_kernels(distribution, std::move(means), std::move(scales));
}

CategoricalDistributions DefaultCategoricalDistributionBuilder::calculate_categorical_distribution(
    std::span<const double> observations, const Distribution& distribution) const {
  const auto* c = distribution.as_categorical();
  if (c == nullptr) {
    broken_invariant(
        "internal error: entered unreachable code: Invalid distribution type for categorical calculation");
  }
  const auto d = static_cast<std::size_t>(c->cardinality);
  const std::size_t n = observations.size();
  if (n == 0) return CategoricalDistributions(std::vector<double>(d, 1.0 / static_cast<double>(d)), d);
  const double base = 1.0 / static_cast<double>(n + 1);
  std::vector<double> rows((n + 1) * d, base);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t index = saturating_f64_to_u64(observations[i]);
    if (index >= c->cardinality) {
      broken_invariant(str_cat("Observed index ", index, " out of range (cardinality = ",
                               c->cardinality, ")"));
    }
    rows[i * d + index] += 1.0;
  }
  for (std::size_t r = 0; r <= n; ++r) {
    double sum = 0.0;
    for (std::size_t j = 0; j < d; ++j) sum += rows[r * d + j];
    if (sum == 0.0) sum = 1.0;
    for (std::size_t j = 0; j < d; ++j) rows[r * d + j] /= sum;
  }
  return CategoricalDistributions(std::move(rows), d);
}

// ---- ParzenEstimator --------------------------------------------------------

ParzenEstimator::ParzenEstimator(const ParzenObservations& observations,
                                 const SearchSpace& search_space, std::span<const double> weights,
                                 double prior_weight)
    : ParzenEstimator(with_builders(observations, search_space, weights, prior_weight,
                                    DefaultNumericalDistributionBuilder{},
                                    DefaultCategoricalDistributionBuilder{})) {}

ParzenEstimator ParzenEstimator::with_scott(const ParzenObservations& observations,
                                            const SearchSpace& search_space,
                                            std::span<const double> weights, double prior_weight) {
  return with_builders(observations, search_space, weights, prior_weight,
                       ScottNumericalDistributionBuilder(weights),
                       DefaultCategoricalDistributionBuilder{});
}

ParzenEstimator ParzenEstimator::with_builders(const ParzenObservations& observations,
                                               const SearchSpace& search_space,
                                               std::span<const double> weights, double prior_weight,
                                               const NumericalDistributionBuilder& numerical,
                                               const CategoricalDistributionBuilder& categorical) {
  std::size_t n = 0;
  bool first = true;
  for (const auto& [name, list] : observations) {
    if (first) {
      n = list.size();
      first = false;
    } else if (list.size() != n) {
      broken_invariant("Observations have inconsistent lengths");
    }
  }
  if (n != weights.size()) {
    broken_invariant(str_cat(
        "assertion `left == right` failed: Number of observations and length of weights must be "
        "equal\n  left: ",
        n, "\n right: ", weights.size()));
  }

  std::vector<std::pair<std::string, Distributions>> kernels;
  kernels.reserve(search_space.size());
  static const std::vector<double> kNoObservations;
  for (const auto& [name, distribution] : search_space) {  // std::map: byte order
    const auto it = observations.find(name);
    const std::vector<double>& list = it == observations.end() ? kNoObservations : it->second;
    if (distribution.as_categorical() != nullptr) {
      kernels.emplace_back(name, categorical.calculate_categorical_distribution(list, distribution));
    } else {
      kernels.emplace_back(name, numerical.calculate_numerical_distribution(list, distribution));
    }
  }

  double sum = 0.0;
  for (double w : weights) sum += w;
  double total = prior_weight + sum;
  if (total == 0.0) total = static_cast<double>(n + 1);
  std::vector<double> component_weights;
  component_weights.reserve(n + 1);
  for (double w : weights) component_weights.push_back(w / total);
  component_weights.push_back(prior_weight / total);
  return ParzenEstimator(MixtureOfProductDistribution(std::move(kernels), std::move(component_weights)));
}

std::vector<std::map<std::string, double>> ParzenEstimator::sample(ChaCha12Rng& rng,
                                                                   std::size_t count) const {
  const std::vector<double> flat = mixture_.sample(rng, count);
  const std::vector<std::string>& names = mixture_.names();
  std::vector<std::map<std::string, double>> points(count);
  for (std::size_t j = 0; j < count; ++j) {
    for (std::size_t p = 0; p < names.size(); ++p) {
      points[j].emplace_hint(points[j].end(), names[p], flat[j * names.size() + p]);
    }
  }
  return points;
}

double ParzenEstimator::log_pdf(const std::map<std::string, double>& point) const {
  const std::vector<std::string>& names = mixture_.names();
  std::vector<double> values;
  values.reserve(names.size());
  for (const std::string& name : names) {
    const auto it = point.find(name);
    if (it == point.end()) return -kInf;
    values.push_back(it->second);
  }
  return mixture_.log_pdf(values);
}

}  // namespace volmera
