/*
 * Serves an agent's callbacks to an SNMP master as a Net-SNMP AgentX subagent. RunSubagent sets
 * the library's options, asks the agent for its view, registers HandleRequests on it and loops
 * until a signal sets g_stop. From that loop the library calls HandleRequests, which puts requests
 * to the agent's query, and DrainTraps, which passes waiting traps to SendTrap. Both find the
 * agent through g_agent and run on the loop's one thread.
 */
#include "platform/snmp/snmp.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>

// Net-SNMP's headers come after ours: they define many macros.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

namespace platform::snmp {

int CompareOids(const Oid& a, const Oid& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Arcs are compared, not subtracted: they are unsigned 32-bit, and a difference such as
    // 4294967295 - 1 would turn negative as an int.
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Non-blocking, so that Reset on an unset event returns at once instead of waiting for a Set.
TrapEvent::TrapEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TrapEvent::~TrapEvent() = default;

void TrapEvent::Set() {
  const std::uint64_t one = 1;
  // A counter already at its limit stays readable: nothing to add.
  [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

void TrapEvent::Reset() {
  std::uint64_t value = 0;
  // One read takes the whole counter back to 0, so a single Reset undoes any number of Sets.
  [[maybe_unused]] const ssize_t n = ::read(fd_.get(), &value, sizeof value);
}

bool TrapEvent::IsSet() const {
  pollfd p{fd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

std::uint32_t ServiceUptime() { return static_cast<std::uint32_t>(netsnmp_get_agent_uptime()); }

namespace {

std::atomic<bool> g_stop{false};
// Borrowed from RunSubagent's caller and used unchecked by the callbacks, so it is set before they
// are registered.
const ExtensionAgent* g_agent = nullptr;

void OnStopSignal(int) { g_stop = true; }

Oid ToOid(const oid* name, std::size_t length) { return Oid(name, name + length); }

std::vector<oid> FromOid(const Oid& name) { return std::vector<oid>(name.begin(), name.end()); }

// Puts an agent's value into a Net-SNMP variable; false for a type the
// interface does not carry.
bool SetVariable(netsnmp_variable_list* variable, const Value& value) {
  switch (value.type) {
    case asn::kInteger:
      return snmp_set_var_typed_integer(variable, ASN_INTEGER, value.integer) == 0;
    case asn::kCounter32:
    case asn::kGauge32:
    case asn::kTimeTicks:
      return snmp_set_var_typed_integer(variable, value.type, static_cast<long>(value.number)) == 0;
    case asn::kOctetString:
      return snmp_set_var_typed_value(variable, ASN_OCTET_STR, value.octets.data(), value.octets.size()) == 0;
    default:
      // A Value left at its default kNull ends here: as an answer it becomes genErr, as a trap
      // binding it drops the trap.
      return false;
  }
}

int HandleRequests(netsnmp_mib_handler*, netsnmp_handler_registration* registration,
                   netsnmp_agent_request_info* info, netsnmp_request_info* requests) {
  const Oid view = ToOid(registration->rootoid, registration->rootoid_len);
  for (netsnmp_request_info* request = requests; request; request = request->next) {
    if (request->processed) continue;
    std::uint8_t type = 0;
    if (info->mode == MODE_GET) {
      type = pdu::kGet;
    } else if (info->mode == MODE_GETNEXT) {
      type = pdu::kGetNext;
    } else {
      netsnmp_set_request_error(info, request, SNMP_ERR_NOTWRITABLE);
      continue;
    }
    VarBindList list(1);
    list[0].name = ToOid(request->requestvb->name, request->requestvb->name_length);
    // An agent that returns true without setting a status yields genErr, not a success with no
    // value.
    std::int32_t status = error::kGenErr;
    std::int32_t index = 0;
    if (!g_agent->query(type, &list, &status, &index)) status = error::kGenErr;
    if (status == error::kNoSuchName) {
      // A GETNEXT tells the end of the view by a name outside it, so noSuchName there counts as a
      // failure.
      netsnmp_set_request_error(info, request, type == pdu::kGet ? SNMP_NOSUCHOBJECT : SNMP_ERR_GENERR);
      continue;
    }
    if (status != error::kNoError) {
      netsnmp_set_request_error(info, request, status);
      continue;
    }
    const VarBind& answer = list[0];
    const bool inView = answer.name.size() > view.size() && std::equal(view.begin(), view.end(), answer.name.begin());
    // Past the view: the value stays unset, and the walk goes on beyond this agent.
    if (type == pdu::kGetNext && !inView) continue;
    const std::vector<oid> name = FromOid(answer.name);
    if (snmp_set_var_objid(request->requestvb, name.data(), name.size()) != 0 ||
        !SetVariable(request->requestvb, answer.value)) {
      netsnmp_set_request_error(info, request, SNMP_ERR_GENERR);
    }
  }
  return SNMP_ERR_NOERROR;
}

void SendTrap(Oid& enterprise, std::int32_t generic, std::int32_t specific, const VarBindList& bindings) {
  netsnmp_variable_list* variables = nullptr;
  for (const VarBind& binding : bindings) {
    const std::vector<oid> name = FromOid(binding.name);
    // Added as NULL to get a named node, which SetVariable then types as it does for answers. One
    // failed binding drops the whole trap.
    netsnmp_variable_list* added = snmp_varlist_add_variable(&variables, name.data(), name.size(), ASN_NULL, nullptr, 0);
    if (!added || !SetVariable(added, binding.value)) {
      snmp_free_varbind(variables);
      snmp_log(LOG_ERR, "norvasnmp: a trap binding could not be built; trap %d dropped\n", specific);
      return;
    }
  }
  std::vector<oid> name = FromOid(enterprise);
  send_enterprise_trap_vars(generic, specific, name.data(), static_cast<int>(name.size()), variables);
  snmp_free_varbind(variables);
}

// The trap event is set: take traps until the agent has none.
void DrainTraps(int, void*) {
  // The host holds the event as const and cannot reset it: the agent must, or the descriptor stays
  // readable and this runs again on the next pass.
  for (;;) {
    Oid enterprise;
    std::int32_t generic = 0;
    std::int32_t specific = 0;
    std::uint32_t stamp = 0;
    VarBindList bindings;
    if (!g_agent->trap(&enterprise, &generic, &specific, &stamp, &bindings)) break;
    SendTrap(enterprise, generic, specific, bindings);
  }
  // Events that gave no trap leave it set: the next loop pass takes them.
}

}  // namespace

int RunSubagent(const ExtensionAgent& agent, const SubagentOptions& options) {
  g_agent = &agent;
  g_stop = false;
  // init_agent and init_snmp act on these settings, so they come first. Role 1 means subagent; the
  // next four keep configuration files and saved state out.
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
  // A master that starts later, or again, is found within a second.
  netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_PING_INTERVAL, 1);
  if (!options.agentxSocket.empty()) {
    netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET, options.agentxSocket.c_str());
  }
  // No MIB files are needed to answer by number.
  ::setenv("MIBS", "", 1);
  ::setenv("MIBDIRS", "", 1);
  snmp_enable_stderrlog();
  init_agent(options.name.c_str());
  init_snmp(options.name.c_str());

  const TrapEvent* trapEvent = nullptr;
  Oid view;
  if (!agent.init(ServiceUptime(), &trapEvent, &view) || view.empty()) {
    snmp_shutdown(options.name.c_str());
    return 1;
  }
  const std::vector<oid> root = FromOid(view);
  netsnmp_handler_registration* registration = netsnmp_create_handler_registration(
      options.name.c_str(), HandleRequests, root.data(), root.size(), HANDLER_CAN_RONLY);
  if (!registration || netsnmp_register_handler(registration) != MIB_REGISTERED_OK) {
    agent.close();
    snmp_shutdown(options.name.c_str());
    return 1;
  }
  if (trapEvent) register_readfd(trapEvent->fd(), DrainTraps, nullptr);

  // Without SA_RESTART a signal interrupts the loop's wait, so the loop gets to look at g_stop.
  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);
  // Writing to a master that has gone then fails with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  while (!g_stop) agent_check_and_process(1);

  // The descriptor is dropped before close, after which the agent's event may be gone; g_agent is
  // cleared last, after the library has shut down.
  if (trapEvent) unregister_readfd(trapEvent->fd());
  agent.close();
  snmp_shutdown(options.name.c_str());
  g_agent = nullptr;
  return 0;
}

}  // namespace platform::snmp
