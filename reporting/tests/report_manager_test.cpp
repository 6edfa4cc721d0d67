// The report manager: the files of a Reports folder, its controllers and the
// age clean-up of task reports.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "quenta/util/uuid_wrapper.h"
#include "tarsk/events/events.h"
#include "tarsk/reporting/report_error.h"
#include "tarsk/reporting/report_manager.h"
#include "tarsk/reporting/task_report.h"
#include "test_support.h"
#include "tool/system/local_time.h"

namespace {

namespace fs = std::filesystem;
using namespace Tarsk::Rpt;

using rpt_test::W;
// Report rows hold times in the packed local form, so seconds from std::time pass through here
// before they are stored and the purge can compare them with its cutoff.
std::int64_t Packed(std::int64_t t) { return static_cast<std::int64_t>(Tarsk::LocalTimeToPacked(t)); }

class ReportManagerTest : public rpt_test::DataFolderTest {
 protected:
  ReportManagerTest() : DataFolderTest("rptmgr") {}
  // Without the trailing separator, which the manager adds.
  std::wstring Folder() const { return W(data_.File("Reports")); }
};

TEST_F(ReportManagerTest, TheFolderItsFilesAndControllers) {
  // Constructing the manager is enough to create both files, since nothing is written before the
  // two checks. The folder comes without its final separator here and with one in the purge test.
  ReportManagerImpl manager(Folder(), Tarsk::Settings::ReportingSettings{});
  EXPECT_TRUE(fs::exists(data_.File("Reports/tasks.rpt")));
  EXPECT_TRUE(fs::exists(data_.File("Reports/audit.rpt")));
  EXPECT_EQ(manager.GetTaskReportPath(), Folder() + L"/tasks.rpt");
  EXPECT_EQ(manager.GetAuditReportPath(), Folder() + L"/audit.rpt");
  const platform::Uuid run = Quenta::uuid_from_string(L"65e81704-0526-4e1a-8317-69ee1d1ba108");
  EXPECT_EQ(manager.GetReportPath(run), Folder() + L"/65e81704-0526-4e1a-8317-69ee1d1ba108");

  // Controllers get the manager's settings; an existing run opens again.
  auto controller = manager.CreateTaskReportController();
  TaskRecord record;
  record.rtid = Quenta::uuid_to_wstring(run);
  // The type decides which block of store settings routes the run's events, so it must be set
  // before Create.
  record.type = 16385;
  controller->Create(record);
  Tarsk::Events::UpdateErrorEvent failed(run, 3);
  controller->AddEvent(failed);
  // State 11 ends the run, which writes the staged event to the detail file without waiting for
  // the flush interval.
  controller->SetState(11);
  controller.reset();
  EXPECT_EQ(CountDetailRecords(manager.GetReportPath(run), L""), 1);

  Tarsk::Settings::ReportingSettings none;
  // Severity 0 in both blocks keeps the two events below out of the reports. The default settings
  // stored the same failed event above, so a count that stays at 1 shows that the new settings
  // reached the reopened controller.
  none.UpdateEventsStoreSettings.value.EventSeverity = 0;
  none.BLEventsStoreSettings.value.EventSeverity = 0;
  manager.ApplyReportingSettings(none);
  auto reopened = manager.OpenTaskReportController(run);
  reopened->AddEvent(failed);
  // The flush is forced because a row still waiting for the interval would also leave the count at
  // 1.
  reopened->FlushEvents(true);
  EXPECT_EQ(CountDetailRecords(manager.GetReportPath(run), L""), 1);
  Tarsk::Events::ApplicationStartedEvent started;
  manager.GetAuditReportController()->AddEvent(started);
  EXPECT_EQ(AuditReportController::Count(manager.GetAuditReportPath(), L""), 0);
  // A fresh id has no row in tasks.rpt, and opening such a run is an error and does not create it.
  EXPECT_THROW(manager.OpenTaskReportController(platform::Uuid::Create()), ReportError);
  // The controller goes first so that it cannot hold the report when the removal comes; a report
  // in use is refused.
  reopened.reset();

  manager.RemoveTaskReport(manager.GetTaskReportPath(), run);
  EXPECT_EQ(CountTaskRecords(manager.GetTaskReportPath(), L""), 0);
  EXPECT_FALSE(fs::exists(platform::text::ToUtf8(manager.GetReportPath(run))));
}

TEST_F(ReportManagerTest, PurgeRemovesOldFinishedRunsAndTrimsTheOthers) {
  ReportManagerImpl manager(Folder() + L"/", Tarsk::Settings::ReportingSettings{});
  const std::int64_t now = std::time(nullptr);
  const std::int64_t day = 86400;
  // The purge takes its cutoff a moment after this; "at the cutoff" is a
  // second later than ten days ago to stay ahead of it.
  struct Run {
    const wchar_t* rtid;
    std::int32_t state;
    std::int64_t completed;  // seconds; 0: not completed
    bool removed;
  };
  // Removal takes a final state (5, 11 or 12) and a completion time before the cutoff. The run
  // old-suspended completed 40 days ago but stays because of state 7, and recent-completed has a
  // final state but is only two days old.
  const Run runs[] = {
      {L"old-completed", 12, now - 20 * day, true},  {L"old-failed", 11, now - 11 * day, true},
      {L"old-stopped", 5, now - 30 * day, true},     {L"recent-completed", 12, now - 2 * day, false},
      {L"old-running", 3, 0, false},                 {L"old-suspended", 7, now - 40 * day, false},
      {L"at-the-cutoff", 12, now - 10 * day + 5, false}, {L"undeletable", 12, now - 20 * day, false},
  };
  {
    // The writers live in this block only, so they are closed before the purge opens the same
    // files.
    auto tasks = OpenReportFile<TaskReportSchema>(manager.GetTaskReportPath());
    for (const Run& run : runs) {
      TaskRecord r;
      r.rtid = run.rtid;
      r.state = run.state;
      r.completion_time = run.completed == 0 ? kNotCompleted : Packed(run.completed);
      tasks->insert(r);
      // Each run gets a history row, so the check on removed runs can show that their history went
      // with them.
      HistTaskSettings h{-1, run.rtid, Packed(now - 50 * day), {}};
      tasks->insert(h);
      if (std::wstring(run.rtid) == L"undeletable") {
        // A directory with something in it stands where the detail file would be. It cannot be
        // deleted as a file, so the run's removal fails and its row has to stay.
        fs::create_directories(data_.File("Reports/undeletable/held"));
        continue;
      }
      auto detail = OpenReportFile<TaskDetailReportShema>(Folder() + L"/" + run.rtid);
      for (std::int64_t age : {30, 12, 9, 1}) {
        TaskDetailRecord d;
        d.evttime = Packed(now - age * day);
        detail->insert(d);
      }
    }
  }

  // The run that cannot be removed must not make the purge throw.
  manager.PurgeTaskReports(10);

  std::vector<std::wstring> left;
  for (auto e = QueryTaskRecords(manager.GetTaskReportPath(), L"", 0, -1); !e->IsEof(); e->Next()) {
    TaskRecord r;
    e->Read(r);
    left.push_back(r.rtid);
  }
  for (const Run& run : runs) {
    const bool present = std::find(left.begin(), left.end(), run.rtid) != left.end();
    EXPECT_EQ(present, !run.removed) << platform::text::ToUtf8(run.rtid);
    const std::string detail = data_.File("Reports/" + platform::text::ToUtf8(run.rtid));
    if (run.removed) {
      EXPECT_FALSE(fs::exists(detail)) << platform::text::ToUtf8(run.rtid);
      // The history is counted in the file itself, by run id, because the run's own row is already
      // gone.
      EXPECT_EQ(rpt_test::Scalar(data_.File("Reports/tasks.rpt"),
                                 "select count(*) from hsettings where rtid='" + platform::text::ToUtf8(run.rtid) + "'"),
                "0");
    } else if (std::wstring(run.rtid) != L"undeletable") {
      // Events older than ten days are gone, the two younger ones stay.
      EXPECT_EQ(CountDetailRecords(W(detail), L""), 2) << platform::text::ToUtf8(run.rtid);
    }
  }
  EXPECT_TRUE(fs::exists(data_.File("Reports/undeletable/held")));
}

}  // namespace
