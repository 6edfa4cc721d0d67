// The events of an update run whose patching completed while the service
// was stopped: published into the run's report, the audit report and the
// event manager by the record's stage, error and reboot flag.
#include "patch_event_publisher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <unistd.h>

#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "quenta/util/uuid_wrapper.h"
#include "tarsk/events/update_events.h"
#include "tarsk/reporting/report_manager.h"
#include "tarsk/reporting/task_report.h"
#include "tarsk/statistics/task_statistics.h"
#include "test_support.h"

namespace Tarsk::BL {
namespace {

namespace ev = Tarsk::Events;
namespace tree = Quenta::Serialization::StlDTree;

class PatchEventPublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reports_ = std::make_shared<Rpt::ReportManagerImpl>(platform::text::FromUtf8(folder_.str()) + L"/",
                                                         Settings::ReportingSettings());
    const std::wstring id = ::new_uuid();
    record_.rtid = Quenta::uuid_from_string(id.substr(1, 36));
    Rpt::TaskRecord run;
    run.rtid = id.substr(1, 36);
    run.ptid = ::new_uuid().substr(1, 36);
    run.name = L"Module update";
    run.type = 16386;
    run.state = 12;
    reports_->CreateTaskReportController()->Create(run);
    record_.stime = 1700000000;
    record_.ftime = 1700000100;
  }

  // Publishes the record: the result, the keep flag and the posted events'
  // types (with the names of the success events).
  bool Publish(bool& keep) {
    PatchEventPublisher publisher(record_, reports_->OpenTaskReportController(record_.rtid),
                                  reports_->GetAuditReportController(),
                                  [this](ev::EventPtr e) { posted_.push_back(std::move(e)); });
    const bool done = publisher.PublishAllPatchEvents(keep);
    record_ = publisher.Record();
    return done;
  }
  std::vector<std::wstring> Posted() const {
    std::vector<std::wstring> out;
    for (const auto& e : posted_) {
      std::wstring text = std::to_wstring(e->GetType());
      if (auto s = std::dynamic_pointer_cast<ev::PatchSuccessFields>(e)) text += L" " + s->patchName;
      if (auto f = std::dynamic_pointer_cast<ev::PatchesFailFields>(e)) text += L" " + f->patchNames;
      out.push_back(text);
    }
    return out;
  }
  Statistics::ModuleUpdateStatistics RunStatistics() {
    const auto data = reports_->OpenTaskReportController(record_.rtid)->GetStatisticsData();
    Statistics::ModuleUpdateStatistics statistics;
    Statistics::ReadStatistics(statistics, *tree::CreateContainer(std::vector<std::uint8_t>(data.begin(), data.end())));
    return statistics;
  }

  platform::testing::TempDir folder_{"patches"};
  std::shared_ptr<Rpt::ReportManagerImpl> reports_;
  PatchingInfo record_;
  std::vector<ev::EventPtr> posted_;
};

TEST_F(PatchEventPublisherTest, AppliedPatchesThenTheRebootEachInTheReports) {
  record_.stage = 4;
  record_.patch = L";A;;B;";
  record_.reboot = true;
  bool keep = true;
  EXPECT_TRUE(Publish(keep));
  EXPECT_FALSE(keep);
  EXPECT_EQ(Posted(), (std::vector<std::wstring>{L"8242 A", L"8242 B", L"8241"}));
  for (const auto& e : posted_) {
    const auto& task = dynamic_cast<const ev::TaskEvent&>(*e);
    EXPECT_EQ(task.taskType, 16386);
    EXPECT_EQ(task.taskName, L"Module update");
    EXPECT_EQ(e->GetTime(), 1700000100);
  }
  const auto statistics = RunStatistics();
  EXPECT_TRUE(statistics.UnusedFlag) << "reboot required";
  EXPECT_EQ(statistics.UnusedCount, 0u);
  const std::wstring detail = reports_->GetReportPath(record_.rtid);
  EXPECT_EQ(Rpt::CountDetailRecords(detail, L""), 3) << "in the run's report at once";
}

TEST_F(PatchEventPublisherTest, AFailedListIsOneEventAnErrorAndAFailedRun) {
  record_.stage = 4;
  record_.patch = L"A;B";
  record_.err_code = 1603;
  record_.ierr_code = 5;
  bool keep = false;
  EXPECT_TRUE(Publish(keep));
  EXPECT_EQ(Posted(), (std::vector<std::wstring>{L"8231 A;B"}));
  EXPECT_EQ(RunStatistics().UnusedCount, 1u);
  EXPECT_EQ(reports_->OpenTaskReportController(record_.rtid)->GetStatisticsData().empty(), false);
  auto rows = Rpt::QueryTaskRecords(reports_->GetTaskReportPath(), L"", 0, -1);
  ASSERT_FALSE(rows->IsEof());
  Rpt::TaskRecord row;
  rows->Read(row);
  EXPECT_EQ(row.state, 11);
}

TEST_F(PatchEventPublisherTest, StagesThatAreNotDoneOrWaitForTheApplying) {
  record_.stage = 3;
  record_.patch = L"A";
  bool keep = true;
  EXPECT_FALSE(Publish(keep));
  EXPECT_FALSE(keep);
  EXPECT_TRUE(posted_.empty());

  record_.stage = 2;
  record_.antipatch = L"R";
  record_.reboot = true;
  EXPECT_FALSE(Publish(keep));
  EXPECT_TRUE(keep) << "stored again without its recalled list";
  EXPECT_TRUE(record_.antipatch.empty());
  EXPECT_EQ(Posted(), (std::vector<std::wstring>{L"8244 R"})) << "no reboot event before the applying";

  posted_.clear();
  record_.stage = 4;
  EXPECT_TRUE(Publish(keep));
  EXPECT_EQ(Posted(), (std::vector<std::wstring>{L"8242 A", L"8241"}));
}

// A pass over the stored records: each done record leaves the store, the
// task of a run whose patching failed ends as Failed, a record that is not
// done stays, one that cannot be published is dropped; the installer's done
// event is set once no record is left.
TEST_F(PatchEventPublisherTest, APassFailsTheTaskOfAFailedRunAndSetsTheDoneEventAtTheEnd) {
  const std::string file = folder_.str() + "/patchinfo.dat";
  Storages::PatchInfoStorage store(platform::text::FromUtf8(file));
  store.Create(true);
  // Runs with a report: failed (the fixture's), applied, not done yet.
  std::vector<std::pair<std::wstring, std::wstring>> runs;  // rtid, ptid
  for (int i = 0; i < 3; ++i) {
    Rpt::TaskRecord run;
    run.rtid = i == 0 ? Quenta::uuid_to_wstring(record_.rtid) : ::new_uuid().substr(1, 36);
    run.ptid = ::new_uuid().substr(1, 36);
    run.name = L"Module update";
    run.type = 16386;
    run.state = 12;
    if (i > 0) {
      reports_->CreateTaskReportController()->Create(run);
    } else {
      run.ptid = reports_->OpenTaskReportController(record_.rtid)->GetPersistentTaskId();
    }
    runs.emplace_back(run.rtid, run.ptid);
  }
  const std::string orphan = "0000dead-0000-0000-0000-000000000001";  // no report of its run
  const auto insert = [&](const std::wstring& rtid, int stage, int error) {
    ASSERT_TRUE(rpt_test::Exec(file,
                               "insert into patches (rtid,stime,ftime,stage,reboot,err_code,ierr_code,patch,"
                               "antipatch) values('" +
                                   platform::text::ToUtf8(rtid) + "', 10, 20, " + std::to_string(stage) + ", 0, " +
                                   std::to_string(error) + ", 0, 'P', '');"));
  };
  insert(runs[0].first, 4, 1603);
  insert(runs[1].first, 4, 0);
  insert(runs[2].first, 1, 0);
  insert(platform::text::FromUtf8(orphan), 4, 0);

  const std::string done = "/norva-test-patches-" + std::to_string(::getpid());
  ::sem_unlink(done.c_str());
  sem_t* installer = ::sem_open(done.c_str(), O_CREAT | O_EXCL, 0600, 0);
  ASSERT_NE(installer, SEM_FAILED);
  struct Unlink {
    std::string name;
    sem_t* sem;
    ~Unlink() {
      ::sem_close(sem);
      ::sem_unlink(name.c_str());
    }
  } unlink{done, installer};
  const auto posted = [&] {
    int value = -1;
    ::sem_getvalue(installer, &value);
    return value;
  };

  std::vector<std::wstring> failed;
  AppliedPatchesHost host;
  host.reports = reports_;
  host.post = [this](ev::EventPtr e) { posted_.push_back(std::move(e)); };
  host.setFailed = [&](const platform::Uuid& task) {
    failed.push_back(Quenta::uuid_to_wstring(task));
    return false;  // a refusal is logged and changes nothing else
  };
  host.doneEvent = done;

  auto records = store.GetPatchingInfoList();
  ASSERT_NE(records, nullptr);
  ASSERT_EQ(records->size(), 4u);
  EXPECT_EQ(PublishAppliedPatchRecords(store, *records, host), 1u);
  EXPECT_EQ(failed, std::vector<std::wstring>{runs[0].second}) << "only the failed run's task";
  EXPECT_EQ(Posted(), (std::vector<std::wstring>{L"8231 P", L"8242 P"}));
  records = store.GetPatchingInfoList();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(Quenta::uuid_to_wstring((*records)[0].rtid), runs[2].first);
  EXPECT_EQ(posted(), 0) << "a record is left";

  ASSERT_TRUE(rpt_test::Exec(file, "update patches set stage=4;"));
  records = store.GetPatchingInfoList();
  EXPECT_EQ(PublishAppliedPatchRecords(store, *records, host), 0u);
  EXPECT_TRUE(store.GetPatchingInfoList()->empty());
  EXPECT_EQ(posted(), 1) << "the installer is told";
  EXPECT_EQ(failed.size(), 1u);
}

TEST(PatchLists, EmptyPiecesGiveNothing) {
  EXPECT_EQ(PatchEventPublisher::SplitList(L";A;;B;"), (std::vector<std::wstring>{L"A", L"B"}));
  EXPECT_TRUE(PatchEventPublisher::SplitList(L";;").empty());
  EXPECT_EQ(PatchEventPublisher::SplitList(L"one"), std::vector<std::wstring>{L"one"});
}

}  // namespace
}  // namespace Tarsk::BL
