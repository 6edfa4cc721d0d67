// Turns one service event into one row of the audit report.
#pragma once

#include <cstdint>

#include "quenta/opl/report_schemas.h"
#include "tarsk/events/event.h"

namespace Tarsk::Rpt {

// Source types (column srctype): the component an audit row concerns.
namespace source_type {
inline constexpr std::int32_t kNone = 0;
inline constexpr std::int32_t kQuarantine = 1;
inline constexpr std::int32_t kBackup = 2;
inline constexpr std::int32_t kReports = 3;
inline constexpr std::int32_t kUpdates = 4;
inline constexpr std::int32_t kRealTimeProtection = 5;
inline constexpr std::int32_t kOnDemandScan = 6;
inline constexpr std::int32_t kSettings = 7;
inline constexpr std::int32_t kService = 8;
inline constexpr std::int32_t kHostBlocking = 9;
}  // namespace source_type

// By the task type's block (its low 12 bits cleared): 0x1000 real-time
// protection, 0x2000 on-demand scanning, 0x4000 updates; else none.
std::int32_t TaskTypeToSourceType(std::int32_t taskType);
// By application settings section.
std::int32_t SectionToSourceType(std::int32_t section);
// By policy type.
std::int32_t PolicyTypeToSourceType(std::int32_t policyType);

// Fills `row` from the event (the audit event converter): severity,
// username, host, evttype and evttime (packed local time of the event's
// creation) for every event it knows, srctype and the columns the event's
// class names. False (row untouched) for a class without an audit row.
bool ConvertAuditEvent(Tarsk::Events::Event& event, AuditRecord& row);

}  // namespace Tarsk::Rpt
