/*
 * Gives tests a tmpfs of their own, a probe for fanotify permission events, and helpers that open,
 * write or run a file in a forked child. The mount namespace is set up during static
 * initialisation, and both the probe and TmpfsMount look at its outcome first. The child helpers
 * return 0 or an errno value, carried back as the child's exit status.
 */
#include "platform/fsfilter/testing.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>

namespace platform::fsfilter::testing {
namespace {

// The test process gets a mount namespace of its own before its first mount,
// with every mount private, so its tmpfs mounts are seen by no one else.
// unshare(CLONE_NEWNS) affects only the calling thread in a process with
// several threads, so it is done while the process still has one: during
// static initialisation.
std::string namespace_error;
// Has to stay below `namespace_error`: statics of one file are initialised in order of definition,
// and the lambda writes to that string.
const bool namespace_ready = [] {
  if (::geteuid() != 0) {
    namespace_error = "not root";
    return false;
  }
  if (::unshare(CLONE_NEWNS) != 0) {
    namespace_error = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    return false;
  }
  // Without this, mounts under a shared / would still spread to the namespace it was copied from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    namespace_error = std::string("making / private: ") + std::strerror(errno);
    return false;
  }
  return true;
}();

// In the child: becomes user `as` (its group the same number).
void BecomeUser(uid_t as) {
  // The group goes first: once the user is no longer root, changing the group would be refused.
  // The status 99 marks a failure here.
  if (as != 0 && (::setresgid(as, as, as) != 0 || ::setresuid(as, as, as) != 0)) ::_exit(99);
}

// Returns the exit status, or 128 plus the signal number, so a child killed by SIGKILL (9) gives
// 137.
int WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return errno;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// An empty string means that interception works. The group opened for the test is closed at once.
std::string WhyNoInterception() {
  if (!namespace_ready) return namespace_error;
  const int fd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
  if (fd < 0) return std::string("fanotify_init(FAN_CLASS_CONTENT): ") + std::strerror(errno);
  ::close(fd);
  return {};
}

// Does not throw on a failed step: it leaves `mounted_` false and the reason in `why_`.
TmpfsMount::TmpfsMount(const std::string& parent) {
  if (!namespace_ready) {
    why_ = namespace_error;
    return;
  }
  // mkdtemp writes the chosen name over the X's in this string.
  std::string pattern = parent + "/mnt-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    why_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  // Set before the mount, so the destructor removes the directory even if the mount fails.
  path_ = pattern;
  if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=64m,mode=0755") != 0) {
    why_ = std::string("mount tmpfs: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

TmpfsMount::~TmpfsMount() {
  // MNT_DETACH takes the mount away even while files on it are open, which lets the rmdir below
  // succeed.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  if (!path_.empty()) ::rmdir(path_.c_str());
}

// Reads one byte as well, so that a refusal at read is reported as well as one at open.
int OpenInChild(const std::string& path, uid_t as) {
  const pid_t pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    BecomeUser(as);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(errno);
    char c;
    if (::read(fd, &c, 1) < 0) ::_exit(errno);
    ::_exit(0);
  }
  return WaitChild(pid);
}

int WriteInChild(const std::string& path, const std::string& content, uid_t as) {
  const pid_t pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    BecomeUser(as);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) ::_exit(errno);
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) ::_exit(EIO);
    if (::close(fd) != 0) ::_exit(errno);
    ::_exit(0);
  }
  return WaitChild(pid);
}

int ExecInChild(const std::string& path, const std::vector<std::string>& args) {
  // Built before the fork, since the child of a process with several threads should not allocate
  // memory.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    // Hides the program's output. execv returns only on failure, and then its errno becomes the
    // exit status.
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, 1), ::dup2(devnull, 2);
    ::execv(path.c_str(), argv.data());
    ::_exit(errno);
  }
  return WaitChild(pid);
}

// Sets the mode with chmod at the end, because the mode given at creation is cut by the umask.
void WriteFile(const std::string& path, const std::string& content, unsigned mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  ::chmod(path.c_str(), mode);
}

}  // namespace platform::fsfilter::testing
