// A service driven through the files it keeps in the run-time folder (see
// platform/service_control.h): the lock of its lock file tells whether it lives, the
// pid file which process it is, the status file what it reports; it is started by running its program in a session of
// its own and stopped by SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "control_internal.h"
#include "platform/fd.h"
#include "platform/identity.h"
#include "platform/io.h"
#include "platform/lock_file.h"
#include "platform/path.h"
#include "platform/rpc/runtime.h"

extern char** environ;

namespace platform::service {

namespace {

// A /proc/<pid>/stat line is a few hundred bytes.
constexpr std::size_t kMaxStatFileSize = 4096;

enum class Reporter { kNone, kLive, kEnded };

// The process a status file's text comes from: its "pid=" with the start
// time of its "start_time=" (so a pid given to another process since does not
// count), still running or ended (a zombie: its main thread has ended, while
// another may still be closing its files and hold its lock for a moment).
Reporter ReporterOf(const std::string& report) {
  std::istringstream in(report);
  std::string line;
  std::int64_t pid = 0;
  std::uint64_t start = 0;
  while (std::getline(in, line)) {
    // Whole decimal numbers only; anything else leaves the value unknown.
    const auto number = [&](const char* key, std::uint64_t& out) {
      const std::size_t n = std::strlen(key);
      if (line.compare(0, n, key) != 0 || line.size() == n || line.size() - n > 20) return;
      std::uint64_t value = 0;
      for (std::size_t i = n; i < line.size(); ++i) {
        if (line[i] < '0' || line[i] > '9') return;
        value = value * 10 + static_cast<std::uint64_t>(line[i] - '0');
      }
      out = value;
    };
    std::uint64_t value = 0;
    number("pid=", value);
    if (value > 0 && value <= INT32_MAX) pid = static_cast<std::int64_t>(value);
    number("start_time=", start);
  }
  if (pid <= 0 || start == 0 || rpc::ProcessStartTime(static_cast<std::int32_t>(pid)) != start) return Reporter::kNone;
  // A zombie has ended: "pid (name) Z ...", counted from the last ')'.
  std::string stat;
  const UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd || !io::ReadToEnd(fd.get(), stat, kMaxStatFileSize)) return Reporter::kNone;
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return Reporter::kNone;
  return stat[close + 2] == 'Z' ? Reporter::kEnded : Reporter::kLive;
}

}  // namespace

bool ReportFromLiveProcess(const std::string& report) { return ReporterOf(report) == Reporter::kLive; }

}  // namespace platform::service

namespace platform::service::detail {

namespace {

// The largest pid or status file read; both hold a few short lines.
constexpr std::size_t kMaxFileSize = 4096;

std::string ReadSmallFile(int fd) {
  std::string text;
  return io::ReadToEnd(fd, text, kMaxFileSize) ? text : std::string();
}

// A decimal number filling `text` (blanks and a line end around it allowed);
// 0 for anything else.
std::int64_t ParseNumber(const std::string& text) {
  std::size_t i = text.find_first_not_of(" \t\r\n");
  std::size_t j = text.find_last_not_of(" \t\r\n");
  if (i == std::string::npos) return 0;
  std::int64_t value = 0;
  for (std::size_t k = i; k <= j; ++k) {
    if (text[k] < '0' || text[k] > '9' || value > (INT32_MAX - 9) / 10) return 0;
    value = value * 10 + (text[k] - '0');
  }
  return value;
}

// The values of "key=value" lines.
std::string Value(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
  }
  return {};
}

// Where the program of a service is: $NORVA_PROGRAM_DIR (a folder relative
// to the current one as well), beside the calling program, in "sbin" beside
// the calling program's folder, or in the product's own "lib/norva" there
// (the installed layout: /usr/bin/norvacli, /usr/sbin/norvasrv,
// /usr/lib/norva/norvascd). The path is absolute: the service starts in the
// root folder.
std::string FindProgram(const std::string& name) {
  namespace fs = std::filesystem;
  std::vector<fs::path> folders;
  std::error_code ec;
  if (const char* dir = std::getenv("NORVA_PROGRAM_DIR"); dir && *dir) {
    const fs::path absolute = fs::absolute(dir, ec);
    if (!ec) folders.push_back(absolute);
  }
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    folders.push_back(self.parent_path());
    folders.push_back(self.parent_path().parent_path() / "sbin");
    folders.push_back(self.parent_path().parent_path() / "lib" / "norva");
  }
  for (const auto& folder : folders) {
    const fs::path program = folder / name;
    if (fs::is_regular_file(program, ec)) return program.string();
  }
  return {};
}

// Where a service started here writes what it logs. On an installed system
// (the system's run-time folder) its log in /var/log/norva, where the
// package's norva-programs puts it: <program>.log. Elsewhere (a build, a
// test) this process's standard error when that is a terminal or a file (the
// service then logs where one run in the foreground of that terminal does),
// else nowhere (a pipe would stay open for as long as the service runs). A
// descriptor of the log, of /dev/null or of the standard error,
// close-on-exec; -1 when none opens.
int LogDescriptor(const std::string& folder, const std::string& name) {
  if (folder == rpc::kSystemRuntimeDirectory) {
    UniqueFd log = io::OpenProgramLog(io::kSystemLogDirectory, name);
    if (log) return log.release();
  }
  struct stat st {};
  if (::fstat(2, &st) == 0 && (S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && ::isatty(2)))) {
    return ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  }
  return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
}

// Runs `program --foreground` as a process of its own session, with standard
// input on /dev/null and standard output and error where LogDescriptor()
// says for the run-time folder `folder`, every signal at its default, no other descriptor of ours, and the
// caller's environment; it is not our child, so nobody here has to reap it.
// Returns its pid, or the error of running it.
Status SpawnDetached(const std::string& program, const std::string& folder, pid_t& started) {
  std::string arg0 = program;
  std::string arg1 = "--foreground";
  char* const argv[] = {arg0.data(), arg1.data(), nullptr};
  int report[2];  // the exec's errno, or the end of the stream when it ran
  int pids[2];    // the pid of the grandchild
  if (::pipe2(report, O_CLOEXEC) != 0) return StatusFromErrno(errno);
  // The parent's ends; the children leave by exec or _exit and never run a
  // destructor.
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  if (::pipe2(pids, O_CLOEXEC) != 0) return StatusFromErrno(errno);
  UniqueFd pids_read(pids[0]);
  UniqueFd pids_write(pids[1]);
  const UniqueFd log_output(LogDescriptor(folder, std::filesystem::path(program).filename().string()));
  if (!log_output) return StatusFromErrno(errno);
  const int log_fd = log_output.get();
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls from here to the exec. The service runs
    // as this process, whatever account the calling thread acts for.
    if (identity::TakeProcessIdentity() != 0 || ::setsid() < 0) ::_exit(1);
    const pid_t grandchild = ::fork();
    if (grandchild != 0) {
      int err = errno;
      if (grandchild > 0) {
        [[maybe_unused]] auto n = ::write(pids[1], &grandchild, sizeof grandchild);
      } else {
        [[maybe_unused]] auto n = ::write(report[1], &err, sizeof err);
      }
      ::_exit(grandchild > 0 ? 0 : 1);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    const int keep = ::fcntl(report[1], F_DUPFD_CLOEXEC, 16);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int output = ::fcntl(log_fd, F_DUPFD_CLOEXEC, 16);
    if (keep < 0 || null < 0 || output < 0) ::_exit(1);
    for (int fd = 0; fd < 3; ++fd) {
      if (::dup2(fd == 0 ? null : output, fd) < 0 || ::fcntl(fd, F_SETFD, 0) != 0) ::_exit(1);
    }
    if (::dup2(keep, 3) < 0 || ::fcntl(3, F_SETFD, FD_CLOEXEC) != 0) ::_exit(1);
    ::close_range(4, ~0U, 0);
    if (::chdir("/") != 0) ::_exit(1);
    ::execve(argv[0], argv, environ);
    int err = errno;
    [[maybe_unused]] auto n = ::write(3, &err, sizeof err);
    ::_exit(127);
  }
  const int fork_error = errno;
  report_write.reset();
  pids_write.reset();
  if (child < 0) return StatusFromErrno(fork_error);
  int wait_status = 0;
  while (::waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
  }
  pid_t grandchild = -1;
  const bool have_pid = ::read(pids_read.get(), &grandchild, sizeof grandchild) == static_cast<ssize_t>(sizeof grandchild);
  int exec_error = 0;
  ssize_t n = 0;
  do {
    n = ::read(report_read.get(), &exec_error, sizeof exec_error);  // returns at the exec
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof exec_error)) return StatusFromErrno(exec_error);
  if (!have_pid) return status::kProcessAborted;
  started = grandchild;
  return status::kSuccess;
}

class FileService final : public ServiceHandle {
 public:
  FileService(std::string folder, std::string name, std::string program)
      : folder_(folder),
        pid_file_(PidFile(folder, name)),
        status_file_(StatusFile(folder, name)),
        lock_file_(LockFile(folder, name)),
        program_(std::move(program)) {}

  Status QueryState(std::uint32_t& current) override {
    current = Look().state;
    return status::kSuccess;
  }

  Status Start() override {
    // An instance on its way out (asked to stop, or reported its stop and
    // still holding its lock for a moment) is waited for: a stop answers
    // once the signal is sent, and a start right after it would otherwise
    // fail while the old instance stops its tasks and workers.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
    for (Seen seen = Look(); seen.alive; seen = Look()) {
      const bool leaving = seen.state == scm::kStopped || seen.state == scm::kStopPending;
      if (!leaving || std::chrono::steady_clock::now() >= deadline) {
        return status::kServiceAlreadyRunning;
      }
      ::poll(nullptr, 0, 20);
    }
    // The run-time folder, as systemd makes a unit's RuntimeDirectory (mode
    // 0755) before it starts the unit: a program that keeps its files there
    // but does not make it would end at once.
    if (::mkdir(folder_.c_str(), 0755) == 0) {
      if (::chmod(folder_.c_str(), 0755) != 0) return StatusFromErrno(errno);  // whatever the umask
    } else if (errno != EEXIST) {
      return StatusFromErrno(errno);
    }
    pid_t pid = -1;
    if (const Status s = SpawnDetached(program_, folder_, pid)) return s;
    // Like a service that connects to its manager, the program has started
    // once it holds its lock and its pid file names it.
    const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    const auto started = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
    Status result = status::kServiceRequestTimeout;
    for (;;) {
      const Seen seen = Look();
      if (seen.alive && seen.pid == pid) {
        result = status::kSuccess;
        break;
      }
      if (seen.alive && seen.pid != 0) {
        result = status::kServiceAlreadyRunning;  // another start was faster
        break;
      }
      if (Ended(pidfd.get(), pid)) {
        result = status::kProcessAborted;
        break;
      }
      if (std::chrono::steady_clock::now() >= started) break;
    }
    return result;
  }

  Status Stop() override {
    const Seen seen = Look();
    if (!seen.alive || seen.state == scm::kStopped) return status::kServiceNotActive;
    if (seen.pid == 0 || seen.state == scm::kStopPending) return status::kServiceCannotAcceptCtrl;
    if (::kill(seen.pid, SIGTERM) != 0) {
      return errno == ESRCH ? status::kServiceNotActive : StatusFromErrno(errno);
    }
    return status::kSuccess;
  }

 private:
  struct Seen {
    bool alive = false;
    pid_t pid = 0;  // 0 while the pid file is being written or emptied
    std::uint32_t state = scm::kStopped;
  };

  // Waits a little for the process to end; true when it has. Without a
  // pidfd (an old kernel) a process that ended is seen once it was reaped.
  static bool Ended(int pidfd, pid_t pid) {
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      return ::poll(&p, 1, 20) > 0;
    }
    ::poll(nullptr, 0, 20);
    return ::kill(pid, 0) != 0 && errno == ESRCH;
  }

  Seen Look() const {
    Seen seen;
    // Its lock is looked at, never taken, and counts only on a lock file of
    // the service's user, the run-time folder's owner (platform/lock_file.h).
    struct stat folder {
    }, st{};
    if (::stat(folder_.c_str(), &folder) != 0 || ::lstat(lock_file_.c_str(), &st) != 0 ||
        !io::LockFileFault(st, folder.st_uid).empty()) {
      return seen;
    }
    const pid_t holder = io::FlockHolder(st.st_dev, st.st_ino);
    if (holder < 0) return seen;
    std::string text;
    {
      const UniqueFd fd(::open(pid_file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (fd) text = ReadSmallFile(fd.get());
    }
    seen.alive = true;
    // A pid file that names another process than the lock's holder is the
    // one before it (killed outright), until the holder writes its own.
    const auto pid = static_cast<pid_t>(ParseNumber(text));
    seen.pid = holder == 0 || pid == holder ? pid : 0;
    seen.state = scm::kStartPending;  // until it reports otherwise
    std::string report;
    {
      const UniqueFd sfd(::open(status_file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!sfd) return seen;
      report = ReadSmallFile(sfd.get());
    }
    // The report counts when it comes from the process in the pid file. An
    // instance that has reported its stop empties that file just before it
    // ends, still holding the lock: its report counts then as the lock
    // holder's, so a service that reported "stopped" stays stopped (a stop
    // asked for then is kServiceNotActive, as from Windows' manager). A new
    // instance between taking the lock and writing its pid meets the report
    // of the one before it, from another pid.
    const pid_t owner = seen.pid != 0 ? seen.pid : holder;
    const std::int64_t reported = ParseNumber(Value(report, "scm_state"));
    // Its start time says the report is that process's own, not one a killed
    // process with the same pid left; an earlier version's report has none,
    // and the lock vouches for it.
    const Reporter reporter = Value(report, "start_time").empty() ? Reporter::kLive : ReporterOf(report);
    if (owner > 0 && ParseNumber(Value(report, "pid")) == owner) {
      // A holder whose main thread has ended keeps the lock only while its
      // last threads close its files: it is stopped, on its way out,
      // whatever it reported last (a start waits for it).
      if (reporter == Reporter::kEnded) {
        seen.state = scm::kStopped;
      } else if (reporter == Reporter::kLive && reported >= scm::kStopped && reported <= scm::kRunning) {
        seen.state = static_cast<std::uint32_t>(reported);
      }
    }
    return seen;
  }

  std::string folder_;
  std::string pid_file_;
  std::string status_file_;
  std::string lock_file_;
  std::string program_;
};

// Whether the calling thread may make entries in folder `path` (write to it
// and search it) with its effective ids and groups. access() answers for the
// real ids, which on a thread acting for an account stay the process's
// (root's). The kernel's faccessat2 with AT_EACCESS checks the thread's own
// identity; on a kernel without it the C library's faccessat checks the real
// ids too, so the folder's mode bits decide there (its access list aside),
// unless the thread's real ids are its effective ones.
bool MayMakeEntries(const std::string& path) {
  if (::syscall(SYS_faccessat2, AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return true;
  if (errno != ENOSYS) return false;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::getuid() == uid && ::getgid() == gid) return ::access(path.c_str(), W_OK | X_OK) == 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  bool member = st.st_gid == gid;
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
  const int n = groups.empty() ? 0 : ::getgroups(static_cast<int>(groups.size()), groups.data());
  for (int i = 0; i < n; ++i) member = member || groups[static_cast<std::size_t>(i)] == st.st_gid;
  const mode_t bits = st.st_uid == uid ? (S_IWUSR | S_IXUSR) : member ? (S_IWGRP | S_IXGRP) : (S_IWOTH | S_IXOTH);
  return (st.st_mode & bits) == bits;
}

}  // namespace

bool ValidName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

Status CheckFolderAccess(const std::string& folder) {
  // The rights of whoever asks: a thread acting for an account manages only
  // what that account may. Its effective ids are that account's (geteuid()
  // answers for the calling thread), its real and saved ids the process's.
  if (::geteuid() == 0) return status::kSuccess;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    return st.st_uid == ::geteuid() ? status::kSuccess : status::kAccessDenied;
  }
  if (errno != ENOENT) return StatusFromErrno(errno);
  const std::string parent = std::filesystem::path(folder).parent_path().string();
  return MayMakeEntries(parent.empty() ? "." : parent) ? status::kSuccess : status::kAccessDenied;
}

Status OpenFileService(const std::string& folder, const std::string& name, std::unique_ptr<ServiceHandle>& out) {
  if (!ValidName(name)) return status::kInvalidName;
  std::string program = FindProgram(name);
  if (program.empty()) return status::kServiceDoesNotExist;
  out = std::make_unique<FileService>(folder, name, std::move(program));
  return status::kSuccess;
}

}  // namespace platform::service::detail
