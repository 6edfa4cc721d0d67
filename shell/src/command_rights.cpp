/*
 * Holds the rights each kind of command needs and asks the service for them on the caller's
 * behalf. CheckRights takes the mask of a row and asks for its bits one at a time; the first
 * refusal prints the message and ends with -3. Rows are found by using the enum value as an index,
 * so the table must keep the enum's order.
 */
#include "shell/command_rights.h"

#include <iterator>

#include "shell/return_codes.h"
#include "shell/service_client.h"

namespace shell {
namespace {

constexpr CommandRights kTable[] = {
    {RightsRow::kTaskQuery, "`TASK` (the list), `TASK name /STATE`", kAnyRight},
    {RightsRow::kTaskControl, "`TASK name /START`, `/STOP`, `/PAUSE`, `/RESUME`; `RTP /START`, `RTP /STOP`", 0x2},
    {RightsRow::kTaskStatistics, "`TASK name /STATISTICS`", 0x200},
    {RightsRow::kScan, "`SCAN`", 0x212},
    {RightsRow::kScanCritical, "`SCANCRITICAL`", 0x202},
    {RightsRow::kUpdate, "`UPDATE`", 0x12},
    {RightsRow::kRollback, "`ROLLBACK`", 0x2},
    {RightsRow::kExport, "`EXPORT`", 0x20008},
    {RightsRow::kImport, "`IMPORT`", 0x40014},
    {RightsRow::kSettings, "`TRACE`, `DUMP /ON`, `DUMP /OFF`", 0xC},
    {RightsRow::kServiceControl, "`START`, `STOP`", kNoServiceRight},
    {RightsRow::kSnapshot, "`DUMP /SNAPSHOT`", kNoServiceRight},
};

// Evaluated at compile time: a row out of place stops the build.
constexpr bool InRowOrder() {
  for (std::size_t i = 0; i < std::size(kTable); ++i) {
    if (static_cast<std::size_t>(kTable[i].row) != i) return false;
  }
  return true;
}
static_assert(InRowOrder(), "the table is indexed by its rows");

// The rights the checks below ask for one by one, in this order.
constexpr std::uint32_t kAsked[] = {0x200, 0x2, 0x4, 0x8};

}  // namespace

std::span<const CommandRights> CommandRightsTable() { return kTable; }

std::uint32_t RightsOf(RightsRow row) { return kTable[static_cast<std::size_t>(row)].rights; }

bool RefusesCaller(std::uint16_t status) { return status == 5 || status == 9 || status == 112; }

std::int16_t CheckRights(ServiceClient& service, RightsRow row) {
  const std::uint32_t rights = RightsOf(row);
  if (rights == kAnyRight || rights == kNoServiceRight) return 0;
  for (const std::uint32_t right : kAsked) {
    // Only bits listed in kAsked are asked for: 0x212 leads to questions for 0x200 and 0x2, not
    // for 0x10.
    if ((rights & right) == 0) continue;
    // A status other than 5, 9 or 112 does not count as a refusal.
    if (RefusesCaller(service.AskRight(right))) {
      PrintReturnCodeMessage(-3);
      return -3;
    }
  }
  return 0;
}

}  // namespace shell
