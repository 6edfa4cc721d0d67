// Application settings, policies, templates, user rights and the settings-protection key.
#include "control_server_internal.h"

namespace Tarsk::BL::control_detail {

void ControlServer::ServeSettings(Impl&) {}

}  // namespace Tarsk::BL::control_detail
