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

// Times in records: signed seconds since 1970-01-01 UTC; -1 where not set.
inline constexpr std::int64_t kTimeNotSet = -1;

}  // namespace Tarsk
