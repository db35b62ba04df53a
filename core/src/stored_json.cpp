#include "volmera/core/stored_json.hpp"

#include "volmera/core/debug_text.hpp"
#include "volmera/core/error.hpp"

namespace volmera {
namespace {

using Json = nlohmann::json;

// The parser's text ends with the last token it read, which for a string
// literal is the whole literal read so far, of any length and not always
// UTF-8: a long or undecodable token is quoted by its prefix instead.
std::string parser_description(std::string_view what) {
  constexpr std::string_view kLastRead = "; last read: '";
  const std::size_t at = what.find(kLastRead);
  if (at == std::string_view::npos) return std::string(what);
  std::string_view token = what.substr(at + kLastRead.size());
  if (token.ends_with('\'')) token.remove_suffix(1);
  if (token.size() <= kStoredTextQuoteBytes && is_utf8(token)) return std::string(what);
  return str_cat(what.substr(0, at), "; last read: ", debug_quoted_prefix(token, kStoredTextQuoteBytes));
}

}  // namespace

std::string quote_stored_text(std::string_view text) { return debug_quoted_prefix(text, kStoredTextQuoteBytes); }

std::expected<Json, std::string> parse_stored_json(std::string_view text) {
  // The parser itself keeps its nesting on the heap; the bound protects the
  // tree's users. Once too deep, every value is discarded, so the rest of the
  // text is only scanned.
  bool too_deep = false;
  const auto bound = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && static_cast<std::size_t>(depth) >= kMaxStoredJsonDepth) too_deep = true;
    return !too_deep;
  };
  const auto deep_error = [&] {
    return std::unexpected(str_cat("nesting deeper than ", kMaxStoredJsonDepth, " levels in ", quote_stored_text(text)));
  };
  try {
    Json json = Json::parse(text.begin(), text.end(), bound);
    if (too_deep) return deep_error();
    return json;
  } catch (const Json::exception& e) {
    if (too_deep) return deep_error();
    return std::unexpected(parser_description(e.what()));
  }
}

}  // namespace volmera
