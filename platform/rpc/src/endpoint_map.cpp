// What stands in for the endpoint map: the endpoints that processes serve now,
// found where the run-time puts them (platform/rpc/runtime.h).

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/rpc/runtime.h"
#include "platform/text.h"

namespace platform::rpc {

namespace {

// A listening socket in /proc/net/unix has this flag (__SO_ACCEPTCON).
constexpr unsigned long kAcceptConnections = 0x10000;

// Adds `name` when it is an endpoint name beginning with `prefix`.
void Take(const std::string& name, const std::string& prefix, std::set<std::string>& names) {
  if (name.rfind(prefix, 0) != 0) return;
  std::wstring wide;
  try {
    wide = text::FromUtf8(name);
  } catch (const text::ConversionError&) {
    return;
  }
  std::string path;
  if (EndpointPath(wide, path) == status::kSuccess) names.insert(name);
}

}  // namespace

Status ListEndpoints(std::wstring_view prefix, std::vector<std::wstring>& out) {
  std::string narrow;
  try {
    narrow = text::ToUtf8(prefix);
  } catch (const text::ConversionError&) {
    return status::kInvalidParameter;
  }
  const std::string folder = RuntimeDirectory() + "/";
  std::set<std::string> names;

  // Socket files in the run-time folder.
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      struct stat st {};
      if (::lstat((folder + name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) Take(name, narrow, names);
    }
    ::closedir(dir);
  }

  // Listening abstract sockets: the kernel shows their leading zero byte as '@'.
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the header
  const std::string abstract = "@" + folder;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state, inode, path;
    if (!(fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> path)) continue;
    unsigned long bits = 0;
    try {
      bits = std::stoul(flags, nullptr, 16);
    } catch (const std::exception&) {
      continue;
    }
    if (!(bits & kAcceptConnections) || path.rfind(abstract, 0) != 0) continue;
    Take(path.substr(abstract.size()), narrow, names);
  }

  out.clear();
  for (const std::string& name : names) out.push_back(text::FromUtf8(name));
  return status::kSuccess;
}

}  // namespace platform::rpc
