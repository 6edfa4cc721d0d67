// The worker program run by a small main service in this test process: it
// registers, is served only to the service, runs tasks through their
// states, takes its filters and settings key from the environment, keeps
// only the privileges it needs and shuts down when told to.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "platform/crypto.h"
#include "platform/security.h"
#include "platform/testing/child_process.h"
#include "platform/testing/eventually.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/bl/wpproxy.h"
#include "tarsk/settings/trace_settings.h"
#include "wp/privileges.h"
#include "wp_test_support.h"

namespace {

namespace fs = std::filesystem;
namespace ser = Quenta::Serialization;
using namespace std::chrono_literals;
using Control = Tarsk::Rpc::IRpcWPControl;
using platform::Uuid;
using wptest::States;

constexpr std::int32_t kTestType = 0x7001;
constexpr std::int32_t kScanType = 8193;
const std::string kPassword = "proxy-Secr3t-for-the-log-check";

Uuid TaskId(std::uint32_t n) { return Uuid{n, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}}; }

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The settings of the test task.
std::vector<std::uint8_t> Settings(std::int32_t mode, std::int32_t holdMs = 0, bool events = false,
                                   const std::vector<std::uint8_t>& cipher = {},
                                   const std::vector<std::uint8_t>& expected = {},
                                   const std::vector<std::uint8_t>& restore = {}) {
  auto c = ser::StlDTree::CreateContainer();
  c->Write(ser::Tag{1, L"Mode"}, mode);
  c->Write(ser::Tag{2, L"HoldMs"}, holdMs);
  if (!cipher.empty()) c->Write(ser::Tag{3, L"Cipher"}, cipher);
  if (!expected.empty()) c->Write(ser::Tag{4, L"Expected"}, expected);
  c->Write(ser::Tag{5, L"Events"}, std::int32_t{events ? 1 : 0});
  if (!restore.empty()) c->Write(ser::Tag{6, L"Restore"}, restore);
  return ser::StlDTree::ToBinary(*c);
}

// "Uid:", "CapPrm:" and the like of a thread of a process.
std::string StatusField(const fs::path& status, const std::string& name) {
  std::ifstream in(status);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  return {};
}

std::uint64_t Hex(const std::string& s) { return std::stoull(s, nullptr, 16); }

class NorvawpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const char* sub : {"run", "config", "data", "logs"}) fs::create_directories(root_.path() / sub);
    fs::permissions(root_.path() / "logs", fs::perms::all);
    ::setenv("NORVA_CONFIG_DIR", (root_.path() / "config").c_str(), 1);
    ::setenv("NORVAHALDEAPPDATA", (root_.path() / "data").c_str(), 1);
    ::unsetenv("NORVA_MACHINE_KEY");
    ::unsetenv(Tarsk::WP::kRunAsVariable);
    // Every sub-system traced into the logs folder.
    Tarsk::Settings::WriteTraceConfiguration(L"logging=on;layout=basic;sub-system=*;sink=folder(" +
                                                 platform::text::FromUtf8((root_.path() / "logs").string()) +
                                                 L"/);level=debug",
                                             0);
    service_ = std::make_unique<wptest::SmallService>((root_.path() / "run").string());
    ASSERT_TRUE(service_->ok);
    service_->registry.WaitForPids(true);
    service_->environment.key = platform::crypto::Protect(Pair().private_key);
    service_->environment.quarantine->StorePath.value =
        platform::text::FromUtf8((root_.path() / "data" / "Q").string());
  }
  void TearDown() override {
    if (!sinks_.empty()) service_->events.UnregisterTaskEventSink(&sink_);
    proxy_.reset();
    if (worker_) worker_->Kill();
    service_.reset();
    ::unsetenv(Tarsk::WP::kRunAsVariable);
  }

  static const platform::crypto::RsaKeyPair& Pair() {
    static const platform::crypto::RsaKeyPair pair = platform::crypto::GenerateRsaKeyPair(2048);
    return pair;
  }

  // Starts the worker as the service would, and waits for its registration.
  void StartWorker(std::uint32_t alsoAsUid = ~0u) {
    worker_ = std::make_unique<platform::testing::ChildProcess>(NORVA_TEST_WORKER, std::vector<std::string>{});
    ASSERT_GT(worker_->pid(), 0);
    service_->registry.AddStarted(worker_->pid(), ::geteuid());
    if (alsoAsUid != ~0u) service_->registry.AddStarted(worker_->pid(), alsoAsUid);
    ASSERT_TRUE(service_->registry.WaitRegistered(worker_->pid()));
    proxy_ = Tarsk::BL::WPProxyImpl::Create(worker_->pid());
  }
  int WaitExit() {
    const int status = worker_->Wait();
    worker_.reset();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::int16_t Start(const Uuid& id, std::int32_t type, std::vector<std::uint8_t> settings) {
    if (std::find(sinks_.begin(), sinks_.end(), id) == sinks_.end()) {
      service_->events.RegisterTaskEventSink(id, &sink_);
      sinks_.push_back(id);
    }
    Tarsk::Rpc::WPStartTaskRequest r;
    r.persistentTaskId = TaskId(1000);
    r.runtimeTaskId = id;
    r.taskType = type;
    r.settings = std::move(settings);
    return proxy_->Call<Control::StartTask>(__LINE__, r);
  }
  bool WaitForState(std::int32_t state) { return wptest::WaitForState(sink_.seen, state, 30s); }
  std::int32_t ResultValue(const Uuid& id, std::uint32_t tag) {
    Tarsk::Rpc::RpcBlob bytes;
    if (proxy_->Call<Control::GetTaskResult>(__LINE__, id, bytes) != 0) return -100;
    std::int32_t v = -101;
    ser::StlDTree::CreateContainer(bytes)->Read(ser::Tag{tag, L"x"}, v);
    return v;
  }
  std::string Log() {
    std::string all;
    for (const auto& f : fs::directory_iterator(root_.path() / "logs")) {
      std::ifstream in(f.path());
      all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }
  fs::path SocketOf(std::int32_t pid) { return root_.path() / "run" / ("norva_tarsk_wp:" + std::to_string(pid)); }

  platform::testing::TempDir root_{"norvawp"};
  std::unique_ptr<wptest::SmallService> service_;
  std::unique_ptr<platform::testing::ChildProcess> worker_;
  std::shared_ptr<Tarsk::BL::WPProxyImpl> proxy_;
  wptest::SeenSink sink_;
  std::vector<Uuid> sinks_;
};

TEST_F(NorvawpTest, RegistersServesOnlyTheServiceAndShutsDownWhenTold) {
  StartWorker();
  const std::int32_t pid = worker_->pid();
  EXPECT_EQ(service_->registry.Endpoints(), (std::vector<std::wstring>{L"norva_tarsk_wp:" + std::to_wstring(pid)}));
  EXPECT_EQ(proxy_->GetProcessInfo(), pid);
  struct stat st {};
  ASSERT_EQ(::stat(SocketOf(pid).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another process of the same user is not the service.
  platform::testing::ChildProcess stranger(NORVA_TEST_WORKER, {"--call", std::to_string(pid)});
  EXPECT_EQ(stranger.Line(), "status 5");

  proxy_->Shutdown();
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_FALSE(fs::exists(SocketOf(pid)));
  const std::string log = Log();
  EXPECT_NE(log.find("enter request processing loop"), std::string::npos);
  EXPECT_EQ(log.find("ERROR fenn"), std::string::npos) << "driver checks out of balance";
}

TEST_F(NorvawpTest, TasksRunThroughTheirStatesAndRequestsGetTheirStatuses) {
  StartWorker();
  const Uuid done = TaskId(1), running = TaskId(2);
  ASSERT_EQ(Start(done, kTestType, Settings(0)), 0);
  ASSERT_TRUE(WaitForState(Tarsk::kTaskStateCompleted));
  EXPECT_EQ(States(sink_.seen.Items()), (std::vector<std::int32_t>{2, 3, 12}));
  EXPECT_EQ(ResultValue(done, 1), 42);
  EXPECT_EQ(ResultValue(done, 2), static_cast<std::int32_t>(::geteuid()));

  EXPECT_EQ(Start(done, kTestType, Settings(0)), 109);
  EXPECT_EQ(Start(TaskId(3), 16388, Settings(0)), 101);
  EXPECT_EQ(Start(TaskId(3), kTestType, {}), 6);

  sink_.seen.Clear();
  ASSERT_EQ(Start(running, kTestType, Settings(1)), 0);
  ASSERT_TRUE(WaitForState(Tarsk::kTaskStateRunning));
  EXPECT_EQ(proxy_->Call<Control::StopTask>(__LINE__, running), 0);
  ASSERT_TRUE(WaitForState(Tarsk::kTaskStateStopped));
  EXPECT_EQ(States(sink_.seen.Items()), (std::vector<std::int32_t>{2, 3, 4, 5}));
  EXPECT_EQ(proxy_->Call<Control::DisposeTask>(__LINE__, running), 0);
  Tarsk::Rpc::WPTaskRuntimeInfo info;
  EXPECT_EQ(proxy_->Call<Control::GetTaskRuntimeInfo>(__LINE__, running, info), 102);
  std::vector<Tarsk::Rpc::WPTaskRuntimeInfo> all;
  ASSERT_EQ(proxy_->Call<Control::GetTasksRuntimeInfo>(__LINE__, std::int32_t{0}, all), 0);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].runtimeTaskId, done);
  EXPECT_EQ(all[0].state, Tarsk::kTaskStateCompleted);
}

TEST_F(NorvawpTest, DisposingATaskWhoseStartStillRunsIsSafe) {
  StartWorker();
  const Uuid slow = TaskId(4);
  ASSERT_EQ(Start(slow, kTestType, Settings(2, 700)), 0);
  ASSERT_TRUE(WaitForState(Tarsk::kTaskStateStarting));
  EXPECT_EQ(proxy_->Call<Control::DisposeTask>(__LINE__, slow), 0);
  std::vector<Tarsk::Rpc::WPTaskRuntimeInfo> all;
  ASSERT_EQ(proxy_->Call<Control::GetTasksRuntimeInfo>(__LINE__, std::int32_t{0}, all), 0);
  EXPECT_TRUE(all.empty());
  // The worker goes on serving and ends cleanly.
  ASSERT_EQ(Start(TaskId(5), kTestType, Settings(0)), 0);
  ASSERT_TRUE(WaitForState(Tarsk::kTaskStateCompleted));
  proxy_->Shutdown();
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(NorvawpTest, TheEnvironmentGivesFiltersAndAKeyWhosePasswordsNeverReachTheLog) {
  // On-demand scans report errors and warnings only.
  service_->environment.reporting->OdsEventsStoreSettings.value.EventSeverity = 2;
  StartWorker();
  const Uuid id = TaskId(6);
  const auto cipher = platform::crypto::RsaEncrypt(Pair().public_key, Bytes(kPassword));
  ASSERT_EQ(Start(id, kScanType, Settings(0, 0, true, cipher, Bytes(kPassword))), 0);
  ASSERT_TRUE(WaitForState(Tarsk::kTaskStateCompleted));
  EXPECT_EQ(ResultValue(id, 3), 1) << "the password decrypted with the worker's settings key";
  std::vector<std::int32_t> types;
  for (const auto& s : sink_.seen.Items()) types.push_back(s.type);
  EXPECT_EQ(std::count(types.begin(), types.end(), 8210), 1) << "always passed";
  EXPECT_EQ(std::count(types.begin(), types.end(), 8218), 0) << "information the filter drops";

  // A wrong expectation fails the same way a foreign cipher text would.
  const Uuid other = TaskId(7);
  ASSERT_EQ(Start(other, kTestType, Settings(0, 0, false, cipher, Bytes("something else"))), 0);
  proxy_->Shutdown();
  EXPECT_EQ(WaitExit(), 0);
  const std::string log = Log();
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(log.find(kPassword), std::string::npos);
}

TEST_F(NorvawpTest, AWorkerStartedBeforeTheServiceHadAKeyTakesItWhenATaskNeedsIt) {
  service_->environment.key.clear();  // a new data folder's pair still being made
  StartWorker();
  const auto cipher = platform::crypto::RsaEncrypt(Pair().public_key, Bytes(kPassword));
  const Uuid early = TaskId(9);
  ASSERT_EQ(Start(early, kScanType, Settings(0, 0, false, cipher, Bytes(kPassword))), 0);
  ASSERT_TRUE(WaitForState(Tarsk::kTaskStateCompleted));
  EXPECT_EQ(ResultValue(early, 3), -1) << "no key anywhere yet";

  service_->environment.key = platform::crypto::Protect(Pair().private_key);
  const Uuid later = TaskId(10);
  ASSERT_EQ(Start(later, kScanType, Settings(0, 0, false, cipher, Bytes(kPassword))), 0);
  ASSERT_TRUE(sink_.seen.WaitUntil(
      [](const std::vector<wptest::Seen>& v) {
        return std::count_if(v.begin(), v.end(), [](const wptest::Seen& s) {
                 return s.type == 8193 && s.state == Tarsk::kTaskStateCompleted;
               }) == 2;
      },
      30s));
  EXPECT_EQ(ResultValue(later, 3), 1) << "the key the service made meanwhile";
  proxy_->Shutdown();
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(NorvawpTest, AWorkerTheServiceDidNotStartEndsWithAReason) {
  service_->registry.WaitForPids(false);
  worker_ = std::make_unique<platform::testing::ChildProcess>(NORVA_TEST_WORKER, std::vector<std::string>{});
  EXPECT_EQ(WaitExit(), 1);
  const std::string log = Log();
  EXPECT_NE(log.find("top level error occured: "), std::string::npos);
  EXPECT_NE(log.find("wp\\workingprocess(57)"), std::string::npos) << log;
}

TEST_F(NorvawpTest, AsRootTheWorkerKeepsOnlyWhatItNeedsInEveryThread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a worker started by anyone else has no capability to drop";
  StartWorker();
  // Threads of every part: run a task so that the pool is busy too.
  ASSERT_EQ(Start(TaskId(8), kTestType, Settings(0)), 0);
  ASSERT_TRUE(WaitForState(Tarsk::kTaskStateCompleted));
  const std::uint64_t permitted = Tarsk::WP::WorkerPermittedCapabilities();
  const std::uint64_t effective = Tarsk::WP::WorkerEffectiveCapabilities();
  int threads = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(worker_->pid()) + "/task")) {
    SCOPED_TRACE(task.path().string());
    ++threads;
    EXPECT_EQ(Hex(StatusField(task.path() / "status", "CapPrm")), permitted);
    // Threads a library started before main may keep theirs effective.
    EXPECT_EQ(Hex(StatusField(task.path() / "status", "CapEff")) & ~permitted, 0u);
    EXPECT_EQ(StatusField(task.path() / "status", "Name"), "\tnorvawp_test_wo");
    EXPECT_EQ(Hex(StatusField(task.path() / "status", "CapBnd")) & ~permitted, 0u);
    EXPECT_EQ(Hex(StatusField(task.path() / "status", "CapInh")), 0u);
  }
  EXPECT_GT(threads, 3);
  // The main thread, and every thread the worker starts, has only what the worker uses.
  EXPECT_EQ(Hex(StatusField("/proc/" + std::to_string(worker_->pid()) + "/status", "CapEff")), effective);
}

TEST_F(NorvawpTest, ARunAsWorkerRunsAsItsAccountAndNothingElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a worker for another account";
  passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ::setenv(Tarsk::WP::kRunAsVariable, "nobody", 1);
  StartWorker(nobody->pw_uid);
  ASSERT_EQ(Start(TaskId(9), kTestType, Settings(0)), 0);
  ASSERT_TRUE(WaitForState(Tarsk::kTaskStateCompleted));
  EXPECT_EQ(ResultValue(TaskId(9), 2), static_cast<std::int32_t>(nobody->pw_uid));
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(worker_->pid()) + "/task")) {
    SCOPED_TRACE(task.path().string());
    std::istringstream uids(StatusField(task.path() / "status", "Uid"));
    std::uint32_t r = 0, e = 0, s = 0, f = 0;
    uids >> r >> e >> s >> f;
    EXPECT_EQ(std::vector<std::uint32_t>({r, e, s, f}), std::vector<std::uint32_t>(4, nobody->pw_uid));
    EXPECT_EQ(Hex(StatusField(task.path() / "status", "CapPrm")), 0u);
    EXPECT_EQ(Hex(StatusField(task.path() / "status", "CapEff")), 0u);
  }
  proxy_->Shutdown();
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_NE(Log().find("running as account nobody"), std::string::npos);

  // An account that does not exist: the worker does not run at all.
  ::setenv(Tarsk::WP::kRunAsVariable, "no-such-account-here", 1);
  service_->registry.WaitForPids(false);
  worker_ = std::make_unique<platform::testing::ChildProcess>(NORVA_TEST_WORKER, std::vector<std::string>{});
  service_->registry.AddStarted(worker_->pid(), 0);
  EXPECT_EQ(WaitExit(), 1);
}

// Once it has taken its account the worker opens connections to the service
// as that account whenever it needs one: for a restore context saved while
// a state event is still in the service, and after the service went away
// and came back.
TEST_F(NorvawpTest, ARunAsWorkerConnectsAsItsAccountForOverlappingCallsAndAfterTheServiceReturns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a worker for another account";
  passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ::setenv(Tarsk::WP::kRunAsVariable, "nobody", 1);
  StartWorker(nobody->pw_uid);
  const std::int32_t pid = worker_->pid();
  auto settingsSaving = [](std::int32_t mode, const std::string& restore) {
    return Settings(mode, 0, false, {}, {}, Bytes(restore));
  };
  auto saved = [&](const std::string& text) {
    for (const auto& [p, id, bytes] : service_->restore.Saved())
      if (p == pid && bytes == Bytes(text)) return true;
    return false;
  };

  // Each call of the worker waits in the service until another of its calls
  // is there too. A restore context leaves only once the events before it
  // have been delivered, so the two calls side by side are one task's
  // restore context, saved after a pause and held in the service, and
  // another task's state event.
  auto first = std::async(std::launch::async, [&] {
    return Start(TaskId(11), kTestType, Settings(2, 3000, false, {}, {}, Bytes("point 1")));
  });
  ASSERT_TRUE(WaitForState(Tarsk::kTaskStateStarting)) << Log();
  service_->registry.AwaitOverlap(pid);
  ASSERT_TRUE(service_->registry.WaitHeld()) << Log();
  ASSERT_EQ(Start(TaskId(13), kTestType, Settings(1)), 0);
  ASSERT_EQ(first.get(), 0);
  ASSERT_TRUE(WaitForState(Tarsk::kTaskStateRunning)) << Log();
  EXPECT_TRUE(platform::testing::Eventually([&] { return saved("point 1"); }));
  EXPECT_TRUE(service_->registry.Overlapped()) << "the worker made no second connection";
  service_->registry.AwaitOverlap(0);

  // The service goes and comes back: every connection the worker had is
  // gone, and its next calls connect again.
  service_->Stop();
  service_->Serve();
  ASSERT_TRUE(service_->ok);
  ASSERT_EQ(Start(TaskId(12), kTestType, settingsSaving(0, "point 2")), 0);
  EXPECT_TRUE(WaitForState(Tarsk::kTaskStateCompleted));
  EXPECT_TRUE(platform::testing::Eventually([&] { return saved("point 2"); }));
  proxy_->Shutdown();
  EXPECT_EQ(WaitExit(), 0);
}

// A run-as worker that could not connect again once it took its account
// (the service's endpoint keeps other users out) ends at once, with the
// reason, instead of failing later calls.
TEST_F(NorvawpTest, ARunAsWorkerThatTheServiceKeepsOutEndsWithTheReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a worker for another account";
  passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(::chmod((root_.path() / "run" / "norva_tarsk_bl").c_str(), 0660), 0);
  ::setenv(Tarsk::WP::kRunAsVariable, "nobody", 1);
  worker_ = std::make_unique<platform::testing::ChildProcess>(NORVA_TEST_WORKER, std::vector<std::string>{});
  ASSERT_GT(worker_->pid(), 0);
  service_->registry.AddStarted(worker_->pid(), ::geteuid());
  service_->registry.AddStarted(worker_->pid(), nobody->pw_uid);
  EXPECT_EQ(WaitExit(), 1);
  EXPECT_NE(Log().find("as account nobody the worker cannot reach the main service"), std::string::npos);
}

}  // namespace
