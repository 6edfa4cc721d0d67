/*
 * Keeps the alert values and runs the periodic housekeeping that changes some of them. One run
 * copies both settings, then hands the copies and one clock value to the steps, which compare that
 * value with times of their own and work through the host interface. The first five steps store
 * their new time last, so a throw leaves them due at the next run. The two cleaning times have a
 * lock because a settings change moves them; the other times are touched without one and need runs
 * that do not overlap.
 */
#include "common_check.h"

#include <ctime>

#include "platform/fenn.h"
#include "tarsk/bl/system_helpers.h"
#include "tool/error.h"
#include "tarsk/events/service_events.h"
#include "tarsk/reporting/audit_report_controller.h"
#include "tool/system/local_time.h"

namespace Tarsk::BL {

namespace ev = Tarsk::Events;

namespace {

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kFirstCleaningDelay = 600;
constexpr std::int64_t kHourlyCheck = 3600;
constexpr std::int64_t kPatchDelay = 30;
constexpr std::int64_t kPatchPeriod = 10;
// The check skips while at most 29 seconds have passed, so it falls due from the 30th on.
constexpr std::int64_t kAgentPeriod = 29;

// A step's errors stay inside it, logged as the service logs them.
template <typename Step>
void Wrapped(const char* name, Step&& step) {
  try {
    step();
  } catch (const Quenta::Error& e) {
    NORVA_LOG(GetServiceLogger(), 200, "Director::CommonCheckCallback",
              "error occurred while " << name << e.what());
  } catch (const std::exception& e) {
    NORVA_LOG(GetServiceLogger(), 200, "Director::CommonCheckCallback",
              "unknown " << "error occurred while " << name << e.what());
  }
}

// Rounds down, and a negative span counts as 0: 90000 seconds give 1 day, -5 give 0.
std::int64_t WholeDays(std::int64_t seconds) { return seconds < 0 ? 0 : seconds / kDay; }

}  // namespace

// ---- Alerts -------------------------------------------------------------------------------

void AppAlerts::Set(std::int32_t kind, std::int32_t value) {
  Update([&](std::int32_t(&values)[6]) { values[kind] = value; });
}

std::int32_t AppAlerts::Get(std::int32_t kind) {
  if (kind < 0 || kind > 5) return 0;
  std::lock_guard guard(lock_);
  return values_[kind];
}

AppAlertState AppAlerts::Snapshot() {
  std::lock_guard guard(lock_);
  return AppAlertState{values_[2], values_[3], values_[4], values_[5]};
}

// Events go out after the lock is released, so their receivers can read the alerts. Only the net
// change counts: a value set and set back within one call posts nothing, and kinds 0 and 1 are not
// compared.
void AppAlerts::Update(const std::function<void(std::int32_t (&values)[6])>& change) {
  std::int32_t before[6];
  std::int32_t after[6];
  {
    std::lock_guard guard(lock_);
    std::copy(std::begin(values_), std::end(values_), before);
    change(values_);
    std::copy(std::begin(values_), std::end(values_), after);
  }
  for (std::int32_t kind = 2; kind <= 5; ++kind) {
    if (before[kind] != after[kind]) Post(std::make_shared<ev::AppAlertStateChangedEvent>(kind));
  }
}

// ---- The check ------------------------------------------------------------------------------

CommonCheck::CommonCheck(CommonCheckHost& host, AppAlerts& alerts, std::int64_t constructed)
    : host_(host),
      alerts_(alerts),
      nextReportCleaning_(constructed + kFirstCleaningDelay),
      nextAuditCleaning_(constructed + kFirstCleaningDelay),
      earliestPatchProcessing_(constructed + kPatchDelay) {}

std::int64_t CommonCheck::PackedLocal(std::int64_t time) { return static_cast<std::int64_t>(LocalTimeToPacked(time)); }

void CommonCheck::CleanAtNextRun(std::int64_t now) {
  std::lock_guard guard(timesLock_);
  // The cleanings need a run strictly later than this time, so one in the same second still skips
  // them.
  nextReportCleaning_ = now;
  nextAuditCleaning_ = now;
}

void CommonCheck::Run(std::int64_t now) {
  platform::fenn::CheckScope fenn;
  const Settings::BLSettings bl = host_.BLSettingsCopy();
  const Settings::ReportingSettings reporting = host_.ReportingSettingsCopy();
  Wrapped("checking QB size limit: ", [&] { CheckStoreLimits(now, bl); });
  Wrapped("cleaning reports: ", [&] { CleanReports(now, reporting); });
  Wrapped("cleaning audit: ", [&] { CleanAudit(now, reporting); });
  Wrapped("checking bases: ", [&] { CheckBases(now, bl); });
  Wrapped("checking critical areas scan status: ", [&] { CheckCriticalAreasScan(now, bl); });
  CheckAppliedPatches(now);
  CheckRemoteAgent(now);
}

void CommonCheck::CheckStoreLimits(std::int64_t now, const Settings::BLSettings& bl) {
  if (now - lastStoreCheck_ < std::int64_t{bl.QBSizeCheckPeriod.Effective()} * 60) return;
  host_.CheckStoreLimits();
  lastStoreCheck_ = now;
}

void CommonCheck::CleanReports(std::int64_t now, const Settings::ReportingSettings& reporting) {
  {
    // The lock is dropped before the purge so that a settings change need not wait for it.
    std::lock_guard guard(timesLock_);
    if (!reporting.UseTaskJournalsStorePeriod.Effective() || now <= nextReportCleaning_) return;
  }
  const Rpt::ReportManagerPtr reports = host_.GetReportManager();
  if (!reports) throw std::runtime_error("no reports folder");
  reports->PurgeTaskReports(reporting.TaskJournalsStorePeriod.Effective());
  std::lock_guard guard(timesLock_);
  nextReportCleaning_ = now + kDay;
}

void CommonCheck::CleanAudit(std::int64_t now, const Settings::ReportingSettings& reporting) {
  {
    std::lock_guard guard(timesLock_);
    if (!reporting.UseAuditStorePeriod.Effective() || now <= nextAuditCleaning_) return;
  }
  const Rpt::ReportManagerPtr reports = host_.GetReportManager();
  if (!reports) throw std::runtime_error("no reports folder");
  // Widened before multiplying: from 24856 days on, the seconds no longer fit 32 bits. The filter
  // compares evttime with this number, so the cutoff has to be in packed local form.
  const std::int64_t limit = PackedLocal(now - std::int64_t{reporting.AuditStorePeriod.Effective()} * kDay);
  const std::wstring filter = L"(evttime < i'" + std::to_wstring(limit) + L"'){}";
  if (Rpt::AuditReportController::Clear(reports->GetAuditReportPath(), filter) > 0) {
    host_.PostEvent(std::make_shared<ev::AuditReportClearedEvent>(host_.GetServiceAccount()));
  }
  std::lock_guard guard(timesLock_);
  nextAuditCleaning_ = now + kDay;
}

void CommonCheck::CheckBases(std::int64_t now, const Settings::BLSettings& bl) {
  if (now - lastBasesCheck_ < kHourlyCheck) return;
  const std::int64_t date = host_.GetBasesDate();
  const std::int64_t critical = date + std::int64_t{bl.BasesOutdateThresholdCritical.Effective()} * kDay;
  const std::int64_t warning = date + std::int64_t{bl.BasesOutdateThresholdWarning.Effective()} * kDay;
  const std::int64_t days = WholeDays(now - date);
  alerts_.Update([&](std::int32_t(&values)[6]) {
    std::int32_t& state = values[4];
    // With thresholds of 7 and 14 days, bases exactly 14 days old are still in the warning branch,
    // and one second later in the critical one. Critical does not fall back to warning; only a
    // date recent enough for the last branch resets the state and lets both events come again.
    if (now > critical) {
      if (state != kBasesCritical) {
        // Posted with the alert lock held, so the posting function must not call back into the
        // alerts.
        alerts_.Post(std::make_shared<ev::BasesAreOutOfDateEvent<4110, 1>>(days));
        state = kBasesCritical;
      }
    } else if (now > warning) {
      if (state != kBasesWarning && state != kBasesCritical) {
        alerts_.Post(std::make_shared<ev::BasesAreOutOfDateEvent<4111, 2>>(days));
        state = kBasesWarning;
      }
    } else {
      state = kBasesUpToDate;
    }
  });
  lastBasesCheck_ = now;
}

void CommonCheck::CheckCriticalAreasScan(std::int64_t now, const Settings::BLSettings& bl) {
  if (now - lastCriticalAreasCheck_ < kHourlyCheck) return;
  const std::int64_t last = host_.GetLastCriticalAreasScanTime();
  const bool never = last < 0;
  const bool overdue =
      never || now > last + std::int64_t{bl.CriticalAreasScanOutdateThreshold.Effective()} * kDay;
  bool announce = false;
  // Only state 0 announces, so a scan that stays overdue gives one event; state 1 means never
  // scanned, 2 too long ago. A scan within the threshold returns the state to 0 and rearms the
  // event.
  alerts_.Update([&](std::int32_t(&values)[6]) {
    std::int32_t& state = values[3];
    if (overdue && state == 0) {
      state = never ? 1 : 2;
      announce = true;
    } else if (!overdue) {
      state = 0;
    }
  });
  // After the alert's own event.
  if (announce) {
    host_.PostEvent(
        std::make_shared<ev::ScanCriticalAreasWasntPerformedForALongTimeEvent>(never ? 0 : WholeDays(now - last)));
  }
  lastCriticalAreasCheck_ = now;
}

void CommonCheck::CheckAppliedPatches(std::int64_t now) {
  // Constructed at 1000, the first pass runs at 1040 or later. Once the host answers false, this
  // object does not ask it again.
  if (!patchesPending_ || now < earliestPatchProcessing_ + kPatchPeriod) return;
  patchesPending_ = host_.ProcessAppliedPatches(now);
}

void CommonCheck::CheckRemoteAgent(std::int64_t now) {
  if (now - lastAgentCheck_ <= kAgentPeriod) return;
  try {
    if (host_.IsRemoteAgentInstalled()) return;
    // Stored only when the agent is absent, so while it is installed the runs keep asking. Storing
    // before the removal makes a failed removal wait out the period too.
    lastAgentCheck_ = now;
    host_.RemoveAllPoliciesAndGroupTasks();
  } catch (const std::exception& e) {
    NORVA_LOG(GetServiceLogger(), 200, "DirectorImpl::CheckCvAgentUninstalled",
              "unknown " << "error occurred: " << e.what());
  }
}

}  // namespace Tarsk::BL
