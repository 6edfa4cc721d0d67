#include "tarsk/qb/storage_impl.h"

#include <sys/stat.h>

#include <cerrno>

#include "log.h"
#include "platform/security.h"
#include "platform/text.h"
#include "platform/types.h"
#include "tarsk/qb/error.h"
#include "quenta/util/text.h"
#include "tarsk/error.h"

namespace Tarsk::QB {

namespace detail {
const logging::logger& Log() {
  static const logging::logger log = logging::log_manager::default_manager().get_logger("qb");
  return log;
}
}  // namespace detail

const wchar_t* DatabaseFileName(std::int32_t kind) { return kind == kQuarantine ? L"quarantine.db" : L"backup.db"; }

std::wstring NormalizeFolder(const std::wstring& folder) {
  std::wstring text = Quenta::text::expand_environment(folder);
  for (auto& c : text)
    if (c == L'\\') c = L'/';
  if (!text.empty() && text.back() != L'/') text.push_back(L'/');
  return text;
}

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
    if (lstat(accumulated.c_str(), &st) == 0) continue;
    const bool last = start >= path.size();
    if (mkdir(accumulated.c_str(), last ? lastMode : 0755) != 0 && errno != EEXIST)
      throw Tarsk::Win32Error(platform::StatusFromErrno(errno), "qb/schema", __LINE__);
    // mkdir applies the umask; the folder's mode is meant as given.
    if (last) chmod(accumulated.c_str(), lastMode);
  }
}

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
  CreateFolderChain(storageFolder_, kStorageFolderMode);
  databasePath_ = storageFolder_ + DatabaseFileName(kind_);
}

void StorageImpl::SetRestoreFolder(const std::wstring& folder) {
  std::lock_guard<std::mutex> guard(lock_);
  restoreFolder_ = NormalizeFolder(folder);
  CreateFolderChain(restoreFolder_, kRestoreFolderMode);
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
