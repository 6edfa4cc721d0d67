// What the parts of the worker task share: its log line, the error codes it
// raises and how the task's state follows from its instances' states.
// The parts: the task object with its queries and hooks (wptask.cpp), the
// start (wptask_start.cpp), the commands to every instance
// (wptask_commands.cpp), what the workers report (wptask_reports.cpp), and
// recovery after a worker or the service ended (wptask_recovery.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include "log_text.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/bl/wptask.h"

namespace Tarsk::BL::detail {

// Error subsystem of the internal errors a worker task raises, and their
// codes.
constexpr std::int32_t kWPTaskErrorSubsystem = 6;
constexpr std::uint32_t kInstanceStartFailed = 206;
constexpr std::uint32_t kInstanceStartRefused = 208;
constexpr std::uint32_t kNoWorkerProcess = 210;

// "WPTask::<operation>: <text>".
#define NORVA_WPT_LOG(level, operation, ...) \
  NORVA_LOG(GetServiceLogger(), level, "WPTask::" operation, __VA_ARGS__)


inline bool OneOf(TaskState state, std::initializer_list<TaskState> states) {
  return std::find(states.begin(), states.end(), state) != states.end();
}

inline bool IsTransitional(TaskState state) {
  return OneOf(state, {kTaskStateStarting, kTaskStateStopping, kTaskStateSuspending, kTaskStateResuming,
                       kTaskStateReloading});
}

// Which states at least one instance is in.
class InstanceStates {
 public:
  void Add(TaskState state) {
    if (state >= 0 && state < 32) bits_ |= 1u << state;
  }
  bool Has(TaskState state) const { return (bits_ & (1u << state)) != 0; }

 private:
  std::uint32_t bits_ = 0;
};

// The task's state after an instance report, from the task's state (and,
// while reloading, the state it reloads from) and the instances' states.
TaskState DeriveTaskState(TaskState current, TaskState previous, const InstanceStates& s);

}  // namespace Tarsk::BL::detail
