// Walking the file system for an on-demand scan.
//
// A walk turns one root (a folder or a file) into items in a fixed order:
// the entries of every folder sorted by name, depth first. It never follows a
// symbolic link below its root and never opens anything but regular files
// and folders: a link below the root is passed over (no item: its target is
// walked where it lives, or lies outside the areas); FIFOs, sockets and
// devices become skipped items. A root that is a link is followed.
// Pseudo file systems (proc, sysfs, devtmpfs and the like) are never
// entered, and a walk that must stay on its root's file system does not
// cross into another.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/fsfilter/mounts.h"

namespace norvademand::ods {

// An open folder, shared by the items found in it.
class DirHandle {
 public:
  explicit DirHandle(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  platform::UniqueFd fd_;
};

// Files are scanned; skipped items (special files, what cannot be opened)
// are reported; excluded ones (areas and masks the scan leaves out)
// are only counted.
enum class ItemKind { kFile, kSkipped, kExcluded };

struct Item {
  ItemKind kind = ItemKind::kFile;
  std::uint32_t reason = 0;  // why a skipped item was skipped (a component detail code)
  std::vector<std::string> position;  // the root, then one component per entry
  std::string path;                   // absolute (or as the root was given)
  std::shared_ptr<DirHandle> parent;  // the folder holding the entry
  std::string name;                   // the entry's name in `parent`
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
};

struct MountPoint {
  std::string path;
  std::string type;
  std::string source;
  std::string root;  // the part of its file system the mount shows
  dev_t device = 0;
};

using MountKind = platform::fsfilter::MountKind;

// The mounts of this process's namespace (from "/proc/self/mountinfo", or
// the given text for tests).
std::vector<MountPoint> ReadMounts();
std::vector<MountPoint> ParseMounts(const std::string& mountinfo);
MountKind ClassifyMount(const MountPoint& mount);

// The kinds of the file systems by device, for the walks.
class MountTable {
 public:
  MountTable() = default;
  explicit MountTable(const std::vector<MountPoint>& mounts);
  // Pseudo file systems are never walked; a device the table does not know
  // is asked of the kernel.
  bool Pseudo(dev_t device, int fd) const;

 private:
  std::map<dev_t, MountKind> kinds_;
};

// How many folder levels below its root a walk enters at most.
inline constexpr std::size_t kMaxWalkDepth = 256;

struct WalkOptions {
  bool recursive = true;   // into sub-folders
  // A folder this many levels below the root is reported as one skipped
  // item (kSkippedDepthLimit) and not entered.
  std::size_t maxDepth = kMaxWalkDepth;
  bool sameDevice = false; // stay on the root's file system
  // A root that does not exist is reported (kSkippedNotFound) when the area
  // names it; roots the scan looks for on its own (start-up places, shares)
  // may be missing.
  bool missingRootReported = true;
  const MountTable* mounts = nullptr;
  // True for a path that is not part of the scan (`folder` tells a folder);
  // the walk reports it as one excluded item and does not enter it.
  std::function<bool(const std::string& path, bool folder)> excluded;
  const std::atomic<bool>* stop = nullptr;
};

// Walks `root`, skipping every item at or before `resume` (when given). A
// root that cannot be opened is one skipped item. Memory and
// open descriptors stay bounded at any depth: a level keeps only its sorted
// names, and only the deepest few levels (and the root) keep their folder open.
// `emit` takes each item and answers false to end the walk. False when the
// walk was ended early.
bool WalkRoot(const std::string& root, const WalkOptions& options, const std::vector<std::string>* resume,
              const std::function<bool(Item&&)>& emit);

}  // namespace norvademand::ods
