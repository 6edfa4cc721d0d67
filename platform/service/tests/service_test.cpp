/*
 * Tests the service side against real sockets, files and signals. A listener stands in for systemd
 * and receives what Notify and Report send, while temporary folders hold the pid, status and lock
 * files. The signal test runs in a forked child that reports its outcome through its exit code.
 */
#include "platform/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/rpc/runtime.h"
#include "platform/testing/eventually.h"
#include "platform/testing/notify_socket.h"
#include "platform/testing/files.h"
#include "platform/testing/temp_dir.h"

namespace ps = platform::service;

namespace {

using platform::testing::ReadWholeFile;

// A notify socket of the test's own; NOTIFY_SOCKET points at it while it lives.
class NotifyListener : public platform::testing::NotifySocket {
 public:
  explicit NotifyListener(const std::string& path) : NotifySocket(path) {
    EXPECT_TRUE(bound());
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  // This body runs before the base class is destroyed, so the variable is gone before the socket
  // it names.
  ~NotifyListener() { ::unsetenv("NOTIFY_SOCKET"); }
};

TEST(Notify, ReachesAPathOrAnAbstractSocketAndNothingWithoutOne) {
  platform::testing::TempDir dir("notify");
  {
    NotifyListener path(dir.File("notify.sock"));
    EXPECT_TRUE(ps::Notify("READY=1"));
    EXPECT_EQ(path.Receive(), "READY=1");
  }
  {
    // A leading @ names an abstract socket, which has no file; the pid keeps test runs at the same
    // time from sharing a name.
    NotifyListener abstract("@norva-notify-test-" + std::to_string(::getpid()));
    EXPECT_TRUE(ps::Notify("STOPPING=1"));
    EXPECT_EQ(abstract.Receive(), "STOPPING=1");
  }
  EXPECT_FALSE(ps::Notify("READY=1"));  // NOTIFY_SOCKET is gone
}

TEST(StatusReporter, ReportsEveryPhaseToSystemdAndTheStatusFile) {
  platform::testing::TempDir dir("status");
  NotifyListener systemd(dir.File("notify.sock"));
  ps::StatusReporter reporter(dir.str(), "norvasrv");
  ASSERT_TRUE(reporter.Claim());
  EXPECT_EQ(ReadWholeFile(reporter.PidFile()), std::to_string(::getpid()) + "\n");

  // The braces give the SCM state, check point, wait hint in milliseconds, exit code and service
  // state, in that order. In the first case a hint of 3000 must come out as 3000000 microseconds.
  struct Case {
    ps::ServiceStatus status;
    std::string message;
    std::string state_line;
  } cases[] = {
      {{ps::scm::kStartPending, 3, 3000, 0, 1}, "STATUS=Starting (check point 3)\nEXTEND_TIMEOUT_USEC=3000000\n", "state=1\n"},
      {{ps::scm::kRunning, 0, 0, 0, 2}, "READY=1\nSTATUS=Running\n", "state=2\n"},
      {{ps::scm::kStopPending, 2, 10000, 0, 3}, "STOPPING=1\nSTATUS=Stopping (check point 2)\nEXTEND_TIMEOUT_USEC=10000000\n",
       "state=3\n"},
      {{ps::scm::kStopped, 0, 0, 1722, 4}, "STATUS=Stopped, exit code 1722\n", "state=4\n"},
  };
  for (const auto& c : cases) {
    reporter.Report(c.status);
    EXPECT_EQ(systemd.Receive(), c.message);
    const std::string file = ReadWholeFile(reporter.StatusFile());
    // Matches at position 0 only: a plain search for "state=4" would also find it inside
    // "scm_state=4", which a running service reports.
    EXPECT_EQ(file.rfind(c.state_line, 0), 0u) << file;
    EXPECT_NE(file.find("pid=" + std::to_string(::getpid()) + "\n"), std::string::npos) << file;
    // What tells this process's report from one a killed process left.
    EXPECT_NE(file.find("\nstart_time=" + std::to_string(platform::rpc::ProcessStartTime(::getpid())) + "\n"),
              std::string::npos)
        << file;
    EXPECT_TRUE(ps::ReportFromLiveProcess(file)) << file;
  }
}

TEST(StatusReporter, ASecondInstanceLeavesTheFirstOnesFilesAlone) {
  platform::testing::TempDir dir("status");
  // Held by pointer so that the test can destroy it while the second reporter lives on.
  auto first = std::make_unique<ps::StatusReporter>(dir.str(), "norvasrv");
  ASSERT_TRUE(first->Claim());
  first->Report({ps::scm::kRunning, 0, 0, 0, 2});
  const std::string before = ReadWholeFile(first->StatusFile());

  ps::StatusReporter second(dir.str(), "norvasrv");
  std::string error;
  EXPECT_FALSE(second.Claim(&error));
  // Both reporters live in this process, so the holder named is the test's own pid.
  EXPECT_NE(error.find(dir.File("norvasrv.lock") + " is locked by pid " + std::to_string(::getpid())),
            std::string::npos)
      << error;
  // An unclaimed reporter must not write, or this would replace the running report with a starting
  // one.
  second.Report({ps::scm::kStartPending, 1, 3000, 0, 1});
  EXPECT_EQ(ReadWholeFile(first->StatusFile()), before);
  EXPECT_EQ(ReadWholeFile(first->PidFile()), std::to_string(::getpid()) + "\n");

  // Once the first is gone, its pid file is empty and free.
  first.reset();
  // The file is emptied, not removed.
  EXPECT_EQ(ReadWholeFile(dir.File("norvasrv.pid")), "");
  // The same object claims after its earlier failure, which shows that a failed claim keeps
  // nothing that blocks the next.
  EXPECT_TRUE(second.Claim());
}

TEST(CheckRuntimeFolder, AcceptsOnlyAPrivateFolderOfThisUser) {
  platform::testing::TempDir dir("runtime");
  EXPECT_EQ(ps::CheckRuntimeFolder(dir.File("fresh")), platform::status::kSuccess);
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("fresh").c_str(), &st), 0);
  // Expects a umask that takes nothing from 0755, such as 022.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  ASSERT_EQ(::mkdir(dir.File("open").c_str(), 0700), 0);
  // Set by chmod because the umask would cut the mode given to mkdir.
  ASSERT_EQ(::chmod(dir.File("open").c_str(), 0777), 0);
  // The link leads to the folder accepted above, so only its being a link can cause the refusal.
  ASSERT_EQ(::symlink(dir.File("fresh").c_str(), dir.File("link").c_str()), 0);
  std::ofstream(dir.File("file")) << "x";
  for (const char* bad : {"open", "link", "file"}) {
    std::string error;
    EXPECT_EQ(ps::CheckRuntimeFolder(dir.File(bad), &error), platform::status::kAccessDenied) << bad;
    EXPECT_NE(error.find(dir.File(bad)), std::string::npos) << error;
  }
  // Only root can give a folder to another user, so other accounts skip this part.
  if (::geteuid() == 0) {
    ASSERT_EQ(::mkdir(dir.File("foreign").c_str(), 0755), 0);
    ASSERT_EQ(::chown(dir.File("foreign").c_str(), 65534, 65534), 0);
    std::string error;
    EXPECT_EQ(ps::CheckRuntimeFolder(dir.File("foreign"), &error), platform::status::kAccessDenied);
    EXPECT_NE(error.find("belongs to user 65534"), std::string::npos) << error;
  }
}

// Runs in a child process, so that the signals blocked and sent stay there.
TEST(ControlRequests, TermAndIntBecomeStopRequests) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Comes before Start so that the control thread inherits the mask and the signals sent below
    // do not end the child.
    ps::ControlRequests::Block();
    // Atomic because the handler counts on the control thread while this one reads. Two different
    // signals are sent since pending ones of the same kind merge: two SIGTERMs could count as one.
    std::atomic<int> stops{0};
    ps::ControlRequests control;
    if (!control.Start([&](std::uint32_t code) {
          if (code == ps::control::kStop) ++stops;
        })) {
      ::_exit(10);
    }
    ::kill(::getpid(), SIGTERM);
    ::kill(::getpid(), SIGINT);
    platform::testing::Eventually([&] { return stops >= 2; });
    // Joins the control thread, so the count is final when it is compared. Exit code 10 means
    // Start failed, 11 a wrong count.
    control.Stop();
    ::_exit(stops == 2 ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal, as an unblocked SIGTERM would do, fails here and has no exit code
  // to compare.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
