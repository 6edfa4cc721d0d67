// The on-access statistics, detection record and object context.
#include <cstdio>

#include "norvartp/oas.h"

namespace NORVARTP {

std::string VerdictName(std::uint32_t v) {
  const char* name = nullptr;
  // The cache bit is split off so that the rest can be matched by value, then added back as a
  // suffix: allow with cache becomes "cRookG_RC_ALLOW_ACCESS | cRookG_RC_CACHE".
  switch (v & ~verdict::kCache) {
    case verdict::kAllow: name = "cRookG_RC_ALLOW_ACCESS"; break;
    case verdict::kDeny: name = "cRookG_RC_DENY_ACCESS "; break;
    case verdict::kDelete: name = "cRookG_RC_DELETE_OBJECT"; break;
    case verdict::kKillProcess: name = "cRookG_RC_KILL_PROCESS"; break;
  }
  // Unknown values and a lone cache bit are printed as hexadecimal, from the whole value with the
  // cache bit included.
  if (!name || (v & verdict::kCache && (v & ~verdict::kCache) == 0)) {
    // The longest text, "0xffffffff", takes 11 bytes with its terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%#x", v);
    return text;
  }
  return (v & verdict::kCache) ? std::string(name) + " | cRookG_RC_CACHE" : std::string(name);
}

void COASStatistic::Reset() {
  CLTASK::CProcessingStatistic::Reset();
  // Each counter is cleared by its own atomic store, so a concurrent reader can see some cleared
  // and others not. A counter added to the class belongs here and in CopyFrom.
  for (auto* c : {&queue_length, &objects_per_second, &interceptor_threads, &requests_in_processing,
                  &driver_counter1, &driver_counter2, &driver_counter3, &denied_accesses})
    c->store(0);
}

void COASStatistic::CopyFrom(const CLTASK::CProcessingStatistic& other) {
  CLTASK::CProcessingStatistic::CopyFrom(other);
  // The size acts as the type check for the cast below. For another kind of statistic just the
  // base part is copied, and the counters here keep their values.
  if (other.ObjectSize() != 200) return;
  const auto& o = static_cast<const COASStatistic&>(other);
  queue_length = o.queue_length.load();
  objects_per_second = o.objects_per_second.load();
  interceptor_threads = o.interceptor_threads.load();
  requests_in_processing = o.requests_in_processing.load();
  driver_counter1 = o.driver_counter1.load();
  driver_counter2 = o.driver_counter2.load();
  driver_counter3 = o.driver_counter3.load();
  denied_accesses = o.denied_accesses.load();
}

std::uint32_t ObjectsPerSecond(std::atomic<std::uint32_t>& processed, std::uint32_t last, std::uint32_t now) {
  // With no earlier sample or no time passed, the count is not taken and goes into the next
  // interval.
  if (last == 0 || last == now) return 0;
  const std::uint32_t count = processed.exchange(0);
  const std::uint32_t elapsed = now - last;  // modulo 2^32, as the tick counter wraps
  // 50 objects between ticks 1000 and 3000 give 50 * 1000 / 2000 = 25. The product is 64 bits wide
  // because a count above 4294967 would overflow 32.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(count) * 1000u / elapsed);
}

void cInfectedObjectInfo::CopyUpTo(const cInfectedObjectInfo& o) {
  cDetectObjectInfo::CopyUpTo(o);
  infected_status = o.infected_status;
  infected_text1 = o.infected_text1;
  infected_text2 = o.infected_text2;
  for (int i = 0; i < 4; ++i) infected_values[i] = o.infected_values[i];
  infected_data = o.infected_data;
  for (int i = 0; i < 3; ++i) infected_tail[i] = o.infected_tail[i];
}

std::int32_t cInfectedObjectInfo::AssignFrom(const cSerializable& other, bool strict, bool check_only) {
  // An object of another kind is left to the base class. For a matching one, check_only reports
  // success without copying.
  if (!other.IsA(kId)) return cDetectObjectInfo::AssignFrom(other, strict, check_only);
  if (!check_only) CopyUpTo(static_cast<const cInfectedObjectInfo&>(other));
  return component::detect_info_result::kOk;
}

std::int32_t cInfectedObjectInfo::AssignTo(cSerializable& other, bool strict) const {
  if (!other.IsA(kId)) return cDetectObjectInfo::AssignTo(other, strict);
  // The copy runs the other way from AssignFrom: the target takes its values from this record.
  static_cast<cInfectedObjectInfo&>(other).CopyUpTo(*this);
  return component::detect_info_result::kOk;
}

// User and creator are cloned, so each context owns its own; null stays null.
COASObjectContext::COASObjectContext(const COASObjectContext& other)
    : CLSCAN::CObjectContext(other),
      user(other.user ? std::make_unique<AccessUser>(*other.user) : nullptr),
      creator(other.creator ? std::make_unique<AccessUser>(*other.creator) : nullptr),
      first_lock_test(other.first_lock_test),
      repush_count(other.repush_count) {
  // The result and the detection are not carried over: a copy starts without them.
  processing_result = nullptr;
  detection = nullptr;
}

}  // namespace NORVARTP
