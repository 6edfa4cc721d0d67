// Keyed, typed containers: the two interfaces every serializer writes into and
// reads from, the version header helpers and the UUID helpers.
//
// Value types and their type codes (the codes appear in the binary form):
//   1 char, 2 unsigned char (uint8_t), 3 short (int16_t), 4 unsigned short (uint16_t),
//   5 long (int32_t), 6 unsigned long (uint32_t), 7 int64_t, 8 uint64_t,
//   9 std::string, 10 std::wstring, 11 bool, 12 byte block, 13 array, 14 container.
// The overloads use fixed-width types: pass int32_t/uint32_t for the 32-bit
// codes. Never pass a `long` (64-bit on Linux) meaning a 32-bit value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"
#include "quenta/serialization/errors.h"

namespace Quenta::Serialization {

// The key of an element. Serializers define tags as constants and always give
// both fields; within one container every id and every name is unique.
struct Tag {
  std::uint32_t id;
  const wchar_t* name;
};

struct Version {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
};

using Bytes = std::vector<std::uint8_t>;

namespace type_code {
inline constexpr std::uint32_t kChar = 1;
inline constexpr std::uint32_t kUChar = 2;
inline constexpr std::uint32_t kShort = 3;
inline constexpr std::uint32_t kUShort = 4;
inline constexpr std::uint32_t kLong = 5;
inline constexpr std::uint32_t kULong = 6;
inline constexpr std::uint32_t kInt64 = 7;
inline constexpr std::uint32_t kUInt64 = 8;
inline constexpr std::uint32_t kString = 9;
inline constexpr std::uint32_t kWString = 10;
inline constexpr std::uint32_t kBool = 11;
inline constexpr std::uint32_t kBinary = 12;
inline constexpr std::uint32_t kArray = 13;
inline constexpr std::uint32_t kContainer = 14;
}  // namespace type_code

// The tag of the version header that begins every serialized structure.
inline constexpr Tag kVersionTag{0xFF00, L"__VersionInfo"};

class IArray;

// A keyed node of the tree of values. Handles are cheap; several handles may
// share one node. Not synchronised: one thread at a time.
//
// Rules: Write and the Create operations replace whatever the key held. Read,
// GetArray and GetContainer raise ContainerElementAccessError with reason 1
// for an absent key and reason 2 for another type. A failed read leaves the
// container unchanged.
class IContainer {
 public:
  virtual ~IContainer() = default;

  virtual bool Contains(const Tag& tag) const = 0;

  virtual void Write(const Tag& tag, const Bytes& value) = 0;
  virtual void Write(const Tag& tag, bool value) = 0;
  virtual void Write(const Tag& tag, const std::wstring& value) = 0;
  virtual void Write(const Tag& tag, const std::string& value) = 0;
  virtual void Write(const Tag& tag, std::uint64_t value) = 0;
  virtual void Write(const Tag& tag, std::int64_t value) = 0;
  virtual void Write(const Tag& tag, std::uint32_t value) = 0;
  virtual void Write(const Tag& tag, std::int32_t value) = 0;
  virtual void Write(const Tag& tag, std::uint16_t value) = 0;
  virtual void Write(const Tag& tag, std::int16_t value) = 0;
  virtual void Write(const Tag& tag, char value) = 0;
  virtual void Write(const Tag& tag, std::uint8_t value) = 0;
  // Text literals are strings, never bools. (An implementation that
  // overrides Write brings these in with `using IContainer::Write;`.)
  void Write(const Tag& tag, const char* value) { Write(tag, std::string(value)); }
  void Write(const Tag& tag, const wchar_t* value) { Write(tag, std::wstring(value)); }

  virtual void WriteVersion(const Tag& tag, const Version& version) = 0;

  virtual void Read(const Tag& tag, Bytes& value) const = 0;
  virtual void Read(const Tag& tag, bool& value) const = 0;
  virtual void Read(const Tag& tag, std::wstring& value) const = 0;
  virtual void Read(const Tag& tag, std::string& value) const = 0;
  virtual void Read(const Tag& tag, std::uint64_t& value) const = 0;
  virtual void Read(const Tag& tag, std::int64_t& value) const = 0;
  virtual void Read(const Tag& tag, std::uint32_t& value) const = 0;
  virtual void Read(const Tag& tag, std::int32_t& value) const = 0;
  virtual void Read(const Tag& tag, std::uint16_t& value) const = 0;
  virtual void Read(const Tag& tag, std::int16_t& value) const = 0;
  virtual void Read(const Tag& tag, char& value) const = 0;
  virtual void Read(const Tag& tag, std::uint8_t& value) const = 0;

  virtual void ReadVersion(const Tag& tag, Version& version) const = 0;

  // Stores a new array of `count` empty slots under the key.
  virtual std::shared_ptr<IArray> CreateArray(const Tag& tag, std::uint32_t count) = 0;
  virtual std::shared_ptr<IArray> GetArray(const Tag& tag) = 0;
  virtual std::shared_ptr<const IArray> GetArray(const Tag& tag) const = 0;
  // Stores a new empty container under the key.
  virtual std::shared_ptr<IContainer> CreateContainer(const Tag& tag) = 0;
  virtual std::shared_ptr<IContainer> GetContainer(const Tag& tag) = 0;
  virtual std::shared_ptr<const IContainer> GetContainer(const Tag& tag) const = 0;
};

// A fixed number of slots, indexed from 0. An index at or beyond Size(), an
// empty slot or a slot of another type raise ArrayElementAccessError (reason
// 1, 1 and 2). Set and the Create operations replace what the slot held.
class IArray {
 public:
  virtual ~IArray() = default;

  virtual std::uint32_t Size() const = 0;

  virtual void Set(std::uint32_t index, const Bytes& value) = 0;
  virtual void Set(std::uint32_t index, bool value) = 0;
  virtual void Set(std::uint32_t index, const std::wstring& value) = 0;
  virtual void Set(std::uint32_t index, const std::string& value) = 0;
  virtual void Set(std::uint32_t index, std::uint64_t value) = 0;
  virtual void Set(std::uint32_t index, std::int64_t value) = 0;
  virtual void Set(std::uint32_t index, std::uint32_t value) = 0;
  virtual void Set(std::uint32_t index, std::int32_t value) = 0;
  virtual void Set(std::uint32_t index, std::uint16_t value) = 0;
  virtual void Set(std::uint32_t index, std::int16_t value) = 0;
  virtual void Set(std::uint32_t index, char value) = 0;
  virtual void Set(std::uint32_t index, std::uint8_t value) = 0;
  void Set(std::uint32_t index, const char* value) { Set(index, std::string(value)); }
  void Set(std::uint32_t index, const wchar_t* value) { Set(index, std::wstring(value)); }

  virtual void Get(std::uint32_t index, Bytes& value) const = 0;
  virtual void Get(std::uint32_t index, bool& value) const = 0;
  virtual void Get(std::uint32_t index, std::wstring& value) const = 0;
  virtual void Get(std::uint32_t index, std::string& value) const = 0;
  virtual void Get(std::uint32_t index, std::uint64_t& value) const = 0;
  virtual void Get(std::uint32_t index, std::int64_t& value) const = 0;
  virtual void Get(std::uint32_t index, std::uint32_t& value) const = 0;
  virtual void Get(std::uint32_t index, std::int32_t& value) const = 0;
  virtual void Get(std::uint32_t index, std::uint16_t& value) const = 0;
  virtual void Get(std::uint32_t index, std::int16_t& value) const = 0;
  virtual void Get(std::uint32_t index, char& value) const = 0;
  virtual void Get(std::uint32_t index, std::uint8_t& value) const = 0;

  virtual std::shared_ptr<IArray> CreateArray(std::uint32_t index, std::uint32_t count) = 0;
  virtual std::shared_ptr<IArray> GetArray(std::uint32_t index) = 0;
  virtual std::shared_ptr<const IArray> GetArray(std::uint32_t index) const = 0;
  virtual std::shared_ptr<IContainer> CreateContainer(std::uint32_t index) = 0;
  virtual std::shared_ptr<IContainer> GetContainer(std::uint32_t index) = 0;
  virtual std::shared_ptr<const IContainer> GetContainer(std::uint32_t index) const = 0;
};

// Offered by the tree back-end: the binary form of the container and all
// below it. append=true appends to `bytes`; append=false replaces its content.
// Returns false and leaves `bytes` unchanged when the tree has no binary form
// (an array slot never set, nesting deeper than the loader accepts, a wide
// character beyond U+10FFFF).
class IGetBinarySupport {
 public:
  virtual ~IGetBinarySupport() = default;
  virtual bool GetBinary(std::vector<std::uint8_t>& bytes, bool append) = 0;
};

// What the element under a key is, as far as the back-end can tell without
// reading it: a back-end that records no types (the XML form) tells arrays and
// containers apart by their children, and an empty element is unknown.
enum class ElementKind { kUnknown, kAbsent, kValue, kArray, kContainer };

// Offered by the container handles of every back-end.
class IGetElementKindSupport {
 public:
  virtual ~IGetElementKindSupport() = default;
  virtual ElementKind GetElementKind(const Tag& tag) const = 0;
};

// The kind of the element under `tag`; kUnknown when the container does not
// offer IGetElementKindSupport.
ElementKind GetElementKind(const IContainer& container, const Tag& tag);

// A container that also offers a support interface. The factories of new
// containers return it.
template <typename Support, typename Container = IContainer>
class IExtendedContainer : public Container, public Support {};

using IContainerPtr = std::shared_ptr<IContainer>;
using IConstContainerPtr = std::shared_ptr<const IContainer>;
using IArrayPtr = std::shared_ptr<IArray>;
using IConstArrayPtr = std::shared_ptr<const IArray>;

// Version header: an array of two unsigned shorts {major, minor} at the tag,
// the same in every back-end. Serializers call these, not the members.
void WriteVersion(IContainer& container, const Tag& tag, std::uint16_t major, std::uint16_t minor);
void ReadVersion(const IContainer& container, const Tag& tag, std::uint16_t& major, std::uint16_t& minor);

// Reads the version header at kVersionTag and raises IncompatibleVersionError
// with the caller's file and line when its major is not `major`. Returns the
// stored minor.
std::uint16_t CheckVersion(const IContainer& container, std::uint16_t major, const char* file, std::uint32_t line);

// UUIDs as an array of exactly 11 slots: Data1 (unsigned long), Data2 and
// Data3 (unsigned short), Data4[0..7] (unsigned char).
void WriteGuid(IContainer& container, const Tag& tag, const platform::Uuid& guid);
void ReadGuid(const IContainer& container, const Tag& tag, platform::Uuid& guid);
void WriteGuid(IArray& array, std::uint32_t index, const platform::Uuid& guid);
void ReadGuid(const IArray& array, std::uint32_t index, platform::Uuid& guid);
// The 11-slot form in an array handle created by the caller.
void WriteGuidSlots(IArray& array, const platform::Uuid& guid);
void ReadGuidSlots(const IArray& array, platform::Uuid& guid);

}  // namespace Quenta::Serialization
