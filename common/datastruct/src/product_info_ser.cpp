/*
 * Stores product and host system information in tagged containers and writes a short product
 * summary to a profile file. ProductInfo holds its patches through shared pointers, so copying and
 * comparing are written out here with the list functions for patches. Load relies on that copy: it
 * works on a separate object and moves it into the target at the end. The summary takes another
 * path, turning the version and the bases date into wide text and writing them key by key.
 */
#include "tarsk/datastruct/product_info.h"

#include <ctime>
#include <cwchar>

#include "platform/text.h"
#include "tarsk/datastruct/profile_file.h"
// After the record headers: the list helpers call their Save and Load.
#include "record_io.h"

namespace Tarsk {
namespace {

namespace qs = Quenta::Serialization;
constexpr const char kProductSource[] = "common/datastruct/product_info_ser";
constexpr const char kSystemSource[] = "common/datastruct/system_info_ser";

// Save and Load share these numbers, which jump from 7 to 11. Changing one breaks the reading of
// records that were stored earlier.
constexpr qs::Tag kProductVersion{1, L"1"};
constexpr qs::Tag kInstallTime{2, L"2"};
constexpr qs::Tag kInstallLanguage{3, L"3"};
constexpr qs::Tag kInstallPlatform{4, L"4"};
constexpr qs::Tag kComponents{5, L"5"};
constexpr qs::Tag kInstalledPatches{6, L"6"};
constexpr qs::Tag kApplicablePatches{7, L"7"};
constexpr qs::Tag kServiceStartTime{11, L"11"};
constexpr qs::Tag kLastInstallTime{12, L"12"};
constexpr qs::Tag kBasesDate{13, L"13"};
constexpr qs::Tag kBasesValue{14, L"14"};
constexpr qs::Tag kInstallId{15, L"15"};

constexpr qs::Tag kProcessorCount{1, L"1"};
constexpr qs::Tag kOsMajorVersion{2, L"2"};
constexpr qs::Tag kOsMinorVersion{3, L"3"};

}  // namespace

namespace BL {
// The patch lists are copied entry by entry; a plain vector copy would leave both objects sharing
// the same patches. A new field must be added here by hand, and likewise to the comparison, Save
// and Load.
ProductInfo::ProductInfo(const ProductInfo& o)
    : ProductVersion(o.ProductVersion),
      InstallTime(o.InstallTime),
      InstallLanguage(o.InstallLanguage),
      InstallPlatform(o.InstallPlatform),
      Components(o.Components),
      InstalledPatches(DeepCopy(o.InstalledPatches)),
      ApplicablePatches(DeepCopy(o.ApplicablePatches)),
      ServiceStartTime(o.ServiceStartTime),
      LastInstallTime(o.LastInstallTime),
      BasesDate(o.BasesDate),
      BasesValue(o.BasesValue),
      InstallId(o.InstallId) {}

ProductInfo& ProductInfo::operator=(const ProductInfo& other) {
  // The copy constructor does the work, so the patches are duplicated here too, and an exception
  // while copying comes before this object is changed.
  if (this != &other) *this = ProductInfo(other);
  return *this;
}

bool operator==(const ProductInfo& a, const ProductInfo& b) {
  return a.ProductVersion == b.ProductVersion && a.InstallTime == b.InstallTime &&
         a.InstallLanguage == b.InstallLanguage && a.InstallPlatform == b.InstallPlatform &&
         a.Components == b.Components && Equal(a.InstalledPatches, b.InstalledPatches) &&
         Equal(a.ApplicablePatches, b.ApplicablePatches) && a.ServiceStartTime == b.ServiceStartTime &&
         a.LastInstallTime == b.LastInstallTime && a.BasesDate == b.BasesDate && a.BasesValue == b.BasesValue &&
         a.InstallId == b.InstallId;
}
}  // namespace BL

void Save(qs::IContainer& c, const BL::ProductInfo& v) {
  detail::WriteHeader(c, 2, 1);
  c.Write(kProductVersion, v.ProductVersion);
  c.Write(kInstallTime, v.InstallTime);
  c.Write(kInstallLanguage, v.InstallLanguage);
  c.Write(kInstallPlatform, v.InstallPlatform);
  auto components = c.CreateArray(kComponents, static_cast<std::uint32_t>(v.Components.size()));
  for (std::uint32_t i = 0; i < v.Components.size(); ++i) components->Set(i, v.Components[i]);
  Save(c, kInstalledPatches, v.InstalledPatches);
  Save(c, kApplicablePatches, v.ApplicablePatches);
  c.Write(kServiceStartTime, v.ServiceStartTime);
  c.Write(kLastInstallTime, v.LastInstallTime);
  c.Write(kBasesDate, v.BasesDate);
  c.Write(kBasesValue, v.BasesValue);
  c.Write(kInstallId, v.InstallId);
}

void Load(const qs::IContainer& c, BL::ProductInfo& target) {
  detail::ReadHeader(c, 2, kProductSource, 115, 121);
  BL::ProductInfo v = target;
  c.Read(kProductVersion, v.ProductVersion);
  c.Read(kInstallTime, v.InstallTime);
  c.Read(kInstallLanguage, v.InstallLanguage);
  c.Read(kInstallPlatform, v.InstallPlatform);
  auto components = c.GetArray(kComponents);
  std::vector<std::int32_t> codes;
  codes.reserve(components->Size());
  for (std::uint32_t i = 0; i < components->Size(); ++i) {
    std::int32_t code = 0;
    components->Get(i, code);
    codes.push_back(code);
  }
  v.Components = std::move(codes);
  Load(c, kInstalledPatches, v.InstalledPatches);
  Load(c, kApplicablePatches, v.ApplicablePatches);
  c.Read(kServiceStartTime, v.ServiceStartTime);
  c.Read(kLastInstallTime, v.LastInstallTime);
  c.Read(kBasesDate, v.BasesDate);
  c.Read(kBasesValue, v.BasesValue);
  c.Read(kInstallId, v.InstallId);
  target = std::move(v);
}

void Save(qs::IContainer& c, const BL::HostSystemInfo& v) {
  detail::WriteHeader(c, 1, 1);
  c.Write(kProcessorCount, v.ProcessorCount);
  c.Write(kOsMajorVersion, v.OsMajorVersion);
  c.Write(kOsMinorVersion, v.OsMinorVersion);
}

void Load(const qs::IContainer& c, BL::HostSystemInfo& target) {
  const std::uint16_t minor = detail::ReadHeader(c, 1, kSystemSource, 63, 69);
  BL::HostSystemInfo v = target;
  c.Read(kProcessorCount, v.ProcessorCount);
  // The system version is read only from minor 1 on. For a record of minor 0 both version fields
  // keep the values the target had, and only the processor count is replaced.
  if (minor >= 1) {
    c.Read(kOsMajorVersion, v.OsMajorVersion);
    c.Read(kOsMinorVersion, v.OsMinorVersion);
  }
  target = v;
}

namespace BL {

// Formats seconds since 1970 in UTC by the C library's current locale, so the text can differ
// between processes. In the "C" locale 0 gives "Thu Jan  1 00:00:00 1970".
std::wstring FormatBasesDate(std::int64_t basesDate) {
  const std::time_t t = static_cast<std::time_t>(basesDate);
  std::tm parts{};
  // A null result means that the year does not fit the broken-down time; the date is then left
  // empty.
  if (!gmtime_r(&t, &parts)) return std::wstring();
  wchar_t buffer[128];
  const std::size_t length = std::wcsftime(buffer, sizeof buffer / sizeof buffer[0], L"%c", &parts);
  // wcsftime returns 0 when the text does not fit the buffer, whose contents must not be used
  // then.
  if (length < 2) return std::wstring();
  return std::wstring(buffer, length);
}

// Writes four keys of the Info section, each by its own rewrite of the file. The chain stops at
// the first failure and returns false, with the keys written before it left in place. A date that
// cannot be formatted is written as an empty value and does not count as a failure.
bool WriteProductInfoFile(const std::wstring& path, const std::wstring& osVersion, const std::wstring& productName,
                          const ProductInfo& info) {
  std::string file;
  try {
    file = platform::text::ToUtf8(path);
  } catch (const platform::text::ConversionError&) {
    return false;
  }
  const std::wstring section = L"Info";
  // The version text is ASCII digits and dots; bytes above 0x7F keep their value.
  std::wstring version;
  // Where char is signed, a direct cast would turn the byte 0xE9 into a negative number; going
  // through unsigned char gives 0xE9.
  for (char c : info.ProductVersion) version.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return detail::WriteProfileString(file, section, L"OsVersion", osVersion) &&
         detail::WriteProfileString(file, section, L"ProductName", productName) &&
         detail::WriteProfileString(file, section, L"ProductVersion", version) &&
         detail::WriteProfileString(file, section, L"AVBasesDate", FormatBasesDate(info.BasesDate));
}

}  // namespace BL

}  // namespace Tarsk
