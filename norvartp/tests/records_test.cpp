/*
 * Checks the on-access task's statistics, rate, verdict-name, detection and context records purely
 * in memory, with no engine, mount or running task. The tests share no state, so they can run in
 * any order. Copies are made from sources with distinct non-default values, so a field that is
 * dropped or wrongly carried over shows up in the target.
 */
#include <gtest/gtest.h>

#include "norvartp/oas.h"

namespace {

using namespace NORVARTP;

TEST(OasStatistics, CopyTakesTheEightCountersOnlyFromAnotherOnAccessStatistic) {
  COASStatistic source, target;
  source.counters[0] = 11;
  source.queue_length = 3;
  source.denied_accesses = 7;
  target.interceptor_threads = 5;
  // Overwrites rather than merges: the 5 in interceptor_threads gives way to the source's 0.
  target.CopyFrom(source);
  EXPECT_EQ(target.counters[0], 11u);
  EXPECT_EQ(target.queue_length, 3u);
  EXPECT_EQ(target.denied_accesses, 7u);
  EXPECT_EQ(target.interceptor_threads, 0u);

  CLTASK::CProcessingStatistic plain;
  plain.counters[0] = 99;
  ASSERT_EQ(plain.ObjectSize(), 168u);
  // A plain record is 32 bytes shorter (168 against 200) and has no queue_length to give, so the 3
  // from the first copy stays while counters[0] goes from 11 to 99.
  target.CopyFrom(plain);
  EXPECT_EQ(target.counters[0], 99u);
  EXPECT_EQ(target.queue_length, 3u);  // unchanged
  EXPECT_EQ(target.ObjectSize(), 200u);
  target.Reset();
  EXPECT_EQ(target.queue_length, 0u);
  EXPECT_EQ(target.denied_accesses, 0u);
}

TEST(OasStatistics, RateOfProcessedObjects) {
  std::atomic<std::uint32_t> processed{250};
  EXPECT_EQ(ObjectsPerSecond(processed, 0, 1000), 0u);  // first refresh: no previous tick
  EXPECT_EQ(processed, 250u);
  EXPECT_EQ(ObjectsPerSecond(processed, 1000, 1000), 0u);  // same tick: untouched
  EXPECT_EQ(processed, 250u);
  // A computed rate also drains the counter, so the next interval starts from zero; the two calls
  // above returned 0 and left it alone.
  EXPECT_EQ(ObjectsPerSecond(processed, 1000, 1500), 500u);  // 250 over 500 ms
  EXPECT_EQ(processed, 0u);
  processed = 10;
  // Unsigned subtraction survives the wrap: 0x100 - 0xFFFFFF00 is 0x200, or 512 ms, giving 10000 /
  // 512 = 19.
  EXPECT_EQ(ObjectsPerSecond(processed, 0xFFFFFF00u, 0x100u), 10u * 1000u / 0x200u);  // the tick wrapped
}

TEST(OasRecords, VerdictNames) {
  // Bit 4 adds the cache suffix to a named verdict, so 5 is 1 | 4. Values without a name of their
  // own, such as 4 alone or 3, come out in hex.
  const struct {
    std::uint32_t verdict;
    const char* name;
  } cases[] = {
      {1, "cRookG_RC_ALLOW_ACCESS"},
      {2, "cRookG_RC_DENY_ACCESS "},
      {8, "cRookG_RC_DELETE_OBJECT"},
      {16, "cRookG_RC_KILL_PROCESS"},
      {5, "cRookG_RC_ALLOW_ACCESS | cRookG_RC_CACHE"},
      {6, "cRookG_RC_DENY_ACCESS  | cRookG_RC_CACHE"},
      {12, "cRookG_RC_DELETE_OBJECT | cRookG_RC_CACHE"},
      {20, "cRookG_RC_KILL_PROCESS | cRookG_RC_CACHE"},
      {4, "0x4"},
      {3, "0x3"},
      {0, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(VerdictName(c.verdict), c.name) << c.verdict;
}

TEST(OasRecords, InfectedObjectInfoCopiesWholeAndAsItsBase) {
  cInfectedObjectInfo a;
  a.detection_name.Assign(L"Threat");
  a.infected_status = 3;
  a.infected_text1.Assign(L"one");
  a.infected_data = {1, 2, 3};
  a.infected_tail[0] = 9;
  cInfectedObjectInfo b;
  ASSERT_EQ(b.AssignFrom(a, true, false), 0);
  EXPECT_EQ(b.detection_name.str(), L"Threat");
  EXPECT_EQ(b.infected_status, 3u);
  EXPECT_EQ(b.infected_text1.str(), L"one");
  EXPECT_EQ(b.infected_data, a.infected_data);
  EXPECT_EQ(b.infected_tail[0], 9);
  EXPECT_TRUE(b.IsA(cDetectObjectInfo::kId));
  EXPECT_EQ(b.SizeInBytes(), 232u);
  cDetectObjectInfo base;
  // The target is the base type, so the infected_ fields have no place to go.
  ASSERT_EQ(a.AssignTo(base, false), 0);
  EXPECT_EQ(base.detection_name.str(), L"Threat");
}

TEST(OasRecords, ACopiedContextKeepsUserLockTestAndRepushesButNoDetection) {
  COASObjectContext a;
  a.user = std::make_unique<AccessUser>(AccessUser{1000, L"alice", L"host"});
  a.first_lock_test = 77;
  a.repush_count = 2;
  // Filled so that the empty result below proves the copy leaves it out.
  a.saved_detection = COASObjectContext::SavedDetection{L"T", 1, 1, 0};
  const COASObjectContext b(a);
  ASSERT_TRUE(b.user);
  EXPECT_EQ(b.user->name, L"alice");
  EXPECT_EQ(b.creator, nullptr);
  EXPECT_EQ(b.first_lock_test, 77u);
  EXPECT_EQ(b.repush_count, 2u);
  EXPECT_FALSE(b.saved_detection);
}

}  // namespace
