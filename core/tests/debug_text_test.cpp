#include "volmera/core/debug_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace volmera {
namespace {

TEST(DebugTextTest, QuotedTextsAreUnambiguous) {
  struct Case {
    std::string bytes;
    std::string quoted;
    bool utf8;
  };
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

}  // namespace
}  // namespace volmera
