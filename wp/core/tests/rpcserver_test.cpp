/*
 * Runs a real RpcServer over a fake worker and calls its procedures through the service's proxy,
 * all in one process. A call goes from the proxy to the server, which asks the admission callback,
 * and on to FakeWorker, whose TaskManager builds fake tasks by type number. The tests steer those
 * tasks through the probe in worker_.last and compare the statuses that come back. Starts and
 * completions take effect in the background, so a test waits for a state before it relies on it.
 * The last test checks separately how a worker decides which caller is the service.
 */
#include "wp/rpcserver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <new>
#include <stdexcept>

#include "fake_task.h"
#include "tarsk/bl/wpproxy.h"
#include "tool/error.h"
#include "wp/errors.h"
#include "wp_test_support.h"

namespace Tarsk::WP::rpcserver_test {
namespace {

using namespace std::chrono_literals;
using wptest::FakeTask;
using Control = Rpc::IRpcWPControl;
namespace rpc = platform::rpc;

constexpr std::int32_t kType = 0x7001;
constexpr std::int32_t kUnreadableSettings = 0x7002;
constexpr std::int32_t kWithStatistics = 0x7003;

class NoRestore : public RestoreContextSender {
 public:
  void SaveRestoreContext(const Uuid&, const std::vector<std::uint8_t>&) override {}
};

class Statistics : public TaskStatistics {
 public:
  void Write(Quenta::Serialization::IContainer& c) const override {
    c.Write(Quenta::Serialization::Tag{1, L"Scanned"}, std::int32_t{5});
  }
};

// FakeTask returns null statistics, which the procedure answers with -1; this one gives it
// something to serialize.
class StatisticsTask : public FakeTask {
 public:
  using FakeTask::FakeTask;
  std::shared_ptr<const TaskStatistics> GetStatistics() override { return std::make_shared<Statistics>(); }
};

// The worker as the procedures reach it.
class FakeWorker : public WorkerServices {
 public:
  // The creators are registered before the factory is moved into the manager. The first one
  // captures this, so the worker has to stay at its address while the manager can create tasks.
  FakeWorker(tpl::thread_pool& pool, EventPublisher& events, RestoreContextSender& restore) {
    TaskFactory factory;
    factory.Register(kType, [this](const TaskStartArgs&) {
      // Replaced at each kType creation, while the other two creators leave it alone.
      last = std::make_shared<FakeTask::Probe>();
      return std::make_unique<FakeTask>(last);
    });
    factory.Register(kUnreadableSettings, [](const TaskStartArgs&) -> std::unique_ptr<Task> {
      throw SettingsError(SettingsErrorCode::kInvalidData, "wp\\faketask", 1);
    });
    factory.Register(kWithStatistics, [](const TaskStartArgs&) {
      return std::make_unique<StatisticsTask>(std::make_shared<FakeTask::Probe>());
    });
    tasks =
        std::make_unique<TaskManager>(EventFilterSet{}, std::move(factory), ControllerServices{events, restore, pool});
  }
  std::int32_t ProcessId() const override { return 4321; }
  TaskManager& Tasks() override { return *tasks; }
  void ScheduleBasesReload() override { reload(); }
  void OnStateChange(std::int32_t code) override { states.push_back(code); }
  void InformEnvironmentChange(std::int32_t flags) override { environments.push_back(flags); }

  // Throws until a test puts in something else, so ScheduleBasesReload answers -1 by default.
  std::function<void()> reload = [] { throw std::runtime_error("no engine"); };
  std::unique_ptr<TaskManager> tasks;
  std::shared_ptr<FakeTask::Probe> last;
  std::vector<std::int32_t> states, environments;
};

class RpcServerTest : public ::testing::Test {
 protected:
  // The directory is set before the server is made, and the worker is registered before the server
  // listens. The proxy comes last, when there is an endpoint to reach.
  void SetUp() override {
    ::setenv("NORVA_RPC_DIR", root_.str().c_str(), 1);
    server_ = std::make_unique<RpcServer>(RpcServerSettings{}, ::getpid(), [this](const rpc::PeerIdentity& caller) {
      return admit_ && caller.pid == ::getpid();
    });
    server_->Register(worker_);
    server_->listen();
    proxy_ = BL::WPProxyImpl::Create(::getpid());
  }
  void TearDown() override {
    proxy_.reset();
    server_.reset();
  }

  // An empty container in binary form. It parses, unlike the empty bytes (status 6) and {1, 2, 3}
  // (status -1) that the status test sends.
  rpc::Bytes Settings() {
    return Quenta::Serialization::StlDTree::ToBinary(*Quenta::Serialization::StlDTree::CreateContainer());
  }
  std::int16_t Start(const Uuid& id, std::int32_t type, rpc::Bytes settings) {
    Rpc::WPStartTaskRequest r;
    r.runtimeTaskId = id;
    r.taskType = type;
    r.settings = std::move(settings);
    return proxy_->Call<Control::StartTask>(__LINE__, r);
  }
  // The status is dropped, so an unknown task would look like one in the default state of info.
  // Ask only for a task that was started.
  std::int32_t StateOf(const Uuid& id) {
    Rpc::WPTaskRuntimeInfo info;
    proxy_->Call<Control::GetTaskRuntimeInfo>(__LINE__, id, info);
    return info.state;
  }
  // Polls for at least ten seconds (10000 rounds of 1 ms) before giving up. A state that comes and
  // goes between two polls is missed, so wait for one in which the task rests.
  bool Reaches(const Uuid& id, std::int32_t state) {
    for (int i = 0; i < 10000; ++i) {
      if (StateOf(id) == state) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  platform::testing::TempDir root_{"wp-rpc"};
  tpl::thread_pool pool_{2};
  wptest::RecordingPublisher events_;
  NoRestore restore_;
  // Built from references to the three members above, so it must be declared after them; it is
  // also destroyed before them.
  FakeWorker worker_{pool_, events_, restore_};
  std::atomic<bool> admit_{true};
  std::unique_ptr<RpcServer> server_;
  std::shared_ptr<BL::WPProxyImpl> proxy_;
};

// Whatever a procedure's work raises, the service gets the procedure's
// failure status, never a fault of the call.
TEST_F(RpcServerTest, EveryKindOfErrorGivesTheFailureStatus) {
  // The last kind throws an int, which a handler for std::exception alone would let through.
  const std::pair<const char*, std::function<void()>> kinds[] = {
      {"standard error", [] { throw std::runtime_error("no engine"); }},
      {"no memory", [] { throw std::bad_alloc(); }},
      {"cancellation", [] { throw Quenta::Cancelled(); }},
      {"failed system call", [] { winapi::throw_last_error(2, 1, "wp\\engine"); }},
      {"worker error", [] { throw WorkingProcessError(WorkingProcessErrorCode::kBasesReloadFailed, "wp\\engine", 1); }},
      {"no exception class", [] { throw 7; }},
  };
  for (const auto& [kind, raise] : kinds) {
    worker_.reload = raise;
    EXPECT_EQ(proxy_->Call<Control::ScheduleBasesReload>(__LINE__), -1) << kind;
  }
}

TEST_F(RpcServerTest, ProceduresAnswerTheirStatuses) {
  const Uuid a{1, 0, 0, {}}, b{2, 0, 0, {}}, c{3, 0, 0, {}}, unknown{99, 0, 0, {}};
  EXPECT_EQ(Start(a, kType, {}), 6) << "empty settings";
  EXPECT_EQ(Start(a, kType, Settings()), 0);
  EXPECT_EQ(Start(a, kType, Settings()), 109);
  // Three refused starts of b. None may leave an entry behind, since the task list further down
  // must hold just a and c.
  EXPECT_EQ(Start(b, 16388, Settings()), 101);
  EXPECT_EQ(Start(b, kUnreadableSettings, Settings()), 111);
  EXPECT_EQ(Start(b, kType, {1, 2, 3}), -1) << "settings that are no container";
  // The start goes on after StartTask has answered, and the ResumeTask check below needs a task
  // that is really running.
  ASSERT_TRUE(Reaches(a, kTaskStateRunning));

  // Filled on purpose, so that the check for empty shows that a failing call clears the output.
  rpc::Bytes bytes{9};
  Rpc::WPTaskRuntimeInfo info;
  EXPECT_EQ(proxy_->Call<Control::GetTaskRuntimeInfo>(__LINE__, unknown, info), 102);
  EXPECT_EQ(proxy_->Call<Control::StopTask>(__LINE__, unknown), 102);
  EXPECT_EQ(proxy_->Call<Control::SuspendTask>(__LINE__, unknown), 102);
  EXPECT_EQ(proxy_->Call<Control::ReloadTaskSettings>(__LINE__, unknown, Settings()), 102);
  EXPECT_EQ(proxy_->Call<Control::DisposeTask>(__LINE__, unknown), 0);
  EXPECT_EQ(proxy_->Call<Control::GetTaskStatistics>(__LINE__, unknown, bytes), -1);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(proxy_->Call<Control::GetTaskStatistics>(__LINE__, a, bytes), -1) << "a task without statistics";
  EXPECT_EQ(proxy_->Call<Control::GetTaskResult>(__LINE__, a, bytes), -1) << "not completed";
  EXPECT_EQ(proxy_->Call<Control::ResumeTask>(__LINE__, a), -1) << "not allowed while running";
  EXPECT_EQ(proxy_->Call<Control::ScheduleBasesReload>(__LINE__), -1);

  // Restore contexts: empty, some, none kept at all.
  bytes = {9};
  EXPECT_EQ(proxy_->Call<Control::GetTaskRestoreContext>(__LINE__, a, bytes), 0);
  EXPECT_TRUE(bytes.empty());
  // This works only if last is still the probe of a. So the refused starts of kType above must not
  // have reached the creator, or {5, 6} would go into another task's probe.
  worker_.last->restore.Set({5, 6});
  EXPECT_EQ(proxy_->Call<Control::GetTaskRestoreContext>(__LINE__, a, bytes), 0);
  EXPECT_EQ(bytes, (rpc::Bytes{5, 6}));
  // Makes the task throw kNotSupported, which comes back as 108 and not as the general -1.
  worker_.last->keepsRestoreContext = false;
  EXPECT_EQ(proxy_->Call<Control::GetTaskRestoreContext>(__LINE__, a, bytes), 108);

  // Statistics and results travel in the container's binary form.
  EXPECT_EQ(Start(c, kWithStatistics, Settings()), 0);
  ASSERT_EQ(proxy_->Call<Control::GetTaskStatistics>(__LINE__, c, bytes), 0);
  std::int32_t scanned = 0;
  Quenta::Serialization::StlDTree::CreateContainer(bytes)->Read(Quenta::Serialization::Tag{1, L"Scanned"}, scanned);
  EXPECT_EQ(scanned, 5);
  // Starting c left last alone, so this completes a. The result is asked for only after the wait,
  // because before completion GetTaskResult answers -1.
  worker_.last->observer->OnTaskCompleted();
  ASSERT_TRUE(Reaches(a, kTaskStateCompleted));
  ASSERT_EQ(proxy_->Call<Control::GetTaskResult>(__LINE__, a, bytes), 0);
  std::int32_t result = 0;
  Quenta::Serialization::StlDTree::CreateContainer(bytes)->Read(Quenta::Serialization::Tag{1, L"Result"}, result);
  EXPECT_EQ(result, 7);

  std::vector<Rpc::WPTaskRuntimeInfo> all;
  ASSERT_EQ(proxy_->Call<Control::GetTasksRuntimeInfo>(__LINE__, std::int32_t{0}, all), 0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].runtimeTaskId, a);
  EXPECT_EQ(all[0].completePercent, 42);
  EXPECT_NE(all[0].stamp, 0);
  EXPECT_EQ(proxy_->Call<Control::DisposeTask>(__LINE__, a), 0);
  EXPECT_EQ(proxy_->Call<Control::DisposeTask>(__LINE__, c), 0);
  ASSERT_EQ(proxy_->Call<Control::GetTasksRuntimeInfo>(__LINE__, std::int32_t{0}, all), 0);
  EXPECT_TRUE(all.empty());

  EXPECT_EQ(proxy_->GetProcessInfo(), 4321);
  proxy_->Call<Control::NotifyStateChange>(__LINE__, std::int32_t{2});
  proxy_->Call<Control::NotifyEnvironment>(__LINE__, std::int32_t{17});
  EXPECT_EQ(worker_.states, (std::vector<std::int32_t>{2}));
  EXPECT_EQ(worker_.environments, (std::vector<std::int32_t>{17}));
}

TEST_F(RpcServerTest, OnlyTheAdmittedCallerWithPacketPrivacyIsServedOnAnOwnerOnlyEndpoint) {
  std::string path;
  ASSERT_EQ(rpc::EndpointPath(server_->endpoint(), path), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 is read and write for the owner and nothing for group
  // and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(server_->endpoint(), L"norva_tarsk_wp:" + std::to_wstring(::getpid()));

  // No authentication asked for.
  rpc::BindingHandle plain = nullptr;
  // For pid 1234 this reads ncalrpc:[norva_tarsk_wp:1234]. The caller would be admitted here, as
  // admit_ is true and the pid matches, so the missing authentication is what must cause the
  // refusal.
  const std::wstring text = L"ncalrpc:[" + server_->endpoint() + L"]";
  ASSERT_EQ(rpc::BindingFromStringBinding(text.c_str(), plain), 0);
  Rpc::WPProcessInfo info;
  try {
    rpc::Call<Control::GetProcessInfo>(plain, info);
    ADD_FAILURE() << "served without packet privacy";
  } catch (const rpc::Exception& e) {
    EXPECT_EQ(e.status(), 5);
  }
  rpc::BindingFree(plain);

  // The proxy has been connected since SetUp, so the refusal must also reach a caller that was
  // admitted earlier.
  admit_ = false;
  try {
    proxy_->GetProcessInfo();
    ADD_FAILURE() << "served a caller that was not admitted";
  } catch (const Tarsk::RpcError& e) {
    EXPECT_EQ(e.code(), 5u);
  }
}

TEST_F(RpcServerTest, ShutdownEndsTheWait) {
  // The wait blocks, so it gets a thread of its own. If Shutdown did not end it, the join would
  // hang.
  std::thread waiting([&] { server_->wait(); });
  proxy_->Shutdown();
  waiting.join();
}

TEST(ServiceCallers, TheServiceIsWhoeverServesItsEndpointAsItsUser) {
  platform::testing::TempDir root("wp-callers");
  ::setenv("NORVA_RPC_DIR", root.str().c_str(), 1);
  // Has to come before the service is made, while the directory holds no endpoint.
  EXPECT_THROW(ServiceCallers::Identify(Rpc::kServiceEndpoint), Tarsk::RpcError) << "nobody serves it";
  wptest::SmallService service(root.str());
  ASSERT_TRUE(service.ok);
  auto callers = ServiceCallers::Identify(Rpc::kServiceEndpoint);
  ASSERT_TRUE(callers);
  EXPECT_EQ(callers->uid(), ::getuid());
  rpc::PeerIdentity caller;
  caller.uid = ::getuid();
  caller.pid = ::getpid();
  EXPECT_TRUE(callers->Admit(caller));
  caller.pid = ::getpid() + 100000;
  EXPECT_FALSE(callers->Admit(caller)) << "same user, another process";
  caller.pid = ::getpid();
  caller.uid = ::getuid() + 1;
  EXPECT_FALSE(callers->Admit(caller)) << "another user";

  // A service known by an older pid: the one serving the endpoint now is it.
  ServiceCallers restarted(Rpc::kServiceEndpoint, ::getuid(), ::getpid() + 100000);
  caller.uid = ::getuid();
  EXPECT_TRUE(restarted.Admit(caller));
  // With the service gone, Admit can learn no new pid from the endpoint. The unknown pid is
  // refused, and that failed try must not wipe out the pid learned in the admitted call before it.
  service.Stop();
  caller.pid = ::getpid() + 200000;
  EXPECT_FALSE(restarted.Admit(caller));
  caller.pid = ::getpid();
  EXPECT_TRUE(restarted.Admit(caller)) << "remembered";
}

}  // namespace
}  // namespace Tarsk::WP::rpcserver_test
