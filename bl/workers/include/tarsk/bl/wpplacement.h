// Which worker process takes a new task instance.
//
// The worker-process manager describes every worker of the instance's kind
// (normal or low priority) in table order and asks ChooseWorker:
//
//   1. A protection instance joins a worker that already runs a protection
//      instance; an update instance joins one that runs an update instance.
//   2. An idle worker (no instances) is reused by an update instance, or
//      once the busy workers without update instances have reached the
//      normal-priority limit (the comparison is unsigned, see below).
//   3. A new worker is started while the normal-priority workers without
//      update instances are fewer than the normal-priority limit, or the
//      low-priority workers fewer than the low-priority limit, and always
//      for an update instance that found no update worker.
//   4. Otherwise the least loaded worker without update instances is shared,
//      a scan instance weighing five times as much as any other (and, for an
//      instance that is not a protection instance, a worker running
//      protection instances weighing five more); first in table order among
//      equals.
//   5. Otherwise no worker.
// A worker that already lists the instance's runtime id is never chosen.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/types.h"
#include "tarsk/datastruct/task_types.h"

namespace Tarsk::BL {

// The kinds of worker process.
inline constexpr std::uint32_t kNormalPriorityWorker = 0;
inline constexpr std::uint32_t kLowPriorityWorker = 1;

// One task instance assigned to a worker.
struct WPInstance {
  platform::Uuid runtimeTaskId;
  std::int32_t taskType = 0;
};

// The instances of a worker by class; a type with the protection bit is a
// protection instance whatever its other bits, one with the scan bit (and
// not the protection bit) a scan instance, and so on.
struct WPInstanceCounts {
  std::uint16_t all = 0;
  std::uint16_t protection = 0;
  std::uint16_t scan = 0;
  std::uint16_t update = 0;
  std::uint16_t other = 0;
  friend bool operator==(const WPInstanceCounts&, const WPInstanceCounts&) = default;
};

WPInstanceCounts CountInstances(const std::vector<WPInstance>& instances);

// What the choice needs to know of one worker.
struct WPLoad {
  std::uint32_t internalId = 0;
  std::uint32_t kind = kNormalPriorityWorker;
  // The worker already lists the runtime id being placed.
  bool listsInstance = false;
  WPInstanceCounts counts;
};

struct WPLimits {
  std::uint16_t normalPriority = 1;
  std::uint16_t lowPriority = 1;
};

struct WPChoice {
  enum Kind { kNone, kExisting, kNew };
  Kind kind = kNone;
  std::uint32_t internalId = 0;  // of the existing worker chosen
};

// `workers` in table order, of every kind; only those of `kind` count.
WPChoice ChooseWorker(const std::vector<WPLoad>& workers, std::int32_t taskType, std::uint32_t kind,
                      const WPLimits& limits);

}  // namespace Tarsk::BL
