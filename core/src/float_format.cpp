#include "volmera/core/float_format.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace volmera {
namespace {

// The shortest round-trip digits of a finite, non-zero magnitude, as a digit
// string d1 d2 ... dn and the decimal exponent of d1 (value = d1.d2...dn e exp).
struct ShortestDigits {
  std::string digits;
  int exponent;
};

ShortestDigits shortest_digits(double magnitude) {
  std::array<char, 64> buf{};
  // Scientific form keeps the parsing trivial: "d[.ddd]e[+-]xx".
  const auto res =
      std::to_chars(buf.data(), buf.data() + buf.size(), magnitude, std::chars_format::scientific);
  const std::string_view text(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  const auto e_pos = text.find('e');
  ShortestDigits out;
  for (char c : text.substr(0, e_pos)) {
    if (c != '.') out.digits.push_back(c);
  }
  std::string_view exp_text = text.substr(e_pos + 1);
  bool negative = false;
  if (!exp_text.empty() && (exp_text.front() == '+' || exp_text.front() == '-')) {
    negative = exp_text.front() == '-';
    exp_text.remove_prefix(1);
  }
  int exponent = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  out.exponent = negative ? -exponent : exponent;
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  return out;
}

// Writes digits with the decimal point placed for `exponent`, never with an
// exponent; `force_fraction` adds ".0" to integral values.
std::string positional(const ShortestDigits& d, bool force_fraction) {
  std::string out;
  const int n = static_cast<int>(d.digits.size());
  if (d.exponent < 0) {
    out = "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
    return out;
  }
  const int int_digits = d.exponent + 1;
  if (int_digits >= n) {
    out = d.digits;
    out.append(static_cast<std::size_t>(int_digits - n), '0');
    if (force_fraction) out += ".0";
    return out;
  }
  out = d.digits.substr(0, static_cast<std::size_t>(int_digits));
  out += '.';
  out += d.digits.substr(static_cast<std::size_t>(int_digits));
  return out;
}

std::string scientific(const ShortestDigits& d) {
  std::string out(1, d.digits.front());
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += std::to_string(d.exponent);
  return out;
}

// NaN and the infinities read the same in both forms.
std::optional<std::string> special_text(double value) {
  if (std::isnan(value)) return std::string("NaN");
  if (std::isinf(value)) return std::string(value < 0 ? "-inf" : "inf");
  return std::nullopt;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the decimal grammar: digits with an optional point (at least one
// digit overall), then an optional exponent with an optional sign and at
// least one digit. from_chars would accept the same set minus the leading
// "+" handled by the caller, but it also takes "nan(...)" forms that we refuse.
bool is_decimal_literal(std::string_view s, long long* decimal_exponent) {
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  long long first_nonzero_pos = -1;  // position of the first non-zero digit in the mantissa
  long long point_pos = -1;
  long long digit_index = 0;
  while (i < s.size() && (is_digit(s[i]) || s[i] == '.')) {
    if (s[i] == '.') {
      if (point_pos >= 0) return false;
      point_pos = digit_index;
    } else {
      if (s[i] != '0' && first_nonzero_pos < 0) first_nonzero_pos = digit_index;
      ++mantissa_digits;
      ++digit_index;
    }
    ++i;
  }
  if (mantissa_digits == 0) return false;
  if (point_pos < 0) point_pos = digit_index;
  long long exponent = 0;
  if (i < s.size()) {
    if (s[i] != 'e' && s[i] != 'E') return false;
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      negative = s[i] == '-';
      ++i;
    }
    if (i >= s.size()) return false;
    for (; i < s.size(); ++i) {
      if (!is_digit(s[i])) return false;
      if (exponent < 1'000'000'000LL) exponent = exponent * 10 + (s[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // The decimal exponent of the leading significant digit decides between
  // overflow and underflow when from_chars reports the value out of range.
  *decimal_exponent = first_nonzero_pos < 0 ? std::numeric_limits<long long>::min()
                                            : exponent + point_pos - first_nonzero_pos - 1;
  return true;
}

}  // namespace

std::string float_debug(double value) {
  if (auto special = special_text(value)) return *special;
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  const double magnitude = std::fabs(value);
  const ShortestDigits d = shortest_digits(magnitude);
  std::string body = (magnitude < 1e-4 || magnitude >= 1e16) ? scientific(d) : positional(d, true);
  return value < 0 ? "-" + body : body;
}

std::string float_plain(double value) {
  if (auto special = special_text(value)) return *special;
  if (value == 0.0) return std::signbit(value) ? "-0" : "0";
  const double magnitude = std::fabs(value);
  std::string body = positional(shortest_digits(magnitude), false);
  return value < 0 ? "-" + body : body;
}

std::optional<double> parse_float(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignore_case(text, "inf") || equals_ignore_case(text, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (equals_ignore_case(text, "nan")) {
    return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
  }
  long long decimal_exponent = 0;
  if (!is_decimal_literal(text, &decimal_exponent)) return std::nullopt;
  double value = 0.0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value,
                                   std::chars_format::general);
  if (res.ptr != text.data() + text.size()) return std::nullopt;
  if (res.ec == std::errc::result_out_of_range) {
    // Out of range reads as the nearest representable extreme, as literals
    // do in the languages our users write: infinity above, zero below.
    value = decimal_exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
  }
  // Read the magnitude as unsigned so that the most negative value fits.
  std::uint64_t magnitude = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    if (magnitude == kMaxPositive + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::int64_t saturating_f64_to_i64(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; every double below it converts safely.
  constexpr double kTwoPow63 = 9223372036854775808.0;
  if (value >= kTwoPow63) return std::numeric_limits<std::int64_t>::max();
  if (value < -kTwoPow63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::uint64_t saturating_f64_to_u64(double value) {
  if (std::isnan(value) || value <= 0.0) return 0;
  constexpr double kTwoPow64 = 18446744073709551616.0;
  if (value >= kTwoPow64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace volmera
