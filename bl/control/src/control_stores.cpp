// The quarantine and backup stores.
#include "control_server_internal.h"

namespace Tarsk::BL::control_detail {

void ControlServer::ServeStores(Impl&) {}

}  // namespace Tarsk::BL::control_detail
