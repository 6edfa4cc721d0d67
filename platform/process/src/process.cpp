/*
 * Starts, holds, signals, waits for and inspects other processes, with a pidfd as the lasting name
 * of the one held. Spawn builds the argument and environment arrays, then picks a plain
 * posix_spawn or a fork with steps of its own, and opens a pidfd on the child before it fills the
 * caller's Process. Attach reaches the same state from a bare pid. Wait polls the pidfd, reaps the
 * child and keeps its status. Signal and Query then refuse, because they check the ended flag that
 * Wait sets. QueryProcess reads /proc by pid, so Query checks the pidfd before and after it.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/identity.h"

extern char** environ;

namespace platform::process {

namespace {

// Gives -1 with errno set on failure, so callers must read errno before another call changes it.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Tells waitid that the number beside it is a pidfd and not a pid.
constexpr int kPidfdIdType = 3;  // P_PIDFD

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// The meaning of si_status depends on si_code: after exit(3) it is the exit code 3, after a kill
// by SIGTERM it is the signal number 15. CLD_DUMPED is also an end by signal, with a core written.
ExitStatus FromSiginfo(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.exited = true;
    s.code = info.si_status;
  } else {
    s.signalled = true;
    s.signal = info.si_status;
    s.core_dumped = info.si_code == CLD_DUMPED;
  }
  return s;
}

// Owns what posix_spawn needs and frees it in every case.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  // Set once the init call has succeeded; destroying actions that were never initialised is
  // undefined.
  bool actions_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
  }
};

// Starts the child with posix_spawn.
Status PosixSpawn(const std::string& program, std::vector<char*>& argv, std::vector<char*>& envp,
                  const SpawnOptions& options, pid_t& pid, std::string* error) {
  SpawnSetup setup;
  if (posix_spawn_file_actions_init(&setup.actions) != 0) return status::kNotEnoughMemory;
  setup.actions_ready = true;
  auto& fa = setup.actions;
  // Holds the first error. Once it is nonzero, the `rc ? rc :` chain skips the remaining
  // additions, so one check at the end covers them all. The child carries out the actions in the
  // order they are added here.
  int rc = 0;
  if (options.null_input) {
    rc = rc ? rc : posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  } else if (options.input_fd >= 0) {
    rc = rc ? rc : posix_spawn_file_actions_adddup2(&fa, options.input_fd, 0);
  }
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. Descriptor 2
  // is a copy of 1, so both write through one open file and their output lands in the order
  // written.
  if (!options.output_file.empty()) {
    rc = rc ? rc
            : posix_spawn_file_actions_addopen(&fa, 1, options.output_file.c_str(),
                                               O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
    rc = rc ? rc : posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else {
    if (options.output_fd >= 0) rc = rc ? rc : posix_spawn_file_actions_adddup2(&fa, options.output_fd, 1);
    if (options.error_fd >= 0) rc = rc ? rc : posix_spawn_file_actions_adddup2(&fa, options.error_fd, 2);
  }
  // Comes after the output file is opened, so a relative output_file is resolved from this
  // process's folder, while a relative program path is resolved from the new one. SpawnForked
  // keeps the same order.
  if (!options.working_folder.empty()) {
    rc = rc ? rc : posix_spawn_file_actions_addchdir_np(&fa, options.working_folder.c_str());
  }
  // The child gets its three standard descriptors and nothing else of ours,
  // even one another thread opened without close-on-exec a moment ago: a
  // lock held through an inherited descriptor outlives its holder.
  rc = rc ? rc : posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (rc != 0) {
    SetError(error, std::string("cannot prepare the start: ") + std::strerror(rc));
    return StatusFromErrno(rc);
  }

  // Signals this process blocks or ignores are not the child's business.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A session leader already leads its own group and may not change it, so the group request is
  // dropped when a session is asked for.
  const bool own_group = options.new_process_group && !options.new_session;
  // Group 0 stands for the child's own pid.
  if (own_group) posix_spawnattr_setpgroup(&attr, 0);
  // The mask, default set and group stored above take effect only when their flags are given here.
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                     (options.new_session ? POSIX_SPAWN_SETSID : 0) |
                                                     (own_group ? POSIX_SPAWN_SETPGROUP : 0)));
  rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    SetError(error, "cannot start " + program + ": " + std::strerror(rc));
    return StatusFromErrno(rc);
  }
  return status::kSuccess;
}

// Starts a child that runs a setup step, takes another account first, or is
// started from a thread that acts for another account (and so would hand the
// child that account): posix_spawn can do none of these, so the child is
// forked and does only async-signal-safe calls before exec. It takes the
// process's own identity first of all. A failure in the child reaches the
// parent through a close-on-exec pipe.
Status SpawnForked(const std::string& program, std::vector<char*>& argv, std::vector<char*>& envp,
                   const SpawnOptions& options, pid_t& started, std::string* error) {
  // Converted before the fork: the child may not allocate, since another thread could have held
  // the heap's lock at the moment of the fork.
  const std::vector<gid_t> groups =
      options.account ? std::vector<gid_t>(options.account->groups.begin(), options.account->groups.end())
                      : std::vector<gid_t>();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return StatusFromErrno(errno);
  // The parent's ends; the child leaves by exec or _exit and never runs a
  // destructor.
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    SetError(error, std::string("cannot start ") + program + ": " + std::strerror(err));
    return StatusFromErrno(err);
  }
  if (pid == 0) {
    // Sends the step number and errno to the parent, then ends the child. errno is copied before
    // write can change it, and the step is an index into kSteps below, so the two must be kept in
    // line.
    auto fail = [&](int step) {
      const int err[2] = {step, errno};
      [[maybe_unused]] const ssize_t n = ::write(report[1], err, sizeof err);
      ::_exit(127);
    };
    sigset_t none;
    sigemptyset(&none);
    // Handlers would be reset by exec anyway, but ignored signals stay ignored across it, hence
    // the explicit defaults. The calls for SIGKILL and SIGSTOP fail, which does no harm. The mask
    // is cleared only afterwards, so a signal that was blocked until then does not run one of the
    // parent's handlers in the child.
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (const int e = identity::TakeProcessIdentity()) {
      // The step returns its error as a value, while fail reads errno.
      errno = e;
      fail(7);
    }
    if (options.new_session && ::setsid() < 0) fail(1);
    if (options.new_process_group && !options.new_session && ::setpgid(0, 0) < 0) fail(1);
    if (options.null_input) {
      const int fd = ::open("/dev/null", O_RDONLY);
      if (fd < 0 || ::dup2(fd, 0) < 0) fail(2);
      // If descriptor 0 was closed in this process, open may return 0 itself, and closing it would
      // undo the redirection.
      if (fd != 0) ::close(fd);
    } else if (options.input_fd >= 0 && ::dup2(options.input_fd, 0) < 0) {
      fail(2);
    }
    if (!options.output_file.empty()) {
      const int fd = ::open(options.output_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
      if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(1, 2) < 0) fail(2);
      // Likewise, fd may already be 1 or 2 when those were closed; they must stay open for the
      // program.
      if (fd > 2) ::close(fd);
    } else {
      if (options.output_fd >= 0 && ::dup2(options.output_fd, 1) < 0) fail(2);
      if (options.error_fd >= 0 && ::dup2(options.error_fd, 2) < 0) fail(2);
    }
    // Runs with the standard descriptors in place, but still under the process's own identity and
    // in its working folder.
    if (options.child_setup) {
      if (const int e = options.child_setup()) {
        errno = e;
        fail(6);
      }
    }
    if (const Account* account = options.account ? &*options.account : nullptr) {
      // The order matters: once the user id is given up, the right to change groups and group ids
      // usually goes with it. Setting the real, effective and saved ids together leaves no old id
      // to return to.
      if (::setgroups(groups.size(), groups.data()) != 0 ||
          ::setresgid(account->gid, account->gid, account->gid) != 0 ||
          ::setresuid(account->uid, account->uid, account->uid) != 0) {
        fail(3);
      }
    }
    // Entered after the account is taken, so that account needs access to the folder.
    if (!options.working_folder.empty() && ::chdir(options.working_folder.c_str()) != 0) fail(4);
    // Only the standard descriptors reach the program; the report pipe stays
    // open until the exec.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(6);
    ::execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails, as it does not return on success.
    fail(5);
  }
  // The parent must drop its own write end first, or the read below would never see the end of the
  // pipe.
  report_write.reset();
  int failure[2] = {0, 0};
  ssize_t got;
  // Blocks until the child execs or fails. A successful exec closes the pipe and gives 0 bytes; a
  // failure gives the two ints. For a missing program the child sends {5, ENOENT}, which becomes
  // "cannot run <program>: No such file or directory".
  do {
    got = ::read(report_read.get(), failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  report_read.reset();
  if (got == static_cast<ssize_t>(sizeof failure)) {
    ::waitpid(pid, nullptr, 0);
    static const char* const kSteps[] = {"",
                                         "cannot start a session or process group",
                                         "cannot set the standard descriptors",
                                         "cannot take the account",
                                         "cannot change folder",
                                         "cannot run",
                                         "cannot prepare to run",
                                         "cannot take this process's own identity to run"};
    SetError(error, std::string(kSteps[failure[0] % 8]) + " " + program + ": " + std::strerror(failure[1]));
    return (failure[0] == 3 || failure[0] == 7) && failure[1] == EPERM ? status::kAccessDenied
                                                                       : StatusFromErrno(failure[1]);
  }
  started = pid;
  return status::kSuccess;
}

}  // namespace

Process::~Process() { Close(); }

// The members start at their defaults, so the Close inside the assignment has nothing to release.
Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Close();
    pid_ = other.pid_;
    pidfd_ = std::move(other.pidfd_);
    ended_ = other.ended_;
    exit_ = other.exit_;
    // Leaves the source testing false, so only the target holds the process.
    other.pid_ = 0;
    other.ended_ = false;
  }
  return *this;
}

// Leaves ended_ and exit_ alone: the assignment overwrites them right after, and the destructor
// has no more use for them.
void Process::Close() {
  pidfd_.reset();
  pid_ = 0;
}

// Without a handle the answer is false at once. After a first success the stored status is handed
// out with no further system call, as a child can be reaped only once.
bool Process::Wait(std::uint32_t milliseconds, ExitStatus* status) {
  if (!ended_) {
    if (!pidfd_) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      int timeout = -1;
      if (milliseconds != 0xFFFFFFFFu) {
        // Worked out again on each turn, so an interrupted poll does not lengthen the wait. Time
        // already past is raised to 0, since a negative timeout would make poll wait without
        // limit.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), INT_MAX)));
      }
      pollfd p{pidfd_.get(), POLLIN, 0};
      const int r = ::poll(&p, 1, timeout);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      break;
    }
    // Zeroed so that si_pid stays 0 when waitid fails with ECHILD; exit_ then keeps neither
    // `exited` nor `signalled`.
    siginfo_t info{};
    exit_ = {};
    while (::waitid(static_cast<idtype_t>(kPidfdIdType), static_cast<id_t>(pidfd_.get()), &info, WEXITED) != 0) {
      if (errno == ECHILD) break;  // not our child: it ended, its parent reaps it
      if (errno != EINTR) return false;
    }
    if (info.si_pid != 0) exit_ = FromSiginfo(info);
    ended_ = true;
  }
  if (status) *status = exit_;
  return true;
}

Status Process::Signal(int signal) {
  if (!pidfd_ || ended_) return status::kFileNotFound;
  if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0) != 0) {
    return errno == ESRCH ? status::kFileNotFound : StatusFromErrno(errno);
  }
  return status::kSuccess;
}

bool Process::Running() const {
  if (!pidfd_ || ended_) return false;
  pollfd p{pidfd_.get(), POLLIN, 0};
  // A pidfd turns readable when its process ends, so 0 ready descriptors means it still runs. An
  // error from poll counts as not running.
  return ::poll(&p, 1, 0) == 0;
}

Status Process::Query(ProcessFacts& out) const {
  if (!Running()) return status::kFileNotFound;
  // Filled aside, so `out` is untouched when a later check fails.
  ProcessFacts facts;
  if (const Status s = QueryProcess(pid_, facts)) return s;
  // Read while the process still ran, so the pid was still its own.
  if (!Running()) return status::kFileNotFound;
  out = std::move(facts);
  return status::kSuccess;
}

Status QueryProcess(std::int32_t pid, ProcessFacts& out) {
  if (pid <= 0) return status::kInvalidParameter;
  const std::string folder = "/proc/" + std::to_string(pid);
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink(folder + "/exe", ec);
  if (ec) return ec.value() == ENOENT ? status::kFileNotFound : StatusFromErrno(ec.value());
  std::ifstream in(folder + "/status");
  std::string line;
  bool haveUid = false;
  std::uint32_t uid = 0;
  while (std::getline(in, line)) {
    // "Uid:" real, effective, saved and file-system user.
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    std::uint32_t real = 0;
    // For "Uid: 1000 0 0 0" this skips the real id 1000 and keeps the effective id 0. A status
    // file that could not be read leaves haveUid false and is reported as no such process.
    haveUid = static_cast<bool>(fields >> real >> uid);
    break;
  }
  if (!haveUid) return status::kFileNotFound;
  const int policy = ::sched_getscheduler(pid);
  if (policy < 0) return errno == ESRCH ? status::kFileNotFound : StatusFromErrno(errno);
  out.executable = exe.string();
  out.uid = uid;
  // The kernel may add the reset-on-fork flag to the policy it returns, so that is masked off
  // before comparing.
  out.idle_priority = (policy & ~SCHED_RESET_ON_FORK) == SCHED_IDLE;
  return status::kSuccess;
}

std::int32_t CurrentProcessId() { return static_cast<std::int32_t>(::getpid()); }

Status Attach(std::int32_t pid, Process& out) {
  // Drops whatever `out` held, so it is empty on each failure below.
  out = Process();
  if (pid <= 0) return status::kInvalidParameter;
  UniqueFd pidfd(PidfdOpen(static_cast<pid_t>(pid)));
  if (!pidfd) return errno == ESRCH ? status::kFileNotFound : StatusFromErrno(errno);
  out.pid_ = pid;
  out.pidfd_ = std::move(pidfd);
  return status::kSuccess;
}

Status Spawn(const std::string& program, const std::vector<std::string>& arguments, const SpawnOptions& options,
             Process& out, std::string* error) {
  out = Process();
  if (program.empty() || arguments.empty()) {
    SetError(error, "no program to start");
    return status::kInvalidParameter;
  }
  std::vector<std::string> env;
  // Copies this process's variables except those named in the options; the set ones are appended
  // afterwards and removed ones are simply left out. With A=0, B=2 and C=3, the changes {A: "1",
  // B: nullopt} give C=3, A=1.
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!options.environment.count(name)) env.push_back(entry);
  }
  for (const auto& [name, value] : options.environment) {
    if (value) env.push_back(name + "=" + *value);
  }
  // The pointers refer into `env` and `args`, so neither may change from here until the child has
  // started. Everything is built before the fork, so the child need not allocate.
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = arguments;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn's child would carry this thread's identity, which is not the
  // process's on a thread that acts for another account.
  if (options.account || options.child_setup || !identity::ThreadActsAsProcess()) {
    const Status started = SpawnForked(program, argv, envp, options, pid, error);
    if (started != status::kSuccess) return started;
  } else {
    const Status started = PosixSpawn(program, argv, envp, options, pid, error);
    if (started != status::kSuccess) return started;
  }
  // A child that has already ended normally keeps its pid until it is waited for, so the pid still
  // names it here.
  UniqueFd pidfd(PidfdOpen(pid));
  int err = pidfd ? 0 : errno;
  const char* failed = "cannot hold the started process: ";
  // posix_spawn offers no idle class, so it is set at once from here: the
  // child has only just run exec and has started no threads of its own yet.
  sched_param param{};
  if (!err && options.idle_priority && ::sched_setscheduler(pid, SCHED_IDLE, &param) != 0) {
    err = errno;
    failed = "cannot lower the started process's priority: ";
  }
  // A child that cannot be held or set up as asked is killed and reaped, so a failed Spawn leaves
  // nothing running. The error was saved in `err`, as these calls may change errno.
  if (err) {
    pidfd.reset();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    SetError(error, failed + std::string(std::strerror(err)));
    return StatusFromErrno(err);
  }
  out.pid_ = pid;
  out.pidfd_ = std::move(pidfd);  // pidfd_open makes it close-on-exec
  return status::kSuccess;
}

// The setting covers the whole process, but children started by Spawn do not inherit it, since
// both ways of starting put signals back to their defaults.
void IgnoreBrokenPipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace platform::process
