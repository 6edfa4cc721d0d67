// What the task manager asks of the service, answered by the director's
// managers: settings and policies from the settings manager, events through
// the event manager, alerts and signals through the director, passwords
// through the data-protection keys, reports through the journals manager,
// workers through the worker-process manager, the power state from the power
// monitor.
#pragma once

#include "tarsk/bl/director.h"
#include "tarsk/bl/task_manager_director.h"

namespace Tarsk::BL {

class TaskManagerServices final : public TaskManagerDirector {
 public:
  explicit TaskManagerServices(Director& director) : director_(director) {}

  bool GetTaskInfo(const platform::Uuid& persistentTaskId, TaskPersistentInfo& info) override;
  Settings::TaskSettingsHolderPtr GetTaskSettings(const platform::Uuid& persistentTaskId) override;
  bool GetTaskRunAsInfo(const platform::Uuid& persistentTaskId, TaskRunAsInfo& runAs) override;
  bool GetTaskScheduleAll(std::vector<StoredTaskSchedule>& schedules) override;
  bool GetAppSettings(Settings::BLSettings& settings) override;
  bool GetAppSettings(Settings::ReportingSettings& settings) override;
  bool GetAppSettings(Settings::HostBlockingSettings& settings) override;
  bool GetAppSettings(Settings::TrustedZoneSettings& settings) override;
  bool GetAppSettings(Settings::HSMSettings& settings) override;
  bool GetPolicy(Settings::PredefinedTasksPolicy& policy) override;

  void PostEvent(Events::EventPtr event) override;

  void SetFullScanAlert(std::int32_t state) override { director_.SetFullScanAlert(state); }
  void SetCriticalAreasScanAlert(std::int32_t state) override { director_.SetCriticalAreasScanAlert(state); }
  // What is installed; an empty record (no component) when it cannot be read.
  ProductInfo GetProductInfo() override;
  void SubscribeSignalHandler(SignalHandlerBase& handler) override { director_.SubscribeSignalHandler(handler); }
  void UnsubscribeSignalHandler(SignalHandlerBase& handler) override { director_.UnsubscribeSignalHandler(handler); }

  // The journals manager's report manager of the current reports folder.
  Rpt::ReportManagerPtr GetReportManager() override;
  std::wstring GetReportsFolder() override;
  AVBasesManager* GetAVBasesManager() override { return director_.GetAVBasesManager(); }

  bool DecryptPassword(const std::vector<std::uint8_t>& cipher, std::vector<std::uint8_t>& plain) override;
  bool LogonAccount(const std::wstring& account, const std::vector<std::uint8_t>& password,
                    platform::security::Token& token, platform::Status& error) override;

  WPManager* GetWPManager() override { return director_.GetWPManager(); }
  WPEventSource* GetWPEventSource() override { return director_.GetWPEventSource(); }
  void TerminateWP(std::int32_t pid) override;

  bool IsAcLineOffline(bool refresh) override;
  // To the host blocker (which blocks nothing on this system).
  void BlockHost(const std::wstring& hostName) override;

 private:
  Director& director_;
};

}  // namespace Tarsk::BL
