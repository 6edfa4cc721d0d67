// Which events an account that may not read the reports receives.
//
// Most events name users, files, hosts or update sources: only accounts that
// may read the reports receive them. The events of a short list tell states,
// levels, counts and codes alone (a task's state, the product's state, the
// protection level, the days since a scan, an update's or a task's failure
// code); every account holding a right of the control interface may receive
// those, so that it can follow the tasks it may control and be told the
// codes an administrator is, but without the two names every event carries
// (the user and the host it was raised for), without its context (a URL, a
// sender, recipients) and without the name a failure's record may hold (the
// object of an update error, the text of an internal error). The main
// service's controllers and the management service's event sinks both decide
// by this one list.
#pragma once

#include <cstdint>

#include "tarsk/events/event.h"

namespace Tarsk::Events {

// True for the types whose copy without names tells only states, levels,
// counts and codes.
bool TellsOnlyStates(std::int32_t type);

// What an account that may not read the reports receives of `event`: a copy
// without the user and host names, the context and the names its record
// holds when its type tells only states, else null. Errors of the copy
// propagate.
EventPtr WithoutNames(const Event& event);

}  // namespace Tarsk::Events
