// The real norvasrv program, started on temporary folders.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>

#include "ipc/control_interface.h"
#include "platform/dump.h"
#include "platform/eventlog.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/rpc/runtime.h"
#include "platform/testing/child_process.h"
#include "platform/testing/eventually.h"
#include "platform/testing/files.h"
#include "platform/testing/notify_socket.h"
#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "storages/appdatastorage.h"
#include "storages/shared_records.h"
#include "tarsk/bl/testing/service_under_test.h"
#include "tarsk/datastruct/app_settings_section.h"
#include "tarsk/reporting/audit_report_controller.h"

namespace pp = platform::process;
namespace reg = platform::registry;
namespace el = platform::eventlog;
namespace fs = std::filesystem;

namespace {

using platform::testing::CommandOutput;
using platform::testing::ReadWholeFile;

const std::wstring kProduct = std::wstring(reg::kLocalMachine) + L"\\" + reg::kProductKey;

// A call to a procedure of the control interface, as its clients make it.
platform::Status CallControl(std::uint32_t procnum) {
  namespace rpc = platform::rpc;
  rpc::BindingHandle binding = nullptr;
  if (rpc::BindingFromStringBinding(L"ncalrpc:[norva_tarsk_bl]", binding) != 0) return -1;
  rpc::BindingSetAuthInfo(binding, nullptr, rpc::authn::kLevelPktPrivacy, rpc::authn::kServiceWinNt, nullptr, 0,
                          nullptr);
  using Control = Tarsk::Rpc::IRpcBLControl;
  platform::Status status = 0;
  try {
    rpc::detail::Invoke(binding, Control::kId, Control::kMajor, Control::kMinor, procnum, {});
  } catch (const rpc::Exception& e) {
    status = e.status();
  }
  rpc::BindingFree(binding);
  return status;
}

class Norvasrv : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Prepare());
    SetAdministratorsGroup();
  }
  void TearDown() override {
    CommandOutput("groupdel " + platform::text::ToUtf8(group_));
  }
  // The service makes its administrators group when it is missing: the
  // test's own, never the product's.
  void SetAdministratorsGroup() {
    ASSERT_TRUE(service_.SetAdministratorsGroup(group_));
  }

  pp::Process Start(const std::map<std::string, std::optional<std::string>>& extra = {}, bool notify = true,
                    const std::string& argument = "--foreground", const char* program = NORVASRV) {
    pp::SpawnOptions options;
    // The service's folders (the tray's autostart entry stays out of /etc).
    options.environment = service_.environment();
    options.environment["NORVAHALDEAPPDATA"] = data_.string();  // a case may move it
    options.environment["NOTIFY_SOCKET"] = notify ? std::optional<std::string>(notify_.path()) : std::nullopt;
    for (const auto& [name, value] : extra) options.environment[name] = value;
    options.output_file = output_.string();
    options.null_input = true;
    pp::Process p;
    EXPECT_EQ(pp::Spawn(program, {"norvasrv", argument}, options, p), 0);
    return p;
  }

  // The notify messages up to and including the first that holds `until`.
  std::vector<std::string> NotifyUntil(const std::string& until) {
    std::vector<std::string> messages;
    for (;;) {
      const std::string m = notify_.Receive(30);
      if (m.empty()) {
        ADD_FAILURE() << "no notify message holding " << until << "; output:\n" << ReadWholeFile(output_);
        return messages;
      }
      messages.push_back(m);
      if (m.find(until) != std::string::npos) return messages;
    }
  }

  // Waits for `p` to end, at most `limit` (a minute unless told).
  pp::ExitStatus End(pp::Process& p, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    pp::ExitStatus status;
    EXPECT_TRUE(p.Wait(static_cast<std::uint32_t>(limit.count()), &status)) << ReadWholeFile(output_);
    return status;
  }

  std::string Output() const { return ReadWholeFile(output_); }
  std::string StatusFile() const { return ReadWholeFile(run_ / "norvasrv.status"); }
  reg::Registry Registry() const { return reg::Registry(config_); }

  platform::testing::TempDir root_{"norvasrv"};
  platform::testing::ServiceUnderTest service_{root_.path()};
  fs::path data_ = service_.data();
  fs::path config_ = service_.config();
  fs::path run_ = service_.run();
  fs::path output_ = root_.path() / "output.log";
  platform::testing::NotifySocket notify_{(root_.path() / "notify.sock").string()};
  std::wstring group_ = L"norvas" + std::to_wstring(::getpid());
};

std::uint32_t Checkpoint(const std::string& message) {
  std::smatch m;
  return std::regex_search(message, m, std::regex("check point (\\d+)")) ? std::stoul(m[1]) : 0;
}

TEST_F(Norvasrv, StartsServesAndStopsInOrder) {
  const fs::path trace = root_.path() / "trace";
  ASSERT_TRUE(Registry().SetValue(
      kProduct + L"\\Trace", L"Configuration",
      reg::Value::String(L"logging=on;layout=basic;sub-system=*;sink=folder(" + platform::text::FromUtf8(trace.string()) +
                         L");level=debug")));
  for (const int stop_signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(stop_signal);
    // The service as it ships holds no test aid: the fault the crash
    // handler's tests ask their own build for is not made here.
    pp::Process service = Start({{"NORVA_TEST_FAULT", "segv"}});

    // Start: pending with rising check points and the 3 s hint, then ready.
    const auto starting = NotifyUntil("READY=1");
    ASSERT_GE(starting.size(), 2u);
    std::uint32_t last = 0;
    for (std::size_t i = 0; i + 1 < starting.size(); ++i) {
      EXPECT_NE(starting[i].find("EXTEND_TIMEOUT_USEC=3000000\n"), std::string::npos) << starting[i];
      EXPECT_GT(Checkpoint(starting[i]), last) << starting[i];
      last = Checkpoint(starting[i]);
    }
    EXPECT_EQ(last, 9u);
    EXPECT_EQ(StatusFile().rfind("state=2\n", 0), 0u) << StatusFile();
    EXPECT_EQ(ReadWholeFile(run_ / "norvasrv.pid"), std::to_string(service.pid()) + "\n");

    // What the entry made: the environment's data folder and its sub-folders.
    for (const char* sub : {"Bases/Current", "Bases/Backup", "Bases/Temp", "Data", "Reports", "Settings", "Quarantine",
                            "Backup", "Logs", "Dumps"}) {
      struct stat st {};
      ASSERT_EQ(::stat((data_ / sub).c_str(), &st), 0) << sub;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
    }
    // The endpoint: every local user may connect; procedures that nothing
    // serves yet get the run-time's answer.
    struct stat sock {};
    ASSERT_EQ(::stat((run_ / "norva_tarsk_bl").c_str(), &sock), 0);
    EXPECT_EQ(sock.st_mode & 0777, 0666u);
    EXPECT_EQ(CallControl(79), platform::status::kRpcProcnumOutOfRange);

    ASSERT_EQ(service.Signal(stop_signal), 0);
    const auto stopping = NotifyUntil("STATUS=Stopped");
    ASSERT_GE(stopping.size(), 3u);
    EXPECT_EQ(stopping.front().rfind("STOPPING=1\n", 0), 0u) << stopping.front();
    EXPECT_NE(stopping.front().find("EXTEND_TIMEOUT_USEC=60000000\n"), std::string::npos) << stopping.front();
    for (std::size_t i = 1; i + 1 < stopping.size(); ++i) {
      EXPECT_GT(Checkpoint(stopping[i]), Checkpoint(stopping[i - 1])) << stopping[i];
    }
    EXPECT_EQ(stopping.back(), "STATUS=Stopped\n");

    const pp::ExitStatus status = End(service);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(StatusFile().rfind("state=4\n", 0), 0u) << StatusFile();
    EXPECT_EQ(ReadWholeFile(run_ / "norvasrv.pid"), "");

    // The trace the registry asked for, with the stop's steps in their order.
    const std::string log = ReadWholeFile(trace / ("norvasrv." + std::to_string(service.pid()) + ".log"));
    std::size_t at = 0;
    for (const char* line : {"server started listening.", "status sent, checkpoint=0, status=4",
                             "unregistering interface for controllers...", "interface for controllers was unregistered.",
                             "begin BLDirector shutdown...", "controller's manager shut down",
                             "WP manager shut down", "WP events interceptor shut down",
                             "access manager shut down", "event dispatcher shut down",
                             "journals manager shut down", "notifier shut down", "AV bases manager shut down",
                             "system watch shut down", "data crypt manager shut down",
                             "signal handling cancelled", "Director::Shutdown: end",
                             "BLDirector shutdown finished.", "unregistering interface for WPs...",
                             "interface for WPs was unregistered.", "stopping server listening...",
                             "server listening stopped."}) {
      const auto found = log.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << "\n" << log;
      at = found;
    }
    // The terminal gets the notable lines.
    EXPECT_NE(Output().find("status sent"), std::string::npos);
  }
}

// The trace settings applied again (by the periodic check, which finds no
// remote administration agent here and removes every policy, none; by a
// write of the service settings) leave the service its console: the stop is
// logged there as ever.
TEST_F(Norvasrv, KeepsItsConsoleLogWhenTheTraceSettingsAreAppliedAgain) {
  struct Case {
    const char* what;
    std::function<void()> act;
  } cases[] = {
      {"the periodic check ran", [] {}},
      {"the service settings were written again",
       [&] {
         std::vector<std::uint8_t> settings;
         ASSERT_EQ(service_.Proxy().GetAppSettings(Tarsk::kBLSettingsSection, settings), 0);
         ASSERT_EQ(service_.Proxy().SetAppSettings(Tarsk::kBLSettingsSection, settings), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(output_);
    pp::Process service = Start();
    NotifyUntil("READY=1");
    // Its first periodic check has run (the last step, the agent's, ends
    // before the stop goes on) once it found the critical areas never scanned.
    EXPECT_TRUE(platform::testing::Eventually(
        [&] {
          std::vector<std::uint8_t> bytes;
          if (service_.Proxy().GetProductAggregatedStatus(bytes) != 0) return false;
          Tarsk::BL::ProductAggregatedStatus status;
          Tarsk::Serialization::Load(*Quenta::Serialization::StlDTree::CreateContainer(bytes), status);
          return status.alertState.criticalAreasScanAlert != 0;
        },
        std::chrono::seconds(60)))
        << Output();
    c.act();
    service_.DropProxy();

    ASSERT_EQ(service.Signal(SIGTERM), 0);
    const pp::ExitStatus status = End(service);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0);
    for (const char* line : {"task manager shut down", "notifier shut down"}) {
      EXPECT_NE(Output().find(line), std::string::npos) << line << "\n" << Output();
    }
  }
}

TEST_F(Norvasrv, ASecondInstanceFailsWithTheEndpointErrorAndTheFirstGoesOn) {
  pp::Process first = Start();
  NotifyUntil("READY=1");
  const std::string status_before = StatusFile();

  pp::Process second = Start({}, false);
  const pp::ExitStatus second_status = End(second);
  EXPECT_TRUE(second_status.exited);
  EXPECT_EQ(second_status.code, 1);
  EXPECT_NE(Output().find("can't register endpoint, error=1740"), std::string::npos) << Output();

  EXPECT_EQ(StatusFile(), status_before);
  EXPECT_EQ(ReadWholeFile(run_ / "norvasrv.pid"), std::to_string(first.pid()) + "\n");
  EXPECT_EQ(CallControl(79), platform::status::kRpcProcnumOutOfRange);

  ASSERT_EQ(first.Signal(SIGTERM), 0);
  const pp::ExitStatus status = End(first);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
}

TEST_F(Norvasrv, RefusesToStartOnBadInputWithItsReason) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string reason;
  } cases[] = {
      {"a dump switch that is no number",
       [&] { ASSERT_TRUE(Registry().SetValue(kProduct + L"\\CrashDump", L"Enable", reg::Value::String(L"yes"))); },
       "unable initialize crash dump settings: "},
      {"a registry store that does not parse", [&] { std::ofstream(config_ / "registry.txt") << "[HKEY_LOCAL_MACHINE\\x\n\"v\"=what\n"; },
       "unable initialize trace settings: "},
      {"a data folder below a file",
       [&] {
         std::ofstream(root_.path() / "file") << "x";
         data_ = root_.path() / "file" / "data";
       },
       "cannot create data folder"},
      {"a runtime folder every user may write",
       [&] { ASSERT_EQ(::chmod(run_.c_str(), 0777), 0); }, "is writable by every user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(config_ / "registry.txt");
    ::chmod(run_.c_str(), 0755);
    data_ = root_.path() / "data";
    fs::remove(output_);
    c.arrange();
    pp::Process service = Start({}, false);
    const pp::ExitStatus status = End(service);
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 1);
    EXPECT_NE(Output().find(c.reason), std::string::npos) << Output();
    EXPECT_FALSE(fs::exists(run_ / "norva_tarsk_bl"));
    EXPECT_FALSE(fs::exists(run_ / "norvasrv.status"));
  }
  if (::geteuid() == 0) {
    ::chmod(run_.c_str(), 0755);
    ASSERT_EQ(::chown(run_.c_str(), 65534, 65534), 0);
    pp::Process service = Start({}, false);
    const pp::ExitStatus status = End(service);
    EXPECT_EQ(status.code, 1);
    EXPECT_NE(Output().find("belongs to user 65534"), std::string::npos) << Output();
    ASSERT_EQ(::chown(run_.c_str(), 0, 0), 0);
  }
}

// A trace text that cannot be applied is logged; the service starts with
// its console log and stops as ever.
TEST_F(Norvasrv, StartsWithATraceTextThatCannotBeApplied) {
  ASSERT_TRUE(Registry().SetValue(kProduct + L"\\Trace", L"Configuration", reg::Value::String(L"logging=maybe")));
  pp::Process service = Start();
  NotifyUntil("READY=1");
  EXPECT_NE(Output().find("unable initialize trace settings: "), std::string::npos) << Output();
  ASSERT_EQ(service.Signal(SIGTERM), 0);
  const pp::ExitStatus status = End(service);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
  EXPECT_NE(Output().find("task manager shut down"), std::string::npos) << Output();
}

TEST_F(Norvasrv, ACrashWritesItsRecordAndTheDumpTheSettingsAskFor) {
  if (CommandOutput("command -v gdb && command -v readelf").find("readelf") == std::string::npos) {
    GTEST_SKIP() << "gdb and readelf are needed (scripts/deps.sh installs them)";
  }
  const fs::path safe = root_.path() / "dumps";
  const fs::path open = root_.path() / "open";
  fs::create_directories(safe);
  fs::create_directories(open);
  ASSERT_EQ(::chmod(safe.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  struct Case {
    const char* what;
    std::optional<fs::path> configured;  // none: no "CrashDump" key
    const char* fault;
    int signal;
    std::optional<fs::path> expected;  // where the dump goes; none: no dump
  } cases[] = {
      {"dumps into a private folder", safe, "segv", SIGSEGV, safe},
      {"a folder others may write falls back to the data folder", open, "abort", SIGABRT, data_ / "Dumps"},
      {"no settings: a record without dump", std::nullopt, "segv", SIGSEGV, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(config_ / "registry.txt");
    SetAdministratorsGroup();
    if (c.configured) {
      ASSERT_TRUE(Registry().SetValue(kProduct + L"\\CrashDump", L"Enable", reg::Value::Dword(1)));
      ASSERT_TRUE(Registry().SetValue(kProduct + L"\\CrashDump", L"Folder",
                                      reg::Value::String(platform::text::FromUtf8(c.configured->string()))));
    }
    std::vector<el::Record> before;
    ASSERT_EQ(el::ReadLog(data_, el::kProductLog, before), 0);

    pp::Process service = Start({{"NORVA_TEST_FAULT", c.fault}}, false, "--foreground", NORVASRV_FAULT);
    const int pid = service.pid();
    // A crashed service ends once its crash helper has written the record
    // and the dump, which it may take up to its own bound for.
    const pp::ExitStatus status = End(service, platform::dump::kCrashHelperBound + std::chrono::seconds(60));
    EXPECT_TRUE(status.signalled) << Output();
    EXPECT_EQ(status.signal, c.signal);

    std::vector<el::Record> logged;
    ASSERT_EQ(el::ReadLog(data_, el::kProductLog, logged, before.empty() ? 0 : before.back().number), 0);
    // The crash's record; the service's own events (its start) go to the log too.
    std::vector<el::Record> records;
    std::copy_if(logged.begin(), logged.end(), std::back_inserter(records),
                 [](const el::Record& r) { return r.event_id == 6080u || r.event_id == 6090u; });
    ASSERT_EQ(records.size(), 1u) << Output();
    const el::Record& r = records[0];
    EXPECT_EQ(r.source, L"SystemAudit");
    EXPECT_EQ(r.type, el::Type::kError);
    EXPECT_EQ(r.category, 0);
    EXPECT_EQ(r.event_id, c.expected ? 6090u : 6080u);
    ASSERT_EQ(r.strings.size(), c.expected ? 5u : 4u);
    EXPECT_EQ(r.strings[0], L"norvasrv");
    EXPECT_EQ(r.strings[1], std::to_wstring(pid));
    EXPECT_TRUE(std::regex_match(platform::text::ToUtf8(r.strings[2]), std::regex("0x[0-9a-f]{8,16}"))) << r.strings[2];
    EXPECT_EQ(r.strings[3], c.signal == SIGSEGV ? L"0x0000000b" : L"0x00000006");
    if (!c.expected) continue;

    const std::string dump = platform::text::ToUtf8(r.strings[4]);
    EXPECT_EQ(fs::path(dump).parent_path(), *c.expected);
    EXPECT_TRUE(std::regex_match(fs::path(dump).filename().string(),
                                 std::regex("HALDE\\.8\\.0\\.0\\.512_\\d\\d\\.\\d\\d_\\d\\d\\.\\d\\d_" +
                                            std::to_string(pid) + "\\.norvasrv\\.FULL\\.dmp")))
        << dump;
    struct stat st {};
    ASSERT_EQ(::stat(dump.c_str(), &st), 0) << Output();
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(CommandOutput("readelf -n " + dump).find("NT_PRSTATUS"), std::string::npos);
    const std::string gdb = CommandOutput(std::string("gdb --batch -nx -ex bt ") + NORVASRV + " " + dump);
    EXPECT_NE(gdb.find(c.signal == SIGSEGV ? "Program terminated with signal SIGSEGV" : "Program terminated with signal SIGABRT"),
              std::string::npos)
        << gdb;
    if (*c.expected != *c.configured) {
      EXPECT_NE(Output().find("writable by other users; dumps go to"), std::string::npos) << Output();
    }
  }
  EXPECT_TRUE(fs::is_empty(open));
}

// Kills the given processes when the test has not finished within the time,
// so that a read from one of them cannot hang the test.
class Watchdog {
 public:
  Watchdog(std::vector<platform::testing::ChildProcess*> children, std::chrono::seconds limit)
      : thread_([this, children, limit] {
          std::unique_lock lock(lock_);
          if (!done_cv_.wait_for(lock, limit, [&] { return done_; })) {
            for (auto* c : children) c->Kill();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(lock_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex lock_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

TEST_F(Norvasrv, ControllersLearnTheStartAndItsEventsWhenTheirUserMayRead) {
  using platform::testing::ChildProcess;
  const std::string tag = std::to_string(::getpid());
  // A controller of root, listening before the service starts.
  ChildProcess admin(CONTROLLER_PEER, {"norva_tarsk_shell:" + tag + "_1", "4101,4102"});
  ASSERT_EQ(admin.Line(), "listening");
  // One of a user who holds no right (root only: the test drops to nobody).
  std::unique_ptr<ChildProcess> user;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    user = std::make_unique<ChildProcess>(CONTROLLER_PEER,
                                          std::vector<std::string>{"norva_tarsk_trayapp:" + tag + "_2", "4101", "65534"});
    ASSERT_EQ(user->Line(), "listening");
  }
  Watchdog watchdog({&admin, user.get() ? user.get() : &admin}, std::chrono::seconds(90));

  pp::Process service = Start();
  // "Starting" before the service listens, "started" after; told it has
  // started, the controller registers and subscribes, and then receives the
  // service's ApplicationStartedEvent.
  EXPECT_EQ(admin.Line(), "event 4097 1");
  EXPECT_EQ(admin.Line(), "event 4097 2");
  EXPECT_EQ(admin.Line(), "registered 0");
  EXPECT_EQ(admin.Line(), "subscribed 0");
  EXPECT_EQ(admin.Line(), "event 4101") << Output();
  NotifyUntil("READY=1");
  if (user) {
    // Not told anything at the start, and refused when it registers.
    ASSERT_TRUE(user->WriteLine("register"));
    EXPECT_EQ(user->Line(), "registered 9");
  }
  ASSERT_EQ(service.Signal(SIGTERM), 0);
  const pp::ExitStatus status = End(service);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
}

// The note of the real-time tasks that a restart of the package's programs
// keeps over that restart is gone by the time the status file first says the
// service runs (state=2), while the start still tells its controllers:
// whoever sees the service running never sees an earlier restart's note.
TEST_F(Norvasrv, TheNoteOfARestartsTasksIsGoneWhenTheServiceSaysItRuns) {
  using platform::testing::ChildProcess;
  const fs::path note = run_ / "norva-programs.tasks";
  fs::create_directories(run_);
  std::ofstream(note) << "on-access running\n";
  ASSERT_TRUE(fs::exists(note));
  ChildProcess admin(CONTROLLER_PEER, {"norva_tarsk_shell:" + std::to_string(::getpid()) + "_1", "4101"});
  ASSERT_EQ(admin.Line(), "listening");
  ASSERT_TRUE(admin.WriteLine("hold"));
  ASSERT_EQ(admin.Line(), "holding");
  Watchdog watchdog({&admin}, std::chrono::seconds(90));

  pp::Process service = Start();
  EXPECT_EQ(admin.Line(), "event 4097 1");
  ASSERT_EQ(admin.Line(), "event 4097 2");
  // The service waits for this controller's answer: its status file says it
  // runs, and the note is gone.
  EXPECT_EQ(StatusFile().rfind("state=2\n", 0), 0u) << StatusFile();
  EXPECT_FALSE(fs::exists(note));
  ASSERT_TRUE(admin.WriteLine("go"));
  EXPECT_EQ(admin.Line(), "registered 0");
  NotifyUntil("READY=1");
  EXPECT_FALSE(fs::exists(note));
  ASSERT_EQ(service.Signal(SIGTERM), 0);
  const pp::ExitStatus status = End(service);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
}

// Twenty endpoints of a user who may read the product's state, listed before
// a controller of root's, take connections and never answer, or never take
// them. The service still reports its start in a bounded time, and root's
// controller hears both states.
TEST_F(Norvasrv, SilentControllerEndpointsCostTheStartABoundedTimeAndKeepNoOneElseUntold) {
  if (::geteuid() != 0) GTEST_SKIP() << "serving endpoints as another user needs root";
  using platform::testing::ChildProcess;
  const std::string tag = std::to_string(::getpid());
  // The administrators group, made before the service starts so that the
  // user of the silent endpoints can be one of its members.
  CommandOutput("groupadd --system " + platform::text::ToUtf8(group_));
  const group* admins = ::getgrnam(platform::text::ToUtf8(group_).c_str());
  ASSERT_NE(admins, nullptr);
  ChildProcess silent(SILENT_ENDPOINTS,
                      {"norva_tarsk_shell:" + tag + "_", "20", "4", "65534", std::to_string(admins->gr_gid)});
  ASSERT_EQ(silent.Line(), "listening");
  ChildProcess snmp(CONTROLLER_PEER, {"norva_tarsk_snmp:" + tag, "4101"});
  ASSERT_EQ(snmp.Line(), "listening");
  Watchdog watchdog({&silent, &snmp}, std::chrono::seconds(180));

  pp::Process service = Start();
  const std::string starting = snmp.Line();
  const auto told = std::chrono::steady_clock::now();
  if (starting != "event 4097 1") {
    // Still in the walk: the test ends here.
    ADD_FAILURE() << "root's controller was not told that the service is starting; output:\n" << Output();
    service.Signal(SIGKILL);
    service.Wait(60000);
    return;
  }
  EXPECT_EQ(snmp.Line(), "event 4097 2");
  EXPECT_EQ(snmp.Line(), "registered 0");
  EXPECT_EQ(snmp.Line(), "subscribed 0");
  EXPECT_EQ(snmp.Line(), "event 4101");
  NotifyUntil("READY=1");
  // Each walk has 15 s; endpoints asked one after another, 15 s each, would
  // keep it 300 s, and one that takes no connection for ever.
  EXPECT_LT(std::chrono::steady_clock::now() - told, std::chrono::seconds(120)) << Output();
  EXPECT_NE(Output().find("client endpoints were not told the product state"), std::string::npos) << Output();
  ASSERT_EQ(service.Signal(SIGTERM), 0);
  const pp::ExitStatus status = End(service);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
}

// Forty thousand endpoints of a user who holds no right, listed before a
// controller of root's: the service names them in their user's turns, so
// root's controller hears both states, and the start still ends.
TEST_F(Norvasrv, AStrangersManyControllerEndpointsKeepNoAdministratorUntold) {
  if (::geteuid() != 0) GTEST_SKIP() << "serving endpoints as another user needs root";
  using platform::testing::ChildProcess;
  const std::string tag = std::to_string(::getpid());
  // In batches that each fit in a process's descriptors.
  constexpr int kStrangers = 40000;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const int batch = static_cast<int>(std::min<rlim_t>(10000, files.rlim_max - 100));
  std::vector<std::unique_ptr<ChildProcess>> strangers;
  std::vector<ChildProcess*> watched;
  for (int served = 0; served < kStrangers; served += batch) {
    strangers.push_back(std::make_unique<ChildProcess>(
        SILENT_ENDPOINTS,
        std::vector<std::string>{"--idle", "norva_tarsk_shell:" + tag + "_" + std::to_string(served) + "_",
                                 std::to_string(std::min(batch, kStrangers - served)), "0", "65534"}));
    ASSERT_EQ(strangers.back()->Line(), "listening");
    watched.push_back(strangers.back().get());
  }
  ChildProcess admin(CONTROLLER_PEER, {"norva_tarsk_trayapp:" + tag, "4101"});
  ASSERT_EQ(admin.Line(), "listening");
  watched.push_back(&admin);
  Watchdog watchdog(watched, std::chrono::seconds(180));

  pp::Process service = Start();
  EXPECT_EQ(admin.Line(), "event 4097 1") << Output();
  EXPECT_EQ(admin.Line(), "event 4097 2") << Output();
  EXPECT_EQ(admin.Line(), "registered 0");
  EXPECT_EQ(admin.Line(), "subscribed 0");
  EXPECT_EQ(admin.Line(), "event 4101");
  NotifyUntil("READY=1");
  EXPECT_NE(Output().find("holding no right to read it"), std::string::npos) << Output();
  ASSERT_EQ(service.Signal(SIGTERM), 0);
  const pp::ExitStatus status = End(service);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
}

// The event types in the service's audit report, in the order of its rows.
std::vector<std::int32_t> AuditEventTypes(const fs::path& reports) {
  std::vector<std::int32_t> types;
  const std::wstring path = platform::text::FromUtf8((reports / "audit.rpt").string());
  for (auto rows = Tarsk::Rpt::AuditReportController::GetRows(path, L"", 0, -1); !rows->IsEof(); rows->Next()) {
    Tarsk::Rpt::AuditRecord record;
    rows->Read(record);
    types.push_back(record.evttype);
  }
  return types;
}

TEST_F(Norvasrv, TheAuditReportKeepsTheServiceStartAndStop) {
  pp::Process service = Start();
  NotifyUntil("READY=1");
  const fs::path reports = data_ / "Reports";
  std::vector<std::int32_t> types;
  EXPECT_TRUE(platform::testing::Eventually([&] {
    types = AuditEventTypes(reports);
    return std::count(types.begin(), types.end(), 4101) == 1;
  })) << "ApplicationStartedEvent in the running service's audit report; output:\n" << Output();

  ASSERT_EQ(service.Signal(SIGTERM), 0);
  const pp::ExitStatus status = End(service);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
  types = AuditEventTypes(reports);
  const auto started = std::find(types.begin(), types.end(), 4101);
  const auto stopped = std::find(types.begin(), types.end(), 4102);
  EXPECT_NE(stopped, types.end()) << "ApplicationShutDownEvent, written before the reports were let go";
  EXPECT_LT(started, stopped);
}

// The package's upgrade runs `norvasrv --upgrade-access-list` on the data
// folder's store: nothing without one (none is made); a list stored as an
// earlier version's default gets the counters group's entry, said in one
// line; a changed list is kept, and the commands that add the entry are
// named; a store that cannot be read ends 1 with the reason.
TEST_F(Norvasrv, TheUpgradeAddsTheCountersEntryToAnEarlierDefaultAccessListOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "the groups are looked up, and made when missing, as root";
  const auto upgrade = [&] {
    fs::remove(output_);
    pp::SpawnOptions options;
    options.environment = service_.environment();
    options.environment["NORVAHALDEAPPDATA"] = data_.string();
    options.output_file = output_.string();
    options.null_input = true;
    pp::Process p;
    EXPECT_EQ(pp::Spawn(NORVASRV, {"norvasrv", "--upgrade-access-list"}, options, p), 0);
    const pp::ExitStatus status = End(p);
    return std::make_pair(status.exited ? status.code : -1, Output());
  };
  EXPECT_EQ(upgrade(), std::make_pair(0, std::string()));
  const fs::path store = data_ / "Data" / "product.dat";
  EXPECT_FALSE(fs::exists(store));

  CommandOutput("groupadd --system " + platform::text::ToUtf8(group_));
  const ::group* admins = ::getgrnam(platform::text::ToUtf8(group_).c_str());
  ASSERT_NE(admins, nullptr);
  const std::string earlier =
      "O:SYG:BAD:(A;;0xf03fe;;;BA)(A;;0xf03fe;;;SY)(A;;0xf03fe;;;S-1-22-2-" + std::to_string(admins->gr_gid) + ")";
  fs::create_directories(store.parent_path());
  Tarsk::Storages::AppDataStorage storage(store.wstring(), (root_.path() / "machine.key").string());
  storage.Create(true);
  const auto stored = [&] {
    std::vector<std::uint8_t> bytes;
    storage.LoadUsersAccessRights(bytes);
    return std::string(bytes.begin(), bytes.end());
  };
  const auto store_list = [&](const std::string& text) {
    ASSERT_TRUE(storage.SaveUsersAccessRights(std::vector<std::uint8_t>(text.begin(), text.end())));
  };

  store_list(earlier);
  auto [code, said] = upgrade();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(said,
            "norvasrv: the access list an earlier version stored as its default now gives the group\n"
            "norva-counters the right to read status and statistics (0x200), as this version's default does.\n");
  const ::group* counters = ::getgrnam("norva-counters");
  ASSERT_NE(counters, nullptr);
  EXPECT_EQ(stored(), earlier + "(A;;0x200;;;S-1-22-2-" + std::to_string(counters->gr_gid) + ")");

  const std::string changed = earlier + "(A;;0x88;;;S-1-22-1-1000)";
  store_list(changed);
  std::tie(code, said) = upgrade();
  EXPECT_EQ(code, 0);
  EXPECT_NE(said.find("norvasrv: the stored access list was changed from an earlier version's default and is kept as"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("\n  norvacli EXPORT \"$dir/norva-settings.xml\"\n"), std::string::npos) << said;
  EXPECT_NE(said.find("\n  norvacli IMPORT \"$dir/norva-rights.xml\"\n  rm -rf \"$dir\"\n"), std::string::npos)
      << said;
  EXPECT_EQ(stored(), changed);

  // What cannot be read is told as an administrator's sentence: the file
  // and the cause, not the library's text of where it arose.
  const auto unreadable = [&](const std::string& file, const std::string& cause) {
    const auto [ended, told] = upgrade();
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(told, "norvasrv: the access list stored in " + file + " could not be read: " + cause +
                        ". It is left as it is.\n");
    for (const char* internal : {"occured", "Error", "storages/", "Subsystem", "Code: 0x"}) {
      EXPECT_EQ(told.find(internal), std::string::npos) << internal << " in " << told;
    }
  };
  store_list("D:(X;;");
  {
    SCOPED_TRACE("a list that does not parse");
    unreadable(store.string(), "its text is no valid access list (SDDL)");
  }
  {
    SCOPED_TRACE("a file that is no store");
    std::ofstream(store, std::ios::trunc) << "not a store";
    unreadable(store.string(), "file is not a database");
  }

  // A store that cannot even be looked for (a loop of links on the data
  // folder's path) cannot be read either: 1 with the reason, not an abort.
  fs::create_symlink(root_.path() / "loop", root_.path() / "loop");
  data_ = root_.path() / "loop" / "data";
  {
    SCOPED_TRACE("a loop of links");
    unreadable((data_ / "Data" / "product.dat").string(), "Too many levels of symbolic links");
  }
}

TEST_F(Norvasrv, WithoutForegroundNothingRuns) {
  pp::Process p;
  pp::SpawnOptions options;
  options.output_file = output_.string();
  options.environment = {{"NORVAHALDEAPPDATA", data_.string()}, {"NORVA_CONFIG_DIR", config_.string()}};
  ASSERT_EQ(pp::Spawn(NORVASRV, {"norvasrv"}, options, p), 0);
  const pp::ExitStatus status = End(p);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
  EXPECT_NE(Output().find("--foreground"), std::string::npos);
  EXPECT_FALSE(fs::exists(data_));
  EXPECT_FALSE(fs::exists(run_ / "norva_tarsk_bl"));
}

}  // namespace
