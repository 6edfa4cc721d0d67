// The agent's four entry points, as the SNMP host calls them
// (platform/snmp/snmp.h), and the library's start-up.
//
// One CBlMonitor per process, made by the first SnmpExtensionInit and
// destroyed at process exit; SnmpExtensionClose stops its callback endpoint.
#pragma once

#include <cstdint>
#include <memory>

#include "norvasnmp/bl_monitor.h"
#include "platform/snmp/snmp.h"

namespace Tarsk::Snmp {

// Configures tracing from the registry (what the library entry does on load).
void ConfigureTracing();

bool SnmpExtensionInit(std::uint32_t referenceTime, const platform::snmp::TrapEvent** trapEvent,
                       platform::snmp::Oid* supportedView);
bool SnmpExtensionQuery(std::uint8_t requestType, platform::snmp::VarBindList* bindings, std::int32_t* errorStatus,
                        std::int32_t* errorIndex);
bool SnmpExtensionTrap(platform::snmp::Oid* enterprise, std::int32_t* genericTrap, std::int32_t* specificTrap,
                       std::uint32_t* timeStamp, platform::snmp::VarBindList* bindings);
void SnmpExtensionClose();

// The four, for the host.
platform::snmp::ExtensionAgent EntryPoints();

// Tests: the monitor the entry points use, made over `link` (replacing one
// made before); without a call the first init makes it over the control client.
void UseMonitor(std::unique_ptr<ServiceLink> link);
CBlMonitor& Monitor();

}  // namespace Tarsk::Snmp
