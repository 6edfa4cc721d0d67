// Helpers shared by the record serializers of this module. Include it after
// the record headers: SaveList and LoadList call the Save and Load declared there.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "quenta/serialization/container.h"

namespace Tarsk::detail {

namespace qs = Quenta::Serialization;

inline void WriteHeader(qs::IContainer& c, std::uint16_t major, std::uint16_t minor) {
  qs::WriteVersion(c, qs::kVersionTag, major, minor);
}

// Reads the version header and refuses any major but `major`: one above it
// with `lineAbove`, one below it with `lineBelow`, both at `source`. Returns
// the stored minor.
inline std::uint16_t ReadHeader(const qs::IContainer& c, std::uint16_t major, const char* source,
                                std::uint32_t lineAbove, std::uint32_t lineBelow) {
  std::uint16_t storedMajor = 0;
  std::uint16_t storedMinor = 0;
  qs::ReadVersion(c, qs::kVersionTag, storedMajor, storedMinor);
  if (storedMajor > major) throw qs::IncompatibleVersionError(source, lineAbove);
  if (storedMajor < major) throw qs::IncompatibleVersionError(source, lineBelow);
  return storedMinor;
}

// Reads a signed 32-bit value into an enumeration or integer field.
template <typename T>
void ReadInt32(const qs::IContainer& c, const qs::Tag& tag, T& field) {
  std::int32_t v = 0;
  c.Read(tag, v);
  field = static_cast<T>(v);
}

[[noreturn]] void ThrowNullElement(const char* file, std::uint32_t line);

// An array at `tag` with one container per element, each saved with Save.
template <typename T>
void SaveList(qs::IContainer& c, const qs::Tag& tag, const std::vector<std::shared_ptr<T>>& list) {
  for (const auto& item : list)
    if (!item) ThrowNullElement(__FILE__, __LINE__);
  auto array = c.CreateArray(tag, static_cast<std::uint32_t>(list.size()));
  for (std::uint32_t i = 0; i < list.size(); ++i) Save(*array->CreateContainer(i), *list[i]);
}

// Reads every element into a new default-constructed record; the result
// replaces nothing until the caller assigns it.
template <typename T>
std::vector<std::shared_ptr<T>> LoadList(const qs::IContainer& c, const qs::Tag& tag) {
  auto array = c.GetArray(tag);
  std::vector<std::shared_ptr<T>> list;
  const std::uint32_t size = array->Size();
  list.reserve(size);
  for (std::uint32_t i = 0; i < size; ++i) {
    auto item = std::make_shared<T>();
    Load(*array->GetContainer(i), *item);
    list.push_back(std::move(item));
  }
  return list;
}

template <typename T>
bool ListsEqual(const std::vector<std::shared_ptr<T>>& a, const std::vector<std::shared_ptr<T>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a[i] || !b[i]) {
      if (a[i] != b[i]) return false;
    } else if (!(*a[i] == *b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace Tarsk::detail
