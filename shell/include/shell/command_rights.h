// The rights of the service each command needs: the one table the utility
// decides by (docs/operations.md lists the same rows), and the check that a
// command makes of them before its first step that prepares, starts or
// changes anything.
#pragma once

#include <cstdint>
#include <span>

namespace shell {

class ServiceClient;

// The rows of the table, in its order.
enum class RightsRow {
  kTaskQuery,       // TASK (the list), TASK name /STATE
  kTaskControl,     // TASK name /START, /STOP, /PAUSE, /RESUME; RTP /START, /STOP
  kTaskStatistics,  // TASK name /STATISTICS
  kScan,
  kScanCritical,
  kUpdate,
  kRollback,
  kExport,
  kImport,
  kSettings,        // TRACE, DUMP /ON, DUMP /OFF
  kServiceControl,  // START, STOP
  kSnapshot,        // DUMP /SNAPSHOT
};

// Rights of the rows that need any one right of the service.
inline constexpr std::uint32_t kAnyRight = 0;
// Rights of the rows that need no right of the service at all.
inline constexpr std::uint32_t kNoServiceRight = 0xFFFFFFFFu;

struct CommandRights {
  RightsRow row;
  // The row's command as operations.md's table names it.
  const char* command;
  // All of them; kAnyRight or kNoServiceRight.
  std::uint32_t rights;
};

std::span<const CommandRights> CommandRightsTable();
std::uint32_t RightsOf(RightsRow row);

// Asks the service, right by right, whether the caller holds every right of
// `row`, each by a call that needs just that right and changes nothing (the
// aggregated status for "read statistics and status", a start of a task
// that does not exist for "control tasks", a host block that ends now for
// "change settings", the general settings for "read settings"). A right no
// such call checks alone ("create tasks", the access list) is checked by the
// one call that does the command's work, before it does any. 0 when none
// was refused; -3 after the refusal's message ("Access denied") else.
// RpcError propagates.
std::int16_t CheckRights(ServiceClient& service, RightsRow row);

// The service's statuses that refuse the caller.
bool RefusesCaller(std::uint16_t status);

}  // namespace shell
