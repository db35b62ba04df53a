// Codecs between stored values and the raw JSON texts of journal fields, and
// the journal's date-time forms.
#include <charconv>
#include <cmath>
#include <limits>

#include "distribution_json_reader.hpp"
#include "journal/json_scan.hpp"
#include "volmera/core/datetime.hpp"
#include "volmera/core/float_format.hpp"
#include "volmera/core/stored_json.hpp"
#include "volmera/storage/distribution_json.hpp"
#include "volmera/storage/journal_format.hpp"

namespace volmera::journal {
namespace {

// Becomes the file of each error made in this file, both through storage_error and through
// journal_messages.
constexpr const char* kErrorFile = "volmera_storage/src/journal/storage";

// The default argument records the line of the call site in each error.
std::unexpected<Error> storage_error(std::string message, std::uint32_t line = __builtin_LINE()) {
  return std::unexpected(Error(ErrorKind::StorageError, std::move(message), SourceLocation{kErrorFile, line}));
}

// Gives the journal's texts to the shared reader. The parse message drops the parser's own
// description, and the categorical size is bounded by kMaxCategoricalSize.
const DistributionJsonMessages& journal_messages() {
  static const DistributionJsonMessages messages{
      .file = kErrorFile,
      .parse = [](std::string_view) { return std::string("Failed to parse distribution JSON"); },
      .unknown = [](std::string_view name) { return str_cat("Unknown distribution type: ", show_stored_text(name)); },
      .name = "Failed to get name field from distribution JSON",
      .attributes = "Failed to get attributes field from distribution JSON",
      .float_low = "Failed to get low value from float distribution",
      .float_high = "Failed to get high value from float distribution",
      .float_log = "Failed to get log flag from float distribution",
      .int_low = "Failed to get low value from int distribution",
      .int_high = "Failed to get high value from int distribution",
      .int_log = "Failed to get log flag from int distribution",
      .categorical_size = "Failed to get size from categorical distribution",
      .max_categorical_size = kMaxCategoricalSize,
  };
  return messages;
}

}  // namespace

// ---- Writers ----

std::string raw_string(std::string_view text) {
  // Returns the text as a quoted, escaped JSON string literal.
  std::string out;
  append_json_string(out, text);
  return out;
}

// An absent string is written as the JSON literal null.
std::string raw_optional_string(const std::optional<std::string>& text) {
  return text ? raw_string(*text) : std::string("null");
}

// NaN and the infinities become the quoted strings "NaN", "Infinity" and "-Infinity", since JSON
// numbers cannot hold them; parse_f64_raw strips the quotes and hands the text to parse_float.
std::string value_to_json(double value) {
  if (std::isnan(value)) return "\"NaN\"";
  if (std::isinf(value)) return value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  return json_float(value);
}

std::string raw_float_array(const std::vector<double>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += value_to_json(values[i]);
  }
  out.push_back(']');
  return out;
}

namespace {

/// An object of the members in order, each value written by `append_value`.
template <class AppendValue>
std::string object_of(const std::vector<std::pair<std::string, std::string>>& members, AppendValue append_value) {
  // Keys are always escaped; each value is written by the callback, and members keep the given
  // order, duplicates included.
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, members[i].first);
    out.push_back(':');
    append_value(out, members[i].second);
  }
  out.push_back('}');
  return out;
}

}  // namespace

std::string raw_object(const std::vector<std::pair<std::string, std::string>>& members) {
  // Values must already be JSON text: they are pasted unchanged and unchecked.
  return object_of(members, [](std::string& out, const std::string& raw) { out += raw; });
}

// Each value is escaped as a JSON string.
std::string raw_string_object(const std::vector<std::pair<std::string, std::string>>& members) {
  return object_of(members, [](std::string& out, const std::string& text) { append_json_string(out, text); });
}

Result<std::string> distribution_to_json(const Distribution& distribution,
                                         const std::optional<std::vector<CategoryLabel>>& labels) {
  // These checks run first so the message names the failing field. Unlike the shared writer, which
  // writes a non-finite step as null, the journal refuses it.
  if (const auto* f = distribution.as_float()) {
    if (!std::isfinite(f->low)) return storage_error(str_cat("Failed to convert low f64 to JSON: ", float_plain(f->low)));
    if (!std::isfinite(f->high)) {
      return storage_error(str_cat("Failed to convert high f64 to JSON: ", float_plain(f->high)));
    }
    if (f->step && !std::isfinite(*f->step)) {
      return storage_error(str_cat("Failed to convert step f64 to JSON: ", float_plain(*f->step)));
    }
  }
  auto text = volmera::distribution_to_json(distribution, labels);
  // Any error from the shared writer is replaced by this generic message.
  if (!text) return storage_error("Failed to serialize distribution to JSON");
  return text;
}

// ---- Readers ----

Result<std::string_view> get_raw(const JournalFields& fields, std::string_view key) {
  // A linear scan where the first matching key wins over later duplicates. The view points into
  // `fields` and is valid while that object lives.
  for (const auto& [name, raw] : fields) {
    if (name == key) return std::string_view(raw);
  }
  return storage_error(str_cat("Missing field in journal log: key=", key));
}

// A missing key and a JSON null both give nullopt, so callers cannot tell them apart.
std::optional<std::string_view> get_optional_raw(const JournalFields& fields, std::string_view key) {
  for (const auto& [name, raw] : fields) {
    if (name == key) {
      if (raw == "null") return std::nullopt;
      return std::string_view(raw);
    }
  }
  return std::nullopt;
}

// from_chars must consume the whole integer token, so 4294967296 overflows and fails. Unsigned
// from_chars refuses a minus sign, which is why "-0" is accepted on its own as 0.
Result<std::uint32_t> parse_u32_raw(std::string_view raw) {
  if (auto token = json::integer_token(raw)) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(token->data(), token->data() + token->size(), value);
    if (ec == std::errc() && end == token->data() + token->size()) return value;
    if (*token == "-0") return 0U;
  }
  return storage_error(str_cat("Failed to parse u32 value: ", show_stored_text(raw)));
}

Result<std::uint32_t> get_u32(const JournalFields& fields, std::string_view key) {
  VOLMERA_ASSIGN_OR_RETURN(const std::string_view raw, get_raw(fields, key));
  return parse_u32_raw(raw);
}

// Signed from_chars already accepts "-0" and any negative value within range.
Result<std::int64_t> parse_i64_raw(std::string_view raw) {
  if (auto token = json::integer_token(raw)) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(token->data(), token->data() + token->size(), value);
    if (ec == std::errc() && end == token->data() + token->size()) return value;
  }
  return storage_error(str_cat("Failed to parse i64 value: ", show_stored_text(raw)));
}

Result<double> parse_f64_from_str(std::string_view text) {
  if (auto value = parse_float(text)) return *value;
  return storage_error(str_cat("Failed to parse f64 value: ", show_stored_text(text)));
}

// Quoted values are decoded first; this is how value_to_json's "NaN" and infinity strings come
// back. Bare numbers are parsed as they stand.
Result<double> parse_f64_raw(std::string_view raw) {
  if (!raw.empty() && raw.front() == '"') {
    auto text = json::decode_string(raw);
    if (!text) return storage_error("Failed to parse string as JSON");
    return parse_f64_from_str(*text);
  }
  return parse_f64_from_str(raw);
}

// Stops at the first element that fails and returns its error.
Result<std::vector<double>> parse_f64_vec_raw(const std::vector<std::string>& raws) {
  std::vector<double> out;
  out.reserve(raws.size());
  for (const std::string& raw : raws) {
    VOLMERA_ASSIGN_OR_RETURN(const double value, parse_f64_raw(raw));
    out.push_back(value);
  }
  return out;
}

Result<std::string> raw_value_to_plain_string(std::string_view raw) {
  // Succeeds only when the raw value is a JSON string.
  if (auto text = json::decode_string(raw)) return std::move(*text);
  return storage_error("Failed to parse value as string");
}

// Strings are decoded; any other value keeps its raw JSON text, so 12 gives "12" while "\"a\""
// gives "a".
Result<std::string> raw_value_to_attr_string(std::string_view raw) {
  if (!raw.empty() && raw.front() == '"') return raw_value_to_plain_string(raw);
  return std::string(raw);
}

Result<std::optional<std::string>> get_optional_string(const JournalFields& fields, std::string_view key) {
  const auto raw = get_optional_raw(fields, key);
  if (!raw) return std::optional<std::string>();
  VOLMERA_ASSIGN_OR_RETURN(std::string text, raw_value_to_plain_string(*raw));
  return std::optional<std::string>(std::move(text));
}

Result<std::optional<JournalFields>> get_optional_raw_map(const JournalFields& fields, std::string_view key) {
  const auto raw = get_optional_raw(fields, key);
  if (!raw) return std::optional<JournalFields>();
  JournalFields members;
  // The object's members become raw name/value pairs in the order they appear.
  if (!json::split_object(*raw, members)) return storage_error(str_cat("Failed to parse object from field: key=", key));
  return std::optional<JournalFields>(std::move(members));
}

Result<std::optional<std::vector<std::string>>> get_optional_raw_vec(const JournalFields& fields,
                                                                     std::string_view key) {
  const auto raw = get_optional_raw(fields, key);
  if (!raw) return std::optional<std::vector<std::string>>();
  std::vector<std::string> elements;
  if (!json::split_array(*raw, elements)) return storage_error(str_cat("Failed to parse array from field: key=", key));
  return std::optional<std::vector<std::string>>(std::move(elements));
}

// Keys are step numbers in decimal. A leading '+' is removed because from_chars refuses it, so
// "+3" gives 3, while "", "-1" and "3.5" are refused. Keys that parse to the same step, such as
// "3" and "03", leave the later value.
Result<std::map<std::uint32_t, double>> intermediate_values_from_raw(const JournalFields& members) {
  std::map<std::uint32_t, double> out;
  for (const auto& [name, raw] : members) {
    std::string_view digits = name;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint32_t step = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), step);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return storage_error(str_cat("Failed to parse step as u32: ", show_stored_text(name)));
    }
    VOLMERA_ASSIGN_OR_RETURN(const double value, parse_f64_raw(raw));
    out[step] = value;
  }
  return out;
}

Result<DecodedDistribution> json_to_distribution(std::string_view text) {
  return read_distribution_json(text, journal_messages());
}

// ---- Date-time forms ----

std::string naive_utc_to_aware_utc(std::string_view naive) {
  // Only the first blank becomes 'T', and "+00:00" is appended whether or not one was found.
  std::string out(naive);
  if (const auto blank = out.find(' '); blank != std::string::npos) out[blank] = 'T';
  out += "+00:00";
  return out;
}

std::string now_aware_utc() { return naive_utc_to_aware_utc(now_naive_utc()); }

// Only text with the fixed positions of a "YYYY-MM-DD HH:MM:SS" shape is rewritten; anything else
// comes back unchanged.
std::string journal_datetime_to_naive_utc(std::string_view text) {
  const bool shaped = text.size() >= 19 && text[4] == '-' && text[7] == '-' &&
                      (text[10] == ' ' || text[10] == 'T' || text[10] == 't') && text[13] == ':' && text[16] == ':';
  if (!shaped) return std::string(text);
  std::string out;
  // The result is 10 date bytes, a blank, 8 time bytes, a '.' and 6 fraction digits, which makes
  // 26.
  out.reserve(26);
  out.append(text.substr(0, 10));
  out.push_back(' ');
  out.append(text.substr(11, 8));
  out.push_back('.');
  std::string fraction;
  if (text.size() > 19 && text[19] == '.') {
    // At most six fraction digits are kept, cut rather than rounded, and the scan stops at the
    // first non-digit. Any text after them, such as an offset, is dropped without being applied.
    for (std::size_t i = 20; i < text.size() && text[i] >= '0' && text[i] <= '9' && fraction.size() < 6; ++i) {
      fraction.push_back(text[i]);
    }
  }
  // Short fractions are padded, so ".5" gives ".500000" and a missing fraction gives ".000000".
  fraction.resize(6, '0');
  out += fraction;
  return out;
}

}  // namespace volmera::journal
