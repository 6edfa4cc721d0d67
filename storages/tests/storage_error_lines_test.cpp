// The errors of the application settings and policy storages name their
// source and the line of the operation: what the settings manager logs and
// support reads back.
#include <filesystem>
#include <functional>
#include <string>

#include "quenta/serialization/container.h"
#include "storages/settings_storages.h"
#include "storages/store_common.h"
#include "tarsk/settings/appsettingsholder.h"
#include "tarsk/settings/policyholder.h"
#include "store_test_util.h"

namespace {

namespace qs = Quenta::Serialization;
using Tarsk::Stg::AppSettingsStorage;
using Tarsk::Stg::PolicyStorage;

// A policy whose saving fails as a record that cannot be written would.
class UnsavablePolicy : public Tarsk::Settings::PolicyHolderBase {
 public:
  std::shared_ptr<PolicyHolderBase> Clone() const override { return std::make_shared<UnsavablePolicy>(*this); }
  // The same type that GetPolicy and RemovePolicy are called with below.
  std::int32_t GetPolicyType() const override { return 4; }
  // A plain runtime_error, neither of the product's own error types. The store has to turn it into
  // a ProductError that keeps this text as its description.
  void Save(qs::IContainer&) const override { throw std::runtime_error("record cannot be written"); }
  void Load(const qs::IContainer&) override {}
};

class StorageErrorLinesTest : public storages_test::DataFolderTest {
 protected:
  std::wstring AppFile() const { return Path("Settings/appset.cfg"); }
  std::wstring PolicyFile() const { return Path("Settings/policy.cfg"); }
};

// One operation and the error it must raise. The source and line are those recorded in the error
// by the storage code, so edits there that move an operation change the numbers expected here.
struct Case {
  const char* what;
  std::function<void()> run;
  bool storage_error;  // else ProductError
  const char* source;
  std::uint32_t line;
};

// The type of the caught error decides which checks apply, and storage_error confirms that it was
// the expected type. An operation that raises nothing fails the test too.
void Check(const Case& c) {
  SCOPED_TRACE(c.what);
  try {
    c.run();
    ADD_FAILURE() << "no error";
  } catch (const Tarsk::StorageError& e) {
    EXPECT_TRUE(c.storage_error);
    EXPECT_STREQ(e.record()->category(), "StorageError");
    EXPECT_EQ(e.subsystem(), 10u);
    EXPECT_STREQ(e.record()->file(), c.source);
    EXPECT_EQ(e.record()->line(), c.line);
    // SQLite's code, and the database error's text as the description.
    EXPECT_EQ(e.code(), 1u);
    // Only the start of the text is compared, since what follows differs with the statement that
    // failed.
    EXPECT_TRUE(e.record()->description().starts_with(
        "marl_error occured at extlib/quenta/include/quenta/opl/../marl/command("))
        << e.record()->description();
  } catch (const Tarsk::ProductError& e) {
    EXPECT_FALSE(c.storage_error);
    EXPECT_EQ(static_cast<std::int32_t>(e.code()), -1);
    EXPECT_STREQ(e.record()->file(), c.source);
    EXPECT_EQ(e.record()->line(), c.line);
    EXPECT_EQ(e.record()->description(), "record cannot be written");
  }
}

TEST_F(StorageErrorLinesTest, EachOperationNamesItsSourceAndLine) {
  // Files in which "settings" is a view: every statement on it fails.
  std::filesystem::create_directories(NarrowPath("Settings"));
  // The view takes the table's name but has a single column x, so the file opens normally and the
  // failure comes from the statements. The folder is made first because SQLite does not create
  // missing folders.
  storages_test::Exec(AppFile(), "create view settings as select 1 as x;");
  storages_test::Exec(PolicyFile(), "create view settings as select 1 as x;");
  // Ignores the requested type. The policy calls here fail before a loaded object could matter.
  PolicyStorage policies(PolicyFile(), [](std::int32_t) { return std::make_shared<UnsavablePolicy>(); });
  AppSettingsStorage settings(AppFile());
  const Tarsk::Settings::AppSettingsHolder<Tarsk::Settings::BLSettings> bl;
  // SetPolicy appears twice because it can fail in two ways. A policy that saves properly gets as
  // far as the database and ends in a StorageError. The unsavable one ends in a ProductError even
  // though the table is a view, so the record is serialized before any statement fails.
  const Case cases[] = {
      {"Create", [&] { policies.Create(false); }, true, "storages/policystg", 98},
      {"GetPolicy", [&] { policies.GetPolicy(4); }, true, "storages/policystg", 148},
      {"SetPolicy", [&] { policies.SetPolicy(Tarsk::Settings::PolicyHolder<Tarsk::Settings::BLPolicy>()); }, true,
       "storages/policystg", 166},
      {"SetPolicy of a record that cannot be written", [&] { policies.SetPolicy(UnsavablePolicy()); }, false,
       "storages/policystg", 170},
      {"RemovePolicy", [&] { policies.RemovePolicy(4); }, true, "storages/policystg", 187},
      {"GetSettings", [&] { settings.GetSettings(1); }, true, "storages/sstg", 137},
      {"SetSettings", [&] { settings.SetSettings(bl); }, true, "storages/sstg", 155},
  };
  for (const auto& c : cases) Check(c);
}

}  // namespace
