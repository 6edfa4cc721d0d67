// The task and audit reports.
#include "control_server_internal.h"

namespace Tarsk::BL::control_detail {

void ControlServer::ServeReports(Impl&) {}

}  // namespace Tarsk::BL::control_detail
