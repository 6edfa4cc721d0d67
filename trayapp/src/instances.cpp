#include "trayapp/instances.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "trayapp/logger.h"

namespace Tarsk::TRAYAPP {

namespace {

std::string ProgramOf(pid_t pid) {
  std::error_code ec;
  const std::filesystem::path exe =
      std::filesystem::read_symlink("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/exe", ec);
  return ec ? std::string() : exe.string();
}

}  // namespace

std::string SessionInstance::LockPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') return std::string(runtime) + "/norvatray.lock";
  return "/tmp/norvatray-" + std::to_string(::getuid()) + ".lock";
}

bool SessionInstance::Acquire(std::string& error) {
  const std::string path = LockPath();
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // A file of another user (in /tmp) is no lock of this session's.
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::getuid() || !S_ISREG(st.st_mode)) {
    error = path + ": not a lock file of this user";
    return false;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    error.clear();
    return false;
  }
  fd_ = std::move(fd);
  return true;
}

std::vector<pid_t> FindRunningTrays(const std::string& exe) {
  const std::string program = exe.empty() ? ProgramOf(0) : exe;
  std::vector<pid_t> found;
  if (program.empty()) return found;
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return found;
  while (const dirent* entry = ::readdir(proc.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
    if (ProgramOf(static_cast<pid_t>(pid)) == program) found.push_back(static_cast<pid_t>(pid));
  }
  return found;
}

std::size_t CloseAllTrays(std::chrono::milliseconds limit) {
  std::vector<pid_t> trays = FindRunningTrays();
  for (pid_t pid : trays) {
    if (::kill(pid, SIGTERM) != 0) {
      NORVA_LOG(GetLogger_trayapp(), 500, "CloseAllTrays",
                "could not notifies all runnig application: 0x" << std::hex << errno);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::erase_if(trays, [](pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; });
    // A process of the program that is not ours to signal never ends here.
    const std::string program = ProgramOf(0);
    std::erase_if(trays, [&](pid_t pid) { return ProgramOf(pid) != program; });
    if (trays.empty() || std::chrono::steady_clock::now() >= deadline) return trays.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace Tarsk::TRAYAPP

