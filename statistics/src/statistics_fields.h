// The counters of each statistics record in key order, for the serializer
// and the integrators, which walk the same lists.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tarsk/statistics/task_statistics.h"

namespace Tarsk::Statistics::detail {

template <class R, std::size_t N>
using Counters = std::array<std::uint32_t R::*, N>;

// Keys 1 to 17 of the protection and scan records.
inline constexpr Counters<ObjectCounters, 17> kObjectFields = {
    &ObjectCounters::Processed,         &ObjectCounters::NotProcessed,   &ObjectCounters::Infected,
    &ObjectCounters::Suspicious,        &ObjectCounters::Disinfected,    &ObjectCounters::NotDisinfected,
    &ObjectCounters::Deleted,           &ObjectCounters::NotDeleted,     &ObjectCounters::Quarantined,
    &ObjectCounters::NotQuarantined,    &ObjectCounters::BackedUp,       &ObjectCounters::NotBackedUp,
    &ObjectCounters::PasswordProtected, &ObjectCounters::Encrypted,      &ObjectCounters::Corrupted,
    &ObjectCounters::ProcessingErrors,  &ObjectCounters::ThreatsDetected,
};

// Keys 1 to 4.
inline constexpr Counters<SCTaskStatistics, 4> kScriptFields = {
    &SCTaskStatistics::Processed,
    &SCTaskStatistics::Infected,
    &SCTaskStatistics::Suspicious,
    &SCTaskStatistics::ScriptsBlocked,
};

// Keys 1 to 12 of the nested block.
inline constexpr Counters<TrafficScanCounters, 12> kTrafficScanFields = {
    &TrafficScanCounters::Processed,      &TrafficScanCounters::NotProcessed,
    &TrafficScanCounters::Infected,       &TrafficScanCounters::Suspicious,
    &TrafficScanCounters::Disinfected,    &TrafficScanCounters::NotDisinfected,
    &TrafficScanCounters::Quarantined,    &TrafficScanCounters::NotQuarantined,
    &TrafficScanCounters::PasswordProtected, &TrafficScanCounters::Corrupted,
    &TrafficScanCounters::ProcessingErrors, &TrafficScanCounters::ThreatsDetected,
};

// Keys 2 to 6 of the web record.
inline constexpr Counters<WebTrafficStatistics, 5> kWebFields = {
    &WebTrafficStatistics::PhishingDetected,      &WebTrafficStatistics::ResourcesProcessed,
    &WebTrafficStatistics::TrafficThreatsBlocked, &WebTrafficStatistics::MonitorFigure1,
    &WebTrafficStatistics::MonitorFigure2,
};

// Keys 2 to 8 of the mail record.
inline constexpr Counters<MailTrafficStatistics, 7> kMailFields = {
    &MailTrafficStatistics::Deleted,        &MailTrafficStatistics::NotDeleted,
    &MailTrafficStatistics::BackedUp,       &MailTrafficStatistics::NotBackedUp,
    &MailTrafficStatistics::MonitorFigure1, &MailTrafficStatistics::MonitorFigure2,
    &MailTrafficStatistics::MonitorFigure3,
};

// Keys 1 to 3.
inline constexpr Counters<IntegrityCheckStatistics, 3> kIntegrityFields = {
    &IntegrityCheckStatistics::Processed,
    &IntegrityCheckStatistics::PluginFigure,
    &IntegrityCheckStatistics::ProcessingErrors,
};

// Keys 2 to 5 of the module record.
inline constexpr Counters<ModuleUpdateStatistics, 4> kModuleCounterFields = {
    &ModuleUpdateStatistics::NeededCfPatches,
    &ModuleUpdateStatistics::AvailableMpPatches,
    &ModuleUpdateStatistics::DownloadedPatches,
    &ModuleUpdateStatistics::UnusedCount,
};

}  // namespace Tarsk::Statistics::detail
