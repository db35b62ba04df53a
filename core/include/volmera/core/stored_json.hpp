// The one reader of JSON texts that come back from a storage (distribution
// columns, NSGA-II parent caches): nesting is bounded, and error texts show a
// bounded prefix of the offending text.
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

/// Parses `text` as one strict JSON value (whitespace around it allowed).
/// The error is the reader's description: the parser's own text (the last
/// token it read quoted by a bounded prefix when long), or "nesting deeper
/// than 128 levels" followed by the quoted start of the text.
std::expected<nlohmann::json, std::string> parse_stored_json(std::string_view text);

/// A stored text for an error message: its first kStoredTextQuoteBytes bytes
/// in debug quotes, and its length when it is longer (debug_quoted_prefix).
std::string quote_stored_text(std::string_view text);

}  // namespace volmera
