// Settings export and import.
#include "control_server_internal.h"

namespace Tarsk::BL::control_detail {

void ControlServer::ServeExportImport(Impl&) {}

}  // namespace Tarsk::BL::control_detail
