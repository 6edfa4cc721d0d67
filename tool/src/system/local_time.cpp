/*
 * Packs a time as local calendar fields into one integer and unpacks it again, both following the
 * TZ in force at the call.
 */
#include "tool/system/local_time.h"

#include <ctime>

namespace Tarsk {

namespace {
// 3000-12-31 23:59:59 UTC, the last time the packed form is made for.
constexpr std::int64_t kLastTime = 32535215999;
}  // namespace

std::uint64_t LocalTimeToPacked(std::int64_t time) {
  // Zero can't be mistaken for a packed time, whose month and day are at least 1.
  if (time < 0 || time > kLastTime) return 0;
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm tm{};
  ::tzset();  // follow TZ as it is now, as localtime does
  if (!localtime_r(&t, &tm)) return 0;
  const std::uint64_t year = static_cast<std::uint64_t>(tm.tm_year + 1900);
  if (year > 0xFFFF) return 0;
  // Year in the top 16 bits, then a byte per field, the lowest left zero: March 2024 starts
  // 0x07E803.
  return (year << 48) | (static_cast<std::uint64_t>(tm.tm_mon + 1) << 40) |
         (static_cast<std::uint64_t>(tm.tm_mday) << 32) | (static_cast<std::uint64_t>(tm.tm_hour) << 24) |
         (static_cast<std::uint64_t>(tm.tm_min) << 16) | (static_cast<std::uint64_t>(tm.tm_sec) << 8);
}

std::int64_t PackedToLocalTime(std::uint64_t packed) {
  const auto field = [packed](int shift) { return static_cast<int>((packed >> shift) & 0xFF); };
  const int year = static_cast<int>(packed >> 48);
  std::tm local{};
  local.tm_year = (year < 1900 ? 1900 : year) - 1900;
  local.tm_mon = (field(40) < 1 ? 1 : field(40)) - 1;
  local.tm_mday = field(32) < 1 ? 1 : field(32);
  local.tm_hour = field(24);
  local.tm_min = field(16);
  local.tm_sec = field(8);
  // Lets mktime decide on summer time, which the packed form does not record.
  local.tm_isdst = -1;
  ::tzset();
  return static_cast<std::int64_t>(std::mktime(&local));
}

}  // namespace Tarsk
