/*
 * Keeps the folders a store works with and prepares them on disk. The constructor passes both
 * paths through the setters; each brings its path to one spelling and makes missing folders, and
 * the storage folder must then also pass an ownership and mode check before its descriptor and the
 * database path are kept. Setters and getters share one mutex, so a reader never sees a path half
 * assigned. Failures in folder preparation surface as Win32-style errors converted from errno,
 * also out of the constructor.
 */
#include "tarsk/qb/storage_impl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "log.h"
#include "platform/identity.h"
#include "platform/path.h"
#include "platform/security.h"
#include "platform/text.h"
#include "platform/types.h"
#include "quenta/util/text.h"
#include "tarsk/qb/error.h"
#include "tool/error.h"

namespace Tarsk::QB {

namespace detail {
// The static is set up on the first call, and the language makes that initialisation thread-safe.
const logging::logger& Log() {
  static const logging::logger log = logging::log_manager::default_manager().get_logger("qb");
  return log;
}
}  // namespace detail

// Any kind other than kQuarantine gets the backup name.
const wchar_t* DatabaseFileName(std::int32_t kind) { return kind == kQuarantine ? L"quarantine.db" : L"backup.db"; }

std::wstring NormalizeFolder(const std::wstring& folder) {
  std::wstring text = Quenta::text::expand_environment(folder);
  for (auto& c : text)
    if (c == L'\\') c = L'/';
  // The final '/' lets callers append a file name directly and makes CreateFolderChain count the
  // last component: 'data\qb' becomes 'data/qb/'. Empty text stays empty, meaning no folder.
  if (!text.empty() && text.back() != L'/') text.push_back(L'/');
  return text;
}

// Walks the path one separator at a time. For "/a/b/" it skips "/", then makes "/a/" with 0755 and
// "/a/b/" with lastMode. A folder that already exists keeps its mode, and an empty path does
// nothing.
void CreateFolderChain(const std::wstring& folder, unsigned lastMode) {
  const std::string path = platform::text::ToUtf8(folder);
  std::string accumulated;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) break;  // text after the last separator is not a folder
    const bool emptyComponent = slash == start;  // the root, or "a//b"
    accumulated.append(path, start, slash - start + 1);
    start = slash + 1;
    if (emptyComponent) continue;
    struct stat st {};
    // With its final '/', stat fails with ENOTDIR for anything but a folder.
    if (stat(accumulated.c_str(), &st) == 0) continue;
    if (errno != ENOENT) throw Tarsk::Win32Error(platform::StatusFromErrno(errno), "qb/schema", __LINE__);
    const bool last = start >= path.size();
    // EEXIST is accepted because another process may make the folder between the stat and this
    // call.
    if (mkdir(accumulated.c_str(), last ? lastMode : 0755) != 0 && errno != EEXIST)
      throw Tarsk::Win32Error(platform::StatusFromErrno(errno), "qb/schema", __LINE__);
    // mkdir applies the umask; the folder's mode is meant as given.
    if (last) chmod(accumulated.c_str(), lastMode);
  }
}

// The search starts before the final '/': "/a/b/" gives "/a/" and "/a/" gives "/". "/" and "a/"
// have no parent here and give an empty string.
std::wstring ParentFolder(const std::wstring& folder) {
  if (folder.size() < 2) return {};
  const auto slash = folder.find_last_of(L'/', folder.size() - 2);
  return slash == std::wstring::npos ? std::wstring() : folder.substr(0, slash + 1);
}

platform::UniqueFd SecureStorageFolder(const std::wstring& folder) {
  if (folder.empty()) return {};
  std::string path = platform::text::ToUtf8(folder);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  platform::UniqueFd opened;
  bool whole = false;
  const std::string reason = platform::io::CheckServiceFolder(path, platform::identity::ProcessUid(), &opened, &whole);
  if (!reason.empty()) {
    // Whoever could replace a part of the path could change the objects that are restored.
    QB_LOG(200, "SetStorageFolder", "the storage folder '" << folder << "' is refused: " << reason.c_str());
    throw Tarsk::Win32Error(platform::status::kAccessDenied, "qb/schema", __LINE__);
  }
  // A path that passed the check but was not reached to its end is reported as not found.
  if (!whole) throw Tarsk::Win32Error(platform::StatusFromErrno(ENOENT), "qb/schema", __LINE__);
  // Opened relative to the descriptor the check handed back, not by path again, so the owner test
  // and the mode change below apply to that same folder even if the path is swapped meanwhile.
  platform::UniqueFd dir(::openat(opened.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0)
    throw Tarsk::Win32Error(platform::StatusFromErrno(errno), "qb/schema", __LINE__);
  if (st.st_uid != platform::identity::ProcessUid()) {
    QB_LOG(200, "SetStorageFolder", "the storage folder '" << folder << "' belongs to user " << st.st_uid
                                                           << ", not to the service: refused");
    throw Tarsk::Win32Error(platform::status::kAccessDenied, "qb/schema", __LINE__);
  }
  // Strips group, other, set-id and sticky bits and adds none: 02755 becomes 0700, while 0500
  // stays as it is.
  if ((st.st_mode & 07077) != 0) {
    if (::fchmod(dir.get(), st.st_mode & 0700) != 0)
      throw Tarsk::Win32Error(platform::StatusFromErrno(errno), "qb/schema", __LINE__);
    QB_LOG(300, "SetStorageFolder", "the storage folder '" << folder << "' had mode 0" << std::oct
                                                           << (st.st_mode & 07777) << ": made it 0"
                                                           << (st.st_mode & 0700));
  }
  return dir;
}

// Takes group and other access off a regular file, so 0644 becomes 0600. A missing file, a
// symbolic link or anything else that is not a regular file is left alone without an error.
void HideFile(const std::wstring& path) {
  const std::string p = platform::text::ToUtf8(path);
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if ((st.st_mode & 077) == 0) return;
  chmod(p.c_str(), st.st_mode & 07700);
}

void EnableBackupRestorePrivileges() {
  platform::security::PrivilegeMask backup = 0, restore = 0;
  platform::security::LookupPrivilegeValue(L"SeBackupPrivilege", backup);
  platform::security::LookupPrivilegeValue(L"SeRestorePrivilege", restore);
  bool all = false;
  platform::Status s = platform::security::AdjustPrivileges(backup | restore, true, nullptr, &all);
  // A failure is only logged; the caller is not told.
  if (s != platform::status::kSuccess)
    QB_LOG(100, "EnableBackupRestorePrivileges",
           "could not adjust backup/restore privileges: win32 error 0x" << std::hex << s);
}

StorageImpl::StorageImpl(std::int32_t kind, const std::wstring& storageFolder, const std::wstring& restoreFolder)
    : kind_(kind) {
  SetStorageFolder(storageFolder);
  SetRestoreFolder(restoreFolder);
}

void StorageImpl::SetStorageFolder(const std::wstring& folder) {
  std::lock_guard<std::mutex> guard(lock_);
  storageFolder_ = NormalizeFolder(folder);
  // Must come before SecureStorageFolder, which refuses a folder that does not exist.
  CreateFolderChain(storageFolder_, kStorageFolderMode);
  folderFd_ = SecureStorageFolder(storageFolder_);
  databasePath_ = storageFolder_ + DatabaseFileName(kind_);
}

void StorageImpl::SetRestoreFolder(const std::wstring& folder) {
  std::lock_guard<std::mutex> guard(lock_);
  restoreFolder_ = NormalizeFolder(folder);
  // The restore folder itself is made by the first restore into it, with
  // the identity of the caller it restores for.
  CreateFolderChain(ParentFolder(restoreFolder_), 0755);
  if (!restoreFolder_.empty()) {
    struct stat st {};
    const std::string path = platform::text::ToUtf8(restoreFolder_);
    if (stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      throw Tarsk::Win32Error(platform::StatusFromErrno(ENOTDIR), "qb/schema", __LINE__);
  }
}

std::wstring StorageImpl::StorageFolder() const {
  std::lock_guard<std::mutex> guard(lock_);
  return storageFolder_;
}
std::wstring StorageImpl::RestoreFolder() const {
  std::lock_guard<std::mutex> guard(lock_);
  return restoreFolder_;
}
std::wstring StorageImpl::DatabasePath() const {
  std::lock_guard<std::mutex> guard(lock_);
  return databasePath_;
}

}  // namespace Tarsk::QB
