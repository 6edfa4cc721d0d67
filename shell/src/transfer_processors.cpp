// IMPORT and EXPORT: the product's settings between a file and the main service.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "platform/durable_file.h"
#include "platform/fd.h"
#include "platform/io.h"
#include "platform/text.h"
#include "shell/command_rights.h"
#include "shell/executor.h"
#include "shell/messages.h"
#include "shell/processors.h"
#include "shell/return_codes.h"
#include "shell/settings_file.h"
#include "tool/error.h"

namespace shell {
namespace {

using Tarsk::Settings::ImportExportOptions;
using Tarsk::Settings::ImportExportResults;

// Everything, in UTF-8.
ImportExportOptions Everything() {
  ImportExportOptions options;
  options.BuilderOption = 0;
  options.AllAppSettings = options.AllTasks = options.AllTemplates = options.UserPermissions = true;
  return options;
}

// The command's failure line (on standard output, in red) and then the
// service's status as its message and result.
// The service's answer to a document it cannot read.
constexpr std::int16_t kUnreadableDocument = 21;
// The service's answer to settings it refuses.
constexpr std::int16_t kSettingsRefused = 9;

std::int16_t ServiceFailure(std::uint32_t failed, const std::wstring& file, std::int16_t status) {
  // A refusal has done nothing: it is said alone.
  if (!RefusesCaller(static_cast<std::uint16_t>(status))) PrintFormatted(failed, file, std::wcout, kErrorColor);
  std::uint32_t message = 0;
  const std::int16_t result = LookupServiceError(status, message);
  PrintError(message);
  return result;
}

}  // namespace

bool HasItemWarnings(const ImportExportResults& results) {
  for (const auto& r : results.AppSettings) {
    if (r && r->Result != 0) return true;
  }
  for (const auto& r : results.Tasks) {
    if (r && r->Result != 0) return true;
  }
  for (const auto& r : results.Templates) {
    if (r && r->Result != 0) return true;
  }
  return results.UserPermissionsResult != 0;
}

bool write_settings_file(const std::wstring& file, const std::vector<std::uint8_t>& bytes) {
  const std::string path = platform::text::ToUtf8(file, platform::text::Unconvertible::kEmptyText);
  if (path.empty()) return false;
  // The document holds the product's whole configuration: only its owner may
  // read it. A new file is written beside the target and renamed over it, so
  // a failed write leaves no partial document and an existing one untouched.
  platform::io::DurableOptions options;
  options.mode = 0600;
  options.umask_applies = true;
  return static_cast<bool>(platform::io::WriteFileDurably(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), options));
}

SettingsFileRead read_settings_file(const std::wstring& file, std::vector<std::uint8_t>& bytes, std::size_t limit) {
  const std::string path = platform::text::ToUtf8(file, platform::text::Unconvertible::kEmptyText);
  if (path.empty()) return SettingsFileRead::kNotFound;
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return SettingsFileRead::kNotFound;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return SettingsFileRead::kNotFound;
  if (st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > limit) return SettingsFileRead::kUnusable;
  std::vector<std::uint8_t> read(static_cast<std::size_t>(st.st_size));
  // A file that changed size while it was read is not taken.
  if (platform::io::ReadAll(fd.get(), read.data(), read.size()) != static_cast<ssize_t>(read.size())) {
    return SettingsFileRead::kUnusable;
  }
  bytes = std::move(read);
  return SettingsFileRead::kRead;
}

std::int16_t ServiceProcessors::Export(const exportcmd& command) {
  if (!executor_) return DisconnectedProcessors::Export(command);
  NORVA_LOG_TEXT(ShellLogger(), logging::levels::notice, "executor.process.exportcmd.");
  ServiceClient& service = executor_->service();
  std::vector<std::uint8_t> document;
  ImportExportResults results;
  std::uint16_t status = 8;
  try {
    service.PrepareBinding();
    if (const std::int16_t refused = CheckRights(service, RightsRow::kExport)) return refused;
    status = service.ExportSettings(Everything(), document, results);
  } catch (const Tarsk::RpcError&) {
    status = 8;  // the call failed: the service is not there
  }
  if (status != 0) return ServiceFailure(218, command.file(), static_cast<std::int16_t>(status));
  if (!write_settings_file(command.file(), document)) {
    PrintFormatted(218, command.file(), std::wcout, kErrorColor);
    PrintReturnCodeMessage(-10);
    return -10;
  }
  PrintFormatted(220, command.file(), std::wcout);
  if (!HasItemWarnings(results)) return 0;
  PrintMessage(269);
  return 501;
}

std::int16_t ServiceProcessors::Import(const importcmd& command) {
  if (!executor_) return DisconnectedProcessors::Import(command);
  NORVA_LOG_TEXT(ShellLogger(), logging::levels::notice, "executor.process.importcmd.");
  std::vector<std::uint8_t> document;
  switch (read_settings_file(command.file(), document)) {
    case SettingsFileRead::kRead:
      break;
    case SettingsFileRead::kNotFound:
      PrintFormatted(216, command.file(), std::wcout, kErrorColor);
      PrintReturnCodeMessage(-4);
      return -4;
    case SettingsFileRead::kUnusable:
      // No document the service could read: as the service answers one.
      return ServiceFailure(216, command.file(), kUnreadableDocument);
  }
  ServiceClient& service = executor_->service();
  ImportExportResults results;
  std::uint16_t status = 8;
  try {
    service.PrepareBinding();
    if (const std::int16_t refused = CheckRights(service, RightsRow::kImport)) return refused;
    status = service.ImportSettings(Everything(), document, results);
  } catch (const Tarsk::RpcError&) {
    status = 8;
  }
  if (status != 0) {
    // A section or task the service refused (a folder it may not use) says
    // which setting, which folder and why. The document is refused as
    // settings the service refuses are, and those reasons stand in for the
    // message of that result.
    std::vector<std::wstring> reasons;
    for (const auto& r : results.AppSettings) {
      if (r && r->Result != 0 && !r->Reason.empty()) reasons.push_back(r->Reason);
    }
    for (const auto& r : results.Tasks) {
      if (r && r->Result != 0 && !r->Reason.empty()) reasons.push_back(r->Reason);
    }
    if (reasons.empty()) return ServiceFailure(216, command.file(), static_cast<std::int16_t>(status));
    PrintFormatted(216, command.file(), std::wcout, kErrorColor);
    for (const std::wstring& reason : reasons) PrintErrorText(reason);
    std::uint32_t message = 0;
    return LookupServiceError(kSettingsRefused, message);
  }
  PrintFormatted(271, command.file(), std::wcout);
  if (!HasItemWarnings(results)) return 0;
  PrintMessage(254);
  return 501;
}

}  // namespace shell
