// One entry of the update list that is not an anti-virus base.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quenta/serialization/container.h"

namespace Tarsk {

struct PatchInfo {
  enum Kind : std::int32_t { kMaintenancePackage = 1, kPatch = 2, kRecall = 3 };

  std::wstring uid;  // equal uids name the same entry
  std::int32_t type = 0;  // a Kind; other values are carried unchecked
  std::wstring file_name;
  std::wstring display_name;
  std::wstring more_info_url;
  std::int64_t install_date = 0;  // packed local date-time

  PatchInfo() = default;
  explicit PatchInfo(std::wstring id) : uid(std::move(id)) {}

  friend bool operator==(const PatchInfo&, const PatchInfo&) = default;
};

using PatchInfoList = std::vector<std::shared_ptr<PatchInfo>>;

void Save(Quenta::Serialization::IContainer& container, const PatchInfo& info);
// Reads into a copy and assigns only when the whole record was read.
void Load(const Quenta::Serialization::IContainer& container, PatchInfo& info);

// A list as an array at `tag` with one container per entry, in order. Reading
// allocates a default-constructed entry per element and replaces `list` only
// after every element was read.
void Save(Quenta::Serialization::IContainer& container, const Quenta::Serialization::Tag& tag,
          const PatchInfoList& list);
void Load(const Quenta::Serialization::IContainer& container, const Quenta::Serialization::Tag& tag,
          PatchInfoList& list);

// Lists compare entry by entry, by value.
bool Equal(const PatchInfoList& a, const PatchInfoList& b);

// A list of new entries with the same fields, sharing nothing with `list`.
PatchInfoList DeepCopy(const PatchInfoList& list);

}  // namespace Tarsk
