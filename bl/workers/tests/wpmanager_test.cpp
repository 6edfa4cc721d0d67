// The worker-process manager with real worker processes (a stand-in program
// that serves the worker-control interface and registers with the service's
// worker-connection server, which these tests serve with the manager as its
// registry).
#include "tarsk/bl/wpmanager.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/child_process.h"
#include "platform/testing/eventually.h"
#include "platform/testing/files.h"
#include "platform/testing/temp_dir.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "tarsk/signals/signal_commutator.h"
#include "tarsk/bl/system_helpers.h"

namespace wpmanager_test {
namespace {

using namespace Tarsk::BL;
using platform::testing::Eventually;
namespace pp = platform::process;
namespace rpc = platform::rpc;
using namespace std::chrono_literals;

// How long a wait for a worker process may last: workers start, register,
// end and are reaped in their own time, which on a loaded machine under the
// sanitizers (a worker in the idle class most of all) takes seconds. Each
// wait ends as soon as what it waits for happens.
constexpr auto kWorkerWait = 60s;

platform::Uuid TaskId(std::uint32_t n) {
  return platform::Uuid{n, 0x1234, 0x4321, {0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97}};
}

constexpr std::int32_t kScan = 0x2001;
constexpr std::int32_t kUpdate = 0x4001;

class TestDirector : public WPManagerDirector {
 public:
  TestDirector() { SetLimits(2, 1); }

  void SetLimits(std::uint16_t normal, std::uint16_t low, bool automatic = false) {
    Tarsk::Settings::BLSettings s;
    s.UseAutoScalability = automatic;
    s.ScalabilityProcessCount = normal;
    s.ScalabilityLowPriorityProcessCount = low;
    std::lock_guard guard(lock_);
    settings_ = s;
  }
  void LoseSettings() {
    std::lock_guard guard(lock_);
    settings_.reset();
  }
  // Called with each signal as it is fired.
  void OnFire(std::function<void(const std::string&, std::int32_t)> hook) {
    std::lock_guard guard(lock_);
    hook_ = std::move(hook);
  }
  std::vector<std::string> Fired() {
    std::lock_guard guard(lock_);
    return fired_;
  }

  std::optional<Tarsk::Settings::BLSettings> GetBLSettings() override {
    std::lock_guard guard(lock_);
    return settings_;
  }
  void FireSignal(SignalPtr signal) override {
    std::string name = "other";
    std::int32_t pid = 0;
    if (auto* s = dynamic_cast<const WPCrashedSignal*>(signal.get())) name = "crashed", pid = s->pid;
    if (auto* s = dynamic_cast<const WPReleasedSignal*>(signal.get())) name = "released", pid = s->pid;
    std::function<void(const std::string&, std::int32_t)> hook;
    {
      std::lock_guard guard(lock_);
      hook = hook_;
    }
    if (hook) hook(name, pid);  // before the signal shows in Fired()
    std::lock_guard guard(lock_);
    fired_.push_back(name + " " + std::to_string(pid));
  }
  void SubscribeSignals(SignalHandlerBase& handler) override { commutator.Subscribe(handler); }
  void UnsubscribeSignals(SignalHandlerBase& handler) override { commutator.Unsubscribe(handler); }

  SignalCommutator commutator;

 private:
  std::mutex lock_;
  std::optional<Tarsk::Settings::BLSettings> settings_;
  std::vector<std::string> fired_;
  std::function<void(const std::string&, std::int32_t)> hook_;
};

class NoRestoreContexts : public RestoreContextStore {
 public:
  void SaveRestoreContext(std::int32_t, const platform::Uuid&, std::vector<std::uint8_t>) override {}
};

class PlainEnvironment : public WorkerEnvironmentProvider {
 public:
  bool IsServiceStopping() override { return false; }
  std::wstring CurrentBasesFolder() override { return L"/nonexistent/Bases/Current/"; }
  std::wstring ComponentDataFolder() override { return L"/nonexistent/Data/"; }
  std::wstring TempBasesFolder() override { return L"/nonexistent/Bases/Temp/"; }
  std::optional<Tarsk::Settings::BLSettings> GetBLSettings() override { return std::nullopt; }
  std::optional<Tarsk::Settings::ReportingSettings> GetReportingSettings() override { return std::nullopt; }
  std::optional<Tarsk::Settings::QuarantineSettings> GetQuarantineSettings() override { return std::nullopt; }
  std::optional<Tarsk::Settings::BackupSettings> GetBackupSettings() override { return std::nullopt; }
  std::vector<std::uint8_t> ProtectedSettingsKey() override { return {}; }
};

// True once no process has `pid` any more (a zombie counts as gone).
bool Gone(std::int32_t pid) {
  pp::ProcessFacts facts;
  return pp::QueryProcess(pid, facts) != 0;
}

class WPManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NORVA_RPC_DIR", root_.str().c_str(), 1);
    // The workers' engine folders go below the data folder: the test's own,
    // never the machine's.
    ::setenv("NORVAHALDEAPPDATA", (root_.path() / "data").c_str(), 1);
    SetMode("normal");
    options_.workerProgram = NORVA_TEST_WORKER;
    options_.clock = [this] { return now_.load(); };
    options_.crashCheckPeriodMs = 100;
    options_.idleCheckPeriodMs = 50;
    options_.registrationTimeoutMs = 60000;
    options_.softShutdownTimeoutMs = 500;
    ASSERT_EQ(server_.UseEndpoint(Tarsk::Rpc::kServiceEndpoint), 0);
  }
  void TearDown() override {
    if (manager_) manager_->Shutdown();
    server_.StopListening();
    server_.WaitForStop();
  }

  // Starts the manager and serves the worker connection with it.
  WPManager& Start() {
    manager_ = std::make_unique<WPManager>(director_, options_);
    connection_ = std::make_unique<WorkerConnectionServer>(*manager_, events_, restore_, environment_);
    EXPECT_EQ(server_.RegisterInterface(connection_->Table(), Tarsk::Rpc::kServiceMaxCalls), 0);
    EXPECT_EQ(server_.Listen(Tarsk::Rpc::kServiceMaxCalls), 0);
    manager_->Init();
    manager_->InitComplete();
    return *manager_;
  }

  void SetMode(const std::string& mode) { std::ofstream(root_.File("test_worker.mode")) << mode << "\n"; }
  std::string Calls(std::int32_t pid) {
    return platform::testing::ReadWholeFile(root_.File("test_worker_" + std::to_string(pid) + ".calls"));
  }
  bool Called(std::int32_t pid, const std::string& line) {
    return Calls(pid).find(line + "\n") != std::string::npos;
  }
  std::shared_ptr<WPProxyForTaskInstanceWrap> Acquire(std::uint32_t task, std::int32_t type = kScan,
                                                      bool low = false) {
    return manager_->AcquireWPForTaskInstance(TaskId(task), type, low);
  }
  bool HasSignal(const std::string& signal) {
    const auto fired = director_.Fired();
    return std::find(fired.begin(), fired.end(), signal) != fired.end();
  }

  platform::testing::TempDir root_{"wpmanager"};
  std::atomic<std::int64_t> now_{1000};
  // The tests count the calls each worker gets: pings only where a test
  // asks for them.
  WPManagerOptions options_ = [] {
    WPManagerOptions options;
    options.pingPeriodMs = 3600 * 1000;
    return options;
  }();
  TestDirector director_;
  NoRestoreContexts restore_;
  PlainEnvironment environment_;
  WPEventSource events_;
  rpc::Server server_;
  std::unique_ptr<WPManager> manager_;
  std::unique_ptr<WorkerConnectionServer> connection_;
};

TEST_F(WPManagerTest, WorkersStartRegisterAndTakeInstancesWithinTheLimits) {
  WPManager& m = Start();
  auto a = Acquire(1);
  ASSERT_TRUE(a);
  const std::int32_t p1 = a->GetProcessId();
  EXPECT_TRUE(m.IsRegisteredWorker(p1));
  EXPECT_TRUE(Eventually([&] { return Called(p1, "registered 0"); }, kWorkerWait));
  EXPECT_TRUE(m.IsStartedWorker(p1, ::geteuid()));
  EXPECT_FALSE(m.IsStartedWorker(p1, ::geteuid() + 1)) << "another user is not our worker";
  EXPECT_FALSE(m.RegisterWP(p1, Tarsk::Rpc::WorkerEndpoint(p1))) << "a second registration";
  EXPECT_TRUE(m.IsRegisteredWorker(p1)) << "stays usable";
  EXPECT_FALSE(m.RegisterWP(::getpid(), Tarsk::Rpc::WorkerEndpoint(::getpid()))) << "not started by the manager";
  EXPECT_FALSE(m.IsStartedWorker(::getpid(), ::geteuid()));

  // Limit 2: a second worker starts, the third instance shares the first.
  auto b = Acquire(2);
  ASSERT_TRUE(b);
  const std::int32_t p2 = b->GetProcessId();
  EXPECT_NE(p2, p1);
  auto c = Acquire(3);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->GetProcessId(), p1);
  // A runtime id that a worker lists already goes to the other one.
  auto again = Acquire(1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetProcessId(), p2);
  // An update takes a worker of its own past every limit.
  auto update = Acquire(4, kUpdate);
  ASSERT_TRUE(update);
  EXPECT_NE(update->GetProcessId(), p1);
  EXPECT_NE(update->GetProcessId(), p2);
  EXPECT_EQ(m.GetWPCount(), 3u);

  // A low-priority worker runs in the idle class.
  auto low = Acquire(5, kScan, true);
  ASSERT_TRUE(low);
  pp::ProcessFacts facts;
  ASSERT_EQ(pp::QueryProcess(low->GetProcessId(), facts), 0);
  EXPECT_TRUE(facts.idle_priority);
  ASSERT_EQ(pp::QueryProcess(p1, facts), 0);
  EXPECT_FALSE(facts.idle_priority);
  EXPECT_EQ(m.GetWPCount(), 4u);

  // The proxy reaches the worker.
  EXPECT_TRUE(a->ScheduleBasesReload());
  EXPECT_TRUE(Called(p1, "ScheduleBasesReload"));
  std::vector<std::shared_ptr<WPProxyWrap>> all;
  m.GetAllWPs(all);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]->GetProcessId(), p1);
  EXPECT_EQ(all[1]->GetProcessId(), p2);
}

TEST_F(WPManagerTest, ReleasingAWrapperFreesItsInstanceOnly) {
  director_.SetLimits(1, 1);
  Start();
  auto a = Acquire(1);
  auto b = Acquire(2);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->GetProcessId(), b->GetProcessId()) << "limit 1: shared";
  const std::int32_t pid = a->GetProcessId();
  // Task 1 is listed: the worker is not chosen for it again, so nothing is.
  EXPECT_FALSE(Acquire(1));
  a.reset();
  // Gone from the worker's list: it may take task 1 again; task 2 stays.
  auto again = Acquire(1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetProcessId(), pid);
  EXPECT_FALSE(Acquire(2));
  // A failed acquisition took no reference: with every wrapper gone the
  // worker is idle and released.
  again.reset();
  b.reset();
  now_ += 30;
  EXPECT_TRUE(Eventually([&] { return HasSignal("released " + std::to_string(pid)); }, kWorkerWait));
  EXPECT_EQ(manager_->GetWPCount(), 0u);
}

TEST_F(WPManagerTest, AWorkerThatDoesNotComeUpIsNotKept) {
  // Cannot be started: the record goes at once.
  options_.workerProgram = root_.File("missing-norvawp");
  director_.SetLimits(1, 1);
  WPManager& m = Start();
  EXPECT_FALSE(Acquire(1));
  EXPECT_EQ(m.GetWPCount(), 0u);
  EXPECT_TRUE(director_.Fired().empty());
}

TEST_F(WPManagerTest, AWorkerThatEndsOrHangsBeforeRegisteringGivesNothingAndIsDroppedSilently) {
  // Long enough for a normal worker to register under the sanitizers on a busy
  // machine; the silent worker below holds its acquisition this long.
  options_.registrationTimeoutMs = 6000;
  director_.SetLimits(1, 1);
  WPManager& m = Start();
  // Ends before it registers: the crash check drops it, no signal.
  SetMode("exit");
  EXPECT_FALSE(Acquire(1));
  EXPECT_EQ(m.GetWPCount(), 0u);

  // Never registers: the wait ends, the worker is ended and dropped. The
  // manager is not blocked meanwhile.
  SetMode("silent");
  auto waiting = std::async(std::launch::async, [&] { return Acquire(2); });
  std::int32_t silent = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        std::vector<std::shared_ptr<WPProxyWrap>> all;
        m.GetAllWPs(all);
        if (!all.empty()) silent = all[0]->GetProcessId();
        return silent != 0;
      },
      kWorkerWait));
  std::string endpoint;
  ASSERT_EQ(rpc::EndpointPath(Tarsk::Rpc::WorkerEndpoint(silent), endpoint), 0);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(endpoint); }, kWorkerWait)) << "it has read its mode";
  SetMode("normal");
  // An update's worker, which is past every limit and of normal priority (a
  // worker in the idle class may get no processor for seconds on a busy
  // machine).
  auto other = Acquire(3, kUpdate);
  ASSERT_TRUE(other) << "another acquisition goes on while one waits";
  EXPECT_EQ(m.GetWPCount(), 2u);
  EXPECT_FALSE(waiting.get());
  EXPECT_TRUE(Eventually([&] { return Gone(silent); }, kWorkerWait));
  EXPECT_EQ(m.GetWPCount(), 1u);
  EXPECT_TRUE(director_.Fired().empty()) << "no worker that registered ended";
}

TEST_F(WPManagerTest, KillOfARegisteredWorkerRaisesTheCrashSignal) {
  options_.crashCheckPeriodMs = 2000;  // as the service runs
  WPManager& m = Start();
  auto a = Acquire(1);
  ASSERT_TRUE(a);
  const std::int32_t pid = a->GetProcessId();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return HasSignal("crashed " + std::to_string(pid)); }, kWorkerWait));
  // Seen at a crash check, not only when an idle worker would be released
  // (30 s) or never.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 15s);
  EXPECT_EQ(m.GetWPCount(), 0u);
  EXPECT_FALSE(m.IsStartedWorker(pid, ::geteuid()));
  a.reset();  // its release finds no worker, and nothing breaks
  auto next = Acquire(2);
  ASSERT_TRUE(next);
  EXPECT_NE(next->GetProcessId(), pid);
}

// A registered worker that stops answering (SIGSTOP) is killed once its
// silence reaches the bound, raises the crash signal as a dead one does, and
// is logged; one that answers is never taken for it.
TEST_F(WPManagerTest, AWorkerThatStopsAnsweringIsKilledAndSignalledCrashed) {
  options_.pingPeriodMs = 200;
  options_.unresponsiveMs = 3000;
  WPManager& m = Start();
  auto stopped = Acquire(1);
  auto answering = Acquire(2);
  ASSERT_TRUE(stopped && answering);
  const std::int32_t pid = stopped->GetProcessId();
  const std::int32_t other = answering->GetProcessId();
  ASSERT_NE(pid, other);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return HasSignal("crashed " + std::to_string(pid)); }, kWorkerWait));
  EXPECT_GE(std::chrono::steady_clock::now() - since, 2s) << "killed before its silence reached the bound";
  EXPECT_TRUE(Eventually([&] { return ::kill(pid, 0) != 0; }, kWorkerWait)) << "the stopped worker still runs";
  EXPECT_FALSE(m.IsRegisteredWorker(pid));
  EXPECT_TRUE(m.IsRegisteredWorker(other));
  EXPECT_FALSE(HasSignal("crashed " + std::to_string(other)));
}

// A worker that has ended is nobody's caller any more, even while its
// record waits for the next crash check: its pid may be given to another
// process meanwhile.
TEST_F(WPManagerTest, AnEndedWorkerIsNoCallerBeforeTheCrashCheckDropsIt) {
  options_.crashCheckPeriodMs = 600000;  // none during the wait below
  WPManager& m = Start();
  auto a = Acquire(1);
  ASSERT_TRUE(a);
  const std::int32_t pid = a->GetProcessId();
  EXPECT_TRUE(m.IsStartedWorker(pid, ::geteuid()));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] { return !m.IsStartedWorker(pid, ::geteuid()); }, kWorkerWait));
  EXPECT_EQ(m.GetWPCount(), 1u) << "still in the table";
}

TEST_F(WPManagerTest, AnIdleWorkerIsReleasedAfterThirtySecondsAndTheSignalComesFirst) {
  WPManager& m = Start();
  auto a = Acquire(1);
  auto b = Acquire(2);
  ASSERT_TRUE(a && b);
  const std::int32_t idle = a->GetProcessId();
  const std::int32_t busy = b->GetProcessId();
  std::atomic<bool> shutdownBeforeSignal{true};
  director_.OnFire([&](const std::string& name, std::int32_t pid) {
    if (name == "released" && pid == idle) shutdownBeforeSignal = Called(idle, "Shutdown");
  });
  a.reset();  // last use: 1000
  now_ = 1029;
  std::this_thread::sleep_for(300ms);  // several checks
  EXPECT_EQ(m.GetWPCount(), 2u);
  now_ = 1030;
  ASSERT_TRUE(Eventually([&] { return HasSignal("released " + std::to_string(idle)); }, kWorkerWait));
  EXPECT_EQ(m.GetWPCount(), 1u);
  EXPECT_FALSE(shutdownBeforeSignal) << "the signal precedes the worker's termination";
  EXPECT_TRUE(Eventually([&] { return Gone(idle); }, kWorkerWait));
  EXPECT_TRUE(Called(idle, "Shutdown"));
  EXPECT_FALSE(HasSignal("crashed " + std::to_string(idle)));
  // Still referenced: kept however old its last use.
  now_ = 5000;
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(m.IsRegisteredWorker(busy));
  // A last use in the future keeps a worker too.
  b.reset();  // last use: 5000
  now_ = 100;
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(m.IsRegisteredWorker(busy));
}

TEST_F(WPManagerTest, AWorkerReportedUnhealthyIsEndedAndSignalledCrashed) {
  director_.SetLimits(1, 1);
  WPManager& m = Start();
  SetMode("unhealthy");
  auto a = Acquire(1);
  ASSERT_TRUE(a);
  const std::int32_t pid = a->GetProcessId();
  EXPECT_TRUE(a->ScheduleBasesReload());  // which it cannot do
  ASSERT_TRUE(Eventually([&] { return HasSignal("crashed " + std::to_string(pid)); }, kWorkerWait));
  EXPECT_TRUE(Called(pid, "Shutdown"));
  EXPECT_TRUE(Eventually([&] { return Gone(pid); }, kWorkerWait));
  EXPECT_EQ(m.GetWPCount(), 0u);

  // One that ignores its soft shutdown is killed after the grace time.
  SetMode("stubborn");
  auto b = Acquire(2);
  ASSERT_TRUE(b);
  const std::int32_t stubborn = b->GetProcessId();
  m.TerminateWP(stubborn);
  ASSERT_TRUE(Eventually([&] { return HasSignal("crashed " + std::to_string(stubborn)); }, kWorkerWait));
  EXPECT_TRUE(Called(stubborn, "Shutdown"));
  EXPECT_TRUE(Gone(stubborn));
  // An unknown pid changes nothing.
  m.TerminateWP(::getpid());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(director_.Fired().size(), 2u);
}

TEST_F(WPManagerTest, WorkersHearOfServiceStateSettingsAndBases) {
  WPManager& m = Start();
  auto a = Acquire(1);
  auto b = Acquire(2);
  ASSERT_TRUE(a && b);
  const std::vector<std::int32_t> pids{a->GetProcessId(), b->GetProcessId()};
  // A worker notes its registration once the answer is back, which may be
  // after the manager has taken it and a call to it has come.
  for (const std::int32_t pid : pids) {
    ASSERT_TRUE(Eventually([&] { return Called(pid, "registered 0"); }, kWorkerWait));
  }
  m.NotifyAvailableWPs(2);
  struct Change {
    std::int32_t section;
    std::string call;
  };
  for (const Change& c : std::vector<Change>{{1, "NotifyEnvironment 12"},
                                             {2, "NotifyEnvironment 1"},
                                             {3, "NotifyEnvironment 2"},
                                             {4, "NotifyEnvironment 16"}}) {
    director_.commutator.Dispatch(AppSettingsChangedSignal(c.section));
  }
  director_.commutator.Dispatch(AppSettingsChangedSignal(5));
  director_.commutator.Dispatch(NewBasesAttachedSignal(0));
  for (const std::int32_t pid : pids) {
    EXPECT_EQ(Calls(pid),
              "registered 0\nNotifyStateChange 2\nNotifyEnvironment 12\nNotifyEnvironment 1\n"
              "NotifyEnvironment 2\nNotifyEnvironment 16\nScheduleBasesReload\n");
  }

  // Section 1 reloads the limits: at 1 the next instance shares.
  director_.SetLimits(1, 1);
  director_.commutator.Dispatch(AppSettingsChangedSignal(1));
  auto c = Acquire(3);
  ASSERT_TRUE(c);
  EXPECT_EQ(m.GetWPCount(), 2u);
  // Settings that cannot be read leave the limits as they were.
  director_.LoseSettings();
  director_.commutator.Dispatch(AppSettingsChangedSignal(1));
  auto d = Acquire(4);
  ASSERT_TRUE(d);
  EXPECT_EQ(m.GetWPCount(), 2u);
}

TEST_F(WPManagerTest, AutomaticScalabilityFollowsTheProcessors) {
  director_.SetLimits(1, 1, true);
  WPManager& m = Start();
  std::vector<std::shared_ptr<WPProxyForTaskInstanceWrap>> held;
  const std::uint32_t limit = Tarsk::BL::GetAutoScalabilityProcessCount();
  for (std::uint32_t i = 0; i <= limit; ++i) {
    held.push_back(Acquire(10 + i));
    ASSERT_TRUE(held.back());
  }
  EXPECT_EQ(m.GetWPCount(), limit) << "one instance more than the limit shares a worker";
}

TEST_F(WPManagerTest, ShutdownEndsEveryWorkerAndLaterAcquisitionsGetNothing) {
  WPManager& m = Start();
  auto a = Acquire(1);
  SetMode("stubborn");
  auto b = Acquire(2);
  ASSERT_TRUE(a && b);
  const std::int32_t polite = a->GetProcessId();
  const std::int32_t stubborn = b->GetProcessId();
  m.Shutdown();
  EXPECT_TRUE(Gone(polite));
  EXPECT_TRUE(Gone(stubborn));
  EXPECT_TRUE(Called(polite, "Shutdown"));
  EXPECT_TRUE(Called(stubborn, "Shutdown"));
  EXPECT_EQ(m.GetWPCount(), 0u);
  SetMode("normal");
  EXPECT_FALSE(Acquire(3));
  EXPECT_EQ(m.GetWPCount(), 0u);
  a.reset();
  b.reset();
}

// ---------------------------------------------------------------------------
// After a restart of the service: workers of the earlier run are found in the
// run-time folder and bound again, but only when they prove to be ours.

class WPManagerRebindTest : public WPManagerTest {
 protected:
  // A worker running as though an earlier run of the service had started it.
  // One in the idle class is put there once it serves its endpoint: started
  // there it may get no processor for a minute on a busy machine.
  std::int32_t Survivor(bool idle) {
    int output[2];
    EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
    const platform::UniqueFd read_end(output[0]), write_end(output[1]);
    pp::SpawnOptions spawn;
    spawn.null_input = true;
    spawn.output_fd = write_end.get();
    survivors_.emplace_back();
    EXPECT_EQ(pp::Spawn(NORVA_TEST_WORKER, {"norvawp"}, spawn, survivors_.back()), 0);
    const std::int32_t pid = survivors_.back().pid();
    // Served with every thread of its server started, not only listening
    // (which a client sees first): a thread it started in the idle class
    // would stay there.
    EXPECT_EQ(platform::testing::ReadLine(read_end.get(), kWorkerWait), "listening");
    if (idle) SetPolicy(pid, SCHED_IDLE);
    return pid;
  }
  static void SetPolicy(std::int32_t pid, int policy) {
    const sched_param param{};
    EXPECT_EQ(::sched_setscheduler(pid, policy, &param), 0);
  }
  void TearDown() override {
    WPManagerTest::TearDown();
    for (auto& p : survivors_) {
      p.Signal(SIGKILL);
      p.Wait(5000);
    }
  }
  std::vector<pp::Process> survivors_;
};

TEST_F(WPManagerRebindTest, SurvivingWorkersAreBoundAgainWithTheirPriority) {
  SetMode("silent");  // their registration went to the earlier run
  const std::int32_t normal = Survivor(false);
  const std::int32_t low = Survivor(true);
  // A worker of ours whose endpoint name is served by another process.
  const std::int32_t impostor = Survivor(false);
  std::string path, claimed;
  ASSERT_EQ(rpc::EndpointPath(Tarsk::Rpc::WorkerEndpoint(normal), path), 0);
  ASSERT_EQ(rpc::EndpointPath(Tarsk::Rpc::WorkerEndpoint(impostor), claimed), 0);
  std::filesystem::remove(claimed);
  std::filesystem::create_hard_link(path, claimed);

  director_.SetLimits(1, 1);
  WPManager& m = Start();
  ASSERT_EQ(m.GetWPCount(), 2u);
  EXPECT_FALSE(m.IsStartedWorker(impostor, ::geteuid()));
  EXPECT_EQ(Calls(impostor), "") << "never called";
  for (const std::int32_t pid : {normal, low}) {
    EXPECT_TRUE(m.IsRegisteredWorker(pid));
    EXPECT_EQ(Calls(pid), "NotifyStateChange 1\nGetProcessInfo\n");
  }
  // Bound as low-priority; from here on it needs the processor as any
  // worker does (to end when killed, too).
  SetPolicy(low, SCHED_OTHER);
  // Each is reused as an idle worker of its own kind.
  auto a = Acquire(1);
  auto b = Acquire(2, kScan, true);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->GetProcessId(), normal);
  EXPECT_EQ(b->GetProcessId(), low);
  // An instance already running in a bound worker is taken over by pid.
  auto bound = m.GetWPForTaskInstance(normal, TaskId(7), kScan);
  ASSERT_TRUE(bound);
  EXPECT_TRUE(bound->ScheduleBasesReload());
  EXPECT_FALSE(m.GetWPForTaskInstance(::getpid(), TaskId(8), kScan));
  // Their end is seen like any worker's.
  ASSERT_EQ(::kill(low, SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] { return HasSignal("crashed " + std::to_string(low)); }, kWorkerWait));
}

TEST_F(WPManagerRebindTest, EndpointsThatAreNotOurWorkersAreLeftAlone) {
  SetMode("silent");
  const std::int32_t worker = Survivor(false);
  // The same endpoint under names that are no pid of their own, and another
  // program serving the worker endpoint of its own pid.
  std::string path;
  ASSERT_EQ(rpc::EndpointPath(Tarsk::Rpc::WorkerEndpoint(worker), path), 0);
  std::filesystem::create_hard_link(path, root_.File("norva_tarsk_wp:0" + std::to_string(worker)));
  std::filesystem::create_symlink(path, root_.File("norva_tarsk_wp:1"));
  survivors_.emplace_back();
  ASSERT_EQ(pp::Spawn(NORVA_IPC_TEST_PEER, {"peer", "serve-worker"}, {}, survivors_.back()), 0);
  const std::int32_t stranger = survivors_.back().pid();
  std::string strangerPath;
  ASSERT_EQ(rpc::EndpointPath(Tarsk::Rpc::WorkerEndpoint(stranger), strangerPath), 0);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(strangerPath); }, kWorkerWait));

  WPManager& m = Start();
  EXPECT_EQ(m.GetWPCount(), 1u);
  EXPECT_TRUE(m.IsRegisteredWorker(worker));
  EXPECT_FALSE(m.IsStartedWorker(stranger, ::geteuid()));
  EXPECT_FALSE(m.IsStartedWorker(1, ::geteuid()));
}

TEST_F(WPManagerRebindTest, NothingIsBoundFromAFolderOthersMayWrite) {
  SetMode("silent");
  Survivor(false);
  ASSERT_EQ(::chmod(root_.str().c_str(), 0777), 0);
  WPManager& m = Start();
  EXPECT_EQ(m.GetWPCount(), 0u);
  ::chmod(root_.str().c_str(), 0700);
}

}  // namespace
}  // namespace wpmanager_test
