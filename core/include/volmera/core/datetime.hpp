// Naive UTC timestamps: "2024-03-05 07:08:09.012345". Stored in every trial
// record; the form cannot change without breaking stored studies.
#pragma once

#include <cstdint>
#include <string>

namespace volmera {

/// The current wall-clock time as naive UTC text. A clock before 1970 gives
/// the epoch itself.
std::string now_naive_utc();

/// The naive UTC text of a time given as seconds and nanoseconds since
/// 1970-01-01 00:00:00 UTC (proleptic Gregorian calendar).
std::string format_naive_utc(std::int64_t seconds, std::uint32_t nanoseconds);

}  // namespace volmera
