/*
 * Shared helpers for the stores: building paths under the data folder, creating and restricting
 * store files, and logging or translating the exception being handled. PrepareStoreFile is meant
 * to run before a database is opened and HideStoreFile once the file exists. LogStoreFailure and
 * RaiseStoreError work on the current exception, so they belong inside a catch block.
 */
#include "storages/store_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>

#include "platform/logging.h"
#include "platform/text.h"
#include "quenta/marl/marl.h"

namespace Tarsk {

StorageError::StorageError(std::uint32_t code, const std::string& description, const char* file, std::uint32_t line)
    : BasicError(std::make_shared<Quenta::ErrorRecord>("StorageError", 10, code, description, file, line)) {}

}  // namespace Tarsk

namespace Tarsk::Storages {

namespace {

// Creates parents first: for "/a/b" with only "/" present it makes "/a", then "/a/b". The slash >
// 0 test ends the recursion below the root.
void MakeFolders(const std::string& folder) {
  if (folder.empty() || folder == "/") return;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return;
  const auto slash = folder.find_last_of('/');
  if (slash != std::string::npos && slash > 0) MakeFolders(folder.substr(0, slash));
  ::mkdir(folder.c_str(), 0700);
}

}  // namespace

std::wstring JoinPath(const std::wstring& folder, const std::wstring& name) {
  std::wstring f = folder;
  if (!f.empty() && f.back() != L'/') f += L'/';
  return f + name;
}

std::wstring DataFilePath(const std::wstring& name) { return JoinPath(JoinPath(GetDataFolder(), L"Data"), name); }

std::wstring SettingsFilePath(const std::wstring& name) {
  return JoinPath(JoinPath(GetDataFolder(), L"Settings"), name);
}

void PrepareStoreFile(const std::wstring& path) {
  const std::string p = platform::text::ToUtf8(path);
  const auto slash = p.find_last_of('/');
  if (slash != std::string::npos && slash > 0) MakeFolders(p.substr(0, slash));
  // O_EXCL leaves an existing file and its mode untouched; a new one starts as 0600, before any
  // data is in it.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

// Hiding means dropping all group and other permissions, so 0644 becomes 0600. Links and other
// non-regular files are skipped.
void HideStoreFile(const std::wstring& path) {
  const std::string p = platform::text::ToUtf8(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if ((st.st_mode & 077) == 0) return;
  ::chmod(p.c_str(), st.st_mode & 0700);
}

bool StoreFileExists(const std::wstring& path) {
  struct stat st {};
  return ::stat(platform::text::ToUtf8(path).c_str(), &st) == 0;
}

void LogStoreFailure(const char* where, const std::wstring& path, int level) noexcept {
  try {
    static const logging::logger log = logging::log_manager::default_manager().get_logger("storage");
    NORVA_LOG(log, level, std::string(where), path << ": " << Quenta::CurrentErrorText());
  } catch (...) {
    Quenta::LogLostError(where);
  }
}

// Never returns. The bare throw re-raises the current exception to sort it by type, and would
// terminate the program if none were active. Exceptions not derived from the types caught here
// pass through unchanged.
void RaiseStoreError(const char* source, std::uint32_t storage_line, std::uint32_t product_line, bool pass_basic) {
  try {
    throw;
  } catch (const Quenta::marl::marl_error& e) {
    throw StorageError(e.code(), e.what(), source, storage_line);
  } catch (const BasicError&) {
    if (pass_basic) throw;
    try {
      throw;
    } catch (const std::exception& e) {
      throw ProductError(-1, e.what(), source, product_line);
    }
  } catch (const std::exception& e) {
    throw ProductError(-1, e.what(), source, product_line);
  }
}

}  // namespace Tarsk::Storages
