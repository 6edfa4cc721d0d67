// The owner of one Reports folder: the paths of the task report, of the
// runs' detail files and of the audit report, the audit report controller,
// the task report controllers it hands out, and the age clean-up of task
// reports. The journals manager makes one per folder and replaces it when
// the folder changes; controllers made earlier keep working on their folder.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/types.h"
#include "tarsk/reporting/audit_report_controller.h"
#include "tarsk/reporting/task_report_controller.h"
#include "tarsk/settings/app_settings.h"

namespace Tarsk::Rpt {

class ReportManager {
 public:
  virtual ~ReportManager() = default;
  virtual void ApplyReportingSettings(const Tarsk::Settings::ReportingSettings& settings) = 0;
  virtual AuditReportControllerPtr GetAuditReportController() const = 0;
  virtual std::wstring GetTaskReportPath() const = 0;
  virtual std::wstring GetAuditReportPath() const = 0;
  virtual std::wstring GetReportPath(const platform::Uuid& runId) const = 0;
  virtual TaskReportControllerPtr CreateTaskReportController() = 0;
  virtual TaskReportControllerPtr OpenTaskReportController(const platform::Uuid& runId) = 0;
  virtual void RemoveTaskReport(const std::wstring& tasksPath, const platform::Uuid& runId) = 0;
  virtual void PurgeTaskReports(std::uint16_t days) = 0;
};

using ReportManagerPtr = std::shared_ptr<ReportManager>;

class ReportManagerImpl final : public ReportManager {
 public:
  // `reportsFolder` gets a trailing separator when it has none. Opens
  // (creating) the folder's audit report and task report. A failure
  // of the audit report propagates as the SQLite layer's error, one of the
  // task report as ReportError 402.
  ReportManagerImpl(std::wstring reportsFolder, const Tarsk::Settings::ReportingSettings& settings);

  // Keeps a copy and passes the settings on to the audit controller.
  void ApplyReportingSettings(const Tarsk::Settings::ReportingSettings& settings) override;
  AuditReportControllerPtr GetAuditReportController() const override { return audit_; }
  // folder + "tasks.rpt", folder + "audit.rpt", folder + the run id's text.
  std::wstring GetTaskReportPath() const override;
  std::wstring GetAuditReportPath() const override;
  std::wstring GetReportPath(const platform::Uuid& runId) const override;
  // A controller for a new run, with the current reporting settings.
  TaskReportControllerPtr CreateTaskReportController() override;
  // A controller associated with the stored run; ReportError 402 when the
  // run is unknown.
  TaskReportControllerPtr OpenTaskReportController(const platform::Uuid& runId) override;
  void RemoveTaskReport(const std::wstring& tasksPath, const platform::Uuid& runId) override;
  // Removes the finished runs (stopped, failed, completed) whose completion
  // time is before now - days, with their detail files and settings
  // history, and deletes the older detail rows of every other run. A run
  // that cannot be removed or trimmed is logged and skipped; only a failure
  // to read the task report is raised.
  void PurgeTaskReports(std::uint16_t days) override;

  const std::wstring& GetFolder() const { return folder_; }

 private:
  const std::wstring folder_;
  mutable std::mutex settingsLock_;
  Tarsk::Settings::ReportingSettings settings_;
  AuditReportControllerPtr audit_;
};

}  // namespace Tarsk::Rpt
