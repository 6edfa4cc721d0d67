#include "tarsk/bl/settings_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/text.h"
#include "quenta/util/text.h"
#include "tarsk/error.h"

namespace Tarsk::BL {

namespace {

constexpr char kSource[] = "bl/settings_folders";

std::vector<std::string> Parts(const std::string& path) {
  std::vector<std::string> parts;
  std::string::size_type start = 1;
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool WritableByOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// "/a/b" -> "/a", "/a" -> "/".
std::string ParentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

std::wstring ExpandSettingsFolder(const std::wstring& text) {
  std::wstring folder = Quenta::text::expand_environment(text);
  std::replace(folder.begin(), folder.end(), L'\\', L'/');
  return folder;
}

std::string CheckServiceFolder(const std::wstring& folder) {
  const std::string path = platform::text::ToUtf8(folder);
  if (path.empty() || path.front() != '/') return "\"" + path + "\" is not an absolute path";
  if (path.find('\0') != std::string::npos) return "the path holds a null character";
  const std::vector<std::string> parts = Parts(path);
  for (const std::string& part : parts) {
    if (part == "." || part == "..") return "\"" + path + "\" holds a \"" + part + "\" part";
  }

  // Walk down from the root while the parts exist. `deepest` is the last one
  // that does: the service creates the rest in it.
  const uid_t self = ::geteuid();
  std::string current = "/";
  struct stat parent {};
  bool haveParent = false;
  for (std::size_t i = 0;; ++i) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno != ENOENT || !haveParent) return "cannot examine \"" + current + "\": " + std::strerror(errno);
      // `current` does not exist: its parent is the deepest existing part and
      // must keep every other user out.
      if (WritableByOthers(parent)) return "\"" + ParentOf(current) + "\" is writable by other users";
      return {};
    }
    if (S_ISLNK(st.st_mode)) return "\"" + current + "\" is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "\"" + current + "\" is not a folder";
    if (st.st_uid != 0 && st.st_uid != self) return "\"" + current + "\" belongs to another user";
    // Others may not rename this part away, unless the parent's sticky bit
    // keeps them from touching entries that are not theirs.
    if (haveParent && WritableByOthers(parent) && !(parent.st_mode & S_ISVTX)) {
      return "\"" + ParentOf(current) + "\" is writable by other users";
    }
    if (i == parts.size()) {
      if (WritableByOthers(st)) return "\"" + current + "\" is writable by other users";
      return {};
    }
    parent = st;
    haveParent = true;
    if (current.back() != '/') current += '/';
    current += parts[i];
  }
}

void CheckFolderSetting(const char* setting, const std::wstring& text) {
  if (text.empty()) return;
  const std::string reason = CheckServiceFolder(ExpandSettingsFolder(text));
  if (reason.empty()) return;
  throw ProductError(kUnsafeFolderSettingCode,
                     std::string(setting) + " names a folder the service may not use: " + reason, kSource, __LINE__);
}

}  // namespace Tarsk::BL
