/*
 * Formats seconds and nanoseconds since the Unix epoch as a naive UTC timestamp "YYYY-MM-DD
 * HH:MM:SS.ffffff", and reads the system clock for the current time. The day count goes through a
 * proleptic Gregorian conversion, and times before the epoch are clamped to it.
 */
#include "volmera/core/datetime.hpp"

#include <time.h>

#include <array>
#include <cstdio>

namespace volmera {
namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's
// civil_from_days), valid for every day count an int64 of seconds can give.
CivilDate civil_from_days(std::int64_t days) {
  // Shifts the count so that each era starts on 0000-03-01; with March as the first month, the
  // leap day falls at the end of the year.
  days += 719468;
  // Floor division also for negative counts; an era is 400 years of 146097 days.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(days - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // Months 1 and 2 end the March-based year, so they belong to the next calendar year.
  return {m <= 2 ? y + 1 : y, m, d};
}

}  // namespace

std::string format_naive_utc(std::int64_t seconds, std::uint32_t nanoseconds) {
  // A nanosecond count of a second or more carries into seconds, saturating at INT64_MAX; for
  // example (5, 1'500'000'000) becomes (6, 500'000'000).
  if (nanoseconds >= 1'000'000'000U) {
    const std::int64_t carry = nanoseconds / 1'000'000'000U;
    seconds = seconds > INT64_MAX - carry ? INT64_MAX : seconds + carry;
    nanoseconds %= 1'000'000'000U;
  }
  // A clock set before 1970 reads as the epoch itself.
  if (seconds < 0) {
    seconds = 0;
    nanoseconds = 0;
  }
  // seconds is non-negative here, so plain division and remainder give the day and the time of
  // day.
  const std::int64_t days = seconds / 86400;
  const std::int64_t secs_of_day = seconds % 86400;
  const CivilDate date = civil_from_days(days);
  std::array<char, 64> buf{};
  // Microseconds are truncated, not rounded: 999'999'999 ns prints as .999999.
  std::snprintf(buf.data(), buf.size(), "%04lld-%02u-%02u %02lld:%02lld:%02lld.%06u",
                static_cast<long long>(date.year), date.month, date.day,
                static_cast<long long>(secs_of_day / 3600), static_cast<long long>(secs_of_day / 60 % 60),
                static_cast<long long>(secs_of_day % 60), nanoseconds / 1000U);
  return buf.data();
}

std::string now_naive_utc() {
  timespec ts{};
  // A failing clock reads as the epoch.
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return format_naive_utc(0, 0);
  return format_naive_utc(static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec));
}

}  // namespace volmera
