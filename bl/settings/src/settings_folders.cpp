/*
 * Turns the text of a folder setting into a path and refuses one the service may not use.
 * CheckFolderSetting chains the other two functions, expansion before check, and throws when a
 * reason comes back. Nothing is kept between calls.
 */
#include "tarsk/bl/settings_folders.h"

#include <unistd.h>

#include <algorithm>

#include "platform/identity.h"
#include "platform/path.h"
#include "platform/text.h"
#include "quenta/util/text.h"
#include "tool/error.h"

namespace Tarsk::BL {

namespace {

constexpr char kSource[] = "bl/settings_folders";

}  // namespace

std::wstring ExpandSettingsFolder(const std::wstring& text) {
  std::wstring folder = Quenta::text::expand_environment(text);
  // Runs after the expansion, so backslashes that a variable's value brings in become slashes too.
  std::replace(folder.begin(), folder.end(), L'\\', L'/');
  return folder;
}

std::string CheckServiceFolder(const std::wstring& folder) {
  return platform::io::CheckServiceFolder(platform::text::ToUtf8(folder), platform::identity::ProcessUid());
}

void CheckFolderSetting(const char* setting, const std::wstring& text) {
  if (text.empty()) return;
  // The check needs the expanded path; the error below quotes the text as it was set.
  const std::string reason = CheckServiceFolder(ExpandSettingsFolder(text));
  if (reason.empty()) return;
  throw ProductError(kUnsafeFolderSettingCode,
                     std::string(setting) + " names the folder \"" +
                         platform::text::ToUtf8(text, platform::text::Unconvertible::kEmptyText) +
                         "\", which the service may not use: " + reason,
                     kSource, __LINE__);
}

}  // namespace Tarsk::BL
