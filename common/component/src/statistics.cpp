/*
 * Keeps the figures of a scan: CProcessingStatistic is a record that can be copied and turned into
 * a flat little-endian byte block, and ObjectTally counts outcomes as they are reported to it.
 * WriteTo moves the tally's counters into a record. WriteFlat and ReadFlat must agree on the order
 * of the fields, and FlatSize on their length. The two derived classes add their own counters to
 * Reset and CopyFrom.
 */
#include "component/statistics.h"

#include <cstring>

#include "component/task.h"

namespace CLTASK {

namespace {
std::uint8_t* Put32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) *out++ = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}
// Checks the length before it reads, and on a short buffer leaves in, remaining and v as they
// were.
bool Get32(const std::uint8_t*& in, std::uint32_t& remaining, std::uint32_t& v) {
  if (remaining < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{in[i]} << (8 * i);
  in += 4;
  remaining -= 4;
  return true;
}
}  // namespace

void CProcessingStatistic::Reset() {
  std::memset(counters, 0, sizeof counters);
  start_time = -1;
  std::memset(values_a, 0, sizeof values_a);
  value_b = value_c = value_d = value_e = value_f = value_g = 0;
  SetText({});
}

void CProcessingStatistic::CopyFrom(const CProcessingStatistic& other) {
  if (&other == this) return;
  std::memcpy(counters, other.counters, sizeof counters);
  start_time = other.start_time;
  std::memcpy(values_a, other.values_a, sizeof values_a);
  value_b = other.value_b;
  value_c = other.value_c;
  value_d = other.value_d;
  value_e = other.value_e;
  value_f = other.value_f;
  value_g = other.value_g;
}

void CProcessingStatistic::SetText(const std::wstring& text) {
  std::lock_guard guard(text_lock_);
  text_ = text;
}

std::wstring CProcessingStatistic::Text() const {
  std::lock_guard guard(text_lock_);
  return text_;
}

// 128 bytes hold the fixed fields and 4 more the text length. A text adds 2 bytes per character
// and 2 for its terminator, so "abc" takes 128 + 6 + 6 = 140. The text must not change between
// this call and WriteFlat, which does no bounds check.
std::uint32_t CProcessingStatistic::FlatSize() const {
  const std::wstring text = Text();
  return text.empty() ? 132 : static_cast<std::uint32_t>(128 + 6 + 2 * text.size());
}

std::uint8_t* CProcessingStatistic::WriteFlat(std::uint8_t* out) const {
  for (std::uint32_t c : counters) out = Put32(out, c);
  const auto time = static_cast<std::uint64_t>(start_time);
  out = Put32(out, static_cast<std::uint32_t>(time));
  out = Put32(out, static_cast<std::uint32_t>(time >> 32));
  const std::wstring text = Text();
  if (text.empty()) {
    out = Put32(out, 0);
  } else {
    // The length is in bytes and counts the terminator, so 3 characters give 8; an empty text is
    // written as a bare 0.
    out = Put32(out, static_cast<std::uint32_t>(2 * (text.size() + 1)));
    for (wchar_t c : text) {  // UTF-16 units; characters beyond the BMP are not kept in this text
      const auto unit = static_cast<std::uint16_t>(c > 0xFFFF ? 0xFFFD : c);
      *out++ = static_cast<std::uint8_t>(unit);
      *out++ = static_cast<std::uint8_t>(unit >> 8);
    }
    *out++ = 0;
    *out++ = 0;
  }
  for (std::uint32_t v : values_a) out = Put32(out, v);
  for (std::uint32_t v : {value_b, value_e, value_d, value_f, value_g, value_c}) out = Put32(out, v);
  return out;
}

// Moves in and remaining past what it has read. On false, the fields read before the failure have
// already been overwritten.
bool CProcessingStatistic::ReadFlat(const std::uint8_t*& in, std::uint32_t& remaining) {
  for (std::uint32_t& c : counters)
    if (!Get32(in, remaining, c)) return false;
  std::uint32_t low = 0, high = 0;
  if (!Get32(in, remaining, low) || !Get32(in, remaining, high)) return false;
  start_time = static_cast<std::int64_t>((std::uint64_t{high} << 32) | low);
  std::uint32_t bytes = 0;
  if (!Get32(in, remaining, bytes)) {
    SetText({});
    remaining = 0;
    return false;
  }
  // Must come before the loop, which reads in[i] unchecked; an odd count cannot be whole 16-bit
  // units.
  if (bytes > remaining || bytes % 2) return false;
  std::wstring text;
  for (std::uint32_t i = 0; i + 1 < bytes; i += 2) {
    const wchar_t unit = static_cast<wchar_t>(in[i] | (in[i + 1] << 8));
    if (unit == 0) break;
    text.push_back(unit);
  }
  in += bytes;
  remaining -= bytes;
  SetText(text);
  std::uint32_t* tail[] = {&values_a[0], &values_a[1], &values_a[2], &values_a[3], &value_b,
                           &value_e,     &value_d,     &value_f,     &value_g,     &value_c};
  for (std::uint32_t* v : tail)
    if (!Get32(in, remaining, *v)) return false;
  return true;
}

void ObjectTally::Count(int position) {
  if (position >= 0 && position < CProcessingStatistic::kCounters) ++counters_[position];
}

void ObjectTally::Scanned(std::int32_t status) {
  switch (status) {
    case 0:
      Count(counter::kProcessed);
      break;
    case scan_status::kAccessDenied:
    case scan_status::kNestingTooDeep:
    case scan_status::kTooLarge:
    case scan_status::kTimeout:
      Count(counter::kNotProcessed);
      break;
    default:
      Count(counter::kErrors);
      break;
  }
}

// Each detection raises infected or suspicious, but a threat name raises kThreats only the first
// time: two infected files with the same threat give 2 and 1. lock_ guards the set of names.
void ObjectTally::Detected(const std::wstring& threat, bool suspicious) {
  Count(suspicious ? counter::kSuspicious : counter::kInfected);
  std::lock_guard guard(lock_);
  if (threats_.insert(threat).second) ++counters_[counter::kThreats];
}

void ObjectTally::Delete(bool backed_up, bool deleted) {
  Count(backed_up ? counter::kBackedUp : counter::kNotBackedUp);
  Count(deleted ? counter::kDeleted : counter::kNotDeleted);
}

void ObjectTally::Reset() {
  std::lock_guard guard(lock_);
  for (auto& c : counters_) c = 0;
  threats_.clear();
}

void ObjectTally::WriteTo(CProcessingStatistic& statistics) const {
  for (int i = 0; i < CProcessingStatistic::kCounters; ++i) statistics.counters[i] = counters_[i];
}

}  // namespace CLTASK

void CSCRCHStatistic::Reset() {
  CLTASK::CProcessingStatistic::Reset();
  denied = 0;
  allowed = 0;
}

void CSCRCHStatistic::CopyFrom(const CLTASK::CProcessingStatistic& other) {
  CLTASK::CProcessingStatistic::CopyFrom(other);
  // Equal ObjectSize stands in for a type check, so the cast holds only while no other statistic
  // class reports the same size. From a record of another size just the common part is copied, and
  // denied and allowed keep their values.
  if (other.ObjectSize() == ObjectSize()) {
    const auto& script = static_cast<const CSCRCHStatistic&>(other);
    denied = script.denied.load();
    allowed = script.allowed.load();
  }
}

void CTMSStatistic::Reset() {
  CLTASK::CProcessingStatistic::Reset();
  for (std::uint32_t& c : traffic) c = 0;
}

// Uses the same size test as CSCRCHStatistic, here to decide whether the traffic counters can be
// copied.
void CTMSStatistic::CopyFrom(const CLTASK::CProcessingStatistic& other) {
  CLTASK::CProcessingStatistic::CopyFrom(other);
  if (other.ObjectSize() == ObjectSize()) {
    const auto& monitor = static_cast<const CTMSStatistic&>(other);
    for (int i = 0; i < kTrafficCounters; ++i) traffic[i] = monitor.traffic[i];
  }
}
