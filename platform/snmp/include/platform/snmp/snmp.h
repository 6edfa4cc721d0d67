// The SNMP extension-agent interface on Net-SNMP: the values an extension
// agent answers with, its four entry points, and the host that serves them to
// snmpd as an AgentX subagent.
//
//   platform::snmp::ExtensionAgent agent{&Init, &Query, &Trap, &Close};
//   platform::snmp::SubagentOptions options;
//   options.agentxSocket = "/tmp/x/agentx";
//   return platform::snmp::RunSubagent(agent, options);   // until SIGTERM/SIGINT
//
// The host registers the view that Init returns, read-only: snmpd refuses a
// SET before the agent sees it. Each variable of a GET or GETNEXT goes to
// Query as a list of one binding: a GETNEXT answered with a name outside the
// view ends this agent's part of the walk; noSuchName answers a GET with
// noSuchObject, any other error status sets that status. While the agent's
// trap event is set, the host calls Trap until it returns false and sends
// each trap as an SNMPv1 enterprise trap through the master.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/fd.h"

namespace platform::snmp {

using Oid = std::vector<std::uint32_t>;

// SnmpUtilOidCmp: negative, 0 or positive as `a` sorts before, with or after
// `b` (arc by arc; a prefix sorts first).
int CompareOids(const Oid& a, const Oid& b);

namespace asn {
inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kNull = 0x05;
inline constexpr std::uint8_t kCounter32 = 0x41;
inline constexpr std::uint8_t kGauge32 = 0x42;
inline constexpr std::uint8_t kTimeTicks = 0x43;
}  // namespace asn

namespace pdu {
inline constexpr std::uint8_t kGet = 0xA0;
inline constexpr std::uint8_t kGetNext = 0xA1;
inline constexpr std::uint8_t kSet = 0xA3;
}  // namespace pdu

namespace error {
inline constexpr std::int32_t kNoError = 0;
inline constexpr std::int32_t kNoSuchName = 2;
inline constexpr std::int32_t kReadOnly = 4;
inline constexpr std::int32_t kGenErr = 5;
}  // namespace error

// AsnAny: the type tag and the value of that type. INTEGER is `integer`;
// Counter32, Gauge32 and TimeTicks are `number`; OCTET STRING is `octets`.
struct Value {
  std::uint8_t type = asn::kNull;
  std::int32_t integer = 0;
  std::uint32_t number = 0;
  std::string octets;
  bool operator==(const Value&) const = default;
};

struct VarBind {
  Oid name;
  Value value;
};
using VarBindList = std::vector<VarBind>;

// A manual-reset event that a poll loop can wait on: its descriptor is
// readable while it is set.
class TrapEvent {
 public:
  TrapEvent();
  ~TrapEvent();
  TrapEvent(const TrapEvent&) = delete;
  TrapEvent& operator=(const TrapEvent&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// The four entry points, called on the host's one thread.
struct ExtensionAgent {
  // (reference time, out trap event (may stay null), out view) -> whether loaded.
  bool (*init)(std::uint32_t referenceTime, const TrapEvent** trapEvent, Oid* view);
  // (request type, bindings, out error status, out error index).
  bool (*query)(std::uint8_t requestType, VarBindList* bindings, std::int32_t* errorStatus, std::int32_t* errorIndex);
  // (out enterprise, out generic, out specific, out time stamp, out bindings) -> a trap was returned.
  bool (*trap)(Oid* enterprise, std::int32_t* genericTrap, std::int32_t* specificTrap, std::uint32_t* timeStamp,
               VarBindList* bindings);
  void (*close)();
};

// SnmpSvcGetUptime: hundredths of a second since the host started.
std::uint32_t ServiceUptime();

struct SubagentOptions {
  std::string name = "norvasnmp";  // the subagent's name towards the master
  std::string agentxSocket;        // the master's AgentX socket; empty: Net-SNMP's default
};

// Serves `agent` until SIGTERM or SIGINT; 0 after a clean stop, 1 when the
// agent did not load or the subagent could not start.
int RunSubagent(const ExtensionAgent& agent, const SubagentOptions& options);

}  // namespace platform::snmp
