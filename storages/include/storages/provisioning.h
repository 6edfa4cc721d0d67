// First-run provisioning of the data folder: the settings files the main
// service needs to start. Running it again changes nothing. A file that
// SQLite opens (rolling back what a crash left unfinished) but that lacks
// the store's tables gets them; a file that SQLite calls corrupt or no
// database is reported damaged and left as it is.
#pragma once

#include <string>
#include <vector>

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

// Provisions "<data folder>/Settings": "appset.cfg" with the nine
// application-settings sections at their defaults, "taskset.cfg" with its
// tables and the predefined system tasks, "settempl.cfg" and "policy.cfg"
// with their tables. Folders are made 0700 and files 0600.
ProvisionReport ProvisionDataFolder(const std::wstring& data_folder);

}  // namespace Tarsk::Storages
