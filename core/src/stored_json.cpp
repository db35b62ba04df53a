#include "volmera/core/stored_json.hpp"

#include "volmera/core/debug_text.hpp"
#include "volmera/core/error.hpp"

namespace volmera {
namespace {

using Json = nlohmann::json;

// Reads a text again to learn where the parser gave up: the token it read
// last, which its error text repeats in single quotes, and that text.
class FaultFinder : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& error) override {
    token = last_token;
    what = error.what();
    return false;
  }

  std::string token;
  std::string what;
};

// The parser's text quotes the last token it read, which may be a number or
// string literal of any length and not always UTF-8 ("number overflow parsing
// '999...'", "...; last read: '\"abc'"): that token is shown by a bounded
// prefix.
std::string parser_description(std::string_view text, std::string_view what) {
  FaultFinder finder;
  Json::sax_parse(text.begin(), text.end(), &finder);
  // The second reading fails where the first did; should it not, the first
  // text is bounded as a text whose copy of the input is unknown.
  if (finder.what.empty()) return bound_echoed_text(what, {}, what);
  return bound_echoed_text(finder.what, str_cat("'", finder.token, "'"), finder.token);
}

// Text an error message can show as it stands: short, UTF-8, and free of
// control characters that would break or forge a line.
bool is_plain_text(std::string_view text) {
  if (text.size() > kStoredTextQuoteBytes) return false;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return is_utf8(text);
}

}  // namespace

std::string quote_stored_text(std::string_view text) { return debug_quoted_prefix(text, kStoredTextQuoteBytes); }

std::string show_stored_text(std::string_view text, std::string_view enclose) {
  if (is_plain_text(text)) return str_cat(enclose, text, enclose);
  return quote_stored_text(text);
}

std::string bound_echoed_text(std::string_view message, std::string_view echo, std::string_view input) {
  if (is_plain_text(input)) return std::string(message);
  const std::size_t at = echo.empty() ? std::string_view::npos : message.find(echo);
  if (at != std::string_view::npos) {
    return str_cat(message.substr(0, at), quote_stored_text(input), message.substr(at + echo.size()));
  }
  // No copy where the library puts one: a text of a library's usual size is
  // its own.
  if (message.size() <= kLibraryTextBytes && is_utf8(message)) return std::string(message);
  return debug_quoted_prefix(message, kLibraryTextBytes);
}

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
    return std::unexpected(parser_description(text, e.what()));
  }
}

}  // namespace volmera
