// The installed product as the install script recorded it: the install
// manifest "install.manifest" in the configuration folder (NORVA_CONFIG_DIR,
// default /etc/norva). One entry a line, UTF-8; empty lines and lines
// starting with '#' are ignored:
//
//   ProductName=Velmor Anti-Virus
//   VersionString=8.0.0.512
//   InstallDate=20261214                  YYYYMMDD
//   Feature=Oas:3                         name:state (1 advertised, 2 absent,
//                                         3 local, 4 source)
//   Patch={code}|20261220|Display name|https://more.info/
//
// A line of another form, a state that is no number or a patch without its
// four fields makes the whole manifest unreadable (with the line's number):
// a product half read would report features it does not have.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::installer {

// Feature states, with the installer's numbers.
inline constexpr std::int32_t kUnknown = -1;
inline constexpr std::int32_t kAdvertised = 1;
inline constexpr std::int32_t kAbsent = 2;
inline constexpr std::int32_t kLocal = 3;
inline constexpr std::int32_t kSource = 4;

struct Patch {
  std::wstring code;
  std::wstring installDate;  // YYYYMMDD as recorded
  std::wstring displayName;
  std::wstring moreInfoUrl;
  friend bool operator==(const Patch&, const Patch&) = default;
};

struct Product {
  std::wstring name;
  std::wstring version;
  std::wstring installDate;  // YYYYMMDD as recorded
  std::vector<std::pair<std::wstring, std::int32_t>> features;
  std::vector<Patch> patches;

  // The state of a feature (names compare exactly); kUnknown when the
  // manifest does not name it.
  std::int32_t FeatureState(std::wstring_view name) const;
  // Advertised, local or run from the source: what counts as installed.
  bool IsInstalled(std::wstring_view name) const;
};

// "install.manifest" in the configuration folder.
std::filesystem::path DefaultManifest();

// Parses a manifest's text; false with the reason in `error` (and `out`
// unchanged) when a line does not read.
bool Parse(std::string_view text, Product& out, std::string& error);
// Reads the manifest file; false with the reason when it is missing or does
// not read.
bool Read(const std::filesystem::path& file, Product& out, std::string& error);

// A date YYYYMMDD as its year, month and day; false when it is not one.
bool SplitDate(std::wstring_view date, int& year, int& month, int& day);

}  // namespace platform::installer
