/*
 * Scans one JSON buffer forward, checking literals, numbers, strings and nested containers without
 * building a tree, and can hand back each value's exact text. Strings are copied in runs of plain
 * ASCII found eight bytes at a time, with escapes decoded in between. Runs of bytes at or above
 * 0x80 are tested as UTF-8, and only the first bad offset is noted; they are not refused.
 * skip_value picks a case from the first byte, and containers go through each_entry with depth
 * plus one. decode_string and integer_token each run a fresh Scanner to check that a whole text is
 * one string or one integer.
 */
#include "journal/json_scan.hpp"

#include <array>
#include <cstring>

#include "volmera/core/debug_text.hpp"
#include "volmera/storage/journal_format.hpp"

namespace volmera::journal::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The bytes a string holds as they are and that need no further look: ASCII
// other than control characters, the quotation mark and the backslash.
constexpr std::array<bool, 256> kPlainAscii = [] {
  std::array<bool, 256> plain{};
  // Only 0x20 through 0x7F, less the quote and the backslash, are marked; control bytes and every
  // byte at or above 0x80 stay false, so they stop the byte-by-byte loop.
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// Whether one of the eight bytes of `word` is not plain ASCII (the usual
// bit tricks for a zero byte and a byte below 0x20; exact as a whole).
bool has_non_plain(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  // The four tests in order: a byte at or above 0x80; a byte below 0x20, seen as a borrow that
  // sets bit 7 (0x1F minus 0x20 gives 0xFF); a byte equal to the quote; and a byte equal to the
  // backslash, each of which XOR turns into a zero byte.
  return (word & kHigh) != 0 || ((word - 0x20 * kOnes) & ~word & kHigh) != 0 || has_zero(word ^ ('"' * kOnes)) ||
         has_zero(word ^ ('\\' * kOnes));
}

// The end of the run of plain ASCII bytes of `text` from `pos`: eight bytes at
// a time while none of them needs a look, then byte by byte.
std::size_t plain_ascii_end(std::string_view text, std::size_t pos) {
  while (pos + 8 <= text.size()) {
    std::uint64_t word = 0;
    // memcpy permits a read at any alignment, and byte order does not matter because the test only
    // asks whether any of the eight bytes matches.
    std::memcpy(&word, text.data() + pos, 8);
    // The eight bytes that failed the test are then scanned one at a time, which finds the exact
    // byte to stop at.
    if (has_non_plain(word)) break;
    pos += 8;
  }
  while (pos < text.size() && kPlainAscii[static_cast<unsigned char>(text[pos])]) ++pos;
  return pos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "boolean";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  // Reached only for a value outside the enumerators.
  return "value";
}

std::optional<Kind> Scanner::peek_kind() const {
  switch (peek()) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Bool;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    default:
      // A leading '+' or '.' is no JSON number, so it gives none.
      if (peek() == '-' || is_digit(peek())) return Kind::Number;
      return std::nullopt;
  }
}

std::optional<ScanError> Scanner::expect(char c, std::string_view what) {
  skip_ws();
  if (at_end()) return error("EOF while parsing");
  if (peek() != c) return error(str_cat("expected ", what));
  advance();
  return std::nullopt;
}

std::optional<ScanError> Scanner::skip_literal(std::string_view word) {
  // substr is clamped at the end, so a cut literal such as "tru" compares unequal; pos_ stays put,
  // and the error points at the literal's first byte.
  if (text_.substr(pos_, word.size()) != word) return error("expected value");
  pos_ += word.size();
  return std::nullopt;
}

std::optional<ScanError> Scanner::skip_number() {
  const std::size_t start = pos_;
  if (peek() == '-') advance();
  // A leading zero takes no more digits: in "012" scanning stops after "0", and the caller then
  // finds "12" where a comma or the end should be.
  if (peek() == '0') {
    advance();
  } else if (is_digit(peek())) {
    while (is_digit(peek())) advance();
  } else {
    // pos_ is reset so that the error offset for "-" or "-x" is the number's start.
    pos_ = start;
    return error("invalid number");
  }
  if (peek() == '.') {
    advance();
    // "1." and "1.e5" are refused here, at the byte after the point.
    if (!is_digit(peek())) return error("invalid number");
    while (is_digit(peek())) advance();
  }
  if (peek() == 'e' || peek() == 'E') {
    advance();
    if (peek() == '+' || peek() == '-') advance();
    if (!is_digit(peek())) return error("invalid number");
    while (is_digit(peek())) advance();
  }
  return std::nullopt;
}

void Scanner::skip_non_ascii() {
  // Every byte of a multi-byte UTF-8 sequence is 0x80 or above, so each run
  // of such bytes is checked on its own.
  const std::size_t start = pos_;
  while (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) >= 0x80) ++pos_;
  if (!invalid_utf8_ && !is_utf8(text_.substr(start, pos_ - start))) invalid_utf8_ = start;
}

std::optional<ScanError> Scanner::read_string(std::string& out) {
  if (peek() != '"') return error(at_end() ? "EOF while parsing a string" : "expected a string");
  advance();
  while (true) {
    // Copy the plain run at once; most strings have no escape.
    const std::size_t run = pos_;
    while (true) {
      pos_ = plain_ascii_end(text_, pos_);
      // Alternates plain runs and non-ASCII runs until a quote, a backslash, a control byte or the
      // end.
      if (pos_ == text_.size() || static_cast<unsigned char>(text_[pos_]) < 0x80) break;
      skip_non_ascii();
    }
    // Bytes that are not UTF-8 are copied as they are; only their offset is noted.
    out.append(text_.substr(run, pos_ - run));
    if (at_end()) return error("EOF while parsing a string");
    const char c = text_[pos_];
    if (c == '"') {
      advance();
      return std::nullopt;
    }
    // The only stop byte left here is below 0x20.
    if (c != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string");
    advance();
    if (at_end()) return error("EOF while parsing a string");
    const char e = text_[pos_];
    advance();
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        auto read_hex4 = [this](std::uint32_t& value) -> bool {
          if (pos_ + 4 > text_.size()) return false;
          value = 0;
          for (int i = 0; i < 4; ++i) {
            const int h = hex_value(text_[pos_ + static_cast<std::size_t>(i)]);
            if (h < 0) return false;
            value = value * 16 + static_cast<std::uint32_t>(h);
          }
          pos_ += 4;
          return true;
        };
        std::uint32_t cp = 0;
        if (!read_hex4(cp)) return error("invalid escape");
        if (cp >= 0xD800 && cp < 0xDC00) {
          std::uint32_t low = 0;
          if (text_.substr(pos_, 2) != "\\u") return error("lone leading surrogate in hex escape");
          pos_ += 2;
          if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return error("invalid unicode code point");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          return error("lone trailing surrogate in hex escape");
        }
        append_utf8(out, cp);
        break;
      }
      default:
        // pos_ has already moved past the escape letter, so pos_ - 1 points at it.
        return ScanError{"invalid escape", pos_ - 1};
    }
  }
}

std::optional<ScanError> Scanner::skip_container(int depth) {
  // The top value is at depth 0, so this fires on a container nested kMaxJsonDepth levels down.
  if (depth >= kMaxJsonDepth) return error("recursion limit exceeded");
  return each_entry([depth](Scanner& s, std::string*) { return s.skip_value(depth + 1); });
}

std::optional<ScanError> Scanner::skip_value(int depth) {
  if (at_end()) return error("EOF while parsing a value");
  switch (peek()) {
    case 'n':
      return skip_literal("null");
    case 't':
      return skip_literal("true");
    case 'f':
      return skip_literal("false");
    case '"': {
      // The string is thrown away, but it is still validated and its UTF-8 is still checked.
      std::string scratch;
      return read_string(scratch);
    }
    case '[':
    case '{':
      return skip_container(depth);
    default:
      if (peek() == '-' || is_digit(peek())) return skip_number();
      return error("expected value");
  }
}

std::optional<ScanError> Scanner::raw_value(std::string_view& out, int depth) {
  const std::size_t start = pos_;
  if (auto e = skip_value(depth)) return e;
  // The view points into the scanned buffer and is valid only while that buffer lives.
  out = text_.substr(start, pos_ - start);
  return std::nullopt;
}

std::optional<std::string> decode_string(std::string_view raw) {
  Scanner s(raw);
  s.skip_ws();
  std::string out;
  // A returned error means the text is not a string.
  if (s.read_string(out)) return std::nullopt;
  s.skip_ws();
  // Trailing text, as in "\"a\" x", makes the whole text no single string.
  if (!s.at_end()) return std::nullopt;
  return out;
}

std::optional<std::string_view> integer_token(std::string_view raw) {
  Scanner s(raw);
  s.skip_ws();
  const std::size_t start = s.offset();
  // peek_kind looks only at the first byte; skip_value then checks the full number grammar.
  if (s.peek_kind() != Kind::Number) return std::nullopt;
  if (s.skip_value()) return std::nullopt;
  const std::string_view token = raw.substr(start, s.offset() - start);
  s.skip_ws();
  if (!s.at_end()) return std::nullopt;
  // "1.0" and "1e3" are refused even though their values are whole; "-0" passes.
  if (token.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  return token;
}

}  // namespace volmera::journal::json
