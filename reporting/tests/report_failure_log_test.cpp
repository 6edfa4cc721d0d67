// Failures the report layer answers without an error (a run not found, a
// purge that goes on) leave their whole reason in the log.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/testing/log_capture.h"
#include "platform/text.h"
#include "tarsk/reporting/report_manager.h"
#include "tarsk/reporting/task_report.h"
#include "test_support.h"
#include "tool/system/local_time.h"

namespace {

namespace fs = std::filesystem;
using namespace Tarsk::Rpt;

using rpt_test::W;

class ReportFailureLogTest : public rpt_test::DataFolderTest {
 protected:
  ReportFailureLogTest() : DataFolderTest("rptlog") {}
  std::string Reports() const { return data_.File("Reports"); }
  platform::testing::LogCapture log_;
};

TEST_F(ReportFailureLogTest, ARunRowInAFileThatCannotBeReadIsNotFoundAndTheReasonLogged) {
  const std::string tasks = Reports() + "/tasks.rpt";
  fs::create_directories(Reports());
  std::ofstream(tasks) << std::string(4096, 'x');  // no database
  TaskRecord record;
  EXPECT_FALSE(GetRecordByRowid(W(tasks), 1, record));
  EXPECT_FALSE(RemoveTaskReportByRowid(W(tasks), 1));
  const std::string text = log_.Text();
  const auto at = text.find("reports GetRecordByRowid: row 1 of " + tasks + ": marl_error occured at ");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find("file is not a database", at), std::string::npos) << text;
}

TEST_F(ReportFailureLogTest, APurgeLogsWhyARunsReportStaysWithItsCause) {
  ReportManagerImpl manager(W(Reports()) + L"/", Tarsk::Settings::ReportingSettings{});
  {
    auto db = OpenReportFile<TaskReportSchema>(manager.GetTaskReportPath());
    TaskRecord r;
    r.rtid = L"held";
    r.state = 12;
    r.completion_time =
        static_cast<std::int64_t>(Tarsk::LocalTimeToPacked(static_cast<std::int64_t>(std::time(nullptr)) - 30 * 86400));
    db->insert(r);
  }
  // A folder in place of the run's detail file: it cannot be deleted.
  fs::create_directories(Reports() + "/held/inside");

  manager.PurgeTaskReports(10);

  EXPECT_EQ(CountTaskRecords(manager.GetTaskReportPath(), L""), 1);
  const std::string text = log_.Text();
  const auto at = text.find(
      "reports ReportManagerImpl::PurgeTaskReports: failed to remove the report of run held: "
      "ReportError occured at ");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find("Description: report is locked.", at), std::string::npos) << text;
  // The cause, on the line after: the system error that kept the file.
  EXPECT_NE(text.find("\n\tWin32Error occured at ", at), std::string::npos) << text;
}

}  // namespace
