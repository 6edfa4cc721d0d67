/*
 * Answers the task manager's requests to the rest of the service by going through the Director to
 * the object in charge. Settings reads share one helper that turns a missing settings manager or
 * an exception into a failure value. The other calls look up their object when they are made, and
 * do nothing or return an empty answer when it is absent. A caller therefore has to check results,
 * since a failure gives no further reason than the log.
 */
#include "task_manager_services.h"

#include "tarsk/bl/data_crypt_manager.h"
#include "tarsk/bl/event_manager.h"
#include "tarsk/bl/host_blocker.h"
#include "tarsk/bl/journals_manager.h"
#include "tarsk/bl/power_status.h"
#include "tarsk/bl/settings_manager.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/bl/wpmanager.h"

namespace Tarsk::BL {

namespace {

// A settings read that raises answers false (or empty), logged.
template <typename Result, typename Read>
Result ReadSettings(Director& director, const char* what, Result failed, Read&& read) {
  // Result is deduced from the failed argument, so a caller must pass a value of the exact return
  // type: GetTaskSettings passes an empty holder, not nullptr. A missing manager gives the same
  // value as a read that raised, but is not logged.
  SettingsManager* settings = director.GetSettingsManager();
  if (!settings) return failed;
  try {
    return read(*settings);
  } catch (const std::exception& e) {
    NORVA_LOG(GetServiceLogger(), 200, "TaskManagerServices", "failed to read " << what << ": " << e.what());
    return failed;
  }
}

}  // namespace

bool TaskManagerServices::GetTaskInfo(const platform::Uuid& persistentTaskId, TaskPersistentInfo& info) {
  return ReadSettings(director_, "task info", false,
                      [&](SettingsManager& s) { return s.GetTaskInfo(persistentTaskId, info); });
}

Settings::TaskSettingsHolderPtr TaskManagerServices::GetTaskSettings(const platform::Uuid& persistentTaskId) {
  return ReadSettings(director_, "task settings", Settings::TaskSettingsHolderPtr{},
                      [&](SettingsManager& s) { return s.GetTaskSettings(persistentTaskId); });
}

bool TaskManagerServices::GetTaskRunAsInfo(const platform::Uuid& persistentTaskId, TaskRunAsInfo& runAs) {
  return ReadSettings(director_, "task run-as info", false,
                      [&](SettingsManager& s) { return s.GetTaskRunAsInfo(persistentTaskId, runAs); });
}

bool TaskManagerServices::GetTaskScheduleAll(std::vector<StoredTaskSchedule>& schedules) {
  return ReadSettings(director_, "task schedules", false, [&](SettingsManager& s) {
    std::vector<TaskScheduleEntry> entries;
    if (!s.GetTaskScheduleAll(entries)) return false;
    // Cleared only after the read succeeded, so a failure leaves the caller's list as it was.
    schedules.clear();
    for (auto& entry : entries) {
      // Entries without a schedule are left out and are no error: three entries of which one has
      // none give two schedules and true.
      if (entry.schedule) schedules.push_back(StoredTaskSchedule{entry.info, *entry.schedule});
    }
    return true;
  });
}

// Defines one GetAppSettings overload per settings type; the caller's argument picks the overload,
// and the type's name becomes the text in the log.
#define APP_SETTINGS(Type)                                                                      \
  bool TaskManagerServices::GetAppSettings(Settings::Type& settings) {                          \
    return ReadSettings(director_, #Type, false,                                                \
                        [&](SettingsManager& s) { return s.GetAppSettings(settings); });         \
  }
APP_SETTINGS(BLSettings)
APP_SETTINGS(ReportingSettings)
APP_SETTINGS(HostBlockingSettings)
APP_SETTINGS(TrustedZoneSettings)
APP_SETTINGS(HSMSettings)
#undef APP_SETTINGS

bool TaskManagerServices::GetPolicy(Settings::PredefinedTasksPolicy& policy) {
  return ReadSettings(director_, "predefined tasks policy", false,
                      [&](SettingsManager& s) { return s.GetPolicy(policy); });
}

ProductInfo TaskManagerServices::GetProductInfo() {
  ProductInfo info;
  try {
    director_.GetProductInfo(info);
  } catch (const std::exception& e) {
    NORVA_LOG(GetServiceLogger(), 200, "TaskManagerServices", "failed to read the product information: " << e.what());
    // A fresh object is returned because info may have been partly filled before the exception.
    return ProductInfo();
  }
  return info;
}

void TaskManagerServices::PostEvent(Events::EventPtr event) {
  // Without an event manager the event is dropped.
  if (EventManager* events = director_.GetEventManager()) events->PostEvent(std::move(event));
}

Rpt::ReportManagerPtr TaskManagerServices::GetReportManager() {
  JournalsManager* journals = director_.GetJournalsManager();
  return journals ? journals->GetReportManager() : nullptr;
}

std::wstring TaskManagerServices::GetReportsFolder() {
  JournalsManager* journals = director_.GetJournalsManager();
  return journals ? journals->GetJournalsFolder() : std::wstring();
}

bool TaskManagerServices::DecryptPassword(const std::vector<std::uint8_t>& cipher, std::vector<std::uint8_t>& plain) {
  DataCryptManager* keys = director_.GetDataCryptManager();
  // False covers both a missing key manager and a failed decryption; the caller cannot tell them
  // apart.
  return keys && keys->Decrypt(cipher.data(), cipher.size(), plain);
}

bool TaskManagerServices::LogonAccount(const std::wstring& account, const std::vector<std::uint8_t>& password,
                                       platform::security::Token& token, platform::Status& error) {
  // The qualification is needed: the plain name would find this member function, which hides the
  // free function.
  return Tarsk::LogonAccount(token, account, password, &error);
}

void TaskManagerServices::TerminateWP(std::int32_t pid) {
  if (WPManager* workers = director_.GetWPManager()) workers->TerminateWP(pid);
}

bool TaskManagerServices::IsAcLineOffline(bool refresh) {
  PowerStatusMonitor* power = director_.GetSystemWatch();
  // Without a power monitor the machine counts as running on line power, so nothing is held back
  // for lack of it.
  if (!power) return false;
  // Without a refresh the answer comes from the snapshot the monitor already has.
  if (refresh) power->TakeSnapshot();
  // Only 0 means offline. Other values, such as 255 for an unknown state, answer false.
  return power->Snapshot().ACLineStatus == 0;
}

void TaskManagerServices::BlockHost(const std::wstring& hostName) {
  // The shared pointer keeps the blocker alive during the call.
  if (const auto blocker = director_.ShareHostBlocker()) blocker->BlockAccessingHost(hostName);
}

}  // namespace Tarsk::BL
