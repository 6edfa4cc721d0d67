// Start, stop and query of the main service through its pid and status files,
// with a stand-in service program installed under the main service's name.
#include "tarsk/blctrl/service_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/service_control.h"
#include "platform/testing/forked_child.h"
#include "platform/testing/log_capture.h"
#include "proxy_fixture.h"

namespace {

using Tarsk::BLServiceControl;

// Up to a minute: a loaded machine running the sanitizer build may take a
// while to start or stop the stand-in service.
bool WaitRunning(bool running) {
  for (int i = 0; i < 6000; ++i) {
    BLServiceControl control;
    if (control.Open() == 0 && control.IsRunning() == running) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class ServiceControlTest : public blctrltest::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    bin_ = root_.File("bin");
    std::filesystem::create_directory(bin_);
    std::filesystem::create_symlink(NORVA_SCM_TEST_SERVICE, bin_ + "/norvasrv");
    ::setenv("NORVA_PROGRAM_DIR", bin_.c_str(), 1);
    ::unsetenv("NORVA_TEST_SERVICE_MODE");
  }
  void TearDown() override {
    for (const char* name : {"norvasrv", "norvascd"}) {
      std::ifstream in(run_ + "/" + name + ".pid");
      pid_t pid = 0;
      if (in >> pid && pid > 0) ::kill(pid, SIGKILL);
    }
    ServiceTest::TearDown();
  }
  bool Logged(const std::string& text) const { return log_.Text().find(text) != std::string::npos; }

  std::string bin_;
  platform::testing::LogCapture log_;
};

TEST_F(ServiceControlTest, StartsQueriesAndStopsTheMainService) {
  BLServiceControl control;
  ASSERT_EQ(control.Open(), 0);
  for (const char* line : {"BLServiceControl::Open :open SCM...", "BLServiceControl::Open :SCM opened.",
                           "BLServiceControl::Open :open service...", "BLServiceControl::Open :service opened."}) {
    EXPECT_TRUE(Logged(line)) << line;
  }
  EXPECT_FALSE(control.IsRunning());
  EXPECT_EQ(control.Stop(), 35);
  EXPECT_TRUE(Logged("BLServiceControl::Stop :service can't accept stop control operation, error=0x426"));

  ASSERT_EQ(control.Start(), 0);
  ASSERT_TRUE(WaitRunning(true));
  EXPECT_TRUE(control.IsRunning());
  EXPECT_EQ(control.Start(), 32);
  EXPECT_TRUE(Logged("BLServiceControl::Start :service is already running."));

  ASSERT_EQ(control.Stop(), 0);
  EXPECT_TRUE(WaitRunning(false));
  EXPECT_EQ(control.Stop(), 35);
}

// As the units are ordered: the script-check dispatcher, when installed, runs
// before the service is started; one that runs already is left as it is.
bool DispatcherRuns() {
  std::unique_ptr<platform::service::ServiceManager> manager;
  std::unique_ptr<platform::service::ServiceHandle> dispatcher;
  std::uint32_t state = 0;
  return platform::service::ServiceManager::Open(manager) == platform::status::kSuccess &&
         manager->OpenService("norvascd", dispatcher) == platform::status::kSuccess &&
         dispatcher->QueryState(state) == platform::status::kSuccess && state == platform::service::scm::kRunning;
}

TEST_F(ServiceControlTest, StartsTheDispatcherFirst) {
  std::filesystem::create_symlink(NORVA_SCM_TEST_SERVICE, bin_ + "/norvascd");
  BLServiceControl control;
  ASSERT_EQ(control.Open(), 0);
  ASSERT_EQ(control.Start(), 0);
  EXPECT_TRUE(DispatcherRuns()) << "the dispatcher runs once the service has been asked to start";
  EXPECT_TRUE(WaitRunning(true));
}

TEST_F(ServiceControlTest, ARunningDispatcherIsLeftAsItIs) {
  std::filesystem::create_symlink(NORVA_SCM_TEST_SERVICE, bin_ + "/norvascd");
  std::unique_ptr<platform::service::ServiceManager> manager;
  std::unique_ptr<platform::service::ServiceHandle> dispatcher;
  ASSERT_EQ(platform::service::ServiceManager::Open(manager), platform::status::kSuccess);
  ASSERT_EQ(manager->OpenService("norvascd", dispatcher), platform::status::kSuccess);
  ASSERT_EQ(dispatcher->Start(), platform::status::kSuccess);
  const auto pid = [this] {
    std::ifstream in(run_ + "/norvascd.pid");
    pid_t value = 0;
    in >> value;
    return value;
  };
  const pid_t first = pid();
  ASSERT_GT(first, 0);
  BLServiceControl control;
  ASSERT_EQ(control.Open(), 0);
  ASSERT_EQ(control.Start(), 0);
  EXPECT_TRUE(WaitRunning(true));
  EXPECT_TRUE(DispatcherRuns());
  EXPECT_EQ(pid(), first);
}

TEST_F(ServiceControlTest, AServiceStillStartingIsNotRunning) {
  ::setenv("NORVA_TEST_SERVICE_MODE", "pending", 1);
  BLServiceControl control;
  ASSERT_EQ(control.Open(), 0);
  ASSERT_EQ(control.Start(), 0);
  EXPECT_FALSE(control.IsRunning());
  EXPECT_EQ(control.Stop(), 0);
}

TEST_F(ServiceControlTest, FailuresBecomeTheirCodes) {
  // A program that ends before it took its pid file did not start.
  ::setenv("NORVA_TEST_SERVICE_MODE", "fail", 1);
  BLServiceControl control;
  ASSERT_EQ(control.Open(), 0);
  EXPECT_EQ(control.Start(), 0xFFFF);
  EXPECT_TRUE(Logged("BLServiceControl::Start :failed to to start service: error 0x42B"));

  // Not installed.
  std::filesystem::remove(bin_ + "/norvasrv");
  BLServiceControl missing;
  EXPECT_EQ(missing.Open(), 31);
  EXPECT_TRUE(Logged("BLServiceControl::Open :failed to open service: service does not exist."));

  // Nothing opened: nothing done.
  BLServiceControl unopened;
  EXPECT_FALSE(unopened.IsRunning());
  EXPECT_EQ(unopened.Start(), 0);
  EXPECT_EQ(unopened.Stop(), 0);
  for (const char* op : {"IsRunning", "Start", "Stop"}) {
    EXPECT_TRUE(Logged(std::string("BLServiceControl::") + op + " :invalid call (Open has not been called before)"))
        << op;
  }
}

TEST_F(ServiceControlTest, AnOrdinaryUserMayNotManageTheService) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The child goes on running this program's code: it is forked once the
  // threads of servers that earlier tests stopped have ended.
  platform::testing::ForkedChild child([]() -> int {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(100);
    BLServiceControl control;
    ::_exit(control.Open());
  });
  ASSERT_TRUE(child.forked()) << child.why();
  child.Start();
  EXPECT_EQ(child.Wait(), 5);
  EXPECT_TRUE(Logged("BLServiceControl::Open :failed to open SCM: access denied."));
}

}  // namespace
