// A stand-in service for the tests of the service control clients, started as
// "<name> --foreground" (its name is the file name it was run by). It keeps
// the files of the main service in $NORVA_RPC_DIR: "<name>.pid" locked while
// it lives and emptied at the end, "<name>.status" with "scm_state=" and
// "pid=" lines. NORVA_TEST_SERVICE_MODE chooses what it does:
//   run (default)  start pending, then running; SIGTERM: stop pending, stopped, exit
//   fail           ends at once with code 3, before taking the pid file
//   pending        stays start pending until SIGTERM
//   linger         as run, but stays stop pending for a second after SIGTERM
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string folder;
std::string name;

void WriteFile(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (ok) ::rename(temp.c_str(), path.c_str());
}

void Report(int scm_state) {
  WriteFile(folder + "/" + name + ".status", "state=0\nscm_state=" + std::to_string(scm_state) +
                                                  "\ncheckpoint=0\nwait_hint=0\nexit_code=0\npid=" +
                                                  std::to_string(::getpid()) + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--foreground") != 0) return 2;
  const char* dir = std::getenv("NORVA_RPC_DIR");
  const char* mode_env = std::getenv("NORVA_TEST_SERVICE_MODE");
  const std::string mode = mode_env ? mode_env : "run";
  if (!dir || mode == "fail") return 3;
  folder = dir;
  name = argv[0];
  if (const auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &stop, nullptr);

  const std::string pid_file = folder + "/" + name + ".pid";
  const int pid_fd = ::open(pid_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (pid_fd < 0 || ::flock(pid_fd, LOCK_EX | LOCK_NB) != 0) return 4;
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(pid_fd, 0) != 0 || ::write(pid_fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
    return 5;
  }
  Report(2);
  if (mode != "pending") Report(4);

  int sig = 0;
  ::sigwait(&stop, &sig);
  Report(3);
  if (mode == "linger") ::sleep(1);
  Report(1);
  if (::ftruncate(pid_fd, 0) != 0) return 6;
  ::close(pid_fd);
  return 0;
}
