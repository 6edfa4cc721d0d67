// Which worker takes a new task instance.
#include "tarsk/bl/wpplacement.h"

#include <gtest/gtest.h>

namespace {

using namespace Tarsk::BL;

constexpr std::int32_t kScan = 0x2001;        // on-demand scan
constexpr std::int32_t kProtection = 0x1001;  // on-access protection
constexpr std::int32_t kUpdate = 0x4001;      // bases update
// Has none of the bits 0x1000, 0x2000 and 0x4000, so it belongs to the class that is left when
// protection, scan and update do not match.
constexpr std::int32_t kOther = 0x0101;

// A worker with the given instances by class.
WPLoad W(std::uint32_t id, std::uint16_t scan, std::uint16_t protection = 0, std::uint16_t update = 0,
         std::uint16_t other = 0, std::uint32_t kind = kNormalPriorityWorker, bool listsInstance = false) {
  WPLoad w;
  w.internalId = id;
  w.kind = kind;
  w.listsInstance = listsInstance;
  // The order here (total, protection, scan, update, other) differs from the parameter order,
  // which puts scan first. The total is summed so that it cannot disagree with the classes. The
  // cast is needed because the sum is an int, which braces would refuse to narrow.
  w.counts = {static_cast<std::uint16_t>(scan + protection + update + other), protection, scan, update, other};
  return w;
}
WPLoad Idle(std::uint32_t id, std::uint32_t kind = kNormalPriorityWorker) { return W(id, 0, 0, 0, 0, kind); }
WPLoad Low(std::uint32_t id, std::uint16_t scan) { return W(id, scan, 0, 0, 0, kLowPriorityWorker); }
// Such a worker still uses up a place under the limit but may not be picked, even when it has no
// instances.
WPLoad Listing(std::uint32_t id, std::uint16_t scan) { return W(id, scan, 0, 0, 0, kNormalPriorityWorker, true); }

// The id is 0 and is compared too, so a result that names no worker must leave its id at 0.
constexpr WPChoice kNew{WPChoice::kNew, 0};
constexpr WPChoice kNone{WPChoice::kNone, 0};
constexpr WPChoice Existing(std::uint32_t id) { return {WPChoice::kExisting, id}; }

struct Case {
  const char* what;
  // Order matters: between equal loads the first worker wins, so reordering a list can change the
  // expected id.
  std::vector<WPLoad> workers;
  std::int32_t type;
  // The kind of worker asked for; the kind of each listed worker is set on its own.
  bool low;
  // The normal-priority limit first, then the low-priority one.
  WPLimits limits;
  WPChoice expected;
};

TEST(WPPlacement, ChoosesByTheRules) {
  // The idle cases turn on whether idle workers outnumber workers - updating - limit, in unsigned
  // arithmetic. With one busy and one idle worker, limit 2 gives 1 > 0 and the idle one is reused;
  // limit 4 wraps 2 - 4 to a huge number, so a new one starts. The low-priority reuse case has
  // limits {2, 3} because only the first gives 1 > 0; 3 would wrap.
  const std::vector<Case> cases = {
      {"no worker yet", {}, kScan, false, {2, 1}, kNew},
      {"below the limit a new worker starts though others could share", {W(1, 1)}, kScan, false, {2, 1}, kNew},
      {"fifth scan with limit 4 joins the fewest scans, first among equals",
       {W(1, 2), W(2, 1), W(3, 1), W(4, 2)}, kScan, false, {4, 1}, Existing(2)},
      {"a scan weighs five times any other instance", {W(1, 1), W(2, 0, 0, 0, 4)}, kScan, false, {2, 1},
       Existing(2)},
      {"a worker with protection weighs five more for other instances",
       {W(1, 0, 1), W(2, 1, 0, 0, 1)}, kScan, false, {2, 1}, Existing(1)},
      {"a protection instance without a protection worker shares the least loaded",
       {W(1, 1), W(2, 0, 0, 0, 1)}, kProtection, false, {2, 1}, Existing(2)},
      {"a protection instance joins a protection worker past an idle one", {Idle(1), W(2, 3, 1)}, kProtection,
       false, {1, 1}, Existing(2)},
      {"an update joins the update worker even when it is busy with scans", {W(1, 0), W(2, 5, 0, 1)}, kUpdate,
       false, {2, 1}, Existing(2)},
      {"an update without an update worker takes an idle one", {W(1, 2), Idle(2)}, kUpdate, false, {4, 1},
       Existing(2)},
      {"an update without update or idle worker starts one past every limit", {W(1, 3), W(2, 3)}, kUpdate, false,
       {1, 1}, kNew},
      {"limit 2, one busy and one idle worker: the idle one is reused", {W(1, 1), Idle(2)}, kScan, false, {2, 1},
       Existing(2)},
      {"limit 4, one busy and one idle worker: a third starts (unsigned wrap)", {W(1, 1), Idle(2)}, kScan, false,
       {4, 1}, kNew},
      {"limit 1, two idle and one busy: 2 idle is not more than 3-0-1, so the busy one is shared",
       {Idle(1), Idle(2), W(3, 1)}, kScan, false, {1, 1}, Existing(3)},
      {"limit 1, only an idle worker: it is reused", {Idle(1)}, kScan, false, {1, 1}, Existing(1)},
      {"workers running updates are not shared and do not count against the limit",
       {W(1, 0, 0, 1), W(2, 1)}, kScan, false, {2, 1}, kNew},
      {"a worker listing the runtime id is counted but never chosen", {Listing(1, 1)}, kScan, false, {1, 1}, kNone},
      {"...another worker is chosen instead", {Listing(1, 0), W(2, 3)}, kScan, false, {2, 1}, Existing(2)},
      {"low priority counts only low-priority workers", {W(1, 1), W(2, 1)}, kScan, true, {2, 1}, kNew},
      {"low priority at its limit shares its own kind", {W(1, 0), Low(2, 2)}, kScan, true, {4, 1}, Existing(2)},
      {"low priority reuses its idle worker by the normal-priority limit", {Low(1, 1), Idle(2, kLowPriorityWorker)},
       kScan, true, {2, 3}, Existing(2)},
      {"other instances share like scans but weigh less", {W(1, 1), W(2, 0, 0, 0, 3)}, kOther, false, {2, 1},
       Existing(2)},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, as all rows share the same expectations.
    SCOPED_TRACE(c.what);
    const WPChoice got =
        ChooseWorker(c.workers, c.type, c.low ? kLowPriorityWorker : kNormalPriorityWorker, c.limits);
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
    EXPECT_EQ(got.kind, c.expected.kind);
    EXPECT_EQ(got.internalId, c.expected.internalId);
  }
}

TEST(WPPlacement, CountsInstancesByTheBitsOfTheirType) {
  // One id serves all six entries: the total of 6 shows that entries are counted, not distinct
  // ids.
  const platform::Uuid id;
  const WPInstanceCounts counts = CountInstances({{id, 0x1001},
                                                  {id, 0x3001},  // protection bit wins
                                                  {id, 0x2003},
                                                  {id, 0x6001},  // scan bit before update bit
                                                  {id, 0x4006},
                                                  {id, 0x0010}});
  // Protection takes 0x1001 and 0x3001, scan 0x2003 and 0x6001, update 0x4006, other 0x0010. Each
  // entry lands in one class, so the classes add up to the total.
  EXPECT_EQ(counts, (WPInstanceCounts{6, 2, 2, 1, 1}));
}

}  // namespace
