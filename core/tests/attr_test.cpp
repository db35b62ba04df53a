/*
 * Checks CategoryLabel's round trip through its text form, its debug text, the looser texts
 * deserialize still accepts and those it refuses, and its two kinds of list comparison. Float
 * labels serialize as the hexadecimal bits of the double, so the sign of zero and NaN payloads
 * survive the trip. The last test checks that AttrKey equality and hashing depend on both the kind
 * and the interned name.
 */
#include "volmera/core/attr.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_set>

namespace volmera {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using L = CategoryLabel;

TEST(CategoryLabelTest, SerializeAndDebugText) {
  struct Case {
    CategoryLabel label;
    std::string text;
    const char* debug;
  };
  // Each row gives a label, its serialized text and its debug text; strings are stored raw after
  // the s: prefix, while the debug text escapes quotes, backslashes, control bytes and NUL.
  const Case cases[] = {
      {L::of_float(1.0), "f:0x3ff0000000000000", "Float(1.0)"},
      {L::of_float(0.5), "f:0x3fe0000000000000", "Float(0.5)"},
      {L::of_float(-0.0), "f:0x8000000000000000", "Float(-0.0)"},
      {L::of_float(0.0), "f:0x0000000000000000", "Float(0.0)"},
      {L::of_float(std::numeric_limits<double>::infinity()), "f:0x7ff0000000000000", "Float(inf)"},
      {L::of_float(1e-5), "f:0x3ee4f8b588e368f1", "Float(1e-5)"},
      {L::of_int(-7), "i:-7", "Int(-7)"},
      {L::of_int(3), "i:3", "Int(3)"},
      {L::of_int(std::numeric_limits<std::int64_t>::min()), "i:-9223372036854775808",
       "Int(-9223372036854775808)"},
      {L::of_string("a"), "s:a", "String(\"a\")"},
      {L::of_string("a:b"), "s:a:b", "String(\"a:b\")"},
      {L::of_string(""), "s:", "String(\"\")"},
      {L::of_string("q\"\\\n\t\r'x"), "s:q\"\\\n\t\r'x", "String(\"q\\\"\\\\\\n\\t\\r'x\")"},
      {L::of_string(std::string("\0\x01", 2)), std::string("s:\0\x01", 4), "String(\"\\0\\u{1}\")"},
      {L::of_bool(true), "true", "Bool(true)"},
      {L::of_bool(false), "false", "Bool(false)"},
      {L::none(), "None", "None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.label.debug_string(), c.debug);
    EXPECT_EQ(c.label.serialize(), c.text);
    // deserialize returns an optional, so a text that fails to parse shows up here as a mismatch
    // against the label.
    EXPECT_EQ(CategoryLabel::deserialize(c.text), c.label);
  }
}

TEST(CategoryLabelTest, NaNKeepsItsBitPattern) {
  // Each pattern is a NaN, so == cannot check the round trip; the raw bits are compared instead.
  for (const std::uint64_t bits : {0x7ff8000000000000ULL, 0xfff8000000000001ULL, 0x7ff0000000000001ULL}) {
    SCOPED_TRACE(bits);
    const std::string text = L::of_float(std::bit_cast<double>(bits)).serialize();
    const auto back = CategoryLabel::deserialize(text);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->value().index(), 0U);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<double>(back->value())), bits);
  }
}

TEST(CategoryLabelTest, DeserializeLenientForms) {
  struct Case {
    const char* text;
    std::optional<CategoryLabel> expected;
  };
  // Hex digits may be upper case and may carry a leading plus or extra leading zeros, and plain
  // decimal floats and a plus on integers are read too; the 0X prefix, a minus on hex bits, more
  // than 64 bits, out-of-range integers, spaces and other capitalisations of true and None are
  // refused.
  const Case cases[] = {
      {"f:0x3FF0000000000000", L::of_float(1.0)},
      {"f:0x+3ff0000000000000", L::of_float(1.0)},
      {"f:0x0000000000000003ff0000000000000", L::of_float(1.0)},  // leading zeros are not bits
      {"f:0x1", L::of_float(std::numeric_limits<double>::denorm_min())},
      {"f:0.5", L::of_float(0.5)},
      {"f:1e3", L::of_float(1000.0)},
      {"f:-inf", L::of_float(-std::numeric_limits<double>::infinity())},
      {"f:+2", L::of_float(2.0)},
      {"i:+5", L::of_int(5)},
      {"i:-0", L::of_int(0)},
      {"i:9223372036854775807", L::of_int(std::numeric_limits<std::int64_t>::max())},
      {"s:", L::of_string("")},
      {"s:f:0x1", L::of_string("f:0x1")},
      {"true", L::of_bool(true)},
      {"false", L::of_bool(false)},
      {"None", L::none()},
      // Refused texts.
      {"f:0X3ff0000000000000", std::nullopt},
      {"f:0x", std::nullopt},
      {"f:0x+", std::nullopt},
      {"f:0x-1", std::nullopt},
      {"f:0x13ff0000000000000", std::nullopt},  // 65 bits
      {"f:0x3ff000000000000g", std::nullopt},
      {"f:", std::nullopt},
      {"f:abc", std::nullopt},
      {"f:nan(1)", std::nullopt},
      {"i:", std::nullopt},
      {"i:-", std::nullopt},
      {"i:+", std::nullopt},
      {"i:9223372036854775808", std::nullopt},
      {"i:1.0", std::nullopt},
      {"i: 1", std::nullopt},
      {"x", std::nullopt},
      {"", std::nullopt},
      {"True", std::nullopt},
      {"none", std::nullopt},
      {"b:1", std::nullopt},
      {"s", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CategoryLabel::deserialize(c.text), c.expected);
  }
  // NaN cannot sit in the table because two NaN labels never compare equal, so the decimal NaN
  // form is checked with isnan.
  const auto nan = CategoryLabel::deserialize("f:NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(std::get<double>(nan->value())));
}

TEST(CategoryLabelTest, Equality) {
  // Float labels follow double equality, so signed zeros match and NaN does not match itself;
  // labels of different kinds never match even when their values print alike.
  EXPECT_EQ(L::of_float(0.0), L::of_float(-0.0));
  EXPECT_NE(L::of_float(kNaN), L::of_float(kNaN));
  EXPECT_NE(L::of_float(1.0), L::of_int(1));
  EXPECT_NE(L::of_int(1), L::of_bool(true));
  EXPECT_NE(L::of_string("None"), L::none());
  EXPECT_EQ(L::none(), L::none());

  const std::vector<CategoryLabel> a = {L::of_int(1), L::of_string("x"), L::none()};
  EXPECT_TRUE(labels_eq(a, {L::of_int(1), L::of_string("x"), L::none()}));
  EXPECT_FALSE(labels_eq(a, {L::of_int(1), L::of_string("x")}));
  EXPECT_FALSE(labels_eq(a, {L::of_int(1), L::of_string("y"), L::none()}));
  // labels_eq compares element by element with label equality, so a list holding NaN is not equal
  // to a copy of itself.
  EXPECT_FALSE(labels_eq({L::of_float(kNaN)}, {L::of_float(kNaN)}));
  EXPECT_TRUE(labels_eq({}, {}));
}

// Unlike labels_eq, labels_same_choices counts two NaNs as the same when their bits agree, still
// treats signed zeros as equal, and keeps kinds and lengths distinct.
TEST(CategoryLabelTest, SameChoices) {
  const double other_nan = std::bit_cast<double>(0x7ff8000000000001ULL);
  struct Case {
    const char* label;
    std::vector<CategoryLabel> a;
    std::vector<CategoryLabel> b;
    bool same;
  };
  const Case cases[] = {
      {"equal lists", {L::of_int(1), L::of_string("x")}, {L::of_int(1), L::of_string("x")}, true},
      {"NaN is itself again", {L::of_float(kNaN), L::none()}, {L::of_float(kNaN), L::none()}, true},
      {"signed zeros are equal", {L::of_float(0.0)}, {L::of_float(-0.0)}, true},
      {"both empty", {}, {}, true},
      {"NaN payloads differ", {L::of_float(kNaN)}, {L::of_float(other_nan)}, false},
      {"int is not float", {L::of_int(1)}, {L::of_float(1.0)}, false},
      {"bool is not its text", {L::of_bool(true)}, {L::of_string("true")}, false},
      {"lengths differ", {L::of_int(1)}, {L::of_int(1), L::of_int(2)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(labels_same_choices(c.a, c.b), c.same);
    // Each case also runs with its lists swapped, so the check must be symmetric.
    EXPECT_EQ(labels_same_choices(c.b, c.a), c.same);
  }
}

TEST(AttrKeyTest, EqualityHashAndDebugText) {
  const AttrKey user = AttrKey::user("attr_key_test:k");
  const AttrKey system = AttrKey::system("attr_key_test:k");
  EXPECT_EQ(user.name, system.name);
  EXPECT_NE(user, system);
  EXPECT_EQ(user, AttrKey::user("attr_key_test:k"));
  EXPECT_EQ(user.text(), "attr_key_test:k");
  EXPECT_TRUE(user.is_user());
  EXPECT_TRUE(system.is_system());

  const std::unordered_set<AttrKey> keys = {user, system, AttrKey::user("attr_key_test:k")};
  // The second user key equals the first, so the set holds only the user and system keys.
  EXPECT_EQ(keys.size(), 2U);

  // The interned index depends on which strings were interned first, so the expected text is built
  // from it rather than written out.
  const std::string index = std::to_string(user.name.index());
  EXPECT_EQ(user.debug_string(), "User(InternedString(" + index + "))");
  EXPECT_EQ(system.debug_string(), "System(InternedString(" + index + "))");
  // from_index makes a name straight from an index, so the debug text shows that index unchanged.
  EXPECT_EQ(AttrKey({AttrKey::Kind::System, InternedString::from_index(12)}).debug_string(),
            "System(InternedString(12))");
}

}  // namespace
}  // namespace volmera
