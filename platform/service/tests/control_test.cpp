// The service control manager over a service's files: a stand-in service
// (test_service.cpp) is started, queried and stopped as a client would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "platform/fd.h"
#include "platform/rpc/runtime.h"
#include "platform/security.h"
#include "platform/service_control.h"
#include "platform/testing/foreign_lock.h"
#include "platform/testing/temp_dir.h"

namespace {

using namespace platform;
namespace fs = std::filesystem;
namespace svc = platform::service;

constexpr char kName[] = "norvatest";

// Up to a minute: a loaded machine running the sanitizer build may take a
// while to start or stop the stand-in service.
bool WaitFor(const std::function<bool()>& done, int ms = 60000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class ServiceControlClient : public ::testing::Test {
 protected:
  void SetUp() override {
    run_ = root_.File("run");
    bin_ = root_.File("bin");
    fs::create_directories(run_);
    fs::create_directories(bin_);
    fs::create_symlink(NORVA_SCM_TEST_SERVICE, bin_ + "/" + kName);
    ::setenv("NORVA_RPC_DIR", run_.c_str(), 1);
    ::setenv("NORVA_PROGRAM_DIR", bin_.c_str(), 1);
    ::unsetenv("NORVA_TEST_SERVICE_MODE");
  }
  void TearDown() override {
    // A service left running by a failed test goes with it.
    std::ifstream in(run_ + "/" + kName + ".pid");
    pid_t pid = 0;
    if (in >> pid && pid > 0) ::kill(pid, SIGKILL);
  }

  std::unique_ptr<svc::ServiceHandle> Open(const std::string& name = kName) {
    std::unique_ptr<svc::ServiceManager> manager;
    EXPECT_EQ(svc::ServiceManager::Open(manager), 0);
    std::unique_ptr<svc::ServiceHandle> service;
    if (manager) {
      EXPECT_EQ(manager->OpenService(name, service), 0);
    }
    return service;
  }

  // The pid in the service's pid file; 0 when it is empty or missing.
  pid_t PidOf() const {
    pid_t pid = 0;
    std::ifstream(run_ + "/" + kName + ".pid") >> pid;
    return pid;
  }

  // Starts the service and waits until it runs; its pid, 0 when it did not.
  pid_t StartRunning(svc::ServiceHandle& s) const {
    if (s.Start() != 0 || !WaitFor([&] { return StateOf(s) == svc::scm::kRunning; })) return 0;
    return PidOf();
  }

  static std::uint32_t StateOf(svc::ServiceHandle& s) {
    std::uint32_t current = 0;
    EXPECT_EQ(s.QueryState(current), 0);
    return current;
  }

  platform::testing::TempDir root_{"svcctl"};
  std::string run_;
  std::string bin_;
};

TEST_F(ServiceControlClient, StartsQueriesAndStopsAService) {
  auto service = Open();
  ASSERT_TRUE(service);
  EXPECT_EQ(StateOf(*service), svc::scm::kStopped);
  EXPECT_EQ(service->Stop(), status::kServiceNotActive);

  ASSERT_EQ(service->Start(), 0);
  EXPECT_TRUE(WaitFor([&] { return StateOf(*service) == svc::scm::kRunning; }));
  EXPECT_EQ(service->Start(), status::kServiceAlreadyRunning);

  ASSERT_EQ(service->Stop(), 0);
  EXPECT_TRUE(WaitFor([&] { return StateOf(*service) == svc::scm::kStopped; }));
  EXPECT_EQ(service->Stop(), status::kServiceNotActive);

  // And once more, from the files the first run left behind.
  ASSERT_EQ(service->Start(), 0);
  EXPECT_TRUE(WaitFor([&] { return StateOf(*service) == svc::scm::kRunning; }));
  ASSERT_EQ(service->Stop(), 0);
  EXPECT_TRUE(WaitFor([&] { return StateOf(*service) == svc::scm::kStopped; }));
}

// As systemd makes a unit's runtime folder before it starts the unit, a
// start makes a missing run-time folder (0755): the program keeps its pid and
// status files there.
TEST_F(ServiceControlClient, AStartMakesTheRunTimeFolder) {
  fs::remove_all(run_);
  auto service = Open();
  ASSERT_TRUE(service);
  ASSERT_EQ(service->Start(), 0);
  EXPECT_TRUE(WaitFor([&] { return StateOf(*service) == svc::scm::kRunning; }));
  EXPECT_EQ(fs::status(run_).permissions(), fs::perms(0755));
  ASSERT_EQ(service->Stop(), 0);
  EXPECT_TRUE(WaitFor([&] { return StateOf(*service) == svc::scm::kStopped; }));
}

// A program folder named relative to the current folder is found (the
// service itself starts in the root folder), and the service started logs
// to the starter's standard error when that is a file (or a terminal), but
// never keeps a pipe open: whoever reads the starter's output to its end
// would wait as long as the service runs.
TEST_F(ServiceControlClient, ARelativeProgramFolderAndWhereTheServiceLogs) {
  const fs::path before = fs::current_path();
  fs::current_path(root_.path());
  ::setenv("NORVA_PROGRAM_DIR", "bin", 1);
  for (const bool to_file : {true, false}) {
    SCOPED_TRACE(to_file ? "standard error a file" : "standard error a pipe");
    int pipe_ends[2] = {-1, -1};
    const std::string log = root_.File(to_file ? "service.log" : "unused.log");
    const int target = to_file ? ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)
                               : (::pipe2(pipe_ends, O_CLOEXEC) == 0 ? pipe_ends[1] : -1);
    ASSERT_GE(target, 0);
    const int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(target, 2), 2);
    auto service = Open();
    const pid_t pid = service ? StartRunning(*service) : 0;
    ::dup2(saved, 2);
    ::close(saved);
    ::close(target);
    ASSERT_NE(pid, 0);
    if (to_file) {
      std::string text;
      EXPECT_TRUE(WaitFor([&] {
        std::ifstream in(log);
        std::getline(in, text);
        return text == std::string(kName) + ": running";
      })) << text;
    } else {
      // Only the read end is left here: it reads to its end at once.
      pollfd readable{pipe_ends[0], POLLIN, 0};
      ASSERT_EQ(::poll(&readable, 1, 60000), 1);
      char byte = 0;
      EXPECT_EQ(::read(pipe_ends[0], &byte, 1), 0);
      ::close(pipe_ends[0]);
    }
    ASSERT_EQ(service->Stop(), 0);
    EXPECT_TRUE(WaitFor([&] { return StateOf(*service) == svc::scm::kStopped; }));
  }
  fs::current_path(before);
}

TEST_F(ServiceControlClient, ReportsPendingStatesAndRefusesAStopWhileStopping) {
  ::setenv("NORVA_TEST_SERVICE_MODE", "pending", 1);
  auto service = Open();
  ASSERT_TRUE(service);
  ASSERT_EQ(service->Start(), 0);
  EXPECT_EQ(StateOf(*service), svc::scm::kStartPending);
  EXPECT_EQ(service->Start(), status::kServiceAlreadyRunning);
  ASSERT_EQ(service->Stop(), 0) << "a starting service may be stopped";
  EXPECT_TRUE(WaitFor([&] { return StateOf(*service) == svc::scm::kStopped; }));

  ::setenv("NORVA_TEST_SERVICE_MODE", "linger", 1);
  ASSERT_EQ(service->Start(), 0);
  ASSERT_TRUE(WaitFor([&] { return StateOf(*service) == svc::scm::kRunning; }));
  ASSERT_EQ(service->Stop(), 0);
  ASSERT_TRUE(WaitFor([&] { return StateOf(*service) == svc::scm::kStopPending; }));
  EXPECT_EQ(service->Stop(), status::kServiceCannotAcceptCtrl);
  // A start while the old instance is still stopping waits for it to end,
  // then starts a new one.
  const pid_t old = PidOf();
  ASSERT_GT(old, 0);
  ::unsetenv("NORVA_TEST_SERVICE_MODE");
  std::thread finish([old] {
    ::poll(nullptr, 0, 300);  // lets the start below meet the stopping instance
    ::kill(old, SIGTERM);     // the service goes on to its stop
  });
  const Status started = service->Start();
  finish.join();
  EXPECT_EQ(started, 0) << "a start waits for an instance that is stopping";
  EXPECT_TRUE(WaitFor([&] { return StateOf(*service) == svc::scm::kRunning && PidOf() != old; }));
}

// As Windows' manager does: once the service has said "stopped", a stop is
// kServiceNotActive, even while its process is still on its way out, and a
// start waits for that process to end, then starts a new one. On its way out:
// holding the lock of a pid file it has already emptied, or a process whose
// main thread has ended (a zombie) while its last threads still hold its
// lock, whatever it reported last.
TEST_F(ServiceControlClient, AServiceOnItsWayOutIsStoppedAndAStartWaitsForIt) {
  const auto leaderEnded = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  };
  struct Case {
    const char* mode;
    std::function<bool(pid_t)> onItsWayOut;
  } cases[] = {
      {"ending", [this](pid_t) { return PidOf() == 0; }},
      {"leader-ends", leaderEnded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ::setenv("NORVA_TEST_SERVICE_MODE", c.mode, 1);
    auto service = Open();
    ASSERT_TRUE(service);
    const pid_t old = StartRunning(*service);
    ASSERT_GT(old, 0);
    ASSERT_EQ(service->Stop(), 0);
    ASSERT_TRUE(WaitFor([&] { return c.onItsWayOut(old); }));
    ASSERT_EQ(::kill(old, 0), 0) << "the process is still there";
    EXPECT_EQ(StateOf(*service), svc::scm::kStopped);
    EXPECT_EQ(service->Stop(), status::kServiceNotActive);
    ::unsetenv("NORVA_TEST_SERVICE_MODE");
    std::thread finish([old] {
      ::poll(nullptr, 0, 300);  // lets the start below meet the process on its way out
      ::kill(old, SIGTERM);
    });
    const Status started = service->Start();
    finish.join();
    EXPECT_EQ(started, 0) << "a start waits for the process on its way out";
    EXPECT_TRUE(WaitFor([&] { return StateOf(*service) == svc::scm::kRunning && PidOf() != old; }));
    EXPECT_EQ(service->Stop(), 0);
    EXPECT_TRUE(WaitFor([&] { return StateOf(*service) == svc::scm::kStopped && PidOf() == 0; }));
  }
}

TEST_F(ServiceControlClient, AServiceKilledOutrightIsNotRunningAndStartsAgain) {
  auto service = Open();
  ASSERT_TRUE(service);
  const pid_t pid = StartRunning(*service);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Its files still say "running"; its lock went with it.
  EXPECT_TRUE(WaitFor([&] { return StateOf(*service) == svc::scm::kStopped; }));
  EXPECT_EQ(service->Stop(), status::kServiceNotActive);
  ASSERT_EQ(service->Start(), 0);
  EXPECT_TRUE(WaitFor([&] { return StateOf(*service) == svc::scm::kRunning; }));
}

// A status file keeps the last report of a program killed outright: its pid
// and start time tell it from a live one's, also once the pid runs another
// process.
TEST_F(ServiceControlClient, AStatusFileLeftByAKilledServiceIsNotALiveOnesReport) {
  auto service = Open();
  ASSERT_TRUE(service);
  const pid_t pid = StartRunning(*service);
  ASSERT_GT(pid, 0);
  const std::string file = run_ + "/" + kName + ".status";
  const auto read = [&] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string live = read();
  EXPECT_TRUE(svc::ReportFromLiveProcess(live)) << live;
  const platform::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ASSERT_TRUE(pidfd);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  pollfd ended{pidfd.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, 60000), 1);
  const std::string left = read();
  ASSERT_NE(left.find("scm_state=4\n"), std::string::npos) << left;  // still "running"

  const std::string self = "pid=" + std::to_string(::getpid()) + "\n";
  const std::string start = std::to_string(platform::rpc::ProcessStartTime(::getpid()));
  struct Case {
    const char* what;
    std::string report;
    bool live;
  } cases[] = {
      {"a live process's", "scm_state=4\n" + self + "start_time=" + start + "\n", true},
      {"a killed service's", left, false},
      {"its pid given to another process", "state=2\n" + self + "start_time=" + start + "1\n", false},
      {"one without its start time", "state=2\n" + self, false},
      {"one without its pid", "state=2\nstart_time=" + start + "\n", false},
      {"a start time that is no number", "state=2\n" + self + "start_time=" + start + "x\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(svc::ReportFromLiveProcess(c.report), c.live) << c.what;
  EXPECT_EQ(StateOf(*service), svc::scm::kStopped);
}

// Any account may open the pid and status files (they are for every reader)
// and so hold their locks; none of those locks counts. One that waits for the
// pid file's lock wins it the moment the service stops, and the service
// still starts again, and stops; the lock that counts is on a file only the
// service's user may open, and one that an older version left open to every
// reader, whose lock another account kept, is replaced.
TEST_F(ServiceControlClient, LocksAnAccountWithoutRightsCanTakeChangeNothing) {
  if (const std::string why = platform::testing::ForeignLock::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  using platform::testing::ForeignLock;
  ASSERT_EQ(::chmod(root_.str().c_str(), 0755), 0);
  const std::string lock_file = run_ + "/" + kName + ".lock";
  std::ofstream(lock_file).close();
  ASSERT_EQ(::chmod(lock_file.c_str(), 0644), 0);
  ForeignLock old_lock(lock_file, ForeignLock::kExclusive);
  ASSERT_TRUE(old_lock.Held());

  auto service = Open();
  ASSERT_TRUE(service);
  const pid_t first = StartRunning(*service);
  ASSERT_GT(first, 0);
  struct stat st {};
  ASSERT_EQ(::stat((run_ + "/" + kName + ".pid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "the pid file is for every reader";
  ASSERT_EQ(::stat(lock_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_FALSE(ForeignLock(lock_file, ForeignLock::kShared).Held()) << "the lock file is not for other accounts";

  ForeignLock status_file(run_ + "/" + kName + ".status", ForeignLock::kShared);
  ForeignLock pid_file(run_ + "/" + kName + ".pid", ForeignLock::kWaiting);
  ASSERT_TRUE(status_file.Held());
  ASSERT_TRUE(pid_file.Held());
  ASSERT_EQ(service->Stop(), 0);
  ASSERT_TRUE(WaitFor([&] { return StateOf(*service) == svc::scm::kStopped; }));
  ASSERT_TRUE(pid_file.Holds()) << "the waiting account took the pid file's lock when the service stopped";

  const pid_t second = StartRunning(*service);
  EXPECT_GT(second, 0) << "the service does not start while another account holds its pid file's lock";
  EXPECT_NE(second, first);
  EXPECT_EQ(service->Stop(), 0);
  EXPECT_TRUE(WaitFor([&] { return StateOf(*service) == svc::scm::kStopped; }));
}

TEST_F(ServiceControlClient, StartFailuresComeBackAsTheirStatus) {
  {
    std::ofstream(bin_ + "/norvatext") << "not a program\n";
    ::chmod((bin_ + "/norvatext").c_str(), 0644);
  }
  struct Case {
    const char* name;
    const char* mode;
    Status status;
  };
  const Case cases[] = {
      {kName, "fail", status::kProcessAborted},  // ended before taking its pid file
      {"norvatext", "run", status::kAccessDenied},  // cannot be run
  };
  for (const auto& c : cases) {
    ::setenv("NORVA_TEST_SERVICE_MODE", c.mode, 1);
    auto service = Open(c.name);
    ASSERT_TRUE(service) << c.name;
    EXPECT_EQ(service->Start(), c.status) << c.name;
    EXPECT_EQ(StateOf(*service), svc::scm::kStopped) << c.name;
  }
}

TEST_F(ServiceControlClient, OpensOnlyServicesThatHaveAProgram) {
  std::unique_ptr<svc::ServiceManager> manager;
  ASSERT_EQ(svc::ServiceManager::Open(manager), 0);
  struct Case {
    std::string name;
    Status status;
  };
  const Case cases[] = {{"norvamissing", status::kServiceDoesNotExist},
                        {"", status::kInvalidName},
                        {"..", status::kInvalidName},
                        {"../bin/norvatest", status::kInvalidName}};
  for (const auto& c : cases) {
    std::unique_ptr<svc::ServiceHandle> service;
    EXPECT_EQ(manager->OpenService(c.name, service), c.status) << c.name;
    EXPECT_FALSE(service) << c.name;
  }
}

TEST_F(ServiceControlClient, OnlyRootOrTheFoldersOwnerManagesItsServices) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ::chmod(root_.str().c_str(), 0755);
  ::chmod(run_.c_str(), 0755);
  const pid_t child = ::fork();
  if (child == 0) {
    // nobody: neither root nor the owner of the run-time folder.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(100);
    std::unique_ptr<svc::ServiceManager> manager;
    ::_exit(svc::ServiceManager::Open(manager));
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), status::kAccessDenied);
}

// Makes the kernel answer faccessat2 with ENOSYS on the calling thread, as a
// kernel before it had the call does (the thread's own calls are of its
// native architecture). For good: the thread must end afterwards.
bool RefuseFaccessat2() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_faccessat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 &&
         ::syscall(SYS_faccessat2, AT_FDCWD, "/", F_OK, 0) != 0 && errno == ENOSYS;
}

// A thread of root's process acting for an account (as the service's threads
// acting for a caller do: effective ids only, its real ids stay root's)
// manages the services of a run-time folder only where that account could:
// its own folder, or while the folder is missing, a parent it may write to.
// Also where the kernel has no faccessat2, which the C library then answers
// with the real ids.
TEST_F(ServiceControlClient, AThreadActingForAnAccountManagesWhatTheAccountMay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const platform::security::Credentials account{65534, 65534, {65534}};
  ::chmod(root_.str().c_str(), 0755);
  struct Case {
    const char* what;
    uid_t parentOwner;
    gid_t parentGroup;
    mode_t parentMode;
    int folderOwner;  // -1: no run-time folder yet
    Status status;
  } cases[] = {
      {"missing, in root's folder", 0, 0, 0755, -1, status::kAccessDenied},
      {"missing, in root's folder its group may read only", 0, account.gid, 0755, -1, status::kAccessDenied},
      {"missing, in the account's folder", account.uid, account.gid, 0755, -1, status::kSuccess},
      {"missing, in root's folder its group may write", 0, account.gid, 0775, -1, status::kSuccess},
      {"the account's own", 0, 0, 0755, static_cast<int>(account.uid), status::kSuccess},
      {"root's", 0, 0, 0755, 0, status::kAccessDenied},
  };
  int n = 0;
  for (const bool withFaccessat2 : {true, false}) {
    for (const auto& c : cases) {
      const std::string what = std::string(c.what) + (withFaccessat2 ? "" : ", without faccessat2");
      const std::string parent = root_.File("parent" + std::to_string(++n));
      ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0) << what;
      ASSERT_EQ(::chown(parent.c_str(), c.parentOwner, c.parentGroup), 0) << what;
      ASSERT_EQ(::chmod(parent.c_str(), c.parentMode), 0) << what;
      const std::string folder = parent + "/run";
      if (c.folderOwner >= 0) {
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << what;
        ASSERT_EQ(::chown(folder.c_str(), static_cast<uid_t>(c.folderOwner), 0), 0) << what;
      }
      ::setenv("NORVA_RPC_DIR", folder.c_str(), 1);
      bool acting = false, refused = false;
      Status opened = status::kSuccess;
      std::thread([&] {
        acting = platform::security::ActAsOnThisThread(account) == status::kSuccess && ::geteuid() == account.uid &&
                 ::getuid() == 0;
        if (!acting) return;
        if (!withFaccessat2) {
          refused = RefuseFaccessat2();
          if (!refused) return;
        }
        std::unique_ptr<svc::ServiceManager> manager;
        opened = svc::ServiceManager::Open(manager);
      }).join();
      ASSERT_TRUE(acting) << what;
      ASSERT_TRUE(withFaccessat2 || refused) << what;
      EXPECT_EQ(opened, c.status) << what;
    }
  }
}

}  // namespace
