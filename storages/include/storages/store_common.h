// What the service's database stores share: the storage error, the data
// folder and its file paths, private store files, and the mapping of the
// errors of a store operation into the service's error classes.
#pragma once

#include <cstdint>
#include <string>

#include "tool/error.h"
#include "tool/system/data_folder.h"

namespace Tarsk {

// A failed database operation of a settings or data store: category
// "StorageError", subsystem 10, the SQLite result code (or -1) and its text.
class StorageError : public BasicError {
 public:
  StorageError(std::uint32_t code, const std::string& description, const char* file, std::uint32_t line);
};

// The product error with which a store reports a task that does not exist.
inline constexpr std::int16_t kTaskNotFoundError = 102;

}  // namespace Tarsk

namespace Tarsk::Storages {

// "<data folder>/Data/<name>" and "<data folder>/Settings/<name>".
std::wstring DataFilePath(const std::wstring& name);
std::wstring SettingsFilePath(const std::wstring& name);
// "<folder>/<name>", with one separator.
std::wstring JoinPath(const std::wstring& folder, const std::wstring& name);

// Makes the store file private before SQLite touches it: missing parent
// folders are created with mode 0700 and a missing file with mode 0600.
// Failures are left to the open that follows.
void PrepareStoreFile(const std::wstring& path);

// In place of the hidden attribute: takes group and other bits off the
// file. A file without them, or one whose mode cannot be read, is left as
// it is.
void HideStoreFile(const std::wstring& path);

// True when the file exists (whatever it holds).
bool StoreFileExists(const std::wstring& path);

// To be called inside a catch block of an operation that answers a failure
// with a value (false, -1, nothing) instead of an error: logs
// "<where>: <path>: <text of the error being handled>" at `level` to the
// "storage" logger, so that the failure does not go unseen. Never throws.
void LogStoreFailure(const char* where, const std::wstring& path, int level = 300) noexcept;

// To be called inside a catch block: raises the error being handled as the
// store's error. A Quenta::marl::marl_error becomes StorageError with its
// code and text; with `pass_basic`, a BasicError passes unchanged; any other
// std::exception becomes ProductError -1 with its text. `source` and the
// lines name the raising store operation.
[[noreturn]] void RaiseStoreError(const char* source, std::uint32_t storage_line, std::uint32_t product_line,
                                  bool pass_basic = false);

}  // namespace Tarsk::Storages
