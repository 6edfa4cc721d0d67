/*
 * Exercises the policy store and the application settings store through real SQLite files, then
 * looks at the same files with direct SQL. Each store keeps one row per policy type or settings
 * section, with the record as a blob. Create has to run before rows can be read or written.
 * Several tests read through a second store object on the same path, so the answer must come from
 * the file. Most policy tests plug in a fake factory; the last fixture relies on the store's
 * default one and the real policy holders.
 */
#include "storages/settings_storages.h"

#include <filesystem>
#include <thread>

#include "quenta/serialization/container.h"
#include "storages/store_common.h"
#include "tarsk/settings/policyholder.h"
#include "store_test_util.h"

namespace {

namespace qs = Quenta::Serialization;
using Tarsk::Settings::AppSettingsHolder;
using Tarsk::Settings::BLSettings;
using Tarsk::Stg::AppSettingsStorage;
using Tarsk::Stg::PolicyStorage;
using storages_test::Exec;
using storages_test::QueryInt;

// A policy of its own, so the store is tested apart from the policy records.
class FakePolicy : public Tarsk::Settings::PolicyHolderBase {
 public:
  FakePolicy(std::int32_t type, std::int32_t value) : value_(value), type_(type) {}
  std::shared_ptr<PolicyHolderBase> Clone() const override { return std::make_shared<FakePolicy>(*this); }
  std::int32_t GetPolicyType() const override { return type_; }
  // Only the value goes into the blob. The type of a policy read back comes from the number handed
  // to the factory, so a round trip checks both routes.
  void Save(qs::IContainer& c) const override { c.Write(qs::Tag{1, L"Value"}, value_); }
  void Load(const qs::IContainer& c) override { c.Read(qs::Tag{1, L"Value"}, value_); }
  // Public so that tests can read it after casting down from the base class.
  std::int32_t value_;

 private:
  std::int32_t type_;
};

// Types up to 100 get an object with value 0, which loading then overwrites. Larger types throw
// code 501, which lets a test see how the store reports a factory failure.
PolicyStorage::Factory FakeFactory() {
  return [](std::int32_t type) -> Tarsk::Settings::PolicyHolderPtr {
    if (type > 100) throw Tarsk::ProductError(501, "unknown policy type", __FILE__, __LINE__);
    return std::make_shared<FakePolicy>(type, 0);
  };
}

class SettingsStoragesTest : public storages_test::DataFolderTest {
 protected:
  std::wstring AppFile() const { return Path("Settings/appset.cfg"); }
  std::wstring PolicyFile() const { return Path("Settings/policy.cfg"); }
};

// One IsValid call on a new store leaves the folder and file in place but answers false, because
// the table comes only with Create.
TEST_F(SettingsStoragesTest, PolicyFileCreatedOnceAndPrivate) {
  PolicyStorage s(PolicyFile(), FakeFactory());
  EXPECT_FALSE(s.IsValid());
  EXPECT_TRUE(storages_test::Exists(PolicyFile()));
  EXPECT_EQ(storages_test::Mode(Path("Settings")), 0700);
  s.Create(true);
  EXPECT_TRUE(s.IsValid());
  EXPECT_EQ(storages_test::Mode(PolicyFile()), 0600);
  // This row is written between the two Create calls, so the final count of 1 shows that the
  // second call neither dropped nor emptied the table.
  s.SetPolicy(FakePolicy(3, 33));
  s.Create(true);  // changes nothing
  EXPECT_EQ(QueryInt(PolicyFile(), "select count(*) from settings;"), 1);
}

TEST_F(SettingsStoragesTest, PolicyRowsReplaceReadAndRemove) {
  PolicyStorage s(PolicyFile(), FakeFactory());
  s.Create(true);
  EXPECT_EQ(s.GetPolicy(5), nullptr);
  s.SetPolicy(FakePolicy(5, 1));
  s.SetPolicy(FakePolicy(5, 2));
  s.SetPolicy(FakePolicy(6, 3));
  // Two writes for type 5 must leave one row. Type 6 is there to show that replacing or removing 5
  // leaves its neighbour alone.
  EXPECT_EQ(QueryInt(PolicyFile(), "select count(*) from settings where section=5;"), 1);
  auto p = PolicyStorage(PolicyFile(), FakeFactory()).GetPolicy(5);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetPolicyType(), 5);
  // The cast holds because FakeFactory makes nothing but FakePolicy. The value is 2, the later of
  // the two writes.
  EXPECT_EQ(static_cast<FakePolicy&>(*p).value_, 2);
  EXPECT_TRUE(s.RemovePolicy(5));
  EXPECT_FALSE(s.RemovePolicy(5));
  EXPECT_EQ(s.GetPolicy(5), nullptr);
  EXPECT_NE(s.GetPolicy(6), nullptr);
}

// A row that exists but cannot become a policy raises an error, whereas a missing row gives a null
// pointer.
TEST_F(SettingsStoragesTest, PolicyReadErrorsAreProductErrors) {
  PolicyStorage s(PolicyFile(), FakeFactory());
  s.Create(true);
  s.SetPolicy(FakePolicy(7, 1));
  struct Case {
    const char* what;
    std::string sql;
    std::int32_t type;
  } cases[] = {
      {"type the factory does not know", "insert into settings (section,data) values(200, x'00');", 200},
      {"damaged blob", "update settings set data=x'0102' where section=7;", 7},
      {"empty blob", "update settings set data=null where section=7;", 7},
  };
  // The cases share one file and run in order: the first adds its own row 200, the other two spoil
  // the blob of row 7 in turn.
  for (const auto& c : cases) {
    Exec(PolicyFile(), c.sql);
    try {
      s.GetPolicy(c.type);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const Tarsk::ProductError& e) {
      // Read as a signed number the code is -1 in all three cases, so the factory's own 501 does
      // not reach the caller as the code.
      EXPECT_EQ(static_cast<std::int32_t>(e.code()), -1) << c.what;
      EXPECT_EQ(e.record()->line(), 152u) << c.what;
      EXPECT_STREQ(e.record()->file(), "storages/policystg") << c.what;
    }
  }
}

TEST_F(SettingsStoragesTest, PolicyFailedWriteKeepsPreviousRow) {
  PolicyStorage s(PolicyFile(), FakeFactory());
  s.Create(true);
  s.SetPolicy(FakePolicy(4, 10));
  // The trigger fires on the insert, so if the store removed the old row first, that removal has
  // to be undone too. Value 10 must survive the failed write of 11.
  Exec(PolicyFile(), "create trigger refuse before insert on settings begin select raise(abort, 'no'); end;");
  EXPECT_THROW(s.SetPolicy(FakePolicy(4, 11)), Tarsk::StorageError);
  Exec(PolicyFile(), "drop trigger refuse;");
  EXPECT_EQ(static_cast<FakePolicy&>(*s.GetPolicy(4)).value_, 10);
}

// A missing table is an error for both reading and writing, unlike a missing row, which reads as
// null.
TEST_F(SettingsStoragesTest, AppSettingsMissingTableIsStorageError) {
  AppSettingsStorage s(AppFile());
  EXPECT_FALSE(s.IsValid());
  EXPECT_THROW(s.GetSettings(1), Tarsk::StorageError);
  EXPECT_THROW(s.SetSettings(AppSettingsHolder<BLSettings>()), Tarsk::StorageError);
}

TEST_F(SettingsStoragesTest, AppSettingsSectionWithoutRowIsInserted) {
  AppSettingsStorage s(AppFile());
  s.Create(true);
  EXPECT_TRUE(s.IsValid());
  EXPECT_EQ(s.GetSettings(1), nullptr);
  BLSettings bl;
  bl.CpuUsageThreshold.value = 77;
  bl.CpuUsageThreshold.locked = true;  // not part of the values form
  s.SetSettings(AppSettingsHolder<BLSettings>(bl));
  // The second save changes one more field and meets an existing row. The count of 1 shows it was
  // updated in place, and the values 77 and 9 show the whole record was stored.
  bl.SelfRecoveryAttempts.value = 9;
  s.SetSettings(AppSettingsHolder<BLSettings>(bl));
  EXPECT_EQ(QueryInt(AppFile(), "select count(*) from settings;"), 1);
  auto holder = AppSettingsStorage(AppFile()).GetSettings(1);
  ASSERT_NE(holder, nullptr);
  // This has to hold before the downcast below, which trusts the section type.
  ASSERT_EQ(holder->GetSectionType(), Tarsk::kBLSettingsSection);
  const auto& read = static_cast<AppSettingsHolder<BLSettings>&>(*holder).GetSettings();
  EXPECT_EQ(read.CpuUsageThreshold.value, 77);
  EXPECT_FALSE(read.CpuUsageThreshold.locked);
  EXPECT_EQ(read.SelfRecoveryAttempts.value, 9);
}

TEST_F(SettingsStoragesTest, AppSettingsUnknownSectionRow) {
  AppSettingsStorage s(AppFile());
  s.Create(true);
  s.SetSettings(AppSettingsHolder<BLSettings>());
  // The only row is renumbered, so its blob stays a well-formed record and the section number
  // alone causes the failure.
  Exec(AppFile(), "update settings set section=42;");
  try {
    s.GetSettings(42);
    FAIL() << "no error";
  } catch (const Tarsk::ProductError& e) {
    EXPECT_EQ(static_cast<std::int32_t>(e.code()), -1);
    EXPECT_EQ(e.record()->line(), 141u);
    EXPECT_STREQ(e.record()->file(), "storages/sstg");
  }
}

}  // namespace

namespace {

class PolicyModelStorageTest : public storages_test::DataFolderTest {};

TEST_F(PolicyModelStorageTest, PolicyHoldersOfTheSettingsModelRoundTrip) {
  const std::wstring file = Path("Settings/policy.cfg");
  PolicyStorage s(file);
  s.Create(true);
  for (std::int32_t type : {1, 2, 9, 13, 18}) {
    auto holder = Tarsk::Settings::CreatePolicyHolder(static_cast<std::uint32_t>(type));
    s.SetPolicy(*holder);
    // A fresh store without a factory argument must rebuild the right holder from the type number
    // alone.
    auto read = PolicyStorage(file).GetPolicy(type);
    ASSERT_NE(read, nullptr) << type;
    EXPECT_EQ(read->GetPolicyType(), type);
  }
  // Copies the good blob of type 1 to type 77, so the failure comes from the unknown type and not
  // from damaged data.
  storages_test::Exec(file, "insert into settings (section,data) select 77, data from settings where section=1;");
  try {
    s.GetPolicy(77);
    FAIL() << "no error";
  } catch (const Tarsk::ProductError& e) {
    EXPECT_EQ(static_cast<std::int32_t>(e.code()), -1);
    EXPECT_EQ(e.record()->line(), 152u);
  }
}

}  // namespace
