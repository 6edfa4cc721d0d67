// The periodic check on an injected clock, over a real reports folder and a
// double of the service.
#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <stdexcept>

#include "common_check.h"
#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "quenta/util/uuid_wrapper.h"
#include "tarsk/events/service_events.h"
#include "tarsk/reporting/audit_report_controller.h"
#include "tarsk/reporting/report_manager.h"
#include "tarsk/reporting/task_report.h"
#include "test_support.h"

namespace Tarsk::BL::common_check_test {
namespace {

namespace ev = Tarsk::Events;
// Times in these tests are Unix seconds, as std::time gives them, so day offsets are multiplied by
// this.
constexpr std::int64_t kDay = 86400;

// Answers the check from plain fields that a test sets between runs, and counts the calls that
// have no other visible result. Nothing here decides whether a step is due; that is left to the
// CommonCheck under test.
struct FakeHost : CommonCheckHost {
  Settings::BLSettings bl;
  Settings::ReportingSettings reporting;
  Rpt::ReportManagerPtr reports;
  std::int64_t basesDate = 0;
  // Stands for "never scanned" while it is negative; SetUp replaces it with the start time.
  std::int64_t lastCriticalAreasScan = -1;
  bool agentInstalled = true;
  bool patchesPending = true;
  bool storesFail = false;
  int storeChecks = 0;
  int removals = 0;
  int patchPasses = 0;
  // Guards events only. The settings, counters and switches have no lock, so they are to be
  // changed between runs, not during one.
  std::mutex lock;
  std::vector<ev::EventPtr> events;

  Settings::BLSettings BLSettingsCopy() override { return bl; }
  Settings::ReportingSettings ReportingSettingsCopy() override { return reporting; }
  void CheckStoreLimits() override {
    // Counted before the throw, so an attempt that fails shows in the count too.
    ++storeChecks;
    if (storesFail) throw std::runtime_error("the quarantine database is gone");
  }
  Rpt::ReportManagerPtr GetReportManager() override { return reports; }
  std::int64_t GetBasesDate() override { return basesDate; }
  std::int64_t GetLastCriticalAreasScanTime() override { return lastCriticalAreasScan; }
  // The check's own events and those of the alerts both end up here, so their order relative to
  // each other can be tested.
  void PostEvent(ev::EventPtr event) override {
    std::lock_guard g(lock);
    events.push_back(std::move(event));
  }
  std::wstring GetServiceAccount() override { return L"root"; }
  bool ProcessAppliedPatches(std::int64_t) override {
    ++patchPasses;
    // While this is true the check has to come back for another pass; one false answer ends the
    // passes.
    return patchesPending;
  }
  bool IsRemoteAgentInstalled() override { return agentInstalled; }
  void RemoveAllPoliciesAndGroupTasks() override { ++removals; }

  // The types of the events posted since the last call, in order.
  std::vector<std::int32_t> Take() {
    // Empties the list as well, so each call starts a new observation window; events left from
    // earlier runs would otherwise be counted again.
    std::lock_guard g(lock);
    std::vector<std::int32_t> types;
    for (const auto& e : events) types.push_back(e->GetType());
    events.clear();
    return types;
  }
};

// The reports' event log goes to the test's own data folder.
class CommonCheckTest : public rpt_test::DataFolderTest {
 protected:
  CommonCheckTest() : DataFolderTest("commoncheck-data") {}
  void SetUp() override {
    DataFolderTest::SetUp();
    // The failing-step test depends on this hour: it runs the check a minute apart, so only a
    // retry can raise the count.
    host.bl.QBSizeCheckPeriod.value = 60;  // minutes
    host.bl.BasesOutdateThresholdWarning.value = 7;
    host.bl.BasesOutdateThresholdCritical.value = 14;
    host.bl.CriticalAreasScanOutdateThreshold.value = 30;
    host.reporting.UseTaskJournalsStorePeriod.value = true;
    host.reporting.TaskJournalsStorePeriod.value = 7;
    host.reporting.UseAuditStorePeriod.value = true;
    host.reporting.AuditStorePeriod.value = 7;
    // Bases and scan are both fresh at the start, so a test sees an overdue alert only if it ages
    // one of them itself.
    host.basesDate = start;
    host.lastCriticalAreasScan = start;
  }

  // Names host before that member is constructed. This works because the lambda only touches host
  // when an alert is posted, which first happens in a test body.
  AppAlerts alerts{[this](ev::EventPtr e) { host.PostEvent(std::move(e)); }};
  FakeHost host;
  // Has to be declared before check: members are initialised in declaration order, and check takes
  // this value as its start time.
  const std::int64_t start = static_cast<std::int64_t>(std::time(nullptr));
  CommonCheck check{host, alerts, start};
};

constexpr std::int32_t kAlertChanged = 4868;
constexpr std::int32_t kBasesWarning = 4111;
constexpr std::int32_t kBasesCritical = 4110;
constexpr std::int32_t kCriticalAreasOverdue = 4866;

// Bases 10 days old (warning 7, critical 14): the warning once, then
// nothing until they pass 14 days; fresh bases again: only the alert.
TEST_F(CommonCheckTest, BasesAgeIsAnnouncedOncePerLevel) {
  // The rows share one CommonCheck and build on each other, so their order matters. The first row
  // posts an alert change because the alert leaves its initial 0. The last one jumps from fresh to
  // 20 days and gets the critical event alone, without a warning before it.
  const struct {
    std::int64_t age;        // days since the bases' date, at this run
    std::int32_t state;      // alert kind 4 afterwards
    std::vector<std::int32_t> events;
  } runs[] = {
      {0, CommonCheck::kBasesUpToDate, {kAlertChanged}},
      {10, CommonCheck::kBasesWarning, {kBasesWarning, kAlertChanged}},
      {12, CommonCheck::kBasesWarning, {}},
      {15, CommonCheck::kBasesCritical, {kBasesCritical, kAlertChanged}},
      {16, CommonCheck::kBasesCritical, {}},
      {0, CommonCheck::kBasesUpToDate, {kAlertChanged}},
      {20, CommonCheck::kBasesCritical, {kBasesCritical, kAlertChanged}},
  };
  std::int64_t now = start;
  for (const auto& run : runs) {
    now += 3600;  // the check runs hourly
    // Counted back from this run's own time, so the age is exact although the clock moves on: age
    // 10 gives now - 864000.
    host.basesDate = now - run.age * kDay;
    host.lastCriticalAreasScan = now;  // keeps step 5 quiet
    check.Run(now);
    EXPECT_EQ(alerts.Get(4), run.state) << "age " << run.age;
    std::vector<std::int32_t> bases;
    // Only the overdue event is dropped here. A change of the critical-areas alert has the same
    // type as one of the bases alert and would stay in the list, hence the fresh scan time above.
    for (std::int32_t type : host.Take()) {
      if (type != kCriticalAreasOverdue) bases.push_back(type);
    }
    EXPECT_EQ(bases, run.events) << "age " << run.age;
  }
  // Within the hour nothing is looked at again.
  host.basesDate = now - 30 * kDay;
  check.Run(now + 10);
  EXPECT_TRUE(host.Take().empty());
}

TEST_F(CommonCheckTest, CriticalAreasNeverScannedThenScanned) {
  host.lastCriticalAreasScan = -1;
  check.Run(start + 3600);
  EXPECT_EQ(alerts.Get(3), 1);
  auto events = host.Take();
  // The bases step posts its alert change in this run too, so only the last two events are
  // compared; the size check keeps the index below from wrapping around.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], kAlertChanged);
  EXPECT_EQ(events.back(), kCriticalAreasOverdue);
  // Overdue again an hour later: nothing new.
  check.Run(start + 7200);
  // The alert already has the value 1, and neither the alert nor the overdue event is repeated for
  // an unchanged state.
  EXPECT_TRUE(host.Take().empty());
  // A scan 40 days ago reads as too old only after the alert was cleared.
  host.lastCriticalAreasScan = start + 7200;
  // The scan is now one hour old, far below the 30-day threshold, so the alert falls back to 0
  // without an overdue event.
  check.Run(start + 3 * 3600);
  EXPECT_EQ(alerts.Get(3), 0);
  EXPECT_EQ(host.Take(), std::vector<std::int32_t>{kAlertChanged});
  // 31 days after the scan, one more than the threshold. A scan that is too old gives 2, unlike
  // the 1 of a scan that never took place.
  check.Run(start + 7200 + 31 * kDay);
  EXPECT_EQ(alerts.Get(3), 2);
}

// Reports and detail files of runs that ended before the keep period go;
// newer runs stay. The audit report loses its old records, and the service
// says so.
TEST_F(CommonCheckTest, OldReportsAndAuditRecordsAreRemovedNewOnesKept) {
  platform::testing::TempDir folder("commoncheck");
  const std::wstring reportsFolder = platform::text::FromUtf8(folder.str()) + L"/";
  auto reports = std::make_shared<Rpt::ReportManagerImpl>(reportsFolder, host.reporting);
  host.reports = reports;
  // Writes a finished run into the real task report and returns its id as the report spells it,
  // which the queries and the file checks below need.
  auto run = [&](std::int64_t ended) {
    const std::wstring id = ::new_uuid();
    // substr(1, 36) takes the 36 characters of the UUID without what encloses them; going through
    // the UUID type gives the spelling used for the record.
    const platform::Uuid rtid = Quenta::uuid_from_string(id.substr(1, 36));
    Rpt::TaskRecord record;
    record.rtid = Quenta::uuid_to_wstring(rtid);
    record.ptid = ::new_uuid().substr(1, 36);
    record.name = L"Scan";
    record.type = 8193;
    auto controller = reports->CreateTaskReportController();
    controller->Create(record);
    controller->SetState(12);
    // The age of a run is measured from this time: ten days ago is outside the keep period of 7
    // days, one day ago is inside it.
    controller->SetCompletionTime(ended);
    return record.rtid;
  };
  const std::wstring oldRun = run(start - 10 * kDay);
  const std::wstring newRun = run(start - 1 * kDay);
  auto audit = reports->GetAuditReportController();
  for (std::int64_t when : {start - 10 * kDay, start - 1 * kDay}) {
    ev::ApplicationStartedEvent event;
    event.SetTime(when);
    audit->AddEvent(event);
  }
  ASSERT_EQ(Rpt::AuditReportController::Count(reports->GetAuditReportPath(), L""), 2);

  // Not before ten minutes after the start.
  check.Run(start + 60);
  // Both runs are still there after 60 seconds, although one of them is already past its keep
  // period.
  EXPECT_EQ(Rpt::CountTaskRecords(reports->GetTaskReportPath(), L""), 2);
  // One second past the 600 that the first cleaning waits for.
  check.Run(start + 601);
  EXPECT_EQ(Rpt::CountTaskRecords(reports->GetTaskReportPath(), L"(rtid == s'" + oldRun + L"'){}"), 0);
  EXPECT_EQ(Rpt::CountTaskRecords(reports->GetTaskReportPath(), L"(rtid == s'" + newRun + L"'){}"), 1);
  // The detail files of a run lie under its id in the reports folder and have to go together with
  // its record.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / platform::text::ToUtf8(oldRun)));
  EXPECT_TRUE(std::filesystem::exists(folder.path() / platform::text::ToUtf8(newRun)));
  EXPECT_EQ(Rpt::AuditReportController::Count(reports->GetAuditReportPath(), L""), 1);
  // Searched instead of compared as a whole, because the same run also posts events of other
  // steps.
  const auto types = host.Take();
  EXPECT_NE(std::find(types.begin(), types.end(), 4118), types.end()) << "AuditReportClearedEvent";
  EXPECT_FALSE(LogRecords().empty()) << "the reports' event log is the one of the test's own data folder";
}

// A reporting change cleans at the next run; without the keep switch
// nothing is cleaned, whatever the period.
TEST_F(CommonCheckTest, CleaningFollowsTheReportingSettings) {
  platform::testing::TempDir folder("commoncheck");
  auto reports =
      std::make_shared<Rpt::ReportManagerImpl>(platform::text::FromUtf8(folder.str()) + L"/", host.reporting);
  host.reports = reports;
  for (std::int64_t when : {start - 10 * kDay, start - 9 * kDay}) {
    ev::ApplicationStartedEvent event;
    event.SetTime(when);
    reports->GetAuditReportController()->AddEvent(event);
  }
  host.reporting.UseAuditStorePeriod.value = false;
  // With one day to keep, both records would be due; only the switch holds them back.
  host.reporting.AuditStorePeriod.value = 1;
  check.Run(start + 601);
  EXPECT_EQ(Rpt::AuditReportController::Count(reports->GetAuditReportPath(), L""), 2);
  // Cleaned a day later only, or at once after a settings change.
  host.reporting.UseAuditStorePeriod.value = true;
  check.Run(start + 700);
  EXPECT_EQ(Rpt::AuditReportController::Count(reports->GetAuditReportPath(), L""), 0)
      << "the switch was off, so the time was not moved on";
  // Nine days old and so due at once; whether it goes now depends only on when the last cleaning
  // took place, 100 seconds before the next run.
  ev::ApplicationStartedEvent event;
  event.SetTime(start - 9 * kDay);
  reports->GetAuditReportController()->AddEvent(event);
  check.Run(start + 800);
  EXPECT_EQ(Rpt::AuditReportController::Count(reports->GetAuditReportPath(), L""), 1) << "next cleaning a day later";
  // Lifts the wait of a day, so the run one second later cleans again.
  check.CleanAtNextRun(start + 800);
  check.Run(start + 801);
  EXPECT_EQ(Rpt::AuditReportController::Count(reports->GetAuditReportPath(), L""), 0);
}

// A step that fails is retried at the next run; the steps after it still run.
TEST_F(CommonCheckTest, AFailingStepIsRetriedAndTheOthersRun) {
  host.storesFail = true;
  // Ten days is between the thresholds of 7 and 14, so the bases step has something to show if it
  // is reached.
  host.basesDate = start - 10 * kDay;
  check.Run(start + 3600);
  EXPECT_EQ(host.storeChecks, 1);
  EXPECT_EQ(alerts.Get(4), CommonCheck::kBasesWarning) << "the bases step ran after the failing one";
  check.Run(start + 3660);
  EXPECT_EQ(host.storeChecks, 2) << "the failed check was not taken as done";
  host.storesFail = false;
  check.Run(start + 3720);
  EXPECT_EQ(host.storeChecks, 3);
  // Only 60 seconds after the check that succeeded at 3720, so the hour now counts.
  check.Run(start + 3780);
  EXPECT_EQ(host.storeChecks, 3) << "the next check an hour later";
}

TEST_F(CommonCheckTest, PatchesUntilNonePendAndTheRemoteAgent) {
  check.Run(start + 30);
  EXPECT_EQ(host.patchPasses, 0) << "not before 40 seconds";
  // Two runs one second apart make two passes: while patches are pending there is no wait between
  // them.
  check.Run(start + 41);
  check.Run(start + 42);
  EXPECT_EQ(host.patchPasses, 2);
  host.patchesPending = false;
  // This pass, the third, gets the false answer; the run after it makes none.
  check.Run(start + 43);
  check.Run(start + 44);
  EXPECT_EQ(host.patchPasses, 3);
  EXPECT_FALSE(check.PatchesPending());

  EXPECT_EQ(host.removals, 0) << "the agent is installed";
  host.agentInstalled = false;
  // The first of these runs removes; the one 10 seconds later is too early, and the one at 131 is
  // 31 seconds after the removal.
  check.Run(start + 100);
  check.Run(start + 110);
  EXPECT_EQ(host.removals, 1) << "every 30 seconds";
  check.Run(start + 131);
  EXPECT_EQ(host.removals, 2);
}

TEST(AppAlerts, AnUnchangedValuePostsNothing) {
  std::vector<std::int32_t> kinds;
  AppAlerts alerts([&](ev::EventPtr e) {
    // The cast relies on AppAlerts posting no other event type through this callback.
    kinds.push_back(std::static_pointer_cast<ev::AppAlertStateChangedEvent>(e)->alert);
  });
  alerts.Set(2, 1);
  alerts.Set(2, 1);
  alerts.Set(5, 3);
  alerts.Set(2, 0);
  EXPECT_EQ(kinds, (std::vector<std::int32_t>{2, 5, 2}));
  // Kind 5 keeps its 3 in the last place; the rest is 0, kind 2 because it was set back and the
  // others because they were never set.
  EXPECT_EQ(alerts.Snapshot(), (AppAlertState{0, 0, 0, 3}));
}

}  // namespace
}  // namespace Tarsk::BL::common_check_test
