// The Parzen estimator: bandwidth rules (worked examples and the bucket fast
// path against a sorting reference), categorical rows, component weights,
// normalisation of the mixture, sampling and misuse.
#include "volmera/core/parzen_estimator/model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <span>
#include <type_traits>
#include <variant>
#include <string>
#include <vector>

#include "volmera/core/error.hpp"
#include "volmera/core/parzen_estimator/scott.hpp"

namespace volmera {
namespace {

// Expected log density of points with no mass.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Expects `fn` to abandon the call with exactly `message`.
template <class Fn>
void expect_broken(Fn&& fn, const std::string& message) {
  // Passes only when fn throws BrokenInvariant with exactly this text. A normal return records a
  // failure, and any other exception escapes to gtest.
  try {
    fn();
    ADD_FAILURE() << "no BrokenInvariant; expected: " << message;
  } catch (const BrokenInvariant& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

template <class Set>
const Set& kernels_of(const ParzenEstimator& pe, std::size_t param) {
  // at() rejects a bad parameter index, and std::get throws if that parameter holds a different
  // kernel kind. Indices follow the mixture's parameter order, in which "x" comes after "c" in the
  // tests below.
  return std::get<Set>(pe.mixture().distributions().at(param));
}

TEST(DefaultBandwidthsTest, WorkedExamples) {
  struct Case {
    const char* name;
    std::vector<double> observations;
    double low, high;
    std::vector<double> expected;
  };
  const Case cases[] = {
      {"no observations: the prior alone, unclamped", {}, 0.0, 1.0, {1.0}},
      {"one observation: distance to the farther end", {0.2}, 0.0, 1.0, {0.8, 1.0}},
      {"one observation clamped to [R/3, R]", {0.5}, 0.0, 1.0, {0.5, 1.0}},
      {"neighbour gaps, the last raised to R/5", {0.1, 0.5, 0.6}, 0.0, 1.0, {0.4, 0.4, 0.2, 1.0}},
      {"order of the input is kept", {0.6, 0.1, 0.5}, 0.0, 1.0, {0.2, 0.4, 0.4, 1.0}},
      {"duplicates get the lower bound", {0.3, 0.3}, 0.0, 1.0, {0.25, 0.25, 1.0}},
      {"an observation outside sorts and clamps to R", {-1.0, 0.5, 0.6}, 0.0, 1.0, {1.0, 1.0, 0.2, 1.0}},
      {"integer [1, 3] widened by half a step", {}, 0.5, 3.5, {3.0}},
  };
  // Output holds one bandwidth per observation in input order, then the prior's, with R = high -
  // low. Example {0.1, 0.5, 0.6}: the largest neighbour gaps are 0.4, 0.4 and 0.1. The floor is
  // R/min(n+2, 100) = 1/5, which raises 0.1 to 0.2, and the prior gets R = 1. A single observation
  // instead uses the distance to the farther end, clamped to [R/3, R]. For example, 0.2 gives 0.8.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> got = default_bandwidths(c.observations, c.low, c.high);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], c.expected[i]) << i;
  }
}

// The sorting definition of the bandwidths, for comparison with the buckets.
std::vector<double> sorted_reference(const std::vector<double>& obs, double low, double high) {
  // Stable order by value. Each observation takes its larger neighbour gap, and a missing side
  // counts as -inf so the ends use their only gap. The prior slot n keeps the full range.
  const std::size_t n = obs.size();
  const double range = high - low;
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return obs[a] < obs[b]; });
  std::vector<double> scales(n + 1, range);
  for (std::size_t k = 0; k < n; ++k) {
    const double left = k > 0 ? obs[order[k]] - obs[order[k - 1]] : -kInf;
    const double right = k + 1 < n ? obs[order[k + 1]] - obs[order[k]] : -kInf;
    scales[order[k]] = std::max(left, right);
  }
  // The divisor stops growing at 100, so the floor becomes range/100 once n reaches 98. The sizes
  // 97, 98 and 99 in the test straddle that switch.
  const double lower = range / std::min(static_cast<double>(n + 2), 100.0);
  for (double& s : scales) s = std::clamp(s, lower, range);
  return scales;
}

TEST(DefaultBandwidthsTest, BucketsAgreeWithSorting) {
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(5);
  // Sizes start at 2 because one observation takes the farther-end rule, which this reference does
  // not model.
  for (std::size_t n : {2u, 3u, 7u, 40u, 97u, 98u, 99u, 150u, 1000u}) {
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " round=" << round);
      std::vector<double> obs(n);
      for (double& v : obs) {
        // Clustered values, repeats and both ends of the interval.
        const std::uint64_t kind = rng.uniform_u64(0, 9);
        if (kind == 0) v = -2.0;
        else if (kind == 1) v = 3.0;
        else if (kind < 4) v = std::round(rng.uniform_f64(-2.0, 3.0) * 4.0) / 4.0;
        else v = rng.uniform_f64(-2.0, 3.0) * rng.uniform_f64(0.0, 1.0);
      }
      const std::vector<double> got = default_bandwidths(obs, -2.0, 3.0);
      const std::vector<double> expected = sorted_reference(obs, -2.0, 3.0);
      ASSERT_EQ(got.size(), expected.size());
      for (std::size_t i = 0; i < got.size(); ++i) ASSERT_DOUBLE_EQ(got[i], expected[i]) << i;
    }
  }
}

TEST(DefaultBandwidthsTest, ReversedIntervalIsABrokenInvariant) {
  // low above high is rejected even with valid observations.
  EXPECT_THROW((void)default_bandwidths(std::vector<double>{0.5}, 1.0, 0.0), BrokenInvariant);
}

TEST(DefaultNumericalBuilderTest, KernelsByKindOnTheOwnBounds) {
  const DefaultNumericalDistributionBuilder builder;
  {
    // With no observations only the prior kernel exists. Its mean is 2, the centre of [0.5, 3.5],
    // and its scale is the widened width 3, while low and high keep the integer bounds.
    SCOPED_TRACE("integer [1, 3]: fitted on [0.5, 3.5], truncated to [1, 3]");
    const Distributions d = builder.calculate_numerical_distribution({}, Distribution::make_int(1, 3));
    const auto& set = std::get<DiscreteTruncNormDistributions>(d);
    EXPECT_EQ(set.means(), std::vector<double>{2.0});
    EXPECT_EQ(set.scales(), std::vector<double>{3.0});
    EXPECT_EQ(set.low(), 1.0);
    EXPECT_EQ(set.high(), 3.0);
    EXPECT_EQ(set.step(), 1.0);
  }
  {
    SCOPED_TRACE("log float [1, 100]: means and scales on the log scale");
    const Distributions d = builder.calculate_numerical_distribution(
        std::vector<double>{10.0}, Distribution::make_float(1.0, 100.0, std::nullopt, true));
    const auto& set = std::get<TruncLogNormDistributions>(d);
    ASSERT_EQ(set.means().size(), 2u);
    EXPECT_DOUBLE_EQ(set.means()[0], std::log(10.0));
    EXPECT_DOUBLE_EQ(set.means()[1], std::log(10.0));
    // On the log scale the range is log 100, and log 10 lies log 10 from both ends. The farther
    // end is therefore log(100)/2, which is above the floor of log(100)/3.
    EXPECT_DOUBLE_EQ(set.scales()[0], std::log(100.0) / 2);  // farther end
    EXPECT_DOUBLE_EQ(set.scales()[1], std::log(100.0));
    EXPECT_EQ(set.low(), 1.0);
    EXPECT_EQ(set.high(), 100.0);
  }
  {
    SCOPED_TRACE("stepped float without log");
    const Distributions d = builder.calculate_numerical_distribution(
        std::vector<double>{0.25}, Distribution::make_float(0.0, 1.0, 0.25));
    const auto& set = std::get<DiscreteTruncNormDistributions>(d);
    // The second mean, 0.5, is the prior at the centre of the widened [-0.125, 1.125].
    EXPECT_EQ(set.means(), (std::vector<double>{0.25, 0.5}));
    EXPECT_DOUBLE_EQ(set.scales()[0], 0.875);  // 1.125 - 0.25, inside [R/3, R] with R = 1.25
    EXPECT_EQ(set.step(), 0.25);
  }
}

TEST(DefaultNumericalBuilderTest, LogGridWhoseWidenedLowIsNotPositiveStaysFinite) {
  // low - step/2 <= 0: its log is taken of the smallest positive normal
  // instead, so no NaN reaches the kernels.
  const DefaultNumericalDistributionBuilder builder;
  struct Case {
    const char* name;
    Distribution distribution;
    std::vector<double> observations;
    std::vector<double> grid;
  };
  // Both widened lows are not positive: 0.1 - 0.25 < 0 and 1 - 1 = 0. The grids include both ends.
  const Case cases[] = {
      {"float 0.1..10 step 0.5 log", Distribution::make_float(0.1, 10.0, 0.5, true),
       {0.1, 2.1, 6.1}, {0.1, 0.6, 5.1, 9.6}},
      {"int 1..100 step 2 log", Distribution::make_int(1, 100, 2, true), {1.0, 3.0, 41.0},
       {1.0, 3.0, 51.0, 99.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Distributions d = builder.calculate_numerical_distribution(c.observations, c.distribution);
    const auto& set = std::get<DiscreteTruncLogNormDistributions>(d);
    for (std::size_t k = 0; k < set.size(); ++k) {
      EXPECT_TRUE(std::isfinite(set.means()[k])) << k;
      EXPECT_TRUE(std::isfinite(set.scales()[k]) && set.scales()[k] > 0) << k;
      for (double x : c.grid) EXPECT_FALSE(std::isnan(set.log_pdf(k, x))) << k << " " << x;
    }
  }
}

TEST(DefaultNumericalBuilderTest, KernelsFitOnlyWhereEveryQuantityStaysFinite) {
  constexpr double kMax = std::numeric_limits<double>::max();
  constexpr double kEighth = kMax / 8.0;
  constexpr double kNormal = truncnorm::kMinPositive;
  struct Case {
    const char* name;
    Distribution distribution;
    bool fits;
  };
  // Each limit is probed on both sides by nextafter, halving or a single widening step. A log
  // integer grid widened to 0 reports false here, although the builder above still yields finite
  // kernels for it.
  const Case cases[] = {
      {"ordinary", Distribution::make_float(-1.0, 1.0), true},
      {"categorical", Distribution::make_categorical(3), true},
      {"ends at an eighth of the largest double", Distribution::make_float(-kEighth, kEighth), true},
      {"an end beyond it", Distribution::make_float(0.0, std::nextafter(kEighth, kMax)), false},
      {"the whole float range", Distribution::make_float(-kMax, kMax), false},
      {"an integer step of 2^62", Distribution::make_int(0, 1, 1LL << 62), true},
      {"a widened end beyond it", Distribution::make_float(0.0, kEighth, kEighth), false},
      {"a width of the smallest normal", Distribution::make_float(0.0, kNormal), true},
      {"a subnormal width", Distribution::make_float(0.0, kNormal / 2), false},
      {"log from the smallest normal", Distribution::make_float(kNormal, 1.0, std::nullopt, true), true},
      {"log from a subnormal", Distribution::make_float(kNormal / 2, 1.0, std::nullopt, true), false},
      {"log of subnormals only", Distribution::make_float(5e-324, 1e-323, std::nullopt, true), false},
      {"log grid widened to 0", Distribution::make_int(1, 100, 2, true), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(numerical_kernels_fit(c.distribution), c.fits);
  }
}

TEST(DefaultCategoricalBuilderTest, RowsFavourTheObservedChoice) {
  const DefaultCategoricalDistributionBuilder builder;
  // Three observations plus the prior row. Each observation row puts 1.25 on its choice and 0.25
  // on the others, normalised by their sum of 1.75. The prior row is uniform.
  const CategoricalDistributions rows = builder.calculate_categorical_distribution(
      std::vector<double>{0.0, 2.0, 2.0}, Distribution::make_categorical(3));
  ASSERT_EQ(rows.size(), 4u);
  // With one observation the row is (0.2, 0.2, 0.6) instead, so the off-choice mass depends on the
  // observation count.
  const std::vector<std::vector<double>> expected = {
      {1.25 / 1.75, 0.25 / 1.75, 0.25 / 1.75},
      {0.25 / 1.75, 0.25 / 1.75, 1.25 / 1.75},
      {0.25 / 1.75, 0.25 / 1.75, 1.25 / 1.75},
      {1.0 / 3, 1.0 / 3, 1.0 / 3},
  };
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(rows.row(r)[j], expected[r][j]) << r << j;
  }
  // No observations leaves only the uniform prior row.
  const CategoricalDistributions empty =
      builder.calculate_categorical_distribution({}, Distribution::make_categorical(4));
  ASSERT_EQ(empty.size(), 1u);
  for (double p : empty.row(0)) EXPECT_EQ(p, 0.25);
}

TEST(ScottBuilderTest, WorkedExample) {
  const std::vector<double> weights{1, 0, 2, 0, 1};
  // Weights count per observation, so a zero-weight observation still gets a kernel.
  const ScottNumericalDistributionBuilder builder(weights);
  const std::vector<double> obs{0, 1, 2, 3, 4};
  // N_w = 4, mean 2, S = 8, sd = sqrt(8/3); quartile positions 0 and 4.
  const double expected = std::pow(4.0, -0.2) * (1.632993161855452 * 1.059);
  EXPECT_NEAR(builder.bandwidth(obs), 1.3106, 1e-4);
  EXPECT_DOUBLE_EQ(builder.bandwidth(obs), expected);

  // Means are the five observations plus the prior at 5, the centre of [-0.5, 10.5]. Every
  // observation kernel shares the one bandwidth.
  const Distributions d = builder.calculate_numerical_distribution(obs, Distribution::make_int(0, 10));
  const auto& set = std::get<DiscreteTruncNormDistributions>(d);
  EXPECT_EQ(set.means(), (std::vector<double>{0, 1, 2, 3, 4, 5}));
  for (std::size_t i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(set.scales()[i], expected);
  EXPECT_EQ(set.scales()[5], 11.0);  // high - low + 1
}

TEST(ScottBuilderTest, BandwidthHasAFloor) {
  const std::vector<double> weights{1, 1, 1};
  const ScottNumericalDistributionBuilder builder(weights);
  // Identical observations give this fixed value rather than zero.
  EXPECT_EQ(builder.bandwidth(std::vector<double>{2.0, 2.0, 2.0}), 0.3048780487804878);
  expect_broken([&] { (void)builder.bandwidth(std::vector<double>{}); },
                "Scott bandwidth needs at least one observation");
}

TEST(ParzenEstimatorTest, ComponentWeights) {
  const SearchSpace space{{"x", Distribution::make_float(0, 1)}};
  struct Case {
    const char* name;
    std::vector<double> weights;
    double prior_weight;
    std::vector<double> expected;
  };
  // Each log weight is the log of its weight divided by the sum of the observation weights and the
  // prior weight. For example, 0.5, 1 and 1 plus a prior weight of 1 sum to 3.5. A zero weight
  // gives a log weight of -inf. An empty expected list marks the case that must throw.
  const Case cases[] = {
      {"prior alone", {}, 1.0, {1.0}},
      {"prior weight 0 with no observations divides by 1", {}, 0.0, {}},
      {"equal weights", {1.0, 1.0}, 1.0, {1.0 / 3, 1.0 / 3, 1.0 / 3}},
      {"ramped weights", {0.5, 1.0, 1.0}, 1.0, {0.5 / 3.5, 1 / 3.5, 1 / 3.5, 1 / 3.5}},
      {"zero observation weight", {0.0, 1.0}, 1.0, {0.0, 0.5, 0.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParzenObservations obs{{"x", std::vector<double>(c.weights.size(), 0.5)}};
    if (c.expected.empty()) {
      expect_broken([&] { ParzenEstimator(obs, space, c.weights, c.prior_weight); },
                    "weights must be non-empty and non-negative");
      continue;
    }
    const ParzenEstimator pe(obs, space, c.weights, c.prior_weight);
    const auto& log_weights = pe.mixture().log_weights();
    ASSERT_EQ(log_weights.size(), c.expected.size());
    for (std::size_t k = 0; k < log_weights.size(); ++k) {
      EXPECT_DOUBLE_EQ(std::exp(log_weights[k]), c.expected[k]) << k;
    }
  }
}

TEST(ParzenEstimatorTest, WithoutObservationsItIsThePrior) {
  const SearchSpace space{{"c", Distribution::make_categorical(4)},
                          {"x", Distribution::make_float(-1, 3)}};
  // With no observations and no weights, the mixture is the prior component alone.
  const ParzenEstimator pe({}, space, {}, 1.0);
  ASSERT_EQ(pe.mixture().component_count(), 1u);
  const auto& x = kernels_of<TruncNormDistributions>(pe, 1);
  // The prior of float [-1, 3] is centred at 1 with the width 4 as its scale.
  EXPECT_EQ(x.means(), std::vector<double>{1.0});
  EXPECT_EQ(x.scales(), std::vector<double>{4.0});
  for (double v : {-1.0, 0.3, 2.9}) {
    // The density factorises: a uniform 1/4 for the category plus the x kernel.
    EXPECT_DOUBLE_EQ(pe.log_pdf({{"c", 2.0}, {"x", v}}), std::log(0.25) + x.log_pdf(0, v)) << v;
  }
}

// Simpson's rule over [a, b] with an even number of intervals.
template <class F>
double simpson(F&& f, double a, double b, int intervals) {
  // intervals must be even. The weights run 1, 4, 2, …, 4, 1 times h/3.
  const double h = (b - a) / intervals;
  double sum = f(a) + f(b);
  for (int i = 1; i < intervals; ++i) sum += f(a + i * h) * (i % 2 == 1 ? 4 : 2);
  return sum * h / 3;
}

TEST(ParzenEstimatorTest, MixtureIntegratesToOne) {
  // Normalisers come from the approximate normal CDF (absolute error below
  // 7.5e-8) while the quadrature sees the exact Gaussian shape.
  constexpr double kTolerance = 1e-6;
  {
    SCOPED_TRACE("float");
    const SearchSpace space{{"x", Distribution::make_float(0, 1)}};
    const ParzenEstimator pe({{"x", {0.05, 0.3, 0.31, 0.9}}}, space,
                             std::vector<double>{0.2, 0.6, 1, 1}, 1.0);
    // The observation weights differ, so the test also checks that the normalised weights sum to
    // one.
    EXPECT_NEAR(simpson([&](double x) { return std::exp(pe.log_pdf({{"x", x}})); }, 0, 1, 20000),
                1.0, kTolerance);
  }
  {
    SCOPED_TRACE("log float, integrated over log x");
    const SearchSpace space{{"x", Distribution::make_float(1e-3, 10, std::nullopt, true)}};
    const ParzenEstimator pe({{"x", {0.002, 0.5, 7.0}}}, space, std::vector<double>{1, 1, 1}, 1.0);
    // Substituting x = e^t gives dx = e^t dt, so the integrand carries the extra e^t factor.
    const double total = simpson(
        [&](double t) {
          // exp(log(low)) can fall just outside [low, high].
          const double x = std::clamp(std::exp(t), 1e-3, 10.0);
          return std::exp(pe.log_pdf({{"x", x}})) * std::exp(t);
        },
        std::log(1e-3), std::log(10.0), 20000);
    EXPECT_NEAR(total, 1.0, kTolerance);
  }
  {
    SCOPED_TRACE("integer and categorical, summed; float integrated");
    const SearchSpace space{{"c", Distribution::make_categorical(3)},
                            {"i", Distribution::make_int(-2, 6, 2)},
                            {"x", Distribution::make_float(0, 2)}};
    const ParzenEstimator pe({{"c", {0, 2, 2}}, {"i", {-2, 4, 6}}, {"x", {0.1, 1.0, 1.9}}}, space,
                             std::vector<double>{1, 0.5, 1}, 1.0);
    // The 3 choices and 5 grid values are summed, and x is integrated for each combination.
    double total = 0;
    for (int c = 0; c < 3; ++c) {
      for (int i = -2; i <= 6; i += 2) {
        total += simpson(
            [&](double x) {
              return std::exp(pe.log_pdf({{"c", double(c)}, {"i", double(i)}, {"x", x}}));
            },
            0, 2, 4000);
      }
    }
    EXPECT_NEAR(total, 1.0, kTolerance);
  }
}

// The log density by its definition: every component in full, then the
// max-shifted log-sum-exp in component order.
double reference_log_pdf(const MixtureOfProductDistribution& mixture, std::span<const double> point) {
  // acc[k] holds component k's running log density, built parameter by parameter in the order
  // log_pdf must match bit for bit.
  const std::size_t n = mixture.component_count();
  std::vector<double> acc(n, 0.0);
  for (std::size_t p = 0; p < mixture.distributions().size(); ++p) {
    const bool possible = std::visit(
        [&](const auto& d) {
          using D = std::decay_t<decltype(d)>;
          constexpr bool kContinuous =
              std::is_same_v<D, TruncNormDistributions> || std::is_same_v<D, TruncLogNormDistributions>;
          const double x = point[p];
          if constexpr (kContinuous) {
            // For continuous kinds, a value outside [low, high], or a non-positive value in log
            // form, makes the whole point impossible.
            if (x < d.low() || x > d.high() || (std::is_same_v<D, TruncLogNormDistributions> && x <= 0)) {
              return false;
            }
          }
          if constexpr (std::is_same_v<D, CategoricalDistributions>) {
            // The categorical value is truncated to an index, as log_pdf does (1.7 acts as 1).
            if (static_cast<std::size_t>(x) >= d.cardinality()) return false;
          }
          for (std::size_t k = 0; k < n; ++k) {
            // For discrete and categorical kinds, a component already at -inf is left untouched.
            // Continuous kinds always add.
            if (!kContinuous && acc[k] == -kInf) continue;
            acc[k] += d.log_pdf(k, x);
          }
          return true;
        },
        mixture.distributions()[p]);
    if (!possible) return -kInf;
  }
  double m = -kInf;
  for (std::size_t k = 0; k < n; ++k) {
    // A component with a -inf weight stays at -inf, whatever its density.
    acc[k] = mixture.log_weights()[k] == -kInf ? -kInf : acc[k] + mixture.log_weights()[k];
    if (acc[k] > m) m = acc[k];
  }
  // When every component is -inf, the log-sum-exp is skipped and -inf is returned directly.
  if (m == -kInf) return -kInf;
  double sum = 0;
  for (std::size_t k = 0; k < n; ++k) sum += std::exp(acc[k] - m);
  // The max shift keeps exp from underflowing. The final subtraction normalises by the total
  // weight.
  return m + std::log(sum) - mixture.log_weight_sum();
}

TEST(ParzenEstimatorTest, LogPdfEqualsTheFullSumExactly) {
  // log_pdf works parameter by parameter over all components at once and
  // skips terms that underflow; the result must be bit-identical to the
  // definition, for every kind of parameter.
  const SearchSpace space{{"a", Distribution::make_float(-3, 3)},
                          {"b", Distribution::make_float(1e-4, 10, std::nullopt, true)},
                          {"c", Distribution::make_int(0, 40)},
                          {"d", Distribution::make_int(1, 512, 1, true)},
                          {"e", Distribution::make_categorical(4)},
                          {"f", Distribution::make_float(0, 1, 0.1)},
                          {"g", Distribution::make_float(-1, 1)}};
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(13);
  for (std::size_t n : {1u, 5u, 60u, 400u}) {
    SCOPED_TRACE(testing::Message() << n << " observations");
    ParzenObservations obs;
    std::vector<double> weights(n);
    const ParzenEstimator prior({}, space, {}, 1.0);
    // Observations are prior draws seeded by n, so each size gets its own data. Names are appended
    // in map order.
    ChaCha12Rng draw = ChaCha12Rng::seed_from_u64(n);
    for (const auto& point : prior.sample(draw, n)) {
      for (const auto& [name, v] : point) obs[name].push_back(v);
    }
    for (double& w : weights) w = rng.uniform_f64(0.0, 1.0);
    const ParzenEstimator pe(obs, space, weights, 1.0);
    std::vector<std::map<std::string, double>> points = pe.sample(rng, 100);
    // Prior draws lie far from many kernels, which exercises the terms that underflow.
    const auto far = prior.sample(rng, 50);
    points.insert(points.end(), far.begin(), far.end());
    for (const auto& point : points) {
      std::vector<double> flat;
      for (const auto& [name, v] : point) flat.push_back(v);
      const double expected = reference_log_pdf(pe.mixture(), flat);
      ASSERT_TRUE(std::isfinite(expected));
      // Exact equality, not a tolerance: the two sums must agree bit for bit.
      ASSERT_EQ(pe.log_pdf(point), expected);
    }
  }
}

TEST(ParzenEstimatorTest, SamplesFollowTheDensity) {
  // The mean of many draws against the mean of the density by quadrature.
  const SearchSpace space{{"i", Distribution::make_int(0, 20)}, {"x", Distribution::make_float(0, 1)}};
  const ParzenEstimator pe({{"i", {1, 2, 15}}, {"x", {0.1, 0.15, 0.8}}}, space,
                           std::vector<double>{1, 1, 0.3}, 1.0);
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(9);
  constexpr int kDraws = 40000;
  const auto points = pe.sample(rng, kDraws);
  double mean_i = 0, mean_x = 0;
  for (const auto& p : points) {
    ASSERT_EQ(p.size(), 2u);
    const double i = p.at("i");
    const double x = p.at("x");
    // Every draw must lie inside the bounds, and i must be a whole number.
    ASSERT_TRUE(0 <= i && i <= 20 && i == std::round(i)) << i;
    ASSERT_TRUE(0 <= x && x <= 1) << x;
    mean_i += i / kDraws;
    mean_x += x / kDraws;
  }
  // The expected means come from one-parameter estimators built from the same observations and
  // weights for each parameter.
  const SearchSpace only_x{{"x", space.at("x")}};
  const SearchSpace only_i{{"i", space.at("i")}};
  const ParzenEstimator pe_x({{"x", {0.1, 0.15, 0.8}}}, only_x, std::vector<double>{1, 1, 0.3}, 1.0);
  const ParzenEstimator pe_i({{"i", {1, 2, 15}}}, only_i, std::vector<double>{1, 1, 0.3}, 1.0);
  const double expected_x =
      simpson([&](double x) { return x * std::exp(pe_x.log_pdf({{"x", x}})); }, 0, 1, 20000);
  double expected_i = 0;
  // The integer mean is an exact sum over the 21 grid values.
  for (int i = 0; i <= 20; ++i) expected_i += i * std::exp(pe_i.log_pdf({{"i", double(i)}}));
  EXPECT_NEAR(mean_x, expected_x, 0.005);
  // The draw widens the interval by half a step while the density does not;
  // the end cells differ a little, hence the looser bound.
  EXPECT_NEAR(mean_i, expected_i, 0.1);
}

TEST(ParzenEstimatorTest, CategoricalDrawsFollowTheRows) {
  const SearchSpace space{{"c", Distribution::make_categorical(3)}};
  // Prior weight 0: only the observation's row (0.2, 0.2, 0.6) is drawn from.
  const ParzenEstimator pe({{"c", {2}}}, space, std::vector<double>{1}, 0.0);
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(2);
  std::vector<double> counts(3, 0);
  constexpr int kDraws = 30000;
  // at() rejects a drawn index outside the three choices.
  for (const auto& p : pe.sample(rng, kDraws)) counts.at(static_cast<std::size_t>(p.at("c"))) += 1;
  EXPECT_NEAR(counts[0] / kDraws, 0.2, 0.01);
  EXPECT_NEAR(counts[1] / kDraws, 0.2, 0.01);
  EXPECT_NEAR(counts[2] / kDraws, 0.6, 0.01);
}

TEST(ParzenEstimatorTest, SameInputsAndGeneratorGiveSameDraws) {
  const SearchSpace space{{"b", Distribution::make_categorical(5)},
                          {"a", Distribution::make_float(0.1, 10, std::nullopt, true)},
                          {"c", Distribution::make_int(1, 9, 2)}};
  const ParzenObservations obs{{"a", {0.2, 5}}, {"b", {4, 1}}, {"c", {3, 9}}};
  const std::vector<double> w{1, 1};
  const ParzenEstimator first(obs, space, w, 1.0);
  const ParzenEstimator second(obs, space, w, 1.0);
  ChaCha12Rng r1 = ChaCha12Rng::seed_from_u64(77);
  // The copy gives the second estimator a generator in the same state as the first's.
  ChaCha12Rng r2 = r1;
  EXPECT_EQ(first.sample(r1, 50), second.sample(r2, 50));
  // Equal next values show that both sampling runs consumed the same amount of randomness.
  EXPECT_EQ(r1.next_u64(), r2.next_u64());
  ChaCha12Rng other = ChaCha12Rng::seed_from_u64(78);
  ChaCha12Rng again = ChaCha12Rng::seed_from_u64(77);
  // A different seed must change the draws, so the output really depends on the generator.
  EXPECT_NE(first.sample(other, 50), first.sample(again, 50));
}

TEST(ParzenEstimatorTest, KernelWithoutMassInsideDoesNotEndTheCall) {
  // An observation recorded under other bounds, far outside the current ones.
  const SearchSpace space{{"x", Distribution::make_float(0, 1)}};
  // With prior weight 0, the kernel at 100 is the only component and has no mass in [0, 1].
  const ParzenEstimator pe({{"x", {100.0}}}, space, std::vector<double>{1}, 0.0);
  ChaCha12Rng rng;
  for (const auto& p : pe.sample(rng, 100)) {
    const double x = p.at("x");
    EXPECT_TRUE(0 <= x && x <= 1) << x;
  }
  // The density at 0.5 is -inf because the only component has no mass there.
  EXPECT_EQ(pe.log_pdf({{"x", 0.5}}), -kInf);
}

TEST(ParzenEstimatorTest, LogPdfOfOddPoints) {
  const SearchSpace space{{"c", Distribution::make_categorical(2)},
                          {"x", Distribution::make_float(0, 1)}};
  const ParzenEstimator pe({{"c", {1}}, {"x", {0.4}}}, space, std::vector<double>{1}, 1.0);
  const double inside = pe.log_pdf({{"c", 1}, {"x", 0.5}});
  EXPECT_TRUE(std::isfinite(inside));
  // Names outside the space are ignored.
  EXPECT_EQ(pe.log_pdf({{"c", 1}, {"x", 0.5}, {"extra", 7}}), inside);
  EXPECT_EQ(pe.log_pdf({{"x", 0.5}}), -kInf);           // missing name
  EXPECT_EQ(pe.log_pdf({{"c", 1}, {"x", 1.5}}), -kInf);  // outside [low, high]
  // Choice 2 is not below the cardinality of 2.
  EXPECT_EQ(pe.log_pdf({{"c", 2}, {"x", 0.5}}), -kInf);  // choice out of range
  EXPECT_EQ(pe.log_pdf({{"c", 1.7}, {"x", 0.5}}), inside);  // truncated index
}

TEST(ParzenEstimatorTest, MisuseIsABrokenInvariant) {
  const SearchSpace space{{"c", Distribution::make_categorical(3)},
                          {"x", Distribution::make_float(0, 1)}};
  // Differing observation lengths are reported before the weight count is compared.
  expect_broken([&] { ParzenEstimator({{"c", {0, 1}}, {"x", {0.5}}}, space, std::vector<double>{1}, 1); },
                "Observations have inconsistent lengths");
  expect_broken([&] { ParzenEstimator({{"c", {0, 1}}, {"x", {0.5, 0.2}}}, space, std::vector<double>{1}, 1); },
                "assertion `left == right` failed: Number of observations and length of weights "
                "must be equal\n  left: 2\n right: 1");
  // An index equal to the cardinality is out of range.
  expect_broken([&] { ParzenEstimator({{"c", {3}}, {"x", {0.5}}}, space, std::vector<double>{1}, 1); },
                "Observed index 3 out of range (cardinality = 3)");
  expect_broken(
      [&] {
        (void)DefaultNumericalDistributionBuilder{}.calculate_numerical_distribution(
            {}, Distribution::make_categorical(2));
      },
      "internal error: entered unreachable code: Invalid distribution type for numerical calculation");
  expect_broken(
      [&] {
        (void)DefaultCategoricalDistributionBuilder{}.calculate_categorical_distribution(
            {}, Distribution::make_float(0, 1));
      },
      "internal error: entered unreachable code: Invalid distribution type for categorical calculation");
  const std::vector<double> w{1};
  // The Scott builder rejects categorical parameters with its own message.
  expect_broken(
      [&] {
        (void)ScottNumericalDistributionBuilder(w).calculate_numerical_distribution(
            std::vector<double>{0}, Distribution::make_categorical(2));
      },
      "Unsupported distribution type for ScottNumericalDistributionBuilder");
}

TEST(ParzenEstimatorTest, WithScottUsesOneBandwidth) {
  const SearchSpace space{{"g", Distribution::make_int(0, 10)}};
  const std::vector<double> w{1, 1, 1, 1};
  const ParzenEstimator pe = ParzenEstimator::with_scott({{"g", {1, 2, 3, 9}}}, space, w, 1.0);
  const auto& set = kernels_of<DiscreteTruncNormDistributions>(pe, 0);
  // Four observations plus the prior give five kernels.
  ASSERT_EQ(set.size(), 5u);
  EXPECT_DOUBLE_EQ(set.scales()[0], ScottNumericalDistributionBuilder(w).bandwidth(
                                        std::vector<double>{1, 2, 3, 9}));
  // The observation at 9 gets the same scale as the others, because one Scott bandwidth replaces
  // the per-observation gaps.
  EXPECT_EQ(set.scales()[0], set.scales()[3]);
  // The prior scale is the widened range high - low + 1 = 11.
  EXPECT_EQ(set.scales()[4], 11.0);
}

}  // namespace
}  // namespace volmera
