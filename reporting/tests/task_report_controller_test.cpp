// The task report controller: a run from creation to completion, the staging
// of detail rows, associations, and failures that leave everything as it was.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/files.h"
#include "platform/testing/temp_dir.h"
#include "platform/eventlog.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/events/events.h"
#include "tarsk/events/event_record.h"
#include "tarsk/reporting/audit_report_controller.h"
#include "tarsk/reporting/report_error.h"
#include "tarsk/reporting/task_report.h"
#include "tarsk/reporting/task_report_controller.h"
#include "test_support.h"
#include "tool/system/local_time.h"

namespace {

namespace fs = std::filesystem;
namespace qs = Quenta::Serialization;
namespace ev = Tarsk::Events;
using namespace Tarsk::Rpt;
using Tarsk::Events::detail::NumberTag;

void WriteBytes(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

class TaskReportControllerTest : public rpt_test::DataFolderTest {
 protected:
  TaskReportControllerTest() : DataFolderTest("rptctl") {}

  std::wstring Tasks() const { return Folder() + L"tasks.rpt"; }
  std::string Detail(const std::wstring& rtid) const { return platform::text::ToUtf8(Folder() + rtid); }

  std::shared_ptr<TaskReportController> NewController(bool withSettings = true) {
    auto c = std::make_shared<TaskReportController>(Folder());
    if (withSettings) c->ApplyReportingSettings(Tarsk::Settings::ReportingSettings{});
    return c;
  }

  static TaskRecord Run(const std::wstring& rtid, std::int32_t type = 8193) {
    TaskRecord r;
    r.rtid = rtid;
    r.ptid = L"00000000-0000-0000-0000-00000000000d";
    r.name = L"Scan of shares";
    r.type = type;
    r.category = 2;
    r.state = 1;
    return r;
  }

  // The on-demand scan statistics with counter 3 (infected) set.
  static std::shared_ptr<qs::IContainer> ScanStatistics(std::uint32_t infected) {
    auto c = qs::StlDTree::CreateContainer();
    qs::WriteVersion(*c, qs::kVersionTag, 1, 1);
    for (std::uint32_t k = 1; k <= 19; ++k) c->Write(NumberTag(k), k == 3 ? infected : 0u);
    return c;
  }

  static std::shared_ptr<qs::IContainer> Settings(std::int32_t marker) {
    auto c = qs::StlDTree::CreateContainer();
    qs::WriteVersion(*c, qs::kVersionTag, 1, 0);
    c->Write(NumberTag(1), marker);
    return c;
  }

  static std::shared_ptr<ev::ThreatDetectedEvent> Threat(int i) {
    auto e = std::make_shared<ev::ThreatDetectedEvent>(platform::Uuid{}, 7, L"/srv/share/file" + std::to_wstring(i),
                                                       L"EICAR-Test-File", 3, 2, 1);
    e->taskType = 8193;
    e->taskName = L"Scan of shares";
    return e;
  }

};

TEST_F(TaskReportControllerTest, ARunFromCreationToCompletion) {
  const std::wstring rtid = L"11111111-2222-3333-4444-555555555555";
  constexpr int kEvents = 40;
  auto c = NewController();
  c->Create(Run(rtid));
  c->SetStartTime(1291120496);
  c->SetRunAsUser(L"backup-operator");
  for (int i = 1; i <= 3; ++i) c->WriteTaskSettings(*Settings(i));
  c->SetState(3);
  for (int i = 0; i < kEvents; ++i) c->AddEvent(*Threat(i));
  c->UpdateStatistics(*ScanStatistics(2));
  // While the run goes on, its report cannot be removed.
  try {
    RemoveTaskReport(Tasks(), rtid);
    ADD_FAILURE() << "removed a run in use";
  } catch (const ReportError& e) {
    EXPECT_EQ(e.Code(), 401);
  }
  c->SetState(12);

  // One row, with the derived status (infected objects: 0) and severity 1.
  auto rows = QueryTaskRecords(Tasks(), L"", 0, -1);
  ASSERT_EQ(rows->Count(), 1);
  TaskRecord r;
  rows->Read(r);
  EXPECT_EQ(r.rtid, rtid);
  EXPECT_EQ(r.state, 12);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.severity, 1);
  EXPECT_EQ(r.run_as_user, L"backup-operator");
  EXPECT_EQ(r.start_time, static_cast<std::int64_t>(Tarsk::LocalTimeToPacked(1291120496)));
  EXPECT_GT(r.completion_time, r.start_time);
  EXPECT_NE(r.completion_time, kNotCompleted);
  EXPECT_EQ(c->GetCompletionTime(), r.completion_time);

  // The settings history, newest first; the current settings are the last.
  auto history = c->GetSettingsHistory();
  ASSERT_EQ(history->Count(), 3);
  for (int expected = 3; expected >= 1; --expected, history->Next()) {
    HistTaskSettings h;
    history->Read(h);
    std::int32_t marker = 0;
    qs::StlDTree::CreateContainer(h.data)->Read(NumberTag(1), marker);
    EXPECT_EQ(marker, expected);
  }
  EXPECT_EQ(rpt_test::Scalar(platform::text::ToUtf8(Tasks()), "select data = (select data from hsettings order by rowid "
                                                             "desc limit 1) from settings"),
            "1");

  // Every event in the detail file after the final state's flush.
  const std::wstring detail = Folder() + rtid;
  EXPECT_EQ(CountDetailRecords(detail, L""), kEvents);
  EXPECT_EQ(CountDetailRecords(detail, L"(objname like s'%file1%')"), 11);
  auto page = QueryDetailRecords(detail, L"(evttype == i'8194'){objname,d}", 0, 2);
  ASSERT_EQ(page->Count(), 2);
  TaskDetailRecord d;
  page->Read(d);
  EXPECT_EQ(d.objname, L"/srv/share/file9");
  EXPECT_EQ(d.virname, L"EICAR-Test-File");
  EXPECT_EQ(d.severity, 2);

  // The routed events also reached the event log under the scan's source.
  std::size_t threats = 0;
  for (const auto& rec : LogRecords()) {
    if (rec.event_id == 3304 && rec.source == L"OnDemandScan") ++threats;  // certainty 1, danger 2, type 3
  }
  EXPECT_EQ(threats, static_cast<std::size_t>(kEvents));

  // A finished run lets go of its report, though its controller is still there.
  EXPECT_EQ(CountTaskRecords(Tasks(), L""), 1);
  std::vector<std::int64_t> ids;
  GetTaskRecordIds(Tasks(), L"(state == i'12')", ids);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(RemoveTaskReportByRowid(Tasks(), ids[0]));
  EXPECT_FALSE(fs::exists(Detail(rtid)));
  EXPECT_EQ(rpt_test::Scalar(platform::text::ToUtf8(Tasks()), "select count(*) from hsettings"), "0");
}

TEST_F(TaskReportControllerTest, ADamagedReportFileIsMovedAsideKeptAndRecorded) {
  // tasks.rpt, a run's detail file and audit.rpt, each garbage (with a
  // garbage log beside it): the writer starts a new file, the old bytes are
  // kept beside it, and the event log says so.
  const std::wstring rtid = L"11111111-2222-3333-4444-555555555555";
  const std::string garbage = "this is no database at all, " + std::string(5000, 'g');
  const std::string folder = platform::text::ToUtf8(Folder());
  struct Case {
    const char* file;
    std::function<void()> write;
  };
  const Case cases[] = {
      {"tasks.rpt", [&] { NewController()->Create(Run(rtid)); }},
      {"11111111-2222-3333-4444-555555555555",
       [&] {
         auto c = NewController();
         c->Create(Run(rtid));
         c->AddEvent(*Threat(1));
         c->SetState(12);
       }},
      {"audit.rpt", [&] { AuditReportController audit(Folder()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fs::create_directories(folder);
    const fs::path file = fs::path(folder) / c.file;
    WriteBytes(file, garbage);
    WriteBytes(file.string() + "-wal", "garbage log");
    const std::size_t before = LogRecords().size();
    ASSERT_NO_THROW(c.write());
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().rfind(std::string(c.file) + ".damaged-", 0) == 0) aside.push_back(e.path());
    std::sort(aside.begin(), aside.end());
    ASSERT_EQ(aside.size(), 2u);  // the file and its log
    EXPECT_EQ(platform::testing::ReadWholeFile(aside[0]), garbage);
    EXPECT_EQ(platform::testing::ReadWholeFile(aside[1]), "garbage log");
    EXPECT_NE(platform::testing::ReadWholeFile(file).substr(0, 15), "this is no data");
    const auto log = LogRecords();
    EXPECT_TRUE(std::any_of(log.begin() + static_cast<std::ptrdiff_t>(before), log.end(),
                            [](const auto& r) { return r.event_id == 6070u; }));
    fs::remove_all(folder);
  }
  // The new files work: the run is there.
  NewController()->Create(Run(rtid));
  EXPECT_EQ(QueryTaskRecords(Tasks(), L"", 0, -1)->Count(), 1);
}

// A report whose header is whole but one of whose pages is damaged opens
// fine: the fault shows when a write reaches that page, or in the whole-file
// check at start. Either way the file is set aside with event 6070 and a new
// one takes the run.
TEST_F(TaskReportControllerTest, AReportDamagedInsideIsSetAsideWhereverTheFaultShows) {
  const std::string tasks = platform::text::ToUtf8(Tasks());
  auto fill = [&] {
    fs::remove_all(platform::text::ToUtf8(Folder()));
    for (int i = 0; i < 24; ++i) {
      auto c = NewController();
      c->Create(Run(L"00000000-0000-0000-0000-" + std::to_wstring(100000000000 + i)));
      c->SetState(12);
    }
    ASSERT_FALSE(fs::exists(tasks + "-wal") && fs::file_size(tasks + "-wal") > 0) << "the log was not checkpointed";
    ASSERT_GE(fs::file_size(tasks), 4u * 4096);
  };
  const struct {
    const char* what;
    bool lastPage;  // else a page in the middle
    std::function<void()> act;
  } cases[] = {
      {"a new run's rows reach the damaged page", true,
       [&] {
         auto c = NewController();
         c->Create(Run(L"99999999-0000-0000-0000-000000000001"));
         c->SetState(12);
       }},
      {"the check at start", false, [&] { PrepareReportFile(Tasks()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fill();
    const std::uintmax_t pages = fs::file_size(tasks) / 4096;
    rpt_test::DamagePage(tasks, c.lastPage ? pages - 1 : pages / 2);
    const std::size_t before = LogRecords().size();
    ASSERT_NO_THROW(c.act());
    EXPECT_GE(rpt_test::SetAsideCount(platform::text::ToUtf8(Folder()), "tasks.rpt"), 1u);
    const auto log = LogRecords();
    EXPECT_TRUE(std::any_of(log.begin() + static_cast<std::ptrdiff_t>(before), log.end(),
                            [](const auto& r) { return r.event_id == 6070u; }));
    // The new file holds what was written after the fault was found.
    EXPECT_EQ(QueryTaskRecords(Tasks(), L"", 0, -1)->Count(), c.lastPage ? 1 : 0);
  }
}

TEST_F(TaskReportControllerTest, StagedRowsWaitForTheIntervalAFinalStateOrTheEnd) {
  const std::wstring rtid = L"run-staged";
  const std::wstring detail = Folder() + rtid;
  auto c = NewController();
  c->Create(Run(rtid));
  c->SetState(3);
  for (int i = 0; i < 5; ++i) c->AddEvent(*Threat(i));
  c->FlushEvents(false);
  EXPECT_EQ(CountDetailRecords(detail, L""), 0) << "flushed before the interval";
  c->SetState(4);
  EXPECT_EQ(CountDetailRecords(detail, L""), 0) << "a state that does not end the run flushes nothing";
  c->FlushEvents(true);
  EXPECT_EQ(CountDetailRecords(detail, L""), 5);

  c->AddEvent(*Threat(5));
  c->SetState(11);
  EXPECT_EQ(CountDetailRecords(detail, L""), 6);
  TaskRecord r;
  ASSERT_TRUE(GetRecordByRowid(Tasks(), 1, r));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.severity, 1);
  EXPECT_NE(r.completion_time, kNotCompleted);

  // Rows staged when the controller goes are not lost.
  c->AddEvent(*Threat(6));
  c.reset();
  EXPECT_EQ(CountDetailRecords(detail, L""), 7);
}

// A run taken over by a new controller after a restart: the rows the report
// holds, and those staged since, are repeats; other events are not, and a
// controller that was not told to recognize repeats takes everything.
TEST_F(TaskReportControllerTest, ARunTakenOverRecognizesTheRowsItHoldsAlready) {
  const std::wstring rtid = L"run-taken-over";
  const std::wstring detail = Folder() + rtid;
  auto before = NewController();
  before->Create(Run(rtid));
  before->SetState(3);
  std::vector<std::shared_ptr<ev::ThreatDetectedEvent>> events;
  for (int i = 0; i < 4; ++i) events.push_back(Threat(i));
  for (int i = 0; i < 3; ++i) before->AddEvent(*events[i]);
  EXPECT_FALSE(before->IsRepeat(*events[0]));
  before.reset();
  ASSERT_EQ(CountDetailRecords(detail, L""), 3);

  auto after = NewController();
  after->Open(rtid);
  after->RecognizeRepeats();
  // The predecessor's rows, then one it never had, sent twice.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after->IsRepeat(*events[i]), i < 3);
  }
  EXPECT_TRUE(after->IsRepeat(*events[3]));
  EXPECT_FALSE(after->IsRepeat(*Threat(9)));
}

TEST_F(TaskReportControllerTest, AFailedFlushKeepsTheRowsStagedAndIsRecorded) {
  const std::wstring rtid = L"run-busy";
  SetReportBusyTimeout(std::chrono::milliseconds(100));
  auto c = NewController();
  c->Create(Run(rtid));
  c->AddEvent(*Threat(1));
  {
    rpt_test::WriteLockHolder lock(Detail(rtid));
    c->FlushEvents(true);  // does not throw
  }
  const auto records = LogRecords();
  ASSERT_FALSE(records.empty());
  const auto& failure = records.back();
  EXPECT_EQ(failure.source, L"SystemAudit");
  EXPECT_EQ(failure.event_id, 6070u);
  EXPECT_EQ(failure.type, platform::eventlog::Type::kError);
  EXPECT_EQ(failure.strings, (std::vector<std::wstring>{L"a", L"5", kSupportAddress}));
  EXPECT_EQ(CountDetailRecords(Folder() + rtid, L""), 0);
  c->FlushEvents(true);
  EXPECT_EQ(CountDetailRecords(Folder() + rtid, L""), 1);
}

TEST_F(TaskReportControllerTest, EventsFromSeveralThreadsBesideStateChangesAreAllKept) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  Tarsk::Settings::ReportingSettings reportOnly;
  reportOnly.OdsEventsStoreSettings.value.UseCustomEvents = true;
  reportOnly.OdsEventsStoreSettings.value.CustomEvents.push_back({8194, true, false});
  auto c = NewController(false);
  c->ApplyReportingSettings(reportOnly);
  c->Create(Run(L"run-threads"));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < kPerThread; ++i) {
        c->AddEvent(*Threat(t * kPerThread + i));
        if (i % 100 == 0) c->FlushEvents(true);
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    c->SetState(i % 2 == 0 ? 7 : 3);
    c->UpdateStatistics(*ScanStatistics(static_cast<std::uint32_t>(i)));
  }
  for (auto& t : threads) t.join();
  c->SetState(12);
  EXPECT_EQ(CountDetailRecords(Folder() + L"run-threads", L""), kThreads * kPerThread);
  EXPECT_TRUE(LogRecords().empty()) << "a failure was recorded";
}

TEST_F(TaskReportControllerTest, AssociationIsOnceAndAFailedOneLeavesNothing) {
  auto c = NewController();
  for (auto [type, text] : std::initializer_list<std::pair<std::int32_t, const char*>>{
           {4099, "task type not implemented"}, {16389, "unknown task type"}}) {
    try {
      c->Create(Run(L"run-" + std::to_wstring(type), type));
      ADD_FAILURE() << type;
    } catch (const ReportError& e) {
      EXPECT_EQ(e.Code(), 402);
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(c->GetName(), ReportError) << "a failed Create leaves the controller unassociated";
  EXPECT_EQ(CountTaskRecords(Tasks(), L""), 0);

  c->Bind(Run(L"run-a"));
  c->Bind(Run(L"run-a"));
  EXPECT_EQ(CountTaskRecords(Tasks(), L""), 1);
  for (auto call : {+[](TaskReportController& t) { t.Bind(Run(L"run-b")); },
                    +[](TaskReportController& t) { t.Create(Run(L"run-b")); },
                    +[](TaskReportController& t) { t.Open(L"run-a"); }}) {
    try {
      call(*c);
      ADD_FAILURE() << "associated twice";
    } catch (const ReportError& e) {
      EXPECT_EQ(e.Code(), 403);
    }
  }

  // The same run twice is refused by the database, and the second controller
  // stays unassociated; the run's detail file stays.
  auto twin = NewController();
  EXPECT_THROW(twin->Create(Run(L"run-a")), ReportError);
  EXPECT_THROW(twin->GetType(), ReportError);
  EXPECT_TRUE(fs::exists(Detail(L"run-a")));

  // Another controller continues a stored run.
  c.reset();
  auto again = NewController();
  EXPECT_THROW(again->Open(L"no-such-run"), ReportError);
  again->Open(L"run-a");
  EXPECT_EQ(again->GetName(), L"Scan of shares");
  EXPECT_EQ(again->GetType(), 8193);
  again->AddEvent(*Threat(1));
  again->SetState(12);
  EXPECT_EQ(CountDetailRecords(Folder() + L"run-a", L""), 1);
  EXPECT_FALSE(fs::exists(Detail(L"no-such-run")));
}

TEST_F(TaskReportControllerTest, AFailedSetterLeavesRecordAndRowAsTheyWere) {
  SetReportBusyTimeout(std::chrono::milliseconds(100));
  auto c = NewController();
  c->Create(Run(L"run-a"));
  c->SetRunAsUser(L"first");
  {
    rpt_test::WriteLockHolder lock(platform::text::ToUtf8(Tasks()));
    EXPECT_THROW(c->SetRunAsUser(L"second"), ReportError);
    EXPECT_THROW(c->WriteTaskSettings(*Settings(1)), ReportError);
  }
  EXPECT_EQ(c->GetRunAsUser(), L"first");
  TaskRecord r;
  ASSERT_TRUE(GetRecordByRowid(Tasks(), 1, r));
  EXPECT_EQ(r.run_as_user, L"first");
  EXPECT_EQ(c->GetSettingsHistory()->Count(), 0);

  // Statistics of a version the reader refuses change nothing either.
  auto bad = qs::StlDTree::CreateContainer();
  qs::WriteVersion(*bad, qs::kVersionTag, 2, 0);
  EXPECT_THROW(c->UpdateStatistics(*bad), ReportError);
  EXPECT_EQ(c->GetStatisticsData(), (std::vector<unsigned char>(qs::StlDTree::ToBinary(*ScanStatistics(0)))));
}

TEST_F(TaskReportControllerTest, RoutingFollowsTheTaskTypesBlock) {
  // No settings yet: nothing goes anywhere.
  auto quiet = NewController(false);
  quiet->Create(Run(L"run-quiet"));
  quiet->AddEvent(*Threat(1));
  quiet->SetState(12);
  EXPECT_EQ(CountDetailRecords(Folder() + L"run-quiet", L""), 0);
  EXPECT_TRUE(LogRecords().empty());

  // The scan block, locked by a policy to the event log only.
  Tarsk::Settings::ReportingSettings settings;
  settings.OdsEventsStoreSettings.locked = true;
  settings.OdsEventsStoreSettings.policyValue.UseCustomEvents = true;
  settings.OdsEventsStoreSettings.policyValue.CustomEvents.push_back({8194, false, true});
  auto c = NewController(false);
  c->ApplyReportingSettings(settings);
  c->Create(Run(L"run-a"));
  c->AddEvent(*Threat(1));
  c->SetState(12);
  EXPECT_EQ(CountDetailRecords(Folder() + L"run-a", L""), 0);
  EXPECT_EQ(LogRecords().size(), 1u);

  EXPECT_STREQ(TaskEventSourceName(4101), L"TrafficMonitor");
  EXPECT_STREQ(TaskEventSourceName(16390), L"Unknown");
  EXPECT_EQ(TaskEventStoreSettings(settings, 4099), nullptr);
  EXPECT_EQ(TaskEventStoreSettings(settings, 8195), &settings.OdsEventsStoreSettings.policyValue);
  EXPECT_EQ(TaskEventStoreSettings(settings, 16386), &settings.UpdateEventsStoreSettings.value);
}

}  // namespace
