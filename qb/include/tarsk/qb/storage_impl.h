// The state of one quarantine or backup store: its kind and folders.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/fd.h"

namespace Tarsk::QB {

// "quarantine.db" for kind 1, "backup.db" for every other kind.
const wchar_t* DatabaseFileName(std::int32_t kind);

// Folder text as the store keeps it: environment references expanded,
// '\' turned into '/', a final '/' added to a non-empty text.
std::wstring NormalizeFolder(const std::wstring& folder);

// Creates every missing directory along a normalised folder with `mode`
// for the last one and 0755 for those above it; existing directories are
// left as they are. Raises Tarsk::Win32Error with the failure's status, also
// for a component that is no directory.
void CreateFolderChain(const std::wstring& folder, unsigned lastMode);

// The folder above a normalised folder, with its final '/'; empty for "/"
// and for a single relative component.
std::wstring ParentFolder(const std::wstring& folder);

// Refuses (Tarsk::Win32Error 5, logged) a storage folder that the folder
// rule of a privileged service refuses (platform::io::CheckServiceFolder: a
// link, or a part of its path that another user owns or may write) or that
// belongs to another user than the service, and takes group and other
// permissions off one the service owns, with a log line. Gives the folder,
// opened part by part without following links.
platform::UniqueFd SecureStorageFolder(const std::wstring& folder);

// Keeps a store file to its owner: removes group and other permissions when
// it has any, else leaves it alone. Reports nothing.
void HideFile(const std::wstring& path);

// Enables the capabilities that stand for the backup and restore
// privileges on the calling thread; failures are only logged.
void EnableBackupRestorePrivileges();

class StorageImpl {
 public:
  // Store folders are owner-only.
  static constexpr unsigned kStorageFolderMode = 0700;

  StorageImpl(std::int32_t kind, const std::wstring& storageFolder, const std::wstring& restoreFolder);

  // Stores the normalised text first, then creates the directories and
  // secures the folder, then sets the database path; a failure raises
  // Tarsk::Win32Error and leaves the database path of the previous folder.
  void SetStorageFolder(const std::wstring& folder);
  // Stores the normalised text, then creates the directories above it (the
  // restore folder itself is made by a restore, for its caller).
  void SetRestoreFolder(const std::wstring& folder);

  std::int32_t Kind() const { return kind_; }
  std::wstring StorageFolder() const;
  std::wstring RestoreFolder() const;
  std::wstring DatabasePath() const;

 private:
  const std::int32_t kind_;
  mutable std::mutex lock_;
  std::wstring storageFolder_;
  std::wstring restoreFolder_;
  std::wstring databasePath_;
  platform::UniqueFd folderFd_;  // the folder that was checked, held while it is the store's
};

}  // namespace Tarsk::QB
