/*
 * Chooses an event's destinations from the per-type list when custom events are on, otherwise by
 * severity.
 */
#include "tarsk/reporting/event_route.h"

namespace Tarsk::Rpt {

std::uint32_t GetEventRoute(const Tarsk::Events::Event& event, const EventStoreSettings& block) {
  if (block.UseCustomEvents) {
    const std::int32_t type = event.GetType();
    for (const auto& entry : block.CustomEvents) {
      // The first match decides, even with both flags off.
      if (!entry || entry->EventType != type) continue;
      return (entry->WriteToEventLog ? kToEventLog : kNoRoute) | (entry->WriteToReports ? kToReport : kNoRoute);
    }
    return kNoRoute;
  }
  // A threshold of 2 passes severities 1 and 2.
  return event.GetSeverity() <= block.EventSeverity ? (kToReport | kToEventLog) : kNoRoute;
}

}  // namespace Tarsk::Rpt
