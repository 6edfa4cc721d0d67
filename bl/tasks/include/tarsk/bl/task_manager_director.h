// What the task manager needs of the rest of the service: the settings
// manager, the event manager, the director's alerts, product information and
// signal subscription, the journals manager's report manager, the
// data-protection keys, the account logon, the worker processes and the
// power monitor. The director implements it over its managers; tests give a
// double.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/security.h"
#include "platform/types.h"
#include "tarsk/signals/signal.h"
#include "tarsk/datastruct/product_info.h"
#include "tarsk/datastruct/task_info.h"
#include "tarsk/datastruct/task_runas_info.h"
#include "tarsk/datastruct/task_schedule.h"
#include "tarsk/events/event.h"
#include "tarsk/reporting/report_manager.h"
#include "tarsk/settings/app_policies.h"
#include "tarsk/settings/app_settings.h"
#include "tarsk/settings/tasksettingsholder.h"

namespace Tarsk::BL {

class WPManager;
class WPEventSource;
class AVBasesManager;

// A stored task with its schedule, as the scheduler reads them.
struct StoredTaskSchedule {
  TaskPersistentInfo info;
  Settings::TaskSchedule schedule;
};

class TaskManagerDirector {
 public:
  virtual ~TaskManagerDirector() = default;

  // ---- Settings manager ---------------------------------------------------
  // Each read answers false (or an empty holder) when it cannot be made.

  virtual bool GetTaskInfo(const platform::Uuid& persistentTaskId, TaskPersistentInfo& info) = 0;
  // The stored task's settings with the policy of its type applied.
  virtual Settings::TaskSettingsHolderPtr GetTaskSettings(const platform::Uuid& persistentTaskId) = 0;
  // The run-as record as stored: the password in its protected form.
  virtual bool GetTaskRunAsInfo(const platform::Uuid& persistentTaskId, TaskRunAsInfo& runAs) = 0;
  virtual bool GetTaskScheduleAll(std::vector<StoredTaskSchedule>& schedules) = 0;
  // Application settings sections with the policy applied.
  virtual bool GetAppSettings(Settings::BLSettings& settings) = 0;
  virtual bool GetAppSettings(Settings::ReportingSettings& settings) = 0;
  virtual bool GetAppSettings(Settings::HostBlockingSettings& settings) = 0;
  virtual bool GetAppSettings(Settings::TrustedZoneSettings& settings) = 0;
  virtual bool GetAppSettings(Settings::HSMSettings& settings) = 0;
  // False when no predefined tasks policy is installed.
  virtual bool GetPolicy(Settings::PredefinedTasksPolicy& policy) = 0;

  // ---- Event manager ------------------------------------------------------

  virtual void PostEvent(Events::EventPtr event) = 0;

  // ---- Director -----------------------------------------------------------

  // The application alerts of the full scan and of the critical-areas scan.
  virtual void SetFullScanAlert(std::int32_t state) = 0;
  virtual void SetCriticalAreasScanAlert(std::int32_t state) = 0;
  virtual ProductInfo GetProductInfo() = 0;
  virtual void SubscribeSignalHandler(SignalHandlerBase& handler) = 0;
  virtual void UnsubscribeSignalHandler(SignalHandlerBase& handler) = 0;

  // ---- Journals manager ---------------------------------------------------

  // The report manager of the current reports folder; empty when there is
  // none.
  virtual Rpt::ReportManagerPtr GetReportManager() = 0;
  // The current reports folder; empty when there is none.
  virtual std::wstring GetReportsFolder() { return {}; }

  // ---- Bases manager ------------------------------------------------------

  // The bases folders of the update and rollback tasks; null when the
  // service has none (tests).
  virtual AVBasesManager* GetAVBasesManager() { return nullptr; }

  // ---- Data-protection keys and accounts ----------------------------------

  // Decrypts a password protected with the service's key into `plain` (its
  // UTF-16LE units); false when it cannot be decrypted.
  virtual bool DecryptPassword(const std::vector<std::uint8_t>& cipher, std::vector<std::uint8_t>& plain) = 0;
  // Checks an account's password (PAM) and gives its identity; false, with
  // the reason, when the account cannot log on.
  virtual bool LogonAccount(const std::wstring& account, const std::vector<std::uint8_t>& password,
                            platform::security::Token& token, platform::Status& error) = 0;

  // ---- Worker processes ---------------------------------------------------

  virtual WPManager* GetWPManager() = 0;
  virtual WPEventSource* GetWPEventSource() = 0;
  // Queues the termination of a worker process and returns at once.
  virtual void TerminateWP(std::int32_t pid) = 0;

  // ---- Power monitor and host blocker --------------------------------------

  // Whether the last power snapshot (taken again first when `refresh`) says
  // the AC line is off.
  virtual bool IsAcLineOffline(bool refresh) = 0;
  // A host from which an infected file was accessed.
  virtual void BlockHost(const std::wstring& hostName) = 0;
};

}  // namespace Tarsk::BL
