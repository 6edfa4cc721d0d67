// What the main service tells its clients about the installation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quenta/serialization/container.h"
#include "tarsk/datastruct/patch_info.h"

namespace Tarsk {
namespace BL {

// Component codes listed in ProductInfo::Components.
namespace component {
inline constexpr std::int32_t kOas = 1;
inline constexpr std::int32_t kOds = 2;
inline constexpr std::int32_t kScriptChecker = 3;
inline constexpr std::int32_t kHostBlocker = 6;
inline constexpr std::int32_t kTessel = 7;
inline constexpr std::int32_t kWebTrafficMonitor = 8;
inline constexpr std::int32_t kMailTrafficMonitor = 9;
}  // namespace component

struct ProductInfo {
  std::string ProductVersion;
  std::int64_t InstallTime = 0;  // packed local date-time
  std::uint32_t InstallLanguage = 0;  // LCID
  std::wstring InstallPlatform;
  std::vector<std::int32_t> Components;
  PatchInfoList InstalledPatches;
  PatchInfoList ApplicablePatches;
  std::int64_t ServiceStartTime = 0;  // packed local date-time
  std::int64_t LastInstallTime = 0;   // packed local date-time
  std::int64_t BasesDate = 0;         // seconds since 1970 UTC
  std::uint32_t BasesValue = 0;
  std::wstring InstallId;  // UUID text

  ProductInfo() = default;
  // A copy shares no patch with its source: the patch lists are copied
  // entry by entry.
  ProductInfo(const ProductInfo& other);
  ProductInfo& operator=(const ProductInfo& other);
  ProductInfo(ProductInfo&&) noexcept = default;
  ProductInfo& operator=(ProductInfo&&) noexcept = default;

  // Patch lists compare entry by entry, by value.
  friend bool operator==(const ProductInfo& a, const ProductInfo& b);
};

struct HostSystemInfo {
  std::uint32_t ProcessorCount = 1;
  std::uint32_t OsMajorVersion = 0;
  std::uint32_t OsMinorVersion = 0;

  friend bool operator==(const HostSystemInfo&, const HostSystemInfo&) = default;
};

}  // namespace BL

// Each Load reads into a copy and assigns only when the whole record was
// read; fields that an older minor version does not carry keep their values.
void Save(Quenta::Serialization::IContainer& container, const BL::ProductInfo& info);
void Load(const Quenta::Serialization::IContainer& container, BL::ProductInfo& info);
void Save(Quenta::Serialization::IContainer& container, const BL::HostSystemInfo& info);
void Load(const Quenta::Serialization::IContainer& container, BL::HostSystemInfo& info);

namespace BL {

// The bases date as the "%c" text of its UTC time in the process's locale;
// empty when the time cannot be converted or the text is shorter than 2
// characters.
std::wstring FormatBasesDate(std::int64_t basesDate);

// Writes the product information file at `path`: section "Info" with
// "OsVersion", "ProductName", "ProductVersion" (widened) and "AVBasesDate"
// (FormatBasesDate). Other sections and keys of an existing file are kept.
// False when the file cannot be written.
bool WriteProductInfoFile(const std::wstring& path, const std::wstring& osVersion, const std::wstring& productName,
                          const ProductInfo& info);

}  // namespace BL

}  // namespace Tarsk
