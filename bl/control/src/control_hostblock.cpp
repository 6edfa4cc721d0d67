// Blocked hosts.
#include "control_server_internal.h"

namespace Tarsk::BL::control_detail {

void ControlServer::ServeHostBlocking(Impl&) {}

}  // namespace Tarsk::BL::control_detail
