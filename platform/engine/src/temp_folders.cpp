/*
 * Manages the engine's temporary folders: one private root, and under it a folder for each
 * process, named by its pid. The root has to exist before a process folder is made, as only the
 * last path component is created there. Folders whose process has ended are found by their numeric
 * names and a look into /proc, and removed.
 */
#include "platform/engine/temp_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "platform/identity.h"

namespace platform::engine {
namespace fs = std::filesystem;

// An empty TMPDIR counts as unset. With TMPDIR=/var/tmp the root is /var/tmp/norva-engine.
fs::path EngineTempRoot(const fs::path& dataFolder) {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp && *tmp) return fs::path(tmp) / "norva-engine";
  return dataFolder / "Temp" / "Engine";
}

bool PrepareEngineTempRoot(const fs::path& root, std::string* error) {
  std::error_code ec;
  // The error is not looked at here: if the parent is still missing, the mkdir below fails and
  // reports it.
  fs::create_directories(root.parent_path(), ec);
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    if (error) *error = "cannot make " + root.string() + ": " + std::strerror(errno);
    return false;
  }
  // A shared $TMPDIR may hold a name another account made first.
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in place of the root is refused even if it
  // leads to a folder.
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != platform::identity::ProcessUid()) {
    if (error) *error = root.string() + " is not a folder of this account";
    return false;
  }
  // A root that existed before keeps its old mode: 0755 & 0077 is 0055, not zero, so it is
  // narrowed to 0700.
  if ((st.st_mode & 0077) != 0 && ::chmod(root.c_str(), 0700) != 0) {
    if (error) *error = "cannot keep " + root.string() + " private: " + std::strerror(errno);
    return false;
  }
  return true;
}

fs::path EngineTempFolder(const fs::path& root, pid_t pid) { return root / std::to_string(pid); }

bool MakeEngineTempFolder(const fs::path& root, pid_t pid, uid_t owner, std::string* error) {
  const fs::path folder = EngineTempFolder(root, pid);
  if (::mkdir(folder.c_str(), 0700) != 0) {
    if (errno != EEXIST) {
      if (error) *error = "cannot make " + folder.string() + ": " + std::strerror(errno);
      return false;
    }
    // A folder of an earlier process of this pid: its content is not ours.
    std::error_code ec;
    // If something could not be removed, the second mkdir fails and reports it.
    fs::remove_all(folder, ec);
    if (::mkdir(folder.c_str(), 0700) != 0) {
      if (error) *error = "cannot make " + folder.string() + ": " + std::strerror(errno);
      return false;
    }
  }
  // Only the owner changes; -1 leaves the group as it is. If that fails, the new folder is removed
  // again.
  if (owner != platform::identity::ProcessUid() && ::lchown(folder.c_str(), owner, static_cast<gid_t>(-1)) != 0) {
    if (error) *error = "cannot give " + folder.string() + " its owner: " + std::strerror(errno);
    std::error_code ec;
    fs::remove(folder, ec);
    return false;
  }
  return true;
}

namespace {
// Whether `pid` is a running process of `program` (by its name in
// /proc/<pid>/stat, which every account may read, unlike the program file
// of another account's process); a zombie no longer runs.
bool RunsProgram(pid_t pid, const std::string& program) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t open = line.find('(');
  // The name itself may hold parentheses, so the last one ends it: "12 (a) b) S 1" gives the name
  // "a) b" and the state S, two characters after it.
  const std::size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= line.size()) return false;
  const std::string name = line.substr(open + 1, close - open - 1);
  const char state = line[close + 2];
  // The kernel keeps the first 15 bytes of a name.
  return state != 'Z' && state != 'X' && name == program.substr(0, 15);
}
}  // namespace

std::size_t RemoveDeadWorkersTempFolders(const fs::path& root, const std::string& workerProgram) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only names of one to ten digits are taken for pids: "4312" is looked at, "4312.old" is left
    // alone.
    if (name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::strtol(name.c_str(), nullptr, 10);
    // A pid now used by another program counts as dead, so its old folder goes too.
    if (pid > 0 && RunsProgram(static_cast<pid_t>(pid), workerProgram)) continue;
    std::error_code removeEc;
    // A folder that cannot be removed completely is not counted, and the loop goes on with the
    // next one.
    if (fs::remove_all(it->path(), removeEc) != static_cast<std::uintmax_t>(-1) && !removeEc) ++removed;
  }
  return removed;
}

}  // namespace platform::engine
