/*
 * Checks that debug_quoted writes byte strings as quoted text that reads back unambiguously, that
 * debug_quoted_prefix cuts long strings at a character boundary and reports the full length, that
 * is_utf8 flags malformed input, and that append_utf8 encodes code points.
 */
#include "volmera/core/debug_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace volmera {
namespace {

TEST(DebugTextTest, QuotedTextsAreUnambiguous) {
  struct Case {
    std::string bytes;
    std::string quoted;
    bool utf8;
  };
  // Valid UTF-8 is kept as is apart from escaped quotes, backslashes and control bytes, while each
  // byte of invalid UTF-8 becomes its own \x escape.
  const std::vector<Case> cases = {
      {"", "\"\"", true},
      {"plain é ✓ 𝄞", "\"plain é ✓ 𝄞\"", true},
      {"q\"b\\", "\"q\\\"b\\\\\"", true},
      {std::string("\n\r\t\0\x01\x7f", 6), "\"\\n\\r\\t\\0\\u{1}\\u{7f}\"", true},
      {"a\xff", "\"a\\xff\"", false},
      {"\xc3", "\"\\xc3\"", false},               // cut short
      {"\xc0\xaf", "\"\\xc0\\xaf\"", false},      // overlong
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\"", false},  // surrogate
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\"", false},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(debug_quoted(c.bytes), c.quoted);
    EXPECT_EQ(is_utf8(c.bytes), c.utf8);
  }
}

TEST(DebugTextTest, QuotedPrefixesStopBeforeTheLimitAtACharacterBoundary) {
  struct Case {
    std::string bytes;
    std::size_t max_bytes;
    std::string quoted;
  };
  // When the input is cut, the suffix gives the whole input's byte count; a multi-byte character
  // that would cross the limit is left out entirely.
  const std::vector<Case> cases = {
      {"abc", 3, "\"abc\""},
      {"abcd", 3, "\"abc\"... (4 bytes)"},
      {"", 0, "\"\""},
      {"ab", 0, "\"\"... (2 bytes)"},
      {"a\xc3\xa9" "b", 2, "\"a\"... (4 bytes)"},     // é does not fit whole
      {"a\xc3\xa9" "b", 3, "\"a\xc3\xa9\"... (4 bytes)"},
      {"\xff\xfe\xfd", 2, "\"\\xff\\xfe\"... (3 bytes)"},  // invalid bytes count one each
      {std::string(100000, '['), 4, "\"[[[[\"... (100000 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(debug_quoted_prefix(c.bytes, c.max_bytes), c.quoted);
  }
}

TEST(DebugTextTest, AppendUtf8EncodesEachLengthAtItsBounds) {
  const std::vector<std::pair<char32_t, std::string>> cases = {
      {U'\0', std::string(1, '\0')}, {0x7F, "\x7f"},         {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},          {0x800, "\xe0\xa0\x80"}, {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"}, {0x10FFFF, "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& [code_point, bytes] : cases) {
    SCOPED_TRACE(static_cast<unsigned>(code_point));
    // Starting from a non-empty string shows that append_utf8 adds its bytes after existing text.
    std::string out = "a";
    append_utf8(out, code_point);
    EXPECT_EQ(out, "a" + bytes);
    EXPECT_TRUE(is_utf8(out));
  }
}

}  // namespace
}  // namespace volmera
