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
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "norvamgr_fixture.h"
#include "platform/com.h"
#include "platform/com/remote.h"
#include "platform/engine/testing.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/testing/child_process.h"
#include "platform/testing/eventually.h"
#include "platform/testing/files.h"
#include "platform/testing/local_account.h"
#include "platform/testing/notify_socket.h"
#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/bl/testing/service_under_test.h"
#include "tarsk/blgate/gateway.h"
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
  // The tasks in the order their states came, each once for a run of states.
  std::vector<platform::Uuid> Tasks() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<platform::Uuid> out;
    for (const auto& [id, s] : states_) {
      if (out.empty() || out.back() != id) out.push_back(id);
    }
    return out;
  }

 private:
  std::mutex mu_;
  int calls_ = 0;
  std::vector<std::pair<platform::Uuid, Tarsk::TaskState>> states_;
};

// A console activates the controller and the event listener through the
// registry file, reads the product information and the tasks, runs a scan to
// its end and stops another, and receives the task states through its sink.
// From a checkout at the longest path ./run.sh takes, whose run folder
// leaves callback names no room beside it: the console's sink (its object
// layer's callback endpoint) and norvamgr's own callback from the service
// (the gateway's) are named apart from that path.
class NorvamgrFromALongCheckout : public NorvamgrService {
 protected:
  NorvamgrFromALongCheckout() : NorvamgrService(platform::testing::ServiceUnderTest::kLongestCheckout) {}
};

TEST_F(NorvamgrFromALongCheckout, AConsoleDrivesScansAndReceivesTheirEvents) {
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
  // Reported running (on a busy machine it may have ended since): then stopped.
  ASSERT_TRUE(Eventually([&] {
    const auto s = sink->States(second_id);
    return std::find(s.begin(), s.end(), Tarsk::kTaskStateRunning) != s.end();
  })) << service_.Output();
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

// With nothing serving its endpoint, activation starts the registered
// norvamgr, which serves the console; as a plain local server it ends with
// its last object.
TEST_F(NorvamgrService, ActivationStartsTheManagerWhenNothingServesIt) {
  ASSERT_EQ(RunManager({"/RegServer"}), 0);
  auto served = [] {
    platform::rpc::PeerIdentity who;
    return platform::rpc::QueryServerIdentity(L"com.norvamgr", who) == 0;
  };
  ASSERT_FALSE(served());
  com::Ref controller;
  ASSERT_EQ(com::CreateInstance(kClsidController, IController2::kIid, controller), 0);
  Variant info;
  EXPECT_EQ(com::Invoke(*controller, IController::kIid, IController::kGetProductInfo, &info), 0);
  controller.reset();
  EXPECT_TRUE(Eventually([&] { return !served(); }, std::chrono::seconds(30)));
}

// norvamgr under systemd's socket activation, with systemd-socket-activate in
// systemd's place: it makes the endpoint's listening socket (`datagram`: a
// datagram socket instead) and, at the first connection, runs norvamgr with
// it as descriptor 3, named "local" (LISTEN_FDS, LISTEN_PID, LISTEN_FDNAMES).
// It is ready when it says "Listening on" for each socket: it binds the
// endpoint's socket file before it listens, and makes the sockets one by one.
class SocketActivation : public NorvamgrService {
 protected:
  static constexpr char kActivate[] = "/usr/bin/systemd-socket-activate";
  void SetUp() override {
    if (::access(kActivate, X_OK) != 0) GTEST_SKIP() << "systemd-socket-activate is not installed";
    NorvamgrService::SetUp();
    ASSERT_EQ(platform::rpc::EndpointPath(L"com.norvamgr", path_), 0);
  }
  // With `remote_port`, also a TCP socket on 127.0.0.1 named "remote".
  // norvamgr reports to `notify` (NOTIFY_SOCKET) when one is given.
  pp::Process Activate(bool datagram, std::uint16_t remote_port = 0,
                       const platform::testing::NotifySocket* notify = nullptr) {
    std::vector<std::string> argv{kActivate, "-l", path_};
    if (remote_port) {
      argv.insert(argv.end(), {"-l", "127.0.0.1:" + std::to_string(remote_port), "--fdname=local:remote"});
    } else {
      argv.push_back("--fdname=local");
    }
    if (datagram) argv.push_back("--datagram");
    // It hands on only the variables it is told.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string var = *e;
      if (var.rfind("NORVA_", 0) == 0) env[var.substr(0, var.find('='))] = var.substr(var.find('=') + 1);
    }
    for (const auto& [name, value] : service_.environment()) {
      if (value) env[name] = *value;
    }
    if (notify) env["NOTIFY_SOCKET"] = notify->path();
    for (const auto& [name, value] : env) {
      argv.push_back("-E");
      argv.push_back(name + "=" + value);
    }
    argv.push_back("--");
    argv.push_back((service_.bin() / "norvamgr").string());
    argv.push_back("--foreground");
    pp::SpawnOptions options;
    options.environment = service_.environment();
    options.null_input = true;
    options.output_file = (root_.path() / "activated.log").string();
    pp::Process p;
    EXPECT_EQ(pp::Spawn(argv.front(), argv, options, p), 0);
    const std::size_t sockets = remote_port ? 2 : 1;
    bool ended = false;
    EXPECT_TRUE(Eventually([&] {
      ended = p.Wait(0);
      return ended || Count(ActivatorLog(), "Listening on ") >= sockets;
    })) << "the activator does not listen: " << ActivatorLog();
    EXPECT_FALSE(ended) << "the activator ended: " << ActivatorLog();
    return p;
  }
  std::string ActivatorLog() const { return platform::testing::ReadWholeFile(root_.path() / "activated.log"); }
  static std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // The endpoint's listener, as the kernel names it: the activator itself
  // from the moment it listens, norvamgr once the activator ran it (the
  // same process). Not that norvamgr runs, nor its remote listener.
  static bool Served(std::int32_t* pid = nullptr) {
    platform::rpc::PeerIdentity who;
    if (platform::rpc::QueryServerIdentity(L"com.norvamgr", who) != 0) return false;
    if (pid) *pid = who.pid;
    return true;
  }
  // A connection to the socket, which starts norvamgr.
  void Knock(int type) {
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << errno;
    if (type == SOCK_DGRAM) {
      EXPECT_EQ(::send(fd, "x", 1, 0), 1);
    }
    ::close(fd);
  }
  std::string path_;
};

// The console's activation is served on the socket norvamgr inherited, and
// the socket stays when norvamgr ends after its last object: its owner's, to
// start norvamgr again.
TEST_F(SocketActivation, TheInheritedSocketIsServedAndOutlivesTheManager) {
  ASSERT_EQ(RunManager({"/RegServer"}), 0);
  pp::Process activated = Activate(false);
  Knock(SOCK_STREAM);
  std::int32_t pid = 0;
  ASSERT_TRUE(Eventually([&] { return Served(&pid); }, std::chrono::seconds(30))) << "norvamgr does not serve";
  EXPECT_EQ(pid, activated.pid()) << "another process serves the endpoint";
  com::Ref controller;
  ASSERT_EQ(com::CreateInstance(kClsidController, IController2::kIid, controller), 0);
  Variant info;
  EXPECT_EQ(com::Invoke(*controller, IController::kIid, IController::kGetProductInfo, &info), 0);
  controller.reset();
  pp::ExitStatus status;
  ASSERT_TRUE(activated.Wait(30000, &status)) << "norvamgr stays after its last object";
  EXPECT_TRUE(status.exited && status.code == 0);
  EXPECT_TRUE(fs::is_socket(path_)) << "norvamgr removed the socket it inherited";
  EXPECT_FALSE(fs::exists(path_ + ".lock"));
}

// With the remote endpoint among the inherited sockets ("remote"), the
// remote listener serves it: a console reaches the logon through it.
TEST_F(SocketActivation, TheRemoteListenerServesTheInheritedTcpSocket) {
  std::string cert;
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(EnableRemoteAccess(cert, port));
  ASSERT_EQ(RunManager({"-Service"}), 0);
  platform::testing::NotifySocket notify((root_.path() / "notify.sock").string());
  ASSERT_TRUE(notify.bound());
  pp::Process activated = Activate(false, port, &notify);
  Knock(SOCK_STREAM);
  // Serving the local endpoint comes before the remote listener: norvamgr is
  // ready for remote consoles once it reports that it runs (READY=1).
  std::string said;
  for (std::string m = notify.Receive(60); !m.empty(); m = notify.Receive(60)) {
    said += m + "\n";
    if (m.find("READY=1") != std::string::npos) break;
  }
  ASSERT_NE(said.find("READY=1"), std::string::npos) << "norvamgr does not report that it runs: " << said
                                                     << ActivatorLog();
  ASSERT_TRUE(Served()) << "norvamgr does not serve";
  std::shared_ptr<com::Connection> connection;
  EXPECT_EQ(com::ConnectRemote("127.0.0.1", port, cert, "norva-nobody", "not it", connection), com::hr::kLogonFailure);
  activated.Signal(SIGTERM);
  EXPECT_TRUE(activated.Wait(30000));
}

// A descriptor that is not a listening stream socket is not served: norvamgr
// ends, and neither serves the endpoint nor replaces the socket file.
TEST_F(SocketActivation, AnInheritedSocketThatDoesNotListenIsRefused) {
  ASSERT_EQ(RunManager({"/RegServer"}), 0);
  pp::Process activated = Activate(true);
  struct stat before {};
  ASSERT_EQ(::lstat(path_.c_str(), &before), 0);
  Knock(SOCK_DGRAM);
  ASSERT_TRUE(activated.Wait(30000)) << "norvamgr runs on a socket it cannot serve";
  EXPECT_FALSE(Served());
  struct stat after {};
  ASSERT_EQ(::lstat(path_.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "the socket file was replaced";
}

// A local console whose sink takes an event and never answers: its call is
// abandoned at the sink's deadline and the console is disconnected, while
// another console gets the states of every scan, scan after scan. (Both are
// processes of their own.)
TEST_F(NorvamgrService, AConsoleWhoseSinkNeverAnswersIsDroppedAndHoldsUpNoOther) {
  ASSERT_EQ(RunManager({"-Service"}), 0);
  ASSERT_NO_FATAL_FAILURE(StartManager());
  platform::testing::ChildProcess hung(NORVAMGR_TEST_CLIENT, {"0", "hang"});
  ASSERT_EQ(hung.Line().substr(0, 5), "ready");
  platform::testing::ChildProcess watcher(NORVAMGR_TEST_CLIENT, {"0", "watch"});
  ASSERT_EQ(watcher.Line().substr(0, 5), "ready");
  // A watchdog ends both consoles if what the test waits for never comes;
  // it goes with the test.
  struct Watchdog {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    std::thread thread;
    ~Watchdog() {
      {
        std::lock_guard<std::mutex> lock(mu);
        finished = true;
      }
      cv.notify_all();
      thread.join();
    }
  } watchdog;
  watchdog.thread = std::thread([&] {
    std::unique_lock<std::mutex> lock(watchdog.mu);
    if (!watchdog.cv.wait_for(lock, SinkDelivery::kDeadline + std::chrono::seconds(120),
                              [&] { return watchdog.finished; })) {
      hung.Kill();
      watcher.Kill();
    }
  });

  com::Ref controller;
  ASSERT_EQ(com::CreateInstance(kClsidController, IController2::kIid, controller), 0);
  const fs::path area = root_.path() / "area";
  fs::create_directories(area);
  for (int i = 0; i < 3; ++i) pet::WriteFile(area / ("f" + std::to_string(i)), "clean");
  std::vector<std::string> scans, seen;
  for (int i = 0; i < 3; ++i) {
    const com::Bstr rtid = Prepare(*controller, area);
    ASSERT_TRUE(rtid);
    scans.push_back(platform::text::ToUtf8(*rtid));
    ASSERT_EQ(com::Invoke(*controller, IController::kIid, IController::kStartTask, rtid), 0);
    const std::string completed = scans.back() + " " + std::to_string(Tarsk::kTaskStateCompleted);
    for (std::string line = watcher.Line(); line != completed; line = watcher.Line()) {
      ASSERT_FALSE(line.empty()) << "scan " << i << ": its end never reached the other console";
      if (seen.empty() || seen.back() != line.substr(0, line.find(' '))) seen.push_back(line.substr(0, line.find(' ')));
    }
    if (seen.empty() || seen.back() != scans.back()) seen.push_back(scans.back());
  }
  EXPECT_EQ(seen, scans) << "each scan's states, one scan after the other";

  EXPECT_EQ(hung.Line(), "80010108") << "the console whose sink hangs is disconnected";
  watcher.WriteLine("done");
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

// A console whose account holds a right but may not read the reports gets a
// sink and follows the task states, without the names of who started them,
// and no detection; one that may read the reports gets both, named.
TEST_F(NorvamgrService, EventsNamingFilesReachOnlyConsolesThatReadTheReports) {
  ASSERT_EQ(RunManager({"-Service"}), 0);
  ASSERT_NO_FATAL_FAILURE(StartManager());
  const fs::path area = root_.path() / "infected";
  fs::create_directories(area);
  com::Ref controller;
  ASSERT_EQ(com::CreateInstance(kClsidController, IController2::kIid, controller), 0);
  for (const std::uint32_t rights : {0x200u, 0x280u}) {
    SCOPED_TRACE(rights);
    // Each scan finds it anew, whatever the last one did with it.
    pet::WriteFile(area / "eicar.com", "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
    std::ostringstream sddl;
    sddl << "D:(A;;0xf03fe;;;SY)(A;;0x" << std::hex << rights << std::dec << ";;;S-1-22-1-" << kNobody << ")";
    const std::string text = sddl.str();
    ASSERT_EQ(service_.Proxy().SetUserRights(std::vector<std::uint8_t>(text.begin(), text.end())), 0);
    service_.DropProxy();
    platform::testing::ChildProcess console(NORVAMGR_TEST_CLIENT, {std::to_string(kNobody), "names"});
    ASSERT_EQ(console.Line(), "ready 00000000");
    const com::Bstr rtid = Prepare(*controller, area, true);
    ASSERT_TRUE(rtid);
    ASSERT_EQ(com::Invoke(*controller, IController::kIid, IController::kStartTask, rtid), 0);
    // Each console's events come in order: the detection before the end.
    const std::string task = platform::text::ToUtf8(*rtid);
    const std::string completed = "8193 " + task + " " + std::to_string(Tarsk::kTaskStateCompleted) + " ";
    std::vector<std::string> lines;
    for (std::string line = console.Line();; line = console.Line()) {
      ASSERT_FALSE(line.empty()) << "the scan's end never reached the console";
      lines.push_back(line);
      if (line.rfind(completed, 0) == 0) break;
    }
    const bool reads = rights & 0x80;
    bool detected = false, named = false;
    for (const std::string& line : lines) {
      if (line.rfind("8194 " + task, 0) == 0) detected = true;
      if (line.rfind("8193 " + task, 0) == 0 && line.back() != ' ') named = true;
    }
    EXPECT_EQ(named, reads) << ::testing::PrintToString(lines);
    EXPECT_EQ(detected, reads) << ::testing::PrintToString(lines);
    console.WriteLine("done");
    console.Wait();
  }
}

// A console's sink, in this process: the events it is handed as the test
// console's "names" prints them, "TYPE RTID STATE USER" (STATE 0 for a
// detection).
class NamingLinesSink : public com::Unknown {
 public:
  bool Supports(const platform::Uuid& iid) const override { return iid == com::kIidUnknown || iid == IEventSink::kIid; }
  platform::HResult Invoke(const platform::Uuid&, std::int32_t method, std::vector<com::Param>& args) override {
    if (method != IEventSink::kHandleEvent || args.size() != 2) return com::hr::kMemberNotFound;
    const auto event = Tarsk::VariantToEvent(args[0].value.i4(), args[1].value);
    const auto task = std::dynamic_pointer_cast<Tarsk::Events::TaskEvent>(event);
    if (!task) return platform::hresult::kOk;
    const auto state = std::dynamic_pointer_cast<Tarsk::Events::TaskStateEvent>(event);
    std::ostringstream line;
    line << event->GetType() << " " << platform::text::UuidToString(task->runtimeTaskId) << " "
         << (state ? static_cast<int>(state->state) : 0) << " " << platform::text::ToUtf8(event->GetUserName());
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line.str());
    }
    cv_.notify_all();
    return platform::hresult::kOk;
  }
  // The next line, "" when none comes in 60 s.
  std::string Line() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return !lines_.empty(); })) return "";
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
};

// A console's sink follows its account's rights while it stays connected:
// once the access list (changed through the service) no longer lets the
// account read the reports, every scan started 2 s later reaches the sink
// without names and without its detection; once it does again, with both,
// through the same sink. Scans run one after another until one started 2 s
// after the change has ended.
class SinksFollowRights : public NorvamgrService {
 protected:
  void Allow(std::uint32_t uid, std::uint32_t rights) {
    std::ostringstream sddl;
    sddl << "D:(A;;0xf03fe;;;SY)(A;;0x" << std::hex << rights << std::dec << ";;;S-1-22-1-" << uid << ")";
    const std::string text = sddl.str();
    EXPECT_EQ(service_.Proxy().SetUserRights(std::vector<std::uint8_t>(text.begin(), text.end())), 0);
    service_.DropProxy();
  }
  // `line_of_console` gives the console's next line; `uid` is its account's.
  void Follow(std::uint32_t uid, const std::function<std::string()>& line_of_console) {
    const fs::path area = root_.path() / "infected";
    fs::create_directories(area);
    com::Ref controller;
    ASSERT_EQ(com::CreateInstance(kClsidController, IController2::kIid, controller), 0);
    struct Seen {
      bool named = false, detected = false;
    };
    // Scans until one started at `after` or later has ended; whether its
    // task states came named and its detection came.
    auto scan_after = [&](std::chrono::steady_clock::time_point after, Seen& seen) {
      for (int scans = 0;; ++scans) {
        ASSERT_LT(scans, 1000) << "no scan ended";
        pet::WriteFile(area / "eicar.com", "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
        const com::Bstr rtid = Prepare(*controller, area, true);
        ASSERT_TRUE(rtid);
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(com::Invoke(*controller, IController::kIid, IController::kStartTask, rtid), 0);
        const std::string task = platform::text::ToUtf8(*rtid);
        const std::string completed = "8193 " + task + " " + std::to_string(Tarsk::kTaskStateCompleted) + " ";
        seen = Seen{};
        for (std::string line = line_of_console();; line = line_of_console()) {
          ASSERT_FALSE(line.empty()) << "the scan's end never reached the console";
          if (line.rfind("8194 " + task, 0) == 0) seen.detected = true;
          if (line.rfind("8193 " + task, 0) == 0 && line.back() != ' ') seen.named = true;
          if (line.rfind(completed, 0) == 0) break;
        }
        if (started >= after) return;
      }
    };
    Seen seen;
    ASSERT_NO_FATAL_FAILURE(scan_after(std::chrono::steady_clock::now(), seen));
    EXPECT_TRUE(seen.named && seen.detected) << "while the account reads the reports";

    Allow(uid, 0x200);
    ASSERT_NO_FATAL_FAILURE(scan_after(std::chrono::steady_clock::now() + std::chrono::seconds(2), seen));
    EXPECT_FALSE(seen.named) << "2 s after the right to read the reports was taken away";
    EXPECT_FALSE(seen.detected) << "2 s after the right to read the reports was taken away";

    Allow(uid, 0x280);
    ASSERT_NO_FATAL_FAILURE(scan_after(std::chrono::steady_clock::now() + std::chrono::seconds(2), seen));
    EXPECT_TRUE(seen.named) << "2 s after the right to read the reports was granted";
    EXPECT_TRUE(seen.detected) << "2 s after the right to read the reports was granted";
  }
};

// A local console, in a process of its own.
TEST_F(SinksFollowRights, OfALocalConsoleWithin2s) {
  ASSERT_EQ(RunManager({"-Service"}), 0);
  ASSERT_NO_FATAL_FAILURE(StartManager());
  Allow(kNobody, 0x280);
  platform::testing::ChildProcess console(NORVAMGR_TEST_CLIENT, {std::to_string(kNobody), "names"});
  ASSERT_EQ(console.Line(), "ready 00000000");
  ASSERT_NO_FATAL_FAILURE(Follow(kNobody, [&] { return console.Line(); }));
  console.WriteLine("done");
  console.Wait();
}

// A remote console, logged on over TLS.
TEST_F(SinksFollowRights, OfARemoteConsoleWithin2s) {
  const std::string why = platform::testing::LocalAccount::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const RemoteAccount remote("mgrfol", "norvamgrf");
  const std::uint32_t uid = remote.account().uid();
  std::string cert;
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(StartRemoteManager(cert, port));
  ASSERT_NO_FATAL_FAILURE(WaitForRemoteListener(cert, port, remote.account().name()));
  Allow(uid, 0x280);
  std::shared_ptr<com::Connection> connection;
  ASSERT_EQ(com::ConnectRemote("127.0.0.1", port, cert, remote.account().name(), RemoteAccount::kPassword, connection),
            0);
  com::Ref listener;
  ASSERT_EQ(connection->CreateInstance(kClsidEventListener, IEventListener::kIid, listener), 0);
  auto sink = std::make_shared<NamingLinesSink>();
  std::uint32_t sink_id = 0;
  ASSERT_EQ(com::Invoke(*listener, IEventListener::kIid, IEventListener::kAddSink, com::Ref(sink), &sink_id), 0);
  for (const std::int32_t type : {8193, 8194}) {
    ASSERT_EQ(com::Invoke(*listener, IEventListener::kIid, IEventListener::kSubscribeEvent, type), 0);
  }
  ASSERT_NO_FATAL_FAILURE(Follow(uid, [&] { return sink->Line(); }));
}

// Registration switches: "-Service" registers the service (LocalService),
// unregistration removes the classes and the application identity, and a run
// without registration ends at once with the registry's code, saying what is
// missing and the command that registers it.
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
  const std::string said = platform::testing::ReadWholeFile(root_.path() / "register.log");
  for (const std::string& part : {registry.file().string() + " has no key " + platform::text::ToUtf8(app),
                                  "register it with \"" + (service_.bin() / "norvamgr").string() + " -Service\""}) {
    EXPECT_NE(said.find(part), std::string::npos) << part << "\n" << said;
  }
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
  ASSERT_NO_FATAL_FAILURE(WaitForRemoteListener(cert, port, account.name()));

  std::shared_ptr<com::Connection> connection;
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
