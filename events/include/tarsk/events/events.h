// Every event class of the system, its contexts and the factory.
#pragma once

#include "tarsk/events/event.h"
#include "tarsk/events/eventcontext.h"
#include "tarsk/events/host_events.h"
#include "tarsk/events/object_events.h"
#include "tarsk/events/qbackup_events.h"
#include "tarsk/events/service_events.h"
#include "tarsk/events/task_events.h"
#include "tarsk/events/update_events.h"
