// The service's housekeeping, run on the director's timer 1 second after the
// start completed and then 60 seconds after each run ended. Each run checks,
// in order, with its own interval:
//   1 the quarantine and backup size limits (every "QBSizeCheckPeriod"
//     minutes; the first run always)
//   2 task reports and detail rows older than "TaskJournalsStorePeriod" days
//     removed (once a day, first 10 minutes after the start, at once after
//     a change of the reporting settings)
//   3 audit records older than "AuditStorePeriod" days removed (the same
//     times), AuditReportClearedEvent when some were
//   4 the bases' age against the warning and critical thresholds (hourly):
//     alert kind 4 and one BasesAreOutOfDateEvent per level reached
//   5 the time since the last critical-areas scan (hourly): alert kind 3 and
//     ScanCriticalAreasWasntPerformedForALongTimeEvent
//   6 the applied patches, while any are pending (from 40 s on)
//   7 the remote administration agent: when its key is gone, every policy
//     and group task goes (every 30 s)
// A step that fails is logged and retried at the next run; the others still
// run. Times are seconds since 1970 UTC from the injected clock.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "storages/shared_records.h"
#include "tarsk/events/event.h"
#include "tarsk/reporting/report_manager.h"
#include "tarsk/settings/app_settings.h"

namespace Tarsk::BL {

// The application alerts (kinds 2 to 5); a change posts
// AppAlertStateChangedEvent with the kind.
class AppAlerts {
 public:
  explicit AppAlerts(std::function<void(Events::EventPtr)> post) : post_(std::move(post)) {}

  void Set(std::int32_t kind, std::int32_t value);
  std::int32_t Get(std::int32_t kind);
  AppAlertState Snapshot();
  // Runs `change` with the values under the lock; the kinds whose values it
  // changed get their event.
  void Update(const std::function<void(std::int32_t (&values)[6])>& change);

  void Post(Events::EventPtr event) {
    if (post_) post_(std::move(event));
  }

 private:
  std::function<void(Events::EventPtr)> post_;
  std::mutex lock_;
  std::int32_t values_[6] = {0, 0, 0, 0, 0, 0};
};

// What the check asks of the service.
class CommonCheckHost {
 public:
  virtual ~CommonCheckHost() = default;
  virtual Settings::BLSettings BLSettingsCopy() = 0;
  virtual Settings::ReportingSettings ReportingSettingsCopy() = 0;
  // The quarantine's limits, then the backup's; each posts its own event.
  virtual void CheckStoreLimits() = 0;
  // The report manager of the current reports folder; null when none.
  virtual Rpt::ReportManagerPtr GetReportManager() = 0;
  // The release date of the current bases, seconds since 1970 UTC.
  virtual std::int64_t GetBasesDate() = 0;
  // The end of the last completed critical-areas scan; negative: never.
  virtual std::int64_t GetLastCriticalAreasScanTime() = 0;
  virtual void PostEvent(Events::EventPtr event) = 0;
  virtual std::wstring GetServiceAccount() = 0;
  // One pass over the applied patches; false when none are pending any more.
  virtual bool ProcessAppliedPatches(std::int64_t now) = 0;
  virtual bool IsRemoteAgentInstalled() = 0;
  virtual void RemoveAllPoliciesAndGroupTasks() = 0;
};

class CommonCheck {
 public:
  // Bases states (alert kind 4).
  static constexpr std::int32_t kBasesUpToDate = 1;
  static constexpr std::int32_t kBasesWarning = 3;
  static constexpr std::int32_t kBasesCritical = 4;

  CommonCheck(CommonCheckHost& host, AppAlerts& alerts, std::int64_t constructed);

  // One run at `now`.
  void Run(std::int64_t now);
  // A change of the reporting settings: both cleanings at the next run.
  void CleanAtNextRun(std::int64_t now);
  bool PatchesPending() const { return patchesPending_; }

  // The packed local date-time of `time` (seconds since 1970 UTC).
  static std::int64_t PackedLocal(std::int64_t time);

 private:
  void CheckStoreLimits(std::int64_t now, const Settings::BLSettings& bl);
  void CleanReports(std::int64_t now, const Settings::ReportingSettings& reporting);
  void CleanAudit(std::int64_t now, const Settings::ReportingSettings& reporting);
  void CheckBases(std::int64_t now, const Settings::BLSettings& bl);
  void CheckCriticalAreasScan(std::int64_t now, const Settings::BLSettings& bl);
  void CheckAppliedPatches(std::int64_t now);
  void CheckRemoteAgent(std::int64_t now);

  CommonCheckHost& host_;
  AppAlerts& alerts_;
  std::mutex timesLock_;  // the cleaning times, which a settings change moves
  std::int64_t lastStoreCheck_ = 0;
  std::int64_t nextReportCleaning_;
  std::int64_t nextAuditCleaning_;
  std::int64_t lastBasesCheck_ = 0;
  std::int64_t lastCriticalAreasCheck_ = 0;
  const std::int64_t earliestPatchProcessing_;
  std::int64_t lastAgentCheck_ = 0;
  bool patchesPending_ = true;
};

}  // namespace Tarsk::BL
