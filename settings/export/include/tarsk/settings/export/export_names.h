// The names under which task types, task categories and settings sections
// appear in a settings export document, the namespaces that tell which
// product version wrote a document, and the product version text.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarsk/datastruct/app_settings_section.h"
#include "tarsk/datastruct/task_types.h"

namespace Tarsk {

// A table from enumeration value to export name, in ascending value order.
template <class E>
class EnumNameMapper {
 public:
  EnumNameMapper(std::initializer_list<std::pair<E, const wchar_t*>> entries) : entries_(entries) {}

  // The name of `value`; empty when it has none.
  std::wstring GetName(E value) const {
    for (const auto& [v, name] : entries_) {
      if (v == value) return name;
    }
    return {};
  }
  // The first value (ascending) named exactly `name` (case-sensitive); 0
  // when none is.
  E GetValue(const std::wstring& name) const {
    for (const auto& [v, n] : entries_) {
      if (name == n) return v;
    }
    return static_cast<E>(0);
  }

 private:
  std::vector<std::pair<E, const wchar_t*>> entries_;
};

using TaskTypeNames = EnumNameMapper<TaskType>;
using TaskCategoryNames = EnumNameMapper<TaskCategory>;
using SectionNames = EnumNameMapper<AppSettingsSection>;

const TaskTypeNames& TaskTypeExportNameMapper();
const TaskCategoryNames& TaskCategoryExportNameMapper();
// Sections as product versions older than 6.0.1.0 name them.
const SectionNames& SettingsSectionExportNameMapper();
// Sections as every later version (and a version that does not parse) names them.
const SectionNames& SettingsSectionExportNameMapper2();

// Four dot-separated decimal numbers of 16 bits (runs of dots count as one,
// leading and trailing dots are ignored, pieces after the fourth are not
// looked at); nothing when the text is not such a version.
std::optional<std::array<std::uint16_t, 4>> ParseProductVersion(std::string_view text);
// The section table for documents of the product version `version`.
const SectionNames& SectionNamesForVersion(std::string_view version);

// The namespaces of the root element, by the version that wrote the document.
inline constexpr wchar_t kExportNamespaceV8[] = L"urn:velmorlab.com/products/halde/8.0/export/settings";
inline constexpr wchar_t kExportNamespaceV6[] = L"urn:velmorlab.com/products/halde/6.0/export/settings";
inline constexpr wchar_t kExportRootName[] = L"NORVA-HALDE-Settings";

}  // namespace Tarsk
