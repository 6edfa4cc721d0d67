#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "tarsk/bl/group_membership.h"

namespace {

using Tarsk::BL::GroupMembership;
using namespace std::chrono_literals;

constexpr std::uint32_t kGid = 4711;
const GroupMembership::Clock::time_point kT0 = GroupMembership::Clock::time_point{} + 1h;

// An account database whose members the test changes, counting the lookups
// of each account; a lookup of an account in `failing` raises.
struct Database {
  std::set<std::uint32_t> members;
  std::set<std::uint32_t> failing;
  std::map<std::uint32_t, int> lookups;
  GroupMembership::Lookup Lookup() {
    return [this](std::uint32_t uid) -> std::optional<std::uint32_t> {
      ++lookups[uid];
      if (failing.count(uid)) throw std::runtime_error("the name service failed");
      return members.count(uid) ? std::optional<std::uint32_t>(kGid) : std::nullopt;
    };
  }
};

// An answer holds for its time from its lookup's start, whatever the
// database says meanwhile; then the database is asked again. A lookup that
// fails counts as no member for the same time.
TEST(GroupMembershipTest, AnAnswerHoldsForItsTimeThenTheDatabaseIsAskedAgain) {
  Database db;
  db.members = {1};
  db.failing = {3};
  GroupMembership membership(db.Lookup(), {30s, 5s, 16});
  struct Step {
    const char* what;
    std::uint32_t uid;
    GroupMembership::Clock::duration at;
    int change;  // +1 the database puts the account in the group now, -1 takes it out
    std::optional<std::uint32_t> expected;
    int lookups;  // of this account so far
  } steps[] = {
      {"a member's first call", 1, 0s, 0, kGid, 1},
      {"taken out of the group, still a member within the time", 1, 29s, -1, kGid, 1},
      {"the time is over: asked again", 1, 30s, 0, std::nullopt, 2},
      {"put back in, not yet seen", 1, 45s, +1, std::nullopt, 2},
      {"seen at the next lookup", 1, 60s, 0, kGid, 3},
      {"another account is asked for itself", 2, 1s, 0, std::nullopt, 1},
      {"and keeps its own answer", 2, 20s, 0, std::nullopt, 1},
      {"a failing lookup: no member", 3, 0s, 0, std::nullopt, 1},
      {"kept as such", 3, 10s, 0, std::nullopt, 1},
      {"asked again after the time", 3, 31s, 0, std::nullopt, 2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.change > 0) db.members.insert(step.uid);
    if (step.change < 0) db.members.erase(step.uid);
    EXPECT_EQ(membership.Of(step.uid, kT0 + step.at), step.expected);
    EXPECT_EQ(db.lookups[step.uid], step.lookups);
  }
}

// At most `accounts` answers are kept: expired ones make room first, then
// the oldest.
TEST(GroupMembershipTest, KeepsAtMostItsNumberOfAccounts) {
  Database db;
  db.members = {1, 2, 3, 4};
  GroupMembership membership(db.Lookup(), {30s, 5s, 2});
  EXPECT_EQ(membership.Of(1, kT0), kGid);
  EXPECT_EQ(membership.Of(2, kT0 + 20s), kGid);
  // 1 has expired: it makes room for 3, and 2 stays.
  EXPECT_EQ(membership.Of(3, kT0 + 31s), kGid);
  EXPECT_EQ(membership.Of(2, kT0 + 32s), kGid);
  EXPECT_EQ(db.lookups[2], 1);
  // None has expired: the oldest (2) makes room for 4.
  EXPECT_EQ(membership.Of(4, kT0 + 33s), kGid);
  EXPECT_EQ(membership.Of(3, kT0 + 34s), kGid);
  EXPECT_EQ(db.lookups[3], 1);
  EXPECT_EQ(membership.Of(2, kT0 + 35s), kGid);
  EXPECT_EQ(db.lookups[2], 2);
}

// A name service that hangs for one account: the other accounts' calls are
// answered meanwhile; the account's own further calls start no lookup of
// their own, and get the answer when it comes (or, past their wait, count as
// no member); once answered, nothing is asked again within the time.
TEST(GroupMembershipTest, ALookupThatHangsHoldsOnlyItsOwnAccount) {
  for (const bool waitForIt : {true, false}) {
    SCOPED_TRACE(waitForIt ? "the account's other call waits for the answer" : "it does not wait");
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> hungLookups{0};
    auto lookup = [&](std::uint32_t uid) -> std::optional<std::uint32_t> {
      if (uid != 1) return std::nullopt;
      if (++hungLookups == 1) {
        started.set_value();
        // Bounded, so that a fault shows as a failure rather than a hang.
        released.wait_for(60s);
      }
      return kGid;
    };
    GroupMembership membership(lookup, {30s, waitForIt ? 60s : 0s, 16});
    auto first = std::async(std::launch::async, [&] { return membership.Of(1); });
    started.get_future().wait();
    // Another account's call is answered while the lookup hangs.
    EXPECT_EQ(membership.Of(2), std::nullopt);
    auto second = std::async(std::launch::async, [&] { return membership.Of(1); });
    if (!waitForIt) {
      EXPECT_EQ(second.get(), std::nullopt);
    }
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the lookup was released before its time";
    release.set_value();
    EXPECT_EQ(first.get(), kGid);
    if (waitForIt) {
      EXPECT_EQ(second.get(), kGid);
    }
    EXPECT_EQ(membership.Of(1), kGid);
    EXPECT_EQ(hungLookups, 1);
  }
}

}  // namespace
