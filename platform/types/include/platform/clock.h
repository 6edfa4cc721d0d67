// The clocks the system reads.
//
// UnixSeconds is the wall clock, for the times records store and show; it may
// jump when the system time is set. MonotonicMs never goes back, for
// durations, time-outs and deadlines; its origin is arbitrary.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform::clock {

// Seconds since 1970-01-01 00:00 UTC.
inline std::int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Milliseconds of the monotonic clock.
inline std::int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace platform::clock
