// The data from which an interrupted on-demand scan resumes.
//
// Areas are walked in a fixed order (areas in the order of the parameter
// record; within an area, roots sorted by path and the entries of every
// folder sorted by name, depth first), so a scan is a sequence of items and
// a point in it names everything before it. The point kept is the last item
// up to which every item has been finished.
//
// Form (little-endian): "NDRC"; version (16 bits, 1); 16 bits 0; fingerprint
// of the areas (32); area index (32); the position: number of components
// (32), each a 32-bit length and its bytes; number of items finished after
// the point (32), each an area index (32) and a position; number of
// counters (32) and each counter (32); bytes scanned (64); number of stored
// objects (32), each an area index (32), a position, device (64), inode (64)
// and the action (32), then (from version 3) the threat found in it (a
// 32-bit length and its bytes), then (from version 4) the time of the
// object's rows (64) and its path (a 32-bit length and its bytes); number of
// threat names counted (32), each a 32-bit length and its bytes; CRC-32 of
// everything before it (32). Version 1 has no stored objects, versions 1 and
// 2 no threat names, versions 1 to 3 no rows' times and paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Tarsk::Events::ScanRestore {

// An object whose copy went into a store (the backup before a deletion, or
// the quarantine) and whose removal may not have happened: started again,
// the scan finishes its action without storing it a second time.
struct StoredObject {
  std::uint32_t area = 0;
  std::vector<std::string> position;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t action = 0;  // the action whose copy it is; 0: detected, not stored yet
  std::string threat;        // what was found in it
  // When the scan that found it ended (Unix seconds; 0: not known): the time
  // of each of its rows, so that a worker taking the run over sends them
  // again as they were and the report recognizes the ones it holds.
  std::int64_t time = 0;
  std::string path;  // the object's name in its rows
};

struct RestorePoint {
  std::uint32_t fingerprint = 0;
  std::uint32_t area = 0;
  // The last finished item of `area`: its root, then its path below the
  // root, one component per entry. Empty: nothing of `area` is finished.
  std::vector<std::string> position;
  // Items after the point that were finished too (scans run in parallel, so
  // the few items in flight finish in any order).
  std::vector<std::pair<std::uint32_t, std::vector<std::string>>> finishedAfter;
  // The scan's statistics counters, over every finished item.
  std::vector<std::uint32_t> counters;
  std::uint64_t bytes = 0;
  std::vector<StoredObject> stored;
  // The names behind the threats counter: a threat counts once by its name
  // over the whole run, whichever worker found it.
  std::vector<std::string> threats;
};

std::vector<std::uint8_t> EncodeRestorePoint(const RestorePoint& point);
// False, leaving `point` as it was, for data that is not a whole restore
// point of this form.
bool DecodeRestorePoint(const void* data, std::size_t size, RestorePoint& point);

// Whether the item at `position` comes before or at `point` in walk order.
bool AtOrBefore(const std::vector<std::string>& position, const std::vector<std::string>& point);
// Whether a folder at `position` holds only items at or before `point`, so
// that the walk can pass it by.
bool FolderDone(const std::vector<std::string>& position, const std::vector<std::string>& point);

// The CRC-32 that closes the form.
std::uint32_t Checksum(const std::uint8_t* data, std::size_t size);

// FNV-1a over bytes, for the areas' fingerprint.
std::uint32_t Fingerprint(std::uint32_t seed, const void* data, std::size_t size);

// The bases a restore context was written with go with it, so that a scan
// resumed after the bases changed (an update added a signature) starts again
// from the beginning: a file the old bases found clean may be found now.
// Form (little-endian): "NDBS"; version (16 bits, 1); 16 bits 0; number of
// signatures (32); bases time (64); the plug-in's restore context.
struct BasesStamp {
  std::uint32_t signatures = 0;
  std::int64_t time = 0;  // seconds since 1970

  bool operator==(const BasesStamp&) const = default;
};
std::vector<std::uint8_t> StampRestoreContext(const BasesStamp& bases, const std::vector<std::uint8_t>& context);
// The plug-in's restore context in `stamped` when it was written with
// `bases`; empty for one of other bases, one without a stamp (written before
// contexts had one) and one too short to hold it.
std::vector<std::uint8_t> RestoreContextFor(const BasesStamp& bases, const std::vector<std::uint8_t>& stamped);
// The plug-in's restore context in `stamped` whatever its bases; empty for
// one without a stamp.
std::vector<std::uint8_t> UnstampedRestoreContext(const std::vector<std::uint8_t>& stamped);

}  // namespace Tarsk::Events::ScanRestore
