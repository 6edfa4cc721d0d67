// norvascd: the script-check dispatcher service.
#include "norvascd/module.h"
#include "platform/com.h"
#include "platform/service.h"

int main(int argc, char** argv) {
  platform::service::ControlRequests::Block();
  const platform::com::ServerStart start = platform::com::ReadServerStart(argc, argv);
  NORVASCD::CServiceModule host(start.module_path);
  return host.Main(start.which);
}
