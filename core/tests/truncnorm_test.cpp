// Truncated-normal primitives and kernel sets against scipy oracles
// (scipy.special.ndtr / ndtri, scipy.stats.truncnorm; values generated once
// and kept here as literals). The normal CDF is a fixed approximation with an
// absolute error below 7.5e-8, which sets the tolerances.
#include "volmera/core/parzen_estimator/truncnorm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "volmera/core/parzen_estimator/probability_distributions.hpp"
#include "volmera/core/rng.hpp"

namespace volmera {
namespace {

// Infinity and NaN serve both as inputs and as expected results: normal_ppf returns ±infinity
// outside (0, 1), and several kernel tests expect log densities of -infinity.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Sits just above the 7.5e-8 absolute error of the CDF approximation, leaving a little headroom
// for rounding in each case.
constexpr double kCdfTolerance = 1e-7;

// The tolerance is absolute, so far-tail cases such as z = -9 (expected 1.1e-19) pass for any
// result within 1e-7 of zero; they check only that the tail stays near zero, not its relative
// accuracy.
TEST(NormalCdfTest, MatchesNdtr) {
  struct Case {
    double z;
    double expected;
  };
  const Case cases[] = {
      {-9.0, 1.1285884059538324e-19},
      {-8.4, 2.232393197288031e-17},
      {-6.0, 9.865876450376946e-10},
      {-3.0, 0.0013498980316300933},
      {-2.0, 0.022750131948179195},
      {-1.0, 0.15865525393145707},
      {-0.7071067811865476, 0.23975006109347669},  // t = -0.5: series branch edge
      {-0.5, 0.3085375387259869},
      {-0.1, 0.460172162722971},
      {0.0, 0.5},
      {0.3, 0.6179114221889526},
      {0.7071067811865476, 0.7602499389065234},
      {0.8, 0.7881446014166034},
      {1.0, 0.8413447460685429},
      {1.5, 0.9331927987311419},
      {2.5, 0.9937903346742238},
      {4.0, 0.9999683287581669},
      {8.0, 0.9999999999999993},
      {8.4, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.z);
    // Each case is checked against the scipy literal with the shared absolute tolerance.
    EXPECT_NEAR(truncnorm::normal_cdf(c.z), c.expected, kCdfTolerance);
  }
}

// These checks use exact equality: past about ±8.5 the function must return exactly 0 or 1, not
// merely something close.
TEST(NormalCdfTest, SaturatesAndTreatsNanAsNegative) {
  EXPECT_EQ(truncnorm::normal_cdf(0.0), 0.5);
  EXPECT_EQ(truncnorm::normal_cdf(8.5), 1.0);
  EXPECT_EQ(truncnorm::normal_cdf(-8.5), 0.0);
  EXPECT_EQ(truncnorm::normal_cdf(kInf), 1.0);
  EXPECT_EQ(truncnorm::normal_cdf(-kInf), 0.0);
  // A NaN input yields 0.0, the same result as the lower tail.
  EXPECT_EQ(truncnorm::normal_cdf(kNaN), 0.0);
  // Symmetric by construction of both branches.
  for (double z : {0.2, 0.9, 2.0, 5.0}) {
    // EXPECT_DOUBLE_EQ allows a few ULPs, so the symmetry only has to hold up to the final
    // rounding of the sum.
    EXPECT_DOUBLE_EQ(truncnorm::normal_cdf(z) + truncnorm::normal_cdf(-z), 1.0) << z;
  }
}

// Probabilities are mapped back to z-scores, from the deep lower tail (u = 1e-10) to the upper
// tail.
TEST(NormalPpfTest, MatchesNdtri) {
  struct Case {
    double u;
    double expected;
  };
  const Case cases[] = {
      {1e-10, -6.361340902404056},   {1e-05, -4.264890793922825},
      {0.001, -3.090232306167813},   {0.02, -2.053748910631823},
      {0.02425, -1.972961051311885}, {0.1, -1.2815515655446004},
      {0.3, -0.5244005127080409},    {0.5, 0.0},
      {0.7, 0.5244005127080407},     {0.9, 1.2815515655446004},
      {0.97575, 1.972961051311885},  {0.99, 2.3263478740408408},
      {0.999999, 4.753424308817087},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.u);
    // Acklam's approximation: relative error below 1.15e-9.
    EXPECT_NEAR(truncnorm::normal_ppf(c.u), c.expected, 1.2e-9 * std::fabs(c.expected) + 1e-15);
  }
  // Inputs at or below 0 give -infinity and inputs at or above 1 give +infinity, so -0.5 and 2.0
  // saturate like the end points.
  EXPECT_EQ(truncnorm::normal_ppf(0.0), -kInf);
  EXPECT_EQ(truncnorm::normal_ppf(-0.5), -kInf);
  EXPECT_EQ(truncnorm::normal_ppf(1.0), kInf);
  EXPECT_EQ(truncnorm::normal_ppf(2.0), kInf);
}

// log_diff_cdf returns the log of Phi(b) - Phi(a) as a result that may instead hold an error, so
// each case first asserts that a value came back.
TEST(LogDiffCdfTest, MatchesNdtrDifference) {
  struct Case {
    double a;
    double b;
    double mass;
  };
  const Case cases[] = {
      {-1.0, 1.0, 0.6826894921370859},
      {-4.0, 4.0, 0.9999366575163338},  // series branch: o < 0.0005
      {0.5, 3.0, 0.3071876406943568},
      {2.0, 5.0, 0.022749845296607285},
      {-7.0, -6.0, 9.853078324938088e-10},
      {-0.2, 0.2, 0.15851941887820603},
      {1.0, 1.5, 0.09184805266259899},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << ", " << c.b);
    const auto got = truncnorm::log_diff_cdf(c.a, c.b);
    ASSERT_TRUE(got.has_value());
    // The mass is a difference of two CDF values, each off by up to kCdfTolerance, hence twice the
    // tolerance.
    EXPECT_NEAR(std::exp(*got), c.mass, 2 * kCdfTolerance);
  }
}

TEST(LogDiffCdfTest, ExactBranches) {
  // Both bounds saturate, so the mass is exactly 1 and its log is exactly 0.
  EXPECT_EQ(truncnorm::log_diff_cdf(-1e9, 1e9).value(), 0.0);
  // Phi(0) is exactly 0.5 and Phi(1e9) is exactly 1, so the result must equal log(0.5) bit for
  // bit.
  EXPECT_EQ(truncnorm::log_diff_cdf(0.0, 1e9).value(), std::log(0.5));
  // Nearly equal bounds: the mass is too small for q - p to keep its digits
  // relative to q; the log1p branch still gives about phi(1) * 1e-13.
  const auto tiny = truncnorm::log_diff_cdf(1.0, 1.0 + 1e-13);
  ASSERT_TRUE(tiny.has_value());
  // 0.24197... is the standard normal density at 1; the mass of a 1e-13-wide interval there should
  // be within 5% of density times width.
  EXPECT_NEAR(std::exp(*tiny) / (0.24197072451914337 * 1e-13), 1.0, 0.05);
}

TEST(LogDiffCdfTest, Errors) {
  struct Case {
    double a;
    double b;
    TruncNormError expected;
    const char* text;
  };
  const Case cases[] = {
      {1.5, 1.0, TruncNormError::invalid_bounds(1.5, 1.0), "InvalidBounds(1.5, 1.0)"},
      // Its bound check is a > b, so equal bounds reach the mass check.
      {2.0, 2.0, TruncNormError::tiny_probability_mass(2.0, 2.0), "TinyProbabilityMass(2.0, 2.0)"},
      // Both ends past the saturation point: the standardized bounds are reported.
      {9.0, 10.0, TruncNormError::tiny_probability_mass(9.0, 10.0),
       "TinyProbabilityMass(9.0, 10.0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = truncnorm::log_diff_cdf(c.a, c.b);
    ASSERT_FALSE(got.has_value());
    // The error value must compare equal to the one the factory function builds, and its debug
    // string must print bounds with at least one decimal, as in 2.0.
    EXPECT_EQ(got.error(), c.expected);
    EXPECT_EQ(got.error().debug_string(), c.text);
  }
}

// Each case hits exactly one check; earlier checks win over later ones, as the NaN-bounds row with
// scale 0 shows.
TEST(RvsTest, ErrorsInCheckOrder) {
  struct Case {
    double a;
    double b;
    double scale;
    TruncNormError::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      // The scale is checked before the bounds, even NaN ones.
      {kNaN, kNaN, 0.0, TruncNormError::Kind::InvalidScale, "InvalidScale(0.0)"},
      {0.0, 1.0, -1.0, TruncNormError::Kind::InvalidScale, "InvalidScale(-1.0)"},
      {0.0, 1.0, kInf, TruncNormError::Kind::InvalidScale, "InvalidScale(inf)"},
      {0.0, 1.0, kNaN, TruncNormError::Kind::InvalidScale, "InvalidScale(NaN)"},
      {kNaN, 1.0, 1.0, TruncNormError::Kind::NanBounds, "NanBounds(NaN, 1.0)"},
      {1.0, 1.0, 1.0, TruncNormError::Kind::InvalidBounds, "InvalidBounds(1.0, 1.0)"},
      {2.0, 1.0, 1.0, TruncNormError::Kind::InvalidBounds, "InvalidBounds(2.0, 1.0)"},
      // Phi is exactly 1 from about 8.485 on: the cumulative values are reported.
      {9.0, 10.0, 1.0, TruncNormError::Kind::TinyProbabilityMass, "TinyProbabilityMass(1.0, 1.0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(3);
    // The copy is taken before the call, so comparing next outputs shows whether the refused call
    // drew anything from the generator.
    ChaCha12Rng untouched = rng;
    const auto got = truncnorm::rvs(c.a, c.b, 0.0, c.scale, rng);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().debug_string(), c.text);
    EXPECT_EQ(rng.next_u64(), untouched.next_u64()) << "a refused draw must not consume output";
  }
  // Positive subnormal scales pass the check.
  ChaCha12Rng rng;
  // 4.9e-324 is the smallest positive subnormal double, so the scale check must accept any value
  // above zero.
  EXPECT_TRUE(truncnorm::rvs(-1.0, 1.0, 0.0, 4.9e-324, rng).has_value());
}

// Each draw uses exactly one uniform in [Phi(a), Phi(b)) and maps it to loc + scale * ppf(u); the
// replay generator repeats this arithmetic, and ASSERT_EQ demands the identical double.
TEST(RvsTest, OneUniformDrawInvertedAtPhi) {
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(42);
  ChaCha12Rng replay = rng;
  for (int i = 0; i < 100; ++i) {
    const double got = truncnorm::rvs(-1.0, 2.0, 0.5, 0.3, rng).value();
    const double u = replay.uniform_f64(truncnorm::normal_cdf(-1.0), truncnorm::normal_cdf(2.0));
    ASSERT_EQ(got, 0.5 + 0.3 * truncnorm::normal_ppf(u));
  }
}

// The bounds -1 and 2 are in scale units around loc, so draws must fall in [0.5 - 0.3, 0.5 + 0.6]
// = [0.2, 1.1].
TEST(RvsTest, FollowsTheTruncatedNormal) {
  // scipy.stats.truncnorm(a=-1, b=2, loc=0.5, scale=0.3).cdf at a few points.
  struct Case {
    double x;
    double cdf;
  };
  const Case cases[] = {
      {0.3, 0.11463217812189058},
      {0.5, 0.4169887514289859},
      {0.7, 0.7193453247360809},
      {0.9, 0.9163675321132491},
  };
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(7);
  constexpr int kDraws = 40000;
  std::vector<double> draws(kDraws);
  for (double& d : draws) {
    d = truncnorm::rvs(-1.0, 2.0, 0.5, 0.3, rng).value();
    // The 1e-9 slack absorbs rounding at the interval ends.
    ASSERT_GE(d, 0.5 - 0.3 - 1e-9);
    ASSERT_LE(d, 0.5 + 0.6 + 1e-9);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    double below = 0;
    // This counts the empirical CDF at c.x.
    for (double d : draws) below += d <= c.x ? 1 : 0;
    // Four standard errors of an empirical CDF at 40000 draws.
    EXPECT_NEAR(below / kDraws, c.cdf, 0.01);
  }
}

// ---- kernel sets ------------------------------------------------------------

TEST(TruncNormDistributionsTest, LogPdfMatchesScipy) {
  struct Case {
    double mu, sigma, low, high, x, log_pdf, mass;
  };
  const Case cases[] = {
      {0.5, 0.2, 0.0, 1.0, 0.3, 0.20299647429333256, 0.9875806693484477},
      {0.5, 0.2, 0.0, 1.0, 1.0, -2.4220035257066668, 0.9875806693484477},
      {0.9, 1.0, 0.0, 1.0, 0.05, -0.24671127752943955, 0.3557677119302695},
      {-0.5, 0.4, 0.0, 1.0, 0.2, 0.7145651167086128, 0.10556135638165454},  // mean outside
      {3.0, 2.0, -1.0, 4.0, -0.5, -2.740934401426043, 0.6687123293258339},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mu << " " << c.sigma << " " << c.x);
    // The set is built with one kernel: the vectors hold per-kernel means and scales, and low and
    // high are shared by all kernels.
    TruncNormDistributions set({c.mu}, {c.sigma}, c.low, c.high);
    // The normaliser's relative error is the mass's absolute error over the mass.
    EXPECT_NEAR(set.log_pdf(0, c.x), c.log_pdf, 2 * kCdfTolerance / c.mass);
    std::vector<double> acc{1.0};
    ASSERT_TRUE(set.add_log_pdf(c.x, acc));
    // add_log_pdf adds each kernel's log density to the matching accumulator entry and returns
    // true for x inside the interval; the sum must match log_pdf exactly.
    EXPECT_EQ(acc[0], 1.0 + set.log_pdf(0, c.x));
  }
}

TEST(TruncNormDistributionsTest, NarrowKernelsUseTheSameNormaliser) {
  // Kernels far from both ends take a shortcut; it must agree bit for bit
  // with the general formula, as must kernels just inside the shortcut's edge.
  struct Case {
    double mean, scale;
  };
  // The pair 0.0589 and 0.0590 straddles the shortcut's edge for mean 0.5; the cases near 0.05 and
  // 0.94 sit close to one end.
  const Case cases[] = {{0.5, 0.01}, {0.5, 0.0589}, {0.5, 0.0590}, {0.05, 0.001}, {0.94, 0.007}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mean << " " << c.scale);
    TruncNormDistributions set({c.mean}, {c.scale}, 0.0, 1.0);
    const double mass = truncnorm::log_diff_cdf((0.0 - c.mean) / c.scale, (1.0 - c.mean) / c.scale).value();
    // The normaliser is log(1/sqrt(2π)) - log(scale) - log(mass); exact equality forbids any
    // reordering of this arithmetic in the shortcut.
    EXPECT_EQ(set.log_normalizers()[0], truncnorm::kLogInvSqrt2Pi - std::log(c.scale) - mass);
  }
}

TEST(TruncNormDistributionsTest, OutsideTheIntervalHasNoDensity) {
  TruncNormDistributions set({0.5, 0.1}, {0.2, 0.3}, 0.0, 1.0);
  EXPECT_EQ(set.log_pdf(0, -0.01), -kInf);
  EXPECT_EQ(set.log_pdf(1, 1.01), -kInf);
  std::vector<double> acc{0.0, 0.0};
  // x = 1.5 lies outside [0, 1], so add_log_pdf returns false and must leave every accumulator
  // entry unchanged.
  EXPECT_FALSE(set.add_log_pdf(1.5, acc));
  EXPECT_EQ(acc, (std::vector<double>{0.0, 0.0}));
}

TEST(TruncLogNormDistributionsTest, LogPdfMatchesScipy) {
  struct Case {
    double mu, sigma, low, high, x, log_pdf, mass;
  };
  const Case cases[] = {
      {2.302585092994046, 1.0, 1.0, 100.0, 5.0, -2.7470705875104002, 0.9786978013165997},
      {0.0, 0.5, 0.5, 4.0, 1.0, -0.1362941938972847, 0.914390863135992},
      {1.0986122886681098, 0.3, 1.0, 100.0, 50.0, -47.600640626118064, 0.9998748930809035},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    TruncLogNormDistributions set({c.mu}, {c.sigma}, c.low, c.high);
    EXPECT_NEAR(set.log_pdf(0, c.x), c.log_pdf, 2 * kCdfTolerance / c.mass);
  }
  // Zero and negative values have no density even when low <= x would allow it.
  TruncLogNormDistributions wide({0.0}, {1.0}, -1.0, 10.0);
  // A zero or negative x has no logarithm, so it gets -infinity even though low = -1 admits it.
  EXPECT_EQ(wide.log_pdf(0, 0.0), -kInf);
  EXPECT_EQ(wide.log_pdf(0, -0.5), -kInf);
}

TEST(DiscreteTruncNormDistributionsTest, CellMassesMatchScipy) {
  struct Case {
    double mu, sigma, low, high, step, x, log_pmf, mass;
  };
  const Case cases[] = {
      {3.2, 1.5, 0.0, 10.0, 1.0, 3.0, -1.3347615858239847, 0.9835484011731941},   // [2.5, 3.5]
      {3.2, 1.5, 0.0, 10.0, 1.0, 0.0, -3.9216952239483898, 0.9835484011731941},   // [0, 0.5]
      {3.2, 1.5, 0.0, 10.0, 1.0, 10.0, -11.453014654141155, 0.9835484011731941},  // [9.5, 10]
      {0.3, 0.25, 0.0, 1.0, 0.25, 0.5, -1.1291178386279124, 0.8823751994478638},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << " step " << c.step);
    DiscreteTruncNormDistributions set({c.mu}, {c.sigma}, c.low, c.high, c.step);
    // Each grid value owns a cell half a step to either side, clipped at low and high: x = 0 owns
    // [0, 0.5], not [-0.5, 0.5]. The comparison is made on probabilities, hence exp on both sides.
    EXPECT_NEAR(std::exp(set.log_pdf(0, c.x)), std::exp(c.log_pmf), 3 * kCdfTolerance / c.mass);
  }
}

TEST(DiscreteTruncLogNormDistributionsTest, CellMassesMatchScipy) {
  struct Case {
    double mu, sigma, low, high, step, x, log_pmf, mass;
  };
  const Case cases[] = {
      {2.995732273553991, 1.0, 1.0, 100.0, 1.0, 20.0, -3.8578595446597146, 0.9448707560604789},
      {2.995732273553991, 1.0, 1.0, 100.0, 1.0, 1.0, -5.619613861271044, 0.9448707560604789},
      {2.995732273553991, 1.0, 1.0, 100.0, 1.0, 100.0, -7.449156542656231, 0.9448707560604789},
      {1.0, 0.7, 2.0, 10.0, 2.0, 6.0, -1.8171170062801787, 0.6380540745270986},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << " step " << c.step);
    DiscreteTruncLogNormDistributions set({c.mu}, {c.sigma}, c.low, c.high, c.step);
    EXPECT_NEAR(std::exp(set.log_pdf(0, c.x)), std::exp(c.log_pmf), 3 * kCdfTolerance / c.mass);
  }
  // On a log-scale grid, zero and negative values have no density.
  DiscreteTruncLogNormDistributions set({1.0}, {1.0}, 1.0, 10.0, 1.0);
  EXPECT_EQ(set.log_pdf(0, 0.0), -kInf);
  std::vector<double> acc{0.0};
  // -1 is below low, so add_log_pdf returns false.
  EXPECT_FALSE(set.add_log_pdf(-1.0, acc));
}

TEST(DiscreteKernelsTest, GridMassesSumToOne) {
  // Every kernel with a finite normaliser is a distribution over the grid.
  DiscreteTruncNormDistributions linear({0.0, 3.2, 9.9, 12.0, -4.0}, {1.0, 1.5, 0.2, 3.0, 2.0}, 0.0,
                                        10.0, 1.0);
  for (std::size_t k = 0; k < linear.size(); ++k) {
    SCOPED_TRACE(k);
    double total = 0;
    // The half-step cells of 0, 1, ..., 10 tile [0, 10] without gaps or overlaps.
    for (int x = 0; x <= 10; ++x) total += std::exp(linear.log_pdf(k, x));
    EXPECT_NEAR(total, 1.0, 1e-12);
  }
  DiscreteTruncLogNormDistributions logged({0.0, 2.0, 4.5}, {0.5, 1.0, 0.3}, 1.0, 99.0, 2.0);
  for (std::size_t k = 0; k < logged.size(); ++k) {
    SCOPED_TRACE(k);
    double total = 0;
    // With step 2 from 1, the points 1, 3, ..., 99 own cells that tile [1, 99].
    for (int x = 1; x <= 99; x += 2) total += std::exp(logged.log_pdf(k, x));
    EXPECT_NEAR(total, 1.0, 1e-12);
  }
}

TEST(KernelSetsTest, UnusableScalesGiveNoDensity) {
  // A zero, negative or non-finite bandwidth would otherwise turn into an
  // infinite normaliser and NaN densities at the mean.
  const std::vector<double> bad_scales{0.0, -1.0, kInf, kNaN};
  for (double scale : bad_scales) {
    SCOPED_TRACE(scale);
    TruncNormDistributions continuous({0.5}, {scale}, 0.0, 1.0);
    TruncLogNormDistributions logged({0.0}, {scale}, 0.5, 2.0);
    DiscreteTruncNormDistributions grid({5.0}, {scale}, 0.0, 10.0, 1.0);
    DiscreteTruncLogNormDistributions log_grid({1.0}, {scale}, 1.0, 10.0, 1.0);
    for (double x : {0.5, 1.0}) {
      EXPECT_EQ(continuous.log_pdf(0, x), -kInf);
      EXPECT_EQ(logged.log_pdf(0, x), -kInf);
      std::vector<double> acc{0.0};
      // x lies inside the interval, so the call reports success, but the kernel adds -infinity
      // instead of NaN.
      ASSERT_TRUE(continuous.add_log_pdf(x, acc));
      EXPECT_EQ(acc[0], -kInf);
    }
    for (double x : {1.0, 5.0}) {
      EXPECT_EQ(grid.log_pdf(0, x), -kInf);
      EXPECT_EQ(log_grid.log_pdf(0, x), -kInf);
    }
    ChaCha12Rng rng;
    // Sampling reports the bad scale as InvalidScale instead of producing a value.
    EXPECT_EQ(continuous.sample(0, rng).error().kind, TruncNormError::Kind::InvalidScale);
  }
}

TEST(KernelSetsTest, NoMassInsideGivesNoDensityAndAFailedDraw) {
  TruncNormDistributions far({100.0}, {1.0}, 0.0, 1.0);
  // The standardized bounds are -100 and -99, where Phi saturates at 0, so the mass is 0 and the
  // log normaliser is -infinity.
  EXPECT_EQ(far.log_normalizers()[0], -kInf);
  EXPECT_EQ(far.log_pdf(0, 0.5), -kInf);
  ChaCha12Rng rng;
  const auto drawn = far.sample(0, rng);
  ASSERT_FALSE(drawn.has_value());
  EXPECT_EQ(drawn.error().kind, TruncNormError::Kind::TinyProbabilityMass);
}

TEST(KernelSetsTest, ContinuousDrawsStayInsideTheInterval) {
  // A sliver of a far tail: the two approximations (Phi and its inverse) do not
  // invert each other there, so raw draws land outside [low, high].
  const double low = 5.0;
  const double high = 5.0000001;
  ChaCha12Rng raw_rng = ChaCha12Rng::seed_from_u64(1);
  int raw_outside = 0;
  // The raw draws use a generator seeded like the one at 400, so they reproduce the same uniforms
  // before any clamping.
  for (int i = 0; i < 200; ++i) {
    const double y = truncnorm::rvs(low, high, 0.0, 1.0, raw_rng).value();
    raw_outside += (y < low || y > high) ? 1 : 0;
  }
  // If the approximations ever agreed here, the check below would pass without testing the clamp
  // at all.
  ASSERT_GT(raw_outside, 0) << "the case no longer exercises the clamp";
  TruncNormDistributions set({0.0}, {1.0}, low, high);
  TruncLogNormDistributions logged({0.0}, {1.0}, std::exp(low), std::exp(high));
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(1);
  for (int i = 0; i < 200; ++i) {
    // Both sets take turns drawing from one generator, so each sample is still a fresh draw.
    const double x = set.sample(0, rng).value();
    EXPECT_TRUE(low <= x && x <= high) << x;
    const double y = logged.sample(0, rng).value();
    EXPECT_TRUE(std::exp(low) <= y && y <= std::exp(high)) << y;
  }
}

TEST(KernelSetsTest, DiscreteDrawsLandOnTheGrid) {
  // With step 0.5, [0, 10] holds 21 grid points, indexed in hits by x * 2.
  DiscreteTruncNormDistributions grid({2.6, 0.0, 10.0}, {1.0, 5.0, 0.1}, 0.0, 10.0, 0.5);
  DiscreteTruncLogNormDistributions log_grid({1.0, 3.0}, {0.8, 2.0}, 1.0, 31.0, 3.0);
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(11);
  std::vector<int> hits(21, 0);
  for (int i = 0; i < 3000; ++i) {
    for (std::size_t k = 0; k < grid.size(); ++k) {
      const double x = grid.sample(k, rng).value();
      ASSERT_TRUE(0.0 <= x && x <= 10.0) << x;
      // fmod must give exactly 0, so draws must be snapped to exact multiples of the step.
      ASSERT_EQ(std::fmod(x, 0.5), 0.0) << x;
      ++hits[static_cast<int>(x * 2)];
    }
    for (std::size_t k = 0; k < log_grid.size(); ++k) {
      const double x = log_grid.sample(k, rng).value();
      ASSERT_TRUE(1.0 <= x && x <= 31.0) << x;
      // The log grid's points are 1, 4, ..., 31, stepping by 3 from low.
      ASSERT_EQ(std::fmod(x - 1.0, 3.0), 0.0) << x;
    }
  }
  // The end points are reachable (the draw interval is widened by half a step).
  EXPECT_GT(hits.front(), 0);
  // The kernels with means 0 and 10 put most of their mass at the two ends.
  EXPECT_GT(hits.back(), 0);
}

}  // namespace
}  // namespace volmera
