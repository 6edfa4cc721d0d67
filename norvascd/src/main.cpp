// norvascd: the script-check dispatcher service.
#include "norvascd/module.h"
#include "platform/com.h"
#include "platform/process.h"
#include "platform/service.h"

namespace {

// Only the help answer uses this text. The switches themselves are parsed by ReadServerStart, so a
// changed switch has to be changed here as well.
constexpr char kUsage[] =
    "Usage: norvascd --foreground | -Service | -RegServer | -UnregServer\n"
    "The script-check dispatcher of Norva HALDE. Script hosts ask it whether a script may\n"
    "run; the script checkers of real-time protection register with it.\n"
    "  --foreground   runs the dispatcher in this process until SIGTERM or SIGINT\n"
    "  -Service       registers its class and itself as a service in the registry file\n"
    "  -RegServer     registers its class as a plain local server\n"
    "  -UnregServer   takes the registration back out\n"
    "systemd starts it through norvascd.service (-Service, then --foreground).\n"
    "Folders: NORVA_CONFIG_DIR (registry, default /etc/norva), NORVA_RPC_DIR (sockets,\n"
    "pid and status files, default /run/norva).\n";

}  // namespace

// A help request returns 0 before control requests are blocked or the module exists, so it touches
// neither the registry nor a socket. The module path from the command line is kept by the host,
// which registers it as the local server and derives its endpoint from it. Exceptions inside Main
// come back as an exit status.
int main(int argc, char** argv) {
  platform::process::IgnoreBrokenPipes();
  if (platform::service::AnswerHelp(argc, argv, kUsage)) return 0;
  platform::service::ControlRequests::Block();
  const platform::com::ServerStart start = platform::com::ReadServerStart(argc, argv);
  norvascd::CServiceModule host(start.module_path);
  return host.Main(start.which);
}
