/*
 * Implements the entry points that the SNMP side calls and passes them on to one CBlMonitor shared
 * by the process. Initialisation hands out the monitor's trap event, queries are answered through
 * the value table with the monitor as source, a trap call takes one queued event, and closing
 * shuts the monitor down. The monitor is made on first use unless UseMonitor has set one.
 */
#include "norvasnmp/extension_agent.h"

#include <mutex>

#include "norvasnmp/value_table.h"
#include "quenta/error.h"
#include "tool/system/component_logger.h"
#include "tool/system/trace_configuration.h"

logging::logger& GetLogger_snmp();

namespace Tarsk::Snmp {

namespace snmp = platform::snmp;
namespace levels = logging::levels;

namespace {

// Guards the creation and replacement of the pointer, not the calls made on the monitor
// afterwards.
std::mutex g_monitorLock;
std::unique_ptr<CBlMonitor> g_monitor;

}  // namespace

void ConfigureTracing() { ConfigureTraceFromRegistry(); }

// Belongs before the entry points are in use: a monitor that already exists is destroyed, and
// references handed out by Monitor() end with it.
void UseMonitor(std::unique_ptr<ServiceLink> link) {
  std::lock_guard lock(g_monitorLock);
  g_monitor = std::make_unique<CBlMonitor>(std::move(link));
}

CBlMonitor& Monitor() {
  std::lock_guard lock(g_monitorLock);
  // Checked under the lock so that two first callers cannot create two monitors. If creation
  // throws, the pointer stays empty and the next call tries again.
  if (!g_monitor) g_monitor = std::make_unique<CBlMonitor>(MakeControlServiceLink());
  return *g_monitor;
}

namespace {

// The agent's entry points are called from the SNMP library's C code, which
// an exception must not cross: one that escapes is logged with its text and
// the entry point gives `failed`.
template <typename Result, typename Work>
Result AtEntryPoint(const char* name, Result failed, Work&& work) {
  try {
    return work();
  } catch (...) {
    NORVA_LOG_TEXT(GetLogger_snmp(), levels::error, name << ": failed due to error: " << Quenta::CurrentErrorText());
    return failed;
  }
}

// A trap from the queue, when there is one.
bool TakeTrap(snmp::Oid* enterprise, std::int32_t* genericTrap, std::int32_t* specificTrap, std::uint32_t* timeStamp,
              snmp::VarBindList* bindings) {
  // Checked before GetEvent, so that a call with nowhere to put the result does not take an event
  // off the queue.
  if (!enterprise || !bindings) {
    NORVA_LOG_TEXT(GetLogger_snmp(), levels::warning, "SnmpExtensionTrap(): NULL pointer in parameters");
    return false;
  }
  std::int32_t code = 0;
  if (!Monitor().GetEvent(code, *bindings)) {
    NORVA_LOG_TEXT(GetLogger_snmp(), levels::detail, "SnmpExtensionTrap(): no more traps available");
    return false;
  }
  *enterprise = ViewPrefix();
  // Generic trap 6 is enterpriseSpecific in SNMPv1: the receiver then identifies the trap by the
  // enterprise name and the specific code.
  if (genericTrap) *genericTrap = 6;
  if (specificTrap) *specificTrap = code;
  if (timeStamp) *timeStamp = snmp::ServiceUptime();
  NORVA_LOG_TEXT(GetLogger_snmp(), levels::detail, "SnmpExtensionTrap(): trap returned");
  return true;
}

}  // namespace

bool SnmpExtensionInit(std::uint32_t, const snmp::TrapEvent** trapEvent, snmp::Oid* supportedView) {
  return AtEntryPoint("SnmpExtensionInit", false, [&] {
    CBlMonitor& monitor = Monitor();
    monitor.Init();
    // The pointer leads into the monitor and is valid as long as the monitor lives.
    if (trapEvent) *trapEvent = &monitor.TrapQueueEvent();
    if (supportedView) *supportedView = ViewPrefix();
    NORVA_LOG_TEXT(GetLogger_snmp(), levels::notice, "SnmpExtensionInit: exit");
    return true;
  });
}

bool SnmpExtensionQuery(std::uint8_t requestType, snmp::VarBindList* bindings, std::int32_t* errorStatus,
                        std::int32_t* errorIndex) {
  // Without a binding list nothing replaces this status: the call returns true with genErr and
  // index 0.
  std::int32_t status = snmp::error::kGenErr;
  std::int32_t index = 0;
  // A failed query answers genErr.
  const bool answered = AtEntryPoint("SnmpExtensionQuery", false, [&] {
    if (bindings) {
      CBlMonitor& monitor = Monitor();
      AnswerBindings(requestType, *bindings, status, index,
                     [&monitor](snmp::Value& value, std::int32_t id) { return monitor.GetValue(value, id); });
    }
    return true;
  });
  // AnswerBindings stores noError before it begins, so an exception at a later binding could leave
  // a success status behind; both outputs are set again here.
  if (!answered) {
    status = snmp::error::kGenErr;
    index = 0;
  }
  if (errorStatus) *errorStatus = status;
  if (errorIndex) *errorIndex = index;
  return answered;
}

bool SnmpExtensionTrap(snmp::Oid* enterprise, std::int32_t* genericTrap, std::int32_t* specificTrap,
                       std::uint32_t* timeStamp, snmp::VarBindList* bindings) {
  return AtEntryPoint("SnmpExtensionTrap", false,
                      [&] { return TakeTrap(enterprise, genericTrap, specificTrap, timeStamp, bindings); });
}

void SnmpExtensionClose() {
  // The result is dropped, so a failed shutdown shows up in the log alone.
  AtEntryPoint("SnmpExtensionClose", false, [] {
    Monitor().Shutdown();
    return true;
  });
}

snmp::ExtensionAgent EntryPoints() {
  return snmp::ExtensionAgent{&SnmpExtensionInit, &SnmpExtensionQuery, &SnmpExtensionTrap, &SnmpExtensionClose};
}

}  // namespace Tarsk::Snmp
