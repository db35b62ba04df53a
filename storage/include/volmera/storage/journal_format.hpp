// The journal's record format: one JSON object per line, the worker id that
// tags every record, and the codecs between stored values and the raw JSON
// texts of a record's fields.
//
// The line form is the journal file format shared by every process and every
// version that reads the file; it cannot change without breaking stored
// journals:
//
//   {"op_code":7,"worker_id":"17-42-ThreadId(1)","trial_id":3,"step":0,"intermediate_value":0.5}
//
//   JournalLog log{7, "w", {{"trial_id", "3"}}};
//   std::string bytes = encode_logs({log});        // {"op_code":7,"worker_id":"w","trial_id":3}\n
//   Result<JournalLog> back = decode_log_line(bytes);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "volmera/core/attr.hpp"
#include "volmera/core/distribution.hpp"
#include "volmera/core/error.hpp"

namespace volmera::journal {

/// A record's fields: member name -> the exact JSON text of its value. Kept
/// in the order they are written; names are unique (decoding keeps the last
/// of a repeated name in the place of the first).
using JournalFields = std::vector<std::pair<std::string, std::string>>;

/// One journal record.
struct JournalLog {
  std::int32_t op_code = 0;
  std::string worker_id;
  JournalFields fields;
  /// Why a record whose line reads as JSON still cannot be applied (a
  /// string in it is not UTF-8, so no text of it can be trusted), with its
  /// position in the line; empty for a sound record. Set by decode_log_line.
  std::string fault{};

  friend bool operator==(const JournalLog&, const JournalLog&) = default;
};

/// Deepest nesting of arrays and objects a line may hold; deeper lines are
/// refused so that a hostile file cannot exhaust the stack. The bound of
/// every stored JSON text (`kMaxStoredJsonDepth`; checked where both meet).
inline constexpr int kMaxJsonDepth = 128;

/// The bytes to append for `logs`: each record's line and "\n", in order.
std::string encode_logs(const std::vector<JournalLog>& logs);
/// Appends one record's line and "\n" to `out`.
void append_log_line(std::string& out, const JournalLog& log);

/// Reads one line (with or without its "\n" or "\r\n"). Errors are
/// StorageError with the reader's text and " at line L column C". A line
/// that is JSON but holds a string that is not UTF-8 still gives its record,
/// with `fault` set, so that its worker id decides who reports it.
Result<JournalLog> decode_log_line(std::string_view line);

/// The worker id of the calling thread under `prefix`:
/// "<prefix>ThreadId(<n>)", n being the thread's number in this process
/// (assigned on first use from 1 up, never reused).
std::string worker_id(std::string_view prefix);
/// The calling thread's number (see worker_id).
std::uint64_t thread_number();
/// "<nanoseconds since the epoch>-<process id>-" for a storage made now.
std::string make_worker_prefix();

// ---- Writer codecs: raw JSON texts of field values ----

/// A JSON string literal.
std::string raw_string(std::string_view text);
/// A JSON string literal or null.
std::string raw_optional_string(const std::optional<std::string>& text);
/// A float: the shortest JSON number for a finite value, the strings "NaN",
/// "Infinity" and "-Infinity" otherwise.
std::string value_to_json(double value);
/// An array of floats (value_to_json each).
std::string raw_float_array(const std::vector<double>& values);
/// An object of string members, in the given order.
std::string raw_string_object(const std::vector<std::pair<std::string, std::string>>& members);
/// An object of raw members, in the given order.
std::string raw_object(const std::vector<std::pair<std::string, std::string>>& members);

/// The distribution JSON of the journal: the column form of the SQLite
/// storage, refusing float bounds or steps that are not finite.
Result<std::string> distribution_to_json(const Distribution& distribution,
                                         const std::optional<std::vector<CategoryLabel>>& labels);

// ---- Reader codecs ----

/// The raw text of `key`; "Missing field in journal log: key=..." otherwise.
Result<std::string_view> get_raw(const JournalFields& fields, std::string_view key);
/// The raw text of `key`, none when absent or exactly "null".
std::optional<std::string_view> get_optional_raw(const JournalFields& fields, std::string_view key);
/// A JSON integer 0 ..= 4294967295 (whitespace around it allowed).
Result<std::uint32_t> get_u32(const JournalFields& fields, std::string_view key);
Result<std::uint32_t> parse_u32_raw(std::string_view raw);
/// A JSON integer in the signed 64-bit range (whitespace around it allowed).
Result<std::int64_t> parse_i64_raw(std::string_view raw);
/// A float: a JSON number, or a JSON string holding a decimal or non-finite text.
Result<double> parse_f64_raw(std::string_view raw);
/// "NaN", "Infinity", "-inf", "1.5e3", ...; no spaces.
Result<double> parse_f64_from_str(std::string_view text);
Result<std::vector<double>> parse_f64_vec_raw(const std::vector<std::string>& raws);
/// A JSON string, decoded.
Result<std::string> raw_value_to_plain_string(std::string_view raw);
/// A JSON string decoded; any other JSON value as its raw text.
Result<std::string> raw_value_to_attr_string(std::string_view raw);
Result<std::optional<std::string>> get_optional_string(const JournalFields& fields, std::string_view key);
/// The members of an object field (name -> raw text; a repeated name keeps
/// the last value), none when the field is absent or null.
Result<std::optional<JournalFields>> get_optional_raw_map(const JournalFields& fields, std::string_view key);
/// The elements of an array field as raw texts, none when absent or null.
Result<std::optional<std::vector<std::string>>> get_optional_raw_vec(const JournalFields& fields,
                                                                     std::string_view key);
/// Steps (decimal u32 names) -> floats.
Result<std::map<std::uint32_t, double>> intermediate_values_from_raw(const JournalFields& members);

/// Largest categorical "size" the reader accepts: a file cannot make the
/// samplers allocate more than this many choices.
inline constexpr std::uint64_t kMaxCategoricalSize = std::uint64_t{1} << 24;

/// A decoded distribution with the labels its "choices" carried, if any.
using DecodedDistribution = std::pair<Distribution, std::optional<std::vector<CategoryLabel>>>;
/// Reads the distribution JSON (the same steps as the SQLite column reader,
/// with the journal's messages).
Result<DecodedDistribution> json_to_distribution(std::string_view text);

// ---- Date-time forms ----

/// "2024-05-01 12:30:45.123456" -> "2024-05-01T12:30:45.123456+00:00".
std::string naive_utc_to_aware_utc(std::string_view naive);
/// The current time in the journal's form.
std::string now_aware_utc();
/// Any ISO 8601 "YYYY-MM-DD[T ]HH:MM:SS[.frac][offset]" -> naive UTC text
/// with six fraction digits; other texts come back unchanged.
std::string journal_datetime_to_naive_utc(std::string_view text);

}  // namespace volmera::journal
