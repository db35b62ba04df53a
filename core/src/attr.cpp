/*
 * Converts category labels to and from the text kept in stored attributes, and renders labels and
 * attribute keys for debug output. A float label is written as "f:0x" plus the sixteen hex digits
 * of its bit pattern, so the text keeps the exact bits, NaN payloads and negative zero included.
 * Integers and strings take "i:" and "s:" prefixes, and the booleans and None are bare words.
 * deserialize inverts serialize and also accepts decimal float text. Label lists are compared
 * either with == or with same_choice, which also matches labels whose serialized text is equal.
 */
#include "volmera/core/attr.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstdio>

#include "volmera/core/debug_text.hpp"
#include "volmera/core/error.hpp"
#include "volmera/core/float_format.hpp"

namespace volmera {
namespace {

// Lets std::visit take one lambda per variant alternative.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

constexpr std::string_view kFloatPrefix = "f:";
constexpr std::string_view kIntPrefix = "i:";
constexpr std::string_view kStringPrefix = "s:";
constexpr std::string_view kHexMarker = "0x";

// Reads an unsigned 64-bit hexadecimal number with one optional leading "+".
std::optional<std::uint64_t> parse_hex_u64(std::string_view text) {
  // Only one leading plus is dropped, and it is dropped before the emptiness check, so "+" alone
  // fails like "". A minus sign is not a hex digit, so negative text fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Refuses a shift that would push out high bits, so more than sixteen significant digits fail
    // instead of wrapping; leading zeros cost nothing because they keep value at 0.
    if (value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | digit;
  }
  return value;
}

std::optional<double> read_float_label(std::string_view rest) {
  // The bit-pattern form is what we write; decimal texts are accepted too so
  // that hand-edited or foreign attributes still read.
  if (rest.starts_with(kHexMarker) && rest.size() > kHexMarker.size()) {
    if (auto bits = parse_hex_u64(rest.substr(kHexMarker.size()))) return std::bit_cast<double>(*bits);
  }
  return parse_float(rest);
}

}  // namespace

std::string CategoryLabel::serialize() const {
  return std::visit(Overloaded{
                        [](double v) {
                          std::array<char, 17> hex{};
                          // %016llx pads to sixteen digits, and the seventeenth byte holds the
                          // terminator; for example 1.0 gives "f:0x3ff0000000000000".
                          std::snprintf(hex.data(), hex.size(), "%016llx",
                                        static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v)));
                          return str_cat("f:0x", hex.data());
                        },
                        [](std::int64_t v) { return str_cat("i:", v); },
                        [](const std::string& v) { return str_cat("s:", v); },
                        [](bool v) { return std::string(v ? "true" : "false"); },
                        [](None) { return std::string("None"); },
                    },
                    value_);
}

std::optional<CategoryLabel> CategoryLabel::deserialize(std::string_view text) {
  // Bare words must match exactly, case included. Every other form needs a two-byte prefix, and
  // "s:" alone is the empty-string label.
  if (text == "false") return of_bool(false);
  if (text == "None") return none();
  if (text == "true") return of_bool(true);
  if (text.size() < 2) return std::nullopt;
  if (text.starts_with(kFloatPrefix)) {
    if (auto v = read_float_label(text.substr(kFloatPrefix.size()))) return of_float(*v);
    return std::nullopt;
  }
  if (text.starts_with(kIntPrefix)) {
    if (auto v = parse_i64(text.substr(kIntPrefix.size()))) return of_int(*v);
    return std::nullopt;
  }
  // The rest is taken verbatim with no unescaping, so a string label may hold any bytes, including
  // another prefix.
  if (text.starts_with(kStringPrefix)) return of_string(std::string(text.substr(kStringPrefix.size())));
  return std::nullopt;
}

std::string CategoryLabel::debug_string() const {
  return std::visit(Overloaded{
                        [](double v) { return str_cat("Float(", float_debug(v), ")"); },
                        [](std::int64_t v) { return str_cat("Int(", v, ")"); },
                        [](const std::string& v) { return str_cat("String(", debug_quoted(v), ")"); },
                        [](bool v) { return str_cat("Bool(", v ? "true" : "false", ")"); },
                        [](None) { return std::string("None"); },
                    },
                    value_);
}

// Lists of different lengths never match; elements are compared pairwise in order.
bool labels_eq(const std::vector<CategoryLabel>& a, const std::vector<CategoryLabel>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

bool CategoryLabel::same_choice(const CategoryLabel& other) const {
  // When == says no, the serialized texts decide, so two float labels with the same bit pattern
  // count as one choice.
  return *this == other || serialize() == other.serialize();
}

bool labels_same_choices(const std::vector<CategoryLabel>& a, const std::vector<CategoryLabel>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a[i].same_choice(b[i])) return false;
  }
  return true;
}

std::string AttrKey::debug_string() const {
  // Shows the index of the interned name, not its text.
  return str_cat(kind == Kind::User ? "User" : "System", "(InternedString(", name.index(), "))");
}

}  // namespace volmera
