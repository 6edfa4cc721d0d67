// A main service for the restart test, run in its own process so that the
// test can kill it: it serves its workers, and runs two on-demand scan tasks
// (the test worker's task, ids TestTaskId(1)/(101) and (2)/(102)) each with
// its controller, its rows in the task manager's store and its report, as
// the task manager would; the first as the account `run-as` unless that is
// "-". Once both run it writes
//   running <pid of task 1's worker> <pid of task 2's worker>
// to the file `status` and waits to be killed.
//
//   norva_bl_tasks_test_service <worker program> <data folder> <release file of task 1> <run-as> <status>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tarsk/bl/task_manager.h"
#include "tarsk/reporting/report_manager.h"
#include "worker_service.h"

using namespace Tarsk;
using namespace Tarsk::BL;
using namespace Tarsk::BL::Testing;

namespace {

class NoObserver : public TaskControllerObserver {
 public:
  void OnTaskEvent(const Events::EventPtr&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const std::string data = argv[2];
  WPManagerOptions options;
  options.workerProgram = argv[1];
  WorkerService service(options);
  service.Start();
  if (!service.Serve()) return 3;

  TaskManagerPersistentData store(platform::text::FromUtf8(data + "/taskmgr.dat"));
  if (!store.Open()) return 4;
  Rpt::ReportManagerImpl reports(platform::text::FromUtf8(data + "/Reports/"), Settings::ReportingSettings{});
  SystemAccounts accounts;
  const std::string runAs = argv[4];
  NoObserver observer;

  struct Run {
    std::shared_ptr<ReleasableWPTask> task;
    TaskControllerPtr controller;
  };
  std::vector<Run> runs;
  for (std::uint32_t n : {1u, 2u}) {
    auto sync = std::make_shared<TaskSyncObject>();
    const platform::Uuid ptid = TestTaskId(n), rtid = TestTaskId(100 + n);
    auto task = std::make_shared<ReleasableWPTask>(sync, ptid, rtid, 8193, service.manager.get(), &service.events,
                                                   n == 1 ? argv[3] : "");
    service.RouteRestoreContexts(rtid, task);
    auto controller = std::make_shared<TaskController>(
        sync, &observer, std::make_shared<RealTaskControllerPersistentDataHolder>(store, rtid),
        TaskPersistentInfo(ptid, 8193, kTaskCategoryUser, L"Scan " + std::to_wstring(n), L""), rtid,
        kTaskStatePreparedToStart, kTaskStateUnknown, nullptr, TaskControllerServices{&accounts, {}});
    controller->SetTask(task);
    controller->AttachReport(reports.CreateTaskReportController());
    const std::wstring account = n == 1 && runAs != "-" ? platform::text::FromUtf8(runAs) : std::wstring();
    controller->StartTask({L"HOST\\admin", 4}, account, {'x', 0});
    runs.push_back({task, controller});
  }

  for (int i = 0; i < 3000; ++i) {
    if (runs[0].controller->GetCurrentState() == kTaskStateRunning &&
        runs[1].controller->GetCurrentState() == kTaskStateRunning) {
      const auto first = InstancePids(*runs[0].task), second = InstancePids(*runs[1].task);
      if (first.size() != 1 || second.size() != 1) return 5;
      const std::string status = argv[5];
      std::ofstream(status + ".new") << "running " << first[0] << " " << second[0] << "\n";
      std::filesystem::rename(status + ".new", status);
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 6;
}
