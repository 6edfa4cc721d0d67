// Status, information, statistics and counters.
#include "control_server_internal.h"

namespace Tarsk::BL::control_detail {

void ControlServer::ServeStatus(Impl&) {}

}  // namespace Tarsk::BL::control_detail
