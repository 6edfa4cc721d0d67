// Protected folders as mounts of their own (areas.h).
#include "platform/fsfilter/areas.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "platform/durable_file.h"
#include "platform/fsfilter/mounts.h"
#include "platform/rpc/runtime.h"

namespace platform::fsfilter {
namespace {

// The record: one folder a line, the mounts made here and not yet taken
// down. Folders whose name holds a new line are never made areas.
std::string RecordPath() { return platform::rpc::RuntimeDirectory() + "/norvafilter.areas"; }
std::string ExclusionsPath() { return platform::rpc::RuntimeDirectory() + "/norvafilter.exclusions"; }

// One process changes the record at a time (the intercepting worker); its
// threads take this lock.
std::mutex record_lock;

std::vector<std::string> ReadRecord(const std::string& path = RecordPath()) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] == '/') out.push_back(line);
  return out;
}

void WriteRecord(const std::vector<std::string>& folders, const std::string& path = RecordPath()) {
  if (folders.empty()) {
    ::unlink(path.c_str());
    return;
  }
  std::string text;
  for (const std::string& f : folders)
    if (f.find('\n') == std::string::npos) text += f + "\n";
  platform::io::WriteFileDurably(path, text);  // a record not written leaves the old one whole
}

bool IsMountPoint(const std::vector<Mount>& mounts, const std::string& folder) {
  return std::any_of(mounts.begin(), mounts.end(), [&](const Mount& m) { return m.mount_point == folder; });
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A canonical path of an existing folder, as the mount table writes it.
Status CheckFolder(const std::string& folder) {
  if (folder.empty() || folder[0] != '/' || folder.find('\n') != std::string::npos) return status::kInvalidParameter;
  char resolved[PATH_MAX];
  if (!::realpath(folder.c_str(), resolved)) return StatusFromErrno(errno);
  if (folder != resolved) return status::kInvalidParameter;  // a link or a path not in canonical form
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return StatusFromErrno(errno);
  return S_ISDIR(st.st_mode) ? status::kSuccess : status::kInvalidParameter;
}

void Detach(const std::string& folder) { ::umount2(folder.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW); }

}  // namespace

std::vector<AreaMount> PrepareAreaMounts(const std::vector<std::string>& folders) {
  std::lock_guard guard(record_lock);
  std::vector<std::string> record = ReadRecord();
  // Those no longer wanted go first: one of them may hold a wanted one.
  std::vector<Mount> mounts = ReadMounts();
  std::vector<std::string> kept;
  for (const std::string& f : record) {
    if (Contains(folders, f)) {
      if (IsMountPoint(mounts, f)) kept.push_back(f);
    } else if (IsMountPoint(mounts, f)) {
      Detach(f);
    }
  }
  if (kept.size() != record.size()) {
    record = kept;
    WriteRecord(record);
    mounts = ReadMounts();
  }
  // Outer folders before the folders inside them.
  std::vector<std::size_t> order(folders.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return folders[a].size() < folders[b].size(); });
  std::vector<AreaMount> out(folders.size());
  for (const std::size_t i : order) {
    AreaMount& result = out[i];
    result.folder = folders[i];
    result.status = CheckFolder(result.folder);
    if (result.status != status::kSuccess || IsMountPoint(mounts, result.folder)) continue;
    if (::mount(result.folder.c_str(), result.folder.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      result.status = StatusFromErrno(errno);
      continue;
    }
    // Recorded at once: a worker killed now leaves nothing unknown behind.
    record.push_back(result.folder);
    WriteRecord(record);
    result.made = true;
    // What is mounted on the area later does not travel back to the folder
    // below it (a shared parent would make it a peer).
    ::mount(nullptr, result.folder.c_str(), nullptr, MS_SLAVE, nullptr);
    mounts = ReadMounts();
  }
  return out;
}

void ReleaseAreaMounts() {
  std::lock_guard guard(record_lock);
  WriteRecord({}, ExclusionsPath());
  const std::vector<std::string> record = ReadRecord();
  if (record.empty()) return;
  const std::vector<Mount> mounts = ReadMounts();
  // Inner folders first: an outer one would take them along unseen.
  std::vector<std::string> sorted = record;
  std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& f : sorted)
    if (IsMountPoint(mounts, f)) Detach(f);
  WriteRecord({});
}

std::vector<std::string> RecordedAreaMounts() {
  std::lock_guard guard(record_lock);
  return ReadRecord();
}

void RecordExclusions(const std::vector<std::string>& paths) {
  std::lock_guard guard(record_lock);
  WriteRecord(paths, ExclusionsPath());
}

std::vector<std::string> RecordedExclusions() {
  std::lock_guard guard(record_lock);
  return ReadRecord(ExclusionsPath());
}

}  // namespace platform::fsfilter
