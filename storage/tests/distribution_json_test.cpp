/*
 * These tests cover the JSON text that distributions are written as and read from. `json_float`
 * and `append_json_string` make the pieces, and `distribution_to_json` builds compact objects with
 * sorted keys from them. `sqlite3::json_to_distribution` reads a document back into a distribution
 * paired with optional choice labels. The writer's output is fed to that reader to check round
 * trips. The reader's acceptance rules, its error messages and its nesting bound are pinned down
 * case by case. Its nesting failures are compared with those of `journal::json_to_distribution`.
 */
#include "volmera/storage/distribution_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "volmera/core/stored_json.hpp"
#include "volmera/storage/journal_format.hpp"

namespace volmera {
namespace {

// Integral values keep ".0", and the decimal form holds from 0.00001 up to 1e15. Beyond that,
// exponent form such as "1e16" or "1e-6" is used, with no '+' and no leading zeros. Each text is
// the shortest that reads back, so 0.3*3 becomes "0.8999999999999999" and not "0.9".
TEST(JsonFloatTest, ShortestTextThatReadsBack) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.3 * 3, "0.8999999999999999"},
      {123456.0, "123456.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_float(c.value), c.text);
    // Reading the text back gives the same bits.
    auto decoded = sqlite3::json_to_distribution(
        std::string(R"({"name":"FloatDistribution","attributes":{"low":)") + json_float(c.value) +
        R"(,"high":0,"log":false}})");
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    const double low = decoded->first.as_float()->low;
    // -0.0 compares equal to 0.0, so the sign bit is checked on its own. Without this check, a
    // reader that lost the sign would pass.
    EXPECT_EQ(std::signbit(low), std::signbit(c.value));
    EXPECT_EQ(low, c.value);
  }
}

TEST(JsonStringTest, EscapesQuotesBackslashesAndControls) {
  std::string out;
  append_json_string(out, std::string("a\"b\\c\n\t\x01\x1f/\xc3\xa9", 12));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\t\\u0001\\u001f/\xc3\xa9\"");
}

// Keys are sorted within each object and no spaces are written. A missing step is written as null,
// and so is an infinite step (case four). Choices are the indices 0..n-1 unless labels cover every
// choice. A NaN label is written as null. The last case shows that one label for two choices is
// ignored.
TEST(DistributionToJsonTest, WritesSortedCompactForms) {
  struct Case {
    Distribution distribution;
    std::optional<std::vector<CategoryLabel>> labels;
    const char* json;
  };
  const Case cases[] = {
      {Distribution::make_float(0.0, 1.0), std::nullopt,
       R"({"attributes":{"high":1.0,"log":false,"low":0.0,"step":null},"name":"FloatDistribution"})"},
      {Distribution::make_float(0.5, 2.0, 0.25, false), std::nullopt,
       R"({"attributes":{"high":2.0,"log":false,"low":0.5,"step":0.25},"name":"FloatDistribution"})"},
      {Distribution::make_float(1e-5, 10.0, std::nullopt, true), std::nullopt,
       R"({"attributes":{"high":10.0,"log":true,"low":0.00001,"step":null},"name":"FloatDistribution"})"},
      {Distribution::make_float(0.0, 1.0, std::numeric_limits<double>::infinity(), false), std::nullopt,
       R"({"attributes":{"high":1.0,"log":false,"low":0.0,"step":null},"name":"FloatDistribution"})"},
      {Distribution::make_int(-3, 9, 3, false), std::nullopt,
       R"({"attributes":{"high":9,"log":false,"low":-3,"step":3},"name":"IntDistribution"})"},
      {Distribution::make_int(1, 100, 1, true), std::nullopt,
       R"({"attributes":{"high":100,"log":true,"low":1,"step":1},"name":"IntDistribution"})"},
      {Distribution::make_categorical(3), std::nullopt,
       R"({"attributes":{"choices":[0,1,2]},"name":"CategoricalDistribution"})"},
      {Distribution::make_categorical(0), std::nullopt,
       R"({"attributes":{"choices":[]},"name":"CategoricalDistribution"})"},
      {Distribution::make_categorical(6),
       std::vector<CategoryLabel>{CategoryLabel::of_string("a\"b"), CategoryLabel::of_int(-7),
                                  CategoryLabel::of_float(2.5), CategoryLabel::of_bool(true), CategoryLabel::none(),
                                  CategoryLabel::of_float(std::numeric_limits<double>::quiet_NaN())},
       R"({"attributes":{"choices":["a\"b",-7,2.5,true,null,null]},"name":"CategoricalDistribution"})"},
      // Labels that do not cover the choices are not used.
      {Distribution::make_categorical(2), std::vector<CategoryLabel>{CategoryLabel::of_int(5)},
       R"({"attributes":{"choices":[0,1]},"name":"CategoricalDistribution"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto json = distribution_to_json(c.distribution, c.labels);
    ASSERT_TRUE(json) << json.error().to_string();
    EXPECT_EQ(*json, c.json);
  }
}

// An infinite or NaN bound is refused as a StorageError. This differs from the step, where
// infinity is written as null.
TEST(DistributionToJsonTest, RefusesNonFiniteFloatBounds) {
  const double inf = std::numeric_limits<double>::infinity();
  for (const Distribution& d : {Distribution::make_float(-inf, 1.0), Distribution::make_float(0.0, inf),
                                Distribution::make_float(std::nan(""), 1.0)}) {
    auto json = distribution_to_json(d, std::nullopt);
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().kind(), ErrorKind::StorageError);
    EXPECT_TRUE(json.error().message().starts_with("JSON serialization failed: ")) << json.error().message();
  }
}

// The int64 extremes must survive the text, which rules out any path through double for integer
// bounds.
TEST(DistributionToJsonTest, RoundTripsThroughTheReader) {
  const Distribution cases[] = {
      Distribution::make_float(0.0, 1.0, 0.25, false), Distribution::make_float(0.1, 0.7),
      Distribution::make_float(1e-8, 1e8, std::nullopt, true), Distribution::make_int(-5, 5, 1, false),
      Distribution::make_int(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 1,
                             false),
      Distribution::make_categorical(4)};
  for (const Distribution& d : cases) {
    SCOPED_TRACE(d.debug_string());
    auto json = distribution_to_json(d, std::nullopt);
    ASSERT_TRUE(json);
    auto back = sqlite3::json_to_distribution(*json);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->first, d);
  }
}

// Integer literals are accepted as float bounds. A float step of 0.3 lowers high from 1 to 0.3*3,
// the last reachable value, while 0.25 keeps 1. An int step of 3 over 0..10 gives high 9. Step
// strings "0.5" and "3" are parsed. An unreadable step becomes no step for floats and 1 for ints.
// Int steps of 0 or -2 are kept with high unchanged. A step of 2.0, a step beyond int64 or no step
// gives 1. "size" wins over a longer "choices", and unknown keys are ignored.
TEST(JsonToDistributionTest, ReadsTheDocumentedForms) {
  struct Case {
    const char* json;
    Distribution expected;
  };
  const Case cases[] = {
      {R"({"name": "FloatDistribution", "attributes": {"low": 0, "high": 1, "log": false}})",
       Distribution::make_float(0.0, 1.0)},
      {R"({"name":"FloatDistribution","attributes":{"low":0,"high":1,"log":false,"step":0.3}})",
       Distribution::make_float(0.0, 0.3 * 3, 0.3, false)},
      {R"({"name":"FloatDistribution","attributes":{"low":0,"high":1,"log":false,"step":0.25}})",
       Distribution::make_float(0.0, 1.0, 0.25, false)},
      {R"({"name":"FloatDistribution","attributes":{"low":0,"high":1,"log":false,"step":"0.5"}})",
       Distribution::make_float(0.0, 1.0, 0.5, false)},
      {R"({"name":"FloatDistribution","attributes":{"low":0,"high":1,"log":true,"step":"x"}})",
       Distribution::make_float(0.0, 1.0, std::nullopt, true)},
      {R"({"name":"FloatDistribution","attributes":{"low":0,"high":1,"log":false,"step":[1]}})",
       Distribution::make_float(0.0, 1.0)},
      {R"({"name":"IntDistribution","attributes":{"low":0,"high":10,"log":false,"step":3}})",
       Distribution::make_int(0, 9, 3, false)},
      {R"({"name":"IntDistribution","attributes":{"low":0,"high":10,"log":false,"step":"3"}})",
       Distribution::make_int(0, 9, 3, false)},
      {R"({"name":"IntDistribution","attributes":{"low":0,"high":10,"log":false,"step":0}})",
       Distribution::make_int(0, 10, 0, false)},
      {R"({"name":"IntDistribution","attributes":{"low":0,"high":10,"log":false,"step":-2}})",
       Distribution::make_int(0, 10, -2, false)},
      {R"({"name":"IntDistribution","attributes":{"low":0,"high":10,"log":false,"step":"z"}})",
       Distribution::make_int(0, 10, 1, false)},
      {R"({"name":"IntDistribution","attributes":{"low":0,"high":10,"log":false,"step":2.0}})",
       Distribution::make_int(0, 10, 1, false)},
      {R"({"name":"IntDistribution","attributes":{"low":0,"high":10,"log":false,"step":9223372036854775808}})",
       Distribution::make_int(0, 10, 1, false)},
      {R"({"name":"IntDistribution","attributes":{"low":0,"high":10,"log":true}})",
       Distribution::make_int(0, 10, 1, true)},
      {R"({"name":"CategoricalDistribution","attributes":{"size":3}})", Distribution::make_categorical(3)},
      {R"({"name":"CategoricalDistribution","attributes":{"size":16777216}})",
       Distribution::make_categorical(std::uint64_t{1} << 24)},
      {R"({"name":"CategoricalDistribution","attributes":{"size":2,"choices":["a","b","c"]}})",
       Distribution::make_categorical(2)},
      {R"({"extra":1,"name":"CategoricalDistribution","attributes":{"choices":[]}})",
       Distribution::make_categorical(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto decoded = sqlite3::json_to_distribution(c.json);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(decoded->first, c.expected) << decoded->first.debug_string();
  }
}

// Strings, integers, floats, booleans and null become labels, while the array and the object are
// dropped. That leaves seven labels for nine choices, though the size still counts all nine.
// 18446744073709551615 does not fit int64, so it is read as a float, and 1e2 becomes 100.0. The
// "size" form yields no labels at all.
TEST(JsonToDistributionTest, ReadsChoicesAsLabels) {
  auto decoded = sqlite3::json_to_distribution(
      R"({"name":"CategoricalDistribution","attributes":{"choices":["a",1,2.5,true,null,[1],{"k":1},18446744073709551615,1e2]}})");
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->first, Distribution::make_categorical(9));
  ASSERT_TRUE(decoded->second.has_value());
  const std::vector<CategoryLabel> expected{CategoryLabel::of_string("a"),
                                            CategoryLabel::of_int(1),
                                            CategoryLabel::of_float(2.5),
                                            CategoryLabel::of_bool(true),
                                            CategoryLabel::none(),
                                            CategoryLabel::of_float(18446744073709551615.0),
                                            CategoryLabel::of_float(100.0)};
  EXPECT_EQ(*decoded->second, expected);

  auto sized = sqlite3::json_to_distribution(R"({"name":"CategoricalDistribution","attributes":{"size":3}})");
  ASSERT_TRUE(sized);
  EXPECT_FALSE(sized->second.has_value());
}

// "name" must be a string, matched with case, and "attributes" must be an object. Bounds must be
// present and of the right type: unlike step, a string high is refused. "log" must be a boolean,
// even for ints. Int bounds must be integer literals within int64, so 1.0, 2e3 and 2^63 are
// refused. A size of 2^24+1 = 16777217 is over the bound, and -1 fails even when "choices" is
// present.
TEST(JsonToDistributionTest, RefusesBadDocumentsWithTheirMessages) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {R"([])", "JSON serialization failed: missing 'name' field"},
      {R"({"attributes":{}})", "JSON serialization failed: missing 'name' field"},
      {R"({"name":3,"attributes":{}})", "JSON serialization failed: missing 'name' field"},
      {R"({"name":"Nope"})", "JSON serialization failed: missing 'attributes' field"},
      {R"({"name":"FloatDistribution","attributes":[]})", "JSON serialization failed: missing 'attributes' field"},
      {R"({"name":"Nope","attributes":{}})", "JSON serialization failed: unknown distribution name 'Nope'"},
      {R"({"name":"floatdistribution","attributes":{}})",
       "JSON serialization failed: unknown distribution name 'floatdistribution'"},
      {R"({"name":"FloatDistribution","attributes":{"high":1,"log":false}})",
       "JSON serialization failed: invalid 'low' value"},
      {R"({"name":"FloatDistribution","attributes":{"low":null,"high":1,"log":false}})",
       "JSON serialization failed: invalid 'low' value"},
      {R"({"name":"FloatDistribution","attributes":{"low":0,"high":"1","log":false}})",
       "JSON serialization failed: invalid 'high' value"},
      {R"({"name":"FloatDistribution","attributes":{"low":0,"high":1,"log":0}})",
       "JSON serialization failed: invalid 'log' value"},
      {R"({"name":"IntDistribution","attributes":{"low":1.0,"high":2,"log":false}})",
       "JSON serialization failed: invalid 'low' value"},
      {R"({"name":"IntDistribution","attributes":{"low":9223372036854775808,"high":2,"log":false}})",
       "JSON serialization failed: invalid 'low' value"},
      {R"({"name":"IntDistribution","attributes":{"low":1,"high":2e3,"log":false}})",
       "JSON serialization failed: invalid 'high' value"},
      {R"({"name":"IntDistribution","attributes":{"low":1,"high":2}})",
       "JSON serialization failed: invalid 'log' value"},
      {R"({"name":"CategoricalDistribution","attributes":{}})",
       "JSON serialization failed: invalid 'size' or 'choices'"},
      {R"({"name":"CategoricalDistribution","attributes":{"size":-1,"choices":[1]}})",
       "JSON serialization failed: invalid 'size' or 'choices'"},
      // The journal's bound: a file cannot make the samplers (or the writer of
      // the "choices") allocate without bound.
      {R"({"name":"CategoricalDistribution","attributes":{"size":16777217}})",
       "JSON serialization failed: invalid 'size' or 'choices'"},
      {R"({"name":"CategoricalDistribution","attributes":{"choices":"ab"}})",
       "JSON serialization failed: invalid 'size' or 'choices'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto decoded = sqlite3::json_to_distribution(c.json);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), ErrorKind::StorageError);
    EXPECT_EQ(decoded.error().message(), c.message);
    // Every reader error is expected to carry the sqlite3 source string as its location.
    EXPECT_STREQ(decoded.error().location().file, "volmera_storage/src/sqlite3");
  }
}

TEST(JsonToDistributionTest, ParserFailuresNeverCrash) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // The explicit length 8 keeps the NUL inside the input. The 200000-deep array checks that the
  // depth of the parse stays bounded rather than overflowing the stack.
  const std::string inputs[] = {"", "{", "nul", "{\"name\":\"x\"", "\xff\xfe", deep, std::string("{\"a\":\0}", 8)};
  for (const std::string& input : inputs) {
    auto decoded = sqlite3::json_to_distribution(input);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().message().starts_with("JSON serialization failed: ")) << decoded.error().message();
  }
}

TEST(JsonToDistributionTest, NestingIsBoundedInBothReaders) {
  // Nested arrays inside "choices" are skipped labels, so a deep value there
  // used to be read without complaint; the document as a whole may nest 128
  // containers (object, "attributes", "choices" and 125 more).
  const auto categorical = [](std::size_t inner) {
    return R"({"attributes":{"choices":["a",)" + std::string(inner, '[') + std::string(inner, ']') +
           R"(]},"name":"CategoricalDistribution"})";
  };
  // The object, "attributes" and "choices" make three levels, so 125 more gives exactly 128 and is
  // accepted. categorical(126) makes 129 and is refused.
  const std::string deepest = categorical(125);
  auto read = sqlite3::json_to_distribution(deepest);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->first, Distribution::make_categorical(2));

  const std::string bare = std::string(100000, '[') + std::string(100000, ']');
  // Even a bare array with no "name" reports the nesting message rather than "missing 'name'
  // field", so depth is checked before the document's shape. The sqlite3 message quotes the whole
  // input, while the journal reader gives only a generic message.
  for (const std::string& text : {categorical(126), categorical(100000), bare}) {
    SCOPED_TRACE(text.substr(0, 40));
    auto sqlite = sqlite3::json_to_distribution(text);
    ASSERT_FALSE(sqlite);
    EXPECT_EQ(sqlite.error().message(),
              "JSON serialization failed: nesting deeper than 128 levels in " + quote_stored_text(text));
    auto journal = journal::json_to_distribution(text);
    ASSERT_FALSE(journal);
    EXPECT_EQ(journal.error().message(), "Failed to parse distribution JSON");
  }
}

}  // namespace
}  // namespace volmera
