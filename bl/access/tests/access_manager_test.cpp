#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "platform/registry.h"
#include "platform/testing/files.h"
#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "tarsk/bl/access_manager.h"
#include "tool/error.h"

namespace bl = Tarsk::BL;
namespace sec = platform::security;
namespace rights = bl::AccessRights;

namespace {

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

class AccessManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_.Create(true);
  }
  // Every manager builds the default at its start, which makes both groups
  // (root): whichever exists goes again.
  void TearDown() override {
    std::uint32_t gid = 0;
    for (const std::wstring& group : {group_, counters_}) {
      if (sec::LookupGroup(group, gid) == platform::status::kSuccess) {
        platform::testing::CommandOutput("groupdel " + platform::text::ToUtf8(group));
      }
    }
  }
  // The manager with the test's own administrators and counters groups;
  // notes whether they exist afterwards (root) so that they are removed again.
  std::unique_ptr<bl::AccessManager> Make() {
    auto manager = std::make_unique<bl::AccessManager>(storage_, group_, counters_);
    std::uint32_t gid = 0;
    groupMade_ = sec::LookupGroup(group_, gid) == platform::status::kSuccess;
    if (groupMade_) gid_ = gid;
    countersMade_ = sec::LookupGroup(counters_, gid) == platform::status::kSuccess;
    if (countersMade_) countersGid_ = gid;
    return manager;
  }
  std::string Stored() {
    std::vector<std::uint8_t> stored;
    storage_.LoadUsersAccessRights(stored);
    return {stored.begin(), stored.end()};
  }

  platform::testing::TempDir dir_{"access"};
  Tarsk::Storages::AppDataStorage storage_{platform::text::FromUtf8(dir_.File("product.dat")),
                                           dir_.File("machine.key")};
  std::wstring group_ = L"norvag" + std::to_wstring(::getpid());
  bool groupMade_ = false;
  std::uint32_t gid_ = 0;
  std::wstring counters_ = L"norvac" + std::to_wstring(::getpid());
  bool countersMade_ = false;
  std::uint32_t countersGid_ = 0;
};

const sec::Credentials kRoot{0, 0, {}};
const sec::Credentials kUser{1000, 1000, {1000, 24}};

TEST_F(AccessManagerTest, DefaultGivesRootAndTheAdministratorsGroupEveryRightAndOthersNone) {
  auto manager = Make();
  EXPECT_TRUE(manager->CheckAllRights(kRoot, rights::kFullAccess));
  EXPECT_FALSE(manager->CheckAnyRight(kUser, rights::kFullAccess));
  EXPECT_FALSE(manager->CheckAnyRight(kUser, platform::security::rights::kMaximumAllowed));
  // Nothing is stored until the rights are set.
  EXPECT_EQ(Stored(), "");

  std::vector<std::uint8_t> text;
  ASSERT_TRUE(manager->GetUserRights(text));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), 0);
  const std::string sddl(text.begin(), text.end() - 1);
  if (::geteuid() != 0) {
    // No group could be made: neither has an entry.
    EXPECT_FALSE(groupMade_);
    EXPECT_FALSE(countersMade_);
    EXPECT_EQ(sddl, "O:SYG:BAD:(A;;0xf03fe;;;BA)(A;;0xf03fe;;;SY)");
    GTEST_SKIP() << "creating the administrators group needs root";
  }
  ASSERT_TRUE(groupMade_);
  ASSERT_TRUE(countersMade_);
  EXPECT_EQ(sddl, "O:SYG:BAD:(A;;0xf03fe;;;BA)(A;;0xf03fe;;;SY)(A;;0xf03fe;;;" + sec::GroupSid(gid_) + ")(A;;0x200;;;" +
                      sec::GroupSid(countersGid_) + ")");
  const sec::Credentials admin{1000, 1000, {1000, gid_}};
  EXPECT_TRUE(manager->CheckAllRights(admin, rights::kFullAccess));
  // A member of the counters group reads status and statistics, and nothing else.
  const sec::Credentials reader{1000, 1000, {1000, countersGid_}};
  EXPECT_TRUE(manager->CheckAllRights(reader, rights::kReadStatus));
  EXPECT_TRUE(manager->CheckAnyRight(reader, rights::kSpecificRights | rights::kReadControl | rights::kWriteDac));
  EXPECT_FALSE(manager->CheckAnyRight(reader, rights::kFullAccess & ~rights::kReadStatus));
  // pmcd runs as PCP's account without supplementary groups: an account the
  // account database lists in the counters group holds its right all the
  // same, and nothing of the administrators group's. (A manager that
  // already answered for the account keeps that answer for its time.)
  const sec::Credentials nobody{65534, 65534, {}};
  EXPECT_FALSE(manager->CheckAnyRight(nobody, rights::kFullAccess));
  platform::testing::CommandOutput("gpasswd -a nobody " + platform::text::ToUtf8(counters_));
  platform::testing::CommandOutput("gpasswd -a nobody " + platform::text::ToUtf8(group_));
  // A second start finds the groups and builds the same descriptor.
  auto again = Make();
  std::vector<std::uint8_t> second;
  ASSERT_TRUE(again->GetUserRights(second));
  EXPECT_EQ(second, text);
  EXPECT_TRUE(again->CheckAllRights(nobody, rights::kReadStatus));
  EXPECT_FALSE(again->CheckAnyRight(nobody, rights::kFullAccess & ~rights::kReadStatus));
}

// The account database is asked only where its answer (the counters group,
// which the kernel's groups may lack) can change the check's: never for a
// caller whose groups decide the check by themselves, once per account in
// its time for the others; a deny entry for a group is honoured for the
// group the database gives.
TEST_F(AccessManagerTest, TheAccountDatabaseIsAskedOnlyWhereItCanChangeTheAnswer) {
  constexpr std::uint32_t kCounters = 777777;
  constexpr std::uint32_t kPcp = 4242;
  std::map<std::uint32_t, int> lookups;
  auto manager = std::make_unique<bl::AccessManager>(storage_, group_, counters_, [&](std::uint32_t uid) {
    ++lookups[uid];
    return uid == kPcp ? std::optional<std::uint32_t>(kCounters) : std::nullopt;
  });
  manager->SetUserRights(Bytes("D:(A;;0xf03fe;;;SY)(A;;0xf03fe;;;S-1-22-2-1000)(A;;0x200;;;S-1-22-2-777777)"));
  const sec::Credentials admin{1001, 1001, {1000}};
  const sec::Credentials pcp{kPcp, kPcp, {}};
  const sec::Credentials other{5000, 5000, {}};
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(manager->CheckAllRights(kRoot, rights::kFullAccess));
    EXPECT_TRUE(manager->CheckAnyRight(admin, rights::kWriteSettings));
    EXPECT_TRUE(manager->CheckAllRights(pcp, rights::kReadStatus));
    EXPECT_FALSE(manager->CheckAnyRight(pcp, rights::kFullAccess & ~rights::kReadStatus));
    EXPECT_FALSE(manager->CheckAnyRight(other, rights::kFullAccess));
  }
  EXPECT_EQ(lookups, (std::map<std::uint32_t, int>{{kPcp, 1}, {5000, 1}}));
  // Everyone may read status, except the counters group's members (by the
  // kernel or by the database), and the administrators group keeps it.
  manager->SetUserRights(
      Bytes("D:(A;;0xf03fe;;;SY)(A;;0x200;;;S-1-22-2-1000)(D;;0x200;;;S-1-22-2-777777)(A;;0x200;;;WD)"));
  EXPECT_FALSE(manager->CheckAnyRight(pcp, rights::kReadStatus));
  EXPECT_FALSE(manager->CheckAnyRight(sec::Credentials{5001, 5001, {kCounters}}, rights::kReadStatus));
  EXPECT_TRUE(manager->CheckAnyRight(other, rights::kReadStatus));
  EXPECT_TRUE(manager->CheckAnyRight(admin, rights::kReadStatus));
}

// A name service that hangs on one account holds no other caller's check,
// and no read or change of the rights, while that account's check waits.
TEST_F(AccessManagerTest, ALookupThatHangsHoldsNoOtherCaller) {
  constexpr std::uint32_t kHung = 4242;
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto manager = std::make_unique<bl::AccessManager>(storage_, group_, counters_, [&](std::uint32_t uid) {
    if (uid == kHung) {
      started.set_value();
      released.wait_for(std::chrono::seconds(60));  // bounded: a fault fails rather than hangs
    }
    return std::optional<std::uint32_t>();
  });
  manager->SetUserRights(Bytes("D:(A;;0xf03fe;;;SY)(A;;0x8;;;S-1-22-1-1000)"));
  auto hung = std::async(std::launch::async, [&] {
    return manager->CheckAnyRight(sec::Credentials{kHung, kHung, {}}, rights::kReadStatus);
  });
  started.get_future().wait();
  EXPECT_TRUE(manager->CheckAllRights(kRoot, rights::kFullAccess));
  EXPECT_TRUE(manager->CheckAllRights(kUser, rights::kReadSettings));
  EXPECT_FALSE(manager->CheckAnyRight(kUser, rights::kWriteSettings));
  std::vector<std::uint8_t> text;
  EXPECT_TRUE(manager->GetUserRights(text));
  manager->SetUserRights(Bytes("D:(A;;0xf03fe;;;SY)(A;;0x88;;;S-1-22-1-1000)"));
  EXPECT_TRUE(manager->CheckAllRights(kUser, rights::kReadReports));
  EXPECT_EQ(hung.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the lookup ended before its release";
  release.set_value();
  EXPECT_FALSE(hung.get());
}

// At the upgrade, a stored list that is exactly an earlier version's default
// gets the counters group's entry (and so is today's default); every other
// list is kept as it is, and whether it gives the counters group the right
// is told.
TEST_F(AccessManagerTest, AnUpgradeAddsTheCountersEntryToAnEarlierDefaultOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "the groups are made as root";
  Make();
  ASSERT_TRUE(groupMade_ && countersMade_);
  const std::string admins = sec::GroupSid(gid_);
  const std::string counters = sec::GroupSid(countersGid_);
  const std::string earlier = "O:SYG:BAD:(A;;0xf03fe;;;BA)(A;;0xf03fe;;;SY)(A;;0xf03fe;;;" + admins + ")";
  const std::string today = earlier + "(A;;0x200;;;" + counters + ")";
  using Found = bl::StoredAccessList;
  struct Case {
    const char* what;
    std::string stored;
    Found found;
    std::string after;
  } cases[] = {
      {"nothing stored", "", Found::kNone, ""},
      {"an earlier version's default", earlier, Found::kCountersAdded, today},
      {"the same, with the zero an import stores", earlier + std::string(1, '\0'), Found::kCountersAdded, today},
      {"today's default", today, Found::kGrantsCounters, today},
      {"everyone reads status", "O:SYG:BAD:(A;;0xf03fe;;;SY)(A;;0x288;;;WD)", Found::kGrantsCounters,
       "O:SYG:BAD:(A;;0xf03fe;;;SY)(A;;0x288;;;WD)"},
      {"an account added", earlier + "(A;;0x88;;;S-1-22-1-1000)", Found::kLacksCounters,
       earlier + "(A;;0x88;;;S-1-22-1-1000)"},
      {"the administrators' right narrowed", "O:SYG:BAD:(A;;0xf03fe;;;BA)(A;;0xf03fe;;;SY)(A;;0x288;;;" + admins + ")",
       Found::kLacksCounters, "O:SYG:BAD:(A;;0xf03fe;;;BA)(A;;0xf03fe;;;SY)(A;;0x288;;;" + admins + ")"},
      {"root alone", "O:SYG:BAD:(A;;0xf03fe;;;BA)(A;;0xf03fe;;;SY)", Found::kLacksCounters,
       "O:SYG:BAD:(A;;0xf03fe;;;BA)(A;;0xf03fe;;;SY)"},
      {"protected", "O:SYG:BAD:P(A;;0xf03fe;;;BA)(A;;0xf03fe;;;SY)(A;;0xf03fe;;;" + admins + ")", Found::kLacksCounters,
       "O:SYG:BAD:P(A;;0xf03fe;;;BA)(A;;0xf03fe;;;SY)(A;;0xf03fe;;;" + admins + ")"},
      {"the counters group refused", earlier + "(D;;0x200;;;" + counters + ")(A;;0x200;;;WD)", Found::kLacksCounters,
       earlier + "(D;;0x200;;;" + counters + ")(A;;0x200;;;WD)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(storage_.SaveUsersAccessRights(Bytes(c.stored)));
    EXPECT_EQ(bl::UpgradeStoredAccessList(storage_, group_, counters_), c.found);
    std::string stored = Stored();
    if (!stored.empty() && stored.back() == '\0') stored.pop_back();
    EXPECT_EQ(stored, c.after);
  }
  // What the upgrade stored gives the counters group's members their right.
  ASSERT_TRUE(storage_.SaveUsersAccessRights(Bytes(earlier)));
  ASSERT_EQ(bl::UpgradeStoredAccessList(storage_, group_, counters_), Found::kCountersAdded);
  const sec::Credentials reader{1000, 1000, {countersGid_}};
  EXPECT_TRUE(Make()->CheckAllRights(reader, rights::kReadStatus));
}

TEST_F(AccessManagerTest, ChecksAllOrAnyOfAMask) {
  auto manager = Make();
  manager->SetUserRights(Bytes("D:(A;;0xf03fe;;;SY)(A;;0x8;;;S-1-22-1-1000)"));
  struct Case {
    bool all;
    std::uint32_t mask;
    bool expected;
  } cases[] = {
      {true, rights::kReadSettings, true},
      {true, rights::kReadSettings | rights::kWriteSettings, false},
      {false, rights::kReadSettings | rights::kWriteSettings, true},
      {false, rights::kWriteSettings | rights::kTaskControl, false},
      {false, rights::kSpecificRights, true},
      {true, 0, false},
  };
  for (const auto& c : cases) {
    const bool got = c.all ? manager->CheckAllRights(kUser, c.mask) : manager->CheckAnyRight(kUser, c.mask);
    EXPECT_EQ(got, c.expected) << (c.all ? "all " : "any ") << std::hex << c.mask;
  }
  // A thread that impersonates no caller holds nothing, not even as root.
  EXPECT_FALSE(manager->CheckAllRights(rights::kReadSettings));
  EXPECT_FALSE(manager->CheckAnyRight(rights::kFullAccess));
}

// Who administers the product: root, and an account the access list lets
// change the list; an operator's rights, however many, and reading do not
// make one (before, the memory budget took any right beyond reading for it).
TEST_F(AccessManagerTest, AdministersOnlyRootTheGroupAndWhoMayChangeTheAccessList) {
  auto manager = Make();
  struct Case {
    const char* what;
    std::uint32_t rights;  // of kUser
    bool administers;
  } cases[] = {
      {"no right", 0, false},
      {"reads everything", rights::kReading, false},
      {"controls tasks", rights::kTaskControl, false},
      {"changes settings", rights::kWriteSettings, false},
      {"every operator's right", rights::kBeyondReading & ~rights::kWriteDac, false},
      {"may change the access list", rights::kWriteDac, true},
  };
  for (const Case& c : cases) {
    std::ostringstream sddl;
    sddl << "D:(A;;0xf03fe;;;SY)";
    if (c.rights != 0) sddl << "(A;;0x" << std::hex << c.rights << ";;;S-1-22-1-1000)";
    manager->SetUserRights(Bytes(sddl.str()));
    EXPECT_EQ(manager->Administers(kUser), c.administers) << c.what;
    EXPECT_TRUE(manager->Administers(kRoot)) << c.what;
  }
}

TEST_F(AccessManagerTest, SetUserRightsChangesOnlyTheAccessListAndStoresIt) {
  auto manager = Make();
  // Another owner and group in the text are not taken.
  manager->SetUserRights(Bytes(std::string("O:S-1-22-1-1000G:S-1-22-2-1000D:(A;;GA;;;SY)(A;;0x288;;;WD)") + '\0'));
  EXPECT_EQ(Stored(), "O:SYG:BAD:(A;;0xf03fe;;;SY)(A;;0x288;;;WD)");
  EXPECT_TRUE(manager->CheckAllRights(kUser, rights::kReadReports | rights::kReadStatus));
  EXPECT_FALSE(manager->CheckAnyRight(kUser, rights::kWriteSettings));

  // The next start reads the stored descriptor.
  auto restarted = Make();
  EXPECT_TRUE(restarted->CheckAllRights(kUser, rights::kReadSettings));
  EXPECT_FALSE(restarted->CheckAnyRight(kUser, rights::kWriteDac));

  // Refused, and nothing changes: no descriptor, no access list, root locked out.
  for (const char* bad : {"D:(A;;0xf03fe;;;SY", "O:SYG:BA", "D:(D;;0x4;;;SY)(A;;0xf03fe;;;WD)",
                          "D:(A;;0x3fe;;;SY)", "D:(D;;0x4;;;BA)(A;;0xf03fe;;;S-1-22-1-0)",
                          "D:(A;;0xf03fe;;;S-1-22-2-5)"}) {
    try {
      restarted->SetUserRights(Bytes(bad));
      ADD_FAILURE() << bad << " was taken";
    } catch (const winapi::last_error& e) {
      EXPECT_EQ(e.code(), platform::status::kInvalidAcl) << bad;
    }
    EXPECT_EQ(Stored(), "O:SYG:BAD:(A;;0xf03fe;;;SY)(A;;0x288;;;WD)") << bad;
    EXPECT_TRUE(restarted->CheckAllRights(kUser, rights::kReadSettings)) << bad;
  }
  // An entry that comes after one granting root everything takes nothing
  // from root; root by its user SID keeps every right too.
  restarted->SetUserRights(Bytes("D:(A;;0xf03fe;;;WD)(D;;0x4;;;SY)"));
  EXPECT_TRUE(restarted->CheckAllRights(kRoot, rights::kFullAccess));
  restarted->SetUserRights(Bytes("D:(A;;0xf03fe;;;S-1-22-1-0)"));
  EXPECT_FALSE(restarted->CheckAnyRight(kUser, rights::kFullAccess));
  restarted->SetUserRights({});  // nothing happens
  EXPECT_EQ(Stored(), "O:SYG:BAD:(A;;0xf03fe;;;S-1-22-1-0)");
}

TEST_F(AccessManagerTest, AStoreThatCannotBeReadStopsTheStart) {
  // Stored text that is no descriptor.
  ASSERT_TRUE(storage_.SaveUsersAccessRights(Bytes("D:(X;;;")));
  EXPECT_THROW(Make(), winapi::last_error);
  // A store without the rights record (not made by the service).
  Tarsk::Storages::AppDataStorage bare(platform::text::FromUtf8(dir_.File("bare.dat")), dir_.File("machine.key"));
  bare.SaveCryptKeysPairForSettings({1}, {2});
  EXPECT_THROW(bl::AccessManager(bare, group_), Tarsk::ProductError);
}

TEST(AdministratorsGroup, IsASettingOfTheRegistry) {
  platform::testing::TempDir config("access-registry");
  ::setenv("NORVA_CONFIG_DIR", config.str().c_str(), 1);
  EXPECT_EQ(bl::AdministratorsGroupName(), bl::kDefaultAdministratorsGroup);
  platform::registry::Registry registry(config.path());
  const std::wstring key = std::wstring(platform::registry::kLocalMachine) + L"\\" + platform::registry::kProductKey;
  ASSERT_TRUE(registry.SetValue(key, bl::kAdministratorsGroupValue, platform::registry::Value::String(L"avadmins")));
  EXPECT_EQ(bl::AdministratorsGroupName(), L"avadmins");
  ::unsetenv("NORVA_CONFIG_DIR");
}

}  // namespace
