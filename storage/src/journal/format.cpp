// The journal's line form and worker ids.
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>

#include "journal/json_scan.hpp"
#include "volmera/core/stored_json.hpp"
#include "volmera/storage/distribution_json.hpp"
#include "volmera/storage/journal_format.hpp"

namespace volmera::journal {
namespace {

// This is the same error location as kErrorFile in file_common.hpp.
constexpr const char* kErrorFile = "volmera_storage/src/journal/file";

/// `message` and " at line L column C" of `offset` in `line`.
std::string with_position(std::string_view line, std::string_view message, std::size_t offset) {
  std::size_t line_no = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset && i < line.size(); ++i) {
    if (line[i] == '\n') {
      ++line_no;
      column = 1;
    } else {
      ++column;
    }
  }
  return str_cat(message, " at line ", line_no, " column ", column);
}

Error decode_error(std::string_view line, std::string_view message, std::size_t offset) {
  return VOLMERA_MAKE_ERROR(ErrorKind::StorageError, with_position(line, message, offset));
}

/// The op code: a JSON integer within the signed 32-bit range.
std::optional<std::string> read_op_code(json::Scanner& s, std::int32_t& out) {
  // The kind is peeked before raw_value consumes the value, and a scan error in the value is
  // reported ahead of any type mismatch.
  const auto kind = s.peek_kind();
  std::string_view raw;
  if (auto e = s.raw_value(raw, 1)) return std::move(e->message);
  if (kind != json::Kind::Number) return str_cat("invalid type: ", json::kind_name(*kind), ", expected i32");
  // Any fraction or exponent is rejected, even one with an integral value such as 1.0 or 1e3.
  if (raw.find_first_of(".eE") != std::string_view::npos) {
    return str_cat("invalid type: floating point ", show_stored_text(raw, "`"), ", expected i32");
  }
  std::int64_t wide = 0;
  // The value is parsed as 64-bit and then range-checked. Out-of-range text such as 2147483648
  // fails the bound check, and text beyond 64 bits fails from_chars; both give the same message.
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), wide);
  if (ec != std::errc() || end != raw.data() + raw.size() || wide < INT32_MIN || wide > INT32_MAX) {
    return str_cat("invalid value: integer ", show_stored_text(raw, "`"), ", expected i32");
  }
  out = static_cast<std::int32_t>(wide);
  return std::nullopt;
}

}  // namespace

// op_code and worker_id always come first, then the other fields in stored order. Each field value
// is inserted as raw JSON text without checks. The trailing newline keeps one log per line.
void append_log_line(std::string& out, const JournalLog& log) {
  out += "{\"op_code\":";
  out += std::to_string(log.op_code);
  out += ",\"worker_id\":";
  append_json_string(out, log.worker_id);
  for (const auto& [name, raw] : log.fields) {
    out.push_back(',');
    append_json_string(out, name);
    out.push_back(':');
    out += raw;
  }
  out += "}\n";
}

std::string encode_logs(const std::vector<JournalLog>& logs) {
  std::string out;
  for (const JournalLog& log : logs) append_log_line(out, log);
  return out;
}

Result<JournalLog> decode_log_line(std::string_view line) {
  // One "\n" and then one "\r" are removed, so lines ending in "\r\n" decode as well.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  json::Scanner s(line);
  auto fail = [&](std::string_view message, std::size_t offset) -> Result<JournalLog> {
    return std::unexpected(decode_error(line, message, offset));
  };
  s.skip_ws();
  const auto kind = s.peek_kind();
  // An empty or all-whitespace line gives "EOF while parsing a value".
  if (!kind) return fail(s.at_end() ? "EOF while parsing a value" : "expected value", s.offset());
  if (*kind != json::Kind::Object) {
    // A non-object value is skipped first, so that a malformed value reports its own error rather
    // than the type error.
    if (auto e = s.skip_value()) return fail(e->message, e->offset);
    return fail(str_cat("invalid type: ", json::kind_name(*kind), ", expected a journal log object"), s.offset());
  }
  JournalLog log;
  bool has_op_code = false;
  bool has_worker_id = false;
  auto member = [&](json::Scanner& s, std::string* name) -> std::optional<json::ScanError> {
    const std::size_t value_start = s.offset();
    if (*name == "op_code") {
      if (auto message = read_op_code(s, log.op_code)) return json::ScanError{std::move(*message), value_start};
      has_op_code = true;
    } else if (*name == "worker_id") {
      const auto value_kind = s.peek_kind();
      if (value_kind != json::Kind::String) {
        if (auto e = s.skip_value(1)) return e;
        return json::ScanError{str_cat("invalid type: ", json::kind_name(*value_kind), ", expected a string"),
                               value_start};
      }
      // The string is cleared first, so a repeated worker_id replaces the earlier value instead of
      // appending to it. A repeated op_code is likewise overwritten.
      log.worker_id.clear();
      if (auto e = s.read_string(log.worker_id)) return e;
      has_worker_id = true;
    } else {
      std::string_view raw;
      if (auto e = s.raw_value(raw, 1)) return e;
      json::set_member(log.fields, std::move(*name), raw);
    }
    return std::nullopt;
  };
  if (auto e = s.each_entry(member)) return fail(e->message, e->offset);
  // Errors for a missing member point at this closing brace.
  const std::size_t object_end = s.offset() - 1;  // the closing brace
  s.skip_ws();
  if (!s.at_end()) return fail("trailing characters", s.offset());
  if (!has_op_code) return fail("Missing op_code in journal log", object_end);
  if (!has_worker_id) return fail("Missing worker_id in journal log", object_end);
  // Invalid UTF-8 does not fail the decode: its position is kept in log.fault and the log is still
  // returned.
  if (const auto at = s.invalid_utf8()) log.fault = with_position(line, "string is not valid UTF-8", *at);
  return log;
}

std::uint64_t thread_number() {
  static std::atomic<std::uint64_t> next{1};
  // Each thread gets its number on its first call, counting from 1. Relaxed order is enough
  // because only uniqueness matters.
  thread_local const std::uint64_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

std::string worker_id(std::string_view prefix) {
  // For example, prefix "5-42-" on thread 3 gives "5-42-ThreadId(3)".
  return str_cat(prefix, "ThreadId(", thread_number(), ")");
}

std::string make_worker_prefix() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // The prefix is nanoseconds since the epoch (0 if before it), then the pid, each followed by
  // "-". For example, ns 5 and pid 42 give "5-42-".
  return str_cat(ns < 0 ? 0 : ns, "-", static_cast<std::int64_t>(::getpid()), "-");
}

}  // namespace volmera::journal
