// norvatray against the real main service, in a system tray on an X server
// of the test's own: the icon only once the tray has registered, the icon and
// its tooltip through the service's start, stop and restart, one tray per
// session, -exit, and the closing signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

#include "desktop.h"
#include "platform/testing/files.h"
#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "tarsk/bl/testing/service_under_test.h"
#include "trayapp/product_state.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using traytest::Rect;

// Waits up to `limit` for `done`.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// How a program ended within `limit`: its exit code, or -1000 when it runs on.
int ExitCode(pid_t pid, std::chrono::seconds limit) {
  int status = 0;
  const bool ended = Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) return -1000;
  return WIFEXITED(status) ? static_cast<signed char>(WEXITSTATUS(status)) : -2000;
}

class NorvatrayService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop_.Running()) GTEST_SKIP() << "no X server";
    ASSERT_TRUE(service_.Prepare());
    fs::permissions(root_.path(), fs::perms(0755));
    // The tray too: "-exit" closes every tray that runs the same program
    // file, and another copy of these tests may run the built one now.
    for (const char* program : {NORVASRV, NORVAWP, NORVATRAY}) ASSERT_TRUE(service_.Stage(program));
    ASSERT_TRUE(service_.SetAdministratorsGroup(group_));
    // The service's trace and the tray's in one folder.
    ASSERT_TRUE(service_.TraceInto(trace_));
    // The tray sees the folders the service has; its session folder is the test's.
    for (const auto& [name, value] : service_.environment()) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
    }
    ::setenv("XDG_RUNTIME_DIR", session_.str().c_str(), 1);
    // GTK keeps caches to the end of the process: no leak check in the tray.
    ::setenv("ASAN_OPTIONS", "detect_leaks=0:halt_on_error=1", 1);
  }

  void TearDown() override {
    // A service a test stopped (SIGSTOP) goes on, to end as asked.
    if (service_.process()) service_.process().Signal(SIGCONT);
    if (tray_ > 0) {
      ::kill(tray_, SIGKILL);
      ::waitpid(tray_, nullptr, 0);
    }
    if (HasFailure()) std::cerr << "What the trays printed:\n" << TrayOutput();
    service_.Stop();
    platform::testing::CommandOutput("groupdel " + platform::text::ToUtf8(group_));
  }

  // Starts a tray; what it prints goes to a file of the test's folder.
  pid_t StartTray(const std::vector<std::string>& args = {}) {
    // Made before the fork: this process has threads, and one of them may
    // hold the allocator's lock at the fork, for good in the child.
    const std::string program = (service_.bin() / "norvatray").string();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string output = (trayOutput_ / ("tray-" + std::to_string(++trays_) + ".out")).string();
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (out >= 0) ::close(out);
    return pid;
  }

  // What every tray of the test printed.
  std::string TrayOutput() const { return platform::testing::ReadFolder(trayOutput_); }

  std::string Trace() const { return platform::testing::ReadFolder(trace_); }
  std::size_t Count(const std::string& text) const {
    const std::string trace = Trace();
    std::size_t n = 0;
    for (std::size_t at = trace.find(text); at != std::string::npos; at = trace.find(text, at + 1)) ++n;
    return n;
  }

  // The icon in the system tray: the small window of the tray program at the
  // top of the screen.
  std::optional<Rect> Icon() const {
    for (const Rect& r : desktop_.Windows("norvatray")) {
      if (r.y < 32 && r.width <= 48 && r.height <= 48) return r;
    }
    return std::nullopt;
  }

  // "green" (protected), "red" (not protected) or what else the icon shows,
  // kept in a screenshot named after `step`.
  std::string IconColour(const std::string& step) const {
    const std::optional<Rect> icon = Icon();
    if (!icon) return "none";
    const std::vector<double> rgb = desktop_.Shot(*icon, (root_.path() / ("icon-" + step + ".png")).string());
    if (rgb[1] > rgb[0] + 0.1) return "green";
    if (rgb[0] > rgb[1] + 0.1) return "red";
    return "other";
  }

  // The height of the tooltip shown with the mouse on the icon (0 when none
  // shows), kept in a screenshot named after `step`.
  int TooltipHeight(const std::string& step) const {
    std::optional<Rect> icon = Icon();
    if (!icon) return 0;
    auto hover = [&] {
      traytest::Desktop::Tool("xdotool mousemove " + std::to_string(icon->x + icon->width / 2) + " " +
                              std::to_string(icon->y + icon->height / 2));
    };
    hover();
    std::optional<Rect> tip;
    std::vector<Rect> seen;
    int looks = 0;
    Eventually([&] {
      seen = desktop_.Windows("norvatray");
      for (const Rect& r : seen) {
        if (r.y >= icon->y + icon->height) tip = r;
      }
      // A pointer that came while the icon was being drawn again got no
      // motion of its own: it leaves and comes again every 3 s.
      if (!tip && ++looks % 30 == 0) {
        traytest::Desktop::Tool("xdotool mousemove 10 400");
        if (const std::optional<Rect> now = Icon()) icon = now;
        hover();
      }
      return tip.has_value();
    });
    if (tip) desktop_.Shot(*tip, (root_.path() / ("tooltip-" + step + ".png")).string());
    if (!tip) {
      ADD_FAILURE() << step << ": no tooltip under the icon at " << icon->Crop() << "; the tray's windows:";
      for (const Rect& r : seen) ADD_FAILURE() << "  " << r.Crop();
    }
    traytest::Desktop::Tool("xdotool mousemove 10 400");
    Eventually([&] { return desktop_.Windows("norvatray").size() <= 1; }, 10s);
    return tip ? tip->height : 0;
  }

  // The colour the service's protection level gives.
  std::string ExpectedColour() {
    std::int32_t level = -1;
    const std::uint16_t status = service_.Proxy().GetRtpState(level);
    service_.DropProxy();
    if (status != 0) return "red";
    return Tarsk::TRAYAPP::StateOfRtpLevel(level) == Tarsk::TRAYAPP::ProtectionState_On ? "green" : "red";
  }

  platform::testing::TempDir root_{"norvatray"};
  platform::testing::TempDir session_{"norvatray-session"};
  fs::path trace_ = root_.path() / "trace";
  fs::path trayOutput_ = [this] {
    fs::create_directories(root_.path() / "tray-output");
    return root_.path() / "tray-output";
  }();
  int trays_ = 0;
  traytest::Desktop desktop_{true};
  // Run as from a checkout at the longest path ./run.sh takes: the tray's
  // callback name does not sit under the run folder's path.
  platform::testing::ServiceUnderTest service_{
      root_.path() / "service",
      platform::testing::ServiceUnderTest::RunFolderOfACheckout(root_.path() / "service")};
  std::wstring group_ = L"norvat" + std::to_wstring(::getpid());
  pid_t tray_ = -1;
};

TEST_F(NorvatrayService, FollowsTheServiceThroughARestart) {
  ASSERT_TRUE(service_.Start());
  tray_ = StartTray();
  ASSERT_TRUE(Eventually([&] { return Icon().has_value(); })) << "the icon is in the system tray";

  // Registered: the service opened its session with the tray's endpoint.
  EXPECT_TRUE(Eventually([&] { return Count("IRpcBLControlCallback_Connect: connections: 1") >= 1; })) << Trace();
  // The protection level may still change while the service starts its
  // tasks: the icon follows it, so each look compares with the level of now.
  std::string running;
  EXPECT_TRUE(Eventually([&] { return IconColour("running") == (running = ExpectedColour()); })) << running;
  const int oneLine = TooltipHeight("running");
  EXPECT_GT(oneLine, 0) << "a tooltip shows";

  // A second tray in the same session gives way.
  EXPECT_EQ(ExitCode(StartTray(), 30s), -1);
  EXPECT_GE(Count("Instance of norvatray was already created"), 1u);

  // The service stops: its last session ends while it does not answer.
  ASSERT_TRUE(service_.Stop());
  EXPECT_TRUE(Eventually([&] { return Count("product state event: 4") >= 1; })) << Trace();
  EXPECT_TRUE(Eventually([&] { return IconColour("stopped") == "red"; }));
  const int twoLines = TooltipHeight("stopped");
  EXPECT_GT(twoLines, oneLine) << "the two-line tooltip of no connection";

  // It starts again: it tells the tray, which registers again.
  ASSERT_TRUE(service_.Start("restarted.log"));
  EXPECT_TRUE(Eventually([&] { return Count("product state event: 2") >= 1; })) << Trace();
  EXPECT_TRUE(Eventually([&] { return Count("Try to registry controller") >= 2; })) << Trace();
  std::string again;
  EXPECT_TRUE(Eventually([&] { return IconColour("restarted") == (again = ExpectedColour()); })) << again;
  EXPECT_EQ(TooltipHeight("restarted"), oneLine);

  // "-exit" closes it.
  EXPECT_EQ(ExitCode(StartTray({"-exit"}), 40s), 0);
  EXPECT_EQ(ExitCode(tray_, 10s), 0);
  tray_ = -1;
  EXPECT_GE(Count("Close all trayapp. Hide icon"), 1u);

  // The icon was docked in the system tray once, and its window was never
  // dropped for another: GTK carries what it waited for of a dropped window
  // over to the next, whose updates it then thaws more often than it froze
  // them ("Gdk-CRITICAL ... gdk_window_thaw_toplevel_updates").
  EXPECT_EQ(TrayOutput().find("CRITICAL"), std::string::npos) << TrayOutput();
}

TEST_F(NorvatrayService, ShowsItsIconOnlyOnceItHasRegistered) {
  ASSERT_TRUE(service_.Start());
  // A service that takes connections and answers nothing yet: the tray's
  // registration waits for it.
  ASSERT_EQ(service_.process().Signal(SIGSTOP), 0);
  tray_ = StartTray();
  ASSERT_TRUE(Eventually([&] { return Count("Try to initialize BLProxyForController single object") >= 1; }))
      << Trace();
  // Waiting there, the tray has made no window for the system tray to dock,
  // docked or not yet.
  EXPECT_EQ(desktop_.Dockable("norvatray"), std::vector<std::string>{});

  // Registered, it shows its icon.
  ASSERT_EQ(service_.process().Signal(SIGCONT), 0);
  EXPECT_TRUE(Eventually([&] { return Count("IRpcBLControlCallback_Connect: connections: 1") >= 1; })) << Trace();
  EXPECT_TRUE(Eventually([&] { return Icon().has_value(); })) << "the icon is in the system tray";
  EXPECT_EQ(desktop_.Dockable("norvatray").size(), 1u);
}

TEST_F(NorvatrayService, ClosingSignalsThatComeWhileTheTrayClosesAreIgnored) {
  // A session's end sends SIGHUP and SIGTERM, and "-exit" SIGTERM: one
  // closes the tray, the others come while it closes and must neither end it
  // half closed nor reach the parts already gone.
  tray_ = StartTray();
  ASSERT_TRUE(Eventually([&] { return Icon().has_value(); })) << "the icon is in the system tray";
  ASSERT_EQ(::kill(tray_, SIGTERM), 0);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (::waitpid(tray_, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
    ::kill(tray_, SIGHUP);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(WIFEXITED(status) || WIFSIGNALED(status)) << "the tray still runs";
  tray_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                              : "exit code " + std::to_string(WEXITSTATUS(status)));
}

}  // namespace
