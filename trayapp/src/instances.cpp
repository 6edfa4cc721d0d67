/*
 * Keeps the tray to one per session through a lock file, and finds or closes running trays through
 * /proc. Acquire picks a folder, checks or creates it and takes the lock, whose descriptor then
 * stays in fd_. CloseAllTrays does not look at the lock: it matches processes by their executable,
 * sends SIGTERM and waits for them to go.
 */
#include "trayapp/instances.h"

#include <dirent.h>
#include <pwd.h>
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
#include "platform/path.h"
#include "trayapp/logger.h"

namespace Tarsk::TRAYAPP {

namespace {

// Pid 0 stands for this process. The result is empty when the link cannot be read, for instance
// because the process has ended.
std::string ProgramOf(pid_t pid) {
  std::error_code ec;
  const std::filesystem::path exe =
      std::filesystem::read_symlink("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/exe", ec);
  return ec ? std::string() : exe.string();
}

}  // namespace

// Takes the first source that gives an absolute path and passes over unset, empty or relative
// values. With only HOME=/home/u set, the result is /home/u/.cache/norva; with no usable source it
// is empty.
std::string SessionInstance::LockFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') return runtime;
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && *cache == '/') return std::string(cache) + "/norva";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::string(home) + "/.cache/norva";
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/') {
    return std::string(found->pw_dir) + "/.cache/norva";
  }
  return {};
}

std::string SessionInstance::LockPath() {
  const std::string folder = LockFolder();
  return folder.empty() ? std::string() : folder + "/norvatray.lock";
}

bool SessionInstance::Acquire(std::string& error) {
  const std::string folder = LockFolder();
  if (folder.empty()) {
    error = "no folder for the tray's lock: neither XDG_RUNTIME_DIR nor a home folder is known";
    return false;
  }
  // The folder is the user's alone: every part of its path a real folder of
  // root or of this user that nobody else may write or rename; its missing
  // parts are made 0700 below the deepest one, which passed that check.
  const uid_t user = ::geteuid();
  bool whole = false;
  std::string fault = platform::io::CheckServiceFolder(folder, user, nullptr, &whole);
  if (fault.empty() && !whole) {
    // Builds the path from the top, starting after the root slash: /home/u/.cache/norva tries
    // /home, /home/u, /home/u/.cache and then the full path, where slash is npos. Parts that exist
    // already give EEXIST and are passed over.
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
      const std::string part = folder.substr(0, slash);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
        fault = "cannot create " + part + ": " + std::strerror(errno);
        break;
      }
      if (slash == std::string::npos) break;
    }
    // Checked again because EEXIST does not tell who made a part: another process may have created
    // it since the first check.
    if (fault.empty()) fault = platform::io::CheckServiceFolder(folder, user, nullptr, &whole);
    if (fault.empty() && !whole) fault = "\"" + folder + "\" was removed";
  }
  if (!fault.empty()) {
    error = "the folder of the tray's lock is not this user's alone: " + fault;
    return false;
  }
  // A file there that another process of this user may open is no lock of
  // this session's (platform/lock_file.h).
  platform::UniqueFd fd;
  switch (platform::io::TakeLockFile(folder + "/norvatray.lock", true, std::chrono::milliseconds(0), fd, &error)) {
    case platform::io::LockResult::kTaken:
      break;
    case platform::io::LockResult::kHeld:
      // False with an empty error means that another tray holds the lock; main prints a message
      // only when there is text.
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
    // Skips entries that are not wholly a number, and this process itself: "self" parses to 0, and
    // "12ab" stops before its end.
    if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
    if (ProgramOf(static_cast<pid_t>(pid)) == program) found.push_back(static_cast<pid_t>(pid));
  }
  return found;
}

// Returns how many trays still run when the limit is over, 0 when all have gone. A failed signal
// is logged and its process still waited for.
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
    // Signal 0 only tests for existence. A process that may not be signalled gives EPERM, not
    // ESRCH, and stays in the list.
    std::erase_if(trays, [](pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; });
    // A process of the program that is not ours to signal never ends here.
    const std::string program = ProgramOf(0);
    // Also drops a pid that the system has meanwhile given to another program.
    std::erase_if(trays, [&](pid_t pid) { return ProgramOf(pid) != program; });
    if (trays.empty() || std::chrono::steady_clock::now() >= deadline) return trays.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace Tarsk::TRAYAPP

