// Worker tasks with real worker processes (the worker program with the test
// task, started by the worker-process manager): a start, the kill -9 of a
// worker and the recovery in a new one or the failure the recovery rules
// give, a start the worker refuses, the task lock while a worker starts and
// while a worker answers the start call, a
// run-as worker, and the restart of a service that was killed while its
// tasks ran.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/testing/eventually.h"
#include "platform/testing/files.h"
#include "platform/testing/temp_dir.h"
#include "platform/process.h"
#include "platform/security.h"
#include "quenta/util/uuid_wrapper.h"
#include "tarsk/bl/task_manager.h"
#include "tarsk/reporting/report_manager.h"
#include "tarsk/reporting/task_report.h"
#include "task_test_support.h"
#include "worker_service.h"

namespace Tarsk::BL::Testing {
namespace {

namespace fs = std::filesystem;
namespace pp = platform::process;
using namespace std::chrono_literals;
using platform::testing::Eventually;

constexpr TaskType kScan = 8193;
constexpr TaskType kOther = 0x0702;

// The states a controller went through, from its state events.
std::vector<TaskState> StatesOf(const RecordingObserver& observer) {
  std::vector<TaskState> states;
  for (const auto& e : observer.StateEvents()) states.push_back(e->state);
  return states;
}

bool Gone(std::int32_t pid) {
  pp::ProcessFacts facts;
  return pp::QueryProcess(pid, facts) != 0;
}

class WPTaskWorkerTest : public ::testing::Test {
 protected:
  struct Run {
    std::shared_ptr<ReleasableWPTask> task;
    TaskControllerPtr controller;
    std::shared_ptr<RecordingObserver> observer;
    std::string release;  // the file that lets it complete
    bool recoveryAllowed = true;
  };

  void SetUp() override {
    fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directories(Data());
    ::setenv("NORVA_RPC_DIR", root_.str().c_str(), 1);
    ::setenv("NORVAHALDEAPPDATA", Data().c_str(), 1);
    ::setenv("NORVA_CONFIG_DIR", root_.File("config").c_str(), 1);
    options_.workerProgram = NORVA_TEST_WORKER;
    options_.registrationTimeoutMs = 20000;
    options_.softShutdownTimeoutMs = 2000;
  }
  void TearDown() override {
    runs_.clear();
    if (service_) service_->Stop();
    for (auto& p : processes_) {
      p.Signal(SIGKILL);
      p.Wait(5000);
    }
  }

  std::string Data() const { return root_.File("data"); }

  // Set up, with the workers an earlier run left bound; `serve`: answering
  // the workers too (a restarted service answers only once its task manager
  // has taken its tasks over).
  WorkerService& StartService(bool serve = true, std::uint16_t normalLimit = 4) {
    service_ = std::make_unique<WorkerService>(options_);
    service_->normalLimit = normalLimit;
    EXPECT_TRUE(service_->ok);
    service_->Start();
    if (serve) {
      EXPECT_TRUE(service_->Serve());
    }
    // Where the task manager hands each crash to every task's controller.
    service_->OnCrashed([this](std::int32_t pid) {
      std::vector<Run> runs;
      {
        std::lock_guard lock(runsLock_);
        runs = runs_;
      }
      for (const Run& r : runs) r.controller->OnWPCrashed(pid, r.recoveryAllowed);
    });
    return *service_;
  }

  // A task of `type` with its controller, started.
  Run StartTask(std::uint32_t n, TaskType type, bool completes, bool recoveryAllowed = true,
                const std::wstring& runAs = L"") {
    Run r;
    r.release = completes ? root_.File("release-" + std::to_string(n)) : std::string();
    r.recoveryAllowed = recoveryAllowed;
    auto sync = std::make_shared<TaskSyncObject>();
    r.task = std::make_shared<ReleasableWPTask>(sync, TestTaskId(n), TestTaskId(100 + n), type, service_->manager.get(),
                                                &service_->events, r.release);
    service_->RouteRestoreContexts(TestTaskId(100 + n), r.task);
    r.observer = std::make_shared<RecordingObserver>();
    r.controller = std::make_shared<TaskController>(
        sync, r.observer.get(), nullptr, TaskPersistentInfo(TestTaskId(n), type, kTaskCategoryUser), TestTaskId(100 + n),
        kTaskStatePreparedToStart, kTaskStateUnknown, std::make_shared<FakeStatistics>(type),
        TaskControllerServices{&accounts_, {}});
    r.controller->SetTask(r.task);
    {
      std::lock_guard lock(runsLock_);
      runs_.push_back(r);
    }
    r.controller->StartTask({L"HOST\\admin", 4}, runAs, {'x', 0});
    return r;
  }

  static bool Reaches(const Run& r, TaskState state, std::chrono::milliseconds limit = 20s) {
    return Eventually([&] { return r.controller->GetCurrentState() == state; }, limit);
  }
  static std::int32_t OnlyPid(const Run& r) {
    const auto pids = InstancePids(*r.task);
    return pids.size() == 1 ? pids[0] : 0;
  }
  // The last restore context worker `pid` saved, once it has.
  std::string SavedBy(std::int32_t pid) {
    std::string text;
    Eventually([&] {
      for (const auto& s : service_->Saved()) {
        if (s.pid == pid) text = s.text;
      }
      return !text.empty();
    });
    return text;
  }
  void Release(const Run& r) { std::ofstream(r.release) << "go\n"; }

  platform::testing::TempDir root_{"wptask"};
  WPManagerOptions options_;
  SystemAccounts accounts_;
  std::unique_ptr<WorkerService> service_;
  std::mutex runsLock_;
  std::vector<Run> runs_;
  std::vector<pp::Process> processes_;
};

TEST_F(WPTaskWorkerTest, ATaskSurvivesTheKillOfItsWorkerInANewWorker) {
  StartService();
  Run scan = StartTask(1, kScan, true);
  ASSERT_TRUE(Reaches(scan, kTaskStateRunning));
  const std::int32_t first = OnlyPid(scan);
  ASSERT_GT(first, 0);
  const std::string saved = SavedBy(first);
  EXPECT_EQ(saved, "pid=" + std::to_string(first) + ";uid=" + std::to_string(::geteuid()) + ";got=");

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return OnlyPid(scan) != first && OnlyPid(scan) != 0; }, 30s));
  ASSERT_TRUE(Reaches(scan, kTaskStateRunning));
  const std::int32_t second = OnlyPid(scan);
  // The new instance was handed what the lost one had saved.
  EXPECT_EQ(SavedBy(second), "pid=" + std::to_string(second) + ";uid=" + std::to_string(::geteuid()) + ";got=" + saved);

  // Statistics come from the new worker.
  std::uint8_t percent = 0;
  std::int64_t finish = 0;
  FakeStatistics statistics(kScan);
  scan.task->QueryStatistics(percent, finish, statistics);
  EXPECT_EQ(percent, 40);
  EXPECT_EQ(statistics.counter, 5u);

  Release(scan);
  ASSERT_TRUE(Reaches(scan, kTaskStateCompleted));
  EXPECT_EQ(StatesOf(*scan.observer),
            (std::vector<TaskState>{kTaskStateStarting, kTaskStateRunning, kTaskStateRecovering, kTaskStateRunning,
                                    kTaskStateCompleted}));
  scan.controller->Dispose();
  EXPECT_EQ(scan.controller->GetCurrentState(), kTaskStateDisposed);
  EXPECT_TRUE(InstancePids(*scan.task).empty());
  EXPECT_TRUE(Gone(first));
}

TEST_F(WPTaskWorkerTest, ACommandTheLostWorkerCannotTakeGives104UntilTheCrashIsHandled) {
  StartService();
  Run scan = StartTask(1, kScan, true);
  ASSERT_TRUE(Reaches(scan, kTaskStateRunning));
  {
    std::lock_guard lock(runsLock_);
    runs_.clear();  // the crash reaches the task when the test hands it over
  }
  const std::int32_t first = OnlyPid(scan);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return Gone(first); }));
  try {
    scan.task->Suspend();
    ADD_FAILURE() << "a dead worker suspended its instance";
  } catch (const Task::BaseError& e) {
    EXPECT_EQ(e.code(), 104u);
  }
  EXPECT_EQ(scan.controller->GetCurrentState(), kTaskStateRunning) << "the task's state stays";
  EXPECT_EQ(InstancePids(*scan.task), std::vector<std::int32_t>{first});

  scan.controller->OnWPCrashed(first, true);
  ASSERT_TRUE(Eventually([&] { return OnlyPid(scan) != first && OnlyPid(scan) != 0; }, 30s));
  ASSERT_TRUE(Reaches(scan, kTaskStateRunning));
  Release(scan);
  ASSERT_TRUE(Reaches(scan, kTaskStateCompleted));
}

TEST_F(WPTaskWorkerTest, TheKillOfTheWorkerProgramIsSignalledByTheNextCrashCheck) {
  options_.workerProgram = NORVA_WORKER_PROGRAM;
  StartService();
  std::mutex lock;
  std::vector<std::pair<std::int32_t, std::chrono::steady_clock::time_point>> crashes;
  service_->OnCrashed([&](std::int32_t pid) {
    std::lock_guard guard(lock);
    crashes.emplace_back(pid, std::chrono::steady_clock::now());
  });
  auto worker = service_->manager->AcquireWPForTaskInstance(TestTaskId(1), kScan, false);
  ASSERT_TRUE(worker) << "norvawp did not register";
  const std::int32_t pid = worker->GetProcessId();
  EXPECT_TRUE(service_->manager->IsRegisteredWorker(pid));
  pp::ProcessFacts facts;
  ASSERT_EQ(pp::QueryProcess(pid, facts), 0);
  EXPECT_EQ(fs::path(facts.executable).filename(), "norvawp");

  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard guard(lock);
        return !crashes.empty();
      },
      30s));
  std::lock_guard guard(lock);
  ASSERT_EQ(crashes.size(), 1u);
  EXPECT_EQ(crashes[0].first, pid);
  // Found by the manager's 2-second check, not at the shutdown: a few periods
  // leave room for two loaded processors.
  EXPECT_LT(crashes[0].second - killed, 10s);
  EXPECT_FALSE(service_->manager->IsRegisteredWorker(pid));
}

TEST_F(WPTaskWorkerTest, ACrashTheRulesDoNotRecoverFailsTheTask) {
  // The worker program turns into one that cannot start once the flag is there.
  const std::string script = root_.File("worker.sh");
  std::ofstream(script) << "#!/bin/sh\n[ -e " << root_.File("no-workers") << " ] && exit 3\nexec " << NORVA_TEST_WORKER
                        << " \"$@\"\n";
  fs::permissions(script, fs::perms::owner_all);
  options_.workerProgram = script;
  StartService();
  Run refused = StartTask(1, kScan, false, /*recoveryAllowed=*/false);
  Run other = StartTask(2, kOther, false);
  Run stranded = StartTask(3, kScan, false);
  for (const Run* r : {&refused, &other, &stranded}) ASSERT_TRUE(Reaches(*r, kTaskStateRunning));
  ASSERT_NE(OnlyPid(refused), OnlyPid(stranded));
  std::ofstream(root_.File("no-workers")) << "\n";
  for (const Run* r : {&refused, &other, &stranded}) ASSERT_EQ(::kill(OnlyPid(*r), SIGKILL), 0);

  // Not allowed, or not a type that recovers: the task fails at once, with
  // the internal error of a lost worker.
  for (const Run* r : {&refused, &other}) {
    ASSERT_TRUE(Reaches(*r, kTaskStateFailed));
    EXPECT_EQ(StatesOf(*r->observer), (std::vector<TaskState>{kTaskStateStarting, kTaskStateRunning, kTaskStateFailed}));
    const std::vector<std::int32_t> types = r->observer->Types();
    EXPECT_EQ(std::count(types.begin(), types.end(), 8210), 1);
  }
  // Recoverable, but no worker can be had: Recovering, then Failed.
  ASSERT_TRUE(Reaches(stranded, kTaskStateFailed, 30s));
  EXPECT_EQ(StatesOf(*stranded.observer), (std::vector<TaskState>{kTaskStateStarting, kTaskStateRunning,
                                                                   kTaskStateRecovering, kTaskStateFailed}));
  EXPECT_TRUE(InstancePids(*stranded.task).empty());
}

TEST_F(WPTaskWorkerTest, AStartTheWorkerRefusesFailsTheTask) {
  StartService();
  Run unknown = StartTask(1, 0x0703, false);  // no such task in the worker
  ASSERT_TRUE(Reaches(unknown, kTaskStateFailed));
  std::vector<std::uint32_t> codes;
  for (const auto& e : unknown.observer->Events()) {
    if (auto* error = dynamic_cast<const Events::TaskInternalErrorEvent*>(e.get())) codes.push_back(error->code);
  }
  EXPECT_EQ(codes, (std::vector<std::uint32_t>{208}));
}

TEST_F(WPTaskWorkerTest, TheTaskLockIsFreeWhileAWorkerStarts) {
  const std::string script = root_.File("slow-worker.sh");
  std::ofstream(script) << "#!/bin/sh\n[ -e " << root_.File("hold") << " ] && sleep 0.05 && exec \"$0\" \"$@\"\nexec "
                        << NORVA_TEST_WORKER << " \"$@\"\n";
  fs::permissions(script, fs::perms::owner_all);
  options_.workerProgram = script;
  std::ofstream(root_.File("hold")) << "\n";
  StartService();
  Run scan = StartTask(1, kScan, false);
  // The worker is held before it even registers: the task waits for it.
  ASSERT_TRUE(Eventually([&] { return service_->manager->GetWPCount() == 1; }));
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(scan.controller->GetCurrentState(), kTaskStateStarting);
  auto sync = scan.task->GetSyncObject();
  ASSERT_TRUE(sync->try_lock()) << "the task lock is held while the worker starts";
  sync->unlock();
  // Events and queries of the task get through meanwhile.
  EXPECT_TRUE(InstancePids(*scan.task).empty());
  fs::remove(root_.File("hold"));
  ASSERT_TRUE(Reaches(scan, kTaskStateRunning));
}

TEST_F(WPTaskWorkerTest, TheTaskLockIsFreeWhileAWorkerAnswersTheStart) {
  StartService();
  const std::string hold = root_.File("release-1") + ".hold";
  std::ofstream(hold) << "\n";
  Run scan = StartTask(1, kScan, true);
  // The worker holds its answer: the instance is Starting meanwhile, and the
  // task's lock, queries and controller are free.
  auto sync = scan.task->GetSyncObject();
  std::vector<std::int32_t> pids;
  ASSERT_TRUE(Eventually([&] {
    if (!sync->try_lock()) return false;
    pids = InstancePids(*scan.task);
    sync->unlock();
    return pids.size() == 1;
  })) << "the task lock is held while the worker answers the start";
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(sync->try_lock());
  struct States : WPTaskInstanceVisitor {
    void Visit(std::int32_t, TaskState state) override { states.push_back(state); }
    std::vector<TaskState> states;
  } states;
  scan.task->EnumerateInstances(states);
  sync->unlock();
  EXPECT_EQ(states.states, std::vector<TaskState>{kTaskStateStarting});
  EXPECT_EQ(scan.controller->GetCurrentState(), kTaskStateStarting);
  fs::remove(hold);
  ASSERT_TRUE(Reaches(scan, kTaskStateRunning));
  Release(scan);
  ASSERT_TRUE(Reaches(scan, kTaskStateCompleted));
  EXPECT_EQ(StatesOf(*scan.observer),
            (std::vector<TaskState>{kTaskStateStarting, kTaskStateRunning, kTaskStateCompleted}));
}

TEST_F(WPTaskWorkerTest, ARunAsTaskGetsWorkersOfItsAccountOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a worker for another account";
  platform::security::Credentials nobody;
  ASSERT_EQ(platform::security::LookupAccount(L"nobody", nobody), 0);
  StartService(true, /*normalLimit=*/1);
  Run plain = StartTask(1, kScan, false);
  Run runAs = StartTask(2, kScan, true, true, L"nobody");
  ASSERT_TRUE(Reaches(plain, kTaskStateRunning));
  ASSERT_TRUE(Reaches(runAs, kTaskStateRunning));
  const std::int32_t pid = OnlyPid(runAs);
  EXPECT_NE(pid, OnlyPid(plain)) << "never shared with the service's own tasks, even past the limit";
  // It registered as root, runs as the account, and its calls are admitted
  // from the account: the restore context it saved as it started, beside
  // its task's state events.
  pp::ProcessFacts facts;
  ASSERT_EQ(pp::QueryProcess(pid, facts), 0);
  EXPECT_EQ(facts.uid, nobody.uid);
  EXPECT_EQ(SavedBy(pid), "pid=" + std::to_string(pid) + ";uid=" + std::to_string(nobody.uid) + ";got=");
  EXPECT_TRUE(service_->manager->IsStartedWorker(pid, nobody.uid));
  EXPECT_FALSE(service_->manager->IsStartedWorker(pid, nobody.uid + 1));
  EXPECT_FALSE(service_->manager->IsStartedWorker(OnlyPid(plain), nobody.uid));
  // At the limit, each account's next task shares that account's worker.
  Run again = StartTask(3, kScan, false, true, L"nobody");
  Run plainAgain = StartTask(4, kScan, false);
  ASSERT_TRUE(Reaches(again, kTaskStateRunning));
  ASSERT_TRUE(Reaches(plainAgain, kTaskStateRunning));
  EXPECT_EQ(OnlyPid(again), pid);
  EXPECT_EQ(OnlyPid(plainAgain), OnlyPid(plain));
  Release(runAs);
  ASSERT_TRUE(Reaches(runAs, kTaskStateCompleted));
}

// ---------------------------------------------------------------------------
// A service killed with kill -9 while its tasks ran, and the next one.

class TestableTaskManager : public TaskManagerImpl {
 public:
  using TaskManagerImpl::TaskManagerImpl;
  // The queue's thread calls the overrides, which use this object's
  // members: it has run out before they go.
  ~TestableTaskManager() override { StopTaskActionsQueue(); }

  TaskPtr CreateTask(TaskType type, TaskSyncPtr sync, const platform::Uuid& ptid, const platform::Uuid& rtid) override {
    return std::make_shared<ReleasableWPTask>(std::move(sync), ptid, rtid, type, manager, events);
  }
  void AssignTaskContext(Task&) override {}

  WPManager* manager = nullptr;
  WPEventSource* events = nullptr;
};

class RestartDirector : public FakeDirector {
 public:
  WPManager* GetWPManager() override { return manager; }
  WPEventSource* GetWPEventSource() override { return events; }
  WPManager* manager = nullptr;
  WPEventSource* events = nullptr;
};

// The rows of tasks.rpt, by runtime id.
std::map<std::wstring, Rpt::TaskRecord> ReportRows(const std::wstring& path) {
  std::map<std::wstring, Rpt::TaskRecord> rows;
  auto records = Rpt::QueryTaskRecords(path, L"", 0, -1);
  for (; !records->IsEof(); records->Next()) {
    Rpt::TaskRecord r;
    records->Read(r);
    rows[r.rtid] = r;
  }
  return rows;
}

TEST_F(WPTaskWorkerTest, ARestartedServiceTakesOverTheTasksItsWorkersStillRun) {
  // The first service runs two scans (as root, the first for another
  // account, in a worker that took it), then is killed; the second scan's
  // worker dies with it.
  const bool root = ::geteuid() == 0;
  const std::string status = root_.File("status");
  const std::string release = root_.File("release-restart");
  processes_.emplace_back();
  pp::SpawnOptions spawn;
  spawn.null_input = true;
  spawn.output_file = root_.File("service.log");
  ASSERT_EQ(pp::Spawn(NORVA_TEST_SERVICE,
                      {"norva_bl_tasks_test_service", NORVA_TEST_WORKER, Data(), release, root ? "nobody" : "-", status},
                      spawn, processes_.back()),
            0);
  std::int32_t survivor = 0, lost = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        std::string word;
        std::ifstream(status) >> word >> survivor >> lost;
        return word == "running" && survivor > 0 && lost > 0;
      },
      30s))
      << platform::testing::ReadWholeFile(root_.File("service.log"));
  ASSERT_EQ(processes_.back().Signal(SIGKILL), 0);
  ASSERT_TRUE(processes_.back().Wait(5000));
  ASSERT_EQ(::kill(lost, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return Gone(lost); })) << "a worker left as a zombie";
  EXPECT_FALSE(Gone(survivor));

  // The next service finds its worker in the run-time folder, and the task
  // manager takes over the task it runs.
  const std::wstring reportsFolder = platform::text::FromUtf8(Data() + "/Reports/");
  WorkerService& service = StartService(/*serve=*/false);
  ASSERT_EQ(service.manager->GetWPCount(), 1u) << "only the living worker is bound";
  pp::ProcessFacts facts;
  ASSERT_EQ(pp::QueryProcess(survivor, facts), 0);
  if (root) {
    platform::security::Credentials nobody;
    ASSERT_EQ(platform::security::LookupAccount(L"nobody", nobody), 0);
    EXPECT_EQ(facts.uid, nobody.uid) << "the bound worker runs as its task's account";
  }
  EXPECT_TRUE(service.manager->IsStartedWorker(survivor, facts.uid));
  RestartDirector director;
  director.manager = service.manager.get();
  director.events = &service.events;
  director.reportManager = std::make_shared<Rpt::ReportManagerImpl>(reportsFolder, Settings::ReportingSettings{});
  TestableTaskManager manager(director, TaskManagerOptions{{}, platform::text::FromUtf8(Data() + "/taskmgr.dat")});
  manager.manager = service.manager.get();
  manager.events = &service.events;
  manager.InitComplete();
  ASSERT_TRUE(service.Serve());

  const platform::Uuid taken = TestTaskId(101), orphan = TestTaskId(102);
  TaskRuntimeInfo info;
  ASSERT_TRUE(manager.GetRuntimeInfo(taken, info));
  EXPECT_EQ(info.CurrentState, kTaskStateRunning);
  EXPECT_EQ(info.PersistentTaskId, TestTaskId(1));
  EXPECT_FALSE(manager.GetRuntimeInfo(orphan, info));
  TaskManagerPersistentData::ActiveTaskMap stored;
  ASSERT_TRUE(manager.GetPersistentData().LoadActiveTasks(stored));
  EXPECT_EQ(stored.count(taken), 1u);
  EXPECT_EQ(stored.count(orphan), 0u) << "the lost instance's record is removed";

  // The orphan's report is failed with an internal error; the other runs on.
  const std::wstring tasksPath = director.reportManager->GetTaskReportPath();
  std::map<std::wstring, Rpt::TaskRecord> rows;
  ASSERT_TRUE(Eventually([&] {
    rows = ReportRows(tasksPath);
    return rows[Quenta::uuid_to_wstring(orphan)].state == kTaskStateFailed;
  }));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[Quenta::uuid_to_wstring(orphan)].state, kTaskStateFailed);
  EXPECT_EQ(rows[Quenta::uuid_to_wstring(taken)].state, kTaskStateRunning);
  std::vector<std::int32_t> detailTypes;
  auto details = Rpt::QueryDetailRecords(director.reportManager->GetReportPath(orphan), L"", 0, -1);
  for (; !details->IsEof(); details->Next()) {
    Rpt::TaskDetailRecord detail;
    details->Read(detail);
    detailTypes.push_back(detail.evttype);
  }
  EXPECT_EQ(detailTypes, (std::vector<std::int32_t>{8210}));

  // The task completes in the worker of the earlier run, and its report says so.
  std::ofstream(release) << "go\n";
  // (The task manager disposes of the finished run at once: its report is
  // what stays.)
  ASSERT_TRUE(Eventually(
      [&] { return ReportRows(tasksPath)[Quenta::uuid_to_wstring(taken)].state == kTaskStateCompleted; }, 20s));
  EXPECT_EQ(service.manager->GetWPCount(), 1u) << "no other worker was needed";
  EXPECT_FALSE(Gone(survivor));
}

}  // namespace
}  // namespace Tarsk::BL::Testing
