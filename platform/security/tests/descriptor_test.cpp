/*
 * Checks the text form of security descriptors, the access decisions taken from them, and the
 * local groups behind group names. Tables of SDDL strings go through `Parse`, and the result is
 * either formatted again or given to AccessCheck together with `kMapping`. The group test works on
 * the system's own account database: as root it creates a group named after the process id,
 * changes its members and deletes it, and without root it stops after the refusals.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/testing/files.h"
#include "platform/security/descriptor.h"
#include "platform/text.h"

using namespace platform;
using namespace platform::security;

namespace {

// What generic read, write, execute and all stand for, in that order. Write includes every bit of
// read here: 0x20288 | 0x203FE is 0x203FE.
const GenericMapping kMapping{0x20288, 0x203FE, 0x20000, 0xF03FE};

SecurityDescriptor Parse(const std::string& text) {
  SecurityDescriptor d;
  std::string error;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and fits only void
  // functions. After a failed parse the caller gets the descriptor as the parser left it.
  EXPECT_TRUE(ParseSddl(text, d, &error)) << text << ": " << error;
  return d;
}

// Named rights are joined into one number: RC is 0x20000 and WD is 0x40000, so RCWD is written
// back as 0x60000. GA stays the generic bit 0x10000000, since the text form applies no mapping.
TEST(Sddl, ReadsAndWritesTheTextForm) {
  struct Case {
    const char* text;
    const char* formatted;
  } cases[] = {
      {"O:SYG:BAD:(A;;0xf03fe;;;BA)(A;;0xf03fe;;;SY)", "O:SYG:BAD:(A;;0xf03fe;;;BA)(A;;0xf03fe;;;SY)"},
      // Full SIDs of well-known accounts come back as aliases; masks in hexadecimal.
      {"O:S-1-5-18G:S-1-5-32-544D:P(D;;8;;;S-1-22-1-1000)(A;OICI;RCWD;;;S-1-22-2-1001)",
       "O:SYG:BAD:P(D;;0x8;;;S-1-22-1-1000)(A;OICI;0x60000;;;S-1-22-2-1001)"},
      {"D:(A;;GA;;;WD)S:(AU;SA;0x1;;;WD)", "D:(A;;0x10000000;;;WD)S:(AU;SA;0x1;;;WD)"},
      {"O:SYD:NO_ACCESS_CONTROL", "O:SYD:NO_ACCESS_CONTROL"},
      {"O:SYG:BAD:", "O:SYG:BAD:"},
  };
  for (const auto& c : cases) {
    const SecurityDescriptor d = Parse(c.text);
    EXPECT_EQ(FormatSddl(d), c.formatted) << c.text;
    // The written text may differ from the input, but it has to read back as an equal descriptor.
    EXPECT_EQ(Parse(FormatSddl(d)), d) << c.text;
  }
  const SecurityDescriptor d = Parse("O:SYG:BAD:(A;;0xf03fe;;;S-1-22-2-1001)");
  EXPECT_EQ(d.owner, sids::kLocalSystem);
  EXPECT_EQ(d.group, sids::kBuiltinAdministrators);
  ASSERT_EQ(d.dacl.size(), 1u);
  // S-1-22-2-N names the Unix group N, and S-1-22-1-N the user N.
  EXPECT_EQ(d.dacl[0], (AccessEntry{AccessEntry::kAllow, 0, 0xF03FE, GroupSid(1001)}));
}

TEST(Sddl, RefusesWhatItDoesNotUnderstand) {
  for (const char* text : {
           "",                                    // no part
           "X",                                   // no part
           "O:XXG:BA",                            // unknown alias
           "O:S-1-G:BA",                          // malformed SID
           "O:S-1-5-99999999999G:BA",             // sub-authority beyond 32 bits
           "D:(A;;0xf03fe;;;BA",                  // entry not closed
           "D:(A;;0xf03fe;;BA)",                  // five fields
           "D:(OA;;0x1;abc;;BA)",                 // object entry type
           "D:(A;;0x1;00000000-0000-0000-0000-000000000000;;BA)",  // object guid
           "D:(A;XX;0x1;;;BA)",                   // unknown flag
           "D:(A;;0xfffffffff;;;BA)",             // rights beyond 32 bits
           "D:(A;;QQ;;;BA)",                      // unknown right
           "D:(A;;0x1;;;BA)D:(A;;0x1;;;SY)",      // part twice
           "D:ZZ(A;;0x1;;;BA)",                   // unknown list flags
           "D:NO_ACCESS_CONTROL(A;;0x1;;;BA)",
       }) {
    SecurityDescriptor d;
    // Fresh for each text, so that the reason for an earlier refusal cannot satisfy the check
    // below.
    std::string error;
    EXPECT_FALSE(ParseSddl(text, d, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

// Each right is decided by the first entry that applies to the caller and names it, and a request
// succeeds only in full: 0xC needs 0x8 and 0x4, so holding 0x8 alone refuses it. A request for the
// maximum collects what is left instead: 0x8 denied, then 0x288 allowed, gives 0x280. An empty
// list grants only the owner's 0x60000, to read and change the list, while NO_ACCESS_CONTROL
// grants what is asked.
TEST(AccessCheck, GrantsWhatTheEntriesAllowInTheirOrder) {
  const Credentials alice{1000, 1000, {1000, 2000}};
  const Credentials root{0, 0, {}};
  // The list of groups is empty, so a match on group 1001 has to come from the primary group.
  const Credentials bob{1001, 1001, {}};
  struct Case {
    const char* what;
    const char* sddl;
    Credentials who;
    std::uint32_t desired;
    bool expected;
    std::uint32_t granted;
  } cases[] = {
      {"one right held", "O:SYD:(A;;0x8;;;S-1-22-1-1000)", alice, 0x8, true, 0x8},
      {"all of two, one held", "O:SYD:(A;;0x8;;;S-1-22-1-1000)", alice, 0xC, false, 0},
      {"maximum: what is held", "O:SYD:(A;;0x8;;;S-1-22-1-1000)", alice, rights::kMaximumAllowed, true, 0x8},
      {"another user", "O:SYD:(A;;0x8;;;S-1-22-1-1000)", bob, 0x8, false, 0},
      {"by a supplementary group", "O:SYD:(A;;0x288;;;S-1-22-2-2000)", alice, 0x80, true, 0x80},
      {"by the primary group", "O:SYD:(A;;0x288;;;S-1-22-2-1001)", bob, 0x200, true, 0x200},
      {"everyone", "O:SYD:(A;;0x200;;;WD)", bob, 0x200, true, 0x200},
      {"root as LocalSystem", "O:SYD:(A;;0xf03fe;;;SY)", root, 0x40000, true, 0x40000},
      {"root as administrators", "O:SYD:(A;;0xf03fe;;;BA)", root, 0x3FE, true, 0x3FE},
      {"others are no administrators", "O:SYD:(A;;0xf03fe;;;BA)", alice, 0x8, false, 0},
      {"deny first wins", "O:SYD:(D;;0x8;;;S-1-22-1-1000)(A;;0xf03fe;;;WD)", alice, 0x8, false, 0},
      {"allow first wins", "O:SYD:(A;;0x8;;;S-1-22-1-1000)(D;;0x8;;;WD)", alice, 0x8, true, 0x8},
      {"deny trims maximum", "O:SYD:(D;;0x8;;;WD)(A;;0x288;;;WD)", alice, rights::kMaximumAllowed, true, 0x280},
      {"inherit-only entries do not count", "O:SYD:(A;IO;0x8;;;WD)", alice, 0x8, false, 0},
      {"generic desired mask", "O:SYD:(A;;0x20288;;;WD)", alice, rights::kGenericRead, true, 0x20288},
      {"generic entry mask", "O:SYD:(A;;GA;;;WD)", alice, 0x40, true, 0x40},
      {"the owner may read and change the list", "O:S-1-22-1-1000D:", alice, 0x60000, true, 0x60000},
      {"an empty list grants nothing", "O:SYD:", alice, rights::kMaximumAllowed, false, 0},
      {"no list grants everything", "O:SYD:NO_ACCESS_CONTROL", alice, 0x3FE, true, 0x3FE},
      {"nothing asked is nothing granted", "O:SYD:(A;;0xf03fe;;;WD)", alice, 0, false, 0},
  };
  for (const auto& c : cases) {
    // No row expects 0xDEAD, so a successful check that leaves the mask unwritten is noticed.
    std::uint32_t granted = 0xDEAD;
    EXPECT_EQ(AccessCheck(Parse(c.sddl), c.who, c.desired, kMapping, granted), c.expected) << c.what;
    if (c.expected) {
      EXPECT_EQ(granted, c.granted) << c.what;
    }
  }
}

// GR and GW in one entry become 0x20288 | 0x203FE = 0x203FE. The second entry has no generic bit
// and keeps its 0x8.
TEST(AccessCheck, GenericEntriesAreMappedInPlace) {
  SecurityDescriptor d = Parse("D:(A;;GRGW;;;WD)(A;;0x8;;;SY)");
  MapGenericEntries(d, kMapping);
  EXPECT_EQ(FormatSddl(d), "D:(A;;0x203fe;;;WD)(A;;0x8;;;SY)");
}

TEST(LocalGroups, AreFoundAndMadeByName) {
  // Starts at a value other than root's 0, so the 0 below must come from the lookup.
  std::uint32_t gid = 99;
  ASSERT_EQ(LookupGroup(L"root", gid), status::kSuccess);
  EXPECT_EQ(gid, 0u);
  // These names are refused for their form: a well-formed name without a group gives kNoSuchUser
  // instead, as the next lookup shows.
  for (const wchar_t* bad : {L"", L"-x", L"a/b", L"a b", L"this-name-is-far-too-long-for-a-group"}) {
    EXPECT_EQ(LookupGroup(bad, gid), status::kInvalidParameter) << platform::text::ToUtf8(bad);
    EXPECT_EQ(CreateLocalGroup(bad, gid), status::kInvalidParameter);
  }
  // The process id keeps test runs at the same time from sharing a group.
  const std::wstring name = L"norvat" + std::to_wstring(::getpid());
  EXPECT_EQ(LookupGroup(name, gid), status::kNoSuchUser);
  if (::geteuid() != 0) {
    EXPECT_EQ(CreateLocalGroup(name, gid), status::kAccessDenied);
    GTEST_SKIP() << "creating a group needs root";
  }
  ASSERT_EQ(CreateLocalGroup(name, gid), status::kSuccess);
  std::uint32_t again = 0;
  // Creating a group that exists already succeeds and gives the id it has, so callers need not
  // look first.
  EXPECT_EQ(CreateLocalGroup(name, again), status::kSuccess);
  EXPECT_EQ(again, gid);
  EXPECT_EQ(LookupGroup(name, again), status::kSuccess);
  // Its members by the account database: by the group's list, whatever
  // groups a process of the account holds; root by its primary group.
  const auto member = [&](const std::wstring& group, std::uint32_t uid) {
    // Puts the status, or the answer with the group id found, into one string, so each case is a
    // single comparison and a failure shows which of them differed.
    std::uint32_t found = 99;
    bool is = false;
    const Status s = LookupGroupMember(group, uid, found, is);
    return s != status::kSuccess ? "status " + std::to_string(s) : is ? "member of " + std::to_string(found) : "not";
  };
  EXPECT_EQ(member(name, 65534), "not");
  // Changes the group's list in the account database only; the groups of running processes stay as
  // they were. The different answer on the next line therefore comes from the database.
  platform::testing::CommandOutput("gpasswd -a nobody " + platform::text::ToUtf8(name));
  EXPECT_EQ(member(name, 65534), "member of " + std::to_string(gid));
  EXPECT_EQ(member(L"root", 0), "member of 0");
  // Root gets no special treatment: outside its own groups it is no member.
  EXPECT_EQ(member(name, 0), "not");
  // A user id without an account is an error and not simply "not a member".
  EXPECT_EQ(member(name, 4000000000u), "status " + std::to_string(status::kNoSuchUser));
  platform::testing::CommandOutput("groupdel " + platform::text::ToUtf8(name));
  EXPECT_EQ(LookupGroup(name, again), status::kNoSuchUser);
  // With the group gone, the same status stands for the missing group, although the account still
  // exists.
  EXPECT_EQ(member(name, 65534), "status " + std::to_string(status::kNoSuchUser));
}

}  // namespace
