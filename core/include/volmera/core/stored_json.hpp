// The one reader of JSON texts that come back from a storage (distribution
// columns, NSGA-II parent caches): nesting is bounded, and error texts show a
// bounded prefix of the offending text. With it, the ways every error text
// shows stored or foreign text: a bounded, escaped prefix for anything long
// or not plain, whoever wrote the text around it.
//
// Stored texts are input: a file written by another tool can hold anything,
// and a value nested 100,000 deep must give an ordinary error instead of a
// tree whose recursive walks (dump, copy, compare) exhaust the stack.
//
//   auto json = parse_stored_json(text);
//   if (!json) return VOLMERA_ERROR(ErrorKind::StorageError, str_cat("Invalid cache: ", json.error()));
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace volmera {

/// The deepest nesting of arrays and objects a stored JSON text may have:
/// 128 containers, one inside the other (the journal's line reader applies
/// the same bound).
inline constexpr std::size_t kMaxStoredJsonDepth = 128;

/// The most bytes of a stored text an error message quotes.
inline constexpr std::size_t kStoredTextQuoteBytes = 64;
/// The most bytes of a library's error text shown whole when it may hold a
/// copy of stored input that could not be found in it.
inline constexpr std::size_t kLibraryTextBytes = 4 * kStoredTextQuoteBytes;

/// Parses `text` as one strict JSON value (whitespace around it allowed).
/// The error is the reader's description: the parser's own text (the token
/// it read last, which that text repeats, by quote_stored_text when it is not
/// plain), or "nesting deeper than 128 levels" followed by the quoted start
/// of the text.
std::expected<nlohmann::json, std::string> parse_stored_json(std::string_view text);

/// A stored text for an error message: its first kStoredTextQuoteBytes bytes
/// in debug quotes, and its length when it is longer (debug_quoted_prefix).
std::string quote_stored_text(std::string_view text);

/// A stored text inside an error message: `text` between two `enclose` as it
/// stands when it is plain (at most kStoredTextQuoteBytes bytes of UTF-8
/// without control characters), else quote_stored_text(text).
///
///   show_stored_text("-1")                   // -1
///   show_stored_text("oops", "'")            // 'oops'
///   show_stored_text(std::string(1000, '9')) // "999...9"... (1000 bytes)
std::string show_stored_text(std::string_view text, std::string_view enclose = {});

/// A library's error text (a parser's, Python's) that repeats the input it
/// was given: unchanged when `input` is plain; otherwise the first `echo` in
/// it (the library's copy of the input, e.g. 'input') becomes
/// quote_stored_text(input). A text without that copy is kept when it is
/// UTF-8 of at most kLibraryTextBytes bytes, else shown by its quoted prefix
/// of that many bytes.
std::string bound_echoed_text(std::string_view message, std::string_view echo, std::string_view input);

}  // namespace volmera
