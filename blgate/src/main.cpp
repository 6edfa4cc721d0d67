// norvamgr: the management service.
#include "platform/com.h"
#include "platform/service.h"
#include "tarsk/blgate/module.h"

int main(int argc, char** argv) {
  platform::service::ControlRequests::Block();
  const platform::com::ServerStart start = platform::com::ReadServerStart(argc, argv);
  Tarsk::BLGate::CServiceModule module_host(start.module_path);
  return module_host.Main(start.which);
}
