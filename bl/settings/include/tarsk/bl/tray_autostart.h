// The tray application's start with every desktop session: an XDG autostart
// entry, "<autostart folder>/norvatray.desktop", that runs the tray program
// "norvatray" of the service's program folder. The entry is the service's
// own file: no package ships it (the tray's package writes it at its
// install, as the service would, and takes it out at its removal), so the
// service may write and remove it without changing a packaged file.
#pragma once

#include <string>

namespace Tarsk::BL {

inline constexpr wchar_t kTrayProgramName[] = L"norvatray";
inline constexpr wchar_t kTrayAutostartFileName[] = L"norvatray.desktop";
inline constexpr wchar_t kDefaultAutostartFolder[] = L"/etc/xdg/autostart";
// The configuration folder of the installed product.
inline constexpr char kInstalledConfigFolder[] = "/etc/norva";

// The autostart folder the service writes the entry into: $NORVA_AUTOSTART_DIR;
// else the system-wide /etc/xdg/autostart for the installed product (its
// configuration folder is /etc/norva); else "autostart" in the configuration
// folder, so that a service on folders of its own (a checkout's, a test's)
// never touches the machine's sessions.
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
// Removes the entry; an entry that is not there is no fault. Raises
// std::runtime_error when it cannot.
void RemoveTrayAutostartEntry(const std::wstring& folder);

}  // namespace Tarsk::BL
