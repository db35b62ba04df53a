/*
 * Tests SearchSpaceTransform, which turns a named map of float and int distributions into a vector
 * of unit-cube coordinates and back. make sorts the names by bytes and checks each distribution.
 * It widens stepped domains by half a step, taking logarithms where asked, to get each dimension's
 * encoded bounds. transform places a name-to-value map within those bounds scaled to [0, 1].
 * untransform maps a coordinate vector back to values snapped to each domain's grid and kept
 * inside it. Every test builds its transform through make first, since transform and untransform
 * are only reachable when make succeeds.
 */
#include "support/error_matchers.hpp"
#include "volmera/core/transform.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace volmera {
namespace {

using F = Distribution::Float;
using I = Distribution::Int;

TEST(SearchSpaceTransformTest, OrdersNamesAndComputesBounds) {
  // The space is given out of name order, "b" before "a", so the checks below show that index 0
  // belongs to "a" once make has sorted the names.
  auto t = SearchSpaceTransform::make({{"b", Distribution::make_float(0, 1)}, {"a", Distribution::make_int(1, 3)}});
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  EXPECT_EQ(t->names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t->distributions()[0], Distribution::make_int(1, 3));
  // An int domain is widened by half its step on each side: 1..3 with step 1 becomes 0.5..3.5,
  // while the unstepped float keeps 0..1. unit_bounds is [0, 1] for every dimension, whatever the
  // encoded bounds are.
  EXPECT_EQ(t->bounds(), (std::vector<std::pair<double, double>>{{0.5, 3.5}, {0.0, 1.0}}));
  EXPECT_EQ(t->unit_bounds(), (std::vector<std::pair<double, double>>{{0.0, 1.0}, {0.0, 1.0}}));
}

TEST(SearchSpaceTransformTest, NamesSortByBytes) {
  // Upper case sorts before lower case, and a byte above 0x7f after both.
  auto t = SearchSpaceTransform::make(
      {{"\xc3\xa9", Distribution::make_float(0, 1)}, {"b", Distribution::make_float(0, 1)},
       {"B", Distribution::make_float(0, 1)}});
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->names(), (std::vector<std::string>{"B", "b", "\xc3\xa9"}));
}

TEST(SearchSpaceTransformTest, EncodedBoundsPerKind) {
  struct Case {
    const char* label;
    Distribution distribution;
    double lo;
    double hi;
  };
  // Each expected pair is the domain widened by half a step where there is one, then logged where
  // log is set. For "float step", 0..1 with step 0.25 widens by 0.125 to -0.125..1.125. For "int
  // step", 0..4 with step 2 widens by 1 to -1..5.
  const Case cases[] = {
      {"float", F{-2, 3, std::nullopt, false}, -2, 3},
      {"float log", F{1, 100, std::nullopt, true}, 0, std::log(100.0)},
      {"float step", F{0, 1, 0.25, false}, -0.125, 1.125},
      // The half step is applied after the logarithm.
      {"float step log", F{1, 3, 1.0, true}, -0.5, std::log(3.0) + 0.5},
      {"int step", I{0, 4, 2, false}, -1, 5},
      // The logarithm is taken after widening.
      {"int log", I{1, 8, 1, true}, std::log(0.5), std::log(8.5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto t = SearchSpaceTransform::make({{"x", c.distribution}});
    ASSERT_TRUE(t.has_value()) << t.error().to_string();
    // EXPECT_DOUBLE_EQ allows a few units in the last place, so the logarithm cases need not match
    // std::log bit for bit.
    EXPECT_DOUBLE_EQ(t->bounds()[0].first, c.lo);
    EXPECT_DOUBLE_EQ(t->bounds()[0].second, c.hi);
  }
}

TEST(SearchSpaceTransformTest, RefusesUnsupportedSpaces) {
  struct Case {
    const char* label;
    SearchSpace space;
    std::string message;
  };
  // Every refusal has ErrorKind::UnsupportedSearchSpace and an exact message. In the categorical
  // cases the reported name is the first categorical in sorted order ("c" before "z"), not the
  // first one written. The log int messages print the widened low: 1 - 2/2 = 0, and 2 - 5/2 =
  // -0.5.
  const Case cases[] = {
      {"empty", {}, "Cannot transform an empty search space"},
      {"categorical named",
       {{"y", Distribution::make_categorical(3)}, {"x", Distribution::make_float(0, 1)}},
       "Categorical distribution is not supported: y"},
      {"first categorical in name order",
       {{"z", Distribution::make_categorical(2)}, {"c", Distribution::make_categorical(3)}},
       "Categorical distribution is not supported: c"},
      // ln(1 - 1) would be -inf: a step of twice the lower bound leaves no
      // positive widened bound.
      {"log int widened to zero",
       {{"n", Distribution::make_int(1, 9, 2, true)}},
       "Log-scaled parameter 'n' cannot be transformed: its lower bound widened by half a step (0) is not "
       "positive in Int { low: 1, high: 9, step: 2, log: true }"},
      {"log int widened below zero",
       {{"n", Distribution::make_int(2, 12, 5, true)}},
       "Log-scaled parameter 'n' cannot be transformed: its lower bound widened by half a step (-0.5) is not "
       "positive in Int { low: 2, high: 12, step: 5, log: true }"},
      {"reversed bounds",
       {{"x", Distribution::make_float(1, 0)}},
       "Parameter 'x' cannot be transformed: Float { low: 1.0, high: 0.0, step: None, log: false } does not give "
       "a finite, ordered interval"},
      {"log of zero",
       {{"x", Distribution::make_float(0, 1, std::nullopt, true)}},
       "Parameter 'x' cannot be transformed: Float { low: 0.0, high: 1.0, step: None, log: true } does not give "
       "a finite, ordered interval"},
      {"infinite bound",
       {{"x", Distribution::make_float(0, std::numeric_limits<double>::infinity())}},
       "Parameter 'x' cannot be transformed: Float { low: 0.0, high: inf, step: None, log: false } does not give "
       "a finite, ordered interval"},
      {"NaN bound",
       {{"x", Distribution::make_float(std::nan(""), 1)}},
       "Parameter 'x' cannot be transformed: Float { low: NaN, high: 1.0, step: None, log: false } does not give "
       "a finite, ordered interval"},
      {"zero int step",
       {{"k", Distribution::make_int(0, 4, 0)}},
       "Parameter 'k' cannot be transformed: Int { low: 0, high: 4, step: 0, log: false } does not give a finite, "
       "ordered interval"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto t = SearchSpaceTransform::make(c.space);
    ASSERT_ERROR(t, ErrorKind::UnsupportedSearchSpace, c.message);
    // The error location must be the transform source, not this test file.
    EXPECT_STREQ(t.error().location().file, "volmera_core/src/transform");
  }
}

TEST(SearchSpaceTransformTest, LogIntWithSmallStepIsAccepted) {
  // Step 1 widens 1 to 0.5, still positive.
  auto t = SearchSpaceTransform::make({{"n", Distribution::make_int(1, 9, 1, true)}});
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(std::isfinite(t->bounds()[0].first));
}

TEST(SearchSpaceTransformTest, TransformEncodes) {
  struct Case {
    const char* label;
    Distribution distribution;
    double value;
    double expected;
  };
  // Expected values are positions within the encoded bounds. For "log midpoint", ln(10) / ln(100)
  // = 0.5. For "int step", the bounds are -1..5, so 2 sits at (2 + 1) / 6 = 0.5. A single-valued
  // domain gives 0.5: int 5..5 widens to 4.5..5.5 with 5 in the middle, and the zero-width float
  // 2..2 also gives 0.5.
  const Case cases[] = {
      {"log midpoint", F{1, 100, std::nullopt, true}, 10, 0.5},
      {"single int", I{5, 5, 1, false}, 5, 0.5},
      {"single float", F{2, 2, std::nullopt, false}, 2, 0.5},
      {"float low", F{0, 4, std::nullopt, false}, 0, 0.0},
      {"int step", I{0, 4, 2, false}, 2, 0.5},
      // Not clamped: outside the domain gives outside [0, 1].
      {"outside", F{0, 1, std::nullopt, false}, 2, 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto t = SearchSpaceTransform::make({{"x", c.distribution}});
    ASSERT_TRUE(t.has_value());
    // The extra "unrelated" key is ignored: transform reads only the names the search space holds,
    // so the result has exactly one coordinate.
    auto encoded = t->transform({{"x", c.value}, {"unrelated", 7.0}});
    ASSERT_TRUE(encoded.has_value());
    ASSERT_EQ(encoded->size(), 1u);
    EXPECT_DOUBLE_EQ((*encoded)[0], c.expected);
  }
}

TEST(SearchSpaceTransformTest, TransformNeedsEveryParameter) {
  auto t = SearchSpaceTransform::make({{"a", Distribution::make_float(0, 1)}, {"b", Distribution::make_float(0, 1)}});
  ASSERT_TRUE(t.has_value());
  // A missing name is an error of kind Unexpected that names the parameter; no default value is
  // filled in.
  auto encoded = t->transform({{"a", 0.5}});
  ASSERT_ERROR(encoded, ErrorKind::Unexpected, "Parameter configuration is missing: b");
}

TEST(SearchSpaceTransformTest, UntransformDecodes) {
  struct Case {
    const char* label;
    Distribution distribution;
    double encoded;
    double expected;
  };
  const double below_one = std::nextafter(1.0, 0.0);
  // Snapping example for "float step grid": the bounds are -0.125..1.125, so 0.45 maps to -0.125 +
  // 0.45 * 1.25 = 0.4375. That is 1.75 steps of 0.25 above 0, which rounds to 2 steps, giving 0.5.
  // Coordinates outside [0, 1] are clamped: 7.0 gives the top value and -3.0 gives low. A stepped
  // float does reach its upper bound when that bound is on the grid.
  const Case cases[] = {
      // An unstepped float never reaches its upper bound.
      {"float top", F{0, 1, std::nullopt, false}, 1.0, below_one},
      {"float beyond", F{0, 1, std::nullopt, false}, 7.0, below_one},
      {"float below", F{0, 1, std::nullopt, false}, -3.0, 0.0},
      {"float step top", F{0, 1, 0.5, false}, 1.0, 1.0},
      {"float step grid", F{0, 1, 0.25, false}, 0.45, 0.5},
      // y = 3.2, 1.6 steps round to 2: value 4.
      {"int step", I{0, 4, 2, false}, 0.7, 4.0},
      // y = 2.5 rounds half to even.
      {"int half to even", I{0, 4, 1, false}, 0.6, 2.0},
      {"int beyond", I{0, 4, 1, false}, 5.0, 4.0},
      {"int log", I{1, 100, 1, true}, 1.0, 100.0},
      {"float log top", F{1, 100, std::nullopt, true}, 1.0, std::nextafter(100.0, 0.0)},
      // Below zero, the largest float under 0 is the negative denormal.
      {"float top zero", F{-1, 0, std::nullopt, false}, 1.0, -5e-324},
      {"single float", F{2, 2, std::nullopt, false}, 0.9, 2.0},
      {"single log float", F{3, 3, std::nullopt, true}, 0.3, 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto t = SearchSpaceTransform::make({{"x", c.distribution}});
    ASSERT_TRUE(t.has_value());
    const std::vector<double> encoded{c.encoded};
    auto params = t->untransform(encoded);
    ASSERT_TRUE(params.has_value());
    // Exact equality, not a near match: decoded values must equal the expected doubles bit for
    // bit, including the nextafter results.
    EXPECT_EQ(params->at("x"), c.expected);
  }
}

TEST(SearchSpaceTransformTest, UntransformKeepsDecodedValuesInTheDomain) {
  // A single-valued stepped log float: exp of the widened interval's points
  // must not leave [low, high].
  auto t = SearchSpaceTransform::make({{"x", Distribution::make_float(2, 2.5, 1.0, true)}});
  ASSERT_TRUE(t.has_value());
  // Coordinates below 0, at both ends and above 1 must all decode into [2, 2.5].
  for (double v : {-1.0, 0.0, 0.5, 1.0, 2.0}) {
    const std::vector<double> encoded{v};
    auto params = t->untransform(encoded);
    ASSERT_TRUE(params.has_value());
    EXPECT_GE(params->at("x"), 2.0);
    EXPECT_LE(params->at("x"), 2.5);
  }
}

TEST(SearchSpaceTransformTest, DomainsWiderThanTheLargestFloatStayInTheUnitCube) {
  constexpr double kMax = std::numeric_limits<double>::max();
  // The width 1e300 - (-max) overflows a double, yet make accepts this domain, and the encodings
  // below stay finite.
  auto t = SearchSpaceTransform::make({{"x", Distribution::make_float(-kMax, 1e300)}});
  ASSERT_TRUE(t.has_value());
  // The two ends map to 0 and 1. The value 0.0 lies max above low in a width of max + 1e300.
  // Halving both terms gives max/2 / (max/2 + 5e299), a ratio that can be written without
  // overflowing.
  for (const auto& [value, unit] : std::vector<std::pair<double, double>>{{-kMax, 0.0}, {1e300, 1.0}, {0.0, kMax / 2 / (kMax / 2 + 5e299)}}) {
    SCOPED_TRACE(value);
    auto encoded = t->transform({{"x", value}});
    ASSERT_TRUE(encoded.has_value());
    EXPECT_DOUBLE_EQ(encoded->at(0), unit);
    auto decoded = t->untransform(*encoded);
    ASSERT_TRUE(decoded.has_value());
    // Back to within a rounding of the width, and inside the domain.
    EXPECT_NEAR(decoded->at("x") / 4, value / 4, (kMax / 2) * 1e-15);
    EXPECT_GE(decoded->at("x"), -kMax);
    EXPECT_LE(decoded->at("x"), 1e300);
  }
}

TEST(SearchSpaceTransformTest, UntransformKeepsNaN) {
  auto t = SearchSpaceTransform::make({{"x", Distribution::make_float(0, 1)}, {"k", Distribution::make_int(0, 3)}});
  ASSERT_TRUE(t.has_value());
  // NaN coordinates decode to NaN for both the float and the int, rather than being clamped or
  // rounded to a grid point.
  const std::vector<double> encoded{std::nan(""), std::nan("")};
  auto params = t->untransform(encoded);
  ASSERT_TRUE(params.has_value());
  EXPECT_TRUE(std::isnan(params->at("x")));
  EXPECT_TRUE(std::isnan(params->at("k")));
}

TEST(SearchSpaceTransformTest, UntransformChecksLength) {
  auto t = SearchSpaceTransform::make({{"a", Distribution::make_float(0, 1)}, {"b", Distribution::make_float(0, 1)}});
  ASSERT_TRUE(t.has_value());
  const std::vector<double> encoded{0.1, 0.2, 0.3};
  auto params = t->untransform(encoded);
  // The vector length must equal the number of parameters; three coordinates for two names are
  // refused before any decoding.
  ASSERT_ERROR(params, ErrorKind::Unexpected, "Expected 2 transformed parameters, got 3");
}

TEST(SearchSpaceTransformTest, RoundTripKeepsGridValues) {
  const SearchSpace space{
      {"i", Distribution::make_int(-7, 20, 3)},
      {"l", Distribution::make_int(1, 1000, 1, true)},
      {"s", Distribution::make_float(-1, 2, 0.1)},
      {"f", Distribution::make_float(-5, 5)},
  };
  auto t = SearchSpaceTransform::make(space);
  ASSERT_TRUE(t.has_value());
  for (int k = 0; k < 10; ++k) {
    // Each value is a grid point. i steps by 3 from -7 up to 20; l takes 1 + 97k up to 874, inside
    // 1..1000; s takes multiples of 0.3 from -1 up to 1.7; f runs from -5 to 3.1. Int decodes are
    // checked exactly, and float ones, whose step arithmetic rounds, with EXPECT_DOUBLE_EQ.
    const std::map<std::string, double> params{
        {"i", -7.0 + 3.0 * k}, {"l", 1.0 + 97.0 * k}, {"s", -1.0 + 0.1 * (3 * k)}, {"f", -5.0 + 0.9 * k}};
    auto encoded = t->transform(params);
    ASSERT_TRUE(encoded.has_value());
    for (double e : *encoded) {
      EXPECT_GE(e, 0.0);
      EXPECT_LE(e, 1.0);
    }
    auto back = t->untransform(*encoded);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->at("i"), params.at("i"));
    EXPECT_EQ(back->at("l"), params.at("l"));
    EXPECT_DOUBLE_EQ(back->at("s"), params.at("s"));
    EXPECT_DOUBLE_EQ(back->at("f"), params.at("f"));
  }
}

}  // namespace
}  // namespace volmera
