/*
 * Ties a service process to systemd and to the files others read about it. StatusReporter::Claim
 * takes the lock and then writes the pid file; from then on Report rewrites the status file before
 * it notifies systemd, while an unclaimed reporter only notifies. ControlRequests turns SIGTERM
 * and SIGINT into stop requests: Block must run before other threads are started, because they
 * inherit its signal mask, and Start then reads the signals on a thread of its own until Stop
 * wakes and joins it.
 */
#include "platform/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/identity.h"
#include "platform/io.h"
#include "platform/lock_file.h"
#include "platform/rpc/runtime.h"

namespace platform::service {

namespace {

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

}  // namespace

bool Notify(const std::string& message) {
  // libsystemd's own sender (credentials, abstract names, the socket kinds
  // systemd may hand out); it answers 0 when NOTIFY_SOCKET is not set.
  return ::sd_notify(0, message.c_str()) > 0;
}

std::map<std::string, UniqueFd> InheritedSockets() {
  std::map<std::string, UniqueFd> sockets;
  char** names = nullptr;
  // The 1 has libsystemd unset its LISTEN_ variables, so a second call finds no sockets and child
  // processes do not take them for theirs. An error gives a negative n, which skips the loop and
  // returns an empty map.
  const int n = ::sd_listen_fds_with_names(1, &names);
  for (int i = 0; i < n; ++i) {
    UniqueFd fd(SD_LISTEN_FDS_START + i);
    const std::string name = names && names[i] ? names[i] : "unknown";
    // The first socket of a name wins; a later one with the same name stays in fd and is closed at
    // the end of this pass.
    if (!sockets.count(name)) sockets.emplace(name, std::move(fd));
  }
  // libsystemd allocates both the array and its strings, and leaves them to the caller to free.
  if (names) {
    for (char** p = names; *p; ++p) std::free(*p);
    std::free(names);
  }
  return sockets;
}

std::string NotifyMessage(const ServiceStatus& status) {
  const std::string checkpoint = " (check point " + std::to_string(status.checkpoint) + ")";
  // Milliseconds become microseconds. Widening first keeps a long hint from wrapping: 5000000 ms
  // gives 5000000000, more than 32 bits hold.
  const std::string extend = "EXTEND_TIMEOUT_USEC=" + std::to_string(std::uint64_t{status.wait_hint_ms} * 1000) + "\n";
  switch (status.scm_state) {
    case scm::kStartPending: return "STATUS=Starting" + checkpoint + "\n" + extend;
    case scm::kRunning: return "READY=1\nSTATUS=Running\n";
    case scm::kStopPending: return "STOPPING=1\nSTATUS=Stopping" + checkpoint + "\n" + extend;
    // Any state not named above counts as stopped, and the exit code is added only when it is not
    // 0.
    default:
      return "STATUS=Stopped" +
             (status.exit_code ? std::string(", exit code ") + std::to_string(status.exit_code) : std::string()) +
             "\n";
  }
}

bool AnswerHelp(int argc, const char* const* argv, std::string_view usage) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i] ? argv[i] : "";
    if (argument == "--help" || argument == "-h") {
      std::fwrite(usage.data(), 1, usage.size(), stdout);
      std::fflush(stdout);
      return true;
    }
  }
  return false;
}

Status CheckRuntimeFolder(const std::string& folder, std::string* error) {
  if (folder.empty()) {
    SetError(error, "no runtime folder");
    return status::kInvalidParameter;
  }
  // Only the last part of the path is made, so a missing parent is an error. A folder that exists
  // already still has to pass the checks below.
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    // Saved at once, since building the message may change errno before the status is derived from
    // it.
    const int err = errno;
    SetError(error, "cannot create runtime folder " + folder + ": " + std::strerror(err));
    return StatusFromErrno(err);
  }
  struct stat st {};
  // lstat looks at a symbolic link itself, so a link is refused below even when it leads to an
  // acceptable folder.
  if (::lstat(folder.c_str(), &st) != 0) {
    const int err = errno;
    SetError(error, "cannot examine runtime folder " + folder + ": " + std::strerror(err));
    return StatusFromErrno(err);
  }
  if (!S_ISDIR(st.st_mode)) {
    SetError(error, "runtime folder " + folder + " is not a folder");
    return status::kAccessDenied;
  }
  if (st.st_uid != identity::ProcessUid()) {
    SetError(error, "runtime folder " + folder + " belongs to user " + std::to_string(st.st_uid) +
                        ", not to this service's user " + std::to_string(identity::ProcessUid()));
    return status::kAccessDenied;
  }
  // Only the write bit for others counts: 0777 is refused, 0775 passes.
  if (st.st_mode & S_IWOTH) {
    SetError(error, "runtime folder " + folder + " is writable by every user");
    return status::kAccessDenied;
  }
  return status::kSuccess;
}

StatusReporter::StatusReporter(std::string runtime_folder, std::string name)
    : folder_(std::move(runtime_folder)), name_(std::move(name)) {}

// Empties the pid file so that readers find no pid. This body runs before the members are
// destroyed, so the lock is still held and no successor's pid can be wiped. A reporter that never
// claimed leaves the file alone.
StatusReporter::~StatusReporter() {
  if (!pid_fd_) return;
  if (::ftruncate(pid_fd_.get(), 0) != 0) {
    // Nothing more to do: the lock goes with its descriptor, after this.
  }
}

std::string PidFile(const std::string& folder, const std::string& name) { return folder + "/" + name + ".pid"; }
std::string StatusFile(const std::string& folder, const std::string& name) {
  return folder + "/" + name + ".status";
}
std::string LockFile(const std::string& folder, const std::string& name) { return folder + "/" + name + ".lock"; }

// The service:: prefix is needed: inside the class the member's name hides the free function.
std::string StatusReporter::StatusFile() const { return service::StatusFile(folder_, name_); }
std::string StatusReporter::PidFile() const { return service::PidFile(folder_, name_); }
std::string StatusReporter::LockFile() const { return service::LockFile(folder_, name_); }

// Takes the lock before touching the pid file, so a second instance fails without changing the
// first one's pid. Until both steps succeed the descriptors stay local, so a failure leaves the
// reporter unclaimed and Claim may be called again.
bool StatusReporter::Claim(std::string* error) {
  if (pid_fd_) return true;
  UniqueFd lock;
  std::string why;
  switch (io::TakeLockFile(LockFile(), true, std::chrono::milliseconds(0), lock, &why)) {
    case io::LockResult::kTaken:
      break;
    case io::LockResult::kHeld:
      SetError(error, "another instance runs: " + why);
      return false;
    case io::LockResult::kFailed:
      SetError(error, why);
      return false;
  }
  const std::string path = PidFile();
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) {
    SetError(error, "cannot open " + path + ": " + std::strerror(errno));
    return false;
  }
  // Emptied first because a shorter pid would leave the old one's tail: "99\n" written over
  // "12345\n" would read "99\n45\n".
  if (::ftruncate(fd.get(), 0) != 0 || !io::WriteAll(fd.get(), std::to_string(::getpid()) + "\n")) {
    SetError(error, "cannot write " + path + ": " + std::strerror(errno));
    return false;
  }
  lock_fd_ = std::move(lock);
  pid_fd_ = std::move(fd);
  return true;
}

void StatusReporter::Report(const ServiceStatus& status) {
  // The file first: whoever hears systemd's news finds the file as new.
  WriteStatusFile(status);
  Notify(NotifyMessage(status));
}

void StatusReporter::WriteStatusFile(const ServiceStatus& status) {
  // Without the claim the status file belongs to another instance.
  if (!pid_fd_) return;
  const std::string text =
      "state=" + std::to_string(status.service_state) + "\nscm_state=" + std::to_string(status.scm_state) +
      "\ncheckpoint=" + std::to_string(status.checkpoint) + "\nwait_hint=" + std::to_string(status.wait_hint_ms) +
      "\nexit_code=" + std::to_string(status.exit_code) + "\npid=" + std::to_string(::getpid()) +
      "\nstart_time=" + std::to_string(rpc::ProcessStartTime(::getpid())) + "\n";
  const std::string file = StatusFile();
  // The text goes to a second file that is then renamed over the first, so a reader sees either
  // the old report or the new one, never half of one.
  const std::string temp = file + ".tmp";
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return;
  const bool written = io::WriteAll(fd.get(), text);
  fd.reset();
  // After a failure the previous report stays in place and only the temporary file is removed.
  if (!written || ::rename(temp.c_str(), file.c_str()) != 0) ::unlink(temp.c_str());
}

// The thread uses the bare descriptor numbers, so both descriptors must stay open until it has
// been joined.
struct ControlRequests::State {
  UniqueFd signal_fd;
  UniqueFd wake_fd;
  std::thread thread;
};

namespace {

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

// A signalfd receives only signals that are blocked; in a thread that does not block them, SIGTERM
// would take its default action and end the process.
void ControlRequests::Block() {
  const sigset_t set = ControlSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ControlRequests::ControlRequests() = default;
ControlRequests::~ControlRequests() { Stop(); }

bool ControlRequests::Start(Handler handler) {
  // Ends an earlier thread first; destroying a State whose thread is still joinable would
  // terminate the program.
  Stop();
  auto state = std::make_unique<State>();
  const sigset_t set = ControlSignals();
  state->signal_fd.reset(::signalfd(-1, &set, SFD_CLOEXEC));
  state->wake_fd.reset(::eventfd(0, EFD_CLOEXEC));
  if (!state->signal_fd || !state->wake_fd) return false;
  const int signal_fd = state->signal_fd.get();
  const int wake_fd = state->wake_fd.get();
  state->thread = std::thread([signal_fd, wake_fd, handler = std::move(handler)] {
    for (;;) {
      pollfd fds[2] = {{signal_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the signal, so a Stop wins over a signal that arrives together with it.
      // Apart from a failing poll, this is the thread's only way out.
      if (fds[1].revents) return;
      signalfd_siginfo info{};
      if (::read(signal_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      // The handler runs on this thread and so must not call Stop, which would have the thread
      // join itself.
      if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) handler(control::kStop);
    }
  });
  state_ = std::move(state);
  return true;
}

void ControlRequests::Stop() {
  if (!state_) return;
  const std::uint64_t one = 1;
  if (::write(state_->wake_fd.get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
    // An eventfd write of 1 cannot fail short of a closed descriptor.
  }
  // Once the join returns no handler is running or will run, so the descriptors can be closed.
  if (state_->thread.joinable()) state_->thread.join();
  state_.reset();
}

}  // namespace platform::service
