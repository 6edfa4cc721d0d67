// Protected folders as mounts of their own, so that the on-access filter
// marks a folder and what lies below it, and no file beside it: a mount mark
// makes the kernel ask about every access through that mount and about no
// other, from the first access in a folder made a moment ago (no window
// between a folder's creation and its watch, as inode marks on folders
// would have), and an access outside costs nothing.
//
// A folder that is no mount point is made one by a recursive bind mount of
// the folder onto itself (the mounts below it come along), made slave so
// that nothing mounted on it travels back; one that already is a mount point
// is used as it is. The mounts made are recorded in the run-time folder
// ("norvafilter.areas", mode 0600), so that they outlive a worker that dies
// (its group's marks stay on them), are found and used again by the next
// one, and are taken down (detached) when protection stops, or when the
// folder is no longer an area, and not before. Mounts not made here are never
// taken down.
//
// Needs CAP_SYS_ADMIN (as the filter does) and the machine's mount
// namespace: a mount made in a namespace of its own is seen by no other.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace platform::fsfilter {

struct AreaMount {
  std::string folder;
  bool made = false;            // a bind mount made by this call
  Status status = status::kSuccess;  // not kSuccess: the folder is no mount point (watch its mount instead)
};

// Makes every folder of `folders` (absolute, canonical paths of folders) a
// mount point unless it is one, and takes down the mounts recorded before
// that `folders` no longer names. One result per folder, in its order.
std::vector<AreaMount> PrepareAreaMounts(const std::vector<std::string>& folders);

// Takes down every mount that PrepareAreaMounts recorded (when protection
// stops). Processes that work inside keep what they have open.
void ReleaseAreaMounts();

// The folders recorded as area mounts made here.
std::vector<std::string> RecordedAreaMounts();

// The folders and files excluded inside the areas, recorded beside the
// mounts ("norvafilter.exclusions") for the service's stand-in, which
// answers while no worker scans (GroupStandIn, filter.h); gone with
// ReleaseAreaMounts.
void RecordExclusions(const std::vector<std::string>& paths);
std::vector<std::string> RecordedExclusions();

}  // namespace platform::fsfilter
