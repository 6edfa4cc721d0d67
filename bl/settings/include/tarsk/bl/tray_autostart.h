// The tray application's start with every desktop session: an XDG autostart
// entry, "<autostart folder>/norvatray.desktop", that runs the tray program
// "norvatray" of the service's program folder. The autostart folder is
// $NORVA_AUTOSTART_DIR, else the system-wide /etc/xdg/autostart.
#pragma once

#include <string>

namespace Tarsk::BL {

inline constexpr wchar_t kTrayProgramName[] = L"norvatray";
inline constexpr wchar_t kTrayAutostartFileName[] = L"norvatray.desktop";
inline constexpr wchar_t kDefaultAutostartFolder[] = L"/etc/xdg/autostart";

// The autostart folder the service writes the entry into.
std::wstring AutostartFolder();

// Whether the tray program is installed beside the service.
enum class TrayInstallState {
  kInstalled,  // an executable file
  kAbsent,     // no such file
  kUnknown,    // cannot be told (the folder cannot be searched, ...)
};
TrayInstallState QueryTrayInstallState(const std::wstring& programFolder);

// True when the autostart folder exists; without it no entry is written or
// removed.
bool AutostartFolderExists(const std::wstring& folder);

// The text of the entry that starts `program`. The path is quoted as the
// desktop entry format asks, so spaces, quotes, '$', '\' and '%' stay what
// they are. A path with a control character cannot be held by an entry:
// std::invalid_argument.
std::string TrayAutostartEntry(const std::wstring& program);

// Writes the entry (mode 0644) under a temporary name and renames it into
// place, so a reader never sees half an entry. Raises std::runtime_error.
void WriteTrayAutostartEntry(const std::wstring& folder, const std::wstring& program);
// Removes the entry; raises std::runtime_error when it cannot, an entry that
// is not there included.
void RemoveTrayAutostartEntry(const std::wstring& folder);

}  // namespace Tarsk::BL
