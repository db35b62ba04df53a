/*
 * Checks that format_naive_utc writes seconds and nanoseconds since the epoch as a UTC date and
 * time with six fractional digits, and that now_naive_utc reads the current wall clock in that
 * same form.
 */
#include "volmera/core/datetime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <regex>

namespace volmera {
namespace {

TEST(DateTimeTest, FormatNaiveUtc) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanoseconds;
    const char* expected;
  };
  // Beyond the commented rows, the table covers a leap day, the century year 2100 which has no 29
  // February, the second 2^31, and the largest int64 second.
  const Case cases[] = {
      {0, 0, "1970-01-01 00:00:00.000000"},
      {1709622489, 12345678, "2024-03-05 07:08:09.012345"},
      // Microseconds round down.
      {1709622489, 999, "2024-03-05 07:08:09.000000"},
      {951868799, 999999999, "2000-02-29 23:59:59.999999"},
      {4107499200, 0, "2100-02-28 12:00:00.000000"},
      {4107542400, 0, "2100-03-01 00:00:00.000000"},
      {2147483648, 0, "2038-01-19 03:14:08.000000"},
      {253402300799, 999999000, "9999-12-31 23:59:59.999999"},
      // Years past 9999 keep all their digits.
      {253402300800, 0, "10000-01-01 00:00:00.000000"},
      {std::numeric_limits<std::int64_t>::max(), 0, "292277026596-12-04 15:30:07.000000"},
      // A clock before 1970 reads as the epoch.
      {-1, 500000000, "1970-01-01 00:00:00.000000"},
      {std::numeric_limits<std::int64_t>::min(), 0, "1970-01-01 00:00:00.000000"},
      // Whole seconds in the nanoseconds carry over.
      {59, 1500000000, "1970-01-01 00:01:00.500000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_naive_utc(c.seconds, c.nanoseconds), c.expected);
  }
}

TEST(DateTimeTest, NowIsTheCurrentWallClockTime) {
  const auto to_text = [](std::chrono::system_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // Splits nanoseconds into whole seconds and the remainder the way the formatter takes them;
    // times after 1970 keep both parts non-negative.
    return format_naive_utc(ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000));
  };
  const std::string before = to_text(std::chrono::system_clock::now());
  const std::string now = now_naive_utc();
  const std::string after = to_text(std::chrono::system_clock::now());
  // The pattern fixes the width at a four-digit year, which the string comparisons below rely on.
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6})"))) << now;
  // Same-width texts order like the times they show.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace volmera
