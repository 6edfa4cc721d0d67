// The script-checking task of the real service against the real dispatcher
// when the dispatcher goes away and comes back: while no dispatcher holds the
// checker the task does not say it runs, it says so again once the checker
// has registered anew, and it can be stopped in between.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/script_dispatcher.h"
#include "platform/engine/testing.h"
#include "platform/process.h"
#include "platform/rpc/runtime.h"
#include "platform/testing/eventually.h"
#include "platform/testing/files.h"
#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "tarsk/bl/testing/service_under_test.h"

namespace {

namespace fs = std::filesystem;
namespace pp = platform::process;

using Outcome = platform::testing::ServiceUnderTest::Outcome;

class DispatcherRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Prepare());
    fs::permissions(root_.path(), fs::perms(0755));
    fs::permissions(service_.bin(), fs::perms(0755));
    for (const char* program : {NORVASRV, NORVAWP, NORVACLI, NORVASCM, NORVASCD}) ASSERT_TRUE(service_.Stage(program));
    platform::engine::testing::TestBases bases(service_.data() / "Bases" / "Current");
    bases.AddBodySignature("script", "Norva.Test.Script", "norva-script-marker");
    ASSERT_TRUE(service_.SetAdministratorsGroup(group_));
    // The workers trace into a folder of the test's: what they traced tells
    // when a step has happened, and is shown on failure.
    fs::create_directories(logs_);
    ASSERT_TRUE(service_.TraceInto(logs_));
    service_.set_logs(logs_);

    service_.environment()["LANG"] = "C.UTF-8";
    ASSERT_TRUE(service_.Start("service.log"));
    ASSERT_EQ(Run({Dispatcher(), "-Service"}).code, 0);
  }
  void TearDown() override {
    service_.Stop();
    StopDispatcher();
    // A group already gone is no failure of the test.
    [[maybe_unused]] const int removed =
        std::system(("groupdel " + platform::text::ToUtf8(group_) + " 2>/dev/null").c_str());
  }

  std::string Dispatcher() const { return (service_.bin() / "norvascd").string(); }

  Outcome Run(const std::vector<std::string>& argv) { return service_.RunBeside(argv); }

  Outcome Cli(const std::string& command) {
    return Run({(service_.bin() / "norvacli").string(), "TASK", "script-checker", command});
  }

  // The dispatcher as its unit starts it; back once it serves its endpoint.
  void StartDispatcher() {
    pp::SpawnOptions options;
    options.environment = service_.environment();
    options.null_input = true;
    options.output_file = (root_.path() / "norvascd.out").string();
    ASSERT_EQ(pp::Spawn(Dispatcher(), {Dispatcher(), "--foreground"}, options, dispatcher_), 0);
    ASSERT_TRUE(platform::testing::Eventually([] {
      platform::rpc::PeerIdentity who;
      return platform::rpc::QueryServerIdentity(L"com.norvascd", who) == 0;
    })) << platform::testing::ReadWholeFile(root_.path() / "norvascd.out");
  }
  void StopDispatcher() {
    if (!dispatcher_) return;
    dispatcher_.Signal(SIGTERM);
    EXPECT_TRUE(dispatcher_.Wait(30000));
    dispatcher_ = pp::Process();
  }

  // What `TASK script-checker /STATE` says, polled until it says `text`
  // (each poll runs the utility, so not more often than every 100 ms).
  ::testing::AssertionResult StateBecomes(const std::string& text, int code) {
    Outcome o;
    const bool seen = platform::testing::Eventually(
        [&] {
          o = Cli("/STATE");
          if (o.code == code && o.out.find(text) != std::string::npos) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return false;
        },
        std::chrono::seconds(60));
    if (seen) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the state stayed " << o.code << " " << o.out << o.err << "\n"
                                         << service_.Output();
  }

  static std::size_t Occurrences(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++n;
    return n;
  }
  // How many times the service and its workers have traced `line`.
  std::size_t Traced(const std::string& line) const { return Occurrences(service_.Output(), line); }
  // The same, by live worker that runs the checker (each real-time worker
  // runs an instance of the task, and each notices for itself).
  std::map<pid_t, std::size_t> TracedByWorker(const std::string& line) const {
    std::map<pid_t, std::size_t> counts;
    std::error_code error;
    for (const auto& f : fs::directory_iterator(logs_, error)) {
      pid_t pid = 0;
      if (std::sscanf(f.path().filename().c_str(), "norvawp.%d.log", &pid) != 1 || ::kill(pid, 0) != 0) continue;
      const std::string text = platform::testing::ReadWholeFile(f.path());
      if (text.find("CScrchTask Start finished") != std::string::npos) counts[pid] = Occurrences(text, line);
    }
    return counts;
  }
  // Polled until every live worker that runs the checker has traced `line`
  // more often than `before` says (a new worker: at least once).
  ::testing::AssertionResult EachWorkerTraced(const std::string& line, const std::map<pid_t, std::size_t>& before) {
    const auto done = [&] {
      const auto now = TracedByWorker(line);
      if (now.empty()) return false;
      for (const auto& [pid, n] : now) {
        const auto was = before.find(pid);
        if (n <= (was == before.end() ? 0 : was->second)) return false;
      }
      return true;
    };
    if (platform::testing::Eventually(
            [&] {
              if (done()) return true;
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
              return false;
            },
            std::chrono::seconds(60))) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "not traced by every worker: " << line << "\n" << service_.Output();
  }

  // The checker is what a script host reaches: the dispatcher calls it and
  // it answers ready.
  ::testing::AssertionResult HostReachesTheChecker() {
    for (const auto& [name, value] : service_.environment()) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
    }
    std::unique_ptr<Tarsk::Rpc::ScriptDispatcherClient> host;
    if (Tarsk::Rpc::ScriptDispatcherClient::Create(host) != 0) return ::testing::AssertionFailure() << "no dispatcher";
    std::int16_t ready = 0;
    const std::int32_t hr = host->IsReady(ready);
    if (hr == 0 && ready == -1) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "IsReady " << hr << " ready " << ready;
  }

  // The dispatcher started, then the task, until the task says it runs.
  void StartBoth() {
    StartDispatcher();
    ASSERT_FALSE(HasFailure());
    const Outcome o = Cli("/START");
    ASSERT_EQ(o.code, 0) << o.out << o.err << service_.Output();
    ASSERT_TRUE(StateBecomes("script-checker: task is running", 402 % 256));
  }

  // The dispatcher started again: the task says it runs, and its checker is
  // what a script host reaches.
  void DispatcherBack() {
    StartDispatcher();
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(StateBecomes("script-checker: task is running", 402 % 256));
    EXPECT_TRUE(HostReachesTheChecker());
  }

  platform::testing::TempDir root_{"scdrestart"};
  fs::path logs_ = root_.path() / "logs";
  platform::testing::ServiceUnderTest service_{root_.path()};
  std::wstring group_ = L"norvasd" + std::to_wstring(::getpid());
  pp::Process dispatcher_;
};

constexpr int kRunning = 402 % 256;
constexpr int kNotRunning = 401 % 256;
// What the worker traces when the checker's watch finds the dispatcher gone,
// and when the task's protection goes from running to interrupted.
constexpr char kGone[] = "the dispatcher is gone";
constexpr char kInterrupted[] = "protection interrupted";
// What the service traces when it takes up a task that outlived its run.
constexpr char kRebound[] = "task rebound";

TEST_F(DispatcherRestart, TheTaskSaysItIsNotRunningUntilTheCheckerIsRegisteredAgain) {
  StartBoth();
  ASSERT_FALSE(HasFailure());

  // Twice: the task comes back from a lost dispatcher more than once (a
  // return takes none of the worker-crash recovery attempts).
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    StopDispatcher();
    EXPECT_TRUE(StateBecomes("script-checker: task is starting...", kNotRunning));
    // The task list says so too, the state apart from the name beside it.
    const Outcome list = Run({(service_.bin() / "norvacli").string(), "TASK"});
    EXPECT_EQ(list.code, 0) << list.out << list.err;
    EXPECT_TRUE(std::regex_search(list.out, std::regex("\nscript-checker +System +Recove\\.\\.\\. +Script monitoring *\n")))
        << list.out;
    DispatcherBack();
    ASSERT_FALSE(HasFailure());
  }

  // Stopped while no dispatcher holds the checker.
  StopDispatcher();
  EXPECT_TRUE(StateBecomes("script-checker: task is starting...", kNotRunning));
  Outcome o = Cli("/STOP");
  EXPECT_EQ(o.code, 0) << o.out << o.err << service_.Output();
  EXPECT_TRUE(StateBecomes("script-checker: task is not running", kNotRunning));
  // And it starts again once the dispatcher is back.
  StartDispatcher();
  ASSERT_FALSE(HasFailure());
  o = Cli("/START");
  EXPECT_EQ(o.code, 0) << o.out << o.err << service_.Output();
  EXPECT_TRUE(StateBecomes("script-checker: task is running", kRunning));
  // The checker of the new run watches its registration as the first did.
  StopDispatcher();
  EXPECT_TRUE(StateBecomes("script-checker: task is starting...", kNotRunning));
  o = Cli("/STOP");
  EXPECT_EQ(o.code, 0) << o.out << o.err;
}

// The service restarts while no dispatcher holds the checker. Killed (as by
// a crash), it takes the live task up again, which says it does not protect
// until the dispatcher is back, and then protects. Stopped, it stopped the
// task (as any running one), which does not start again while the
// dispatcher is still gone, and starts once it is back.
TEST_F(DispatcherRestart, AServiceRestartedMeanwhileGetsTheTaskBackOnceTheDispatcherIs) {
  struct Case {
    const char* name;
    bool crash;
  };
  for (const Case& c : {Case{"killed", true}, Case{"stopped", false}}) {
    SCOPED_TRACE(c.name);
    StartBoth();
    ASSERT_FALSE(HasFailure());
    StopDispatcher();
    ASSERT_TRUE(StateBecomes("script-checker: task is starting...", kNotRunning));

    const std::size_t rebound = Traced(kRebound);
    // A stop does not wait for the task to protect again.
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.crash ? service_.Kill() : service_.Stop());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
    ASSERT_TRUE(service_.Start(std::string("service-") + c.name + ".log"));
    Outcome o;
    if (c.crash) {
      // The new service has taken up the live task (before its start
      // completed), whose protection is still interrupted.
      EXPECT_GT(Traced(kRebound), rebound) << service_.Output();
      EXPECT_TRUE(StateBecomes("script-checker: task is starting...", kNotRunning));
      DispatcherBack();
    } else {
      EXPECT_TRUE(StateBecomes("script-checker: task is not running", kNotRunning));
      o = Cli("/START");
      EXPECT_EQ(o.code, 256 - 99) << o.out << o.err << service_.Output();
      EXPECT_EQ(o.err,
                "ERROR! script-checker: task starting failed.\n"
                "Script checking needs the script-check dispatcher norvascd, which does not run: start norvascd, "
                "then start the task again.\n"
                "Unexpected error\n");
      EXPECT_TRUE(StateBecomes("script-checker: task is not running", kNotRunning));
      StartBoth();
      EXPECT_TRUE(HostReachesTheChecker());
    }
    ASSERT_FALSE(HasFailure());
    o = Cli("/STOP");
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_TRUE(StateBecomes("script-checker: task is not running", kNotRunning));
    // No checker of an earlier run is left behind, registered.
    EXPECT_FALSE(HostReachesTheChecker());
    StopDispatcher();
  }
}

// The dispatcher goes while the task is paused: the loss is not forgotten
// at the resume, which says the task does not protect until the checker has
// registered again.
TEST_F(DispatcherRestart, ALossWhilePausedIsStillToldAfterTheResume) {
  StartBoth();
  ASSERT_FALSE(HasFailure());
  Outcome o = Cli("/PAUSE");
  ASSERT_EQ(o.code, 0) << o.out << o.err << service_.Output();
  const auto gone = TracedByWorker(kGone), interrupted = TracedByWorker(kInterrupted);
  StopDispatcher();
  // The checker's watch has noticed while the task was paused.
  ASSERT_TRUE(EachWorkerTraced(kGone, gone));
  o = Cli("/RESUME");
  EXPECT_EQ(o.code, 0) << o.out << o.err << service_.Output();
  EXPECT_TRUE(StateBecomes("script-checker: task is starting...", kNotRunning));
  // The resumed task has gone back from running to interrupted: nothing
  // later says it runs.
  EXPECT_TRUE(EachWorkerTraced(kInterrupted, interrupted));
  o = Cli("/STATE");
  EXPECT_EQ(o.code, kNotRunning) << o.out << o.err << service_.Output();
  DispatcherBack();
  o = Cli("/STOP");
  EXPECT_EQ(o.code, 0) << o.out << o.err;
}

}  // namespace
