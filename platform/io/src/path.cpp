/*
 * Checks absolute paths and walks them from "/" one folder at a time, holding a descriptor of each
 * folder while the next is opened below it. One check looks only at the text; the other also
 * judges owner and mode of every existing part. Opening a program's log builds on that walk: it
 * makes the folder, has it checked, and creates the file relative to the descriptor the check
 * returned, so the path is not looked up a second time.
 */
#include "platform/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/identity.h"

namespace platform::io {

namespace {

// Expects a leading '/' and drops empty parts: "/a//b/" gives "a" and "b", and "/" gives none.
std::vector<std::string> Parts(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Group write counts as well: 0775 is writable by others, 0755 is not.
bool WritableByOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

}  // namespace

bool IsNormalAbsolutePath(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 1;
  // The `<=` lets a trailing slash show up as an empty last part: for "/a/" the second round
  // starts at 3, the size, and refuses it.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

std::string CheckServiceFolder(std::string_view path, uid_t service, UniqueFd* opened, bool* whole) {
  const std::string text(path);
  if (text.empty() || text.front() != '/') return Quoted(text) + " is not an absolute path";
  // The system calls stop at a null character, so the path opened would differ from the text
  // checked.
  if (text.find('\0') != std::string::npos) return "the path holds a null character";
  const std::vector<std::string> parts = Parts(text);
  for (const std::string& part : parts)
    if (part == "." || part == "..") return Quoted(text) + " holds a \"" + part + "\" part";

  UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current) return std::string("cannot open \"/\": ") + std::strerror(errno);
  std::string walked = "/";
  struct stat st {};
  if (::fstat(current.get(), &st) != 0) return std::string("cannot examine \"/\": ") + std::strerror(errno);
  if (st.st_uid != 0 && st.st_uid != service) return "\"/\" belongs to another user";
  std::size_t i = 0;
  // At the top of each round `current`, `walked` and `st` describe the same folder, already
  // checked for its owner. Its write bits are judged once it is known whether a part exists below
  // it: /tmp with its sticky bit is accepted as the parent of an existing folder, but not as the
  // place where a missing one would be made.
  for (; i < parts.size(); ++i) {
    const std::string next = walked + (walked.back() == '/' ? "" : "/") + parts[i];
    UniqueFd fd(::openat(current.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      const int err = errno;
      struct stat link {};
      if (err == ENOENT) break;
      // The open fails alike for a link and for a plain file, so the entry itself is examined to
      // name the reason.
      if (::fstatat(current.get(), parts[i].c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(link.st_mode)) return Quoted(next) + " is a symbolic link";
        if (!S_ISDIR(link.st_mode)) return Quoted(next) + " is not a folder";
      }
      return "cannot open " + Quoted(next) + ": " + std::strerror(err);
    }
    struct stat child {};
    if (::fstat(fd.get(), &child) != 0) return "cannot examine " + Quoted(next) + ": " + std::strerror(errno);
    if (child.st_uid != 0 && child.st_uid != service) return Quoted(next) + " belongs to another user";
    // Others may not rename this part away, unless the parent's sticky bit
    // keeps them from touching entries that are not theirs.
    if (WritableByOthers(st) && !(st.st_mode & S_ISVTX)) return Quoted(walked) + " is writable by other users";
    current = std::move(fd);
    walked = next;
    st = child;
  }
  // The deepest part that exists holds the folder or what is made below it.
  if (WritableByOthers(st)) return Quoted(walked) + " is writable by other users";
  // The index reaches the count only when no part was missing: for /var/log/x without x it stops
  // at 2 of 3, and `opened` gets /var/log. On a failure neither output is touched.
  if (whole) *whole = i == parts.size();
  if (opened) *opened = std::move(current);
  return {};
}

UniqueFd OpenProgramLog(const std::string& folder, const std::string& name) {
  // Only the last part is made, so the parent must exist. A folder already there is fine, as it is
  // checked next.
  if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) return UniqueFd();
  UniqueFd dir;
  bool whole = false;
  // A missing folder passes the check with its parent's descriptor; testing `whole` keeps the log
  // from being created in that parent.
  if (!CheckServiceFolder(folder, identity::ProcessUid(), &dir, &whole).empty() || !whole) {
    errno = EPERM;
    return UniqueFd();
  }
  const std::string file = name + ".log";
  // Without blocking on a pipe at its name; the descriptor given on blocks.
  UniqueFd log(::openat(dir.get(), file.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!log) return log;
  struct stat st {};
  if (::fstat(log.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return UniqueFd();
  }
  // F_SETFL replaces the status flags, which clears O_NONBLOCK; O_APPEND has to be named again or
  // it would be lost too.
  if (::fcntl(log.get(), F_SETFL, O_APPEND) != 0) return UniqueFd();
  return log;
}

}  // namespace platform::io
