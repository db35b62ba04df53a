// Texts in the engine's debug style: a string in double quotes with the
// characters that would make it ambiguous escaped, for messages that show
// values or names users gave.
//
//   debug_quoted("a\"b\n")   // "\"a\\\"b\\n\""
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace volmera {

/// `bytes` in double quotes: \" \\ \n \r \t \0 escaped, other ASCII control
/// characters as \u{hex}, and every byte that is not part of valid UTF-8 as
/// \xNN (lowercase hex); valid UTF-8 is kept as it is.
std::string debug_quoted(std::string_view bytes);

/// debug_quoted of at most the first `max_bytes` bytes of `bytes`, cut
/// before the character that would cross the limit; a cut text is followed by
/// "... (N bytes)" with the whole length. For messages that show a text of
/// any size, such as a value read from a file.
///
///   debug_quoted_prefix("abcdef", 3)   // "\"abc\"... (6 bytes)"
std::string debug_quoted_prefix(std::string_view bytes, std::size_t max_bytes);

/// Whether `bytes` is valid UTF-8 (no overlong forms, surrogates or values
/// past U+10FFFF).
bool is_utf8(std::string_view bytes);

/// Appends the UTF-8 encoding of `code_point` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace volmera
