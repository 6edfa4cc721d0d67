/*
 * Checks the store that keeps a task in four tables, info, settings, schedule and runas, joined by
 * the task's identifier. Tests add a task through the store, read or change its parts, and use SQL
 * to count rows or to bring about states that the store's own calls do not produce, such as a
 * missing row or damaged data. Two answers to failure are told apart: false for a task that is not
 * there, and an exception for data that cannot be read or a request that cannot be met.
 */
#include <ctime>
#include <optional>

#include "storages/store_common.h"
#include "storages/tsstg.h"
#include "store_test_util.h"
#include "tarsk/settings/task_settings.h"

namespace tsstg_test {
namespace {

using Tarsk::TaskPersistentInfo;
using Tarsk::Settings::OdsSettings;
using Tarsk::Settings::TaskSettingsHolder;
using Tarsk::Stg::TaskStorage;
using storages_test::Exec;
using storages_test::QueryInt;
using storages_test::QueryTexts;

// Id(1) is stored as 00000001-abcd-0000-0000-000000000000. The letters show that identifiers are
// written in lower case, which the SQL conditions below rely on.
platform::Uuid Id(std::uint32_t n) {
  platform::Uuid u{};
  u.Data1 = n;
  u.Data2 = 0xABCD;
  return u;
}

// The creation time is fixed, so two infos made with the same arguments compare equal and a stored
// one can be checked as a whole.
TaskPersistentInfo Info(std::uint32_t n, const wchar_t* name = L"Scan") {
  return TaskPersistentInfo(Id(n), 8193, Tarsk::kTaskCategoryUser, name, L"alias", L"desc", 1700000000);
}

TaskSettingsHolder<OdsSettings> Ods(std::int32_t level) {
  OdsSettings s;
  s.HeuristicAnalyzerLevel.value = level;
  return TaskSettingsHolder<OdsSettings>(s);
}

Tarsk::TaskRunAsInfo RunAs(const wchar_t* login) {
  Tarsk::TaskRunAsInfo r;
  r.Enable = true;
  r.ImpersonationLogin = login;
  r.ImpersonationPassword = {0xde, 0xad};
  return r;
}

std::int32_t Code(const Quenta::Error& e) { return static_cast<std::int32_t>(e.code()); }

class TaskStorageTest : public storages_test::DataFolderTest {
 protected:
  std::wstring File() const { return Path("Settings/taskset.cfg"); }
  // The store, its file made.
  TaskStorage& Created() {
    // Replaces a store made earlier in the same test; a reference returned before that is then no
    // longer valid.
    store_.emplace(File());
    store_->Create(true);
    return *store_;
  }
  Tarsk::Settings::TaskSchedule Schedule(std::uint32_t start) {
    Tarsk::Settings::TaskSchedule sc;
    sc.Enable = true;
    sc.Frequency = 3;
    sc.StartTime = start;
    return sc;
  }

  std::optional<TaskStorage> store_;
};

TEST_F(TaskStorageTest, ValidOnlyWithAllFourTables) {
  TaskStorage s(File());
  EXPECT_FALSE(s.IsValid());
  // The file is already there although the store is not valid: validity depends on the tables, not
  // on the file.
  EXPECT_TRUE(storages_test::Exists(File()));
  Tarsk::TaskPersistentInfo out;
  EXPECT_THROW(s.GetTaskInfo(Id(1), out), Tarsk::StorageError);
  // Three of the four tables; runas is missing, and that alone must keep the store invalid.
  Exec(File(), "create table info (tuid text primary key,category int,type int,name text,desc text,alias text,"
               "creationdate int); create table settings (tuid text primary key,data blob);"
               "create table schedule (tuid text primary key,data blob);");
  EXPECT_FALSE(s.IsValid());
  s.Create(true);
  EXPECT_TRUE(s.IsValid());
  EXPECT_EQ(storages_test::Mode(File()), 0600);
}

TEST_F(TaskStorageTest, AddedTaskReadsBackWhole) {
  auto& s = Created();
  s.AddTask(Info(1), Ods(4), Schedule(600), RunAs(L"user"));
  EXPECT_EQ(QueryTexts(File(), "select tuid from info;"),
            std::vector<std::string>{"00000001-abcd-0000-0000-000000000000"});
  TaskStorage again(File());
  TaskPersistentInfo info;
  ASSERT_TRUE(again.GetTaskInfo(Id(1), info));
  EXPECT_EQ(info, Info(1));
  Tarsk::Settings::TaskSchedule sc;
  ASSERT_TRUE(again.GetTaskSchedule(Id(1), sc));
  EXPECT_EQ(sc, Schedule(600));
  Tarsk::TaskRunAsInfo ra;
  ASSERT_TRUE(again.GetTaskRunAsInfo(Id(1), ra));
  EXPECT_EQ(ra, RunAs(L"user"));
  // With type 0 the store has to find the type through the task's info row; with 8193 the caller
  // supplies it. Both must give the same settings.
  for (Tarsk::TaskType type : {0, 8193}) {
    auto holder = again.GetTaskSettings(Id(1), type);
    ASSERT_NE(holder, nullptr);
    EXPECT_TRUE(holder->Equals(Ods(4))) << type;
  }
}

TEST_F(TaskStorageTest, AddingAStoredIdentifierChangesNothing) {
  auto& s = Created();
  s.AddTask(Info(1, L"first"), Ods(1), Schedule(1), RunAs(L"a"));
  // The second task differs in every part. One row per table and the name "first" show that the
  // refused add left nothing behind in any of them.
  EXPECT_THROW(s.AddTask(Info(1, L"second"), Ods(2), Schedule(2), RunAs(L"b")), Tarsk::StorageError);
  for (const char* t : {"info", "settings", "schedule", "runas"}) {
    EXPECT_EQ(QueryInt(File(), std::string("select count(*) from ") + t + ";"), 1) << t;
  }
  TaskPersistentInfo info;
  ASSERT_TRUE(s.GetTaskInfo(Id(1), info));
  EXPECT_EQ(info.Name, L"first");
}

TEST_F(TaskStorageTest, MissingTaskOrRows) {
  auto& s = Created();
  TaskPersistentInfo info = Info(9, L"prefilled");
  EXPECT_FALSE(s.GetTaskInfo(Id(1), info));
  EXPECT_EQ(info.Name, L"prefilled");
  // Filled beforehand, like the info above, to show that a miss leaves the output unchanged.
  Tarsk::Settings::TaskSchedule sc = Schedule(5);
  EXPECT_FALSE(s.GetTaskSchedule(Id(1), sc));
  EXPECT_EQ(sc, Schedule(5));
  EXPECT_FALSE(s.SetTaskInfo(Id(1), Info(1)));
  EXPECT_FALSE(s.SetTaskSchedule(Id(1), Schedule(1)));
  EXPECT_FALSE(s.SetTaskSettings(Id(1), Ods(1)));
  EXPECT_FALSE(s.RemoveTask(Id(1)));
  for (Tarsk::TaskType type : {0, 8193}) {
    try {
      s.GetTaskSettings(Id(1), type);
      ADD_FAILURE() << "no error for type " << type;
    } catch (const Tarsk::ProductError& e) {
      EXPECT_EQ(Code(e), Tarsk::kTaskNotFoundError) << type;
    }
  }
  // The setters above only update: for an unknown task they answer false and must not insert a
  // row.
  EXPECT_EQ(QueryInt(File(), "select count(*) from info;") + QueryInt(File(), "select count(*) from settings;") +
                QueryInt(File(), "select count(*) from schedule;"),
            0);
  // A settings row without info row still gives a holder when the type is known.
  s.AddTask(Info(3), Ods(6), Schedule(1), RunAs(L"x"));
  // Moves the settings of task 3 to Id(2), which has no info row. Type 0 then has nothing to look
  // the type up in and throws, while the given 8193 is enough to read them.
  Exec(File(), "update settings set tuid='00000002-abcd-0000-0000-000000000000' where tuid like '00000003%';");
  EXPECT_THROW(s.GetTaskSettings(Id(2), 0), Tarsk::ProductError);
  EXPECT_TRUE(s.GetTaskSettings(Id(2), 8193)->Equals(Ods(6)));
}

TEST_F(TaskStorageTest, RunAsOnlyForExistingTasks) {
  auto& s = Created();
  try {
    s.SetTaskRunAsInfo(Id(1), RunAs(L"ghost"));
    FAIL() << "no error";
  } catch (const Tarsk::ProductError& e) {
    EXPECT_EQ(Code(e), Tarsk::kTaskNotFoundError);
  }
  // The refused call must not leave a run-as row for a task that does not exist.
  EXPECT_EQ(QueryInt(File(), "select count(*) from runas;"), 0);
  s.AddTask(Info(1), Ods(1), Schedule(1), RunAs(L"a"));  // not blocked by an orphan row
  EXPECT_TRUE(s.SetTaskRunAsInfo(Id(1), RunAs(L"b")));
  Tarsk::TaskRunAsInfo ra;
  ASSERT_TRUE(s.GetTaskRunAsInfo(Id(1), ra));
  EXPECT_EQ(ra.ImpersonationLogin, L"b");
  EXPECT_EQ(QueryInt(File(), "select count(*) from runas;"), 1);
}

TEST_F(TaskStorageTest, SettersRewriteRows) {
  auto& s = Created();
  s.AddTask(Info(1), Ods(1), Schedule(1), RunAs(L"a"));
  TaskPersistentInfo changed = Info(77, L"renamed");  // its own identifier is ignored
  changed.CreationTime = 42;
  ASSERT_TRUE(s.SetTaskInfo(Id(1), changed));
  ASSERT_TRUE(s.SetTaskSchedule(Id(1), Schedule(99)));
  ASSERT_TRUE(s.SetTaskSettings(Id(1), Ods(3)));
  TaskPersistentInfo info;
  ASSERT_TRUE(s.GetTaskInfo(Id(1), info));
  EXPECT_EQ(info.PersistentTaskId, Id(1));
  EXPECT_EQ(info.Name, L"renamed");
  EXPECT_EQ(info.CreationTime, 42);
  // The identifier inside the given info must not create or rename a task: Id(77) stays unknown.
  EXPECT_FALSE(s.GetTaskInfo(Id(77), info));
  Tarsk::Settings::TaskSchedule sc;
  ASSERT_TRUE(s.GetTaskSchedule(Id(1), sc));
  EXPECT_EQ(sc.StartTime, 99u);
  EXPECT_TRUE(s.GetTaskSettings(Id(1))->Equals(Ods(3)));
}

TEST_F(TaskStorageTest, RemoveReportsAnyRowGone) {
  auto& s = Created();
  s.AddTask(Info(1), Ods(1), Schedule(1), RunAs(L"a"));
  s.AddTask(Info(2), Ods(1), Schedule(1), RunAs(L"a"));
  // Leaves task 2 with rows in three tables. Removing it still answers true, because one deleted
  // row is enough; the second try finds none and answers false.
  Exec(File(), "delete from runas where tuid like '00000002%';");
  EXPECT_TRUE(s.RemoveTask(Id(1)));
  EXPECT_TRUE(s.RemoveTask(Id(2)));  // its run-as row was missing
  EXPECT_FALSE(s.RemoveTask(Id(2)));
  for (const char* t : {"info", "settings", "schedule", "runas"}) {
    EXPECT_EQ(QueryInt(File(), std::string("select count(*) from ") + t + ";"), 0) << t;
  }
}

TEST_F(TaskStorageTest, DamagedBlobsAreReported) {
  auto& s = Created();
  s.AddTask(Info(1), Ods(1), Schedule(1), RunAs(L"a"));
  struct Case {
    const char* table;
  } cases[] = {{"settings"}, {"schedule"}, {"runas"}};
  for (const auto& c : cases) {
    // Four bytes that none of the three readers can decode. Each has to throw, and the schedule
    // and run-as outputs must keep what they held before.
    Exec(File(), std::string("update ") + c.table + " set data=x'00010203';");
  }
  Tarsk::Settings::TaskSchedule sc = Schedule(5);
  EXPECT_THROW(s.GetTaskSchedule(Id(1), sc), Tarsk::ProductError);
  EXPECT_EQ(sc, Schedule(5));
  Tarsk::TaskRunAsInfo ra = RunAs(L"keep");
  EXPECT_THROW(s.GetTaskRunAsInfo(Id(1), ra), Tarsk::ProductError);
  EXPECT_EQ(ra, RunAs(L"keep"));
  EXPECT_THROW(s.GetTaskSettings(Id(1)), Quenta::Error);
}

TEST_F(TaskStorageTest, FindTasksFiltersAndSkipsBadRows) {
  auto& s = Created();
  auto all = [](const TaskPersistentInfo&) { return true; };
  EXPECT_TRUE(s.FindTasks(all)->empty());
  s.AddTask(Info(1, L"one"), Ods(1), Schedule(1), RunAs(L"a"));
  TaskPersistentInfo sys = Info(2, L"two");
  sys.Category = Tarsk::kTaskCategorySystem;
  s.AddTask(sys, Ods(1), Schedule(1), RunAs(L"a"));
  // Two rows that must be skipped without failing the search: one whose identifier is no UUID, and
  // one with a valid identifier but text as its category. The two tasks added through the store
  // remain.
  Exec(File(), "insert into info (tuid,category,type,name) values('bad', 2, 8193, 'bad');");
  Exec(File(), "insert into info (tuid,category,type,name) values('00000000-0000-0000-0000-0000000000ee', 'user', "
               "8193, 'typed');");
  EXPECT_EQ(s.FindTasks(all)->size(), 2u);
  auto system_only = [](const TaskPersistentInfo& i) { return i.Category == Tarsk::kTaskCategorySystem; };
  auto found = s.FindTasks(system_only);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front(), sys);
  // A filter that refuses everything gives an empty list, not a null pointer, just as the empty
  // store did above.
  auto none = [](const TaskPersistentInfo&) { return false; };
  EXPECT_TRUE(s.FindTasks(none)->empty());
}

}  // namespace
}  // namespace tsstg_test
