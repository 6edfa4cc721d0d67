// Folders that settings name and the root service creates or writes in: the
// trace folder, the crash-dump folder and the reports folder.
//
// A settings writer must not be able to make the service create folders or
// files where the writer could redirect or replace them. So such a folder is
// taken only when its path is absolute and has no "." or ".." parts, and
// every part of it that exists already is a real folder (no symbolic link)
// that belongs to root or to the service's own user, that no other user may
// write to, and whose parent keeps others from renaming it (a parent that
// others may write must have the sticky bit, as /tmp has). Parts that do not
// exist yet are made later below a folder that passed.
#pragma once

#include <cstdint>
#include <string>

namespace Tarsk::BL {

// The product error code of a folder setting refused here; the same code as
// a trace setting that cannot be used.
inline constexpr std::int16_t kUnsafeFolderSettingCode = 4;

// The folder a setting's text names: "%NAME%" variables expanded and '\' read
// as '/'. An empty text stays empty.
std::wstring ExpandSettingsFolder(const std::wstring& text);

// Empty when the service may use the folder (an expanded path); otherwise
// why not, naming the part at fault.
std::string CheckServiceFolder(const std::wstring& folder);

// Raises ProductError kUnsafeFolderSettingCode, naming the setting, when the
// folder that `text` names is refused by CheckServiceFolder. An empty text
// (the setting's default folder) passes.
void CheckFolderSetting(const char* setting, const std::wstring& text);

}  // namespace Tarsk::BL
