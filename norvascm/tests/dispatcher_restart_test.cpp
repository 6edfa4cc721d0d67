// The script-checking task of the real service against the real dispatcher
// when the dispatcher goes away and comes back: while no dispatcher holds the
// checker the task does not say it runs, it says so again once the checker
// has registered anew, and it can be stopped in between.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ipc/script_dispatcher.h"
#include "platform/testing/eventually.h"
#include "platform/testing/files.h"
#include "tarsk/bl/testing/service_under_test.h"
#include "platform/testing/temp_dir.h"
#include "platform/engine/testing.h"
#include "platform/process.h"
#include "platform/rpc/runtime.h"
#include "platform/text.h"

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
    service_.environment()["LANG"] = "C.UTF-8";
    ASSERT_TRUE(service_.Start("service.log"));
    ASSERT_EQ(Run({Dispatcher(), "-Service"}).code, 0);
  }
  void TearDown() override {
    service_.Stop();
    StopDispatcher();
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

  platform::testing::TempDir root_{"scdrestart"};
  platform::testing::ServiceUnderTest service_{root_.path()};
  std::wstring group_ = L"norvasd" + std::to_wstring(::getpid());
  pp::Process dispatcher_;
};

constexpr int kRunning = 402 % 256;
constexpr int kNotRunning = 401 % 256;

TEST_F(DispatcherRestart, TheTaskSaysItIsNotRunningUntilTheCheckerIsRegisteredAgain) {
  StartDispatcher();
  ASSERT_FALSE(HasFailure());
  Outcome o = Cli("/START");
  ASSERT_EQ(o.code, 0) << o.out << o.err << service_.Output();
  EXPECT_TRUE(StateBecomes("script-checker: task is running", kRunning));

  // Twice: the task comes back from a lost dispatcher more than once (a
  // return takes none of the worker-crash recovery attempts).
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    StopDispatcher();
    EXPECT_TRUE(StateBecomes("script-checker: task is starting...", kNotRunning));
    StartDispatcher();
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(StateBecomes("script-checker: task is running", kRunning));
    // The checker is what a script host reaches again.
    for (const auto& [name, value] : service_.environment()) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
    }
    std::unique_ptr<Tarsk::Rpc::ScriptDispatcherClient> host;
    ASSERT_EQ(Tarsk::Rpc::ScriptDispatcherClient::Create(host), 0);
    std::int16_t ready = 0;
    EXPECT_TRUE(host->IsReady(ready) == 0 && ready == -1);
  }

  // Stopped while no dispatcher holds the checker.
  StopDispatcher();
  EXPECT_TRUE(StateBecomes("script-checker: task is starting...", kNotRunning));
  o = Cli("/STOP");
  EXPECT_EQ(o.code, 0) << o.out << o.err << service_.Output();
  EXPECT_TRUE(StateBecomes("script-checker: task is not running", kNotRunning));
  // And it starts again once the dispatcher is back.
  StartDispatcher();
  ASSERT_FALSE(HasFailure());
  o = Cli("/START");
  EXPECT_EQ(o.code, 0) << o.out << o.err << service_.Output();
  EXPECT_TRUE(StateBecomes("script-checker: task is running", kRunning));
  o = Cli("/STOP");
  EXPECT_EQ(o.code, 0) << o.out << o.err;
}

}  // namespace
