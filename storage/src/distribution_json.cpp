/*
 * Converts float, int and categorical distributions to and from a JSON text holding a "name" and
 * an "attributes" object. Reading goes through DistributionReader: it parses with
 * parse_stored_json, checks the name and the attributes, dispatches on the name, and reports each
 * fault with the texts of a DistributionJsonMessages set. This lets the SQLite column and the
 * journal share one reader. Writing builds the text by hand with keys in a fixed order, using
 * json_float for doubles and append_json_string for strings. The sqlite3 entry point binds the
 * reader to this file's SQLite message set.
 */
#include "volmera/storage/distribution_json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <variant>

#include <nlohmann/json.hpp>

#include "distribution_json_reader.hpp"
#include "volmera/core/float_format.hpp"
#include "volmera/core/stored_json.hpp"
#include "volmera/storage/journal_format.hpp"

namespace volmera {

// Journal lines and the stored texts inside them are bounded alike.
static_assert(journal::kMaxJsonDepth == kMaxStoredJsonDepth);

using sqlite3::DecodedDistribution;

namespace {

// Reaches every SQLite reader error through the `file` member of sqlite_messages, as the file of
// its SourceLocation.
constexpr const char* kErrorFile = "volmera_storage/src/sqlite3";

using Json = nlohmann::json;

// Writes one category label by visiting its variant. Non-finite doubles and any alternative other
// than double, integer, string or bool become null, because JSON numbers cannot hold NaN or
// infinity.
void append_json_label(std::string& out, const CategoryLabel& label) {
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, double>) {
          // For example, 0.5 gives "0.5" and NaN gives "null"; read_categorical turns that null
          // back into CategoryLabel::none(), not into a float.
          out += std::isfinite(v) ? json_float(v) : "null";
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          append_json_string(out, v);
        } else if constexpr (std::is_same_v<V, bool>) {
          out += v ? "true" : "false";
        } else {
          out += "null";
        }
      },
      label.value());
}

/// A JSON integer that fits a signed 64-bit value. The parser keeps
/// non-negative integers as unsigned, so both kinds are checked.
std::optional<std::int64_t> as_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // 2^63 = 9223372036854775808 is one above the int64 maximum, so it yields nullopt instead of
    // wrapping to a negative value.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  // Negative integers arrive here; a float such as 3.0 is no integer to the parser and yields
  // nullopt.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// The pointer points into `object` and is valid only while that object lives; it is null when the
// key is absent.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

/// Reads one distribution; every fault is reported with the caller's text.
class DistributionReader {
 public:
  // Only a reference is kept, so the message set must outlive the reader; the static sets of both
  // users do.
  explicit DistributionReader(const DistributionJsonMessages& messages) : m_(messages) {}

  // Checks run in a fixed order: parse, "name" is a string, "attributes" is an object, then the
  // kind. The first failure picks the message, so {"name":"X","attributes":{}} fails with
  // unknown("X").
  Result<DecodedDistribution> read(std::string_view text) const {
    auto parsed = parse_stored_json(text);
    if (!parsed) return fail(m_.parse(parsed.error()));
    const Json& root = *parsed;
    const Json* name = root.is_object() ? member(root, "name") : nullptr;
    if (name == nullptr || !name->is_string()) return fail(m_.name);
    const Json* attrs = member(root, "attributes");
    if (attrs == nullptr || !attrs->is_object()) return fail(m_.attributes);
    const auto& kind = name->get_ref<const std::string&>();
    if (kind == "FloatDistribution") return read_float(*attrs);
    if (kind == "IntDistribution") return read_int(*attrs);
    if (kind == "CategoricalDistribution") return read_categorical(*attrs);
    return fail(m_.unknown(kind));
  }

 private:
  // The default argument takes the line of each call site, so an error points at the check that
  // failed, while the file comes from the message set.
  std::unexpected<Error> fail(std::string message, std::uint32_t line = __builtin_LINE()) const {
    return std::unexpected(Error(ErrorKind::StorageError, std::move(message), SourceLocation{m_.file, line}));
  }

  // "log" is required and must be a JSON boolean; 0 or 1 is refused with the float or int message
  // the caller passes.
  Result<bool> read_log(const Json& attrs, const std::string& message) const {
    const Json* log = member(attrs, "log");
    if (log == nullptr || !log->is_boolean()) return fail(message);
    return log->get<bool>();
  }

  // Bounds may be any JSON number and are read as doubles. "step" is optional: absent, null or any
  // other type leaves no step, and a string goes through parse_float. The result is
  // step-normalized and carries no labels.
  Result<DecodedDistribution> read_float(const Json& attrs) const {
    const Json* low = member(attrs, "low");
    if (low == nullptr || !low->is_number()) return fail(m_.float_low);
    const Json* high = member(attrs, "high");
    if (high == nullptr || !high->is_number()) return fail(m_.float_high);
    VOLMERA_ASSIGN_OR_RETURN(const bool log, read_log(attrs, m_.float_log));
    std::optional<double> step;
    if (const Json* s = member(attrs, "step"); s != nullptr) {
      if (s->is_number()) {
        step = s->get<double>();
      } else if (s->is_string()) {
        step = parse_float(s->get_ref<const std::string&>());
      }
    }
    const Distribution dist = Distribution::make_float(low->get<double>(), high->get<double>(), step, log);
    return DecodedDistribution(dist.normalize_step(), std::nullopt);
  }

  // Bounds must be integers within int64, so 1.0 or 2^63 is refused. A bad step never fails: an
  // integer out of range or an unparsable string falls back to the default step of 1.
  Result<DecodedDistribution> read_int(const Json& attrs) const {
    const Json* low_json = member(attrs, "low");
    const auto low = low_json != nullptr ? as_i64(*low_json) : std::nullopt;
    if (!low) return fail(m_.int_low);
    const Json* high_json = member(attrs, "high");
    const auto high = high_json != nullptr ? as_i64(*high_json) : std::nullopt;
    if (!high) return fail(m_.int_high);
    VOLMERA_ASSIGN_OR_RETURN(const bool log, read_log(attrs, m_.int_log));
    std::int64_t step = 1;
    if (const Json* s = member(attrs, "step"); s != nullptr) {
      // This also holds for unsigned values; as_i64 then returns nullopt above the int64 maximum,
      // and the step becomes 1.
      if (s->is_number_integer()) {
        step = as_i64(*s).value_or(1);
      } else if (s->is_string()) {
        step = parse_i64(s->get_ref<const std::string&>()).value_or(1);
      }
    }
    const Distribution dist = Distribution::make_int(*low, *high, step, log);
    return DecodedDistribution(dist.normalize_step(), std::nullopt);
  }

  // Cardinality comes from "size" when present, and otherwise from the length of the "choices"
  // array. Labels are read from "choices" independently, so {"size":3,"choices":[1,2]} gives
  // cardinality 3 with two labels.
  Result<DecodedDistribution> read_categorical(const Json& attrs) const {
    const Json* size = member(attrs, "size");
    const Json* choices = member(attrs, "choices");
    std::uint64_t cardinality = 0;
    if (size != nullptr) {
      if (size->is_number_unsigned()) {
        cardinality = size->get<std::uint64_t>();
      } else if (size->is_number_integer() && size->get<std::int64_t>() >= 0) {
        cardinality = static_cast<std::uint64_t>(size->get<std::int64_t>());
      } else {
        return fail(m_.categorical_size);
      }
    } else if (choices != nullptr && choices->is_array()) {
      cardinality = choices->size();
    } else {
      return fail(m_.categorical_size);
    }
    // The default bound is the uint64 maximum, which refuses nothing; both sets here pass
    // journal::kMaxCategoricalSize.
    if (cardinality > m_.max_categorical_size) return fail(m_.categorical_size);
    std::optional<std::vector<CategoryLabel>> labels;
    if (choices != nullptr && choices->is_array()) {
      labels.emplace();
      labels->reserve(choices->size());
      for (const Json& choice : *choices) {
        // Order matters: as_i64 runs before is_number, so integers keep their integer kind. An
        // unsigned value above the int64 maximum, such as 18446744073709551615, becomes a float
        // label.
        if (choice.is_null()) {
          labels->push_back(CategoryLabel::none());
        } else if (choice.is_boolean()) {
          labels->push_back(CategoryLabel::of_bool(choice.get<bool>()));
        } else if (auto i = as_i64(choice)) {
          labels->push_back(CategoryLabel::of_int(*i));
        } else if (choice.is_number()) {
          labels->push_back(CategoryLabel::of_float(choice.get<double>()));
        } else if (choice.is_string()) {
          labels->push_back(CategoryLabel::of_string(choice.get<std::string>()));
        }
        // Nested arrays and objects are no label of this system: skipped.
      }
    }
    // Labels stay nullopt when "choices" is absent, which differs from an empty list.
    return DecodedDistribution(Distribution::make_categorical(cardinality), std::move(labels));
  }

  const DistributionJsonMessages& m_;
};

std::string sqlite_message(std::string_view what) { return str_cat("JSON serialization failed: ", what); }

// Built once on the first call and then shared. Float and int faults share the same texts here.
const DistributionJsonMessages& sqlite_messages() {
  static const DistributionJsonMessages messages{
      .file = kErrorFile,
      .parse = [](std::string_view parser_text) { return sqlite_message(parser_text); },
      .unknown = [](std::string_view name) {
        return sqlite_message(str_cat("unknown distribution name ", show_stored_text(name, "'")));
      },
      .name = sqlite_message("missing 'name' field"),
      .attributes = sqlite_message("missing 'attributes' field"),
      .float_low = sqlite_message("invalid 'low' value"),
      .float_high = sqlite_message("invalid 'high' value"),
      .float_log = sqlite_message("invalid 'log' value"),
      .int_low = sqlite_message("invalid 'low' value"),
      .int_high = sqlite_message("invalid 'high' value"),
      .int_log = sqlite_message("invalid 'log' value"),
      .categorical_size = sqlite_message("invalid 'size' or 'choices'"),
      // The journal's bound: a file cannot make the samplers, or the writer
      // that lists the choices, allocate without bound.
      .max_categorical_size = journal::kMaxCategoricalSize,
  };
  return messages;
}

}  // namespace

// A fresh reader is made per call; `messages` must stay alive for the call only.
Result<DecodedDistribution> read_distribution_json(std::string_view text, const DistributionJsonMessages& messages) {
  return DistributionReader(messages).read(text);
}

std::string json_float(double value) {
  // Shortest round-trip digits from the standard library, laid out the way
  // the JSON files of this schema have always been written.
  std::array<char, 64> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  // 64 bytes is ample for any double in scientific form, so "null" here is a last resort.
  if (ec != std::errc()) return "null";
  std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars refuses a leading '+', which to_chars writes for positive exponents such as "e+03".
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  // The value is 0.DIGITS x 10^point.
  const int point = exponent + 1;
  const int k = point - length;
  // Whole numbers up to 16 digits get trailing zeros and ".0". For 1e15, with digits "1" and point
  // 16, k is 15, giving "1000000000000000.0".
  if (k >= 0 && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits.front());
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(point - 1);
  }
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    // The unsigned copy matters where char is signed: a byte such as 0xc3 would otherwise be
    // negative and pass the u < 0x20 test.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xf]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// Keys are written in sorted order: "attributes" before "name", and "high", "log", "low", "step"
// inside it. Float bounds must be finite, while an absent or non-finite step is written as null.
Result<std::string> distribution_to_json(const Distribution& distribution,
                                         const std::optional<std::vector<CategoryLabel>>& labels) {
  std::string out = "{\"attributes\":{";
  if (const auto* f = distribution.as_float()) {
    if (!std::isfinite(f->low) || !std::isfinite(f->high)) {
      return VOLMERA_ERROR(ErrorKind::StorageError,
                           str_cat("JSON serialization failed: cannot store the non-finite bounds of ",
                                   distribution.debug_string()));
    }
    out += "\"high\":" + json_float(f->high);
    out += f->log ? ",\"log\":true" : ",\"log\":false";
    out += ",\"low\":" + json_float(f->low);
    out += ",\"step\":";
    out += (f->step && std::isfinite(*f->step)) ? json_float(*f->step) : "null";
    out += "},\"name\":\"FloatDistribution\"}";
  } else if (const auto* i = distribution.as_int()) {
    out += str_cat("\"high\":", i->high, i->log ? ",\"log\":true" : ",\"log\":false", ",\"low\":", i->low,
                   ",\"step\":", i->step);
    out += "},\"name\":\"IntDistribution\"}";
  } else {
    // Any distribution that is neither float nor int is taken as categorical here.
    const std::uint64_t cardinality = distribution.as_categorical()->cardinality;
    out += "\"choices\":[";
    // Labels are used only when their count equals the cardinality; otherwise the indexes are
    // written, so cardinality 3 gives [0,1,2].
    if (labels && labels->size() == cardinality) {
      for (std::size_t n = 0; n < labels->size(); ++n) {
        if (n > 0) out.push_back(',');
        append_json_label(out, (*labels)[n]);
      }
    } else {
      for (std::uint64_t n = 0; n < cardinality; ++n) {
        if (n > 0) out.push_back(',');
        out += std::to_string(n);
      }
    }
    out += "]},\"name\":\"CategoricalDistribution\"}";
  }
  return out;
}

namespace sqlite3 {

// Binds the shared reader to the SQLite error texts.
Result<DecodedDistribution> json_to_distribution(std::string_view text) {
  return read_distribution_json(text, sqlite_messages());
}

}  // namespace sqlite3
}  // namespace volmera
