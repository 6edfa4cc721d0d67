// The statistics record of every task type, and the service's general
// statistics.
//
// All counters are unsigned 32-bit and every record starts zeroed. Records
// travel and are stored only in their serialized form: a container whose
// keys are numbers named by their decimal text ({3, "3"}), counters as
// unsigned longs, flags as bools, after the version header:
//
//   record (types)              version  keys
//   protection (4097)           1.2      1-17 object counters; 18 nested 1.0
//                                        with keys 1-8 = the component
//                                        figures; 19, 20 the scan figures;
//                                        21 the accesses denied
//   script (4098)               1.0      1-4
//   traffic scan block          1.0      1-12 (nested in the traffic records)
//   web traffic (4100)          1.0      1 the block; 2-6
//   mail traffic (4101)         1.0      1 the block; 2-8
//   scan (8193, 8194)           1.1      1-17 object counters; 18, 19 the
//                                        scan figures (flat, no block)
//   integrity (8195)            1.0      1-3
//   transfer (16385/7/90)       1.0      1 bytes downloaded
//   module (16386, 16391)       1.1      1 nested transfer record; 2-5 the
//                                        counters; 6, 7 the flags; 8 recall
//                                        candidates
//   rollback (16388)            1.0      no key
//
// Readers accept major version 1 only (IncompatibleVersionError naming
// "statistics/task_statistics_ser" otherwise); the keys that minor version 1
// added (protection 19 and 20, scan 18 and 19, module 8) are read only from
// minor 1 on and stay 0 before, as the key that minor version 2 added
// (protection 21) is from minor 2 on; every other key must be there. A reader
// fills the record only when the whole container was read.
#pragma once

#include <array>
#include <cstdint>

namespace Quenta::Serialization {
class IContainer;
}

namespace Tarsk::Statistics {

// Counters 1 to 17 of the protection and the scan records.
struct ObjectCounters {
  std::uint32_t Processed = 0;
  std::uint32_t NotProcessed = 0;
  std::uint32_t Infected = 0;
  std::uint32_t Suspicious = 0;
  std::uint32_t Disinfected = 0;
  std::uint32_t NotDisinfected = 0;
  std::uint32_t Deleted = 0;
  std::uint32_t NotDeleted = 0;
  std::uint32_t Quarantined = 0;
  std::uint32_t NotQuarantined = 0;
  std::uint32_t BackedUp = 0;
  std::uint32_t NotBackedUp = 0;
  std::uint32_t PasswordProtected = 0;
  std::uint32_t Encrypted = 0;
  std::uint32_t Corrupted = 0;
  std::uint32_t ProcessingErrors = 0;
  std::uint32_t ThreatsDetected = 0;

  bool operator==(const ObjectCounters&) const = default;
};

// Two further figures of the scan component, as the worker's task puts them
// in.
struct ScanFigures {
  std::uint32_t First = 0;
  std::uint32_t Second = 0;

  bool operator==(const ScanFigures&) const = default;
};

// Task type 4097, counters 1 to 28.
struct OasTaskStatistics {
  ObjectCounters Objects;
  // Counters 18 to 25: figures of the protection component, as stored
  // reports hold them: 18 to 20 the filter's three queue figures, 21 the
  // requests being handled, 22 and 23 the interceptor threads, 24 the
  // requests waiting, 25 the objects per second. Integration averages 22
  // and 25 (indexes 4 and 7) and keeps the largest 23 (index 5).
  std::array<std::uint32_t, 8> ComponentFigures{};
  // Counters 26 and 27: the figures of the embedded on-demand scan.
  ScanFigures Scan;
  // Counter 28: the accesses the protection denied.
  std::uint32_t AccessesDenied = 0;

  bool operator==(const OasTaskStatistics&) const = default;
};

// Task type 4098.
struct SCTaskStatistics {
  std::uint32_t Processed = 0;
  std::uint32_t Infected = 0;
  std::uint32_t Suspicious = 0;
  std::uint32_t ScriptsBlocked = 0;

  bool operator==(const SCTaskStatistics&) const = default;
};

// The block both traffic records begin with. From counter 7 on its order
// differs from that of the object counters.
struct TrafficScanCounters {
  std::uint32_t Processed = 0;
  std::uint32_t NotProcessed = 0;
  std::uint32_t Infected = 0;
  std::uint32_t Suspicious = 0;
  std::uint32_t Disinfected = 0;
  std::uint32_t NotDisinfected = 0;
  std::uint32_t Quarantined = 0;
  std::uint32_t NotQuarantined = 0;
  std::uint32_t PasswordProtected = 0;
  std::uint32_t Corrupted = 0;
  std::uint32_t ProcessingErrors = 0;
  std::uint32_t ThreatsDetected = 0;

  bool operator==(const TrafficScanCounters&) const = default;
};

// Task type 4100.
struct WebTrafficStatistics {
  TrafficScanCounters Scan;
  std::uint32_t PhishingDetected = 0;
  std::uint32_t ResourcesProcessed = 0;
  std::uint32_t TrafficThreatsBlocked = 0;
  // Counters 16 and 17: further figures of the traffic monitor.
  std::uint32_t MonitorFigure1 = 0;
  std::uint32_t MonitorFigure2 = 0;

  bool operator==(const WebTrafficStatistics&) const = default;
};

// Task type 4101.
struct MailTrafficStatistics {
  TrafficScanCounters Scan;
  std::uint32_t Deleted = 0;
  std::uint32_t NotDeleted = 0;
  std::uint32_t BackedUp = 0;
  std::uint32_t NotBackedUp = 0;
  // Counters 17 to 19: further figures of the traffic monitor.
  std::uint32_t MonitorFigure1 = 0;
  std::uint32_t MonitorFigure2 = 0;
  std::uint32_t MonitorFigure3 = 0;

  bool operator==(const MailTrafficStatistics&) const = default;
};

// Task types 8193 and 8194.
struct ScanTaskStatistics {
  ObjectCounters Objects;
  ScanFigures Scan;

  bool operator==(const ScanTaskStatistics&) const = default;
};

// Task type 8195.
struct IntegrityCheckStatistics {
  std::uint32_t Processed = 0;
  // A further figure of the scan plug-in.
  std::uint32_t PluginFigure = 0;
  std::uint32_t ProcessingErrors = 0;

  bool operator==(const IntegrityCheckStatistics&) const = default;
};

// Task types 16385, 16387 and 16390.
struct TransferStatistics {
  std::uint32_t BytesDownloaded = 0;

  bool operator==(const TransferStatistics&) const = default;
};

// Task types 16386 and 16391.
struct ModuleUpdateStatistics {
  TransferStatistics Transfer;
  std::uint32_t NeededCfPatches = 0;
  std::uint32_t AvailableMpPatches = 0;
  std::uint32_t DownloadedPatches = 0;
  std::uint32_t UnusedCount = 0;  // the worker leaves it 0
  bool DownloadRequested = false;  // the update action was 2 (download)
  bool UnusedFlag = false;         // the worker leaves it false
  std::uint32_t RecallCandidates = 0;

  bool operator==(const ModuleUpdateStatistics&) const = default;
};

// Task type 16388: nothing.
struct RollbackStatistics {
  bool operator==(const RollbackStatistics&) const = default;
};

// The performance counters of real-time protection, by id: 0 requests
// waiting, 1 objects per second, 2 interceptor threads, 3 requests being
// handled, 4 to 6 the filter's first, second and third queue figures, 7
// accesses denied. Each is the protection record's counter that holds that
// figure: 24, 25, 22, 21, 18, 19, 20 and 28.
inline constexpr std::int32_t kPerformanceCounterCount = 8;
inline bool IsPerformanceCounter(std::int32_t id) { return id >= 0 && id < kPerformanceCounterCount; }
// Performance counter `id` (0 to 7) of a protection record.
std::uint32_t PerformanceCounter(const OasTaskStatistics& record, std::int32_t id);

// The general statistics the director gathers for the status queries of
// controllers.
struct ProductGeneralStatistics {
  std::int64_t BasesDate = -1;
  std::uint32_t BasesRecordCount = 0;  // reported with the bases date
  std::uint32_t WorkerProcessCount = 0;
  std::uint32_t SecondsSinceStart = 0;
  // Completion times of the actions the task manager records.
  std::int64_t LastFullScanTime = -1;
  std::int64_t LastBasesUpdateTime = -1;
  std::int64_t LastCriticalAreasScanTime = -1;
  std::int32_t TaskState = 0;

  bool operator==(const ProductGeneralStatistics&) const = default;
};

// The serialized forms of the table above.
void WriteStatistics(const OasTaskStatistics& record, Quenta::Serialization::IContainer& container);
void WriteStatistics(const SCTaskStatistics& record, Quenta::Serialization::IContainer& container);
void WriteStatistics(const WebTrafficStatistics& record, Quenta::Serialization::IContainer& container);
void WriteStatistics(const MailTrafficStatistics& record, Quenta::Serialization::IContainer& container);
void WriteStatistics(const ScanTaskStatistics& record, Quenta::Serialization::IContainer& container);
void WriteStatistics(const IntegrityCheckStatistics& record, Quenta::Serialization::IContainer& container);
void WriteStatistics(const TransferStatistics& record, Quenta::Serialization::IContainer& container);
void WriteStatistics(const ModuleUpdateStatistics& record, Quenta::Serialization::IContainer& container);
void WriteStatistics(const RollbackStatistics& record, Quenta::Serialization::IContainer& container);

void ReadStatistics(OasTaskStatistics& record, const Quenta::Serialization::IContainer& container);
void ReadStatistics(SCTaskStatistics& record, const Quenta::Serialization::IContainer& container);
void ReadStatistics(WebTrafficStatistics& record, const Quenta::Serialization::IContainer& container);
void ReadStatistics(MailTrafficStatistics& record, const Quenta::Serialization::IContainer& container);
void ReadStatistics(ScanTaskStatistics& record, const Quenta::Serialization::IContainer& container);
void ReadStatistics(IntegrityCheckStatistics& record, const Quenta::Serialization::IContainer& container);
void ReadStatistics(TransferStatistics& record, const Quenta::Serialization::IContainer& container);
void ReadStatistics(ModuleUpdateStatistics& record, const Quenta::Serialization::IContainer& container);
void ReadStatistics(RollbackStatistics& record, const Quenta::Serialization::IContainer& container);

}  // namespace Tarsk::Statistics
