// The packed local date-time kept by records that hold a local time stamp.
#pragma once

#include <cstdint>

namespace Tarsk {

// Bits 63-48 the year, 47-40 the month (1-12), 39-32 the day, 31-24 the hour,
// 23-16 the minute, 15-8 the second, 7-0 zero, of `time` (seconds since 1970
// UTC) in local time. 0 when the time cannot be converted: before 1970 or after
// the end of the year 3000.
std::uint64_t LocalTimeToPacked(std::int64_t time);

// The time (seconds since 1970 UTC) of a packed local date-time, daylight
// saving left to the system: a year below 1900 is taken as 1900, a month or a
// day of 0 as the first. -1 when it cannot be converted.
std::int64_t PackedToLocalTime(std::uint64_t packed);

}  // namespace Tarsk
