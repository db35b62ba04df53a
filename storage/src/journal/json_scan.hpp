// A small JSON reader over one buffer that hands out the exact text of
// values instead of building a tree: the journal keeps every field as the raw
// JSON its writer put there, so it only validates values and remembers where
// they lie. Strict JSON (RFC 8259); nesting deeper than kMaxJsonDepth is an
// error. Strings that are not UTF-8 are read as bytes and noted (RFC 8259
// leaves them to the reader): whoever reads them decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace volmera::journal::json {

/// Where and why reading stopped.
struct ScanError {
  std::string message;
  std::size_t offset;
};

/// The JSON kinds, named as the type-mismatch messages name them.
enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
std::string_view kind_name(Kind kind);

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::size_t offset() const { return pos_; }
  void skip_ws() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool at_end() const { return pos_ >= text_.size(); }
  /// The next byte, 0 at the end.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void advance() { ++pos_; }
  /// The kind of the value starting at the next byte, none for no value.
  std::optional<Kind> peek_kind() const;

  /// Checks one value and moves past it; `depth` is its nesting level.
  std::optional<ScanError> skip_value(int depth = 0);
  /// Reads a string value into `out` (escapes decoded).
  std::optional<ScanError> read_string(std::string& out);
  /// The raw text of the value at the cursor, checked, and moves past it.
  std::optional<ScanError> raw_value(std::string_view& out, int depth = 0);
  /// Expects `c` (after whitespace) and moves past it.
  std::optional<ScanError> expect(char c, std::string_view what);

  ScanError error(std::string message) const { return ScanError{std::move(message), pos_}; }

  /// The offset of the first bytes that are not UTF-8 in any string read so
  /// far (member names and the strings inside skipped values included).
  std::optional<std::size_t> invalid_utf8() const { return invalid_utf8_; }

  /// Reads the object or array whose bracket is at the cursor, calling
  /// `entry(scanner, name)` for each member (name decoded; nullptr for an
  /// array element) with the cursor at the value, which `entry` must consume.
  template <class Entry>
  std::optional<ScanError> each_entry(Entry entry);

 private:
  std::optional<ScanError> skip_number();
  std::optional<ScanError> skip_literal(std::string_view word);
  std::optional<ScanError> skip_container(int depth);
  /// Moves past a run of bytes of 0x80 and above inside a string, noting
  /// the first run that is not UTF-8.
  [[gnu::cold]] void skip_non_ascii();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::optional<std::size_t> invalid_utf8_;
};

template <class Entry>
std::optional<ScanError> Scanner::each_entry(Entry entry) {
  const bool object = peek() == '{';
  const char close = object ? '}' : ']';
  advance();
  skip_ws();
  if (peek() == close) {
    advance();
    return std::nullopt;
  }
  std::string name;
  while (true) {
    skip_ws();
    if (object) {
      if (at_end()) return error("EOF while parsing an object");
      if (peek() != '"') return error("key must be a string");
      name.clear();
      if (auto e = read_string(name)) return e;
      if (auto e = expect(':', "`:`")) return e;
      skip_ws();
    }
    if (auto e = entry(*this, object ? &name : nullptr)) return e;
    skip_ws();
    if (at_end()) return error(object ? "EOF while parsing an object" : "EOF while parsing a list");
    if (peek() == ',') {
      advance();
      continue;
    }
    if (peek() == close) {
      advance();
      return std::nullopt;
    }
    return error(object ? "expected `,` or `}`" : "expected `,` or `]`");
  }
}

/// Decodes a whole text that must be one JSON string (whitespace around it
/// allowed); none otherwise.
std::optional<std::string> decode_string(std::string_view raw);
/// Whether `raw` (trimmed) is one JSON integer token; returns its digits with sign.
std::optional<std::string_view> integer_token(std::string_view raw);
/// Sets `name` to `value` in a member list: a repeated name keeps the last
/// value in the place of the first.
template <class Members>
void set_member(Members& members, std::string name, std::string_view value) {
  for (auto& member : members) {
    if (member.first == name) {
      member.second.assign(value);
      return;
    }
  }
  members.emplace_back(std::move(name), std::string(value));
}

/// Splits a whole text that must be one JSON object into its members (raw
/// values; a repeated name keeps the last value in the first one's place).
template <class Members>
bool split_object(std::string_view raw, Members& out);
/// Splits a whole text that must be one JSON array into its elements' raw texts.
template <class Elements>
bool split_array(std::string_view raw, Elements& out);

namespace detail {

/// Runs `entry` over the container that is the whole of `raw`.
template <class Entry>
bool split_whole(std::string_view raw, char open, Entry entry) {
  Scanner s(raw);
  s.skip_ws();
  if (s.peek() != open || s.each_entry(entry)) return false;
  s.skip_ws();
  return s.at_end();
}

}  // namespace detail

template <class Members>
bool split_object(std::string_view raw, Members& out) {
  return detail::split_whole(raw, '{', [&out](Scanner& s, std::string* name) -> std::optional<ScanError> {
    std::string_view value;
    if (auto e = s.raw_value(value, 1)) return e;
    set_member(out, std::move(*name), value);
    return std::nullopt;
  });
}

template <class Elements>
bool split_array(std::string_view raw, Elements& out) {
  return detail::split_whole(raw, '[', [&out](Scanner& s, std::string*) -> std::optional<ScanError> {
    std::string_view value;
    if (auto e = s.raw_value(value, 1)) return e;
    out.emplace_back(value);
    return std::nullopt;
  });
}

}  // namespace volmera::journal::json
