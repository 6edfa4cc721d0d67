// Numbers shared by the task records: task states, categories and types.
#pragma once

#include <cstdint>

namespace Tarsk {

// The state of a task instance, carried as a signed 32-bit value.
enum TaskState : std::int32_t {
  kTaskStateUnknown = 0,
  kTaskStatePreparedToStart = 1,
  kTaskStateStarting = 2,
  kTaskStateRunning = 3,
  kTaskStateStopping = 4,
  kTaskStateStopped = 5,
  kTaskStateSuspending = 6,
  kTaskStateSuspended = 7,
  kTaskStateResuming = 8,
  kTaskStateReloading = 9,
  kTaskStateRecovering = 10,
  kTaskStateFailed = 11,
  kTaskStateCompleted = 12,
  kTaskStateDisposed = 13,
};

enum TaskCategory : std::int32_t {
  kTaskCategoryUnknown = 0,
  kTaskCategorySystem = 1,
  kTaskCategoryUser = 2,
  kTaskCategoryGroup = 3,
};

// Task type numbers (4097 file monitor, 8193 on-demand scan, 16385 bases
// update, ...), carried as a signed 32-bit value.
using TaskType = std::int32_t;

// Bits of a task type that give its class: protection tasks (4097, 4098,
// 4100, 4101), scan tasks (8193 to 8195) and update tasks (16385 to 16391).
inline constexpr TaskType kProtectionTaskClass = 0x1000;
inline constexpr TaskType kScanTaskClass = 0x2000;
inline constexpr TaskType kUpdateTaskClass = 0x4000;

// Times in records: signed seconds since 1970-01-01 UTC; -1 where not set.
inline constexpr std::int64_t kTimeNotSet = -1;

}  // namespace Tarsk
