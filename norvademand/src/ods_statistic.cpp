#include "norvademand/ods_statistic.h"

#include <cstring>

namespace {
std::uint8_t* Put32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) *out++ = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}
bool Get32(const std::uint8_t*& in, std::uint32_t& remaining, std::uint32_t& v) {
  if (remaining < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{in[i]} << (8 * i);
  in += 4;
  remaining -= 4;
  return true;
}
}  // namespace

void CODSStatistic::Reset() {
  CLTASK::CProcessingStatistic::Reset();
  std::memset(scan_counters, 0, sizeof scan_counters);
  complete_percent = 0;
  reserved_before[0] = reserved_before[1] = 0;
  estimated_finish_time = 0;
  reserved_after[0] = reserved_after[1] = 0;
  std::memset(trailing, 0, sizeof trailing);
}

void CODSStatistic::CopyFrom(const CLTASK::CProcessingStatistic& other) {
  CLTASK::CProcessingStatistic::CopyFrom(other);
  if (&other == this || other.ObjectSize() != kObjectSize) return;
  const auto& ods = static_cast<const CODSStatistic&>(other);
  std::memcpy(scan_counters, ods.scan_counters, sizeof scan_counters);
  complete_percent = ods.complete_percent;
  reserved_before[0] = ods.reserved_before[0];
  reserved_before[1] = ods.reserved_before[1];
  estimated_finish_time = ods.estimated_finish_time;
  reserved_after[0] = ods.reserved_after[0];
  reserved_after[1] = ods.reserved_after[1];
}

std::uint32_t CODSStatistic::FlatSize() const { return CLTASK::CProcessingStatistic::FlatSize() + 36; }

std::uint8_t* CODSStatistic::WriteFlat(std::uint8_t* out) const {
  out = CLTASK::CProcessingStatistic::WriteFlat(out);
  for (std::uint32_t v : scan_counters) out = Put32(out, v);
  for (std::uint32_t v : trailing) out = Put32(out, v);
  return out;
}

bool CODSStatistic::ReadFlat(const std::uint8_t*& in, std::uint32_t& remaining) {
  if (!CLTASK::CProcessingStatistic::ReadFlat(in, remaining)) return false;
  for (std::uint32_t& v : scan_counters)
    if (!Get32(in, remaining, v)) return false;
  for (std::uint32_t& v : trailing)
    if (!Get32(in, remaining, v)) return false;
  return true;
}
