// Version header and UUID helpers, the same over every back-end.
#include "quenta/serialization/container.h"

namespace Quenta::Serialization {
namespace {
// Data1, Data2 and Data3 take slots 0 to 2 and the eight bytes of Data4 take slots 3 to 10, so 3 +
// 8 = 11.
constexpr std::uint32_t kGuidSlots = 11;
}

ElementKind GetElementKind(const IContainer& container, const Tag& tag) {
  // A back-end without this interface makes the cast null; kUnknown then says nothing about
  // whether the tag is present.
  const auto* support = dynamic_cast<const IGetElementKindSupport*>(&container);
  return support != nullptr ? support->GetElementKind(tag) : ElementKind::kUnknown;
}

void WriteVersion(IContainer& container, const Tag& tag, std::uint16_t major, std::uint16_t minor) {
  auto array = container.CreateArray(tag, 2);
  array->Set(0, major);
  array->Set(1, minor);
}

void ReadVersion(const IContainer& container, const Tag& tag, std::uint16_t& major, std::uint16_t& minor) {
  auto array = container.GetArray(tag);
  // Both numbers go through locals, so a throw from either Get leaves the caller's pair as it was.
  std::uint16_t read_major = 0;
  std::uint16_t read_minor = 0;
  array->Get(0, read_major);
  array->Get(1, read_minor);
  major = read_major;
  minor = read_minor;
}

std::uint16_t CheckVersion(const IContainer& container, std::uint16_t major, const char* file, std::uint32_t line) {
  std::uint16_t stored_major = 0;
  std::uint16_t stored_minor = 0;
  ReadVersion(container, kVersionTag, stored_major, stored_minor);
  // Only a different major number is refused. The minor goes back to the caller: a stored 2.5
  // checked against major 2 returns 5.
  if (stored_major != major) throw IncompatibleVersionError(file, line);
  return stored_minor;
}

void WriteGuidSlots(IArray& array, const platform::Uuid& guid) {
  array.Set(0, guid.Data1);
  array.Set(1, guid.Data2);
  array.Set(2, guid.Data3);
  for (std::uint32_t i = 0; i < 8; ++i) array.Set(3 + i, guid.Data4[i]);
}

void ReadGuidSlots(const IArray& array, platform::Uuid& guid) {
  // Filled aside and copied at the end, so a throw midway cannot leave guid half overwritten.
  platform::Uuid read;
  array.Get(0, read.Data1);
  array.Get(1, read.Data2);
  array.Get(2, read.Data3);
  for (std::uint32_t i = 0; i < 8; ++i) array.Get(3 + i, read.Data4[i]);
  guid = read;
}

void WriteGuid(IContainer& container, const Tag& tag, const platform::Uuid& guid) {
  // The temporary array handle lives until the full expression ends, which covers the call that
  // fills it.
  WriteGuidSlots(*container.CreateArray(tag, kGuidSlots), guid);
}

// Too few slots fail on the first missing index, too many as invalid data.
void ReadGuid(const IContainer& container, const Tag& tag, platform::Uuid& guid) {
  auto array = container.GetArray(tag);
  if (array->Size() < kGuidSlots) throw ArrayElementAccessError(array->Size(), reason::kNotFound, __FILE__, __LINE__);
  if (array->Size() > kGuidSlots) throw ContainerElementAccessError(tag, reason::kInvalidData, __FILE__, __LINE__);
  ReadGuidSlots(*array, guid);
}

void WriteGuid(IArray& array, std::uint32_t index, const platform::Uuid& guid) {
  WriteGuidSlots(*array.CreateArray(index, kGuidSlots), guid);
}

void ReadGuid(const IArray& array, std::uint32_t index, platform::Uuid& guid) {
  auto slots = array.GetArray(index);
  if (slots->Size() < kGuidSlots) throw ArrayElementAccessError(slots->Size(), reason::kNotFound, __FILE__, __LINE__);
  // This index is the place in the outer array, since the nested array as a whole is wrong. A
  // short one reports its own size instead: 9 slots give index 9.
  if (slots->Size() > kGuidSlots) throw ArrayElementAccessError(index, reason::kInvalidData, __FILE__, __LINE__);
  ReadGuidSlots(*slots, guid);
}

}  // namespace Quenta::Serialization
