// A store held open: its operations work on the one connection the hold
// opened, one at a time, until the hold goes; then each opens the file again.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/file_opens.h"
#include "platform/text.h"
#include "storages/appdatastorage.h"
#include "storages/settings_storages.h"
#include "storages/store_common.h"
#include "storages/tsstg.h"
#include "store_test_util.h"
#include "tarsk/settings/app_settings.h"
#include "tarsk/settings/appsettingsholder.h"
#include "tarsk/settings/policyholder.h"
#include "tarsk/settings/task_settings.h"

namespace store_connection_test {
namespace {

namespace fs = std::filesystem;
using Tarsk::Storages::StoreHold;

// Only Data1 varies, so different numbers give different ids and the same number always gives the
// same one.
platform::Uuid Id(std::uint32_t n) {
  platform::Uuid u{};
  u.Data1 = n;
  u.Data2 = 0x5eed;
  return u;
}

// All tasks are alike except for their id, so a test can add as many as it needs and find each by
// its number.
void AddTask(Tarsk::Stg::TaskStorage& s, std::uint32_t n) {
  const Tarsk::TaskPersistentInfo info(Id(n), 8193, Tarsk::kTaskCategoryUser, L"Scan", L"alias", L"desc", 1700000000);
  s.AddTask(info, Tarsk::Settings::TaskSettingsHolder<Tarsk::Settings::OdsSettings>(), Tarsk::Settings::TaskSchedule(),
            Tarsk::TaskRunAsInfo());
}

// One store of each kind, behind the same few calls: the first record
// (written before the hold), a second one, and whether each reads back.
struct Store {
  std::function<StoreHold()> hold;
  std::function<void()> writeFirst;
  // Answers false when the store is there but the record is not.
  std::function<bool()> readFirst;  // raises when the file has no store
  std::function<void()> writeSecond;
  std::function<bool()> readSecond;
};

// A store is built by make for whatever path it is given, so the same kind serves both the working
// file and the one that cannot be opened.
struct Kind {
  const char* name;
  std::string file;
  std::function<Store(const std::wstring& path)> make;
};

std::vector<Kind> Kinds() {
  using namespace Tarsk;
  return {
      {"application settings", "Settings/appset.cfg",
       [](const std::wstring& path) {
         // The lambdas below each hold this shared pointer, so they work on one storage object and
         // keep it alive after make has returned. The hold and the operations must belong to the
         // same object for the test to mean anything.
         auto s = std::make_shared<Stg::AppSettingsStorage>(path);
         return Store{[s] { return s->Hold(); },
                      [s] {
                        // Creating the table is part of the first write, so every later step can
                        // count on it.
                        s->Create(true);
                        s->SetSettings(Settings::AppSettingsHolder<Settings::BLSettings>());
                      },
                      [s] { return s->GetSettings(1) != nullptr; },
                      [s] { s->SetSettings(Settings::AppSettingsHolder<Settings::QuarantineSettings>()); },
                      [s] { return s->GetSettings(2) != nullptr; }};
       }},
      {"policies", "Settings/policy.cfg",
       [](const std::wstring& path) {
         auto s = std::make_shared<Stg::PolicyStorage>(path);
         return Store{[s] { return s->Hold(); },
                      [s] {
                        s->Create(true);
                        s->SetPolicy(*Settings::CreatePolicyHolder(1));
                      },
                      [s] { return s->GetPolicy(1) != nullptr; },
                      [s] { s->SetPolicy(*Settings::CreatePolicyHolder(2)); },
                      [s] { return s->GetPolicy(2) != nullptr; }};
       }},
      {"tasks", "Settings/taskset.cfg",
       [](const std::wstring& path) {
         auto s = std::make_shared<Stg::TaskStorage>(path);
         return Store{[s] { return s->Hold(); },
                      [s] {
                        // Create comes first here as well, since a task can be added only once the
                        // tables exist.
                        s->Create(true);
                        AddTask(*s, 1);
                      },
                      [s] {
                        TaskPersistentInfo info;
                        return s->GetTaskInfo(Id(1), info);
                      },
                      [s] { AddTask(*s, 2); },
                      [s] {
                        TaskPersistentInfo info;
                        return s->GetTaskInfo(Id(2), info);
                      }};
       }},
      {"product data", "Data/product.dat",
       [](const std::wstring& path) {
         auto s = std::make_shared<Storages::AppDataStorage>(path);
         return Store{[s] { return s->Hold(); },
                      [s] {
                        s->Create(true);
                        s->SaveUsersAccessRights({1, 2, 3});
                      },
                      [s] {
                        std::vector<std::uint8_t> rights;
                        s->LoadUsersAccessRights(rights);
                        // Loading returns no verdict of its own, so the bytes are compared with
                        // those written.
                        return rights == std::vector<std::uint8_t>{1, 2, 3};
                      },
                      [s] { s->SaveCryptKeysPairForSettings({7}, {8}); },
                      [s] {
                        std::vector<std::uint8_t> a, b;
                        s->LoadCryptKeysPairForSettings(a, b);
                        // The two keys are saved in one call, and both must come back in their own
                        // place: 7 first, then 8.
                        return a == std::vector<std::uint8_t>{7} && b == std::vector<std::uint8_t>{8};
                      }};
       }},
  };
}

class StoreConnectionTest : public storages_test::DataFolderTest {};

TEST_F(StoreConnectionTest, AHeldStoreOpensItsFileOnceUntilTheHoldGoes) {
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    const std::wstring path = Path(kind.file);
    Store store = kind.make(path);
    // Done before counting starts, so the opens needed to create and fill the file are not
    // included.
    store.writeFirst();
    const fs::path file = platform::text::ToUtf8(path);
    platform::testing::FileOpens folder(file.parent_path());
    // Counts only opens of the store's own file name, leaving out other files SQLite may put
    // beside it.
    auto opens = [&] { return folder.Count(file.filename().string()); };

    StoreHold hold = store.hold();
    ASSERT_TRUE(hold.Holds());
    EXPECT_EQ(opens(), 1);
    // The refused hold is a temporary and is gone at the end of this statement. The steps that
    // follow still expect a count of 1, so its end must not close the connection of the first
    // hold.
    EXPECT_FALSE(store.hold().Holds()) << "one hold at a time; an empty one releases nothing";
    // The order matters, as the last step reads the record that the one before it wrote.
    const std::vector<std::pair<const char*, std::function<void()>>> held = {
        {"read", [&] { EXPECT_TRUE(store.readFirst()); }},
        {"write", [&] { store.writeSecond(); }},
        {"read what was written", [&] { EXPECT_TRUE(store.readSecond()); }},
    };
    for (const auto& [what, step] : held) {
      step();
      EXPECT_EQ(opens(), 1) << what << " opened the file: it is held open";
    }

    hold.Release();
    EXPECT_FALSE(hold.Holds());
    // The hold itself accounts for the first open, so the first read after the release brings the
    // count to 2 and the second to 3.
    for (int n = 2; n <= 3; ++n) {
      EXPECT_TRUE(store.readFirst());
      EXPECT_EQ(opens(), n) << "each operation opens the file again";
    }
  }
}

TEST_F(StoreConnectionTest, AFileThatDoesNotOpenGivesAnEmptyHold) {
  // A regular file in the place of a folder makes the path impossible to open, even for root,
  // which a file mode would not stop.
  storages_test::WriteFile(Path("not-a-folder"), "x");
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    Store store = kind.make(Path("not-a-folder/" + kind.file));
    // Hold reports the failure as an empty hold and does not throw. The error appears when an
    // operation is tried.
    EXPECT_FALSE(store.hold().Holds());
    EXPECT_ANY_THROW(store.readFirst()) << "the operation meets the failure itself";
  }
}

TEST_F(StoreConnectionTest, OperationsOfSeveralThreadsOnAHeldStoreRunOneAtATime) {
  // Each addition is a write transaction: on one shared connection, two at
  // once would nest, and fail.
  Tarsk::Stg::TaskStorage store(Path("Settings/taskset.cfg"));
  store.Create(true);
  StoreHold hold = store.Hold();
  ASSERT_TRUE(hold.Holds());
  // 4 threads with 25 tasks each make 100 additions.
  constexpr std::uint32_t kThreads = 4, kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the thread
    // runs. The rest is shared by reference, which is sound because the threads are joined before
    // those locals go.
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < kEach; ++i) {
        try {
          // Each thread has its own range of ids: thread 0 adds 1 to 25 and thread 3 adds 76 to
          // 100, so no addition can fail as a duplicate.
          AddTask(store, 1 + t * kEach + i);
          Tarsk::TaskPersistentInfo info;
          if (!store.GetTaskInfo(Id(1 + t * kEach + i), info)) ++failures;
        } catch (const std::exception&) {
          // Caught inside the thread, since an exception leaving a thread function would end the
          // whole test program.
          ++failures;
        }
      }
    });
  }
  // All threads must be finished before the failure count and the number of tasks are final.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  auto all = [](const Tarsk::TaskPersistentInfo&) { return true; };
  // Counts the stored tasks while the hold is still in place. All 100 must be there, so an
  // addition that was lost without an error would show here.
  EXPECT_EQ(store.FindTasks(all)->size(), kThreads * kEach);
}

}  // namespace
}  // namespace store_connection_test
