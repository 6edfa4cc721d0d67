// The mount table as the kernel shows it to this process
// (/proc/self/mountinfo), for choosing what the on-access filter watches.
//
// One line per mount (proc(5)):
//   36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue
//   id parent major:minor root mount-point options [optional fields...] - type source super-options
// Blanks, tabs, new lines and backslashes inside the paths come as the octal
// escapes \040 \011 \012 \134.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace platform::fsfilter {

struct Mount {
  std::uint32_t id = 0;
  std::uint32_t parent_id = 0;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string root;         // the mounted folder inside its file system
  std::string mount_point;  // where it is mounted, unescaped
  std::string options;
  std::string fs_type;
  std::string source;
  std::string super_options;
};

// The mounts of a mountinfo text in its order. Lines that are not mount
// lines are skipped.
std::vector<Mount> ParseMountInfo(std::string_view text);

// The mounts of this process; an empty list and the status when the table
// cannot be read.
std::vector<Mount> ReadMounts(Status* error = nullptr, const std::string& file = "/proc/self/mountinfo");

// The mount that holds `path` (an absolute path without "." or ".."
// components): the last mount, in table order, whose mount point is `path`
// or one of its parent folders. Null when none is.
const Mount* MountHolding(const std::vector<Mount>& mounts, std::string_view path);

// True when `path` is `folder` or lies below it.
bool IsInside(std::string_view path, std::string_view folder);

// Kernel and virtual file systems whose files are no user data (proc, sysfs,
// cgroup, devpts, ...): never worth scanning.
bool IsPseudoFileSystem(std::string_view fs_type);
// File systems served by another computer (nfs, cifs, ...).
bool IsNetworkFileSystem(std::string_view fs_type);

// What a mount holds, for the areas "fixed drives", "removable drives" and
// "network drives" of the scans:
// - kPseudo: a kernel or virtual file system by its type, or anything
//   mounted on /proc, /sys, /dev or /run (sockets, pid files, session
//   folders) except the removable media below /run/media: never scanned;
// - kNetwork: a file system served by another computer;
// - kRemovable: a block device its sysfs entry (or its disk's) calls
//   removable, or a mount below /media or /run/media;
// - kFixed: every other, the local disks.
enum class MountKind { kPseudo, kFixed, kRemovable, kNetwork };
MountKind ClassifyMount(const Mount& mount);

}  // namespace platform::fsfilter
