// norvasnmpd: the SNMP agent served to snmpd as an AgentX subagent.
//
//   norvasnmpd [-x AGENTX-SOCKET]
//
// Runs until SIGTERM or SIGINT. The control endpoint of the main service is
// found in the run-time folder (NORVA_RPC_DIR), the trace configuration in
// the registry (NORVA_CONFIG_DIR).
#include <cstdio>
#include <cstring>
#include <string>

#include "norvasnmp/extension_agent.h"
#include "platform/logging.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/snmp/snmp.h"
#include "tool/error.h"

logging::logger& GetLogger_snmp();

namespace {

constexpr char kUsage[] =
    "Usage: norvasnmpd [-x AGENTX-SOCKET]\n"
    "The SNMP agent of Norva HALDE: serves the product's values and traps to snmpd as an\n"
    "AgentX subagent (snmpd needs \"master agentx\" in its configuration).\n"
    "  -x AGENTX-SOCKET   snmpd's AgentX socket (default: Net-SNMP's own)\n"
    "systemd starts it through norvasnmpd.service; it runs until SIGTERM or SIGINT.\n"
    "Folders: NORVA_CONFIG_DIR (registry, default /etc/norva), NORVA_RPC_DIR (the main\n"
    "service's sockets, default /run/norva).\n";

}  // namespace

int main(int argc, char** argv) {
  platform::process::IgnoreBrokenPipes();
  if (platform::service::AnswerHelp(argc, argv, kUsage)) return 0;
  platform::snmp::SubagentOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-x") == 0 && i + 1 < argc) {
      options.agentxSocket = argv[++i];
    } else {
      std::fprintf(stderr, "usage: norvasnmpd [-x AGENTX-SOCKET]\n");
      return 2;
    }
  }
  try {
    Tarsk::Snmp::ConfigureTracing();
    return platform::snmp::RunSubagent(Tarsk::Snmp::EntryPoints(), options);
  } catch (...) {
    return Tarsk::ExitStatusOfCurrentError(GetLogger_snmp(), "norvasnmpd");
  }
}
