// First-run provisioning of the data folder: the settings files the main
// service needs to start. Running it again changes nothing. A file that
// SQLite opens (rolling back what a crash left unfinished) but that lacks
// the store's tables gets them; a file that SQLite calls corrupt or no
// database is reported damaged and left as it is.
#pragma once

#include <string>
#include <vector>

#include "tarsk/settings/task_settings.h"

namespace Tarsk::Storages {

enum class FileState {
  kCreated,    // was absent, empty or an empty database, and has been made
  kPresent,    // was complete already
  kCompleted,  // was a database; tables or rows it lacked (sections, predefined tasks) were added
  kDamaged,    // exists but SQLite calls it corrupt or no database: left untouched
  kFailed,     // could not be made or completed; see `error`
};

struct ProvisionedFile {
  std::wstring path;
  FileState state = FileState::kFailed;
  std::string error;
};

struct ProvisionReport {
  std::vector<ProvisionedFile> files;  // appset, taskset, settempl, policy
  // True when every file is usable (created, present or completed).
  bool Ok() const;
};

// The scope of the critical-areas scans (the predefined tasks
// 00000000-0000-0000-0000-000000000003 and ...000D): memory (the files that
// running programs map executable), the start-up objects, and the system's
// program and library folders that exist here (/usr/bin, /usr/sbin,
// /usr/lib, /usr/lib64, /usr/libexec, the same below /usr/local, and /bin,
// /sbin, /lib, /lib64 unless they lead to one already named).
Settings::RecordList<Settings::OdsSettings::ScanArea> CriticalAreas();

// Provisions "<data folder>/Settings": "appset.cfg" with the nine
// application-settings sections at their defaults, "taskset.cfg" with its
// tables and the predefined system tasks (a critical-areas task stored
// without any area gets `CriticalAreas()`), "settempl.cfg" and "policy.cfg"
// with their tables. Folders are made 0700 and files 0600.
// A new on-access task (00000000-0000-0000-0000-000000000001) protects the
// fixed drives (every local disk, as platform::fsfilter::ClassifyMount tells
// them), or `on_access_folder` in their place when one is given; the data
// folder is excluded from it.
ProvisionReport ProvisionDataFolder(const std::wstring& data_folder, const std::wstring& on_access_folder = {});

}  // namespace Tarsk::Storages
