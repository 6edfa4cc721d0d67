/*
 * Stateless conversions for task actions: an initiator and cause become a state change reason, an
 * action result becomes a procedure status, and a task is matched against a filter.
 */
#include "tarsk/bl/task_actions.h"

namespace Tarsk::BL {

std::int32_t ToStateChangeReason(std::int32_t initiator, std::int32_t cause) {
  switch (initiator) {
    case kInitiatorUser:
      return 4;
    case kInitiatorScheduler:
      return 5;
    case kInitiatorSystem:
      // The cause counts for the system initiator only: a user's action gives 4 whatever its
      // cause.
      switch (cause) {
        case task_action_cause::kPowerSupplyLost:
          return 1;
        case task_action_cause::kServiceShutdown:
          return 2;
        case task_action_cause::kStrongModeOff:
          return 10;
        default:
          return 0;
      }
    default:
      return 0;
  }
}

std::uint16_t ToProcedureStatus(std::int32_t result) {
  switch (result) {
    case kTaskActionOk:
      return 0;
    case kTaskActionTaskAlreadyActive:
      return 109;
    case kTaskActionTaskNotFound:
      return 102;
    case kTaskActionInvalidTaskState:
      return 103;
    case kTaskActionApplicationShutdown:
      return 11;
    case 5:
      return 12;
    case kTaskActionForbiddenByPolicy:
      return 112;
    case kTaskActionNoScanArea:
      return 104;
    default:
      // Results without a mapping share the largest 16-bit value.
      return 65535;
  }
}

bool FilterMatches(const TaskFilter& filter, const TaskPersistentInfo& info) {
  if (!filter.Matches(info.Type, info.Category)) return false;
  const bool temporary = info.PersistentTaskId.IsNil();
  // With Temporary set and Persistent clear, only tasks with a nil id pass.
  return temporary ? filter.Temporary : filter.Persistent;
}

}  // namespace Tarsk::BL
