// A store operation that answers a failure with a value (false, nothing)
// instead of an error leaves the reason in the log: without it a damaged or
// unreadable store shows only as a missing task or a time that went back.
#include <filesystem>
#include <functional>
#include <string>

#include "platform/testing/log_capture.h"
#include "platform/text.h"
#include "storages/settings_storages.h"
#include "storages/taskmgr_data.h"
#include "storages/templstg.h"
#include "storages/tsstg.h"
#include "store_test_util.h"

namespace {

using storages_test::Exec;

class StoreFailureLogTest : public storages_test::DataFolderTest {
 protected:
  platform::testing::LogCapture log_;
};

TEST_F(StoreFailureLogTest, AValidityCheckThatCannotOpenItsFileSaysWhy) {
  // A folder where the file should be: SQLite cannot open it.
  const std::wstring path = Path("Settings/store.cfg");
  std::filesystem::create_directories(NarrowPath("Settings/store.cfg"));
  const std::string narrow = platform::text::ToUtf8(path);
  const struct {
    const char* where;
    std::function<bool()> valid;
  } cases[] = {
      {"TaskStorage::IsValid", [&] { return Tarsk::Stg::TaskStorage(path).IsValid(); }},
      {"TemplateStorage::IsValid", [&] { return Tarsk::Stg::TemplateStorage(path).IsValid(); }},
      {"AppSettingsStorage::IsValid", [&] { return Tarsk::Stg::AppSettingsStorage(path).IsValid(); }},
      {"PolicyStorage::IsValid", [&] { return Tarsk::Stg::PolicyStorage(path).IsValid(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    EXPECT_FALSE(c.valid());
    const std::string text = log_.Text();
    const auto at = text.find(std::string("storage ") + c.where + ": " + narrow + ": marl_error occured at ");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.find("Description: unable to open database file", at), std::string::npos) << text;
  }
}

TEST_F(StoreFailureLogTest, ATaskManagerWriteThatFailsSaysWhyAndTheCacheKeepsTheValue) {
  const std::wstring file = Path("Data/taskmgr.dat");
  Tarsk::BL::TaskManagerPersistentData store;
  ASSERT_TRUE(store.Open());
  Quenta::UUID task{};
  task.Data1 = 7;
  store.UpdateLastScheduledTime(task, 100);
  // Tables that no statement can write to.
  for (const char* table : {"SchedulingHistory", "ImpotantActionCompletion"}) {
    Exec(file, std::string("drop table ") + table + ";");
    Exec(file, std::string("create view ") + table + " as select 1 as x;");
  }
  const struct {
    const char* where;
    std::function<void()> run;
    std::function<void()> check;  // what the store answers after the failed write
  } cases[] = {
      {"TaskManagerPersistentData::UpdateLastScheduledTime", [&] { store.UpdateLastScheduledTime(task, 200); },
       [&] { EXPECT_EQ(store.GetLastScheduledTime(task), 200); }},
      {"TaskManagerPersistentData::RemoveSchedulingHistory", [&] { store.RemoveSchedulingHistory(task); },
       [&] { EXPECT_EQ(store.GetLastScheduledTime(task), 200); }},
      {"TaskManagerPersistentData::UpdateImportantActionCompletion",
       [&] {
         store.UpdateImportantActionCompletion(Tarsk::BL::FullScan, 300, {1, 2});
       },
       [&] { EXPECT_EQ(store.GetImportantActionCompletionTime(Tarsk::BL::FullScan), 300); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    c.run();
    c.check();
    const std::string text = log_.Text();
    const auto at =
        text.find(std::string("storage ") + c.where + ": " + platform::text::ToUtf8(file) + ": marl_error occured at ");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.find("because it is a view", at), std::string::npos) << text;
  }
}

}  // namespace
