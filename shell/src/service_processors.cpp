// SCAN and SCANCRITICAL: on-demand scans run by the main service.
#include <unistd.h>

#include <ctime>
#include <iostream>

#include "platform/crypto.h"
#include "platform/resources/format.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "shell/application.h"
#include "shell/executor.h"
#include "shell/messages.h"
#include "shell/processors.h"
#include "shell/return_codes.h"
#include "service_frame.h"
#include "tarsk/settings/task_settings_ser.h"

namespace shell {
namespace {

// Used both to follow the task's events and to prepare it; the two calls must name the same type
// or the events of the run would be missed.
constexpr std::int32_t kBasesUpdate = 16385;

// Tasks the service already stores, started by their persistent ids; no settings are sent for
// them, unlike the temporary scan and update tasks.
const platform::Uuid kCriticalAreasTask = WellKnownTaskId(0x0D);
const platform::Uuid kBasesRollbackTask = WellKnownTaskId(0x09);

// The settings of an update as the service takes them: a proxy password
// protected with the service's settings key (the service never stores or
// hands on a password in clear). False, with the result, when it cannot be.
bool ProtectProxyPassword(ServiceClient& service, Tarsk::Settings::UpdateBasesSettings& settings,
                          std::int16_t& result) {
  // A reference into the caller's record, so the encrypted bytes replace the password in place.
  auto& password = settings.CommonSettings.ConnectionOptions.value.ProxyAuthPassword;
  // Without a password there is nothing to protect, and the service is not asked for a key.
  if (password.empty()) return true;
  ServiceClient::Bytes key;
  const std::uint16_t status = service.GetPublicCryptoKeyForSettings(key);
  // Success with an empty key is no use for encrypting, so it is reported as service error 8.
  if (status != 0 || key.empty()) {
    std::uint32_t message = 0;
    result = LookupServiceError(static_cast<std::int16_t>(status != 0 ? status : 8), message);
    PrintError(message);
    // The clear password is wiped on this path as well, since the record is about to be given up.
    platform::crypto::Cleanse(password);
    return false;
  }
  std::vector<std::uint8_t> protected_password = platform::crypto::RsaEncrypt(key, password);
  // Wiped before the move below: assigning over the vector would release its old memory with the
  // clear bytes still in it.
  platform::crypto::Cleanse(password);
  password = std::move(protected_password);
  return true;
}

// Opened once the prepare, the last call that checks a right of the
// command's row, has succeeded: a refused command creates, empties or changes
// no file of the caller's.
void OpenReport(ExecutorBase& executor, const std::wstring& file, int encoding) {
  // A report that cannot be opened is told to the user, but the prepared task still runs and the
  // result code does not change.
  if (!executor.open_report(file, encoding)) PrintError(297);
}

// Subscribes to the events that follow a run of the stored task `ptid` (its
// type tells which) before it is prepared: 0, or the result, printed.
std::int16_t FollowStoredTask(ExecutorBase& executor, const platform::Uuid& ptid) {
  Tarsk::TaskInfo info;
  const std::uint16_t status = executor.service().GetTaskInfoByPersistentId(ptid, info);
  // A refusal has to stop here, because the following steps would otherwise go on with a type that
  // was not learned.
  if (RefusesCaller(status)) {
    PrintReturnCodeMessage(-3);
    return -3;
  }
  // Another failure leaves the type unknown: the prepare that follows says
  // what is wrong.
  return executor.follow_task_type(info.PersistentInfo.Type);
}

// A failed prepare: message 143 with the task's name, then the service
// error's message; its result. A refusal has started nothing and is said
// alone.
std::int16_t PrepareFailed(const std::wstring& name, std::uint16_t status) {
  // The caller's name goes to the error stream in the error color, ahead of the message for the
  // status. The result returned is the one LookupServiceError gives, not the raw status.
  if (!RefusesCaller(status)) PrintFormatted(143, name, std::wcerr, kErrorColor);
  std::uint32_t message = 0;
  const std::int16_t result = LookupServiceError(static_cast<std::int16_t>(status), message);
  PrintError(message);
  return result;
}

}  // namespace

// Message 144 followed by the local time in the user's locale, so scans started at different
// moments can be told apart in a task list.
std::wstring TemporaryScanTaskName() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return LoadMessage(144) + platform::resources::FormatText(L" %ls", {FormatLocalTime(GetUserLocale(), local)});
}

// An alias from the command line wins. Otherwise the process id makes one: process 4321 gets
// scan_4321, distinct from that of any other shell running at the same time.
std::wstring TemporaryScanTaskAlias(const std::wstring& alias) {
  if (!alias.empty()) return alias;
  return platform::resources::FormatText(L"scan_%ls", {std::to_wstring(::getpid())});
}

// Built like the scan's name, with message 214 in front of the time.
std::wstring TemporaryUpdateTaskName() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return LoadMessage(214) + platform::resources::FormatText(L" %ls", {FormatLocalTime(GetUserLocale(), local)});
}

std::wstring TemporaryUpdateTaskAlias(const std::wstring& alias) {
  if (!alias.empty()) return alias;
  return platform::resources::FormatText(L"update_%ls", {std::to_wstring(::getpid())});
}

// Without an executor the work falls to the base class. With one, the lambda runs inside
// InServiceFrame, after registration and the rights check, and its steps are ordered: encode the
// settings, follow the events, prepare, open the report, run. Each step that fails returns its
// result at once, so nothing later is touched.
std::int16_t ServiceProcessors::Update(const updatecmd& command) {
  if (!executor_) return DisconnectedProcessors::Update(command);
  ExecutorBase& executor = *executor_;
  return InServiceFrame(executor, "updatecmd", RightsRow::kUpdate, [&]() -> std::int16_t {
    const std::wstring name = TemporaryUpdateTaskName();
    const std::wstring alias = TemporaryUpdateTaskAlias(command.alias());
    ServiceClient::Bytes settings;
    try {
      // A copy, so that encrypting and wiping the password leaves the command itself unchanged.
      Tarsk::Settings::UpdateBasesSettings record = command.settings();
      std::int16_t refused = 0;
      // ProtectProxyPassword has already printed the message, so its result is passed on as it is.
      if (!ProtectProxyPassword(executor.service(), record, refused)) return refused;
      auto container = Quenta::Serialization::StlDTree::CreateContainer();
      Tarsk::Settings::SaveValues(record, *container);
      // The record goes through a value tree to a byte block, the form PrepareTemporaryTaskStart
      // sends.
      settings = Quenta::Serialization::StlDTree::ToBinary(*container);
    } catch (const std::exception& e) {
      NORVA_LOG_TEXT(ShellLogger(), logging::levels::error, "executor.process.updatecmd: " << e.what());
      PrintErrorText(std::string(e.what()));
      // Settings that cannot be encoded end the command with -99 before any task is prepared.
      return -99;
    }
    // Following comes before the prepare, so that events sent as soon as the task exists are not
    // lost.
    if (const std::int16_t followed = executor.follow_task_type(kBasesUpdate); followed != 0) return followed;
    platform::Uuid runtime_id;
    const std::uint16_t status =
        executor.service().PrepareTemporaryTaskStart(kBasesUpdate, name, alias, settings, runtime_id);
    if (status != 0) {
      // The subscription was made for a task that does not exist now, so it is taken back before
      // the error is printed.
      executor.unfollow_task_type();
      return PrepareFailed(alias, status);
    }
    OpenReport(executor, command.report_file(), command.report_encoding());
    // The run's result becomes the command's; the frame then stops the server and closes the
    // report.
    return executor.execute_sync_task(runtime_id);
  });
}

// Runs the stored rollback task. It sends no settings and opens no report, so a prepare that
// succeeds is followed directly by the run.
std::int16_t ServiceProcessors::Rollback(const rollbackcmd& command) {
  if (!executor_) return DisconnectedProcessors::Rollback(command);
  ExecutorBase& executor = *executor_;
  return InServiceFrame(executor, "rollbackcmd", RightsRow::kRollback, [&]() -> std::int16_t {
    if (const std::int16_t followed = FollowStoredTask(executor, kBasesRollbackTask); followed != 0) return followed;
    platform::Uuid runtime_id;
    const std::uint16_t status = executor.service().PreparePersistentTaskStart(kBasesRollbackTask, runtime_id);
    if (status != 0) {
      executor.unfollow_task_type();
      // A stored task has no alias from the command line, so the message uses its well-known name.
      return PrepareFailed(GetWellKnownTaskName(kBasesRollbackTask), status);
    }
    return executor.execute_sync_task(runtime_id);
  });
}

// Follows the same steps as Update, with the areas and options collected by scancmd as the
// settings. There is no password to protect, so the command's record is encoded directly.
std::int16_t ServiceProcessors::Scan(const scancmd& command) {
  if (!executor_) return DisconnectedProcessors::Scan(command);
  ExecutorBase& executor = *executor_;
  return InServiceFrame(executor, "scancmd", RightsRow::kScan, [&]() -> std::int16_t {
    const std::wstring name = TemporaryScanTaskName();
    const std::wstring alias = TemporaryScanTaskAlias(command.alias());
    ServiceClient::Bytes settings;
    try {
      auto container = Quenta::Serialization::StlDTree::CreateContainer();
      Tarsk::Settings::SaveValues(command.settings(), *container);
      settings = Quenta::Serialization::StlDTree::ToBinary(*container);
    } catch (const std::exception& e) {
      NORVA_LOG_TEXT(ShellLogger(), logging::levels::error, "executor.process.scancmd: " << e.what());
      PrintErrorText(std::string(e.what()));
      return -99;
    }
    // A nonzero result ends the command here, with no task prepared and no report file touched.
    if (const std::int16_t followed = executor.follow_task_type(kOnDemandScan); followed != 0) return followed;
    platform::Uuid runtime_id;
    const std::uint16_t status =
        executor.service().PrepareTemporaryTaskStart(kOnDemandScan, name, alias, settings, runtime_id);
    if (status != 0) {
      executor.unfollow_task_type();
      // The alias, given or made from the process id, is what the message shows, not the longer
      // name with the time.
      return PrepareFailed(alias, status);
    }
    OpenReport(executor, command.report_file(), command.report_encoding());
    return executor.execute_sync_task(runtime_id);
  });
}

// Runs the stored critical areas task: the command supplies just the report file and its encoding,
// while what is scanned and how is decided by the task held in the service.
std::int16_t ServiceProcessors::ScanCritical(const fullscancmd& command) {
  if (!executor_) return DisconnectedProcessors::ScanCritical(command);
  ExecutorBase& executor = *executor_;
  return InServiceFrame(executor, "scancriticalcmd", RightsRow::kScanCritical, [&]() -> std::int16_t {
    // The type is read from the stored task, not assumed; a caller who may not read it gets -3
    // here.
    if (const std::int16_t followed = FollowStoredTask(executor, kCriticalAreasTask); followed != 0) return followed;
    platform::Uuid runtime_id;
    const std::uint16_t status = executor.service().PreparePersistentTaskStart(kCriticalAreasTask, runtime_id);
    if (status != 0) {
      executor.unfollow_task_type();
      return PrepareFailed(GetWellKnownTaskName(kCriticalAreasTask), status);
    }
    // Opened after the prepare and before the run, so that the report is ready for the first event
    // of the scan.
    OpenReport(executor, command.report_file(), command.report_encoding());
    return executor.execute_sync_task(runtime_id);
  });
}

}  // namespace shell
