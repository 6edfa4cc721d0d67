#include "storages/shared_records.h"

#include "quenta/serialization/container.h"

namespace Tarsk::Serialization {

namespace {

namespace qs = Quenta::Serialization;

const qs::Tag kCounterTags[] = {{1, L"1"}, {2, L"2"}, {3, L"3"}, {4, L"4"}};

template <std::size_t N>
void WriteCounters(qs::IContainer& container, const std::uint32_t (&values)[N]) {
  qs::WriteVersion(container, qs::kVersionTag, 1, 0);
  for (std::size_t i = 0; i < N; ++i) container.Write(kCounterTags[i], values[i]);
}

}  // namespace

void WriteCounters4(const Statistics::StatisticsCounters4& r, qs::IContainer& container) {
  const std::uint32_t v[] = {r.processedObjects, r.infectedObjects, r.suspiciousObjects, r.blockedScripts};
  WriteCounters(container, v);
}

void WriteCounters3(const Statistics::StatisticsCounters3& r, qs::IContainer& container) {
  const std::uint32_t v[] = {r.value1, r.value2, r.value3};
  WriteCounters(container, v);
}

void WriteSingleValue(const Statistics::UpdateStatisticsBase& r, qs::IContainer& container) {
  const std::uint32_t v[] = {r.downloadedBytes};
  WriteCounters(container, v);
}

}  // namespace Tarsk::Serialization

namespace Tarsk::BL {

namespace {

std::int64_t SchedulableTime(std::int64_t t) { return t < 0 || t > kLatestSchedulableTime ? -1 : t; }

}  // namespace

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
