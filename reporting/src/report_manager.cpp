/*
 * Serves one reports folder: it prepares the run list file, owns the audit controller, hands out
 * task controllers and removes or purges runs. New settings reach the audit controller and task
 * controllers made later; those already handed out are not tracked here, so they are not updated.
 */
#include "tarsk/reporting/report_manager.h"

#include <ctime>
#include <vector>

#include "platform/logging.h"
#include "platform/text.h"
#include "quenta/util/uuid_wrapper.h"
#include "tarsk/reporting/report_error.h"
#include "tarsk/reporting/task_report.h"
#include "tool/system/local_time.h"

namespace Tarsk::Rpt {

namespace {

// Paths are made by plain concatenation on folder_, so the slash is ensured once here.
std::wstring WithSeparator(std::wstring folder) {
  if (folder.empty() || folder.back() != L'/') folder += L'/';
  return folder;
}

// Must name the same states as Ends in the task report controller, or the purge would remove runs
// still going or keep ended ones for good.
bool Finished(std::int32_t state) { return state == 5 || state == 11 || state == 12; }

}  // namespace

ReportManagerImpl::ReportManagerImpl(std::wstring reportsFolder, const Tarsk::Settings::ReportingSettings& settings)
    : folder_(WithSeparator(std::move(reportsFolder))),
      settings_(settings),
      audit_(std::make_shared<AuditReportController>(folder_)) {
  audit_->ApplyReportingSettings(settings_);
  PrepareReportFile(GetTaskReportPath());
}

void ReportManagerImpl::ApplyReportingSettings(const Tarsk::Settings::ReportingSettings& settings) {
  {
    std::lock_guard<std::mutex> lock(settingsLock_);
    settings_ = settings;
  }
  // Called after settingsLock_ is released, so work in the audit controller does not block the
  // making of task controllers.
  audit_->ApplyReportingSettings(settings);
}

std::wstring ReportManagerImpl::GetTaskReportPath() const { return folder_ + kTaskReportFileName; }

std::wstring ReportManagerImpl::GetAuditReportPath() const { return folder_ + kAuditReportFileName; }

std::wstring ReportManagerImpl::GetReportPath(const platform::Uuid& runId) const {
  return folder_ + Quenta::uuid_to_wstring(runId);
}

TaskReportControllerPtr ReportManagerImpl::CreateTaskReportController() {
  auto controller = std::make_shared<TaskReportController>(folder_);
  std::lock_guard<std::mutex> lock(settingsLock_);
  controller->ApplyReportingSettings(settings_);
  return controller;
}

TaskReportControllerPtr ReportManagerImpl::OpenTaskReportController(const platform::Uuid& runId) {
  auto controller = CreateTaskReportController();
  controller->Open(Quenta::uuid_to_wstring(runId));
  return controller;
}

void ReportManagerImpl::RemoveTaskReport(const std::wstring& tasksPath, const platform::Uuid& runId) {
  Tarsk::Rpt::RemoveTaskReport(tasksPath, Quenta::uuid_to_wstring(runId));
}

// Works in two passes. Finished runs completed before the cutoff go whole; the runs that stay lose
// only their detail events older than it. A failure on one run is logged and the next run follows,
// while a failure to read the list is raised.
void ReportManagerImpl::PurgeTaskReports(std::uint16_t days) {
  // The cutoff is packed local time because completion_time and evttime are stored that way. With
  // 30 days, 2592000 seconds are taken off before the packing, since a packed value is not a count
  // of seconds.
  const std::int64_t cutoff = static_cast<std::int64_t>(
      Tarsk::LocalTimeToPacked(static_cast<std::int64_t>(std::time(nullptr)) - std::int64_t{days} * 86400));
  const std::wstring tasks = GetTaskReportPath();
  std::vector<std::wstring> kept;
  for (auto e = QueryTaskRecords(tasks, L"", 0, -1); !e->IsEof(); e->Next()) {
    TaskRecord r;
    e->Read(r);
    if (!Finished(r.state) || r.completion_time >= cutoff) {
      kept.push_back(r.rtid);
      continue;
    }
    try {
      Tarsk::Rpt::RemoveTaskReport(tasks, r.rtid);
    } catch (const std::exception& error) {
      NORVA_LOG(
          ReportLog(), 200, "ReportManagerImpl::PurgeTaskReports",
          "failed to remove the report of run " << platform::text::ToUtf8(r.rtid) << ": " << Quenta::ErrorText(error));
    }
  }
  // Strictly older, as above: an event at exactly the cutoff stays.
  const std::wstring older = L"(evttime < i'" + std::to_wstring(cutoff) + L"'){}";
  for (const auto& rtid : kept) {
    try {
      // DeleteDetailRecords takes any path, so the id is checked before it becomes one. Inside the
      // try, a bad id skips its own run only.
      CheckRunId(rtid, kTaskReportSource, __LINE__);
      DeleteDetailRecords(folder_ + rtid, older);
    } catch (const std::exception& error) {
      NORVA_LOG(
          ReportLog(), 200, "ReportManagerImpl::PurgeTaskReports",
          "failed to delete old events of run " << platform::text::ToUtf8(rtid) << ": " << Quenta::ErrorText(error));
    }
  }
}

}  // namespace Tarsk::Rpt
