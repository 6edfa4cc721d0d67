// Turns one task event into one row of its run's detail report.
#pragma once

#include "quenta/opl/report_schemas.h"
#include "tarsk/events/event.h"

namespace Tarsk::Rpt {

// Fills `row` from a task event (the task event converter): the columns
// every row gets are username, hostname, evttype, severity, evttime (packed
// local time of the event's creation) and, from a traffic context, the
// process, protocol, direction and mail columns; object events add objtype,
// objname and the accessing process (which replaces the context's); the
// event's own data lands in the columns its class names. False (row
// untouched) for a class without a detail row.
bool ConvertTaskEvent(Tarsk::Events::Event& event, TaskDetailRecord& row);

}  // namespace Tarsk::Rpt
