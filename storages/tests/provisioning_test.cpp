/*
 * Tests ProvisionDataFolder(), which fills a data folder with the settings databases the service
 * needs and reports a state for each file. Most tests run it on an empty, damaged or edited
 * folder, then open the files through their storages or with SQL to see what was created,
 * completed or left alone. The report lists the files in a fixed order that the tests index by
 * number: appset.cfg, taskset.cfg, settempl.cfg, policy.cfg. A later run must repair what is
 * incomplete, keep an administrator's choices and then report that nothing remains to be done.
 */
#include "storages/provisioning.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/testing/run_alone.h"
#include "platform/text.h"
#include "quenta/marl/marl.h"
#include "quenta/util/uuid_helpers.h"
#include "storages/settings_storages.h"
#include "storages/tsstg.h"
#include "tarsk/settings/task_settings.h"
#include "store_test_util.h"

namespace {

using Tarsk::Storages::FileState;
using Tarsk::Storages::ProvisionDataFolder;
using storages_test::Exec;
using storages_test::QueryInt;

class ProvisioningTest : public storages_test::DataFolderTest {
 protected:
  std::wstring Folder() const { return platform::text::FromUtf8(dir_); }
  // Not a plain getter: every call provisions the folder again and returns the states of that run.
  // Tests use it as the next start of the service, so calling it twice can give different answers.
  std::vector<FileState> States() {
    std::vector<FileState> s;
    for (const auto& f : ProvisionDataFolder(Folder()).files) s.push_back(f.state);
    return s;
  }
};

TEST_F(ProvisioningTest, EmptyFolderGetsEveryFileThatServiceNeeds) {
  auto report = ProvisionDataFolder(Folder());
  ASSERT_TRUE(report.Ok());
  ASSERT_EQ(report.files.size(), 4u);
  for (const auto& f : report.files) {
    EXPECT_EQ(f.state, FileState::kCreated) << platform::text::ToUtf8(f.path);
    EXPECT_EQ(storages_test::Mode(f.path), 0600) << platform::text::ToUtf8(f.path);
  }
  // The Settings folder did not exist before, so its owner-only mode comes from the provisioning.
  EXPECT_EQ(storages_test::Mode(Path("Settings")), 0700);

  Tarsk::Stg::AppSettingsStorage app(Path("Settings/appset.cfg"));
  EXPECT_TRUE(app.IsValid());
  for (std::int32_t section = 1; section <= 9; ++section) {
    auto holder = app.GetSettings(section);
    ASSERT_NE(holder, nullptr) << section;
    // Each stored section must equal the defaults that a new holder for the same section starts
    // with.
    EXPECT_TRUE(holder->Equals(*Tarsk::Settings::CreateAppSettingsHolder(section))) << section;
  }
  Tarsk::Stg::TaskStorage tasks(Path("Settings/taskset.cfg"));
  EXPECT_TRUE(tasks.IsValid());
  auto all = [](const Tarsk::TaskPersistentInfo&) { return true; };
  EXPECT_EQ(tasks.FindTasks(all)->size(), 13u);
  Tarsk::TaskPersistentInfo rtp;
  ASSERT_TRUE(tasks.GetTaskInfo(Quenta::uuid_from_wstring(L"00000000-0000-0000-0000-000000000001"), rtp));
  EXPECT_EQ(rtp.Type, 4097);
  EXPECT_EQ(rtp.Category, Tarsk::kTaskCategorySystem);
  EXPECT_EQ(rtp.Alias, L"on-access");
  // Both critical-areas scans: the one of the settings import and the one the
  // command-line utility starts by its identifier.
  for (const wchar_t* id : {L"00000000-0000-0000-0000-000000000003", L"00000000-0000-0000-0000-00000000000d"}) {
    auto settings = tasks.GetTaskSettings(Quenta::uuid_from_wstring(id));
    ASSERT_NE(settings, nullptr) << platform::text::ToUtf8(id);
    EXPECT_EQ(settings->GetTaskType(), 8193);
    // A cast of a pointer gives null for settings of another type, which the next line turns into
    // a test failure.
    auto* ods = dynamic_cast<Tarsk::Settings::TaskSettingsHolder<Tarsk::Settings::OdsSettings>*>(settings.get());
    ASSERT_NE(ods, nullptr);
    EXPECT_TRUE(ods->GetSettings().ScanCriticalAreasTaskFlag.value) << platform::text::ToUtf8(id);
    // Their scope: memory, the start-up objects and the program folders.
    const auto& scope = ods->GetSettings().ScanScope.value;
    // Stops the test before the first three areas are read from a shorter list.
    ASSERT_GE(scope.size(), 3u) << platform::text::ToUtf8(id);
    EXPECT_EQ(scope[0]->AreaType, 9);
    EXPECT_EQ(scope[1]->AreaType, 8);
    EXPECT_EQ(scope[2]->AreaType, 3);
    EXPECT_EQ(scope[2]->AreaName, L"/usr/bin");
  }
  EXPECT_EQ(QueryInt(Path("Settings/settempl.cfg"), "select count(*) from sqlite_master where name='template';"), 1);
  EXPECT_EQ(QueryInt(Path("Settings/policy.cfg"), "select count(*) from sqlite_master where name='settings';"), 1);
}

// Protection started on a new installation has something to protect: the
// local disks, or the folder a development run names in their place; the
// product's data folder (quarantine, backup, bases) stays out of it.
TEST_F(ProvisioningTest, TheOnAccessTaskProtectsTheLocalDisksOrTheGivenFolder) {
  using OasHolder = Tarsk::Settings::TaskSettingsHolder<Tarsk::Settings::OasSettings>;
  const struct {
    const char* sub;         // the data folder, below the test's
    const wchar_t* folder;   // given to the provisioning
    std::int32_t area_type;  // 5 fixed drives, 3 a folder
    const wchar_t* area_name;
  } cases[] = {
      {"fixed", L"", 5, L""},
      {"narrowed", L"/srv/dev/protected/", 3, L"/srv/dev/protected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sub);
    const std::wstring data = Folder() + L"/" + platform::text::FromUtf8(c.sub);
    // The data folder also gets a trailing slash here, while the excluded area below must equal
    // the path without one.
    ASSERT_TRUE(ProvisionDataFolder(data + L"/", c.folder).Ok());
    Tarsk::Stg::TaskStorage tasks(data + L"/Settings/taskset.cfg");
    auto settings = tasks.GetTaskSettings(Quenta::uuid_from_wstring(L"00000000-0000-0000-0000-000000000001"));
    auto* oas = dynamic_cast<OasHolder*>(settings.get());
    ASSERT_NE(oas, nullptr);
    const auto& scope = oas->GetSettings().ScanScope.value;
    ASSERT_EQ(scope.size(), 1u);
    EXPECT_EQ(scope[0]->AreaType, c.area_type);
    EXPECT_EQ(scope[0]->AreaName, c.area_name);
    const auto& excluded = oas->GetSettings().ExcludedFromScanScope.value;
    ASSERT_EQ(excluded.size(), 1u);
    EXPECT_EQ(excluded[0]->AreaType, 3);
    EXPECT_EQ(excluded[0]->AreaName, data);
  }
}

// Compares sums of row numbers before and after a second run. A row added or removed by that run
// would change the sum.
TEST_F(ProvisioningTest, SecondRunChangesNothing) {
  ASSERT_TRUE(ProvisionDataFolder(Folder()).Ok());
  const auto app_rows = QueryInt(Path("Settings/appset.cfg"), "select sum(rowid) from settings;");
  const auto task_rows = QueryInt(Path("Settings/taskset.cfg"), "select sum(rowid) from info;");
  // This call is the second run; the queries after it must see the same rows as before.
  EXPECT_EQ(States(), std::vector<FileState>(4, FileState::kPresent));
  EXPECT_EQ(QueryInt(Path("Settings/appset.cfg"), "select sum(rowid) from settings;"), app_rows);
  EXPECT_EQ(QueryInt(Path("Settings/taskset.cfg"), "select sum(rowid) from info;"), task_rows);
}

// Prepares three files in different conditions and leaves policy.cfg missing, so that one run
// shows the states completed, damaged and created side by side. A damaged file makes the whole
// report fail, but the others are still provisioned.
TEST_F(ProvisioningTest, OnlyWhatSQLiteCallsDamagedIsReportedAndLeftAlone) {
  std::filesystem::create_directories(NarrowPath("Settings"));
  const std::string junk(3000, 'q');
  storages_test::WriteFile(Path("Settings/taskset.cfg"), junk);
  // A database that holds other tables is no damage: the store's are added.
  Exec(Path("Settings/appset.cfg"), "create table other (x int);");
  // A database file whose pages are broken.
  Exec(Path("Settings/settempl.cfg"), "create table t (x blob);");
  // The value is larger than one database page, so the file has several pages to overwrite.
  Exec(Path("Settings/settempl.cfg"), "insert into t values (zeroblob(20000));");
  {
    std::string bytes = storages_test::ReadFile(Path("Settings/settempl.cfg"));
    // SQLite's file header takes the first 100 bytes. Leaving it intact means the file still looks
    // like a database and the damage is found in its pages, unlike taskset.cfg above, which has no
    // header at all.
    for (std::size_t i = 100; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5);
    storages_test::WriteFile(Path("Settings/settempl.cfg"), bytes);
  }
  auto report = ProvisionDataFolder(Folder());
  EXPECT_FALSE(report.Ok());
  EXPECT_EQ(report.files[0].state, FileState::kCompleted);
  EXPECT_EQ(report.files[1].state, FileState::kDamaged);
  EXPECT_FALSE(report.files[1].error.empty());
  EXPECT_EQ(report.files[2].state, FileState::kDamaged);
  EXPECT_EQ(report.files[3].state, FileState::kCreated);
  // The damaged file must keep its bytes, so that its content is not lost to the provisioning.
  EXPECT_EQ(storages_test::ReadFile(Path("Settings/taskset.cfg")), junk);
  Tarsk::Stg::AppSettingsStorage app(Path("Settings/appset.cfg"));
  EXPECT_TRUE(app.IsValid());
  EXPECT_NE(app.GetSettings(1), nullptr);
  EXPECT_EQ(QueryInt(Path("Settings/appset.cfg"), "select count(*) from sqlite_master where name='other';"), 1);
}

// Leaves an unfinished transaction on disk and checks that the next run undoes it and then creates
// the store as if the file were new.
TEST_F(ProvisioningTest, CrashWhileProvisioningIsRecoveredByTheNextStart) {
  // The writer is a fork that goes on running this program's code: it runs
  // in a new copy of this program, without the threads (a process-wide pool)
  // that earlier tests leave, one of which may hold a lock at the fork.
  if (!platform::testing::RunningAlone()) {
    std::string output;
    EXPECT_TRUE(platform::testing::RunAlone({}, output)) << output;
    return;
  }
  // A process dies in the middle of writing "taskset.cfg": its pages are in
  // the file and the journal that undoes them lies beside it.
  std::filesystem::create_directories(NarrowPath("Settings"));
  const std::wstring tasks = Path("Settings/taskset.cfg");
  const pid_t pid = fork();
  if (pid == 0) {
    Quenta::marl::basic_connection c(tasks, Quenta::marl::sync_off);
    // A cache of one page makes SQLite write changed pages to the file before the commit, which in
    // turn needs the journal. With the default cache more of the change could stay in memory and
    // the file might show little of the crash.
    c.execute("pragma cache_size=1; begin immediate; create table info (x blob);");
    // About 800,000 bytes in all, far more than the cache holds. There is no commit, so none of it
    // may survive.
    for (int i = 0; i < 200; ++i) c.execute("insert into info values (zeroblob(4000));");
    // SIGKILL cannot be caught, so no destructor runs that would roll back the transaction and
    // remove the journal.
    kill(getpid(), SIGKILL);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // These three checks make sure the crash left what the test needs: a killed writer, a journal
  // and a file with content. Without them the run below could pass on an ordinary empty folder.
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(storages_test::Exists(tasks + L"-journal"));
  ASSERT_GT(std::filesystem::file_size(NarrowPath("Settings/taskset.cfg")), 0u);

  auto report = ProvisionDataFolder(Folder());
  EXPECT_TRUE(report.Ok());
  // Rolling back the journal returns the file to its empty state, so the store counts as created
  // rather than completed. The half-written info table, which has other columns, must not remain.
  EXPECT_EQ(report.files[1].state, FileState::kCreated);
  Tarsk::Stg::TaskStorage storage(tasks);
  EXPECT_TRUE(storage.IsValid());
  auto all = [](const Tarsk::TaskPersistentInfo&) { return true; };
  EXPECT_EQ(storage.FindTasks(all)->size(), 13u);
  EXPECT_EQ(States(), std::vector<FileState>(4, FileState::kPresent));
}

// Starts with a policy file of zero bytes, which SQLite treats as an empty database. It then
// deletes one settings section and one task from complete files, to see that just the missing rows
// are added.
TEST_F(ProvisioningTest, EmptyFileCountsAsAbsentAndPartialFilesAreCompleted) {
  std::filesystem::create_directories(NarrowPath("Settings"));
  storages_test::WriteFile(Path("Settings/policy.cfg"), "");
  ASSERT_TRUE(ProvisionDataFolder(Folder()).Ok());
  Exec(Path("Settings/appset.cfg"), "delete from settings where section=5;");
  // The task is removed from all four tables, so the repair has to restore every part of it.
  Exec(Path("Settings/taskset.cfg"),
       "delete from info where tuid='00000000-0000-0000-0000-000000000002';"
       "delete from settings where tuid='00000000-0000-0000-0000-000000000002';"
       "delete from schedule where tuid='00000000-0000-0000-0000-000000000002';"
       "delete from runas where tuid='00000000-0000-0000-0000-000000000002';");
  // This call does the repair, so it must come before the rows are counted.
  auto states = States();
  EXPECT_EQ(states[0], FileState::kCompleted);
  EXPECT_EQ(states[1], FileState::kCompleted);
  // Back to nine sections and thirteen tasks: the deleted rows are there again and none is
  // doubled.
  EXPECT_EQ(QueryInt(Path("Settings/appset.cfg"), "select count(*) from settings;"), 9);
  EXPECT_EQ(QueryInt(Path("Settings/taskset.cfg"), "select count(*) from runas;"), 13);
}

TEST_F(ProvisioningTest, CriticalAreasNameEachProgramFolderOnce) {
  const auto areas = Tarsk::Storages::CriticalAreas();
  std::vector<std::filesystem::path> real;
  for (const auto& area : areas) {
    // Areas of other types do not name a folder, so they have no path to check.
    if (area->AreaType != 3) continue;
    EXPECT_TRUE(std::filesystem::is_directory(platform::text::ToUtf8(area->AreaName)));
    // Resolves symbolic links. Where /bin is a link to /usr/bin, listing both would give the same
    // real path twice.
    real.push_back(std::filesystem::canonical(platform::text::ToUtf8(area->AreaName)));
  }
  EXPECT_FALSE(real.empty());
  std::sort(real.begin(), real.end());
  // Sorting puts equal paths next to each other, so finding no equal neighbours means that no
  // folder occurs twice.
  EXPECT_EQ(std::adjacent_find(real.begin(), real.end()), real.end()) << "a folder is scanned twice";
}

// A store made when the critical-areas tasks had no scope is mended at the
// next start; a scope that an administrator set stays as it is.
TEST_F(ProvisioningTest, EmptyCriticalAreasScopeIsMendedAtStart) {
  using Holder = Tarsk::Settings::TaskSettingsHolder<Tarsk::Settings::OdsSettings>;
  ASSERT_TRUE(ProvisionDataFolder(Folder()).Ok());
  const auto scan_critical = Quenta::uuid_from_wstring(L"00000000-0000-0000-0000-00000000000d");
  const auto old_critical = Quenta::uuid_from_wstring(L"00000000-0000-0000-0000-000000000003");
  {
    Tarsk::Stg::TaskStorage tasks(Path("Settings/taskset.cfg"));
    auto emptied = tasks.GetTaskSettings(scan_critical);
    // A cast to a reference throws if the settings have another type, so the test fails there
    // instead of going on with a null pointer.
    dynamic_cast<Holder&>(*emptied).GetSettings().ScanScope.value.clear();
    ASSERT_TRUE(tasks.SetTaskSettings(scan_critical, *emptied));
    auto chosen = tasks.GetTaskSettings(old_critical);
    auto& scope = dynamic_cast<Holder&>(*chosen).GetSettings().ScanScope.value;
    // Leaves exactly one area in the list, so default areas merged in by the repair would show in
    // the size checked below.
    scope.clear();
    Tarsk::Settings::OdsSettings::ScanArea apps;
    apps.AreaType = 3;
    apps.AreaName = L"/srv/apps";
    scope.push_back(apps);
    ASSERT_TRUE(tasks.SetTaskSettings(old_critical, *chosen));
  }
  // This is the run that mends the scope. The block above has closed its storage by then, and the
  // storage opened below reads the file afresh.
  EXPECT_EQ(States()[1], FileState::kCompleted);
  Tarsk::Stg::TaskStorage tasks(Path("Settings/taskset.cfg"));
  auto mended = tasks.GetTaskSettings(scan_critical);
  EXPECT_EQ(dynamic_cast<Holder&>(*mended).GetSettings().ScanScope.value, Tarsk::Storages::CriticalAreas());
  auto kept = tasks.GetTaskSettings(old_critical);
  const auto& scope = dynamic_cast<Holder&>(*kept).GetSettings().ScanScope.value;
  ASSERT_EQ(scope.size(), 1u);
  EXPECT_EQ(scope[0]->AreaName, L"/srv/apps");
  // Once mended, the store needs no more work, and the administrator's scope is not taken for a
  // fault.
  EXPECT_EQ(States()[1], FileState::kPresent);
}

}  // namespace

// Each provisioned task answers to an alias of its own; "scan-critical" is
// the critical-areas scan that SCANCRITICAL runs (…0D). A store in which an
// earlier version gave …03 that alias too is mended at the next start, and
// an alias an administrator gave stays.
TEST_F(ProvisioningTest, EachTaskHasAnAliasOfItsOwn) {
  const auto scan_critical = Quenta::uuid_from_wstring(L"00000000-0000-0000-0000-00000000000d");
  const auto old_critical = Quenta::uuid_from_wstring(L"00000000-0000-0000-0000-000000000003");
  const auto quarantine_scan = Quenta::uuid_from_wstring(L"00000000-0000-0000-0000-000000000004");
  // Reads the store afresh at each call, since it is used both after creation and after the
  // repair. A failed ASSERT_EQ in it leaves the lambda alone, so the test goes on.
  const auto expect_unique = [&] {
    Tarsk::Stg::TaskStorage tasks(Path("Settings/taskset.cfg"));
    auto every = [](const Tarsk::TaskPersistentInfo&) { return true; };
    auto all = tasks.FindTasks(every);
    ASSERT_EQ(all->size(), 13u);
    std::vector<std::wstring> aliases;
    for (const auto& info : *all) {
      EXPECT_FALSE(info.Alias.empty()) << platform::text::ToUtf8(Quenta::uuid_to_wstring(info.PersistentTaskId));
      aliases.push_back(info.Alias);
      if (info.Alias == L"scan-critical") {
        EXPECT_EQ(info.PersistentTaskId, scan_critical);
      }
    }
    std::sort(aliases.begin(), aliases.end());
    // After the sort, two tasks with one alias would stand side by side. The next line makes sure
    // that the alias still exists, because the check inside the loop says nothing if no task has
    // it.
    EXPECT_EQ(std::adjacent_find(aliases.begin(), aliases.end()), aliases.end()) << "an alias names two tasks";
    EXPECT_NE(std::find(aliases.begin(), aliases.end(), L"scan-critical"), aliases.end());
  };
  ASSERT_TRUE(ProvisionDataFolder(Folder()).Ok());
  expect_unique();

  {
    Tarsk::Stg::TaskStorage tasks(Path("Settings/taskset.cfg"));
    Tarsk::TaskPersistentInfo info;
    ASSERT_TRUE(tasks.GetTaskInfo(old_critical, info));
    // Both critical-areas tasks now answer to one alias, which is the conflict that the next run
    // has to resolve.
    info.Alias = L"scan-critical";  // as earlier versions stored it
    ASSERT_TRUE(tasks.SetTaskInfo(old_critical, info));
    ASSERT_TRUE(tasks.GetTaskInfo(quarantine_scan, info));
    // This alias differs from the default but clashes with none, so the repair has no reason to
    // touch it.
    info.Alias = L"nightly-quarantine";
    ASSERT_TRUE(tasks.SetTaskInfo(quarantine_scan, info));
  }
  // Provisions again, which settles the conflict; the uniqueness check has to come after it.
  EXPECT_EQ(States()[1], FileState::kCompleted);
  expect_unique();
  Tarsk::Stg::TaskStorage tasks(Path("Settings/taskset.cfg"));
  Tarsk::TaskPersistentInfo info;
  ASSERT_TRUE(tasks.GetTaskInfo(old_critical, info));
  // The task that lost the shared alias gets a different one and is not left without, while …0d
  // keeps "scan-critical".
  EXPECT_EQ(info.Alias, L"scan-of-critical-areas");
  EXPECT_EQ(info.Name, L"Scan of critical areas");
  ASSERT_TRUE(tasks.GetTaskInfo(quarantine_scan, info));
  EXPECT_EQ(info.Alias, L"nightly-quarantine");
  // A further run finds nothing to change, so the custom alias does not cause a repair at each
  // start.
  EXPECT_EQ(States()[1], FileState::kPresent);
}
