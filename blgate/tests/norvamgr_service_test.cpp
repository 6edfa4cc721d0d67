// norvamgr against the real main service: the programs staged as installed,
// norvamgr registered in the service's registry file and started; a console
// in this process (and in processes of their own) activates its classes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/testing/child_process.h"
#include "platform/testing/eventually.h"
#include "platform/testing/files.h"
#include "platform/testing/local_account.h"
#include "tarsk/bl/testing/service_under_test.h"
#include "platform/testing/temp_dir.h"
#include "norvamgr_fixture.h"
#include "platform/com.h"
#include "platform/com/remote.h"
#include "platform/engine/testing.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/blgate/interfaces.h"
#include "tarsk/blgate/module.h"
#include "tarsk/blgate/variant_pack.h"
#include "tarsk/datastruct/task_filter.h"
#include "tarsk/datastruct/variant_forms.h"
#include "tarsk/events/task_events.h"
#include "tarsk/settings/tasksettingsholder.h"
#include "test_certificate.h"

namespace {

using namespace norvamgr_testing;

// The console's event sink: keeps the task states it is handed.
class StateSink : public com::Unknown {
 public:
  bool Supports(const platform::Uuid& iid) const override { return iid == com::kIidUnknown || iid == IEventSink::kIid; }
  platform::HResult Invoke(const platform::Uuid&, std::int32_t method, std::vector<com::Param>& args) override {
    if (method != IEventSink::kHandleEvent || args.size() != 2) return com::hr::kMemberNotFound;
    auto event = Tarsk::VariantToEvent(args[0].value.i4(), args[1].value);
    auto state = std::dynamic_pointer_cast<Tarsk::Events::TaskStateEvent>(event);
    std::lock_guard<std::mutex> lock(mu_);
    ++calls_;
    if (state) states_.emplace_back(state->runtimeTaskId, state->state);
    return platform::hresult::kOk;
  }
  std::vector<Tarsk::TaskState> States(const platform::Uuid& rtid) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Tarsk::TaskState> out;
    for (const auto& [id, s] : states_) {
      if (id == rtid) out.push_back(s);
    }
    return out;
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  int calls_ = 0;
  std::vector<std::pair<platform::Uuid, Tarsk::TaskState>> states_;
};

// A console activates the controller and the event listener through the
// registry file, reads the product information and the tasks, runs a scan to
// its end and stops another, and receives the task states through its sink.
TEST_F(NorvamgrService, AConsoleDrivesScansAndReceivesTheirEvents) {
  ASSERT_EQ(RunManager({"/RegServer"}), 0);
  std::wstring program;
  ASSERT_EQ(com::LookupLocalServer(kClsidController, program), 0);
  EXPECT_EQ(program, platform::text::FromUtf8((service_.bin() / "norvamgr").string()));
  ASSERT_NO_FATAL_FAILURE(StartManager());

  com::Ref controller, as_v1, listener;
  ASSERT_EQ(com::CreateInstance(kClsidController, IController2::kIid, controller), 0);
  EXPECT_TRUE(controller->Supports(IController::kIid));
  ASSERT_EQ(com::CreateInstance(kClsidEventListener, IEventListener::kIid, listener), 0);

  Variant info;
  ASSERT_EQ(com::Invoke(*controller, IController::kIid, IController::kGetProductInfo, &info), 0);
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(Tarsk::VariantToBytes(info, bytes));
  EXPECT_FALSE(bytes.empty());

  Variant filter, tasks;
  ASSERT_TRUE(Tarsk::WriteToVariant(Tarsk::TaskFilter{}, filter));
  ASSERT_EQ(com::Invoke(*controller, IController::kIid, IController::kGetTasksInfo, filter, &tasks), 0);
  Tarsk::TaskInfoList list;
  ASSERT_TRUE(Tarsk::ReadFromVariant(tasks, list));
  EXPECT_FALSE(list.empty());
  // A filter that is no task filter is refused before anything is sent.
  EXPECT_EQ(com::Invoke(*controller, IController::kIid, IController::kGetTasksInfo, Variant::I4(3), &tasks),
            platform::hresult::kInvalidArg);

  auto sink = std::make_shared<StateSink>();
  std::uint32_t sink_id = 0;
  ASSERT_EQ(com::Invoke(*listener, IEventListener::kIid, IEventListener::kAddSink, com::Ref(sink), &sink_id), 0);
  EXPECT_NE(sink_id, 0u);
  Variant types;
  ASSERT_TRUE(Tarsk::LongsToVariant({Tarsk::Events::TaskStateEvent::kType}, types));
  ASSERT_EQ(com::Invoke(*listener, IEventListener::kIid, IEventListener::kSubscribeMultipleEvents, types), 0);
  EXPECT_EQ(com::Invoke(*listener, IEventListener::kIid, IEventListener::kSubscribeMultipleEvents, Variant::I4(1)),
            platform::hresult::kInvalidArg);

  // A scan that runs to its end.
  const fs::path area = root_.path() / "area";
  fs::create_directories(area);
  for (int i = 0; i < 3; ++i) pet::WriteFile(area / ("f" + std::to_string(i)), "clean");
  const com::Bstr rtid = Prepare(*controller, area);
  ASSERT_TRUE(rtid);
  platform::Uuid id;
  ASSERT_TRUE(platform::text::UuidFromString(*rtid, id));
  Variant runtime;
  ASSERT_EQ(com::Invoke(*controller, IController::kIid, IController::kGetTaskRuntimeInfo, rtid, &runtime), 0);
  Tarsk::TaskRuntimeInfo prepared;
  ASSERT_TRUE(Tarsk::ReadFromVariant(runtime, prepared));
  EXPECT_EQ(prepared.CurrentState, Tarsk::kTaskStatePreparedToStart);
  ASSERT_EQ(com::Invoke(*controller, IController::kIid, IController::kStartTask, rtid), 0);
  EXPECT_TRUE(Eventually(
      [&] {
        const auto s = sink->States(id);
        return !s.empty() && s.back() == Tarsk::kTaskStateCompleted;
      },
      std::chrono::seconds(60)))
      << service_.Output();

  // A scan that is stopped: a big tree scanned by one thread.
  const fs::path big = root_.path() / "big";
  fs::create_directories(big);
  for (int i = 0; i < 3000; ++i) pet::WriteFile(big / ("f" + std::to_string(i)), std::string(4096, 'x'));
  const com::Bstr second = Prepare(*controller, big);
  ASSERT_TRUE(second);
  platform::Uuid second_id;
  ASSERT_TRUE(platform::text::UuidFromString(*second, second_id));
  ASSERT_EQ(com::Invoke(*controller, IController::kIid, IController::kStartTask, second), 0);
  ASSERT_TRUE(Eventually([&] {
    const auto s = sink->States(second_id);
    return !s.empty() && s.back() == Tarsk::kTaskStateRunning;
  }));
  ASSERT_EQ(com::Invoke(*controller, IController::kIid, IController::kStopTask, second), 0);
  EXPECT_TRUE(Eventually(
      [&] {
        const auto s = sink->States(second_id);
        return !s.empty() && (s.back() == Tarsk::kTaskStateStopped || s.back() == Tarsk::kTaskStateCompleted);
      },
      std::chrono::seconds(60)));

  // Ids: a braced id is sent as the nil id by the lenient methods (the
  // service's status comes back), refused by the strict ones.
  const com::Bstr braced = L"{" + *rtid + L"}";
  const platform::HResult start_braced = com::Invoke(*controller, IController::kIid, IController::kStartTask, braced);
  EXPECT_EQ(static_cast<std::uint32_t>(start_braced) & 0xFFFF0000u, 0x80040000u) << std::hex << start_braced;
  Variant task;
  EXPECT_EQ(com::Invoke(*controller, IController::kIid, IController::kGetTaskInfoByRuntimeId, braced, &task),
            platform::hresult::kInvalidArg);
  EXPECT_EQ(com::Invoke(*controller, IController::kIid, IController::kGetTaskInfoByRuntimeId, com::Bstr(), &task),
            platform::hresult::kInvalidArg);

  // After the sink is removed nothing more reaches it.
  ASSERT_EQ(com::Invoke(*listener, IEventListener::kIid, IEventListener::kRemoveSink, sink_id), 0);
  const int calls = sink->calls();
  const com::Bstr third = Prepare(*controller, area);
  ASSERT_EQ(com::Invoke(*controller, IController::kIid, IController::kStartTask, third), 0);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(sink->calls(), calls);
}

// A console without rights gets the service's refusal (9) as 0x80040009;
// a console that goes away without releasing its objects has them run down,
// and norvamgr, run as a plain local server, ends with its last object.
TEST_F(NorvamgrService, RightsAreTheCallersAndObjectsGoWithTheirClient) {
  ASSERT_EQ(RunManager({"-regserver"}), 0);
  ASSERT_NO_FATAL_FAILURE(StartManager());
  {
    platform::testing::ChildProcess client(NORVAMGR_TEST_CLIENT, {std::to_string(kNobody), "tasks"});
    EXPECT_EQ(client.Line(), "80040009");
    client.Wait();
  }
  // The last client went: the plain local server has ended.
  pp::ExitStatus status;
  EXPECT_TRUE(manager_.Wait(20000, &status));
  manager_ = pp::Process();

  ASSERT_NO_FATAL_FAILURE(StartManager());
  {
    platform::testing::ChildProcess client(NORVAMGR_TEST_CLIENT, {"0", "abandon"});
    EXPECT_EQ(client.Line().substr(0, 5), "ready");
    client.WriteLine("go");
    client.Wait();
  }
  // Its controller, listener and sink were run down: nothing is left, and so
  // the server ends.
  EXPECT_TRUE(manager_.Wait(20000, &status));
  manager_ = pp::Process();
}

// An account without rights gets no event sink, also while the main service
// is down and so cannot say what the account may read.
TEST_F(NorvamgrService, AnEventSinkNeedsRightsTheServiceConfirms) {
  ASSERT_EQ(RunManager({"-Service"}), 0);
  ASSERT_NO_FATAL_FAILURE(StartManager());
  {
    platform::testing::ChildProcess client(NORVAMGR_TEST_CLIENT, {std::to_string(kNobody), "sink"});
    EXPECT_EQ(client.Line(), "80070005");
    client.Wait();
  }
  service_.Stop();
  {
    platform::testing::ChildProcess client(NORVAMGR_TEST_CLIENT, {std::to_string(kNobody), "sink"});
    EXPECT_EQ(client.Line(), "8004001e") << "no right known, no sink";
    client.Wait();
  }
}

// Registration switches: "-Service" registers the service (LocalService),
// unregistration removes the classes and the application identity, and a run
// without registration ends at once with the registry's code.
TEST_F(NorvamgrService, RegistrationSwitches) {
  namespace reg = platform::registry;
  const std::wstring app = std::wstring(reg::kClassesRoot) + L"\\AppID\\" + com::BracedUuid(kAppId);
  reg::Registry registry(service_.config());
  ASSERT_EQ(RunManager({"/SERVICE"}), 0);
  std::wstring value;
  EXPECT_TRUE(registry.GetString(app, L"LocalService", value));
  EXPECT_EQ(value, L"norvamgr");
  EXPECT_TRUE(registry.GetString(app, L"", value));
  EXPECT_EQ(value, L"blgate");
  ASSERT_EQ(RunManager({"/RegServer"}), 0);
  EXPECT_FALSE(registry.GetString(app, L"LocalService", value));
  ASSERT_EQ(RunManager({"-UnregServer"}), 0);
  EXPECT_FALSE(registry.KeyExists(app));
  std::wstring program;
  EXPECT_EQ(com::LookupLocalServer(kClsidController, program), com::hr::kClassNotRegistered);
  EXPECT_EQ(RunManager({}), 2);
}

// A console on "another machine": TLS on 127.0.0.1 with a certificate made
// here, a logon with an account made here. Without the administrators'
// group the account is refused what needs rights; with it, it drives a scan
// and receives its states through its sink over the same connection.
TEST_F(NorvamgrService, ARemoteConsoleLogsOnAndDrivesAScan) {
  const std::string why = platform::testing::LocalAccount::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string password = RemoteAccount::kPassword;
  const RemoteAccount remote("mgr", "norvamgrt");
  const auto& account = remote.account();
  ASSERT_TRUE(service_.SetAdministratorsGroup(remote.group()));
  service_.Stop();
  ASSERT_TRUE(service_.Start("service2.log"));

  std::string cert;
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(StartRemoteManager(cert, port));

  std::shared_ptr<com::Connection> connection;
  ASSERT_TRUE(Eventually([&] {
    return com::ConnectRemote("127.0.0.1", port, cert, account.name(), "not it", connection) == com::hr::kLogonFailure;
  })) << "the remote listener does not answer";
  ASSERT_EQ(com::ConnectRemote("127.0.0.1", port, cert, account.name(), password, connection), 0);
  com::Ref controller;
  ASSERT_EQ(connection->CreateInstance(kClsidController, IController2::kIid, controller), 0);
  Variant info, filter, tasks;
  EXPECT_EQ(com::Invoke(*controller, IController::kIid, IController::kGetProductInfo, &info), 0);
  ASSERT_TRUE(Tarsk::WriteToVariant(Tarsk::TaskFilter{}, filter));
  EXPECT_EQ(com::Invoke(*controller, IController::kIid, IController::kGetTasksInfo, filter, &tasks),
            FromServiceStatus(9));
  controller.reset();
  connection.reset();

  // In the administrators' group (taken at the next logon).
  remote.Join();
  ASSERT_EQ(com::ConnectRemote("127.0.0.1", port, cert, account.name(), password, connection), 0);
  com::Ref listener;
  ASSERT_EQ(connection->CreateInstance(kClsidController, IController2::kIid, controller), 0);
  ASSERT_EQ(connection->CreateInstance(kClsidEventListener, IEventListener::kIid, listener), 0);
  ASSERT_EQ(com::Invoke(*controller, IController::kIid, IController::kGetTasksInfo, filter, &tasks), 0);
  Tarsk::TaskInfoList list;
  ASSERT_TRUE(Tarsk::ReadFromVariant(tasks, list));
  EXPECT_FALSE(list.empty());

  auto sink = std::make_shared<StateSink>();
  std::uint32_t sink_id = 0;
  ASSERT_EQ(com::Invoke(*listener, IEventListener::kIid, IEventListener::kAddSink, com::Ref(sink), &sink_id), 0);
  ASSERT_EQ(com::Invoke(*listener, IEventListener::kIid, IEventListener::kSubscribeEvent,
                        std::int32_t{Tarsk::Events::TaskStateEvent::kType}),
            0);
  const fs::path area = root_.path() / "remote-area";
  fs::create_directories(area);
  ::chmod(area.c_str(), 0755);
  pet::WriteFile(area / "f", "clean");
  const com::Bstr rtid = Prepare(*controller, area);
  ASSERT_TRUE(rtid);
  platform::Uuid id;
  ASSERT_TRUE(platform::text::UuidFromString(*rtid, id));
  ASSERT_EQ(com::Invoke(*controller, IController::kIid, IController::kStartTask, rtid), 0);
  EXPECT_TRUE(Eventually(
      [&] {
        const auto s = sink->States(id);
        return !s.empty() && s.back() == Tarsk::kTaskStateCompleted;
      },
      std::chrono::seconds(60)))
      << service_.Output();
}

}  // namespace
