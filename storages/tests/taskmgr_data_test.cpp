/*
 * Checks the task manager's store from two sides: through its own calls and by SQL run directly on
 * its file. A second store opened on the same path shows what was written to disk, because the
 * object that did the writing may answer from its cache. Many tests fill an output variable first,
 * so that a failed load can be seen to leave it alone. Apart from the tests of a missing or failed
 * open, each store is opened before it is used.
 */
#include "storages/taskmgr_data.h"

#include <ctime>
#include <filesystem>
#include <thread>

#include "store_test_util.h"

namespace {

using Tarsk::BL::TaskManagerPersistentData;
using storages_test::Exec;
using storages_test::QueryInt;
using storages_test::QueryTexts;
using storages_test::Tables;

// The number becomes the first group and the last byte is fixed, so Id(7) is written
// 00000007-0000-0000-0000-0000000000ab. The fixed byte also keeps every result different from the
// nil identifier.
Quenta::UUID Id(std::uint32_t n) {
  Quenta::UUID u{};
  u.Data1 = n;
  u.Data4[7] = 0xab;
  return u;
}

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Compared element by element with Tables(), which sorts by name, so a new table has to be entered
// at its sorted place. The spelling of the names is the one in the file; the SQL below relies on
// it too.
const std::vector<std::string> kAllTables = {"ActiveTaskInfo",   "ActiveTaskRestoreContext", "ActiveTaskRuntimeInfo",
                                             "ImpotantActionCompletion", "SchedulingHistory", "TaskHistoricalInfo"};

class TaskManagerStoreTest : public storages_test::DataFolderTest {
 protected:
  std::wstring File() const { return Path("Data/taskmgr.dat"); }
};

TEST_F(TaskManagerStoreTest, FirstOpenCreatesPrivateFileTablesAndActionRows) {
  // The two clock readings enclose the open, so a time stamped during it can be checked without
  // knowing the exact second.
  const std::int64_t before = Now();
  TaskManagerPersistentData store;  // path from the data folder
  ASSERT_TRUE(store.Open());
  const std::int64_t after = Now();
  EXPECT_EQ(storages_test::Mode(File()), 0600);
  EXPECT_EQ(storages_test::Mode(Path("Data")), 0700);
  EXPECT_EQ(Tables(File()), kAllTables);
  EXPECT_EQ(QueryInt(File(), "pragma page_size;"), 4096);
  EXPECT_EQ(QueryInt(File(), "select count(*) from ImpotantActionCompletion;"), 4);
  // A new file starts actions 1 and 2 at the time of the first open, and 3 and 4 at -1, "never
  // done". The getter has to agree with the row in both cases.
  for (int code : {1, 2}) {
    const auto t = QueryInt(File(), "select completion_time from ImpotantActionCompletion where action=" +
                                        std::to_string(code) + ";");
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    EXPECT_EQ(store.GetImportantActionCompletionTime(code), t);
  }
  for (int code : {3, 4}) {
    EXPECT_EQ(QueryInt(File(), "select completion_time from ImpotantActionCompletion where action=" +
                                   std::to_string(code) + ";"),
              -1);
    EXPECT_EQ(store.GetImportantActionCompletionTime(code), -1);
  }
  // Null and zero-length data both count as none here; the four starting rows may hold either.
  EXPECT_EQ(QueryInt(File(), "select count(*) from ImpotantActionCompletion where additional_data is not null "
                             "and length(additional_data) > 0;"),
            0);
}

TEST_F(TaskManagerStoreTest, SecondOpenKeepsStoredTimes) {
  {
    // The inner block destroys the first store before the second one opens, so the times read
    // below come from the file. They also show that a later open does not stamp actions 1 and 2
    // anew.
    TaskManagerPersistentData store(File());
    ASSERT_TRUE(store.Open());
    store.UpdateLastFullScanTime(100);
    store.UpdateLastBasesUpdateTime(200);
    store.UpdateLastCriticalAreasScanTime(300);
  }
  TaskManagerPersistentData again(File());
  ASSERT_TRUE(again.Open());
  EXPECT_EQ(again.GetImportantActionCompletionTime(1), 100);
  EXPECT_EQ(again.GetLastBasesUpdateTime(), 200);
  EXPECT_EQ(again.GetLastCriticalAreasScanTime(), 300);
  Tarsk::TaskRuntimeInfo info;
  // A mark: with no attempt recorded the call answers -1 and must not write to the caller's info.
  info.CompletePercent = 77;
  EXPECT_EQ(again.GetLastBasesUpdateAttemptTime(info), -1);
  EXPECT_EQ(info.CompletePercent, 77);
}

TEST_F(TaskManagerStoreTest, FileMissingSomeTablesIsRepairedKeepingRows) {
  // Each round drops its tables from the file that the round before repaired. Only the missing
  // tables may be made again: the time 55, kept in a table that is not dropped, has to survive the
  // open.
  const std::vector<std::vector<std::string>> dropped = {
      {"TaskHistoricalInfo"}, {"ActiveTaskInfo"}, {"ActiveTaskRuntimeInfo", "SchedulingHistory"}};
  for (const auto& drop : dropped) {
    {
      TaskManagerPersistentData store(File());
      ASSERT_TRUE(store.Open());
      store.UpdateLastFullScanTime(55);
    }
    for (const auto& t : drop) Exec(File(), "drop table " + t + ";");
    TaskManagerPersistentData store(File());
    EXPECT_TRUE(store.Open()) << drop[0];
    EXPECT_EQ(Tables(File()), kAllTables) << drop[0];
    EXPECT_EQ(store.GetImportantActionCompletionTime(1), 55) << drop[0];
    // Shows that the repaired file takes writes. In the third round a row for Id(1) is still there
    // from the second, so this save replaces it.
    EXPECT_TRUE(store.SaveActiveTaskInfo(Id(1), Tarsk::TaskPersistentInfo(Id(2), 8193, Tarsk::kTaskCategoryUser)));
  }
}

TEST_F(TaskManagerStoreTest, FileThatIsNoDatabaseFailsToOpenAndIsKept) {
  // An output file stream makes no directories, and the store has not been opened yet to make this
  // one.
  std::filesystem::create_directories(NarrowPath("Data"));
  // 5000 bytes without the header of an SQLite database. The open has to fail without clearing or
  // rebuilding the file, so the content is compared byte for byte afterwards.
  const std::string junk(5000, 'j');
  storages_test::WriteFile(File(), junk);
  TaskManagerPersistentData store(File());
  EXPECT_FALSE(store.Open());
  EXPECT_EQ(storages_test::ReadFile(File()), junk);
  // After a failed open the store acts as if it had never been opened: saves answer false and
  // times -1.
  EXPECT_FALSE(store.SaveActiveTaskInfo(Id(1), Tarsk::TaskPersistentInfo()));
  EXPECT_EQ(store.GetLastScheduledTime(Id(1)), -1);
}

TEST_F(TaskManagerStoreTest, OperationsBeforeOpenFail) {
  TaskManagerPersistentData store(File());
  Tarsk::TaskPersistentInfo info;
  TaskManagerPersistentData::ActiveTaskMap tasks;
  // Not empty on purpose: the failed load below must return false and leave this byte in place.
  std::vector<unsigned char> ctx{1};
  EXPECT_FALSE(store.SaveActiveTaskInfo(Id(1), info));
  EXPECT_FALSE(store.RemoveActiveTask(Id(1)));
  EXPECT_FALSE(store.LoadActiveTasks(tasks));
  EXPECT_FALSE(store.LoadActiveTaskRestoreContext(Id(1), ctx));
  EXPECT_EQ(ctx, std::vector<unsigned char>{1});
  EXPECT_EQ(store.GetLastScheduledTime(Id(1)), -1);
  EXPECT_EQ(store.GetImportantActionCompletionTime(1), -1);
  // Neither the constructor nor the refused calls may create the file; that is left to Open.
  EXPECT_FALSE(storages_test::Exists(File()));
}

TEST_F(TaskManagerStoreTest, ImportantActionsServeOnlyKnownCodesFromCache) {
  TaskManagerPersistentData store(File());
  ASSERT_TRUE(store.Open());
  // Code 5 is not among the four that a new file has rows for. The write reaches the table, as the
  // SQL shows with 123, but the getters go on answering -1 and leave the caller's data alone.
  store.UpdateImportantActionCompletion(5, 123, {9});
  EXPECT_EQ(store.GetImportantActionCompletionTime(5), -1);
  EXPECT_EQ(QueryInt(File(), "select completion_time from ImpotantActionCompletion where action=5;"), 123);
  std::vector<unsigned char> data{1, 2};
  EXPECT_EQ(store.GetImportantActionCompletion(5, data), -1);
  EXPECT_EQ(data, (std::vector<unsigned char>{1, 2}));
  store.UpdateImportantActionCompletion(3, 77, {4, 5, 6});
  EXPECT_EQ(store.GetImportantActionCompletion(3, data), 77);
  EXPECT_EQ(data, (std::vector<unsigned char>{4, 5, 6}));
  // The first store could answer for code 3 from its cache; a new one has to get the time and the
  // data from the file.
  TaskManagerPersistentData again(File());
  ASSERT_TRUE(again.Open());
  data.clear();
  EXPECT_EQ(again.GetImportantActionCompletion(3, data), 77);
  EXPECT_EQ(data, (std::vector<unsigned char>{4, 5, 6}));
}

// The last update attempt is kept as action 4, with the runtime info in that action's data. This
// is why the plain write to code 4 further down changes what GetLastBasesUpdateAttemptTime
// returns.
TEST_F(TaskManagerStoreTest, BasesUpdateAttemptKeepsRuntimeInfo) {
  TaskManagerPersistentData store(File());
  ASSERT_TRUE(store.Open());
  Tarsk::TaskRuntimeInfo attempt(Id(1), Id(2), Tarsk::kTaskStateFailed, Tarsk::kTaskStateRunning, 40, 1000, 2000);
  store.UpdateLastBasesUpdateAttemptTime(5000, attempt);
  TaskManagerPersistentData again(File());
  ASSERT_TRUE(again.Open());
  Tarsk::TaskRuntimeInfo read;
  EXPECT_EQ(again.GetLastBasesUpdateAttemptTime(read), 5000);
  EXPECT_EQ(read, attempt);
  // A time with empty data: the time comes back, the record stays as it was.
  again.UpdateImportantActionCompletion(4, 6000, {});
  Tarsk::TaskRuntimeInfo untouched;
  // With no data stored there is nothing to read the info from, so the 9 must remain although the
  // time 6000 is returned.
  untouched.CompletePercent = 9;
  EXPECT_EQ(again.GetLastBasesUpdateAttemptTime(untouched), 6000);
  EXPECT_EQ(untouched.CompletePercent, 9);
}

TEST_F(TaskManagerStoreTest, ScheduledTimesAreCachedAfterUpdateOrFoundRow) {
  TaskManagerPersistentData store(File());
  ASSERT_TRUE(store.Open());
  // A miss must not stick: the same identifier is updated next and then has to give 4242.
  EXPECT_EQ(store.GetLastScheduledTime(Id(7)), -1);
  store.UpdateLastScheduledTime(Id(7), 4242);
  EXPECT_EQ(QueryTexts(File(), "select ptid from SchedulingHistory;"),
            std::vector<std::string>{"00000007-0000-0000-0000-0000000000ab"});
  // Takes the row away without the store knowing, so that 4242 can only come from memory.
  Exec(File(), "delete from SchedulingHistory;");
  EXPECT_EQ(store.GetLastScheduledTime(Id(7)), 4242);  // from the cache
  store.UpdateLastScheduledTime(Id(8), 88);
  TaskManagerPersistentData again(File());
  ASSERT_TRUE(again.Open());
  EXPECT_EQ(again.GetLastScheduledTime(Id(8)), 88);  // read from the table
  // The read above has put 88 in the cache, so removal has to clear both the cached time and the
  // row; with only the row gone the next call would still give 88.
  again.RemoveSchedulingHistory(Id(8));
  EXPECT_EQ(again.GetLastScheduledTime(Id(8)), -1);
  EXPECT_EQ(QueryInt(File(), "select count(*) from SchedulingHistory;"), 0);
}

TEST_F(TaskManagerStoreTest, ActiveTasksReplaceLoadAndRemove) {
  TaskManagerPersistentData store(File());
  ASSERT_TRUE(store.Open());
  // Both infos are saved under the runtime identifier Id(1), where the second replaces the first;
  // Id(2) then adds a row of its own, which makes two rows and not three. The accented letter
  // checks that text beyond ASCII survives the file.
  Tarsk::TaskPersistentInfo first(Id(10), 8193, Tarsk::kTaskCategoryUser, L"first", L"a1", L"d1", 5);
  Tarsk::TaskPersistentInfo second(Id(10), 16385, Tarsk::kTaskCategorySystem, L"second \u00e9", L"a2", L"d2", 5);
  ASSERT_TRUE(store.SaveActiveTaskInfo(Id(1), first));
  ASSERT_TRUE(store.SaveActiveTaskInfo(Id(1), second));
  ASSERT_TRUE(store.SaveActiveTaskInfo(Id(2), first));
  EXPECT_EQ(QueryInt(File(), "select count(*) from ActiveTaskInfo;"), 2);

  Tarsk::TaskRuntimeInfo rt(Id(10), Id(1), Tarsk::kTaskStateRunning, Tarsk::kTaskStateStarting, 50, 100, 200);
  ASSERT_TRUE(store.SaveActiveTaskRuntimeInfo(rt, L"admin", 3));
  ASSERT_TRUE(store.SaveActiveTaskRestoreContext(Id(1), {1, 2, 3}));

  TaskManagerPersistentData again(File());
  ASSERT_TRUE(again.Open());
  // Read before the load because loading fills in the current time as creation time. The 5 given
  // when saving would fail the comparison below.
  const std::int64_t before = Now();
  TaskManagerPersistentData::ActiveTaskMap tasks;
  ASSERT_TRUE(again.LoadActiveTasks(tasks));
  ASSERT_EQ(tasks.size(), 2u);
  const auto& t1 = tasks.at(Id(1));
  EXPECT_EQ(t1.PersistentTaskId, Id(10));
  EXPECT_EQ(t1.Type, 16385);
  EXPECT_EQ(t1.Category, Tarsk::kTaskCategorySystem);
  EXPECT_EQ(t1.Name, L"second \u00e9");
  EXPECT_EQ(t1.Alias, L"a2");
  EXPECT_EQ(t1.Description, L"d2");
  EXPECT_GE(t1.CreationTime, before);  // the table keeps no creation time

  Tarsk::TaskRuntimeInfo read;
  std::wstring user;
  std::int32_t reason = 0;
  ASSERT_TRUE(again.LoadActiveTaskRuntimeInfo(Id(1), read, user, reason));
  // The persistent identifier Id(10) was given when saving but is not kept with the runtime info,
  // so it comes back nil; the runtime identifier is the key and does come back.
  EXPECT_TRUE(read.PersistentTaskId.IsNil());
  EXPECT_EQ(read.RuntimeTaskId, Id(1));
  EXPECT_EQ(read.CurrentState, Tarsk::kTaskStateRunning);
  EXPECT_EQ(read.PreviousState, Tarsk::kTaskStateStarting);
  EXPECT_EQ(read.CompletePercent, 50);
  EXPECT_EQ(read.StartTime, 100);
  EXPECT_EQ(read.EstimatedFinishTime, 200);
  EXPECT_EQ(user, L"admin");
  EXPECT_EQ(reason, 3);
  std::vector<unsigned char> ctx;
  ASSERT_TRUE(again.LoadActiveTaskRestoreContext(Id(1), ctx));
  EXPECT_EQ(ctx, (std::vector<unsigned char>{1, 2, 3}));

  ASSERT_TRUE(again.RemoveActiveTask(Id(1)));
  // One removal has to clear the task from all three tables, or a later load could find leftovers
  // of it. The filter keeps the row of Id(2), which stays, out of the count.
  for (const char* t : {"ActiveTaskInfo", "ActiveTaskRuntimeInfo", "ActiveTaskRestoreContext"}) {
    EXPECT_EQ(QueryInt(File(), std::string("select count(*) from ") + t +
                                   " where rtid='00000001-0000-0000-0000-0000000000ab';"),
              0)
        << t;
  }
  EXPECT_TRUE(again.RemoveActiveTask(Id(99)));  // nothing to remove
  read.CompletePercent = 1;
  // A load that finds no row answers false and must leave the outputs as they were.
  user = L"keep";
  EXPECT_FALSE(again.LoadActiveTaskRuntimeInfo(Id(1), read, user, reason));
  EXPECT_EQ(user, L"keep");
  ctx = {7};
  EXPECT_FALSE(again.LoadActiveTaskRestoreContext(Id(1), ctx));
  EXPECT_EQ(ctx, std::vector<unsigned char>{7});
}

TEST_F(TaskManagerStoreTest, UnreadableRowsAreSkippedNotFatal) {
  TaskManagerPersistentData store(File());
  ASSERT_TRUE(store.Open());
  ASSERT_TRUE(store.SaveActiveTaskInfo(Id(1), Tarsk::TaskPersistentInfo(Id(2), 8193, Tarsk::kTaskCategoryUser)));
  // Three rows that cannot become tasks: empty identifiers, a persistent identifier that is no
  // UUID, and text where a number belongs, which SQLite accepts. The load still succeeds and gives
  // only the good row of Id(1).
  Exec(File(), "insert into ActiveTaskInfo (rtid,ptid,category,type) values('', '', 2, 8193);");
  Exec(File(), "insert into ActiveTaskInfo (rtid,ptid,category,type) values('00000003-0000-0000-0000-0000000000ab', "
               "'not a uuid', 2, 8193);");
  // A value of another type: the row cannot be read at all.
  Exec(File(), "insert into ActiveTaskInfo (rtid,ptid,category,type) values('00000004-0000-0000-0000-0000000000ab', "
               "'00000004-0000-0000-0000-0000000000ab', 'system', 8193);");
  TaskManagerPersistentData::ActiveTaskMap tasks;
  ASSERT_TRUE(store.LoadActiveTasks(tasks));
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks.begin()->first, Id(1));

  Tarsk::TaskHistoricalInfo h(Id(5), Id(6), Tarsk::kTaskStateCompleted, 10, 20, 30, 100);
  ASSERT_TRUE(store.SaveTaskHistoricalInfo(h));
  // The same for the history: first a runtime identifier that is no UUID, then valid identifiers
  // with text as the start time. Only the entry of Id(5), saved through the store, is loaded.
  Exec(File(), "insert into TaskHistoricalInfo (PersistentTaskId, LastRuntimeTaskId) values('00000009-0000-0000-0000-"
               "0000000000ab', 'x');");
  Exec(File(), "insert into TaskHistoricalInfo (PersistentTaskId, LastRuntimeTaskId, LastStartTime) values("
               "'0000000a-0000-0000-0000-0000000000ab', '0000000a-0000-0000-0000-0000000000ab', 'yesterday');");
  TaskManagerPersistentData::HistoricalInfoMap infos;
  ASSERT_TRUE(store.LoadTaskHistoricalInfo(infos));
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos.at(Id(5)), h);
}

TEST_F(TaskManagerStoreTest, HistoricalInfoReplaceAndRemove) {
  TaskManagerPersistentData store(File());
  ASSERT_TRUE(store.Open());
  Tarsk::TaskHistoricalInfo a(Id(5), Id(6), Tarsk::kTaskStateCompleted, 10, 20, 30, 100);
  // Same persistent identifier as `a` but another runtime one. History is kept per persistent
  // task, so this replaces the entry and the count stays 1.
  Tarsk::TaskHistoricalInfo b(Id(5), Id(7), Tarsk::kTaskStateFailed, 11, 21, 30, 40);
  ASSERT_TRUE(store.SaveTaskHistoricalInfo(a));
  ASSERT_TRUE(store.SaveTaskHistoricalInfo(b));
  EXPECT_EQ(QueryInt(File(), "select count(*) from TaskHistoricalInfo;"), 1);
  TaskManagerPersistentData::HistoricalInfoMap infos;
  // Opens a second store on the file while the first is still open; this has to succeed and leave
  // the stored entry as it is.
  ASSERT_TRUE(TaskManagerPersistentData(File()).Open());
  ASSERT_TRUE(store.LoadTaskHistoricalInfo(infos));
  EXPECT_EQ(infos.at(Id(5)), b);
  ASSERT_TRUE(store.RemoveTaskHistoricalInfo(Id(5)));
  // The map still holds Id(5) from the load before. Finding it empty shows that a load replaces
  // the map's content and does not add to it.
  ASSERT_TRUE(store.LoadTaskHistoricalInfo(infos));
  EXPECT_TRUE(infos.empty());
}

TEST_F(TaskManagerStoreTest, FailedReplaceKeepsOldRow) {
  TaskManagerPersistentData store(File());
  ASSERT_TRUE(store.Open());
  ASSERT_TRUE(store.SaveActiveTaskRestoreContext(Id(1), {1}));
  // Makes each later insert into this table fail, so the save breaks off while replacing the row.
  // The old context {1} has to be there afterwards; a delete that outlived the failed insert would
  // lose it.
  Exec(File(), "create trigger refuse before insert on ActiveTaskRestoreContext begin select raise(abort, 'no'); end;");
  EXPECT_FALSE(store.SaveActiveTaskRestoreContext(Id(1), {2}));
  std::vector<unsigned char> ctx;
  ASSERT_TRUE(store.LoadActiveTaskRestoreContext(Id(1), ctx));
  EXPECT_EQ(ctx, std::vector<unsigned char>{1});
}

TEST_F(TaskManagerStoreTest, ThreadsSharingOneStoreLoseNoWrite) {
  TaskManagerPersistentData store(File());
  ASSERT_TRUE(store.Open());
  constexpr std::uint32_t kThreads = 6;
  constexpr std::uint32_t kEach = 15;
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([store, t]() mutable {  // copies share the store
      for (std::uint32_t i = 0; i < kEach; ++i) {
        // Gives each thread its own numbers: thread 0 uses 1 to 15, thread 1 uses 101 to 115. The
        // ranges stay apart as long as kEach is at most 100, so 6 * 15 = 90 rows are expected.
        const std::uint32_t n = t * 100 + i + 1;
        store.SaveActiveTaskInfo(Id(n), Tarsk::TaskPersistentInfo(Id(n), 8193, Tarsk::kTaskCategoryUser));
        store.UpdateLastScheduledTime(Id(n), n);
        // Unlike the two calls above, this one has all threads writing to the same row.
        store.UpdateLastFullScanTime(n);
      }
    });
  }
  for (auto& th : threads) th.join();
  TaskManagerPersistentData::ActiveTaskMap tasks;
  ASSERT_TRUE(store.LoadActiveTasks(tasks));
  EXPECT_EQ(tasks.size(), kThreads * kEach);
  EXPECT_EQ(QueryInt(File(), "select count(*) from SchedulingHistory;"), kThreads * kEach);
  // 101 is the first number of thread 1: written through a copy, read through the original object.
  EXPECT_EQ(store.GetLastScheduledTime(Id(101)), 101);
}

}  // namespace
