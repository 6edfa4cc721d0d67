/*
 * Saves and loads a task schedule as a 1.0 header followed by one tagged value per field. Load
 * reads into a copy and replaces the caller's schedule only after the last field was read.
 * WriteTaskScheduleField puts a schedule into a child container, for records that nest one.
 */
#include "tarsk/datastruct/task_schedule.h"
// After the record headers: the list helpers call their Save and Load.
#include "record_io.h"


namespace Tarsk {
namespace {

namespace qs = Quenta::Serialization;
constexpr const char kSource[] = "settings/task_schedule_ser";

// The ids are the stored format. A new field needs an unused id, and a reader that must still
// accept 1.0 data has to check the minor before reading it.
constexpr qs::Tag kEnable{1, L"Enable"};
constexpr qs::Tag kActivateTime{2, L"ActivateTime"};
constexpr qs::Tag kEnableDeactivate{3, L"EnableDeactivate"};
constexpr qs::Tag kDeactivateTime{4, L"DeactivateTime"};
constexpr qs::Tag kFrequency{5, L"Frequency"};
constexpr qs::Tag kUnitCount{6, L"UnitCount"};
constexpr qs::Tag kDaysOfWeek{7, L"DaysOfWeek"};
constexpr qs::Tag kStartTime{8, L"StartTime"};
constexpr qs::Tag kEnableDurationLimit{9, L"EnableDurationLimit"};
constexpr qs::Tag kDurationLimit{10, L"DurationLimit"};
constexpr qs::Tag kEnableSuspend{11, L"EnableSuspend"};
constexpr qs::Tag kSuspendFrom{12, L"SuspendFrom"};
constexpr qs::Tag kSuspendTill{13, L"SuspendTill"};
constexpr qs::Tag kRunMissedTasks{14, L"RunMissedTasks"};
constexpr qs::Tag kEnableRandomizationPeriod{15, L"EnableRandomizationPeriod"};
constexpr qs::Tag kRandomizationPeriod{16, L"RandomizationPeriod"};

}  // namespace

void Save(qs::IContainer& c, const Settings::TaskSchedule& s) {
  detail::WriteHeader(c, 1, 0);
  c.Write(kEnable, s.Enable);
  c.Write(kActivateTime, s.ActivateTime);
  // The Enable flags do not gate what is stored: a deactivation time, duration limit or suspend
  // window is written even when its flag is off, and Load expects it.
  c.Write(kEnableDeactivate, s.EnableDeactivate);
  c.Write(kDeactivateTime, s.DeactivateTime);
  c.Write(kFrequency, s.Frequency);
  c.Write(kUnitCount, s.UnitCount);
  c.Write(kDaysOfWeek, s.DaysOfWeek);
  c.Write(kStartTime, s.StartTime);
  c.Write(kEnableDurationLimit, s.EnableDurationLimit);
  c.Write(kDurationLimit, s.DurationLimit);
  c.Write(kEnableSuspend, s.EnableSuspend);
  c.Write(kSuspendFrom, s.SuspendFrom);
  c.Write(kSuspendTill, s.SuspendTill);
  c.Write(kRunMissedTasks, s.RunMissedTasks);
  c.Write(kEnableRandomizationPeriod, s.EnableRandomizationPeriod);
  c.Write(kRandomizationPeriod, s.RandomizationPeriod);
}

void Load(const qs::IContainer& c, Settings::TaskSchedule& schedule) {
  detail::ReadHeader(c, 1, kSource, 116, 122);
  // Sixteen reads follow and a missing or mistyped value can throw at each of them, so a failure
  // at the last must not leave the first fifteen applied.
  Settings::TaskSchedule s = schedule;
  c.Read(kEnable, s.Enable);
  c.Read(kActivateTime, s.ActivateTime);
  c.Read(kEnableDeactivate, s.EnableDeactivate);
  c.Read(kDeactivateTime, s.DeactivateTime);
  c.Read(kFrequency, s.Frequency);
  c.Read(kUnitCount, s.UnitCount);
  c.Read(kDaysOfWeek, s.DaysOfWeek);
  c.Read(kStartTime, s.StartTime);
  c.Read(kEnableDurationLimit, s.EnableDurationLimit);
  c.Read(kDurationLimit, s.DurationLimit);
  c.Read(kEnableSuspend, s.EnableSuspend);
  c.Read(kSuspendFrom, s.SuspendFrom);
  c.Read(kSuspendTill, s.SuspendTill);
  c.Read(kRunMissedTasks, s.RunMissedTasks);
  c.Read(kEnableRandomizationPeriod, s.EnableRandomizationPeriod);
  c.Read(kRandomizationPeriod, s.RandomizationPeriod);
  schedule = s;
}

// The child gets its own version header from Save. A plain Load on that child container reads it
// back.
void WriteTaskScheduleField(qs::IContainer& c, const qs::Tag& tag, const Settings::TaskSchedule& s) {
  Save(*c.CreateContainer(tag), s);
}

}  // namespace Tarsk
