// TRACE and DUMP /ON|/OFF: a few fields of the service's general settings
// (section 1), read from the service, changed and written back.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "shell/command_rights.h"
#include "shell/executor.h"
#include "shell/messages.h"
#include "shell/processors.h"
#include "shell/return_codes.h"
#include "tarsk/datastruct/app_settings_section.h"
#include "tarsk/settings/appsettingsholder.h"
#include "tool/error.h"

namespace shell {
namespace {

namespace tree = Quenta::Serialization::StlDTree;
using Tarsk::Settings::BLSettings;
using Tarsk::Settings::SettingField;

constexpr std::uint16_t kAccessDenied = 9;
// The largest trace file size, in the setting's units of 1024 bytes, whose
// size in bytes a 32-bit number still holds.
constexpr std::uint32_t kLargestTraceFileSize = 0xFFFFFFFFu / 1024u;

// The record of the service's bytes (the full form), over a new record.
BLSettings ReadSettings(const ServiceClient::Bytes& bytes) {
  Tarsk::Settings::AppSettingsHolder<BLSettings> holder;
  holder.LoadFull(*tree::CreateContainer(bytes));
  return holder.GetSettings();
}

// The record as the service takes it: the full form it was read in.
ServiceClient::Bytes WriteSettings(const BLSettings& settings) {
  const Tarsk::Settings::AppSettingsHolder<BLSettings> holder(settings);
  const auto container = tree::CreateContainer();
  holder.SaveFull(*container);
  return tree::ToBinary(*container);
}

bool IsExistingFolder(const std::wstring& folder) {
  struct stat st {};
  return ::stat(platform::text::ToUtf8(folder).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder as the service must read it: a name relative to the utility's
// current folder made absolute.
std::wstring ServiceFolder(const std::wstring& folder) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(platform::text::ToUtf8(folder), error);
  return error ? folder : platform::text::FromUtf8(absolute.string());
}

template <typename T>
void Write(SettingField<T>& field, T value) {
  field.value = std::move(value);
  field.policyValue = T{};
  field.locked = false;
}

// The setting's severity of the command's level (1 debug to 5 critical).
std::int32_t TraceSeverity(int level) {
  switch (level) {
    case 1: return Tarsk::Settings::kTraceDebug;
    case 2: return Tarsk::Settings::kTraceInfo;
    case 3: return Tarsk::Settings::kTraceWarning;
    case 4: return Tarsk::Settings::kTraceError;
    case 5: return Tarsk::Settings::kTraceCritical;
    default: return 0;
  }
}

// The command's size in megabytes in the setting's units; a size not given
// (or below zero) keeps the size of a new record.
std::uint32_t TraceFileSize(int megabytes) {
  if (megabytes < 0) return BLSettings{}.TraceFileMaxSize.Effective();
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t(megabytes) * 1024u, kLargestTraceFileSize));
}

// An RPC failure of the control client: `failed`, then the result of its
// status and that result's message.
std::int16_t RpcFailure(std::uint32_t failed, const Tarsk::RpcError& error) {
  PrintError(failed);
  const std::int16_t result = MapServerStartStatus(error.code());
  PrintReturnCodeMessage(result);
  return result;
}

}  // namespace

std::int16_t ServiceProcessors::Trace(const tracecmd& command) {
  if (!executor_) return DisconnectedProcessors::Trace(command);
  NORVA_LOG_TEXT(ShellLogger(), logging::levels::notice, "executor.process.tracecmd.");
  ServiceClient& service = executor_->service();
  try {
    service.PrepareBinding();
    // Both rights before the state decides anything ("already off").
    if (const std::int16_t refused = CheckRights(service, RightsRow::kSettings)) return refused;
    ServiceClient::Bytes bytes;
    std::uint16_t status = service.GetAppSettings(Tarsk::kBLSettingsSection, bytes);
    if (status == kAccessDenied) {
      PrintError(276);
      PrintError(124);
      return -3;
    }
    if (status != 0) return -99;
    BLSettings settings = ReadSettings(bytes);
    if (command.mode() == 1) {
      if (!IsExistingFolder(command.folder())) {
        PrintError(276);
        PrintError(247);
        return -4;
      }
      Write(settings.EnableTrace, true);
      Write(settings.TraceMode, 2);
      Write(settings.TraceFolder, ServiceFolder(command.folder()));
      Write(settings.TraceSeverityLevel, TraceSeverity(command.level()));
      Write(settings.TraceFileMaxSize, TraceFileSize(command.max_file_size()));
      settings.TraceSubsystems.value = L"*";
    } else {
      if (!settings.EnableTrace.Effective()) {
        PrintMessage(221);
        return -6;
      }
      Write(settings.EnableTrace, false);
    }
    status = service.SetAppSettings(Tarsk::kBLSettingsSection, WriteSettings(settings));
    if (status == kAccessDenied) {
      PrintError(124);
      return -3;
    }
    if (status != 0) {
      PrintError(125);
      return -99;
    }
    PrintMessage(command.mode() == 1 ? 222 : 290);
    return 0;
  } catch (const Tarsk::RpcError& e) {
    return RpcFailure(276, e);
  }
}

std::int16_t ServiceProcessors::Dump(const dumpcmd& command) {
  if (executor_ && (command.mode() == 1 || command.mode() == 2)) return SwitchCrashDumps(command);
  return DisconnectedProcessors::Dump(command);
}

std::int16_t ServiceProcessors::SwitchCrashDumps(const dumpcmd& command) {
  NORVA_LOG_TEXT(ShellLogger(), logging::levels::notice, "executor.process.dumpcmd.");
  ServiceClient& service = executor_->service();
  // A failed read or write is reported as the failure it is.
  auto failed = [](std::uint16_t status) -> std::int16_t {
    PrintError(275);
    if (status == kAccessDenied) {
      PrintError(124);
      return -3;
    }
    PrintError(125);
    return -99;
  };
  try {
    service.PrepareBinding();
    // Both rights before the state decides anything ("already off").
    if (const std::int16_t refused = CheckRights(service, RightsRow::kSettings)) return refused;
    ServiceClient::Bytes bytes;
    std::uint16_t status = service.GetAppSettings(Tarsk::kBLSettingsSection, bytes);
    if (status != 0) return failed(status);
    BLSettings settings = ReadSettings(bytes);
    if (command.mode() == 1) {
      if (!IsExistingFolder(command.folder())) {
        PrintError(275);
        PrintError(247);
        return -4;
      }
      Write(settings.CreateCrashDump, true);
      Write(settings.CrashDumpFolder, ServiceFolder(command.folder()));
    } else {
      if (!settings.CreateCrashDump.Effective()) {
        PrintMessage(225);
        return -6;
      }
      Write(settings.CreateCrashDump, false);
    }
    status = service.SetAppSettings(Tarsk::kBLSettingsSection, WriteSettings(settings));
    if (status != 0) return failed(status);
    PrintMessage(command.mode() == 1 ? 223 : 224);
    return 0;
  } catch (const Tarsk::RpcError& e) {
    return RpcFailure(275, e);
  } catch (const std::exception&) {
    PrintError(275);
    PrintReturnCodeMessage(-99);
    return -99;
  }
}

}  // namespace shell
