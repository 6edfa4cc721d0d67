// What the builder, the extractor and the migrators share.
#pragma once

#include <cstdint>
#include <vector>

#include "quenta/serialization/container.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/settings/archive.h"

namespace Tarsk::export_detail {

namespace qs = Quenta::Serialization;

// The keys of the document's elements.
inline constexpr qs::Tag kSettingsTag{1, L"Settings"};
inline constexpr qs::Tag kProductName{1, L"ProductName"};
inline constexpr qs::Tag kProductVersion{2, L"ProductVersion"};
inline constexpr qs::Tag kName{1, L"Name"};
inline constexpr qs::Tag kAlias{2, L"Alias"};
inline constexpr qs::Tag kDescription{3, L"Description"};
inline constexpr qs::Tag kCategory{4, L"Category"};
inline constexpr qs::Tag kSchedule{2, L"Schedule"};
inline constexpr qs::Tag kRunAs{3, L"RunAs"};
inline constexpr qs::Tag kUserPermissions{1, L"UserPermissions"};

// A scan block in the values form, as a binary-form container.
template <class Block>
std::vector<std::uint8_t> BlockToData(const Block& block) {
  const auto container = qs::StlDTree::CreateContainer();
  Settings::SaveRecord(block, *container, Settings::Form::kValues);
  return qs::StlDTree::ToBinary(*container);
}

}  // namespace Tarsk::export_detail
