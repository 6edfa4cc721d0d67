/*
 * Implements a growable wide string that reports failure by result code, and the copying of
 * detection records along the chain cTaskHeader, cObjectInfo, cDetectObjectInfo. The string's
 * Assign overloads get room through Reserve before they write, except when a string takes a part
 * of itself. Record assignment looks for the most derived class both sides share, then CopyUpTo
 * copies from the root of the chain down to that class.
 */
#include "component/detect_info.h"

#include <cstring>
#include <new>

using namespace component::detect_info_result;

// Counted in characters without the terminator, and compared with the size after growth: with a
// buffer present, 1431655765 needed characters grow to exactly 0x7FFFFFFF, and one more is
// refused.
std::uint32_t EngineString::max_capacity = 0x7FFFFFFF;

EngineString::~EngineString() { delete[] buffer_; }

// Growth example: a first request for 10 allocates 10, a later one for 11 gives 11 + 5 = 16. A
// request for 0 returns at once and may leave buffer_ null, which is why callers test it before
// writing the terminator. On failure the old text is untouched.
std::int32_t EngineString::Reserve(std::uint32_t needed) {
  if (needed <= capacity_) return kOk;
  // The first buffer is exactly as large as needed; later ones grow by half.
  const std::uint64_t wanted = buffer_ ? std::uint64_t{needed} + needed / 2 : needed;
  if (wanted > max_capacity) return kNoMemory;
  // The extra element holds the terminator, which capacity_ leaves out; nothrow turns a failed
  // allocation into a result code.
  auto* fresh = new (std::nothrow) wchar_t[wanted + 1];
  if (!fresh) return kNoMemory;
  if (buffer_) std::memcpy(fresh, buffer_, (length_ + 1) * sizeof(wchar_t));
  else fresh[0] = 0;
  delete[] buffer_;
  buffer_ = fresh;
  capacity_ = static_cast<std::uint32_t>(wanted);
  return kOk;
}

std::int32_t EngineString::Assign(const EngineString& source, std::uint32_t start, std::uint32_t count) {
  if (start > source.length_) return kOutOfRange;
  if (count == kToEnd) count = source.length_ - start;
  // Compared by subtraction because start + count could wrap in 32 bits. With length 5 and start
  // 3, kToEnd takes 2 characters and a count of 3 is refused; start 5 is valid and gives an empty
  // string.
  if (count > source.length_ - start) return kOutOfRange;
  if (&source == this) {  // a part of itself
    // Source and target overlap, hence memmove. The part is no longer than the whole, so no
    // Reserve is needed.
    std::memmove(buffer_, buffer_ + start, count * sizeof(wchar_t));
    length_ = count;
    if (buffer_) buffer_[length_] = 0;
    return kOk;
  }
  if (const std::int32_t rc = Reserve(count); rc != kOk) return rc;
  if (count) std::memcpy(buffer_, source.buffer_ + start, count * sizeof(wchar_t));
  length_ = count;
  if (buffer_) buffer_[length_] = 0;
  return kOk;
}

std::int32_t EngineString::Assign(const std::wstring& text) {
  // Tested before the cast below, which would otherwise cut a 64-bit size down to a wrong small
  // count.
  if (text.size() > max_capacity) return kNoMemory;
  const auto count = static_cast<std::uint32_t>(text.size());
  if (const std::int32_t rc = Reserve(count); rc != kOk) return rc;
  if (count) std::memcpy(buffer_, text.data(), count * sizeof(wchar_t));
  length_ = count;
  if (buffer_) buffer_[length_] = 0;
  return kOk;
}

std::int32_t EngineString::Erase(std::uint32_t position, std::uint32_t count) {
  if (position > length_) return kOutOfRange;
  // Unlike Assign, too large a count is clipped. With length 10, position 4 and count 3, the last
  // 3 characters move down and the length becomes 7.
  if (count == kToEnd || count > length_ - position) count = length_ - position;
  std::memmove(buffer_ + position, buffer_ + position + count, (length_ - position - count) * sizeof(wchar_t));
  length_ -= count;
  if (buffer_) buffer_[length_] = 0;
  return kOk;
}

// Assign from: when `other` is (or derives from) this class, copy this class's
// fields and its bases'; else a strict assignment fails, and a lenient one
// lets the base class copy what the two records share.
std::int32_t cSerializable::AssignFrom(const cSerializable&, bool, bool) { return kNotImplemented; }
// End of the climb: two records with no class of the chain in common arrive here and get
// kNotImplemented.
std::int32_t cSerializable::AssignTo(cSerializable&, bool) const { return kNotImplemented; }

// For example, a lenient cDetectObjectInfo::AssignFrom given a plain cObjectInfo fails the first
// IsA test, climbs to cObjectInfo, and copies object and header fields while the detection fields
// keep their values. With check_only the answer is the same but nothing is written.
#define NORVA_DETECT_INFO_ASSIGN(Class, Base)                                              \
  std::int32_t Class::AssignFrom(const cSerializable& other, bool strict, bool check_only) { \
    if (other.IsA(kId)) {                                                                  \
      if (!check_only) CopyUpTo(static_cast<const Class&>(other));                         \
      return kOk;                                                                          \
    }                                                                                      \
    if (strict) return kIncompatible;                                                      \
    return Base::AssignFrom(other, false, check_only);                                     \
  }                                                                                        \
  std::int32_t Class::AssignTo(cSerializable& other, bool strict) const {                  \
    (void)other.SerialId();                                                                \
    if (other.IsA(kId)) {                                                                  \
      static_cast<Class&>(other).CopyUpTo(*this);                                          \
      return kOk;                                                                          \
    }                                                                                      \
    if (strict) return kIncompatible;                                                      \
    return Base::AssignTo(other, false);                                                   \
  }

// The second argument must be the direct base, as it names the next class tried; skipping a level
// would leave that level's fields uncopied.
NORVA_DETECT_INFO_ASSIGN(cTaskHeader, cSerializable)
NORVA_DETECT_INFO_ASSIGN(cObjectInfo, cTaskHeader)
NORVA_DETECT_INFO_ASSIGN(cDetectObjectInfo, cObjectInfo)

void cTaskHeader::CopyUpTo(const cTaskHeader& other) {
  cSerializable::CopyUpTo(other);
  std::memcpy(header_values, other.header_values, sizeof header_values);
  header_text1 = other.header_text1;
  header_text2 = other.header_text2;
}

void cObjectInfo::CopyUpTo(const cObjectInfo& other) {
  cTaskHeader::CopyUpTo(other);
  std::memcpy(object_values, other.object_values, sizeof object_values);
  object_name = other.object_name;
  object_value = other.object_value;
}

// A field added to the class must be added here too, or assignments silently lose it. The memcpy
// calls rely on the tails being real arrays, so that sizeof covers their contents.
void cDetectObjectInfo::CopyUpTo(const cDetectObjectInfo& other) {
  cObjectInfo::CopyUpTo(other);
  detection_name = other.detection_name;
  detect_type = other.detect_type;
  certainty = other.certainty;
  detect_value3 = other.detect_value3;
  detect_value4 = other.detect_value4;
  object_status = other.object_status;
  detect_text1 = other.detect_text1;
  detect_text2 = other.detect_text2;
  std::memcpy(detect_tail, other.detect_tail, sizeof detect_tail);
}
