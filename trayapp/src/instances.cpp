#include "trayapp/instances.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/lock_file.h"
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
  // A file of another user (in /tmp), or one another user may open, is no
  // lock of this session's (platform/lock_file.h).
  platform::UniqueFd fd;
  switch (platform::io::TakeLockFile(LockPath(), true, std::chrono::milliseconds(0), fd, &error)) {
    case platform::io::LockResult::kTaken:
      break;
    case platform::io::LockResult::kHeld:
      error.clear();
      return false;
    case platform::io::LockResult::kFailed:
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

