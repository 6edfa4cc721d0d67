// First-run provisioning of the data folder: the settings files the main
// service needs to start. Running it again changes nothing; a file that
// exists but is damaged is reported and left as it is.
#pragma once

#include <string>
#include <vector>

namespace Tarsk::Storages {

enum class FileState {
  kCreated,    // was absent (or empty) and has been made
  kPresent,    // was complete already
  kCompleted,  // was valid; rows it lacked (sections, predefined tasks) were added
  kDamaged,    // exists but is no store of its kind: left untouched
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
