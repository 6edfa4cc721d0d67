/*
 * Checks records that several parts of the product exchange: counter blocks, the task schedule,
 * the aggregated status and small snapshot types. Serialized records are written into a tree
 * container, mostly turned into bytes and back, and then read field by field or loaded into a new
 * object. The schedule tests cover conversion from the stored form, where out-of-range values are
 * replaced while the other fields are kept. The remaining tests pin the values a new object starts
 * with, since unset dates and times are not zero.
 */
#include <gtest/gtest.h>

#include <functional>

#include "quenta/serialization/errors.h"
#include "quenta/serialization/stldtree.h"
#include "storages/shared_records.h"

namespace {

namespace qs = Quenta::Serialization;

// A field that is absent makes Read throw, so a returned 0 is a stored 0 and not the initial value
// of v.
std::uint32_t ReadU32(const qs::IContainer& c, std::uint32_t id, const wchar_t* name) {
  std::uint32_t v = 0;
  c.Read(qs::Tag{id, name}, v);
  return v;
}

// Each writer must produce a version header and then its counters under ids 1, 2, 3 and so on,
// each named by the same number in decimal.
TEST(StatisticsWriters, HeaderThenCountersUnderDecimalKeys) {
  struct Case {
    const char* what;
    std::function<void(qs::IContainer&)> write;
    std::vector<std::uint32_t> expected;
  } cases[] = {
      {"four, new record", [](qs::IContainer& c) { Tarsk::Serialization::WriteCounters4({}, c); }, {0, 0, 0, 0}},
      {"four",
       [](qs::IContainer& c) {
         // The largest 32-bit value shows that a counter is not narrowed or treated as signed on
         // the way.
         Tarsk::Serialization::WriteCounters4({1, 2, 3, 0xFFFFFFFFu}, c);
       },
       {1, 2, 3, 0xFFFFFFFFu}},
      {"three",
       [](qs::IContainer& c) {
         Tarsk::Serialization::WriteCounters3({7, 8, 9}, c);
       },
       {7, 8, 9}},
      {"single", [](qs::IContainer& c) { Tarsk::Serialization::WriteSingleValue({4096}, c); }, {4096}},
  };
  // Index i goes with id i + 1, so names[0] is the name of field 1.
  const wchar_t* names[] = {L"1", L"2", L"3", L"4"};
  for (const auto& c : cases) {
    auto container = qs::StlDTree::CreateContainer();
    c.write(*container);
    // Reading from rebuilt bytes proves that the fields survive the binary form, not just the tree
    // in memory.
    auto back = qs::StlDTree::CreateContainer(qs::StlDTree::ToBinary(*container));
    EXPECT_NO_THROW(qs::CheckVersion(*back, 1, __FILE__, __LINE__)) << c.what;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(ReadU32(*back, static_cast<std::uint32_t>(i + 1), names[i]), c.expected[i]) << c.what;
    }
    std::uint32_t extra = 0;
    // The field after the last one must be absent. With three counters next is 4 and reading it
    // must throw; with four it would be 5, which has no entry in names, so the check is skipped.
    const auto next = static_cast<std::uint32_t>(c.expected.size() + 1);
    if (next <= 4) {
      EXPECT_ANY_THROW(back->Read(qs::Tag{next, names[next - 1]}, extra)) << c.what;
    }
  }
}

TEST(SchedulerSchedule, ConversionFromStoredSchedule) {
  Tarsk::Settings::TaskSchedule s;
  s.Enable = true;
  s.ActivateTime = 1700000000;
  s.EnableDeactivate = true;
  s.DeactivateTime = 1800000000;
  s.UnitCount = 3;
  s.DaysOfWeek = 0x7f;
  s.StartTime = 3600;
  s.EnableDurationLimit = true;
  s.DurationLimit = 90;
  s.EnableSuspend = true;
  s.SuspendFrom = 10;
  s.SuspendTill = 20;
  s.RunMissedTasks = true;
  s.EnableRandomizationPeriod = true;
  s.RandomizationPeriod = 15;
  struct Case {
    std::int32_t frequency;
    std::int32_t expected;
  } frequencies[] = {{0, 0}, {3, 3}, {5, 5}, {6, 0}, {-1, 0}};
  // All the other fields are checked again for each frequency, so a rejected one such as 6 or -1
  // may reset only itself to 0.
  for (const auto& f : frequencies) {
    s.Frequency = f.frequency;
    Tarsk::BL::TaskSchedule b(s);
    EXPECT_EQ(b.Frequency, f.expected) << f.frequency;
    EXPECT_TRUE(b.Enable);
    EXPECT_EQ(b.ActivateTime, 1700000000);
    EXPECT_EQ(b.DeactivateTime, 1800000000);
    EXPECT_EQ(b.UnitCount, 3);
    EXPECT_EQ(b.DaysOfWeek, 0x7f);
    EXPECT_EQ(b.StartTime, 3600u);
    EXPECT_EQ(b.DurationLimit, 90u);
    EXPECT_EQ(b.SuspendTill, 20u);
    EXPECT_TRUE(b.RunMissedTasks);
    EXPECT_EQ(b.RandomizationPeriod, 15);
    // The stored schedule set up above gives no values for the working fields, so a converted
    // schedule starts them at 0.
    EXPECT_EQ(b.WorkingCounter, 0);
    EXPECT_EQ(b.WorkingTime, 0);
    EXPECT_EQ(b.WorkingResult, 0);
  }
  s.ActivateTime = Tarsk::BL::kLatestSchedulableTime + 1;  // beyond the year 2500
  // A date before the epoch is out of range as well. Both dates turn into -1, the unset value, and
  // UnitCount stays 3 because the rest of the schedule is still taken over.
  s.DeactivateTime = -5;
  Tarsk::BL::TaskSchedule b(s);
  EXPECT_EQ(b.ActivateTime, -1);
  EXPECT_EQ(b.DeactivateTime, -1);
  EXPECT_EQ(b.UnitCount, 3);
}

// Unset dates are -1 and unset times are 0xFFFFFFFF, while counts and periods start at 0. Code
// that tests for an unset date or time must not compare with 0.
TEST(SharedRecords, NewScheduleHasNoDatesOrTimes) {
  Tarsk::BL::TaskSchedule b;
  EXPECT_FALSE(b.Enable || b.EnableDeactivate || b.EnableDurationLimit || b.EnableSuspend || b.RunMissedTasks ||
               b.EnableRandomizationPeriod);
  EXPECT_EQ(b.ActivateTime, -1);
  EXPECT_EQ(b.DeactivateTime, -1);
  EXPECT_EQ(b.StartTime, 0xFFFFFFFFu);
  EXPECT_EQ(b.SuspendFrom, 0xFFFFFFFFu);
  EXPECT_EQ(b.SuspendTill, 0xFFFFFFFFu);
  EXPECT_EQ(b.Frequency, 0);
  EXPECT_EQ(b.UnitCount, 0);
  EXPECT_EQ(b.DurationLimit, 0u);
  EXPECT_EQ(b.RandomizationPeriod, 0);
  EXPECT_EQ(b.WorkingCounter, 0);
  EXPECT_EQ(b.WorkingTime, 0);
  EXPECT_EQ(b.WorkingResult, 0);
}

TEST(SharedRecords, NewAggregatedStatus) {
  Tarsk::BL::ProductAggregatedStatus s;
  EXPECT_TRUE(s.rtpTaskName.empty() && s.scTaskName.empty());
  EXPECT_EQ(s.rtpTaskState, 0);
  EXPECT_EQ(s.scTaskState, 0);
  EXPECT_EQ(s.basesWarningThreshold + s.basesCriticalThreshold, 0);
  EXPECT_EQ(s.quarantineSizeLimit + s.quarantineFreeSpaceThreshold + s.backupSizeLimit + s.backupFreeSpaceThreshold,
            0u);
  EXPECT_EQ(s.rtpStatistics, Tarsk::Statistics::OasTaskStatistics{});
  EXPECT_EQ(s.scStatistics, Tarsk::Statistics::StatisticsCounters4{});
  EXPECT_EQ(s.hostBlockingStatistics, Tarsk::Statistics::StatisticsCounters3{});
  for (const auto* q : {&s.quarantineStatistics, &s.backupStatistics}) {
    EXPECT_EQ(q->obj_total + q->obj_infect + q->obj_suspic + q->obj_falarm + q->obj_cured, 0u);
    EXPECT_EQ(q->stg_space, 0u);
  }
  EXPECT_FALSE(s.hostBlockingEnabled || s.strongModeOn);
  EXPECT_EQ(s.alertState, Tarsk::BL::AppAlertState{});
  // The extra parentheses keep the commas of the braced list from being taken as separate macro
  // arguments. Four of the times start at -1, the others at 0.
  EXPECT_EQ(s.times, (Tarsk::Statistics::ProductGeneralStatistics{-1, 0, 0, 0, -1, -1, -1, 0}));
}

// Every field travels to its own key and back; a store past 4 GiB reads as
// the largest 32-bit size rather than wrapping.
TEST(SharedRecords, AggregatedStatusTravelsWhole) {
  namespace ser = Tarsk::Serialization;
  namespace tree = Quenta::Serialization::StlDTree;
  Tarsk::BL::ProductAggregatedStatus s;
  // Related fields get different values, here 7 and 14, so two keys swapped between Save and Load
  // would show up.
  s.basesWarningThreshold = 7;
  s.basesCriticalThreshold = 14;
  s.rtpTaskName = L"Real-time protection";
  s.rtpTaskState = 3;
  s.rtpStatistics.Objects.Processed = 11;
  s.rtpStatistics.ComponentFigures[7] = 77;
  s.rtpStatistics.Scan.Second = 27;
  s.scTaskName = L"Script checking";
  s.scTaskState = 6;
  s.scStatistics.blockedScripts = 4;
  s.hostBlockingEnabled = true;
  s.hostBlockingStatistics.value3 = 3;
  s.quarantineSizeLimit = 100;
  s.quarantineFreeSpaceThreshold = 10;
  // Filled by position: the total is 5 and the space 1000, as the checks after loading confirm by
  // name.
  s.quarantineStatistics = {5, 1000, 2, 1, 0, 1};
  s.backupSizeLimit = 200;
  s.backupFreeSpaceThreshold = 20;
  s.backupStatistics.obj_total = 9;
  s.strongModeOn = true;
  s.times = {1700000000, 30000, 2, 60, 1, 2, 3, 11};
  s.alertState = {1, 2, 3, 4};

  auto container = tree::CreateContainer();
  ser::Save(*container, s);
  Tarsk::BL::ProductAggregatedStatus back;
  // Loads from a container rebuilt out of bytes into a new object, so nothing can be left over
  // from s.
  ser::Load(*tree::CreateContainer(tree::ToBinary(*container)), back);
  EXPECT_EQ(back.basesWarningThreshold, 7);
  EXPECT_EQ(back.basesCriticalThreshold, 14);
  EXPECT_EQ(back.rtpTaskName, s.rtpTaskName);
  EXPECT_EQ(back.rtpTaskState, 3);
  EXPECT_EQ(back.rtpStatistics, s.rtpStatistics);
  EXPECT_EQ(back.scTaskName, s.scTaskName);
  EXPECT_EQ(back.scTaskState, 6);
  EXPECT_EQ(back.scStatistics, s.scStatistics);
  EXPECT_TRUE(back.hostBlockingEnabled);
  EXPECT_EQ(back.hostBlockingStatistics, s.hostBlockingStatistics);
  EXPECT_EQ(back.quarantineSizeLimit, 100u);
  EXPECT_EQ(back.quarantineFreeSpaceThreshold, 10u);
  EXPECT_EQ(back.quarantineStatistics.obj_total, 5u);
  EXPECT_EQ(back.quarantineStatistics.stg_space, 1000u);
  EXPECT_EQ(back.quarantineStatistics.obj_cured, 1u);
  EXPECT_EQ(back.backupSizeLimit, 200u);
  EXPECT_EQ(back.backupFreeSpaceThreshold, 20u);
  EXPECT_EQ(back.backupStatistics.obj_total, 9u);
  EXPECT_TRUE(back.strongModeOn);
  EXPECT_EQ(back.times, s.times);
  EXPECT_EQ(back.alertState, s.alertState);

  Tarsk::QB::Statistics big;
  // 5 << 30 is 5368709120, above the 32-bit maximum of 4294967295. Cut to 32 bits it would read as
  // 1073741824, a believable but wrong size.
  big.stg_space = 5ull << 30;
  auto store = tree::CreateContainer();
  ser::Save(*store, big);
  Tarsk::QB::Statistics read;
  ser::Load(*store, read);
  EXPECT_EQ(read.stg_space, 5ull << 30) << "a store past 4 GiB keeps its size";
  // What a reader of version 1.0 finds: the 32-bit space, capped.
  std::uint32_t capped = 0;
  // The capped size sits in field 2 of the nested container 1. The full size read back above
  // therefore has to come from another field, and both must be kept when the layout changes.
  store->GetContainer(Quenta::Serialization::Tag{1, L"1"})->Read(Quenta::Serialization::Tag{2, L"2"}, capped);
  EXPECT_EQ(capped, 0xFFFFFFFFu);
}

TEST(SharedRecords, AggregatedStatusOfAnotherMajorVersionIsRefusedAndChangesNothing) {
  namespace qs = Quenta::Serialization;
  auto container = qs::StlDTree::CreateContainer();
  Tarsk::BL::ProductAggregatedStatus s;
  s.rtpTaskName = L"x";
  Tarsk::Serialization::Save(*container, s);
  // Stamped after Save, so that 3.0 is the version Load finds on an otherwise complete record.
  qs::WriteVersion(*container, qs::kVersionTag, 3, 0);
  Tarsk::BL::ProductAggregatedStatus kept;
  // The target and the stored record fill different fields. After the refusal scTaskName must
  // still be there and the stored rtpTaskName must not have arrived, which rules out a partial
  // load.
  kept.scTaskName = L"kept";
  EXPECT_THROW(Tarsk::Serialization::Load(*container, kept), qs::IncompatibleVersionError);
  EXPECT_EQ(kept.scTaskName, L"kept");
  EXPECT_TRUE(kept.rtpTaskName.empty());
}

TEST(SharedRecords, Defaults) {
  // An empty initializer must equal explicit zeros, so a new record compares equal to one whose
  // counters are all 0.
  EXPECT_EQ(Tarsk::BL::AppAlertState{}, (Tarsk::BL::AppAlertState{0, 0, 0, 0}));
  EXPECT_EQ(Tarsk::Statistics::StatisticsCounters3{}, (Tarsk::Statistics::StatisticsCounters3{0, 0, 0}));
  Tarsk::ProcessSnapshot::ProcessEntry e;
  EXPECT_EQ(e.processId, 0u);
  EXPECT_TRUE(e.exeName.empty() && e.imagePath.empty());
  EXPECT_EQ(e.imageHash, 0);
}

}  // namespace
