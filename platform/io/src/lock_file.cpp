/*
 * Opens, repairs and takes flock lock files, and finds out who holds one that cannot be had.
 * Taking a lock opens the file and checks it, polls for the lock until a deadline or a pending
 * stop signal, and then confirms that the locked file is still the one at the path. If the lock
 * stays held, the holder is looked up through /proc by device and inode and described in the error
 * text. The lock lives as long as the descriptor handed back in `out`, so the caller must keep
 * that open.
 */
#include "platform/lock_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/identity.h"

namespace platform::io {

namespace {

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// A new, empty lock file renamed over `path`.
bool Replace(const std::string& path, const std::string& fault, std::string* error) {
  // The temporary lies beside the lock file, so the rename stays within one file system and swaps
  // the file in a single step.
  std::string temp = path + ".XXXXXX";
  const UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) {
    // Building the message may change errno, so it is saved first and put back last; the other
    // failure paths do the same.
    const int err = errno;
    SetError(error, path + " " + fault + " and cannot be replaced: " + std::strerror(err));
    errno = err;
    return false;
  }
  // The umask can narrow the mode mkostemp gives; fchmod makes it exactly 0600 before the file
  // appears at the path.
  if (::fchmod(fd.get(), 0600) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    SetError(error, path + " " + fault + " and cannot be replaced: " + std::strerror(err));
    errno = err;
    return false;
  }
  return true;
}

// Whether a stop (SIGTERM, SIGINT) waits for this process: blocked until its
// control thread takes it, or about to be delivered.
bool StopPending() {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

// The (device, inode) of a lock as /proc/locks and fdinfo show it.
std::string LockId(dev_t device, ino_t inode) {
  // Device numbers are in hexadecimal and the inode in decimal: major 254, minor 0, inode 5678
  // gives "fe:00:5678".
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(device), minor(device), static_cast<unsigned long long>(inode));
  return id;
}

// Signal 0 sends nothing and only tests for the process; EPERM means that it exists but belongs to
// another user. The test for a positive pid keeps kill from addressing a process group.
bool Alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// The live process that holds a flock lock on the file: the one that took it
// (FlockHolder), else one with a descriptor that carries it, as its fdinfo
// shows it (a shell's `flock` helper takes a lock on the shell's descriptor
// and ends at once). -1 when none is found.
pid_t LiveHolder(dev_t device, ino_t inode) {
  const pid_t taker = FlockHolder(device, inode);
  // No holder (-1), an invisible one (0) and a live one are final answers; only a recorded pid
  // that has since ended leads to the search through /proc.
  if (taker <= 0 || Alive(taker)) return taker;
  // The spaces make the match whole: inode 5678 is not found inside 56789.
  const std::string id = " " + LockId(device, inode) + " ";
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return -1;
  while (const dirent* entry = ::readdir(proc.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string folder = std::string("/proc/") + entry->d_name + "/fdinfo";
    const std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(folder.c_str()), ::closedir);
    // A process that has ended, or whose descriptors this user may not list, is passed over, so -1
    // can also mean a holder that could not be seen.
    if (!fds) continue;
    while (const dirent* fd = ::readdir(fds.get())) {
      if (fd->d_name[0] == '.') continue;
      std::ifstream info(folder + "/" + fd->d_name);
      std::string line;
      while (std::getline(info, line)) {
        if (line.rfind("lock:", 0) == 0 && line.find(" FLOCK ") != std::string::npos &&
            line.find(id) != std::string::npos) {
          return static_cast<pid_t>(pid);
        }
      }
    }
  }
  return -1;
}

}  // namespace

// Gives the first fault found. Only the group and other bits of the mode count: 0644 & 077 is 044,
// a fault, while 0600 & 077 is 0. A link count of 0, a file unlinked after it was opened, is a
// fault too.
std::string LockFileFault(const struct stat& st, uid_t owner) {
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != owner) return "belongs to user " + std::to_string(st.st_uid);
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("is open to other users (mode ") + mode + ")";
  }
  if (st.st_nlink != 1) return "has " + std::to_string(st.st_nlink) + " links";
  return {};
}

bool OpenLockFile(const std::string& path, bool create, UniqueFd& out, std::string* error) {
  // After a replacement the path is opened and checked afresh, since another process may have
  // renamed its own file there meanwhile. Four rounds bound the contest between processes that
  // keep replacing it.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Non-blocking and never a terminal: whatever is at the path, the open
    // itself waits for nothing and changes nothing.
    UniqueFd fd(
        ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (create ? O_CREAT : 0), 0600));
    if (!fd) {
      const int err = errno;
      SetError(error, err == ELOOP ? path + " is a symbolic link, not a lock file"
                                   : "cannot open " + path + ": " + std::strerror(err));
      errno = err;
      return false;
    }
    struct stat st {};
    // The descriptor is examined, not the path, so the file that passes is the very one handed
    // back.
    if (::fstat(fd.get(), &st) != 0) {
      const int err = errno;
      SetError(error, "cannot examine " + path + ": " + std::strerror(err));
      errno = err;
      return false;
    }
    const std::string fault = LockFileFault(st, identity::ProcessUid());
    if (fault.empty()) {
      out = std::move(fd);
      return true;
    }
    fd.reset();
    if (!create) {
      SetError(error, path + " " + fault + ", not a lock file of this user");
      errno = EPERM;
      return false;
    }
    if (!Replace(path, fault, error)) return false;
  }
  SetError(error, path + " keeps changing");
  errno = EAGAIN;
  return false;
}

LockResult TakeLockFile(const std::string& path, bool create, std::chrono::milliseconds wait, UniqueFd& out,
                        std::string* error) {
  // One deadline covers all the attempts, and the steady clock keeps a change of the system time
  // from stretching or cutting the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (int attempt = 0; attempt < 100; ++attempt) {
    UniqueFd fd;
    if (!OpenLockFile(path, create, fd, error)) return LockResult::kFailed;
    bool stopped = false;
    struct stat held {};
    for (;;) {
      // The lock is asked for before the deadline is looked at, so a wait of zero still makes one
      // try. LOCK_NB is what lets the loop watch for a stop and the time.
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        const int err = errno;
        SetError(error, "cannot lock " + path + ": " + std::strerror(err));
        errno = err;
        return LockResult::kFailed;
      }
      stopped = StopPending();
      const auto now = std::chrono::steady_clock::now();
      if (stopped || now >= deadline) {
        // The identity is read while the descriptor is still open, for the holder lookup below;
        // inode 0 marks that it could not be read. The emptied `fd` then tells the code after the
        // loop that the lock was not taken.
        if (::fstat(fd.get(), &held) != 0) held = {};
        fd.reset();
        break;
      }
      // Sleeps at most 20 ms between tries, less near the end: with 7 ms left it sleeps 7.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      ::poll(nullptr, 0, static_cast<int>(std::min<long long>(left, 20)));
    }
    if (!fd) {
      // The holder is only needed for the message, so without one the search through /proc and the
      // retry it may cause are skipped.
      if (!error) return LockResult::kHeld;
      // Held: by whom, looked at without taking it. A holder that let it go
      // meanwhile is no answer; the file is tried again.
      const pid_t holder = held.st_ino != 0 ? LiveHolder(held.st_dev, held.st_ino) : -1;
      if (holder < 0 && !stopped && attempt + 1 < 100) continue;
      std::string text = path + " is locked by " + DescribeLockHolder(holder);
      if (stopped) {
        text += "; a stop was asked for while waiting for it";
      } else if (wait.count() > 0) {
        // Whole seconds are shown as such: 2000 ms reads "2 s", 1500 ms reads "1500 ms".
        text += " (waited " + (wait.count() % 1000 == 0 ? std::to_string(wait.count() / 1000) + " s)"
                                                        : std::to_string(wait.count()) + " ms)");
      }
      SetError(error, text);
      return LockResult::kHeld;
    }
    // A lock on a file that has lost its name excludes nobody who opens the path now, so device
    // and inode must match before it counts. On a mismatch with `create`, the next round closes
    // this descriptor, which drops the useless lock, and opens the path again.
    struct stat named {};
    if (::fstat(fd.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      out = std::move(fd);
      return LockResult::kTaken;
    }
    // Its holder removed or replaced it before letting the lock go.
    if (!create) {
      SetError(error, path + " was removed");
      errno = ENOENT;
      return LockResult::kFailed;
    }
  }
  SetError(error, path + " keeps changing");
  errno = EAGAIN;
  return LockResult::kFailed;
}

pid_t FlockHolder(dev_t device, ino_t inode) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"; waiters carry "->".
    std::istringstream in(line);
    std::string id, kind, mode, access, pid, file;
    in >> id >> kind;
    if (kind == "->") continue;
    in >> mode >> access >> pid >> file;
    // The list also holds other kinds of lock, such as POSIX record locks, which do not conflict
    // with flock here.
    if (kind != "FLOCK") continue;
    unsigned major_no = 0, minor_no = 0;
    unsigned long long ino = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major_no, &minor_no, &ino) != 3) continue;
    if (major_no == major(device) && minor_no == minor(device) && ino == inode) {
      char* end = nullptr;
      const long holder = std::strtol(pid.c_str(), &end, 10);
      // A pid that is not a plain positive number gives 0, a holder that exists but cannot be
      // named.
      return end != pid.c_str() && *end == '\0' && holder > 0 ? static_cast<pid_t>(holder) : 0;
    }
  }
  // This is also the result when /proc/locks cannot be read.
  return -1;
}

std::string DescribeLockHolder(pid_t holder) {
  if (holder < 0) return "a process that let it go since";
  if (holder == 0) return "a process not visible here";
  const std::string proc = "/proc/" + std::to_string(holder);
  std::string program;
  std::getline(std::ifstream(proc + "/comm"), program);
  std::string user;
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    // The first number on the "Uid:" line is the real user id; it is shown as a number when no
    // account name is found.
    if (line.rfind("Uid:", 0) != 0) continue;
    const uid_t uid = static_cast<uid_t>(std::strtoul(line.c_str() + 4, nullptr, 10));
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    user = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found ? std::string(found->pw_name)
                                                                                         : std::to_string(uid);
    break;
  }
  std::string text = "pid " + std::to_string(holder);
  // The process may end before its files are read; what is missing is left out, down to a bare
  // "pid 1234".
  if (!program.empty() || !user.empty()) {
    text += " (" + program + (program.empty() || user.empty() ? "" : ", ") + (user.empty() ? "" : "user " + user) + ")";
  }
  return text;
}

}  // namespace platform::io
