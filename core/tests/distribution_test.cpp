/*
 * Checks Distribution's debug text, equality, compatibility, single-value detection, step
 * normalisation and range tests for float, int and categorical distributions. Failing checks must
 * return errors of the expected kind whose location names the distribution source. One test draws
 * 50000 random decimal grids from a fixed seed to check that normalisation keeps grids written in
 * decimal and that a second pass changes nothing.
 */
#include "support/error_matchers.hpp"
#include "support/distributions.hpp"
#include "volmera/core/distribution.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>

namespace volmera {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

using test_support::C;
using test_support::F;
using test_support::I;

TEST(DistributionTest, DebugText) {
  struct Case {
    Distribution d;
    const char* expected;
  };
  // Floats print in their shortest form, an absent float step prints as None, and int steps print
  // without Some.
  const Case cases[] = {
      {F(0.0, 1.0, 0.25), "Float { low: 0.0, high: 1.0, step: Some(0.25), log: false }"},
      {F(1e-5, 1e16, std::nullopt, true), "Float { low: 1e-5, high: 1e16, step: None, log: true }"},
      {F(-kInf, kNaN), "Float { low: -inf, high: NaN, step: None, log: false }"},
      {I(0, 2), "Int { low: 0, high: 2, step: 1, log: false }"},
      {I(kI64Min, kI64Max, 3, true),
       "Int { low: -9223372036854775808, high: 9223372036854775807, step: 3, log: true }"},
      {C(3), "Categorical { cardinality: 3 }"},
      {C(18446744073709551615ULL), "Categorical { cardinality: 18446744073709551615 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.d.debug_string(), c.expected);
  }
}

TEST(DistributionTest, Equality) {
  // Equality compares every field with double equality, so signed zeros match, NaN bounds never
  // match, and an absent step differs from a step of 1.0.
  EXPECT_EQ(F(0, 1, 0.5), F(0, 1, 0.5));
  EXPECT_EQ(F(0.0, 1), F(-0.0, 1));
  EXPECT_NE(F(0, 1), F(0, 1, 1.0));
  EXPECT_NE(F(0, 1), F(0, 1, std::nullopt, true));
  EXPECT_NE(F(kNaN, 1), F(kNaN, 1));
  EXPECT_NE(F(0, 1), I(0, 1));
  EXPECT_NE(I(0, 1, 1), I(0, 1, 2));
  EXPECT_EQ(C(2), C(2));
  EXPECT_NE(C(2), C(3));
}

TEST(DistributionTest, CheckCompatibility) {
  struct Case {
    Distribution a;
    Distribution b;
    bool compatible;
  };
  const Case cases[] = {
      // Bounds and steps never matter.
      {F(0, 1), F(5, 9, 2.0), true},
      {F(0, 1, 0.1, true), F(-3, 7, std::nullopt, true), true},
      {F(0, 1), F(0, 1, std::nullopt, true), false},
      {I(0, 10, 1), I(-5, 5, 3), true},
      {I(1, 10, 1, true), I(1, 10, 1, false), false},
      {C(3), C(3), true},
      {C(3), C(4), false},
      {I(0, 1), F(0, 1), false},
      {F(0, 1), I(0, 1), false},
      {C(2), I(0, 1), false},
      {F(0, 1), C(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.debug_string() + " vs " + c.b.debug_string());
    // Compatibility ignores bounds and steps and looks only at the kind, the log flag and, for
    // categoricals, the cardinality.
    const Status s = c.a.check_compatibility(c.b);
    EXPECT_EQ(s.has_value(), c.compatible);
    if (!s) {
      EXPECT_EQ(s.error().kind(), ErrorKind::IncompatibleDistribution);
      // A refusal carries no message, only its kind and location.
      EXPECT_EQ(s.error().message(), "");
      EXPECT_STREQ(s.error().location().file, "volmera_core/src/distribution");
    }
  }
}

TEST(DistributionTest, IsSingleAndSingleValue) {
  struct Case {
    Distribution d;
    std::optional<double> single;  // none when not single
  };
  const Case cases[] = {
      {F(1, 1), 1.0},
      {F(1, 2), std::nullopt},
      {F(2.5, 2.5, 0.5), 2.5},
      {F(1, 1.6, 0.5), std::nullopt},
      // A range of exactly one step holds two grid points, 1 and 1.5.
      {F(1, 1.5, 0.5), std::nullopt},
      // Decimal inputs whose binary range falls a hair short of one step.
      {F(0.8, 0.85, 0.05), std::nullopt},
      // Tiny steps are still steps: 11 grid points.
      {F(0, 1e-13, 1e-14), std::nullopt},
      {F(1, 1.4, 0.5), 1.0},
      {F(0, 0.999999, 1.0), 0.0},
      {I(1, 1), 1.0},
      {I(1, 2, 1), std::nullopt},
      {I(1, 2, 5), 1.0},
      {I(1, 2, 5, true), std::nullopt},
      {I(3, 3, 1, true), 3.0},
      {I(-9007199254740993, -9007199254740993), -9007199254740992.0},
      // The range is computed without overflow.
      {I(kI64Min, kI64Max, kI64Max), std::nullopt},
      {C(1), 0.0},
      {C(2), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.debug_string());
    EXPECT_EQ(c.d.is_single(), c.single.has_value());
    const Result<double> v = c.d.single_value();
    if (c.single) {
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(*v, *c.single);
    } else {
      // A non-single distribution yields an Unexpected error whose message ends with its debug
      // text.
      ASSERT_ERROR_KIND(v, ErrorKind::Unexpected);
      EXPECT_EQ(v.error().message(),
                "Cannot get single value from non-single distribution: " + c.d.debug_string());
      EXPECT_STREQ(v.error().location().file, "volmera_core/src/distribution");
    }
  }
}

TEST(DistributionTest, NormalizeStep) {
  struct Case {
    Distribution d;
    Distribution expected;
  };
  const Case cases[] = {
      {F(0, 1, 0.3), F(0, 0.8999999999999999, 0.3)},
      {F(0, 0.9, 0.3), F(0, 0.9, 0.3)},
      {F(0, 1, 0.1), F(0, 1, 0.1)},
      // The top grid point of decimal inputs survives binary rounding.
      {F(0.8, 0.85, 0.05), F(0.8, 0.85, 0.05)},
      {F(-1.3, 2.7, 0.2), F(-1.3, 2.7, 0.2)},
      {F(1000.1, 1000.7, 0.1), F(1000.1, 1000.7, 0.1)},
      {F(2.5, 2.574, 0.05), F(2.5, 2.55, 0.05)},
      // Off-grid highs snap down, never up, even when just below a grid point.
      {F(0, 0.99, 0.5), F(0, 0.5, 0.5)},
      {F(0, 0.4, 0.5), F(0, 0.0, 0.5)},
      {F(0, 1e-13, 1e-14, true), F(0, 1e-13, 1e-14, true)},
      // Outside the data model, or without a step: unchanged.
      {F(0, 1), F(0, 1)},
      {F(2, 1, 0.3), F(2, 1, 0.3)},
      {F(0, 1, 0.0), F(0, 1, 0.0)},
      {F(0, 1, -0.3), F(0, 1, -0.3)},
      {F(0, kInf, 0.3), F(0, kInf, 0.3)},
      {I(0, 10, 3), I(0, 9, 3)},
      {I(0, 10, 1), I(0, 10, 1)},
      {I(5, 2, 3), I(5, 2, 3)},
      {I(0, 10, 0), I(0, 10, 0)},
      {I(-7, 7, 4, true), I(-7, 5, 4, true)},
      {I(kI64Min, kI64Max, 10), I(kI64Min, kI64Max - 5, 10)},
      {I(kI64Min, kI64Max, kI64Max), I(kI64Min, kI64Max - 1, kI64Max)},
      {C(4), C(4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.debug_string());
    EXPECT_EQ(c.d.normalize_step().debug_string(), c.expected.debug_string());
    EXPECT_EQ(c.d.normalize_step(), c.expected);
  }
  // NaN fields never compare equal, so check the NaN case by its text.
  EXPECT_EQ(F(0, kNaN, 0.3).normalize_step().debug_string(), F(0, kNaN, 0.3).debug_string());
}

// Normalising twice changes nothing, the new high never exceeds the old one,
// and a high written as a decimal multiple of a decimal step is kept.
TEST(DistributionTest, NormalizeStepIsIdempotentAndKeepsDecimalGrids) {
  // A fixed seed keeps the 50000 drawn cases the same on each run.
  std::mt19937_64 gen(7);
  const double steps[] = {0.001, 0.01, 0.05, 0.1, 0.125, 0.2, 0.25, 0.3, 0.5, 0.7, 1.5, 2.5};
  std::uniform_int_distribution<int> step_index(0, std::size(steps) - 1);
  std::uniform_int_distribution<int> low_hundredths(-100000, 100000);
  std::uniform_int_distribution<int> count(1, 2000);
  std::uniform_real_distribution<double> extra(0.0, 40.0);
  for (int i = 0; i < 50000; ++i) {
    const double step = steps[step_index(gen)];
    const int low_h = low_hundredths(gen);
    const double low = low_h / 100.0;
    const int n = count(gen);
    // The decimal text of low + n*step, read the way a user's literal is.
    const long long high_thousandths = 10LL * low_h + std::llround(n * step * 1000.0);
    const double high = high_thousandths / 1000.0;
    const Distribution on_grid = F(low, high, step);
    // A high already on the decimal grid must come back unchanged.
    ASSERT_EQ(on_grid.normalize_step(), on_grid) << on_grid.debug_string();

    const double off = low + extra(gen);
    // An arbitrary high up to 40 above low is normalised once; the new high must lie between low
    // and that high, and a second pass must change nothing.
    const Distribution once = F(low, off, step).normalize_step();
    ASSERT_LE(once.as_float()->high, off);
    ASSERT_GE(once.as_float()->high, low);
    ASSERT_EQ(once.normalize_step(), once) << once.debug_string();
  }
}

TEST(DistributionTest, Contains) {
  struct Case {
    Distribution d;
    double value;
    bool contained;
  };
  // Ints accept any value between their bounds, even non-integers; NaN is never contained;
  // categoricals accept only indices below their cardinality, so infinity, and every value when
  // the cardinality is 0, falls outside.
  const Case cases[] = {
      {F(0, 1, 0.5), 0.3, true},  // the grid plays no part
      {F(0, 1), 0.0, true},
      {F(0, 1), 1.0, true},
      {F(0, 1), 1.0000000000000002, false},
      {F(0, 1), -0.1, false},
      {F(0, 1), kNaN, false},
      {F(-kInf, kInf), kInf, true},
      {I(0, 2), 1.5, true},
      {I(0, 2), 3.0, false},
      {I(0, 2), -1.0, false},
      {I(0, 2), kNaN, false},
      {C(2), 0.0, true},
      {C(2), 1.5, true},  // truncated toward zero
      {C(2), 2.0, false},
      {C(2), -0.5, false},
      {C(2), kNaN, false},
      {C(2), kInf, false},
      {C(0), 0.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.debug_string() + " " + std::to_string(c.value));
    EXPECT_EQ(c.d.contains(c.value), c.contained);
  }
}

}  // namespace
}  // namespace volmera
