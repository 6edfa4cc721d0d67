// The settings field, the deep-copied record list and the generic archive
// machinery, on small records of the test's own.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "quenta/serialization/stldtree.h"
#include "tarsk/settings/archive.h"

namespace Tarsk::Settings {
namespace {

namespace QS = Quenta::Serialization;

// Both defaults are non-zero, so a policy value reset to the record's defaults can be told apart
// from one that was merely zeroed.
struct Entry {
  std::int32_t Kind = 7;
  std::wstring Text = L"entry";
  bool operator==(const Entry&) const = default;
};

// One member per storage shape: scalar, text, record and list fields with a policy part, a plain
// vector without one, and a member that exists only from a later minor version.
struct Sample {
  SettingField<bool> Flag{true};
  SettingField<std::uint32_t> Size{50};
  SettingField<std::wstring> Path{std::wstring(L"%NORVAHALDEAPPDATA%\\X\\")};
  SettingField<Entry> Block{};
  SettingField<RecordList<Entry>> Entries{};
  std::vector<std::wstring> Masks;
  SettingField<std::uint16_t> Added{9};  // from minor 1 on
  bool operator==(const Sample&) const = default;
};

}  // namespace

template <>
struct RecordSchema<Entry> {
  // After the version come a label and two numbers that IncompatibleVersionError reports: the
  // first when the stored major is newer than this one, the second when it is older.
  static constexpr RecordVersion kVersion{1, 0, "test/entry", 10, 11};
  static constexpr auto kFields = std::tuple{Field(1, L"Kind", &Entry::Kind), Field(2, L"Text", &Entry::Text)};
};

template <>
struct RecordSchema<Sample> {
  static constexpr RecordVersion kVersion{2, 1, "test/sample", 20, 21};
  // The last argument of Added is the minor version that introduced it. The other fields belong to
  // every 2.x record.
  static constexpr auto kFields = std::tuple{
      Field(1, L"Flag", &Sample::Flag),     Field(2, L"Size", &Sample::Size),
      Field(3, L"Path", &Sample::Path),     Field(4, L"Block", &Sample::Block),
      Field(5, L"Entries", &Sample::Entries), Field(6, L"Masks", &Sample::Masks),
      Field(7, L"Added", &Sample::Added, 1),
  };
};

namespace {

// Id and name repeat the schema entries above, so the tests can reach into a container that
// SaveRecord wrote. They have to change together with the schema.
constexpr QS::Tag kFlag{1, L"Flag"};
constexpr QS::Tag kEntries{5, L"Entries"};

// A sample whose fields differ from a fresh Sample in value, policy or lock. Loading it shows what
// survives, and loading into it shows what gets reset.
Sample Locked() {
  Sample s;
  s.Flag = {true};
  s.Flag.policyValue = false;
  s.Flag.locked = true;
  s.Size.value = 77;
  s.Size.policyValue = 88;
  s.Size.locked = true;
  s.Path.policyValue = L"policy path";
  s.Path.locked = true;
  s.Block.value.Kind = 1;
  s.Block.policyValue.Kind = 2;
  s.Block.policyValue.Text = L"imposed";
  s.Block.locked = true;
  s.Entries.value.push_back(Entry{3, L"a"});
  s.Entries.value.push_back(Entry{4, L"b"});
  s.Entries.policyValue.push_back(Entry{5, L"c"});
  s.Entries.locked = true;
  s.Masks = {L"*.tmp", L"*.log"};
  s.Added.value = 12;
  return s;
}

TEST(SettingFieldTest, EffectiveValueFollowsTheLock) {
  // The policy value counts only while the lock is set: with value true and policy false the
  // result stays true until locked turns it to false.
  SettingField<bool> f{true};
  EXPECT_TRUE(f.Effective());
  f.policyValue = false;
  EXPECT_TRUE(f.Effective());
  f.locked = true;
  EXPECT_FALSE(f.Effective());
}

TEST(SettingFieldTest, RecordListCopiesAreDeep) {
  RecordList<Entry> a;
  a.push_back(Entry{1, L"one"});
  RecordList<Entry> b = a;
  ASSERT_EQ(b.size(), 1u);
  // Entries are held by pointer, so a copy has to allocate its own. Shared entries would let the
  // edit of b below change a as well.
  EXPECT_NE(a[0].get(), b[0].get());
  b[0]->Text = L"changed";
  EXPECT_EQ(a[0]->Text, L"one");
  EXPECT_FALSE(a == b);
  RecordList<Entry> c;
  c = a;
  // Equality compares the entries and not their addresses: c equals a although the next check
  // finds different pointers. Copy assignment is exercised here, copy construction above.
  EXPECT_TRUE(c == a);
  EXPECT_NE(c[0].get(), a[0].get());
}

TEST(ArchiveTest, FullFormFieldIsThreeSlots) {
  auto c = QS::StlDTree::CreateContainer();
  SettingField<bool> f{true};
  f.policyValue = false;
  f.locked = true;
  SaveField(*c, kFlag, f);
  auto a = std::as_const(*c).GetArray(kFlag);
  ASSERT_EQ(a->Size(), 3u);
  // Each variable starts as the opposite of the expected slot, so a read that stores nothing fails
  // the test. The slot order is value, policy value, lock.
  bool v0 = false, v1 = true, v2 = false;
  a->Get(0, v0);
  a->Get(1, v1);
  a->Get(2, v2);
  EXPECT_TRUE(v0);
  EXPECT_FALSE(v1);
  EXPECT_TRUE(v2);

  SettingField<bool> back;
  LoadField(*c, kFlag, back);
  EXPECT_EQ(back, f);
}

TEST(ArchiveTest, ValuesFormFieldIsTheValueAndReadingDropsThePolicy) {
  auto c = QS::StlDTree::CreateContainer();
  SettingField<bool> f{true};
  f.policyValue = false;
  f.locked = true;
  SaveValue(*c, kFlag, f);
  bool stored = false;
  c->Read(kFlag, stored);
  EXPECT_TRUE(stored);

  // The target begins locked with a policy of its own. The values form holds neither, so loading
  // has to clear both instead of leaving them, or Effective would go on returning the old policy.
  SettingField<bool> target{false};
  target.policyValue = true;
  target.locked = true;
  LoadValue(*c, kFlag, target);
  EXPECT_EQ(target, (SettingField<bool>{true}));
}

TEST(ArchiveTest, RoundTripsKeepOrDropPolicyByForm) {
  const Sample s = Locked();
  for (Form form : {Form::kFull, Form::kValues}) {
    SCOPED_TRACE(form == Form::kFull ? "full" : "values");
    auto c = QS::StlDTree::CreateContainer();
    SaveRecord(s, *c, form);
    // Through the stored binary form, as the stores and the control interface do.
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(c->GetBinary(bytes, false));
    auto loaded = QS::StlDTree::CreateContainer(bytes);
    Sample back = Locked();  // a target carrying policy already
    LoadRecord(back, *loaded, form);
    if (form == Form::kFull) {
      EXPECT_EQ(back, s);
    } else {
      // These expectations are fields built from the value alone. Size was 77 with a locked policy
      // of 88, and only the 77 comes through.
      EXPECT_EQ(back.Flag, SettingField<bool>{true});
      EXPECT_EQ(back.Size, SettingField<std::uint32_t>{77});
      EXPECT_EQ(back.Path, SettingField<std::wstring>{std::wstring(L"%NORVAHALDEAPPDATA%\\X\\")});
      // A record-valued field gets the record's defaults as policy value, not zeros.
      EXPECT_EQ(back.Block.policyValue, Entry{});
      EXPECT_EQ(back.Block.value.Kind, 1);
      EXPECT_FALSE(back.Block.locked);
      EXPECT_EQ(back.Entries.value, s.Entries.value);
      EXPECT_TRUE(back.Entries.policyValue.empty());
      EXPECT_FALSE(back.Entries.locked);
      EXPECT_EQ(back.Masks, s.Masks);
    }
  }
}

TEST(ArchiveTest, EmptyListIsAnArrayOfNoSlots) {
  Sample s;
  auto c = QS::StlDTree::CreateContainer();
  SaveRecord(s, *c, Form::kValues);
  // In the values form the list is the array itself, so its size counts entries. In the full form
  // the same tag holds the three slots.
  EXPECT_EQ(std::as_const(*c).GetArray(kEntries)->Size(), 0u);
  // Starts with two entries, so an empty result shows that the stored empty array replaced the
  // list.
  Sample back = Locked();
  LoadRecord(back, *c, Form::kValues);
  EXPECT_TRUE(back.Entries.value.empty());
}

TEST(ArchiveTest, ListWithABadEntryLeavesThePreviousList) {
  Sample s;
  for (int i = 0; i < 4; ++i) s.Entries.value.push_back(Entry{i, L"x"});
  auto c = QS::StlDTree::CreateContainer();
  SaveRecord(s, *c, Form::kValues);
  // The third entry claims a major version the reader does not know.
  QS::WriteVersion(*c->GetArray(kEntries)->GetContainer(2), QS::kVersionTag, 2, 0);

  Sample target;
  // Entries 0 and 1 are readable before entry 2 throws. The list must therefore be complete before
  // it replaces the target's, otherwise this entry would be lost to a partial result.
  target.Entries.value.push_back(Entry{99, L"kept"});
  const auto before = target.Entries;
  try {
    LoadRecord(target, *c, Form::kValues);
    FAIL() << "expected IncompatibleVersionError";
  } catch (const QS::IncompatibleVersionError& e) {
    EXPECT_STREQ(e.record()->file(), "test/entry");
    // 10 is the first number of Entry's version, because the stored major 2 is newer than the
    // known 1.
    EXPECT_EQ(e.record()->line(), 10u);
  }
  EXPECT_EQ(target.Entries, before);
}

TEST(ArchiveTest, OlderMinorKeepsNewerMembersAndOtherMajorsAreRefused) {
  const Sample s = Locked();
  struct Case {
    std::uint16_t major, minor;
    bool ok;
    std::uint32_t line;
  };
  const Case cases[] = {
      {2, 0, true, 0}, {2, 1, true, 0}, {2, 7, true, 0}, {3, 0, false, 20}, {1, 1, false, 21}, {0, 0, false, 21},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.major << "." << k.minor);
    auto c = QS::StlDTree::CreateContainer();
    SaveRecord(s, *c, Form::kFull);
    // Only the header is rewritten, and the key of Added stays in the container. For 2.0 it is
    // thus the minor number, not a missing key, that leaves Added at its default 9 instead of 12.
    QS::WriteVersion(*c, QS::kVersionTag, k.major, k.minor);
    Sample target;
    if (k.ok) {
      LoadRecord(target, *c, Form::kFull);
      EXPECT_EQ(target.Added.value, k.minor >= 1 ? 12 : 9);
      EXPECT_EQ(target.Size, s.Size);
    } else {
      try {
        LoadRecord(target, *c, Form::kFull);
        FAIL() << "expected IncompatibleVersionError";
      } catch (const QS::IncompatibleVersionError& e) {
        EXPECT_STREQ(e.record()->file(), "test/sample");
        EXPECT_EQ(e.record()->line(), k.line);
      }
      // A refused version leaves the record untouched, so the header has to be checked before any
      // field is assigned.
      EXPECT_EQ(target, Sample{});
    }
  }
}

TEST(ArchiveTest, FieldOfTheWrongShapeRaisesTheContainerError) {
  auto c = QS::StlDTree::CreateContainer();
  SaveRecord(Sample{}, *c, Form::kValues);
  Sample target;
  // A values-form container is not a full-form one: the field is no array.
  EXPECT_THROW(LoadRecord(target, *c, Form::kFull), QS::ContainerElementAccessError);
  auto full = QS::StlDTree::CreateContainer();
  SaveRecord(Sample{}, *full, Form::kFull);
  // The opposite mismatch: the values form expects a plain value where the full form stored an
  // array.
  EXPECT_THROW(LoadRecord(target, *full, Form::kValues), QS::ContainerElementAccessError);
}

TEST(ArchiveTest, MalformedFieldArraysRaiseTheArrayError) {
  struct Case {
    const char* label;
    std::function<void(QS::IContainer&)> write;
    int reason;
  };
  const Case cases[] = {
      {"two slots only",
       [](QS::IContainer& c) {
         // Slots 0 and 1 are fine, and reading the lock at index 2 fails because there is no such
         // slot.
         auto a = c.CreateArray(kFlag, 2);
         a->Set(0, true);
         a->Set(1, false);
       },
       QS::reason::kNotFound},
      {"lock of another type",
       [](QS::IContainer& c) {
         auto a = c.CreateArray(kFlag, 3);
         a->Set(0, true);
         a->Set(1, false);
         // The slot type must match exactly: an 8-bit 1 is not converted to a true lock.
         a->Set(2, std::uint8_t{1});
       },
       QS::reason::kInvalidType},
      {"value of another type",
       [](QS::IContainer& c) {
         auto a = c.CreateArray(kFlag, 3);
         a->Set(0, std::wstring(L"yes"));
         a->Set(1, false);
         a->Set(2, false);
       },
       QS::reason::kInvalidType},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    auto c = QS::StlDTree::CreateContainer();
    k.write(*c);
    SettingField<bool> f{true};
    // Locked up front, so that a field reset or half assigned by the failed read would differ from
    // the saved copy.
    f.locked = true;
    const auto before = f;
    try {
      LoadField(*c, kFlag, f);
      // Unlike FAIL, ADD_FAILURE does not return, so the comparison below and the remaining cases
      // still run.
      ADD_FAILURE() << "expected ArrayElementAccessError";
    } catch (const QS::ArrayElementAccessError& e) {
      EXPECT_EQ(e.reason(), k.reason);
    }
    EXPECT_EQ(f, before);  // a failed field read changes nothing of the field
  }
}

}  // namespace
}  // namespace Tarsk::Settings
