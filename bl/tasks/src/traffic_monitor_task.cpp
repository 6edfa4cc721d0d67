/*
 * Instantiates the traffic monitor task template for its two traits types, so their members are
 * emitted in this unit.
 */
#include "tarsk/bl/traffic_monitor_task.h"

namespace Tarsk::BL {

template class TrafficMonitorTaskImpl<WebTrafficMonitorTaskTraits>;
template class TrafficMonitorTaskImpl<MailTrafficMonitorTaskTraits>;

}  // namespace Tarsk::BL
