// The worker-connection server with its callers in other processes: the
// kernel's identity of the caller decides, not the pid a message claims.
#include "tarsk/bl/wpconnectserver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/testing/child_process.h"
#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "recording_sink.h"
#include "wpconn_doubles.h"
#include "worker_peer.h"

namespace {

using namespace Tarsk::BL;
using namespace wpconntest;
namespace rpc = platform::rpc;
namespace st = platform::status;

// Runs the server in the test process and its callers as child processes, so the caller's pid and
// uid come from real processes. The doubles behind the server stay within reach of the test for
// setup and checks.
class WorkerConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NORVA_RPC_DIR", root_.str().c_str(), 1);
    // The pid in the name keeps test processes that run at the same time apart.
    endpoint_ = L"norva_wpconn_test_" + std::to_wstring(::getpid());
    // Started before the server listens, so an incoming event finds the source running.
    events_.Start();
    ASSERT_EQ(server_.UseEndpoint(endpoint_), 0);
    ASSERT_EQ(server_.RegisterInterface(connection_.Table(), Tarsk::Rpc::kServiceMaxCalls), 0);
    ASSERT_EQ(server_.Listen(Tarsk::Rpc::kServiceMaxCalls), 0);
  }
  // Takes the reverse order: no new calls, then the end of those in progress, and only then the
  // event source, which a running call may still be using.
  void TearDown() override {
    server_.StopListening();
    server_.WaitForStop();
    events_.Stop();
  }

  // The new process is a stranger to the registry until the test passes its pid to AddStarted.
  std::unique_ptr<platform::testing::ChildProcess> StartWorker() {
    return std::make_unique<platform::testing::ChildProcess>(
        NORVA_WPCONN_WORKER_PEER, std::vector<std::string>{platform::text::ToUtf8(endpoint_)});
  }
  // Each command gets exactly one answer line, which keeps questions and answers paired. "gone"
  // means the command could not be written to the peer.
  static std::string Ask(platform::testing::ChildProcess& p, const std::string& command) {
    if (!p.WriteLine(command)) return "gone";
    return p.Line();
  }

  // The order of these members matters. connection_ takes references to the doubles and events_,
  // so they are declared before it, and server_ comes last so that it is destroyed first.
  platform::testing::TempDir root_{"wpconn"};
  std::wstring endpoint_;
  FakeRegistry registry_;
  FakeRestoreStore restore_;
  FakeEnvironment environment_;
  WPEventSource events_;
  WorkerConnectionServer connection_{registry_, events_, restore_, environment_};
  rpc::Server server_;
};

TEST_F(WorkerConnectionTest, StartedWorkerIsServedAndAStrangerLearnsNothing) {
  auto worker = StartWorker();
  auto stranger = StartWorker();
  ASSERT_GT(worker->pid(), 0);
  ASSERT_GT(stranger->pid(), 0);
  // Both children run the same program, and only this entry makes one of them a worker.
  registry_.AddStarted(worker->pid(), ::getuid());
  RecordingSink sink;
  events_.RegisterTaskEventSink(TaskId(1), &sink);
  const std::string worker_pid = std::to_string(worker->pid());

  // The stranger: as itself, and claiming to be the worker.
  const std::string denied = "status " + std::to_string(st::kAccessDenied);
  for (const std::string& pid : {std::string("self"), worker_pid}) {
    SCOPED_TRACE(pid);
    // Calls that return a status answer a refusal with -1 and an empty environment. For event,
    // unhealthy and restore the peer prints a fixed "status 0" on return, so their refusal shows
    // only as an RPC exception, whose status is the denied text.
    EXPECT_EQ(Ask(*stranger, "registerex " + pid), "status -1 key 0 bases ");
    EXPECT_EQ(Ask(*stranger, "env " + pid), "status -1 key 0 bases ");
    EXPECT_EQ(Ask(*stranger, "register " + pid), "status -1");
    EXPECT_EQ(Ask(*stranger, "event " + pid + " 1 7"), denied);
    EXPECT_EQ(Ask(*stranger, "unhealthy " + pid), denied);
    EXPECT_EQ(Ask(*stranger, "restore " + pid + " 1 10"), denied);
  }
  EXPECT_FALSE(registry_.IsRegisteredWorker(worker->pid()));
  EXPECT_TRUE(registry_.Endpoints().empty()) << "a refused caller reached the manager";
  EXPECT_TRUE(registry_.Terminated().empty());
  EXPECT_TRUE(restore_.Saved().empty());

  // The worker: its environment, without the key until it has registered.
  EXPECT_EQ(Ask(*worker, "env self"), "status 0 key 0 bases /var/lib/norva/Bases/Current/");
  // A genuine worker is refused too when it claims another process's pid.
  EXPECT_EQ(Ask(*worker, "register " + std::to_string(stranger->pid())), "status -1");
  EXPECT_EQ(Ask(*worker, "register self"), "status 0");
  // A single entry shows that the refused attempt just before never reached RegisterWP.
  EXPECT_EQ(registry_.Endpoints(), std::vector<std::wstring>{Tarsk::Rpc::WorkerEndpoint(worker->pid())});
  EXPECT_EQ(Ask(*worker, "env self"), "status 0 key 4 bases /var/lib/norva/Bases/Current/");
  // The second registration fails because the pid is already in the registered set. For the same
  // reason the environment still includes the 4-byte key.
  EXPECT_EQ(Ask(*worker, "registerex self"), "status -1 key 4 bases /var/lib/norva/Bases/Current/");

  EXPECT_EQ(Ask(*worker, "event self 1 7"), "status 0");
  EXPECT_EQ(Ask(*worker, "event self 1 8"), "status 0");
  // The peer's answer only says that its call returned, so wait for the deliveries before reading
  // the records.
  ASSERT_TRUE(sink.WaitForCount(2));
  EXPECT_EQ(sink.Reasons(), (std::vector<std::int32_t>{7, 8}));
  EXPECT_EQ(sink.Pids(), std::vector<std::int32_t>(2, worker->pid()));

  // Saves 10 bytes of 0x5A under task id 3, which has no sink: restore contexts go to the store,
  // not through the event source.
  EXPECT_EQ(Ask(*worker, "restore self 3 10"), "status 0");
  const auto saved = restore_.Saved();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(std::get<0>(saved[0]), worker->pid());
  EXPECT_EQ(std::get<1>(saved[0]), TaskId(3));
  EXPECT_EQ(std::get<2>(saved[0]), std::vector<std::uint8_t>(10, 0x5A));

  EXPECT_EQ(Ask(*worker, "unhealthy self"), "status 0");
  // The fake only records the termination, so the worker process itself is not ended by it.
  EXPECT_EQ(registry_.Terminated(), std::vector<std::int32_t>{worker->pid()});
  // The source was given the address of a local, which has to be withdrawn before the sink goes
  // out of scope.
  events_.UnregisterTaskEventSink(&sink);
}

// Every local user may reach the service's endpoint, where run-as workers
// call as their account; an ordinary user's process is still no worker,
// even one of a run-as worker's own account claiming that worker's pid.
TEST_F(WorkerConnectionTest, AnOrdinaryUserReachesTheEndpointButIsNoWorker) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a caller as another user";
  // Execute permission without read lets uid 65534 pass through the directory to the endpoint but
  // not list it.
  std::filesystem::permissions(root_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_exec);
  const std::wstring open = endpoint_ + L"_all";
  ASSERT_EQ(server_.UseEndpoint(open, rpc::EndpointKind::kFolderAllUsers), 0);
  // setpriv replaces itself with the peer program, so pid() is the peer's own pid and the commands
  // reach it directly.
  auto asNobody = [&] {
    return std::make_unique<platform::testing::ChildProcess>(
        "/usr/bin/setpriv", std::vector<std::string>{"--reuid=65534", "--regid=65534", "--clear-groups",
                                                     NORVA_WPCONN_WORKER_PEER, platform::text::ToUtf8(open)});
  };
  auto worker = asNobody();
  auto user = asNobody();
  ASSERT_GT(worker->pid(), 0);
  ASSERT_GT(user->pid(), 0);
  // Compares just the first 8 characters, "status -", which any negative status matches. A
  // negative status also shows that the call was answered by the server's own refusal.
  ASSERT_EQ(Ask(*worker, "env self").substr(0, 8), "status -") << "not yet a worker";
  registry_.AddStarted(worker->pid(), 65534);  // a run-as worker of that account
  const std::string denied = "status " + std::to_string(st::kAccessDenied);
  // Worker and user share uid 65534, so only the pid can tell them apart. The user is tried under
  // its own pid and under the worker's.
  for (const std::string& pid : {std::string("self"), std::to_string(worker->pid())}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(Ask(*user, "registerex " + pid), "status -1 key 0 bases ");
    EXPECT_EQ(Ask(*user, "event " + pid + " 1 7"), denied);
    EXPECT_EQ(Ask(*user, "restore " + pid + " 1 10"), denied);
    EXPECT_EQ(Ask(*user, "unhealthy " + pid), denied);
  }
  EXPECT_TRUE(registry_.Endpoints().empty()) << "a refused caller reached the manager";
  EXPECT_TRUE(registry_.Terminated().empty());
  EXPECT_TRUE(restore_.Saved().empty());
  // The worker of that account is served through the same endpoint.
  EXPECT_EQ(Ask(*worker, "restore self 1 10"), "status 0");
  EXPECT_EQ(restore_.Saved().size(), 1u);
}

TEST_F(WorkerConnectionTest, MalformedCallsFailAloneAndTheConnectionGoesOn) {
  using Connect = Tarsk::Rpc::IRpcBLConnectWP;
  rpc::BindingHandle b = nullptr;
  const std::wstring text = L"ncalrpc:[" + endpoint_ + L"]";
  ASSERT_EQ(rpc::BindingFromStringBinding(text.c_str(), b), 0);
  // Sends raw argument bytes past the typed call, which could not produce malformed ones, and
  // turns the exception into a status. 0 means the call went through.
  auto status_of = [&](std::uint16_t major, std::uint32_t procnum, const rpc::Bytes& args) -> platform::Status {
    try {
      rpc::detail::Invoke(b, Connect::kId, major, 0, procnum, args);
      return 0;
    } catch (const rpc::Exception& e) {
      return e.status();
    }
  };
  // A well-formed argument for the last three cases, so that the procedure number or the version
  // is what gets them refused.
  const rpc::Bytes pid = {1, 0, 0, 0};
  struct Case {
    const char* what;
    std::uint16_t major;
    std::uint32_t procnum;
    rpc::Bytes args;
    platform::Status status;
  } const cases[] = {
      {"no pid", 2, 0, {}, st::kRpcXBadStubData},
      {"bytes after the arguments", 2, 0, {1, 0, 0, 0, 9}, st::kRpcXBadStubData},
      {"endpoint count beyond the data", 2, 1, {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 'a', 0}, st::kRpcXBadStubData},
      {"event size beyond the data", 2, 4, {1, 0, 0, 0, 1, 0x20, 0, 0, 9, 0, 0, 0, 1}, st::kRpcXBadStubData},
      {"truncated runtime id", 2, 5, {1, 0, 0, 0, 1, 2, 3}, st::kRpcXBadStubData},
      {"unknown procedure", 2, 6, pid, st::kRpcProcnumOutOfRange},
      {"far procedure number", 2, 0xFFFFFFFF, pid, st::kRpcProcnumOutOfRange},
      {"another version", 1, 0, pid, st::kRpcUnknownIf},
  };
  // All cases use the same binding one after another, so one that damaged the connection would
  // also upset those behind it.
  for (const auto& c : cases) EXPECT_EQ(status_of(c.major, c.procnum, c.args), c.status) << c.what;
  // The connection still serves: this process is no worker, so it is refused.
  std::int16_t r = 0;
  // r starts at 0, so the check for -1 passes only if the call really returned a refusal.
  EXPECT_NO_THROW(r = rpc::Call<Connect::Register>(b, ::getpid(), std::wstring(L"x")));
  EXPECT_EQ(r, -1);
  rpc::BindingFree(b);
}

// The caller's uid must be the one the worker was started as.
TEST(WorkerConnectionCaller, WrongUidOrAbsentCallerIsRefused) {
  FakeRegistry registry;
  FakeRestoreStore restore;
  FakeEnvironment environment;
  WPEventSource events;
  registry.AddStarted(77, 1000);
  rpc::PeerIdentity caller;
  const rpc::PeerIdentity* current = &caller;
  // The server is called directly, without any transport. The lambda captures current by
  // reference, so later changes to caller and current take effect without building a new server.
  WorkerConnectionServer server(registry, events, restore, environment, [&] { return current; });

  caller.pid = 77;
  caller.uid = 0;  // root, but the worker was started as 1000
  Tarsk::Rpc::WPEnvironmentInfo env;
  EXPECT_EQ(server.Register(77, L"e"), -1);
  EXPECT_EQ(server.GetEnvironmentInfo(77, env), -1);
  // A refused call must leave the record at its defaults.
  EXPECT_EQ(env, Tarsk::Rpc::WPEnvironmentInfo{});
  current = nullptr;  // not inside a call
  EXPECT_EQ(server.Register(77, L"e"), -1);
  // Compared with the first refusals only the uid differs: pid 77 was refused with uid 0 and is
  // accepted with 1000.
  caller.uid = 1000;
  current = &caller;
  EXPECT_EQ(server.Register(77, L"e"), 0);
  EXPECT_EQ(server.Register(-77, L"e"), -1);
}

TEST(WorkerConnectionCaller, RefusedRegistrationStillGivesTheEnvironmentWithoutTheKey) {
  FakeRegistry registry;
  FakeRestoreStore restore;
  FakeEnvironment environment;
  WPEventSource events;
  registry.AddStarted(77, 0);
  registry.RefuseRegistrations();
  // Pid 77 with uid 0 matches the AddStarted entry, so the caller passes as a started worker and
  // the refusal below comes from the registry alone.
  const rpc::PeerIdentity caller{0, 0, 77, {}, 0};
  WorkerConnectionServer server(registry, events, restore, environment, [&] { return &caller; });
  Tarsk::Rpc::WPEnvironmentInfo env;
  // RegisterWP returns false and gives the -1, yet the folders are filled in. The key stays out
  // because the pid never entered the registered set.
  EXPECT_EQ(server.RegisterEx(77, L"norva_tarsk_wp:77", env), -1);
  EXPECT_EQ(env.basesFolder, L"/var/lib/norva/Bases/Current/");
  EXPECT_TRUE(env.settingsKey.empty());

  // While the service stops: 11, and the record is left as it was.
  environment.stopping = true;
  // A marker: resetting or refilling the record before the stopping check would change it.
  env.backupFolder = L"kept";
  EXPECT_EQ(server.GetEnvironmentInfo(77, env), Tarsk::Rpc::kStatusServiceStopping);
  EXPECT_EQ(env.backupFolder, L"kept");
}

}  // namespace
