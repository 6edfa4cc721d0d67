// The whole road of a script: the script host runs a file through the
// JScript class, which the interceptor's registration gives to the
// interceptor; the interceptor asks the real dispatcher norvascd, which asks
// the checker of the script-checking task in a worker of the real service.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/script_dispatcher.h"
#include "platform/testing/eventually.h"
#include "platform/testing/name_holder.h"
#include "tarsk/bl/testing/service_under_test.h"
#include "platform/testing/temp_dir.h"
#include "platform/engine/testing.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "platform/rpc/frame.h"
#include "platform/rpc/runtime.h"
#include "platform/rpc/wire.h"
#include "platform/text.h"
#include "smtp_test_server.h"
#include "tarsk/datastruct/app_settings_section.h"
#include "tarsk/reporting/task_report.h"

namespace {

namespace fs = std::filesystem;
namespace pp = platform::process;

using Outcome = platform::testing::ServiceUnderTest::Outcome;

std::string ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ScriptRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Prepare());
    fs::permissions(root_.path(), fs::perms(0755));
    fs::permissions(service_.bin(), fs::perms(0755));
    for (const char* program : {NORVASRV, NORVAWP, NORVACLI, NORVASCM, NORVASCD}) ASSERT_TRUE(service_.Stage(program));
    platform::engine::testing::TestBases bases(service_.data() / "Bases" / "Current");
    bases.AddBodySignature("script", "Norva.Test.Script", marker_);
    ASSERT_TRUE(service_.SetAdministratorsGroup(group_));
    service_.environment()["LANG"] = "C.UTF-8";
    service_.environment()["NORVA_SCRIPT_ENGINE_DIR"] = fs::path(JSCRIPT_MODULE).parent_path().string();
    ASSERT_TRUE(service_.Start("service.log"));
  }
  void TearDown() override {
    service_.Stop();
    if (launched_ > 0) {
      // The dispatcher a script host started: not a child of the test.
      ::kill(launched_, SIGCONT);
      ::kill(launched_, SIGTERM);
      platform::testing::Eventually([&] { return ::kill(launched_, 0) != 0; }, std::chrono::seconds(30));
    }
    if (dispatcher_) {
      dispatcher_.Signal(SIGTERM);
      dispatcher_.Wait(30000);
    }
    // A group already gone is no failure of the test.
    [[maybe_unused]] const int removed =
        std::system(("groupdel " + platform::text::ToUtf8(group_) + " 2>/dev/null").c_str());
  }

  Outcome Run(const std::vector<std::string>& argv) { return service_.RunBeside(argv); }

  // norvascd registered as a service in the service's registry and started
  // as its unit starts it.
  void StartDispatcher() {
    const std::string program = (service_.bin() / "norvascd").string();
    ASSERT_EQ(Run({program, "-Service"}).code, 0);
    pp::SpawnOptions options;
    options.environment = service_.environment();
    options.null_input = true;
    options.output_file = (root_.path() / "norvascd.out").string();
    ASSERT_EQ(pp::Spawn(program, {program, "--foreground"}, options, dispatcher_), 0);
    ASSERT_TRUE(platform::testing::Eventually([] {
      platform::rpc::PeerIdentity who;
      return platform::rpc::QueryServerIdentity(L"com.norvascd", who) == 0;
    })) << ReadWholeFile(root_.path() / "norvascd.out");
  }

  // The dispatcher, the engine and the interceptor over it registered, and
  // the script-checking task started: returns once its checker has
  // registered (the dispatcher says it is ready).
  void StartChecking() {
    ASSERT_NO_FATAL_FAILURE(StartDispatcher());
    ASSERT_EQ(Run({NORVAREGSVR, JSCRIPT_MODULE}).code, 0);
    ASSERT_EQ(Run({NORVAREGSVR, NORVASCR_MODULE}).code, 0);
    const Outcome o = Run({(service_.bin() / "norvacli").string(), "TASK", "script-checker", "/START"});
    ASSERT_EQ(o.code, 0) << o.out << o.err << service_.Output();
    for (const auto& [name, value] : service_.environment()) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
    }
    ASSERT_NO_FATAL_FAILURE(WaitForTheChecker(std::chrono::seconds(20)));
  }

  // Returns once the dispatcher that serves says a checker has registered.
  void WaitForTheChecker(std::chrono::seconds limit) {
    std::unique_ptr<Tarsk::Rpc::ScriptDispatcherClient> client;
    ASSERT_EQ(Tarsk::Rpc::ScriptDispatcherClient::Create(client), 0);
    ASSERT_TRUE(platform::testing::Eventually(
        [&] {
          std::int16_t ready = 0;
          return client->IsReady(ready) == 0 && ready == -1;
        },
        limit))
        << service_.Output();
  }

  std::vector<std::int32_t> ScriptEventsReported(const std::wstring& url) {
    std::vector<std::int32_t> events;
    const std::wstring reports = platform::text::FromUtf8((service_.data() / "Reports").string() + "/");
    for (auto runs = Tarsk::Rpt::QueryTaskRecords(reports + Tarsk::Rpt::kTaskReportFileName, L"", 0, -1);
         !runs->IsEof(); runs->Next()) {
      Tarsk::Rpt::TaskRecord run;
      runs->Read(run);
      if (run.type != 4098) continue;
      for (auto rows = Tarsk::Rpt::QueryDetailRecords(reports + run.rtid, L"", 0, -1); !rows->IsEof(); rows->Next()) {
        Tarsk::Rpt::TaskDetailRecord row;
        rows->Read(row);
        if (row.objname == url) events.push_back(row.evttype);
      }
    }
    return events;
  }

  // Lets every user read the registry file (the classes), as the package
  // installs it.
  void LetUsersReadTheClasses() {
    for (const auto& entry : fs::recursive_directory_iterator(service_.config())) {
      if (entry.is_directory()) ::chmod(entry.path().c_str(), 0755);
      if (entry.is_regular_file()) ::chmod(entry.path().c_str(), 0644);
    }
    ::chmod(service_.config().c_str(), 0755);
  }

  // The script host run on `script` as `uid` (this test's own account when
  // none), ended when it runs longer than `limit_ms`; `took` is how long it ran.
  Outcome RunHost(std::optional<std::uint32_t> uid, const fs::path& script, std::uint32_t limit_ms = 180000,
                  std::chrono::milliseconds* took = nullptr) {
    Outcome o;
    pp::SpawnOptions options;
    options.environment = service_.environment();
    options.null_input = true;
    if (uid) options.account = pp::Account{*uid, *uid, {}};
    const fs::path out = root_.path() / "host.out", err = root_.path() / "host.err";
    const platform::UniqueFd out_fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    const platform::UniqueFd err_fd(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    options.output_fd = out_fd.get();
    options.error_fd = err_fd.get();
    const auto start = std::chrono::steady_clock::now();
    pp::Process host;
    if (pp::Spawn(NORVAWSH, {NORVAWSH, script.string()}, options, host) != 0) return o;
    pp::ExitStatus status;
    if (host.Wait(limit_ms, &status) && status.exited) {
      o.code = status.code;
    } else {
      host.Signal(SIGKILL);
      host.Wait(10000);
    }
    if (took) *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    o.out = ReadWholeFile(out);
    o.err = ReadWholeFile(err);
    return o;
  }

  fs::path Script(const std::string& name, const std::string& text) {
    const fs::path path = root_.path() / name;
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms(0644));
    return path;
  }

  platform::testing::TempDir root_{"scriptroad"};
  platform::testing::ServiceUnderTest service_{root_.path()};
  std::wstring group_ = L"norvasr" + std::to_wstring(::getpid());
  std::string marker_ = "norva-script-marker-" + std::to_string(::getpid());
  pp::Process dispatcher_;
  pid_t launched_ = -1;
};

TEST_F(ScriptRoad, AScriptWithTheSignatureIsBlockedAndReportedAndACleanOneRuns) {
  ASSERT_NO_FATAL_FAILURE(StartChecking());
  const std::string cli = (service_.bin() / "norvacli").string();
  Outcome o;

  // Each blocked script is mailed, naming the detection that blocked it.
  platform::testing::SmtpTestServer smtp;
  if (smtp.Available()) {
    ASSERT_EQ(service_.Proxy().SetAppSettings(Tarsk::kNotificationSettingsSection,
                                              platform::testing::MailEventsTo(smtp.Port(), 8214)),
              0);
  }

  const fs::path evil = Script("evil.js", "WScript.Echo('before');\nvar s = '" + marker_ + "';\nWScript.Echo(s);\n");
  o = Run({NORVAWSH, evil.string()});
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("evil.js(1, 1) Execution of the Script blocked: Virus found"), std::string::npos) << o.err;

  const fs::path clean = Script("clean.js", "WScript.Echo('clean', 6 * 7);\n");
  o = Run({NORVAWSH, clean.string()});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(o.out, "clean 42\n");

  // Scripts too large for a request are checked all the same, to their end.
  const std::string padding = "// " + std::string(20u << 20, 'x') + "\n";
  const fs::path large_evil =
      Script("large-evil.js", "WScript.Echo('before');\n" + padding + "var s = '" + marker_ + "';\nWScript.Echo(s);\n");
  o = Run({NORVAWSH, large_evil.string()});
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("large-evil.js(1, 1) Execution of the Script blocked: Virus found"), std::string::npos) << o.err;
  const fs::path large_clean = Script("large-clean.js", padding + "WScript.Echo('large', 6 * 7);\n");
  o = Run({NORVAWSH, large_clean.string()});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(o.out, "large 42\n");

  // The task's report: the script blocked (8214), the other allowed (8213).
  using Events = std::vector<std::int32_t>;
  EXPECT_TRUE(platform::testing::Eventually(
      [&] { return ScriptEventsReported(platform::text::FromUtf8(evil.string())) == Events{8214}; },
      std::chrono::seconds(20)))
      << service_.Output();
  EXPECT_TRUE(platform::testing::Eventually(
      [&] { return ScriptEventsReported(platform::text::FromUtf8(clean.string())) == Events{8213}; },
      std::chrono::seconds(20)));
  EXPECT_TRUE(platform::testing::Eventually(
      [&] { return ScriptEventsReported(platform::text::FromUtf8(large_evil.string())) == Events{8214}; },
      std::chrono::seconds(20)));
  EXPECT_TRUE(platform::testing::Eventually(
      [&] { return ScriptEventsReported(platform::text::FromUtf8(large_clean.string())) == Events{8213}; },
      std::chrono::seconds(20)));

  if (smtp.Available()) {
    const auto mails = smtp.WaitForMessages(2, std::chrono::seconds(30));
    ASSERT_EQ(mails.size(), 2u) << service_.Output();
    for (const auto& script : {evil, large_evil}) {
      const std::string line = "Norva.Test.Script found in " + script.string() + " ";
      EXPECT_EQ(std::count_if(mails.begin(), mails.end(),
                              [&](const auto& mail) {
                                return platform::testing::SmtpTestServer::Subject(mail) ==
                                           "Script blocked: Norva.Test.Script" &&
                                       platform::testing::SmtpTestServer::Body(mail).find(line) != std::string::npos;
                              }),
                1)
          << script;
    }
  } else {
    std::cout << "mail not checked: " << smtp.Why() << "\n";
  }

  o = Run({cli, "TASK", "script-checker", "/STOP"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
}

// A process of an account without product rights that holds what the
// dispatcher's budget for calls grants that account: on a connection of its
// own it sends the header of a request that announces `announced` bytes and
// then only a few of them, and does so again on a new connection as soon as
// the dispatcher closes the old one (its frame time-out). It makes only
// system calls on bytes made before the fork.
class BudgetHolder {
 public:
  BudgetHolder(const std::string& socket, std::uint32_t uid, std::uint32_t announced) {
    namespace rpc = platform::rpc;
    rpc::BindBody body;
    body.association = platform::Uuid::Create();
    body.authn_level = rpc::authn::kLevelNone;
    rpc::Writer bind;
    rpc::Encode(bind, body);
    const auto bind_head = rpc::EncodeFrameHeader(rpc::FrameType::kBind, static_cast<std::uint32_t>(bind.buf().size()), 0);
    std::vector<std::uint8_t> hello(bind_head.begin(), bind_head.end());
    hello.insert(hello.end(), bind.buf().begin(), bind.buf().end());
    const auto request_head = rpc::EncodeFrameHeader(rpc::FrameType::kRequest, announced, 1);
    std::vector<std::uint8_t> request(request_head.begin(), request_head.end());
    request.resize(request.size() + 8, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    int sent[2] = {-1, -1};
    if (::pipe(sent) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(sent[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
      for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        std::uint8_t ack[64];
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size()) &&
            ::recv(fd, ack, sizeof ack, 0) > 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
          if (sent[1] >= 0) {
            ::close(sent[1]);  // the first hold is sent
            sent[1] = -1;
          }
          pollfd p{fd, POLLIN, 0};
          while (::poll(&p, 1, -1) <= 0 || ::recv(fd, ack, sizeof ack, 0) > 0) {
          }
        } else {
          ::usleep(20000);
        }
        ::close(fd);
      }
    }
    ::close(sent[1]);
    char byte = 0;
    // The pipe closes at the first request sent, or at the child's end.
    holding_ = pid_ > 0 && ::read(sent[0], &byte, 1) == 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0;
    ::close(sent[0]);
  }
  ~BudgetHolder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  BudgetHolder(const BudgetHolder&) = delete;
  BudgetHolder& operator=(const BudgetHolder&) = delete;
  // Whether its first request has gone out.
  bool holding() const { return holding_; }

 private:
  pid_t pid_ = -1;
  bool holding_ = false;
};

// Accounts without product rights hold the dispatcher's whole budget for
// calls (a small one, as NORVA_CALL_MEMORY_MIB sets it, each holding its
// account's share). The script host of another such user is then refused,
// or reaches a dispatcher that checks: either way a script with the
// signature is blocked, never run as if no dispatcher were there. It runs
// only when no dispatcher is there (stopped, and not one this user can
// start).
TEST_F(ScriptRoad, AScriptIsBlockedWhileOthersHoldTheDispatcherFullAndRunsOnlyWithNoDispatcher) {
  constexpr std::uint32_t kBudgetMib = 4;
  constexpr std::uint32_t kUser = 65534;
  service_.environment()["NORVA_CALL_MEMORY_MIB"] = std::to_string(kBudgetMib);
  ASSERT_NO_FATAL_FAILURE(StartChecking());
  // The user reads the registry file (the classes) and reaches the endpoint.
  LetUsersReadTheClasses();
  const fs::path evil = Script("held.js", "WScript.Echo('before');\nvar s = '" + marker_ + "';\nWScript.Echo(s);\n");
  auto run_as_user = [&] { return RunHost(kUser, evil); };
  auto expect_blocked = [](const Outcome& o, const std::string& when) {
    EXPECT_EQ(o.code, 1) << when << ": " << o.out << o.err;
    EXPECT_EQ(o.out, "") << when;
    EXPECT_NE(o.err.find("Execution of the Script blocked"), std::string::npos) << when << ": " << o.err;
  };
  const Outcome checked = run_as_user();
  expect_blocked(checked, "before the hold");
  EXPECT_NE(checked.err.find("Virus found"), std::string::npos) << checked.err;
  {
    std::string socket;
    ASSERT_EQ(platform::rpc::EndpointPath(L"com.norvascd", socket), 0);
    std::vector<std::unique_ptr<BudgetHolder>> holders;
    for (std::uint32_t account = 0; account < 4; ++account) {
      holders.push_back(std::make_unique<BudgetHolder>(socket, 65500 + account, (kBudgetMib << 20) / 2));
      ASSERT_TRUE(holders.back()->holding()) << "holder " << account;
    }
    for (int i = 0; i < 5; ++i) expect_blocked(run_as_user(), "while held, run " + std::to_string(i + 1));
  }
  expect_blocked(run_as_user(), "after the hold");
  // No dispatcher (stopped and its class removed, so that nothing starts it
  // again): checking is off and the script runs.
  dispatcher_.Signal(SIGTERM);
  ASSERT_TRUE(dispatcher_.Wait(30000));
  dispatcher_ = pp::Process();
  ASSERT_EQ(Run({(service_.bin() / "norvascd").string(), "/UnregServer"}).code, 0);
  const Outcome unchecked = run_as_user();
  EXPECT_EQ(unchecked.code, 0) << unchecked.out << unchecked.err;
  EXPECT_EQ(unchecked.out, "before\n" + marker_ + "\n");
}

// While the dispatcher is stopped, another account holds its abstract name
// (anyone may take a free one). The script hosts of root and of a user send
// that account nothing: root's starts the registered dispatcher, whose socket
// then serves both, and the script with the signature is blocked. A
// dispatcher that takes connections but answers none keeps no host waiting:
// the script could not be checked, and is blocked.
TEST_F(ScriptRoad, AHeldDispatcherNameIsNoDispatcherAndASilentDispatcherBlocksInTime) {
  if (::geteuid() != 0) GTEST_SKIP() << "the hosts and the holder run as other accounts";
  constexpr std::uint32_t kHolder = 65533, kUser = 65534;
  ASSERT_NO_FATAL_FAILURE(StartChecking());
  LetUsersReadTheClasses();
  const fs::path evil = Script("named.js", "WScript.Echo('before');\nvar s = '" + marker_ + "';\nWScript.Echo(s);\n");
  auto blocked = [](const Outcome& o, const char* why) {
    return o.code == 1 && o.out.empty() && o.err.find(std::string("Execution of the Script blocked: ") + why) !=
                                               std::string::npos;
  };
  dispatcher_.Signal(SIGTERM);
  ASSERT_TRUE(dispatcher_.Wait(30000));
  dispatcher_ = pp::Process();
  std::string address;
  ASSERT_EQ(platform::rpc::AbstractAddress(L"com.norvascd", address), 0);
  platform::testing::AbstractNameHolder holder(address, kHolder);
  ASSERT_TRUE(holder.holding());

  // Root's host finds no dispatcher of root and starts the registered one
  // (the checker registers with it a moment later; until then it has none).
  const Outcome first = RunHost(std::nullopt, evil, 90000);
  EXPECT_EQ(holder.Sent(), 0u) << first.out << first.err;
  platform::rpc::PeerIdentity started;
  ASSERT_EQ(platform::rpc::QueryServerIdentity(L"com.norvascd", started), 0) << first.err;
  EXPECT_EQ(started.uid, 0u);
  launched_ = started.pid;
  ASSERT_NO_FATAL_FAILURE(WaitForTheChecker(std::chrono::seconds(60)));

  struct Host {
    const char* who;
    std::optional<std::uint32_t> uid;
  };
  const Host hosts[] = {{"root", std::nullopt}, {"a user", kUser}};
  for (const Host& h : hosts) {
    const Outcome o = RunHost(h.uid, evil, 90000);
    EXPECT_TRUE(blocked(o, "Virus found")) << h.who << ": " << o.code << " " << o.out << o.err;
  }
  EXPECT_EQ(holder.Sent(), 0u) << "the holder of the name was sent a request";

  // The dispatcher stops answering: its listener still takes connections.
  ASSERT_EQ(::kill(launched_, SIGSTOP), 0);
  for (const Host& h : hosts) {
    std::chrono::milliseconds took{};
    const Outcome o = RunHost(h.uid, evil, 90000, &took);
    EXPECT_TRUE(blocked(o, "The script could not be checked")) << h.who << ": " << o.code << " " << o.out << o.err;
    EXPECT_LT(took, std::chrono::seconds(60)) << h.who;
  }
  ::kill(launched_, SIGCONT);
  EXPECT_EQ(holder.Sent(), 0u);
}

// The dispatcher stops (or ends) while checking is on. Root's script host
// finds none and starts the registered one by activation; that dispatcher
// has not yet heard from the checker, which registers again a moment later:
// the script is blocked all the same, the one that started it included,
// every time. With checking off (the task stopped, its checker gone from the
// dispatcher) a dispatcher started the same way has no checker to wait for
// (its log says when it waits), and the script runs.
TEST_F(ScriptRoad, TheScriptWhoseHostStartsTheDispatcherIsCheckedWhileCheckingIsOn) {
  const fs::path traces = root_.path() / "traces";
  ASSERT_TRUE(service_.TraceInto(traces));
  const auto waits_logged = [&] {
    const std::string log = platform::testing::ReadFolder(traces);
    std::size_t count = 0;
    for (auto at = log.find("checks wait for them"); at != std::string::npos;
         at = log.find("checks wait for them", at + 1)) {
      ++count;
    }
    return count;
  };
  ASSERT_NO_FATAL_FAILURE(StartChecking());
  const fs::path evil = Script("starts.js", "WScript.Echo('before');\nvar s = '" + marker_ + "';\nWScript.Echo(s);\n");
  dispatcher_.Signal(SIGTERM);
  ASSERT_TRUE(dispatcher_.Wait(30000));
  dispatcher_ = pp::Process();
  for (int run = 1; run <= 5; ++run) {
    const Outcome o = RunHost(std::nullopt, evil, 90000);
    EXPECT_EQ(o.code, 1) << "run " << run << ": " << o.out << o.err;
    EXPECT_EQ(o.out, "") << "run " << run;
    EXPECT_NE(o.err.find("Execution of the Script blocked: Virus found"), std::string::npos)
        << "run " << run << ": " << o.err;
    if (launched_ < 0) {
      platform::rpc::PeerIdentity started;
      ASSERT_EQ(platform::rpc::QueryServerIdentity(L"com.norvascd", started), 0) << "activation started none";
      launched_ = started.pid;
    }
  }
  EXPECT_EQ(waits_logged(), 1u) << "the dispatcher activation started waits for the checker";

  // Checking off: the checker leaves, then the dispatcher ends.
  const Outcome stopped = Run({(service_.bin() / "norvacli").string(), "TASK", "script-checker", "/STOP"});
  ASSERT_EQ(stopped.code, 0) << stopped.out << stopped.err;
  {
    std::unique_ptr<Tarsk::Rpc::ScriptDispatcherClient> client;
    ASSERT_EQ(Tarsk::Rpc::ScriptDispatcherClient::Create(client), 0);
    ASSERT_TRUE(platform::testing::Eventually([&] {
      std::int16_t ready = -1;
      return client->IsReady(ready) == 0 && ready == 0;
    })) << "the checker did not leave the dispatcher";
  }
  ::kill(launched_, SIGTERM);
  ASSERT_TRUE(platform::testing::Eventually([&] { return ::kill(launched_, 0) != 0; }, std::chrono::seconds(30)));
  launched_ = -1;
  const Outcome o = RunHost(std::nullopt, evil, 90000);
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(o.out, "before\n" + marker_ + "\n");
  EXPECT_EQ(waits_logged(), 1u) << "a dispatcher started with checking off waited for a checker";
  platform::rpc::PeerIdentity started;
  if (platform::rpc::QueryServerIdentity(L"com.norvascd", started) == 0) launched_ = started.pid;
}

// While the dispatcher is stopped, another account holds its abstract name
// and takes no connection (its backlog full with its own): a user's script
// host learns from the kernel who holds the name, connects to nothing there
// and takes less than a second more than without the holder. A listener on
// the dispatcher's own socket file in the run-time folder (which only root
// can make) whose backlog is full is a dispatcher that does not answer, not
// one that is not there: the hosts of root and of a user block the script,
// which could not be checked, and start no other dispatcher.
TEST_F(ScriptRoad, AHeldNameThatTakesNothingCostsNoTimeAndAFullDispatcherSocketBlocks) {
  if (::geteuid() != 0) GTEST_SKIP() << "the hosts and the holder run as other accounts";
  constexpr std::uint32_t kHolder = 65533, kUser = 65534;
  ASSERT_NO_FATAL_FAILURE(StartChecking());
  LetUsersReadTheClasses();
  const fs::path evil = Script("full.js", "WScript.Echo('before');\nvar s = '" + marker_ + "';\nWScript.Echo(s);\n");
  dispatcher_.Signal(SIGTERM);
  ASSERT_TRUE(dispatcher_.Wait(30000));
  dispatcher_ = pp::Process();
  std::string socket, address;
  ASSERT_EQ(platform::rpc::EndpointAddresses(L"com.norvascd", socket, address), 0);

  // A run's time varies on a busy machine: the longer of two runs without
  // the holder against the shorter of two with it.
  std::chrono::milliseconds unheld{}, held = std::chrono::hours(1), took{};
  Outcome before;
  for (int run = 0; run < 2; ++run) {
    before = RunHost(kUser, evil, 90000, &took);
    unheld = std::max(unheld, took);
  }
  {
    platform::testing::AbstractNameHolder holder(address, kHolder,
                                                 platform::testing::AbstractNameHolder::Mode::kTakesNothing);
    ASSERT_TRUE(holder.holding());
    for (int run = 0; run < 2; ++run) {
      const Outcome o = RunHost(kUser, evil, 90000, &took);
      held = std::min(held, took);
      EXPECT_EQ(o.code, before.code) << o.out << o.err;
      EXPECT_EQ(o.out, before.out);
    }
    EXPECT_LT(held, unheld + std::chrono::seconds(1));
  }

  // A socket file of the dispatcher whose listener takes nothing.
  const platform::UniqueFd full(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  ASSERT_EQ(::bind(full.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::chmod(socket.c_str(), 0666);
  ASSERT_EQ(::listen(full.get(), 0), 0);
  const platform::UniqueFd filler(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  ASSERT_EQ(::connect(filler.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  struct Host {
    const char* who;
    std::optional<std::uint32_t> uid;
  };
  for (const Host& h : {Host{"a user", kUser}, Host{"root", std::nullopt}}) {
    const Outcome o = RunHost(h.uid, evil, 90000);
    EXPECT_EQ(o.code, 1) << h.who << ": " << o.out << o.err;
    EXPECT_EQ(o.out, "") << h.who;
    EXPECT_NE(o.err.find("Execution of the Script blocked: The script could not be checked"), std::string::npos)
        << h.who << ": " << o.err;
  }
  platform::rpc::PeerIdentity who;
  EXPECT_EQ(platform::rpc::QueryServerIdentity(L"com.norvascd", who, 0), platform::status::kRpcServerTooBusy)
      << "the socket file is still the held one";
  ::unlink(socket.c_str());
}

}  // namespace
