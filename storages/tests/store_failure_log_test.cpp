// A store operation that answers a failure with a value (false, nothing)
// instead of an error leaves the reason in the log: without it a damaged or
// unreadable store shows only as a missing task or a time that went back.
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

// A store file that its process may not open (mode 000, for a service that
// runs without root's leave to override file modes): the log gives the
// system's reason, not SQLite's "unable to open database file" alone.
TEST_F(StoreFailureLogTest, AStoreFileThatMayNotBeOpenedSaysWhy) {
  const std::wstring path = Path("Settings/store.cfg");
  const std::string narrow = platform::text::ToUtf8(path);
  std::filesystem::create_directories(std::filesystem::path(narrow).parent_path());
  std::ofstream(narrow).put('x');
  ASSERT_EQ(::chmod(narrow.c_str(), 0), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0) {
      __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct caps[2] = {};
      if (::syscall(SYS_capget, &hdr, caps) != 0) ::_exit(10);
      caps[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
      if (::syscall(SYS_capset, &hdr, caps) != 0) ::_exit(10);
    }
    if (Tarsk::Stg::TaskStorage(path).IsValid()) ::_exit(11);
    const std::string text = log_.Text();
    const auto at = text.find("storage TaskStorage::IsValid: " + narrow + ": marl_error occured at ");
    if (at == std::string::npos) ::_exit(12);
    ::_exit(text.find("unable to open database file: Permission denied", at) != std::string::npos ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no capabilities to give up, 11 opened, 12 nothing logged, 13 no reason";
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
