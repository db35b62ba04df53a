/*
 * Tests the float text helpers: float_debug and float_plain turn a double into two text forms,
 * parse_float reads decimal text and the words inf, infinity and nan, parse_i64 reads signed
 * 64-bit integers, and the saturating conversions clamp doubles into integer ranges. Table cases
 * fix exact texts at the exponent thresholds and the extreme magnitudes. A randomized loop checks
 * that both rendered forms parse back to the identical bit pattern. The tests share no state and
 * can run in any order.
 */
#include "volmera/core/float_format.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace volmera {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Expected texts cross-checked against Python's repr (debug form, exponent
// written without "+" and padding) and numpy.format_float_positional with
// unique=True, trim='-' (plain form).
TEST(FloatFormatTest, DebugAndPlainForms) {
  // Pairs a value with its expected debug and plain texts; a null plain text marks a plain form
  // too long to write in the table, which is checked after the loop.
  struct Case {
    double value;
    const char* debug;
    const char* plain;
  };
  const Case cases[] = {
      {1.0, "1.0", "1"},
      {-3.0, "-3.0", "-3"},
      {0.5, "0.5", "0.5"},
      {0.1, "0.1", "0.1"},
      {1.0 / 3.0, "0.3333333333333333", "0.3333333333333333"},
      {0.30000000000000004, "0.30000000000000004", "0.30000000000000004"},
      {123.456, "123.456", "123.456"},
      {12345678.9, "12345678.9", "12345678.9"},
      // The exponent thresholds: 1e-4 and 1e16 are the edges of the plain range.
      {1e-4, "0.0001", "0.0001"},
      {9.999999999999999e-05, "9.999999999999999e-5", "0.00009999999999999999"},
      {1e-5, "1e-5", "0.00001"},
      {-2.5e-7, "-2.5e-7", "-0.00000025"},
      {1e15, "1000000000000000.0", "1000000000000000"},
      {9007199254740992.0, "9007199254740992.0", "9007199254740992"},
      {9999999999999998.0, "9999999999999998.0", "9999999999999998"},
      {1e16, "1e16", "10000000000000000"},
      {1.5e16, "1.5e16", "15000000000000000"},
      {1e20, "1e20", "100000000000000000000"},
      {1e100, "1e100", nullptr},  // plain form checked below
      {0.0, "0.0", "0"},
      {-0.0, "-0.0", "-0"},
      {kInf, "inf", "inf"},
      {-kInf, "-inf", "-inf"},
      {kNaN, "NaN", "NaN"},
  };
  for (const auto& c : cases) {
    // Labels any failure inside the loop with the debug text of the case that produced it.
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(float_debug(c.value), c.debug);
    if (c.plain != nullptr) {
      EXPECT_EQ(float_plain(c.value), c.plain);
    }
  }
  // The plain form of 1e100 is a 1 followed by 100 zeros, built here instead of written out.
  EXPECT_EQ(float_plain(1e100), "1" + std::string(100, '0'));
}

TEST(FloatFormatTest, ExtremeMagnitudes) {
  // denorm_min's shortest round-tripping text is 5e-324, so the plain form puts 323 zeros after
  // the point and then the 5, in the 324th decimal place.
  const double min_subnormal = std::numeric_limits<double>::denorm_min();
  EXPECT_EQ(float_debug(min_subnormal), "5e-324");
  EXPECT_EQ(float_plain(min_subnormal), "0." + std::string(323, '0') + "5");
  const double max = std::numeric_limits<double>::max();
  EXPECT_EQ(float_debug(max), "1.7976931348623157e308");
  // The shortest digits of the largest double are the 17 shown, with exponent 308; 17 digits plus
  // 292 zeros give its 309-digit integer part.
  EXPECT_EQ(float_plain(max), "17976931348623157" + std::string(292, '0'));
}

// Both forms must read back to the very same double: they end up in stored
// attributes and in messages users copy values from.
TEST(FloatFormatTest, BothFormsRoundTripThroughParse) {
  // The fixed seed keeps all 40000 draws the same from run to run, so a failure can be replayed.
  std::mt19937_64 gen(42);
  // Half the draws are raw bit patterns (all exponents), half sit near the
  // exponent thresholds of the debug form, where most real values live.
  std::uniform_real_distribution<double> log_magnitude(-8.0, 20.0);
  for (int i = 0; i < 40000; ++i) {
    // Even i reinterprets 64 random bits, reaching subnormals, huge values, infinities and NaN;
    // odd i takes 10^x with x in [-8, 20), negative when i % 4 == 1 (i = 1 negative, i = 3
    // positive).
    const double v = i % 2 == 0 ? std::bit_cast<double>(gen())
                                : (i % 4 == 1 ? -1.0 : 1.0) * std::pow(10.0, log_magnitude(gen));
    // Only finite values go through the round trip; infinities and NaN are covered by the table
    // tests.
    if (!std::isfinite(v)) continue;
    const auto from_debug = parse_float(float_debug(v));
    const auto from_plain = parse_float(float_plain(v));
    ASSERT_TRUE(from_debug.has_value()) << float_debug(v);
    ASSERT_TRUE(from_plain.has_value()) << float_plain(v);
    // Comparing bit patterns instead of values makes a -0.0 read back as 0.0 a failure, which ==
    // would let through.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*from_debug), std::bit_cast<std::uint64_t>(v)) << float_debug(v);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*from_plain), std::bit_cast<std::uint64_t>(v)) << float_plain(v);
  }
}

TEST(FloatFormatTest, ParseFloatAcceptsDecimalAndSpecialWords) {
  struct Case {
    const char* text;
    double expected;
  };
  // Accepted: an optional sign, digits missing on one side of the point, leading zeros, e or E
  // with a signed exponent, and inf/infinity in any case. Too-large and too-small magnitudes give
  // ±inf or 0 instead of failing, and 3e-324 rounds to the nearest subnormal, denorm_min.
  const Case cases[] = {
      {"0.5", 0.5},      {"+0.5", 0.5},      {"-0.5", -0.5},       {"1e3", 1000.0},
      {"1E3", 1000.0},   {"2.5E-3", 0.0025}, {"1e+2", 100.0},      {"1.", 1.0},
      {".5", 0.5},       {"007", 7.0},       {"inf", kInf},        {"-inf", -kInf},
      {"+INF", kInf},    {"Infinity", kInf}, {"-iNfInItY", -kInf}, {"1e400", kInf},
      {"-1e400", -kInf}, {"1e-400", 0.0},    {"0e999999999999", 0.0},
      {"5e-324", std::numeric_limits<double>::denorm_min()},
      {"3e-324", std::numeric_limits<double>::denorm_min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = parse_float(c.text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, c.expected);
  }
  // NaN never equals itself, so these cases only check isnan, whatever sign was written.
  for (const char* text : {"nan", "NaN", "-NAN", "+nan"}) {
    SCOPED_TRACE(text);
    const auto v = parse_float(text);
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(std::isnan(*v));
  }
  // "-0" must keep its sign bit; comparing with 0.0 could not tell -0 from +0.
  EXPECT_TRUE(std::signbit(*parse_float("-0")));
}

// Each text must be refused: lone signs or points, exponents without digits, doubled signs, hex,
// surrounding spaces, separators, partial or padded words, a suffix, and a non-ASCII digit.
TEST(FloatFormatTest, ParseFloatRefusesOtherTexts) {
  for (const char* text : {"", "+", "-", ".", "e5", "1e", "1e+", "+-1", "-+1", "--1", "0x10", "0x1p3",
                           " 1", "1 ", "1_0", "1,5", "1.2.3", "nan(1)", "infin", "in", "+inf+", "1f",
                           "１"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_float(text).has_value());
  }
}

TEST(FloatFormatTest, ParseI64) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  // Both int64 bounds parse exactly; one past either end, or a longer digit string, gives nullopt
  // instead of wrapping, and "-0" reads as 0.
  const Case cases[] = {
      {"0", 0},
      {"5", 5},
      {"+5", 5},
      {"-7", -7},
      {"-0", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"5 ", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_i64(c.text), c.expected);
  }
}

TEST(FloatFormatTest, SaturatingConversions) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    double value;
    std::int64_t as_i64;
    std::uint64_t as_u64;
  };
  // NaN of either sign gives 0, fractions truncate toward zero (1.9 to 1, -1.9 to -1 as i64),
  // negatives clamp to 0 as u64, and 2^63 or more clamps to the type's max. 9223372036854774784 is
  // the largest double below 2^63, so it converts exactly in both.
  const Case cases[] = {
      {kNaN, 0, 0},
      {-kNaN, 0, 0},
      {0.0, 0, 0},
      {1.9, 1, 1},
      {-1.9, -1, 0},
      {kInf, kMax, std::numeric_limits<std::uint64_t>::max()},
      {-kInf, kMin, 0},
      {9223372036854775808.0, kMax, 9223372036854775808ULL},
      {-9223372036854775808.0, kMin, 0},
      {9223372036854774784.0, 9223372036854774784LL, 9223372036854774784ULL},
      {18446744073709551616.0, kMax, std::numeric_limits<std::uint64_t>::max()},
      {1e300, kMax, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(saturating_f64_to_i64(c.value), c.as_i64);
    EXPECT_EQ(saturating_f64_to_u64(c.value), c.as_u64);
  }
}

}  // namespace
}  // namespace volmera
