// norvamgr: the management service.
#include "platform/com.h"
#include "platform/process.h"
#include "platform/service.h"
#include "tarsk/blgate/module.h"

namespace {

// Printed by AnswerHelp in main, which then exits with status 0. The switches named here are read
// separately by ReadServerStart, so a change to one needs the same change in the other.
constexpr char kUsage[] =
    "Usage: norvamgr --foreground | -Service | -RegServer | -UnregServer\n"
    "The management service of Norva HALDE: it serves the product's settings, tasks,\n"
    "reports, quarantine and backup to the management consoles.\n"
    "  --foreground   runs the service in this process until SIGTERM or SIGINT\n"
    "  -Service       registers its classes and itself as a service in the registry file\n"
    "  -RegServer     registers its classes as a plain local server\n"
    "  -UnregServer   takes the registration back out\n"
    "systemd starts it through norvamgr.service (-Service, then --foreground), after\n"
    "the main service norvasrv.\n"
    "Folders: NORVA_CONFIG_DIR (registry, default /etc/norva), NORVA_RPC_DIR (sockets,\n"
    "pid and status files, default /run/norva).\n";

}  // namespace

int main(int argc, char** argv) {
  platform::process::IgnoreBrokenPipes();
  if (platform::service::AnswerHelp(argc, argv, kUsage)) return 0;
  // Must come before Main runs the service and its threads start, because a new thread inherits
  // the signal mask of the thread that creates it.
  platform::service::ControlRequests::Block();
  const platform::com::ServerStart start = platform::com::ReadServerStart(argc, argv);
  // This path ends up both in the class registration and in the name of the endpoint served.
  Tarsk::BLGate::CServiceModule module_host(start.module_path);
  return module_host.Main(start.which);
}
