// The events of an update run whose patching completed while the service
// was stopped: published into the run's report, the audit report and the
// event manager by the record's stage, error and reboot flag.
#include "patch_event_publisher.h"

#include <gtest/gtest.h>

#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "quenta/util/uuid_wrapper.h"
#include "tarsk/events/update_events.h"
#include "tarsk/reporting/report_manager.h"
#include "tarsk/reporting/task_report.h"
#include "tarsk/statistics/task_statistics.h"

namespace Tarsk::BL {
namespace {

namespace ev = Tarsk::Events;
namespace tree = Quenta::Serialization::StlDTree;

// Each test sets fields of record_ on top of what SetUp gave it, calls Publish and then compares
// posted_ and the stored reports. posted_ collects over several Publish calls, so a test that
// publishes twice clears it before it compares the second batch.
class PatchEventPublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reports_ = std::make_shared<Rpt::ReportManagerImpl>(platform::text::FromUtf8(folder_.str()) + L"/",
                                                         Settings::ReportingSettings());
    const std::wstring id = ::new_uuid();
    // The id is the 36 characters after the first one of the generated text. The record and the
    // report row get the same id, because Publish and RunStatistics open the run's report by it.
    record_.rtid = Quenta::uuid_from_string(id.substr(1, 36));
    Rpt::TaskRecord run;
    run.rtid = id.substr(1, 36);
    run.ptid = ::new_uuid().substr(1, 36);
    run.name = L"Module update";
    run.type = 16386;
    run.state = 12;
    // The row is created before a test publishes and starts with state 12, so the 11 that the
    // failure test reads back must come from the publishing.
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
    // Taking the record back carries the publisher's changes into the next Publish of the same
    // test, such as a recalled list that it has emptied.
    record_ = publisher.Record();
    return done;
  }
  std::vector<std::wstring> Posted() const {
    std::vector<std::wstring> out;
    for (const auto& e : posted_) {
      // One text for each event: the type number, then a space and the names if it is a success or
      // a failure event. Patch A applied gives "8242 A"; the reboot event gives just "8241".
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

  // Declared before reports_ and so destroyed after it: the folder object outlives the fixture's
  // own hold on the report manager that works in it.
  platform::testing::TempDir folder_{"patches"};
  std::shared_ptr<Rpt::ReportManagerImpl> reports_;
  PatchingInfo record_;
  std::vector<ev::EventPtr> posted_;
};

TEST_F(PatchEventPublisherTest, AppliedPatchesThenTheRebootEachInTheReports) {
  record_.stage = 4;
  record_.patch = L";A;;B;";
  record_.reboot = true;
  // The flag starts with the opposite of the expected value, so the check below also shows that
  // the publisher sets it.
  bool keep = true;
  EXPECT_TRUE(Publish(keep));
  EXPECT_FALSE(keep);
  EXPECT_EQ(Posted(), (std::vector<std::wstring>{L"8242 A", L"8242 B", L"8241"}));
  for (const auto& e : posted_) {
    // The cast to a reference throws when an event is not a task event, so a wrong type fails the
    // test here.
    const auto& task = dynamic_cast<const ev::TaskEvent&>(*e);
    EXPECT_EQ(task.taskType, 16386);
    EXPECT_EQ(task.taskName, L"Module update");
    EXPECT_EQ(e->GetTime(), 1700000100);
  }
  const auto statistics = RunStatistics();
  EXPECT_TRUE(statistics.UnusedFlag) << "reboot required";
  EXPECT_EQ(statistics.UnusedCount, 0u);
  const std::wstring detail = reports_->GetReportPath(record_.rtid);
  // Two applied patches and one reboot make three detail records; the empty pieces of ";A;;B;" add
  // none.
  EXPECT_EQ(Rpt::CountDetailRecords(detail, L""), 3) << "in the run's report at once";
}

TEST_F(PatchEventPublisherTest, AFailedListIsOneEventAnErrorAndAFailedRun) {
  record_.stage = 4;
  // With an error code set the list is not split: "A;B" stays together as the text of a single
  // event, and the error count becomes 1, not 2.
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
  // SetUp creates one run in a fresh folder, so the first row read is that run.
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

  // Stage 2 publishes just the recalled list. Patch A, still in the record from the stage 3 part,
  // and the reboot flag give no event yet.
  record_.stage = 2;
  record_.antipatch = L"R";
  record_.reboot = true;
  EXPECT_FALSE(Publish(keep));
  EXPECT_TRUE(keep) << "stored again without its recalled list";
  EXPECT_TRUE(record_.antipatch.empty());
  EXPECT_EQ(Posted(), (std::vector<std::wstring>{L"8244 R"})) << "no reboot event before the applying";

  posted_.clear();
  // The same record reaches stage 4. Its recalled list is already empty, so R is not announced a
  // second time, while the patch and the reboot that were held back now are.
  record_.stage = 4;
  EXPECT_TRUE(Publish(keep));
  EXPECT_EQ(Posted(), (std::vector<std::wstring>{L"8242 A", L"8241"}));
}

TEST(PatchLists, EmptyPiecesGiveNothing) {
  EXPECT_EQ(PatchEventPublisher::SplitList(L";A;;B;"), (std::vector<std::wstring>{L"A", L"B"}));
  EXPECT_TRUE(PatchEventPublisher::SplitList(L";;").empty());
  EXPECT_EQ(PatchEventPublisher::SplitList(L"one"), std::vector<std::wstring>{L"one"});
}

}  // namespace
}  // namespace Tarsk::BL
