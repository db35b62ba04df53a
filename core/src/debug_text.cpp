/*
 * Checks and writes UTF-8, and renders byte strings as quoted, escaped text for debug output.
 * utf8_sequence_length decides whether a well-formed sequence starts at a position. is_utf8 walks
 * it across a whole string, and debug_quoted uses it to copy valid sequences, escape quotes,
 * backslashes and control characters, and write each byte of invalid input as \xNN.
 * debug_quoted_prefix cuts a long string on a sequence boundary before quoting it.
 */
#include "volmera/core/debug_text.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace volmera {
namespace {

/// The length of the valid UTF-8 sequence that starts at `pos`, or 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  // ASCII bytes are sequences of length 1; a stray continuation byte or 0xF8 and above falls to
  // the final else.
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  char32_t code_point = 0;
  char32_t min = 0;
  if ((lead & 0xe0) == 0xc0) {
    length = 2, code_point = lead & 0x1f, min = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, code_point = lead & 0x0f, min = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, code_point = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence truncated by the end of the text is invalid.
  if (pos + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xc0) != 0x80) return 0;
    code_point = (code_point << 6) | (byte(pos + i) & 0x3f);
  }
  // Rejects overlong forms (for example C0 80, a NUL in two bytes), values beyond U+10FFFF and
  // UTF-16 surrogates.
  if (code_point < min || code_point > 0x10ffff || (code_point >= 0xd800 && code_point <= 0xdfff)) return 0;
  return length;
}

void append_hex_escape(std::string& out, const char* format, unsigned value) {
  std::array<char, 16> buf{};
  std::snprintf(buf.data(), buf.size(), format, value);
  out += buf.data();
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t length = utf8_sequence_length(bytes, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  // Picks the shortest form by range; for example U+00E9 gives C3 A9.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string debug_quoted(std::string_view bytes) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t length = utf8_sequence_length(bytes, pos);
    const char c = bytes[pos];
    // An invalid byte is escaped alone and the scan resumes at the next byte, so one bad byte does
    // not swallow the valid text that follows it.
    if (length == 0) {
      append_hex_escape(out, "\\x%02x", static_cast<unsigned char>(c));
      ++pos;
      continue;
    }
    // c is the lead byte, and a lead byte of a multibyte sequence is at least 0xC0, so the named
    // escapes apply only to single bytes.
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (length == 1 && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)) {
          append_hex_escape(out, "\\u{%x}", static_cast<unsigned char>(c));
        } else {
          out.append(bytes.substr(pos, length));
        }
    }
    pos += length;
  }
  out += '"';
  return out;
}

std::string debug_quoted_prefix(std::string_view bytes, std::size_t max_bytes) {
  std::size_t cut = 0;
  while (cut < bytes.size()) {
    // A byte outside valid UTF-8 counts alone, as debug_quoted escapes it.
    const std::size_t length = std::max<std::size_t>(utf8_sequence_length(bytes, cut), 1);
    // The cut grows only by whole sequences, so it never splits a character and never passes
    // max_bytes of input; the escaped output can still be longer. For example "héllo" with
    // max_bytes 2 keeps only "h", because é would end at byte 3.
    if (cut + length > max_bytes) break;
    cut += length;
  }
  std::string out = debug_quoted(bytes.substr(0, cut));
  // The suffix gives the full input length in bytes, for example "\"h\"... (6 bytes)".
  if (cut < bytes.size()) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

}  // namespace volmera
