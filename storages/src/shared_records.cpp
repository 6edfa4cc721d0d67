/*
 * Converts statistics and the product's aggregated status to and from containers of numbered keys,
 * and builds a BL::TaskSchedule from its settings form with out-of-range values replaced. Each
 * Save writes a version and then its fields under fixed keys; the matching Load checks the version
 * and reads the same keys, so a pair must change together. Larger records nest smaller ones in
 * child containers, each with a version of its own. Loads fill a local record and assign it last,
 * so one that throws leaves the caller's object unchanged.
 */
#include "storages/shared_records.h"

#include "quenta/serialization/container.h"

namespace Tarsk::Serialization {

namespace {

namespace qs = Quenta::Serialization;

// Holds keys 1 to 4, so WriteCounters can take at most four values; a fifth would index past the
// end.
const qs::Tag kCounterTags[] = {{1, L"1"}, {2, L"2"}, {3, L"3"}, {4, L"4"}};

// N comes from the array passed in, and value i goes under key i + 1: three counters fill keys 1,
// 2 and 3.
template <std::size_t N>
void WriteCounters(qs::IContainer& container, const std::uint32_t (&values)[N]) {
  qs::WriteVersion(container, qs::kVersionTag, 1, 0);
  for (std::size_t i = 0; i < N; ++i) container.Write(kCounterTags[i], values[i]);
}

}  // namespace

// The order of this array decides the keys, and Load of ProductAggregatedStatus lists its pointers
// in the same order; swapping two entries on one side would silently swap the counters.
void WriteCounters4(const Statistics::StatisticsCounters4& r, qs::IContainer& container) {
  const std::uint32_t v[] = {r.processedObjects, r.infectedObjects, r.suspiciousObjects, r.blockedScripts};
  WriteCounters(container, v);
}

void WriteCounters3(const Statistics::StatisticsCounters3& r, qs::IContainer& container) {
  const std::uint32_t v[] = {r.value1, r.value2, r.value3};
  WriteCounters(container, v);
}

// Uses the counter layout with a single entry, so downloadedBytes lands under key 1.
void WriteSingleValue(const Statistics::UpdateStatisticsBase& r, qs::IContainer& container) {
  const std::uint32_t v[] = {r.downloadedBytes};
  WriteCounters(container, v);
}

}  // namespace Tarsk::Serialization

namespace Tarsk::BL {

namespace {

// Folds times that cannot be scheduled into the single value -1: both -5 and
// kLatestSchedulableTime + 1 become -1, while 0 and the limit itself are kept.
std::int64_t SchedulableTime(std::int64_t t) { return t < 0 || t > kLatestSchedulableTime ? -1 : t; }

}  // namespace

// Corrects only the two times and Frequency, where a value outside 0 to 5 becomes 0; the other
// fields are taken over as they are.
TaskSchedule::TaskSchedule(const Settings::TaskSchedule& s)
    : Enable(s.Enable),
      ActivateTime(SchedulableTime(s.ActivateTime)),
      EnableDeactivate(s.EnableDeactivate),
      DeactivateTime(SchedulableTime(s.DeactivateTime)),
      Frequency(s.Frequency >= 0 && s.Frequency <= 5 ? s.Frequency : 0),
      UnitCount(s.UnitCount),
      DaysOfWeek(s.DaysOfWeek),
      StartTime(s.StartTime),
      EnableDurationLimit(s.EnableDurationLimit),
      DurationLimit(s.DurationLimit),
      EnableSuspend(s.EnableSuspend),
      SuspendFrom(s.SuspendFrom),
      SuspendTill(s.SuspendTill),
      RunMissedTasks(s.RunMissedTasks),
      EnableRandomizationPeriod(s.EnableRandomizationPeriod),
      RandomizationPeriod(s.RandomizationPeriod) {}

}  // namespace Tarsk::BL

namespace Tarsk::Serialization {

namespace {

constexpr char kSource[] = "storages/shared_records";

// The position in the table equals the key number, which Key relies on. A key above 19 needs a new
// entry here first, since Key does no range check.
const qs::Tag kKeys[] = {{0, L"0"},   {1, L"1"},   {2, L"2"},   {3, L"3"},   {4, L"4"},   {5, L"5"},   {6, L"6"},
                         {7, L"7"},   {8, L"8"},   {9, L"9"},   {10, L"10"}, {11, L"11"}, {12, L"12"}, {13, L"13"},
                         {14, L"14"}, {15, L"15"}, {16, L"16"}, {17, L"17"}, {18, L"18"}, {19, L"19"}};

const qs::Tag& Key(std::uint32_t n) { return kKeys[n]; }

// Counterpart of WriteCounters that takes pointers, so callers can scatter the values straight
// into record fields; a braced list at the call gives N. Keys again start at 1.
template <std::size_t N>
void ReadCounters(const qs::IContainer& c, std::uint32_t* const (&values)[N]) {
  qs::CheckVersion(c, 1, kSource, __LINE__);
  for (std::size_t i = 0; i < N; ++i) c.Read(Key(static_cast<std::uint32_t>(i + 1)), *values[i]);
}

}  // namespace

void Save(qs::IContainer& c, const Statistics::ProductGeneralStatistics& r) {
  qs::WriteVersion(c, qs::kVersionTag, 1, 1);
  c.Write(Key(1), r.BasesDate);
  c.Write(Key(2), r.BasesRecordCount);
  c.Write(Key(3), r.WorkerProcessCount);
  c.Write(Key(4), r.SecondsSinceStart);
  c.Write(Key(5), r.LastFullScanTime);
  c.Write(Key(6), r.LastBasesUpdateTime);
  c.Write(Key(7), r.LastCriticalAreasScanTime);
  c.Write(Key(8), r.TaskState);
}

// Key numbers, not field names, tie this to Save: a new field needs an unused number on both
// sides.
void Load(const qs::IContainer& c, Statistics::ProductGeneralStatistics& out) {
  qs::CheckVersion(c, 1, kSource, __LINE__);
  Statistics::ProductGeneralStatistics r;
  c.Read(Key(1), r.BasesDate);
  c.Read(Key(2), r.BasesRecordCount);
  c.Read(Key(3), r.WorkerProcessCount);
  c.Read(Key(4), r.SecondsSinceStart);
  c.Read(Key(5), r.LastFullScanTime);
  c.Read(Key(6), r.LastBasesUpdateTime);
  c.Read(Key(7), r.LastCriticalAreasScanTime);
  c.Read(Key(8), r.TaskState);
  out = r;
}

void Save(qs::IContainer& c, const QB::Statistics& r) {
  // Version 1.1 adds the space as 64 bits (key 2): the counters' 32-bit
  // space stays, capped at 4 GiB, for readers of 1.0.
  qs::WriteVersion(c, qs::kVersionTag, 1, 1);
  auto counts = c.CreateContainer(Key(1));
  // For 5 GiB (5368709120 bytes) this gives 4294967295, while key 2 below carries the full number.
  const std::uint32_t space = r.stg_space > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(r.stg_space);
  const std::uint32_t v[] = {r.obj_total, space, r.obj_infect, r.obj_suspic, r.obj_falarm, r.obj_cured};
  // The child needs its own version because ReadCounters checks one before it reads the six
  // values.
  qs::WriteVersion(*counts, qs::kVersionTag, 1, 0);
  for (std::uint32_t i = 0; i < 6; ++i) counts->Write(Key(i + 1), v[i]);
  c.Write(Key(2), static_cast<std::uint64_t>(r.stg_space));
}

void Load(const qs::IContainer& c, QB::Statistics& out) {
  qs::CheckVersion(c, 1, kSource, __LINE__);
  QB::Statistics r;
  std::uint32_t space = 0;
  ReadCounters(*c.GetContainer(Key(1)),
               {&r.obj_total, &space, &r.obj_infect, &r.obj_suspic, &r.obj_falarm, &r.obj_cured});
  // The 32-bit value is the fallback for data without key 2; where key 2 exists it overrides the
  // possibly capped number.
  r.stg_space = space;
  if (c.Contains(Key(2))) c.Read(Key(2), r.stg_space);
  out = r;
}

// Keys 5, 8, 10, 13, 16, 18 and 19 hold child containers and the rest plain values. The top level
// and the alerts are written as version 2.1, the counter children as 1.0.
void Save(qs::IContainer& c, const BL::ProductAggregatedStatus& s) {
  qs::WriteVersion(c, qs::kVersionTag, 2, 1);
  c.Write(Key(1), s.basesWarningThreshold);
  c.Write(Key(2), s.basesCriticalThreshold);
  c.Write(Key(3), s.rtpTaskName);
  c.Write(Key(4), s.rtpTaskState);
  Statistics::WriteStatistics(s.rtpStatistics, *c.CreateContainer(Key(5)));
  c.Write(Key(6), s.scTaskName);
  c.Write(Key(7), s.scTaskState);
  WriteCounters4(s.scStatistics, *c.CreateContainer(Key(8)));
  c.Write(Key(9), s.hostBlockingEnabled);
  WriteCounters3(s.hostBlockingStatistics, *c.CreateContainer(Key(10)));
  c.Write(Key(11), s.quarantineSizeLimit);
  c.Write(Key(12), s.quarantineFreeSpaceThreshold);
  Save(*c.CreateContainer(Key(13)), s.quarantineStatistics);
  c.Write(Key(14), s.backupSizeLimit);
  c.Write(Key(15), s.backupFreeSpaceThreshold);
  Save(*c.CreateContainer(Key(16)), s.backupStatistics);
  c.Write(Key(17), s.strongModeOn);
  Save(*c.CreateContainer(Key(18)), s.times);
  auto alerts = c.CreateContainer(Key(19));
  qs::WriteVersion(*alerts, qs::kVersionTag, 2, 1);
  // The leading 0 fills key 1, which has no field behind it, so the four alerts sit under keys 2
  // to 5.
  const std::int32_t values[] = {0, s.alertState.fullScanAlert, s.alertState.criticalAreasScanAlert,
                                 s.alertState.basesAlert, s.alertState.storageIntegrationAlert};
  for (std::uint32_t i = 0; i < 5; ++i) alerts->Write(Key(i + 1), values[i]);
}

void Load(const qs::IContainer& c, BL::ProductAggregatedStatus& out) {
  qs::CheckVersion(c, 2, kSource, __LINE__);
  BL::ProductAggregatedStatus s;
  c.Read(Key(1), s.basesWarningThreshold);
  c.Read(Key(2), s.basesCriticalThreshold);
  c.Read(Key(3), s.rtpTaskName);
  c.Read(Key(4), s.rtpTaskState);
  Statistics::ReadStatistics(s.rtpStatistics, *c.GetContainer(Key(5)));
  c.Read(Key(6), s.scTaskName);
  c.Read(Key(7), s.scTaskState);
  ReadCounters(*c.GetContainer(Key(8)), {&s.scStatistics.processedObjects, &s.scStatistics.infectedObjects,
                                         &s.scStatistics.suspiciousObjects, &s.scStatistics.blockedScripts});
  c.Read(Key(9), s.hostBlockingEnabled);
  ReadCounters(*c.GetContainer(Key(10)),
               {&s.hostBlockingStatistics.value1, &s.hostBlockingStatistics.value2, &s.hostBlockingStatistics.value3});
  c.Read(Key(11), s.quarantineSizeLimit);
  c.Read(Key(12), s.quarantineFreeSpaceThreshold);
  Load(*c.GetContainer(Key(13)), s.quarantineStatistics);
  c.Read(Key(14), s.backupSizeLimit);
  c.Read(Key(15), s.backupFreeSpaceThreshold);
  Load(*c.GetContainer(Key(16)), s.backupStatistics);
  c.Read(Key(17), s.strongModeOn);
  Load(*c.GetContainer(Key(18)), s.times);
  auto alerts = c.GetContainer(Key(19));
  qs::CheckVersion(*alerts, 2, kSource, __LINE__);
  // Key 1 of the alerts is read and dropped; it matches the constant 0 that Save puts there.
  std::int32_t first = 0;
  alerts->Read(Key(1), first);
  alerts->Read(Key(2), s.alertState.fullScanAlert);
  alerts->Read(Key(3), s.alertState.criticalAreasScanAlert);
  alerts->Read(Key(4), s.alertState.basesAlert);
  alerts->Read(Key(5), s.alertState.storageIntegrationAlert);
  out = s;
}

}  // namespace Tarsk::Serialization
