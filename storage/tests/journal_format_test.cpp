// The journal's line form, its value codecs and date-time forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <random>
#include <thread>

#include <unistd.h>

#include "volmera/core/debug_text.hpp"
#include "volmera/storage/journal_format.hpp"

namespace volmera::journal {
namespace {

TEST(JournalLineTest, EncodesTheExampleByteForByte) {
  // Encoding writes op_code, then worker_id, then each field in the order given. worker_id is
  // escaped as a JSON string. Field values are raw JSON spliced in unchanged, so "3" becomes the
  // number 3. Every log ends with a newline.
  JournalLog log{7, "w", {{"trial_id", "3"}}};
  EXPECT_EQ(encode_logs({log}), "{\"op_code\":7,\"worker_id\":\"w\",\"trial_id\":3}\n");
  // This log checks a negative op code, escaping of a quote, a backslash and a newline in the
  // worker id, and a non-ASCII member name written as is. It also checks that a raw object keeps
  // its inner spaces and that null stays a bare literal.
  JournalLog negative{-1, "a\"b\\c\n", {{"x", R"({"a": 1})"}, {"é", "null"}}};
  EXPECT_EQ(encode_logs({log, negative}),
            "{\"op_code\":7,\"worker_id\":\"w\",\"trial_id\":3}\n"
            "{\"op_code\":-1,\"worker_id\":\"a\\\"b\\\\c\\n\",\"x\":{\"a\": 1},\"é\":null}\n");
}

TEST(JournalLineTest, DecodesWhatItEncodes) {
  JournalLog log{10, "1-2-ThreadId(3)", {{"trial_ids", "[1,2]"}, {"name", "\"x\\u00e9\""}}};
  // encode_logs leaves a trailing newline, which the decoder accepts.
  auto back = decode_log_line(encode_logs({log}));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, log);
}

TEST(JournalLineTest, DecodeCases) {
  struct Case {
    const char* line;
    // When error is null, op_code is the expected code and raw_a, if set, is the exact raw text of
    // the only extra field.
    const char* error;  // nullptr: decodes
    std::int32_t op_code = 0;
    const char* raw_a = nullptr;
  };
  // Columns are 1-based byte positions. {"worker_id":"w"} is 17 bytes long, so the missing op_code
  // is reported at its closing brace. {"op_code": is 11 bytes, so errors in the op_code token sit
  // at column 12. A repeated op_code or member keeps the last one, as the cases yielding 2 and
  // "[2]" show. CRLF and spaces around the object are accepted.
  const Case cases[] = {
      {"{\"op_code\":1,\"worker_id\":\"w\"}\r\n", nullptr, 1},
      {"{\"op_code\":1,\"worker_id\":\"w\"}\n", nullptr, 1},
      {"  {\"op_code\" : 1 , \"worker_id\":\"w\", \"a\": {\"a\": 1} }  ", nullptr, 1, "{\"a\": 1}"},
      {"{\"op_code\":1,\"op_code\":2,\"worker_id\":\"w\"}", nullptr, 2},
      {"{\"op_code\":1,\"worker_id\":\"w\",\"a\":1,\"a\":[2]}", nullptr, 1, "[2]"},
      {"{\"op_code\":-2147483648,\"worker_id\":\"w\"}", nullptr, INT32_MIN},
      {"{\"worker_id\":\"w\"}", "Missing op_code in journal log at line 1 column 17"},
      {"{\"op_code\":1}", "Missing worker_id in journal log at line 1 column 13"},
      {"{\"op_code\":2147483648,\"worker_id\":\"w\"}", "invalid value: integer `2147483648`, expected i32 at line 1 column 12"},
      {"{\"op_code\":1.0,\"worker_id\":\"w\"}", "invalid type: floating point `1.0`, expected i32 at line 1 column 12"},
      {"{\"op_code\":\"1\",\"worker_id\":\"w\"}", "invalid type: string, expected i32 at line 1 column 12"},
      {"{\"op_code\":1,\"worker_id\":5}", "invalid type: number, expected a string at line 1 column 26"},
      {"[1]", "invalid type: sequence, expected a journal log object at line 1 column 4"},
      {"{\"op_code\":1,\"worker_id\":\"w\"} x", "trailing characters at line 1 column 31"},
      {"{\"op_code\":1,\"worker_id\":\"w\"", "EOF while parsing an object at line 1 column 29"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{\"op_code\":1,\"worker_id\":\"w\",\"a\":tru}", "expected value at line 1 column 34"},
      {"{\"op_code\":1,\"worker_id\":\"w\",\"a\":01}", "expected `,` or `}` at line 1 column 35"},
      {"{\"op_code\":1,\"worker_id\":\"w\",\"a\":\"\\x\"}", "invalid escape at line 1 column 36"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto log = decode_log_line(c.line);
    if (c.error == nullptr) {
      // Streaming the error into the assertion shows the full decoder message when a line expected
      // to decode fails.
      ASSERT_TRUE(log) << log.error().to_string();
      EXPECT_EQ(log->op_code, c.op_code);
      EXPECT_EQ(log->worker_id, "w");
      if (c.raw_a != nullptr) {
        // One field shows that a repeated member replaces the earlier one and is not kept twice.
        ASSERT_EQ(log->fields.size(), 1u);
        EXPECT_EQ(log->fields[0].second, c.raw_a);
      }
    } else {
      ASSERT_FALSE(log);
      EXPECT_EQ(log.error().kind(), ErrorKind::StorageError);
      EXPECT_EQ(log.error().message(), c.error);
      // The location is compared as a fixed string, so renaming the tag the decoder reports breaks
      // every failing case.
      EXPECT_STREQ(log.error().location().file, "volmera_storage/src/journal/file");
    }
  }
}

// A line that is JSON but holds a string that is not UTF-8 still decodes, so
// that its worker id decides who reports it; the record carries the fault.
TEST(JournalLineTest, StringsThatAreNotUtf8MakeTheRecordFaulty) {
  struct Case {
    std::string text;                  // put in place of @ in the line below
    std::optional<std::size_t> bad_at;  // the first byte that is not UTF-8
  };
  // Each case text replaces the @. A fault's column is the byte offset of @ plus bad_at plus 1,
  // counted over the raw line bytes. For example, the backslash-n escape in the last case counts
  // as two bytes, which is why its bad byte is at offset 4.
  const std::string line = R"({"op_code":8,"worker_id":"w","trial_id":0,"user_attr_str":{"k":"@"}})";
  const std::vector<Case> cases = {
      {"plain", std::nullopt},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", std::nullopt},
      {R"(\u00e9 \ud83d\ude00)", std::nullopt},
      {"\xff", 0},
      {"\x80", 0},
      {"\xc3", 0},             // cut short
      {"\xc0\xaf", 0},         // overlong
      {"\xed\xa0\x80", 0},     // a surrogate
      {"\xf4\x90\x80\x80", 0},  // past U+10FFFF
      {"ab\xc3\xa9\xc3", 2},
      {"\xc3\xa9\\n\xff", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = line;
    const std::size_t at = text.find('@');
    text.replace(at, 1, c.text);
    auto log = decode_log_line(text);
    // Bad UTF-8 never makes decoding fail. The record still decodes and its fault text reports the
    // first bad byte.
    ASSERT_TRUE(log) << log.error().to_string();
    // An empty fault string means every string in the line was valid UTF-8.
    EXPECT_EQ(log->fault,
              c.bad_at ? str_cat("string is not valid UTF-8 at line 1 column ", at + *c.bad_at + 1) : std::string());
    EXPECT_EQ(log->op_code, 8);
  }
  // Every string of the line counts: the worker id, member names and the
  // strings inside any value; the first fault is the one given.
  for (const std::string& text : {std::string("{\"op_code\":8,\"worker_id\":\"w\xff\",\"a\":\"\xff\"}"),
                                  std::string("{\"op_code\":8,\"worker_id\":\"w\",\"\xff\":1}"),
                                  std::string("{\"op_code\":8,\"worker_id\":\"w\",\"a\":{\"b\":[1,{\"\xff\":2}]}}")}) {
    SCOPED_TRACE(text);
    auto log = decode_log_line(text);
    ASSERT_TRUE(log) << log.error().to_string();
    // Each of these lines holds a single 0xff byte, or has it first in the worker id. The reported
    // column is therefore the offset of the first 0xff plus one, which shows that the earliest bad
    // string wins.
    EXPECT_EQ(log->fault, str_cat("string is not valid UTF-8 at line 1 column ", text.find('\xff') + 1));
  }
}

// Random texts of every kind of byte a string may hold read back byte for
// byte, with a fault exactly when they are not UTF-8; written unescaped, a
// control character in them is refused.
TEST(JournalLineTest, StringsReadBackByteForByte) {
  // The fixed seed keeps the random texts the same on every run, so any failure can be reproduced.
  std::mt19937 rng(2024);
  // The explicit length 11 takes the literal's ten characters plus its terminating NUL, so a zero
  // byte is also in the alphabet.
  const std::string alphabet = std::string("ab \"\\/\x01\x1f\x7f~", 11) + "\x80\xbf\xc3\xa9\xe2\x82\xac\xf0\x9f\xed\xa0\xff";
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // Texts are 0 to 39 bytes long, and empty ones are included.
    const std::size_t size = rng() % 40;
    for (std::size_t n = 0; n < size; ++n) text.push_back(alphabet[rng() % alphabet.size()]);
    SCOPED_TRACE(text);
    // The same text goes through both writers: as worker_id, and as a value built by raw_string.
    // Both must read back exactly.
    auto log = decode_log_line(encode_logs({JournalLog{1, text, {{"a", raw_string(text)}}}}));
    ASSERT_TRUE(log) << log.error().to_string();
    EXPECT_EQ(log->worker_id, text);
    EXPECT_EQ(raw_value_to_plain_string(log->fields.at(0).second).value_or("(none)"), text);
    // A fault must appear exactly when is_utf8 rejects the text, no more and no less.
    EXPECT_EQ(log->fault.empty(), is_utf8(text));

    // Quotes and backslashes are removed so that the text can be placed in the line unescaped
    // without ending the string early.
    std::erase_if(text, [](char c) { return c == '"' || c == '\\'; });
    auto raw = decode_log_line(R"({"op_code":1,"worker_id":")" + text + "\"}");
    // Any byte below 0x20, NUL included, must make the decoder refuse the line. Non-UTF-8 bytes
    // alone must not.
    const bool control = std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    EXPECT_EQ(raw.has_value(), !control);
    if (raw) {
      EXPECT_EQ(raw->worker_id, text);
    }
  }
}

TEST(JournalLineTest, LongTokensAreShownByABoundedPrefix) {
  const std::string digits(100000, '9');
  // The line is built from a 100000-digit op_code token.
  auto log = decode_log_line(R"({"op_code":)" + digits + R"(,"worker_id":"w"})");
  ASSERT_FALSE(log);
  // The message quotes only the first 64 bytes of the token, then "..." and the full byte count,
  // so its size stays bounded however long the token is.
  EXPECT_EQ(log.error().message(), "invalid value: integer \"" + std::string(64, '9') +
                                       "\"... (100000 bytes), expected i32 at line 1 column 12");
}

TEST(JournalLineTest, RefusesNestingBeyondTheCap) {
  auto nested = [](int depth) {
    return "{\"op_code\":1,\"worker_id\":\"w\",\"a\":" + std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']') + "}";
  };
  // Arrays nested one level below the cap inside the object must still decode.
  EXPECT_TRUE(decode_log_line(nested(kMaxJsonDepth - 1)));
  // A depth of 100000 must be refused with an error, not by exhausting the stack. Only the message
  // prefix is checked.
  auto deep = decode_log_line(nested(100000));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().message().starts_with("recursion limit exceeded at line 1 column ")) << deep.error().message();
}

TEST(JournalWorkerIdTest, ThreadNumbersAreDistinctAndStable) {
  // worker_id appends a per-thread number to the prefix. It is the same on repeated calls in one
  // thread and differs in another thread.
  const std::string mine = worker_id("1-2-");
  EXPECT_EQ(mine, worker_id("1-2-"));
  EXPECT_TRUE(mine.starts_with("1-2-ThreadId(")) << mine;
  std::string other;
  std::thread([&] { other = worker_id("1-2-"); }).join();
  EXPECT_NE(other, mine);
  // The prefix made by make_worker_prefix ends with "-", the process id, and "-".
  EXPECT_TRUE(make_worker_prefix().ends_with(str_cat("-", static_cast<long>(::getpid()), "-")));
}

TEST(JournalCodecTest, U32AndI64) {
  const JournalFields fields{{"a", "4294967295"}, {"b", "4294967296"}, {"c", "-1"}, {"d", "1.0"},
                             {"e", "\"5\""},      {"f", " 7 "},        {"g", "null"}};
  // get_u32 accepts the whole u32 range and tolerates surrounding spaces, as the " 7 " case shows.
  EXPECT_EQ(get_u32(fields, "a").value(), 4294967295u);
  EXPECT_EQ(get_u32(fields, "f").value(), 7u);
  // These are refused: overflow by one, a negative, a float, a quoted number and null. Each
  // message repeats the raw text.
  for (const char* key : {"b", "c", "d", "e", "g"}) {
    SCOPED_TRACE(key);
    auto v = get_u32(fields, key);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), str_cat("Failed to parse u32 value: ", *get_raw(fields, key)));
  }
  EXPECT_EQ(get_u32(fields, "zz").error().message(), "Missing field in journal log: key=zz");
  // INT64_MIN parses, and one past INT64_MAX is refused.
  EXPECT_EQ(parse_i64_raw("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(parse_i64_raw("9223372036854775808").error().message(), "Failed to parse i64 value: 9223372036854775808");
  // get_optional_raw treats a JSON null as absent.
  EXPECT_FALSE(get_optional_raw(fields, "g"));
  EXPECT_EQ(*get_optional_raw(fields, "a"), "4294967295");
}

TEST(JournalCodecTest, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  // parse_f64_raw accepts a bare number, or a JSON string holding float text. This lets NaN and
  // the infinities round-trip as strings.
  EXPECT_TRUE(std::isnan(parse_f64_raw("\"NaN\"").value()));
  EXPECT_EQ(parse_f64_raw("\"Infinity\"").value(), inf);
  EXPECT_EQ(parse_f64_raw("1.5").value(), 1.5);
  EXPECT_EQ(parse_f64_raw("\"-1e3\"").value(), -1000.0);
  EXPECT_EQ(parse_f64_raw("null").error().message(), "Failed to parse f64 value: null");
  // A malformed string gets the generic JSON message, not the f64 one.
  EXPECT_EQ(parse_f64_raw("\"1").error().message(), "Failed to parse string as JSON");
  // parse_f64_from_str does not trim spaces, so a leading blank is refused.
  EXPECT_EQ(parse_f64_from_str(" 1").error().message(), "Failed to parse f64 value:  1");
  // These spellings are all accepted, while a lone "." and a dangling exponent are refused below.
  for (const char* text : {"inf", "INF", "-inf", "-INF", "nan", "+1.", ".5", "1e+2", "-Infinity"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(parse_f64_from_str(text));
  }
  EXPECT_FALSE(parse_f64_from_str("."));
  EXPECT_FALSE(parse_f64_from_str("1e"));
  // The writer quotes non-finite values by name and writes finite ones as bare numbers.
  EXPECT_EQ(value_to_json(-inf), "\"-Infinity\"");
  EXPECT_EQ(parse_f64_raw(value_to_json(-inf)).value(), -inf);
  EXPECT_EQ(value_to_json(inf), "\"Infinity\"");
  EXPECT_EQ(value_to_json(std::nan("")), "\"NaN\"");
  EXPECT_EQ(value_to_json(0.5), "0.5");
  // In arrays, finite whole values keep a fractional part, so 1 is written as 1.0.
  EXPECT_EQ(raw_float_array({1.0, -inf}), "[1.0,\"-Infinity\"]");
}

TEST(JournalCodecTest, StringsObjectsArraysAndSteps) {
  // raw_value_to_attr_string unwraps a JSON string but keeps any other value as its raw JSON text.
  // raw_value_to_plain_string refuses non-strings.
  EXPECT_EQ(raw_value_to_attr_string("\"abc\"").value(), "abc");
  EXPECT_EQ(raw_value_to_attr_string("{\"x\":1}").value(), "{\"x\":1}");
  EXPECT_EQ(raw_value_to_plain_string("1").error().message(), "Failed to parse value as string");
  const JournalFields fields{{"o", R"({"a":"1","b":2,"a":"3"})"}, {"v", "[1, \"NaN\"]"}, {"bad", "[1"}, {"n", "null"}};
  auto o = get_optional_raw_map(fields, "o").value();
  ASSERT_TRUE(o);
  // The repeated key "a" keeps its last value, "3", which stays raw JSON with its quotes.
  EXPECT_EQ(*o, (JournalFields{{"a", "\"3\""}, {"b", "2"}}));
  // A JSON null gives an empty optional, not an error, while an array passed as an object is an
  // error.
  EXPECT_FALSE(get_optional_raw_map(fields, "n").value());
  EXPECT_EQ(get_optional_raw_map(fields, "v").error().message(), "Failed to parse object from field: key=v");
  EXPECT_EQ(get_optional_raw_vec(fields, "v").value(), (std::vector<std::string>{"1", "\"NaN\""}));
  EXPECT_EQ(get_optional_raw_vec(fields, "bad").error().message(), "Failed to parse array from field: key=bad");
  // Step keys parse as u32 and accept a leading plus, so "+3" becomes step 3. Values go through
  // the f64 string path, so "inf" in quotes becomes infinity.
  EXPECT_EQ(intermediate_values_from_raw({{"+3", "0.5"}, {"0", "\"inf\""}}).value(),
            (std::map<std::uint32_t, double>{{0, std::numeric_limits<double>::infinity()}, {3, 0.5}}));
  // These steps are refused: a negative, a leading space, overflow, an empty string and a float.
  for (const char* step : {"-1", " 1", "4294967296", "", "1.0"}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(intermediate_values_from_raw({{step, "1"}}).error().message(),
              str_cat("Failed to parse step as u32: ", step));
  }
}

TEST(JournalCodecTest, DateTimes) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"2024-05-01T12:30:45.5+00:00", "2024-05-01 12:30:45.500000"},
      {"2024-05-01T12:30:45+02:00", "2024-05-01 12:30:45.000000"},
      {"2024-05-01 12:30:45.1234567", "2024-05-01 12:30:45.123456"},
      {"2024-05-01t12:30:45.123456Z", "2024-05-01 12:30:45.123456"},
      {"yesterday", "yesterday"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(journal_datetime_to_naive_utc(c.in), c.out);
  }
  EXPECT_EQ(naive_utc_to_aware_utc("2024-05-01 12:30:45.123456"), "2024-05-01T12:30:45.123456+00:00");
  // Text without a space separator only gains the suffix.
  EXPECT_EQ(naive_utc_to_aware_utc("x"), "x+00:00");
  const std::string now = now_aware_utc();
  // 26 is the length of "YYYY-MM-DD HH:MM:SS.ffffff", which is 10 + 1 + 8 + 1 + 6.
  EXPECT_EQ(journal_datetime_to_naive_utc(now).size(), 26u);
  EXPECT_TRUE(now.ends_with("+00:00"));
}

TEST(JournalDistributionTest, WriterRefusesNonFiniteFloats) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(distribution_to_json(Distribution::make_float(0, inf), std::nullopt).error().message(),
            "Failed to convert high f64 to JSON: inf");
  // When both bounds are infinite, low is the one reported.
  EXPECT_EQ(distribution_to_json(Distribution::make_float(-inf, inf), std::nullopt).error().message(),
            "Failed to convert low f64 to JSON: -inf");
  EXPECT_EQ(distribution_to_json(Distribution::make_float(0, 1, std::nan("")), std::nullopt).error().message(),
            "Failed to convert step f64 to JSON: NaN");
  // A non-finite category label is written as null rather than failing the whole distribution.
  EXPECT_EQ(distribution_to_json(Distribution::make_categorical(2), std::vector{CategoryLabel::of_string("a"),
                                                                                 CategoryLabel::of_float(inf)})
                .value(),
            R"({"attributes":{"choices":["a",null]},"name":"CategoricalDistribution"})");
}

TEST(JournalDistributionTest, ReaderMessages) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {"{", "Failed to parse distribution JSON"},
      {"[]", "Failed to get name field from distribution JSON"},
      {R"({"name":1,"attributes":{}})", "Failed to get name field from distribution JSON"},
      {R"({"name":"FloatDistribution"})", "Failed to get attributes field from distribution JSON"},
      {R"({"name":"X","attributes":{}})", "Unknown distribution type: X"},
      {R"({"name":"FloatDistribution","attributes":{"high":1,"log":false}})", "Failed to get low value from float distribution"},
      {R"({"name":"FloatDistribution","attributes":{"low":0,"log":false}})", "Failed to get high value from float distribution"},
      {R"({"name":"FloatDistribution","attributes":{"low":0,"high":1}})", "Failed to get log flag from float distribution"},
      {R"({"name":"IntDistribution","attributes":{"low":0.5,"high":1,"log":false}})", "Failed to get low value from int distribution"},
      {R"({"name":"IntDistribution","attributes":{"low":0,"log":false}})", "Failed to get high value from int distribution"},
      {R"({"name":"IntDistribution","attributes":{"low":0,"high":1,"log":1}})", "Failed to get log flag from int distribution"},
      {R"({"name":"CategoricalDistribution","attributes":{}})", "Failed to get size from categorical distribution"},
      {R"({"name":"CategoricalDistribution","attributes":{"size":-1}})", "Failed to get size from categorical distribution"},
      // A hostile size cannot make the samplers allocate without bound.
      {R"({"name":"CategoricalDistribution","attributes":{"size":1000000000000}})", "Failed to get size from categorical distribution"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto decoded = json_to_distribution(c.json);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), c.message);
    // Every reader failure carries the storage file location, unlike line-decoding errors.
    EXPECT_STREQ(decoded.error().location().file, "volmera_storage/src/journal/storage");
  }
  auto stepped = json_to_distribution(R"({"name":"IntDistribution","attributes":{"low":0,"high":10,"log":false,"step":3}})");
  ASSERT_TRUE(stepped);
  // High is lowered to the last value reachable from low in steps of 3 (0, 3, 6, 9), so 10 becomes
  // 9.
  EXPECT_EQ(stepped->first, Distribution::make_int(0, 9, 3));
  auto sized = json_to_distribution(R"({"name":"CategoricalDistribution","attributes":{"size":3}})");
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->first, Distribution::make_categorical(3));
  // The second member is empty because only a size was given and no choices.
  EXPECT_FALSE(sized->second);
}

}  // namespace
}  // namespace volmera::journal

namespace volmera::journal {
namespace {

// Damaged lines (bytes flipped, cut short, spliced) are refused or read, never
// more: the reader must not crash or read outside the line.
TEST(JournalLineTest, DamagedLinesNeverCrashTheReader) {
  // The seed line covers escapes, a NaN given as a string, a distribution held as a string, and
  // nested arrays of every JSON literal.
  const std::string good =
      R"J({"op_code":5,"worker_id":"1-2-ThreadId(1)","trial_id":3,"param_name":"x\u00e9\"","param_value_internal":"NaN",)J"
      R"J("distribution":"{\"attributes\":{\"high\":1.0,\"log\":false,\"low\":0.0,\"step\":null},\"name\":\"FloatDistribution\"}",)J"
      R"J("o":{"a":[1,-2.5e3,true,false,null,{"b":[]}]}})J";
  // The seed must decode, or the fuzzing below would test nothing useful.
  ASSERT_TRUE(decode_log_line(good));
  std::mt19937 rng(12345);
  const std::string alphabet = "{}[]\":,\\u0123456789.eE+-tfnrl \x01\xff";
  int decoded = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string line = good;
    // Each line gets one to four edits. Each edit picks replace, cut at the position, or insert.
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // The modulo needs a non-empty line, which the break below ensures after a cut to zero
      // length.
      const std::size_t pos = rng() % line.size();
      switch (rng() % 3) {
        case 0:
          line[pos] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          line.resize(pos);
          break;
        default:
          line.insert(pos, 1, alphabet[rng() % alphabet.size()]);
      }
      if (line.empty()) break;
    }
    // Only whether decoding succeeds is counted. Reaching the end without a crash is what the test
    // requires.
    if (decode_log_line(line)) ++decoded;
  }
  // Some edits keep the line valid (inside strings, digits for digits).
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace volmera::journal
