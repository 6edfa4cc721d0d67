// The protection-level presets of the scan settings blocks and the level
// recognition of the blocks and of the traffic monitors.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "tarsk/settings/scan_settings.h"
#include "tarsk/settings/task_settings.h"

namespace Tarsk::Settings {
namespace {

using I32 = std::int32_t;
using U32 = std::uint32_t;

using Ref = std::variant<bool*, I32*, U32*>;
using Cell = std::optional<I32>;  // empty: neither set nor compared at that level

// One row of a preset table: the field and its value at levels 1, 2 and 3.
template <class Block>
struct Row {
  // Goes into SCOPED_TRACE, so a failed check in a table loop names its field.
  const char* name;
  // Returns a pointer into the block it is given, so one row serves several blocks. The pointer is
  // good only while that block lives, and the block must be non-const even when it is just read.
  std::function<Ref(Block&)> field;
  // Indexed with level - 1. An empty cell is not the same as 0: a 0 is written and compared, while
  // an empty cell means the field keeps whatever it held.
  Cell level[3];
};

// Widens whichever type the pointer has to int32, so a bool reads as 0 or 1 and can be compared
// with the integer cells of a table.
I32 Read(const Ref& r) {
  return std::visit([](auto* p) { return static_cast<I32>(*p); }, r);
}
// Casts back to the pointee type, so for a bool field any nonzero number becomes true.
void Write(const Ref& r, I32 v) {
  std::visit([&](auto* p) { *p = static_cast<std::remove_pointer_t<decltype(p)>>(v); }, r);
}
// A value that differs from `v` and is valid for the field's type.
I32 Other(const Ref& r, I32 v) { return std::holds_alternative<bool*>(r) ? !v : v + 11; }

// The explicit Ref return type turns the member's address into the variant. A field that is not a
// bool, int32 or uint32 therefore fails to compile here instead of being read wrongly.
#define PLAIN(f) [](ScanSettingsValues& b) -> Ref { return &b.f; }
// Action fields are records, so the row points at the ActionType inside them, and the rest of the
// record is not covered by the table.
#define PLAIN_ACTION(f) [](ScanSettingsValues& b) -> Ref { return &b.f.ActionType; }

// The expected presets of the plain block, shared by Scrambled and the tests that walk the
// columns. SizeLimit, for example, has empty cells at levels 1 and 2 and 8388608 at level 3, so
// the first two presets must leave it as it was. A new field that a preset sets needs a row here,
// or these loops will not notice it.
const std::vector<Row<ScanSettingsValues>>& PlainRows() {
  // Built on the first call and kept for the whole run, which makes the returned reference valid
  // in every test.
  static const std::vector<Row<ScanSettingsValues>> rows = {
      {"ScanType", PLAIN(ScanType), {2, 2, 3}},
      {"ScanSectors", PLAIN(ScanSectors), {1, 1, 1}},
      {"ScanStreams", PLAIN(ScanStreams), {1, 1, 1}},
      {"ScanArchived", PLAIN(ScanArchived), {0, 0, 0}},
      {"ScanSfxArchived", PLAIN(ScanSfxArchived), {1, 1, 0}},
      {"ScanMailBases", PLAIN(ScanMailBases), {0, 0, 0}},
      {"ScanPlainMail", PLAIN(ScanPlainMail), {0, 0, 0}},
      {"ScanPacked", PLAIN(ScanPacked), {1, 1, 1}},
      {"ScanOle", PLAIN(ScanOle), {1, 1, 0}},
      {"UseTimeLimit", PLAIN(UseTimeLimit), {1, 1, 1}},
      {"TimeLimit", PLAIN(TimeLimit), {60, 60, 60}},
      {"UseSizeLimit", PLAIN(UseSizeLimit), {0, 1, 1}},
      {"SizeLimit", PLAIN(SizeLimit), {{}, {}, 8388608}},
      {"InfectedFirstAction", PLAIN_ACTION(InfectedFirstAction), {1, 3, 1}},
      {"InfectedSecondAction", PLAIN_ACTION(InfectedSecondAction), {2, 3, 2}},
      {"SuspiciousFirstAction", PLAIN_ACTION(SuspiciousFirstAction), {5, 3, 5}},
      {"SuspiciousSecondAction", PLAIN_ACTION(SuspiciousSecondAction), {4, 3, 4}},
      {"UseAdvancedActions", PLAIN(UseAdvancedActions), {0, 0, 0}},
      {"UseExcludeMasks", PLAIN(UseExcludeMasks), {0, 0, 0}},
      {"UseExcludeThreats", PLAIN(UseExcludeThreats), {0, 0, 0}},
      {"ScanOnlyNewAndChangedFiles", PLAIN(ScanOnlyNewAndChangedFiles), {0, 1, 1}},
      {"ScanSfxArchivedMode", PLAIN(ScanSfxArchivedMode), {1, {}, {}}},
      {"ScanPackedMode", PLAIN(ScanPackedMode), {1, {}, {}}},
      {"ScanOleMode", PLAIN(ScanOleMode), {1, {}, {}}},
      // Never set or compared.
      {"UseVUdizovi", PLAIN(UseVUdizovi), {{}, {}, {}}},
      {"UseDAzizo", PLAIN(UseDAzizo), {{}, {}, {}}},
      {"ScanArchivedMode", PLAIN(ScanArchivedMode), {{}, {}, {}}},
      {"ScanMailBasesMode", PLAIN(ScanMailBasesMode), {{}, {}, {}}},
      {"ScanPlainMailMode", PLAIN(ScanPlainMailMode), {{}, {}, {}}},
      {"UseMicrosoftSignChecking", PLAIN(UseMicrosoftSignChecking), {{}, {}, {}}},
  };
  return rows;
}

// A block in which every row holds a value no preset sets.
ScanSettingsValues Scrambled() {
  ScanSettingsValues b;
  for (const auto& row : PlainRows()) {
    const Ref r = row.field(b);
    // 77 stands in no column, so a number that a preset fails to write shows up in the comparison.
    // A bool has no third value and takes the opposite of its default.
    Write(r, std::holds_alternative<bool*>(r) ? !Read(r) : 77);
  }
  // The mask list has no row, so it gets recognisable content here for the test that checks that
  // presets leave it alone.
  b.ExcludeMasks = {L"keep"};
  return b;
}

TEST(ProtectionLevelTest, PresetSetsExactlyItsColumnOnThePlainBlock) {
  for (I32 level : {1, 2, 3}) {
    SCOPED_TRACE(level);
    const ScanSettingsValues before = Scrambled();
    ScanSettingsValues b = before;
    ApplySecurityLevel(b, level);
    // A second copy is needed because the row accessors take a non-const block, while before stays
    // const for the comparison at the end.
    ScanSettingsValues orig = before;
    for (const auto& row : PlainRows()) {
      SCOPED_TRACE(row.name);
      const Cell cell = row.level[level - 1];
      // A filled cell is the expected value; an empty one expects the scrambled value to survive.
      // For SizeLimit that gives 77 at levels 1 and 2 and 8388608 at level 3.
      EXPECT_EQ(Read(row.field(b)), cell ? *cell : Read(row.field(orig)));
    }
    EXPECT_EQ(b.ExcludeMasks, before.ExcludeMasks);
    // Recognition must succeed although the fields with empty cells still hold scrambled values,
    // such as a SizeLimit of 77 at level 2.
    EXPECT_TRUE(MatchesSecurityLevel(b, level));
    EXPECT_EQ(GetSecurityLevel(b), level);
  }
}

// Every cell of a column takes part in the comparison, and nothing else.
TEST(ProtectionLevelTest, RecognitionComparesExactlyTheColumn) {
  for (I32 level : {1, 2, 3}) {
    for (const auto& row : PlainRows()) {
      SCOPED_TRACE(::testing::Message() << "level " << level << " " << row.name);
      // A fresh block for each row keeps the change to a single field, so a wrong answer can be
      // blamed on that field alone.
      ScanSettingsValues b;
      ApplySecurityLevel(b, level);
      const Ref r = row.field(b);
      Write(r, Other(r, Read(r)));
      // One changed field must break the match exactly when its cell is filled. SizeLimit plus 11
      // still matches at level 1, where the cell is empty, but not at level 3.
      EXPECT_EQ(MatchesSecurityLevel(b, level), !row.level[level - 1].has_value());
    }
  }
}

TEST(ProtectionLevelTest, RecognitionOfThePlainBlock) {
  struct Case {
    const char* label;
    I32 applied;  // 0: the default block
    std::function<void(ScanSettingsValues&)> change;
    // 4 is the answer when the block fits none of the three presets.
    I32 expected;
  };
  const Case cases[] = {
      {"default", 0, [](ScanSettingsValues&) {}, 2},
      {"level 1", 1, [](ScanSettingsValues&) {}, 1},
      {"level 3", 3, [](ScanSettingsValues&) {}, 3},
      {"level 2, archived mode changed", 2, [](ScanSettingsValues& b) { b.ScanArchivedMode = 1; }, 2},
      {"level 2, signature checking on", 2, [](ScanSettingsValues& b) { b.UseMicrosoftSignChecking = true; }, 2},
      {"level 2, sfx mode changed", 2, [](ScanSettingsValues& b) { b.ScanSfxArchivedMode = 1; }, 2},
      {"level 1, sfx mode changed", 1, [](ScanSettingsValues& b) { b.ScanSfxArchivedMode = 2; }, 4},
      {"level 2, masks and lists", 2,
       [](ScanSettingsValues& b) {
         // Neither list takes part in recognition, so filling both leaves level 2 in place. The
         // UseAdvancedActions switch has filled cells and does count.
         b.ScanExtensionMasks = {L"*.exe"};
         b.AdvancedActions.push_back(ScanSettingsValues::ActionsOnVerdict{});
       },
       2},
      {"level 2 without the size limit", 2, [](ScanSettingsValues& b) { b.UseSizeLimit = false; }, 4},
      {"level 3 with a smaller size limit", 3, [](ScanSettingsValues& b) { b.SizeLimit = 1024; }, 4},
      {"level 2 with any size limit", 2, [](ScanSettingsValues& b) { b.SizeLimit = 1; }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScanSettingsValues b;
    // The preset goes in before the change; in the other order it could overwrite the very field
    // the case is about.
    if (c.applied != 0) ApplySecurityLevel(b, c.applied);
    c.change(b);
    EXPECT_EQ(GetSecurityLevel(b), c.expected);
  }
}

TEST(ProtectionLevelTest, OtherLevelNumbersChangeAndMatchNothing) {
  for (I32 level : {0, 4, 5, -1}) {
    SCOPED_TRACE(level);
    // Starting from scrambled values makes a preset applied by mistake visible in the whole-block
    // comparison below.
    const ScanSettingsValues before = Scrambled();
    ScanSettingsValues b = before;
    ApplySecurityLevel(b, level);
    EXPECT_EQ(b, before);
    // The default block is recognised as level 2, yet it must not match a number without a preset.
    // That includes 4, which GetSecurityLevel can return but which has no column to compare with.
    EXPECT_FALSE(MatchesSecurityLevel(ScanSettingsValues{}, level));

    ScanSettings block;
    // 9 is not a ScanType value of any preset of this block, so a write to the field would break
    // the equality check.
    block.ScanType.value = 9;
    const ScanSettings blockBefore = block;
    ApplySecurityLevel(block, level);
    EXPECT_EQ(block, blockBefore);
  }
}

// Points at the value part alone; policyValue and locked stay outside the table and are checked
// separately.
#define FIELD(f) [](ScanSettings& b) -> Ref { return &b.f.value; }
#define FIELD_ACTION(f) [](ScanSettings& b) -> Ref { return &b.f.value.ActionType; }

TEST(ProtectionLevelTest, PresetSetsTheValuesOfTheSettingsFieldBlock) {
  // These presets differ from those of the plain block: ScanType is 1, 1, 2 here and 2, 2, 3
  // there, so the two tables cannot be merged. The mail modes have a filled cell only at level 1,
  // the one level that turns the mail switches on. The last four rows are empty throughout and
  // check that no preset touches those fields.
  const std::vector<Row<ScanSettings>> rows = {
      {"ScanObjects", FIELD(ScanObjects), {1, 1, 1}},
      {"ScanType", FIELD(ScanType), {1, 1, 2}},
      {"ScanSectors", FIELD(ScanSectors), {1, 1, 1}},
      {"ScanStreams", FIELD(ScanStreams), {1, 1, 1}},
      {"ScanArchived", FIELD(ScanArchived), {1, 1, 0}},
      {"ScanSfxArchived", FIELD(ScanSfxArchived), {1, 1, 1}},
      {"ScanMailBases", FIELD(ScanMailBases), {1, 0, 0}},
      {"ScanPlainMail", FIELD(ScanPlainMail), {1, 0, 0}},
      {"ScanPacked", FIELD(ScanPacked), {1, 1, 1}},
      {"ScanOle", FIELD(ScanOle), {1, 1, 1}},
      {"UseTimeLimit", FIELD(UseTimeLimit), {0, 0, 1}},
      {"TimeLimit", FIELD(TimeLimit), {{}, {}, 60}},
      {"UseSizeLimit", FIELD(UseSizeLimit), {0, 0, 1}},
      {"SizeLimit", FIELD(SizeLimit), {{}, {}, 8388608}},
      {"InfectedFirstAction", FIELD_ACTION(InfectedFirstAction), {1, 3, 1}},
      {"InfectedSecondAction", FIELD_ACTION(InfectedSecondAction), {2, 3, 2}},
      {"SuspiciousFirstAction", FIELD_ACTION(SuspiciousFirstAction), {5, 3, 5}},
      {"SuspiciousSecondAction", FIELD_ACTION(SuspiciousSecondAction), {4, 3, 4}},
      {"UseAdvancedActions", FIELD(UseAdvancedActions), {0, 0, 0}},
      {"UseExcludeMasks", FIELD(UseExcludeMasks), {0, 0, 0}},
      {"UseExcludeThreats", FIELD(UseExcludeThreats), {0, 0, 0}},
      {"ScanOnlyNewAndChangedFiles", FIELD(ScanOnlyNewAndChangedFiles), {0, 0, 1}},
      {"ScanArchivedMode", FIELD(ScanArchivedMode), {1, 1, {}}},
      {"ScanSfxArchivedMode", FIELD(ScanSfxArchivedMode), {1, 1, {}}},
      {"ScanPackedMode", FIELD(ScanPackedMode), {1, 1, {}}},
      {"ScanOleMode", FIELD(ScanOleMode), {1, 1, {}}},
      {"ScanMailBasesMode", FIELD(ScanMailBasesMode), {1, {}, {}}},
      {"ScanPlainMailMode", FIELD(ScanPlainMailMode), {1, {}, {}}},
      {"ScanHSMOptions ActionType", FIELD_ACTION(ScanHSMOptions), {1, 2, 3}},
      {"ScanSubfolders", FIELD(ScanSubfolders), {{}, {}, {}}},
      {"ScanSubfiles", FIELD(ScanSubfiles), {{}, {}, {}}},
      {"UseVUdizovi", FIELD(UseVUdizovi), {{}, {}, {}}},
      {"UseMicrosoftSignChecking", FIELD(UseMicrosoftSignChecking), {{}, {}, {}}},
  };
  for (I32 level : {1, 2, 3}) {
    SCOPED_TRACE(level);
    ScanSettings before;
    for (const auto& row : rows) {
      const Ref r = row.field(before);
      Write(r, std::holds_alternative<bool*>(r) ? !Read(r) : 77);
    }
    // Policy parts that the preset must leave alone.
    before.ScanType.policyValue = 5;
    // The policy values 5, 4 and 9 set around here appear in no cell of their rows, so a preset
    // that wrote to the policy part as well would be caught.
    before.ScanType.locked = true;
    before.InfectedFirstAction.policyValue.ActionType = 4;
    before.InfectedFirstAction.locked = true;
    before.ScanHSMOptions.policyValue.ActionType = 9;
    before.UseTimeLimit.locked = true;

    ScanSettings b = before;
    ApplySecurityLevel(b, level);
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      const Cell cell = row.level[level - 1];
      // Locked fields go through the same check: the preset still writes their value, and the lock
      // does not hold it back.
      EXPECT_EQ(Read(row.field(b)), cell ? *cell : Read(row.field(before)));
    }
    EXPECT_EQ(b.ScanType.policyValue, 5);
    EXPECT_TRUE(b.ScanType.locked);
    EXPECT_EQ(b.InfectedFirstAction.policyValue.ActionType, 4);
    EXPECT_TRUE(b.InfectedFirstAction.locked);
    EXPECT_EQ(b.ScanHSMOptions.policyValue.ActionType, 9);
    EXPECT_TRUE(b.UseTimeLimit.locked);
  }
}

TEST(ProtectionLevelTest, WebMonitorLevelFollowsEffectiveValues) {
  struct Case {
    const char* label;
    std::function<void(WebTrafficMonitorSettings&)> change;
    I32 expected;
  };
  const Case cases[] = {
      {"default", [](WebTrafficMonitorSettings&) {}, 2},
      {"no size limit", [](WebTrafficMonitorSettings& s) { s.UseSizeLimit.value = false; }, 1},
      {"scan type 3 alone", [](WebTrafficMonitorSettings& s) { s.Base.ScanType.value = 3; }, 4},
      {"scan type 3 and sfx off", [](WebTrafficMonitorSettings& s) {
         s.Base.ScanType.value = 3;
         s.Base.ScanSfxArchived.value = false;
       }, 4},
      {"level 3 in full", [](WebTrafficMonitorSettings& s) {
         // Level 3 needs all four of these changes from the default; the two cases above make one
         // or two of them and end at 4. The size limit keeps its default, which level 3 accepts.
         s.Base.ScanType.value = 3;
         s.Base.ScanSfxArchived.value = false;
         s.Base.ScanOle.value = false;
         s.ScanArchived.value = false;
       }, 3},
      {"level 3 with another size limit", [](WebTrafficMonitorSettings& s) {
         s.Base.ScanType.value = 3;
         s.Base.ScanSfxArchived.value = false;
         s.Base.ScanOle.value = false;
         s.ScanArchived.value = false;
         // Level 3 compares the size limit itself and not just its switch, so 100 spoils an
         // otherwise full match.
         s.SizeLimit.value = 100;
       }, 4},
      {"infected action 2", [](WebTrafficMonitorSettings& s) { s.InfectedAction.value.ActionType = 2; }, 4},
      {"infected action 2 locked at 1", [](WebTrafficMonitorSettings& s) {
         // The user's 2 would give 4, as in the case above. With the lock on, the policy's 1 is
         // used instead, and the settings count as level 2 again.
         s.InfectedAction.value.ActionType = 2;
         s.InfectedAction.policyValue.ActionType = 1;
         s.InfectedAction.locked = true;
       }, 2},
      {"value matches but policy does not", [](WebTrafficMonitorSettings& s) {
         // The reverse case: value still holds the matching default, but the locked policy value
         // of 30 is the one compared.
         s.Base.TimeLimit.policyValue = 30;
         s.Base.TimeLimit.locked = true;
       }, 4},
      {"advanced actions in use", [](WebTrafficMonitorSettings& s) { s.UseAdvancedActions.value = true; }, 4},
      {"plain mail scanned", [](WebTrafficMonitorSettings& s) { s.ScanPlainMail.value = true; }, 4},
      {"fields that never count", [](WebTrafficMonitorSettings& s) {
         s.EnableHttp.value = false;
         s.EnableFtp.value = false;
         s.Base.ScanExtensionMasks.value = {L"*.js"};
         s.EnableFinalByteScanningMode.value = false;
         s.Base.UseTrustedZoneSettings.value = false;
       }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WebTrafficMonitorSettings s;
    c.change(s);
    EXPECT_EQ(GetSecurityLevel(s), c.expected);
    // The custom level describes the lack of a match, so asking whether the settings match it
    // would be false; the check after the loop covers that.
    if (c.expected != kProtectionLevelCustom) {
      EXPECT_TRUE(MatchesSecurityLevel(s, c.expected));
    }
  }
  EXPECT_FALSE(MatchesSecurityLevel(WebTrafficMonitorSettings{}, 4));
}

TEST(ProtectionLevelTest, MailMonitorLevelFollowsEffectiveValues) {
  // Sets the four user values in the order infected first, infected second, suspicious first,
  // suspicious second. Policy values and locks are untouched, so the numbers count only while the
  // fields are unlocked.
  auto actions = [](MailTrafficMonitorSettings& s, I32 a, I32 b, I32 c, I32 d) {
    s.InfectedFirstAction.value.ActionType = a;
    s.InfectedSecondAction.value.ActionType = b;
    s.SuspiciousFirstAction.value.ActionType = c;
    s.SuspiciousSecondAction.value.ActionType = d;
  };
  struct Case {
    const char* label;
    std::function<void(MailTrafficMonitorSettings&)> change;
    I32 expected;
  };
  const Case cases[] = {
      {"default", [](MailTrafficMonitorSettings&) {}, 2},
      {"actions 1 2 5 4", [&](MailTrafficMonitorSettings& s) { actions(s, 1, 2, 5, 4); }, 1},
      {"actions 1 2 5 3", [&](MailTrafficMonitorSettings& s) { actions(s, 1, 2, 5, 3); }, 4},
      {"level 3", [&](MailTrafficMonitorSettings& s) {
         // Level 3 shares its actions with level 1, so the actions alone would give 1. The size
         // limit, scan type and the two switches below tell the levels apart.
         actions(s, 1, 2, 5, 4);
         s.UseSizeLimit.value = true;
         s.Base.ScanType.value = 3;
         s.Base.ScanSfxArchived.value = false;
         s.Base.ScanOle.value = false;
       }, 3},
      {"size limit on at level 2", [](MailTrafficMonitorSettings& s) { s.UseSizeLimit.value = true; }, 4},
      {"archives scanned", [](MailTrafficMonitorSettings& s) { s.ScanArchived.value = true; }, 4},
      {"locked actions of level 1", [](MailTrafficMonitorSettings& s) {
         for (auto* f : {&s.InfectedFirstAction, &s.InfectedSecondAction, &s.SuspiciousFirstAction,
                         &s.SuspiciousSecondAction}) {
           // Locking moves the comparison to the policy values, which are filled in next. The user
           // values stay at their level 2 defaults, yet the result is 1.
           f->locked = true;
         }
         s.InfectedFirstAction.policyValue.ActionType = 1;
         s.InfectedSecondAction.policyValue.ActionType = 2;
         s.SuspiciousFirstAction.policyValue.ActionType = 5;
         s.SuspiciousSecondAction.policyValue.ActionType = 4;
       }, 1},
      {"fields that never count", [](MailTrafficMonitorSettings& s) {
         s.EnableSmtp.value = false;
         s.ScanScope.value = 3;
         // Adds an entry to the list without touching the UseAdvancedActions switch, and the level
         // stays 2.
         s.AdvancedActions.value.push_back(MailTrafficMonitorSettings::ActionsOnVerdict{});
       }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MailTrafficMonitorSettings s;
    // Each case changes a newly built default object, so the expected level depends on that case's
    // changes alone.
    c.change(s);
    EXPECT_EQ(GetSecurityLevel(s), c.expected);
  }
}

}  // namespace
}  // namespace Tarsk::Settings
