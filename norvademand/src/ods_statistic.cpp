/*
 * Clears, copies and serialises the statistics record of an on-demand scan, letting the base
 * record handle its own part first. The flat form is the base form followed by nine 32-bit values,
 * lowest byte first; one list of pointers gives writing and reading the same order.
 */
#include "norvademand/ods_statistic.h"

#include <array>
#include <cstring>

namespace {
// The values after the base form, in their order there.
template <class Self>
auto FlatValues(Self& s) {
  return std::array{&s.scan_counters[0], &s.scan_counters[1], &s.scan_counters[2], &s.trailing[0], &s.trailing[1],
                    &s.trailing[2],      &s.trailing[3],      &s.trailing[4],      &s.trailing[5]};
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
  // The cast below relies on the other record reporting this type's object size; a record of
  // another size gives just its base part.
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

// 36 is nine values of four bytes; it must change together with the list in FlatValues.
std::uint32_t CODSStatistic::FlatSize() const { return CLTASK::CProcessingStatistic::FlatSize() + 36; }

std::uint8_t* CODSStatistic::WriteFlat(std::uint8_t* out) const {
  out = CLTASK::CProcessingStatistic::WriteFlat(out);
  for (const std::uint32_t* v : FlatValues(*this))
    for (int shift = 0; shift < 32; shift += 8) *out++ = static_cast<std::uint8_t>(*v >> shift);
  return out;
}

bool CODSStatistic::ReadFlat(const std::uint8_t*& in, std::uint32_t& remaining) {
  if (!CLTASK::CProcessingStatistic::ReadFlat(in, remaining)) return false;
  for (std::uint32_t* v : FlatValues(*this)) {
    // Input that ends early fails here, with the values read so far already stored and the input
    // pointer moved past them.
    if (remaining < 4) return false;
    *v = std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 | std::uint32_t{in[3]} << 24;
    in += 4;
    remaining -= 4;
  }
  return true;
}
