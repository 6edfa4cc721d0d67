// The on-demand scan's statistics: the component statistics record with the
// scan's own values after it.
//
// The worker hands an object of this class to the plug-in's GetStatistic and
// reads the base counters, the completion percentage and the estimated finish
// time from it.
//
// Flat form: the base form, then the three scan counters and the six trailing
// values, 32-bit little-endian each (36 bytes after the base form).
#pragma once

#include <cstdint>

#include "component/statistics.h"

class CODSStatistic : public CLTASK::CProcessingStatistic {
 public:
  // The value ObjectSize answers: it tells this kind from the others.
  static constexpr std::uint32_t kObjectSize = 232;

  CODSStatistic() = default;

  // Base fields as the base class resets them; every own member to 0.
  void Reset() override;
  // The base, and from another on-demand statistic the counters, the
  // percentage and the six values up to and including the finish time.
  void CopyFrom(const CLTASK::CProcessingStatistic& other) override;
  std::uint32_t ObjectSize() const override { return kObjectSize; }
  std::uint32_t FlatSize() const override;
  std::uint8_t* WriteFlat(std::uint8_t* out) const override;
  bool ReadFlat(const std::uint8_t*& in, std::uint32_t& remaining) override;

  // Objects the scan has found so far in its areas, objects found in all its
  // areas (0 until the areas have been counted), megabytes scanned.
  std::uint32_t scan_counters[3] = {};
  std::uint32_t complete_percent = 0;
  std::int32_t reserved_before[2] = {-1, -1};
  std::int64_t estimated_finish_time = -1;  // seconds since 1970, -1 while unknown
  std::int32_t reserved_after[2] = {-1, -1};
  std::uint32_t trailing[6] = {};
};
