#include "volmera/core/stored_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "volmera/core/debug_text.hpp"

namespace volmera {
namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

// {"a":{"a":...{}...}} with `depth` objects.
std::string nested_objects(std::size_t depth) {
  std::string out;
  for (std::size_t i = 1; i < depth; ++i) out += "{\"a\":";
  out += "{}";
  out.append(depth - 1, '}');
  return out;
}

TEST(StoredJsonTest, NestingIsBoundedAt128Containers) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const std::string brackets_in_a_string = "[\"" + std::string(1000, '[') + "\"]";
  const std::vector<Case> cases = {
      {nested(kMaxStoredJsonDepth), true},
      {nested(kMaxStoredJsonDepth + 1), false},
      {nested_objects(kMaxStoredJsonDepth), true},
      {nested_objects(kMaxStoredJsonDepth + 1), false},
      {"[" + nested_objects(kMaxStoredJsonDepth - 1) + "]", true},
      {"[" + nested_objects(kMaxStoredJsonDepth) + "]", false},
      {brackets_in_a_string, true},
      // Parsing succeeds on every level the parser can hold; the bound turns it
      // into an error before anything walks the tree.
      {nested(100000), false},
      {"[1,2," + nested(100000) + "]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto json = parse_stored_json(c.text);
    EXPECT_EQ(json.has_value(), c.accepted) << (json ? std::string() : json.error());
    if (!c.accepted && !json) {
      EXPECT_EQ(json.error(), "nesting deeper than 128 levels in " + quote_stored_text(c.text));
    }
  }
}

TEST(StoredJsonTest, TooDeepWinsOverALaterSyntaxError) {
  auto json = parse_stored_json(std::string(1000, '[') + "x");
  ASSERT_FALSE(json);
  EXPECT_TRUE(json.error().starts_with("nesting deeper than 128 levels in \"[[[[")) << json.error();
}

TEST(StoredJsonTest, ParserTextsKeepShortTokensAndQuoteLongOnes) {
  // Short: the parser's own text, unchanged.
  auto short_error = parse_stored_json("{");
  ASSERT_FALSE(short_error);
  EXPECT_EQ(short_error.error(),
            "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing object key "
            "- unexpected end of input; expected string literal");

  // A string literal of any length, or with bytes that are not UTF-8, is the
  // parser's last token: shown by a bounded prefix, always valid UTF-8.
  const std::string unterminated = "[\"" + std::string(1 << 20, 'a');
  const std::string not_utf8 = "[\"a\xff\"]";
  for (const std::string& text : {unterminated, not_utf8}) {
    SCOPED_TRACE(text.substr(0, 10));
    auto json = parse_stored_json(text);
    ASSERT_FALSE(json);
    EXPECT_LT(json.error().size(), 400u) << json.error();
    EXPECT_TRUE(is_utf8(json.error())) << json.error();
    EXPECT_NE(json.error().find("; last read: \"\\\"a"), std::string::npos) << json.error();
  }

  // The parser's text that repeats a number too large for a double, and one
  // that does not repeat the long token read last.
  const std::string digits(1 << 20, '9');
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"[" + digits + "]",
       "[json.exception.out_of_range.406] number overflow parsing " + quote_stored_text(digits)},
      {"[" + digits + "e" + digits + "]",
       "[json.exception.out_of_range.406] number overflow parsing " + quote_stored_text(digits + "e" + digits)},
      {"[\"" + digits + "\"", "[json.exception.parse_error.101] parse error at line 1, column 1048580: syntax error "
                              "while parsing array - unexpected end of input; expected ']'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 10));
    auto json = parse_stored_json(c.text);
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error(), c.error);
  }
}

TEST(StoredJsonTest, StoredTextsInMessagesAreShownPlainOrByABoundedQuote) {
  const std::string long_text(1000, 'x');
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"-1", "'-1'"},
      {"", "''"},
      {"\"zero\"", "'\"zero\"'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {std::string(kStoredTextQuoteBytes, 'x'), "'" + std::string(kStoredTextQuoteBytes, 'x') + "'"},
      {std::string(kStoredTextQuoteBytes + 1, 'x'), quote_stored_text(std::string(kStoredTextQuoteBytes + 1, 'x'))},
      {long_text, quote_stored_text(long_text)},
      {"w\xff", "\"w\\xff\""},
      {"a\nb", "\"a\\nb\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 10));
    EXPECT_EQ(show_stored_text(c.text, "'"), c.shown);
  }
  EXPECT_EQ(show_stored_text("-1"), "-1");

  // A library's own text keeps its form, a long copy of the input in it
  // becomes a bounded quote, and a long text without the copy is cut.
  EXPECT_EQ(bound_echoed_text("bad 'x'", "'x'", "x"), "bad 'x'");
  EXPECT_EQ(bound_echoed_text("bad '" + long_text + "'!", "'" + long_text + "'", long_text),
            "bad " + quote_stored_text(long_text) + "!");
  EXPECT_EQ(bound_echoed_text("no copy", "'" + long_text + "'", long_text), "no copy");
  EXPECT_EQ(bound_echoed_text("bad " + long_text, "", long_text),
            debug_quoted_prefix("bad " + long_text, kLibraryTextBytes));
}

TEST(StoredJsonTest, QuotesAreBoundedPrefixes) {
  EXPECT_EQ(quote_stored_text("[1,2]"), "\"[1,2]\"");
  const std::string long_text(1000, '7');
  EXPECT_EQ(quote_stored_text(long_text),
            "\"" + std::string(kStoredTextQuoteBytes, '7') + "\"... (1000 bytes)");
}

}  // namespace
}  // namespace volmera
