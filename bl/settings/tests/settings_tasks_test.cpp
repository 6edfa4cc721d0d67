// The settings manager's tasks: creation, changes, removal, listing, the
// policy over task settings and the run-as records.
#include <gtest/gtest.h>

#include "quenta/marl/marl.h"
#include "settings_test_support.h"
#include "tarsk/settings/policyholder.h"
#include "tarsk/settings/task_policies.h"

namespace settings_test {
namespace {

using Tarsk::TaskPersistentInfo;
using Tarsk::Settings::OdsSettings;
using Tarsk::Settings::TaskSettingsHolder;
using Strings = std::vector<std::string>;

// Drives a started settings manager through its public calls and checks two things after each: the
// exact text of what was announced, taken from the recording director, and what a fresh read from
// the manager returns. The log is emptied by every Take, so an expectation covers only the calls
// since the previous one; the creation helper drains it for that reason. Refused calls are
// followed by another read or a later event, to show that nothing was half stored.
class SettingsTasksTest : public SettingsManagerTest {
 protected:
  platform::Uuid Create(Tarsk::TaskType type, Tarsk::TaskCategory category, const std::wstring& name) {
    platform::Uuid id;
    EXPECT_TRUE(manager_.CreateNewTask(type, category, name, L"about " + name, id));
    director_.Take();
    return id;
  }
  // Runs SQL on the task store behind the manager's back.
  void Sql(const std::string& statement) {
    // A second connection to the store file, closed again when the helper returns. The manager
    // takes no part in the statement, so a test can set up rows its interface would not leave.
    Quenta::marl::basic_connection c(StoreFile("taskset.cfg"), Quenta::marl::sync_off);
    c.execute(statement);
  }
  static std::string Tuid(const platform::Uuid& id) { return platform::text::UuidToString(id); }

  // The first system task of the predefined set.
  platform::Uuid SystemTask() {
    std::vector<TaskPersistentInfo> tasks;
    // The zeros for the first two filter arguments restrict nothing; only the category selects
    // here.
    EXPECT_TRUE(manager_.GetTasksInfo(Tarsk::TaskFilter(0, 0, Tarsk::kTaskCategorySystem, true, true), tasks));
    EXPECT_FALSE(tasks.empty());
    // EXPECT_FALSE does not stop the helper, and front() on an empty vector is undefined, so an
    // empty listing yields a default id instead.
    return tasks.empty() ? platform::Uuid{} : tasks.front().PersistentTaskId;
  }
};

TEST_F(SettingsTasksTest, CreateStoresDefaultsAndRefusesSystemTasksAndUnknownTypes) {
  platform::Uuid id;
  ASSERT_TRUE(manager_.CreateNewTask(8193, Tarsk::kTaskCategoryUser, L"nightly", L"the nightly scan", id));
  // Has to come before Take, which clears the recorded users along with the log.
  EXPECT_EQ(director_.users, std::vector<std::wstring>{L"admin"}) << "events name the calling account";
  // One success event (4123) with operation 1, and no signal: the whole list is compared, so an
  // extra announcement would fail here too.
  EXPECT_EQ(director_.Take(), Strings{"E4123 op=1 type=8193 name=nightly"});
  TaskPersistentInfo info;
  ASSERT_TRUE(manager_.GetTaskInfo(id, info));
  EXPECT_EQ(info.Name, L"nightly");
  EXPECT_EQ(info.Category, Tarsk::kTaskCategoryUser);
  auto settings = manager_.GetTaskSettings(id);
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->Equals(*Tarsk::Settings::CreateTaskSettingsHolder(8193)));

  // The id is chosen by the test, so that it can still ask for the task after the refusals.
  const platform::Uuid other = platform::Uuid::Create();
  // 8193 was accepted above, so only the system category can be the cause of this refusal; the
  // next call keeps the user category and has only its type at fault.
  EXPECT_FALSE(manager_.CreateNewTask(other, 8193, Tarsk::kTaskCategorySystem, L"sys", L""));
  EXPECT_FALSE(manager_.CreateNewTask(other, 12345, Tarsk::kTaskCategoryUser, L"odd", L""));
  EXPECT_EQ(director_.Take(), (Strings{"E4124 op=1 type=8193 name=sys reason=0", "E4124 op=1 type=12345 name=odd reason=0"}));
  EXPECT_FALSE(manager_.GetTaskInfo(other, info));
}

TEST_F(SettingsTasksTest, InformationChangesKeepWhatATaskIs) {
  const platform::Uuid id = Create(8193, Tarsk::kTaskCategoryUser, L"weekly");
  TaskPersistentInfo before;
  ASSERT_TRUE(manager_.GetTaskInfo(id, before));

  ASSERT_TRUE(manager_.SetTaskInfo(id, L"renamed", L"new text"));
  // The event carries the name the task had before the change, "weekly", not "renamed". The signal
  // comes first here, with kind 1 for a change of information.
  EXPECT_EQ(director_.Take(), (Strings{"S:task 1", "E4123 op=3 type=8193 name=weekly"}));
  TaskPersistentInfo after;
  ASSERT_TRUE(manager_.GetTaskInfo(id, after));
  // Built from the record read before the change, so the comparison also fails if any field other
  // than these two moved.
  TaskPersistentInfo expected = before;
  expected.Name = L"renamed";
  expected.Description = L"new text";
  EXPECT_EQ(after, expected);

  // A whole record that would change the type or the category is refused.
  for (auto change : {+[](TaskPersistentInfo& i) { i.Type = 8194; },
                      +[](TaskPersistentInfo& i) { i.Category = Tarsk::kTaskCategorySystem; }}) {
    // Each round starts from the stored record, so exactly one forbidden field differs. The new
    // name is there to expose a partial write: had the first round stored "other", the second
    // round's event would no longer say "renamed".
    TaskPersistentInfo whole = after;
    whole.Name = L"other";
    // The unary plus above turns each captureless lambda into a plain function pointer. Without it
    // the two would have different types and the braced list could not be deduced.
    change(whole);
    EXPECT_FALSE(manager_.SetTaskInfo(id, whole));
    EXPECT_EQ(director_.Take(), Strings{"E4124 op=3 type=8193 name=renamed reason=0"});
  }
  TaskPersistentInfo whole = after;
  // With type and category untouched, the whole-record call is accepted and may change a field
  // that the name-and-text call does not take.
  whole.Alias = L"alias";
  EXPECT_TRUE(manager_.SetTaskInfo(id, whole));
  EXPECT_EQ(director_.Take(), (Strings{"S:task 1", "E4123 op=3 type=8193 name=renamed"}));
  ASSERT_TRUE(manager_.GetTaskInfo(id, after));
  EXPECT_EQ(after, whole);

  // Nothing is said about a task that is not stored.
  EXPECT_FALSE(manager_.SetTaskInfo(platform::Uuid::Create(), L"x", L"y"));
  EXPECT_FALSE(manager_.SetTaskSchedule(platform::Uuid::Create(), Tarsk::Settings::TaskSchedule{}));
  EXPECT_TRUE(director_.Take().empty());
}

TEST_F(SettingsTasksTest, SettingsAreStoredOnlyForTheirOwnTask) {
  const platform::Uuid id = Create(8193, Tarsk::kTaskCategoryUser, L"scan");
  OdsSettings ods;
  ods.HeuristicAnalyzerLevel.value = 3;
  ASSERT_TRUE(manager_.SetTaskSettings(id, TaskSettingsHolder<OdsSettings>(ods)));
  // The order is the reverse of an information change: the event first, then the signal, here with
  // kind 2.
  EXPECT_EQ(director_.Take(), (Strings{"E4123 op=4 type=8193 name=scan", "S:task 2"}));
  auto read = manager_.GetTaskSettings(id);
  ASSERT_TRUE(read);
  // A cast to a reference throws std::bad_cast when the holder is of another record, so a wrong
  // type fails the test instead of reading as null.
  EXPECT_EQ(dynamic_cast<TaskSettingsHolder<OdsSettings>&>(*read).GetSettings().HeuristicAnalyzerLevel.value, 3);

  // Another task type's settings, and a task that is not stored.
  EXPECT_FALSE(manager_.SetTaskSettings(id, *Tarsk::Settings::CreateTaskSettingsHolder(8194)));
  const platform::Uuid missing = platform::Uuid::Create();
  EXPECT_FALSE(manager_.SetTaskSettings(missing, TaskSettingsHolder<OdsSettings>(ods)));
  // The first refusal names the stored task. For the unknown id there is no record to take type
  // and name from, so the event shows type 0 and an empty name, yet it is still posted.
  EXPECT_EQ(director_.Take(), (Strings{"E4124 op=4 type=8193 name=scan reason=0", "E4124 op=4 type=0 name= reason=0"}));
  EXPECT_FALSE(manager_.GetTaskSettings(missing, 8193)) << "no orphan settings row";
  // Read again after both refusals: the value 3 must have survived the attempt to store another
  // type's settings.
  read = manager_.GetTaskSettings(id);
  EXPECT_EQ(dynamic_cast<TaskSettingsHolder<OdsSettings>&>(*read).GetSettings().HeuristicAnalyzerLevel.value, 3);
}

TEST_F(SettingsTasksTest, TaskSettingsAreReadUnderThePolicyOfTheirType) {
  const platform::Uuid scan = Create(8193, Tarsk::kTaskCategoryUser, L"scan");
  // The control: a task of a different type, which the policy set below must leave alone.
  const platform::Uuid quarantineScan = Create(8194, Tarsk::kTaskCategoryUser, L"qscan");
  Tarsk::Settings::OdsPolicy policy;
  policy.HeuristicAnalyzerLevel = {1, false, true};
  manager_.SetPolicy(Tarsk::Settings::PolicyHolder<Tarsk::Settings::OdsPolicy>(policy));
  // The signal names the task type 8193 and is sent once for the group, not once for each task.
  EXPECT_EQ(director_.Take(), (Strings{"E4176 policy=8", "S:group 8193"}));

  // The task was created before the policy and nobody stored settings for it since, yet the read
  // shows the field locked with the policy's value 1.
  auto read = manager_.GetTaskSettings(scan);
  const auto& ods = dynamic_cast<TaskSettingsHolder<OdsSettings>&>(*read).GetSettings();
  EXPECT_TRUE(ods.HeuristicAnalyzerLevel.locked);
  EXPECT_EQ(ods.HeuristicAnalyzerLevel.Effective(), 1);
  auto plain = manager_.GetTaskSettings(quarantineScan);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->Equals(*Tarsk::Settings::CreateTaskSettingsHolder(8194)));
}

TEST_F(SettingsTasksTest, SchedulesAreAnnouncedAndListedWithTheirTasks) {
  const platform::Uuid id = Create(8193, Tarsk::kTaskCategoryUser, L"timed");
  Tarsk::Settings::TaskSchedule schedule;
  schedule.Enable = true;
  schedule.Frequency = 3;
  ASSERT_TRUE(manager_.SetTaskSchedule(id, schedule));
  // Signal first, then event, as for an information change; kind 3 stands for the schedule.
  EXPECT_EQ(director_.Take(), (Strings{"S:task 3", "E4123 op=5 type=8193 name=timed"}));

  const platform::Uuid unscheduled = Create(8193, Tarsk::kTaskCategoryUser, L"lost");
  // Removes only the schedule row and leaves the task itself, so the listing meets a task without
  // a schedule. It must still succeed and leave that task out.
  Sql("delete from schedule where tuid='" + Tuid(unscheduled) + "';");
  std::vector<Tarsk::BL::TaskScheduleEntry> entries;
  ASSERT_TRUE(manager_.GetTaskScheduleAll(entries));
  // The listing may hold other tasks too, so the test searches it instead of comparing it whole.
  // Without this flag an empty list would pass the loop unnoticed.
  bool seen = false;
  for (const auto& entry : entries) {
    EXPECT_NE(entry.info.PersistentTaskId, unscheduled);
    if (entry.info.PersistentTaskId == id) {
      seen = true;
      EXPECT_EQ(*entry.schedule, schedule);
    }
  }
  EXPECT_TRUE(seen);
}

TEST_F(SettingsTasksTest, RunAsPasswordsAreStoredOnlyProtected) {
  const platform::Uuid id = Create(8193, Tarsk::kTaskCategoryUser, L"as-user");
  Tarsk::TaskRunAsInfo runas;
  runas.Enable = true;
  runas.ImpersonationLogin = L"backup";
  // Protected with the same key file that the director's check uses, which is what makes the
  // manager accept it.
  runas.ImpersonationPassword = director_.Protect("s3cret");
  ASSERT_TRUE(manager_.SetTaskRunAsInfo(id, runas));
  EXPECT_EQ(director_.Take(), Strings{"E4123 op=6 type=8193 name=as-user"}) << "no signal for run-as";
  Tarsk::TaskRunAsInfo read;
  ASSERT_TRUE(manager_.GetTaskRunAsInfo(id, read));
  EXPECT_EQ(read, runas) << "handed out as stored, protected";

  Tarsk::TaskRunAsInfo clear = runas;
  const std::string text = "s3cret";
  // The same password as raw bytes. The director cannot unprotect them and answers false, so the
  // manager refuses the record.
  clear.ImpersonationPassword.assign(text.begin(), text.end());
  EXPECT_FALSE(manager_.SetTaskRunAsInfo(id, clear));
  EXPECT_EQ(director_.Take(), Strings{"E4124 op=6 type=8193 name=as-user reason=0"});
  // The refused record must not have replaced the protected one stored before it.
  ASSERT_TRUE(manager_.GetTaskRunAsInfo(id, read));
  EXPECT_EQ(read, runas);

  // Without a password there is nothing to protect.
  EXPECT_TRUE(manager_.SetTaskRunAsInfo(id, Tarsk::TaskRunAsInfo{}));
}

TEST_F(SettingsTasksTest, RemovalAnnouncesOnlyStoredTasksAndNeverRemovesSystemTasks) {
  const platform::Uuid system = SystemTask();
  // System tasks get a return value of their own, and the refusal is silent: no failure event is
  // posted.
  EXPECT_EQ(manager_.RemoveTask(system), Tarsk::BL::SettingsManager::kSystemTaskNotRemovable);
  EXPECT_TRUE(director_.Take().empty());
  TaskPersistentInfo info;
  EXPECT_TRUE(manager_.GetTaskInfo(system, info));

  // Removing an id that is not stored also returns kTaskRemoved. The return value therefore does
  // not tell whether a task existed; only the announcements do.
  EXPECT_EQ(manager_.RemoveTask(platform::Uuid::Create()), Tarsk::BL::SettingsManager::kTaskRemoved);
  EXPECT_TRUE(director_.Take().empty());

  const platform::Uuid user = Create(8193, Tarsk::kTaskCategoryUser, L"mine");
  const platform::Uuid group1 = Create(8193, Tarsk::kTaskCategoryGroup, L"g1");
  const platform::Uuid group2 = Create(16385, Tarsk::kTaskCategoryGroup, L"g2");
  manager_.RemoveAllGroupTasks();
  // Each removed task gives its event and then its signal before the next one starts, and the
  // tasks come in the order they were created. The user task is absent from the list.
  EXPECT_EQ(director_.Take(),
            (Strings{"E4123 op=2 type=8193 name=g1", "S:removed", "E4123 op=2 type=16385 name=g2", "S:removed"}));
  EXPECT_FALSE(manager_.GetTaskInfo(group1, info));
  EXPECT_FALSE(manager_.GetTaskInfo(group2, info));
  EXPECT_EQ(manager_.RemoveTask(user), Tarsk::BL::SettingsManager::kTaskRemoved);
  // This event is the proof that the user task outlived the group removal, since the return value
  // would be the same for a task already gone.
  EXPECT_EQ(director_.Take(), (Strings{"E4123 op=2 type=8193 name=mine", "S:removed"}));
  EXPECT_FALSE(manager_.GetTaskSettings(user, 8193));
}

TEST_F(SettingsTasksTest, FiltersSelectFamiliesCategoriesAndTypes) {
  // Makes sure the group case below has at least one task to find.
  Create(8193, Tarsk::kTaskCategoryGroup, L"g");
  std::vector<TaskPersistentInfo> all;
  // The unfiltered listing is the reference from which every case's expected result is computed.
  ASSERT_TRUE(manager_.GetTasksInfo(Tarsk::TaskFilter(), all));
  struct Case {
    Tarsk::TaskFilter filter;
    bool (*want)(const TaskPersistentInfo&);
  };
  // The first argument is a bit mask on the type: 4097 (0x1001) has bit 0x1000 and is selected,
  // 8193 (0x2001) has not. The second is compared with the whole type, and kTaskCategoryUnknown
  // leaves the category open.
  const Case cases[] = {
      {Tarsk::TaskFilter(0x1000, 0, Tarsk::kTaskCategoryUnknown, true, true),
       [](const TaskPersistentInfo& t) { return (t.Type & 0x1000) != 0; }},
      {Tarsk::TaskFilter(0, 0, Tarsk::kTaskCategoryGroup, true, true),
       [](const TaskPersistentInfo& t) { return t.Category == Tarsk::kTaskCategoryGroup; }},
      {Tarsk::TaskFilter(0, 16385, Tarsk::kTaskCategoryUnknown, true, true),
       [](const TaskPersistentInfo& t) { return t.Type == 16385; }},
  };
  for (const auto& c : cases) {
    std::vector<TaskPersistentInfo> expected, got;
    for (const auto& t : all) {
      if (c.want(t)) expected.push_back(t);
    }
    // With nothing expected, a filter that selects nothing would pass without showing anything.
    ASSERT_FALSE(expected.empty());
    ASSERT_TRUE(manager_.GetTasksInfo(c.filter, got));
    // Vectors compare by position, so a filtered listing must also keep the order of the full one.
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace settings_test
