// The settings manager's start-up, application settings and policies, and
// the side effects of the service settings (registry, crash handler, tray).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/testing/file_opens.h"
#include "platform/testing/files.h"
#include "settings_test_support.h"
#include "storages/settings_storages.h"
#include "tarsk/bl/settings_folders.h"
#include "tarsk/crash/crash_handler.h"
#include "tarsk/settings/policyholder.h"
#include "tarsk/settings/trace_settings.h"
#include "tool/system/winreg.h"

namespace settings_test {
namespace {

using Tarsk::BL::SettingsManager;
using Tarsk::Settings::AppSettingsHolder;
using Tarsk::Settings::BackupSettings;
using Tarsk::Settings::BLSettings;
using Tarsk::Settings::PolicyHolder;
using Tarsk::Settings::QuarantineSettings;
using Tarsk::Settings::ReportingSettings;
using Strings = std::vector<std::string>;

// The code of a product error raised by `f`; 0 when nothing was raised.
template <class F>
std::uint32_t ProductErrorCode(F&& f) {
  // Only product errors are turned into a code. Another exception leaves the function and fails
  // the test, so it cannot pass for the 0 of a call that raised nothing.
  try {
    f();
  } catch (const Tarsk::ProductError& e) {
    return e.code();
  }
  return 0;
}

// ---- Start-up ---------------------------------------------------------------

TEST(SettingsManagerStartTest, FirstStartMakesTheStoresAndReportsOnceASecondStartLoadsThemUnchanged) {
  platform::testing::TempDir root("settingsmgr");
  FakeDirector director(root);
  // Both variables must be set before the manager starts, since they lead its stores and the
  // registry into the temporary folder.
  setenv("NORVAHALDEAPPDATA", director.data.string().c_str(), 1);
  setenv("NORVA_CONFIG_DIR", root.File("etc").c_str(), 1);

  std::vector<Tarsk::Settings::AppSettingsHolderPtr> sections;
  std::vector<Tarsk::TaskPersistentInfo> tasks;
  {
    // The block ends the first manager before the second one opens the same files.
    SettingsManager first(director);
    first.Init();
    EXPECT_TRUE(first.IsConfigurationDamaged());
    // Init notices that the stores were missing but only remembers it; the event waits for
    // CheckConfiguration.
    EXPECT_TRUE(director.log.empty()) << "nothing is posted before the event manager exists";
    first.CheckConfiguration();
    // One event stands for the whole start, although four stores had to be made.
    EXPECT_EQ(director.Take(), Strings{"E4109"});
    for (const char* name : {"appset.cfg", "taskset.cfg", "settempl.cfg", "policy.cfg"}) {
      struct stat st {};
      ASSERT_EQ(::stat((director.data / "Settings" / name).c_str(), &st), 0) << name;
      // The mask 0077 covers all bits of group and others, so 0600 passes and 0640 fails.
      EXPECT_EQ(st.st_mode & 0077, 0u) << name << " is kept private";
    }
    for (std::int32_t section = 1; section <= 9; ++section) {
      // Section 8, the predefined tasks, cannot be written and has a test of its own below.
      if (section == 8) continue;
      auto holder = first.GetAppSettingsHolder(section);
      ASSERT_TRUE(holder) << "section " << section << " made from its defaults";
      EXPECT_TRUE(holder->Equals(*Tarsk::Settings::CreateAppSettingsHolder(section))) << section;
      sections.push_back(holder);
    }
    ASSERT_TRUE(first.GetTasksInfo(Tarsk::TaskFilter(), tasks));
    EXPECT_FALSE(tasks.empty()) << "the predefined tasks";
    // Closes the files explicitly, so that the second manager reads what has reached the disk.
    first.CloseStorages();
  }

  SettingsManager second(director);
  second.Init();
  second.CheckConfiguration();
  EXPECT_FALSE(second.IsConfigurationDamaged());
  // The stores exist now, so the same two calls report nothing.
  EXPECT_TRUE(director.Take().empty());
  for (const auto& holder : sections) {
    EXPECT_TRUE(second.GetAppSettingsHolder(holder->GetSectionType())->Equals(*holder));
  }
  std::vector<Tarsk::TaskPersistentInfo> again;
  ASSERT_TRUE(second.GetTasksInfo(Tarsk::TaskFilter(), again));
  // Comparing the vectors also compares the order, so the second start must list the tasks in the
  // same sequence.
  EXPECT_EQ(again, tasks);
  // The environment belongs to the whole process; left set, the variables would lead later tests
  // into a folder that is gone.
  unsetenv("NORVAHALDEAPPDATA");
  unsetenv("NORVA_CONFIG_DIR");
}

// Counts how often the store files are opened while a manager starts and is read from, then checks
// that the shared connections end when they are released.
TEST(SettingsManagerStartTest, TheStartReadsEachStoreThroughOneConnection) {
  platform::testing::TempDir root("settingsmgr");
  FakeDirector director(root);
  setenv("NORVAHALDEAPPDATA", director.data.string().c_str(), 1);
  setenv("NORVA_CONFIG_DIR", root.File("etc").c_str(), 1);
  {
    // Making the stores opens files as well, so it is done by another manager before the counting
    // starts.
    SettingsManager first(director);  // makes the stores
    first.Init();
    first.CloseStorages();
  }

  // What the service's start reads: the checks, the sections, the policies
  // over them, every stored task with its schedule, settings and run-as.
  platform::testing::FileOpens opens(director.data / "Settings");
  SettingsManager manager(director);
  manager.Init();
  manager.CheckConfiguration();
  // A damaged start would take another path through the stores, and the counts below would say
  // nothing about the normal one.
  ASSERT_FALSE(manager.IsConfigurationDamaged());
  for (std::int32_t section = 1; section <= 9; ++section) EXPECT_TRUE(manager.GetAppSettingsHolder(section));
  Tarsk::Settings::PredefinedTasksPolicy policy;
  manager.GetPolicy(policy);
  std::vector<Tarsk::BL::TaskScheduleEntry> schedules;
  ASSERT_TRUE(manager.GetTaskScheduleAll(schedules));
  // With no schedules the loop would run zero times and the test would pass without having read a
  // task.
  ASSERT_FALSE(schedules.empty());
  for (const auto& entry : schedules) {
    const platform::Uuid& id = entry.info.PersistentTaskId;
    Tarsk::TaskPersistentInfo info;
    Tarsk::TaskRunAsInfo runAs;
    EXPECT_TRUE(manager.GetTaskInfo(id, info));
    EXPECT_TRUE(manager.GetTaskSettings(id));
    EXPECT_TRUE(manager.GetTaskRunAsInfo(id, runAs));
  }
  // Still one open per file, however many sections and tasks were read above.
  for (const char* name : {"appset.cfg", "taskset.cfg", "policy.cfg", "settempl.cfg"}) {
    EXPECT_EQ(opens.Count(name), 1) << name;
  }

  // The start is over: each operation opens its file again.
  manager.ReleaseStartConnections();
  Tarsk::TaskPersistentInfo info;
  EXPECT_TRUE(manager.GetTaskInfo(schedules.front().info.PersistentTaskId, info));
  // One open from the start and one from the GetTaskInfo call just made. It also shows that this
  // read goes to the file, although the same task was read before.
  EXPECT_EQ(opens.Count("taskset.cfg"), 2);
  unsetenv("NORVAHALDEAPPDATA");
  unsetenv("NORVA_CONFIG_DIR");
}

// Covers a file that is there but unreadable, in contrast to the missing files of the first start:
// it is reported with the same event, but not replaced.
TEST(SettingsManagerStartTest, ADamagedSettingsFileIsReportedAndLeftAsItIs) {
  platform::testing::TempDir root("settingsmgr");
  FakeDirector director(root);
  setenv("NORVAHALDEAPPDATA", director.data.string().c_str(), 1);
  fs::create_directories(director.data / "Settings");
  const std::string junk(4096, 'x');
  std::ofstream(director.data / "Settings" / "appset.cfg") << junk;

  SettingsManager manager(director);
  manager.Init();
  manager.CheckConfiguration();
  EXPECT_EQ(director.Take(), Strings{"E4109"});
  // Comparing the whole content proves that the manager neither repaired nor truncated the file,
  // so its content can still be looked into.
  EXPECT_EQ(platform::testing::ReadWholeFile(director.data / "Settings" / "appset.cfg"), junk);
  QuarantineSettings quarantine;
  EXPECT_FALSE(manager.GetAppSettings(quarantine)) << "a section that cannot be read is not available";
  // One damaged store does not take the others down with it.
  EXPECT_TRUE(manager.GetTemplateStorage().IsValid());
  unsetenv("NORVAHALDEAPPDATA");
}

// ---- Application settings -----------------------------------------------------

TEST_F(SettingsManagerTest, SetStoresOnlyValuesAnnouncesAndTheNextReadSeesIt) {
  // Starts from the stored settings, so that SizeLimit is the only thing the write below changes.
  QuarantineSettings before;
  ASSERT_TRUE(manager_.GetAppSettings(before));

  // A client sends a policy value and a lock of its own.
  QuarantineSettings sent = before;
  sent.SizeLimit.value = 300;
  // Differs from the value on purpose: if the client's lock survived the write, Effective() would
  // give 1 instead of 300.
  sent.SizeLimit.policyValue = 1;
  sent.SizeLimit.locked = true;
  manager_.SetAppSettings(AppSettingsHolder<QuarantineSettings>(sent));
  // The order counts: the event about the change comes first, then the notice that has the
  // managers read section 2 again.
  EXPECT_EQ(director_.Take(), (Strings{"E4098 section=2", "S:app 2"}));

  QuarantineSettings after;
  ASSERT_TRUE(manager_.GetAppSettings(after));
  EXPECT_EQ(after.SizeLimit.Effective(), 300u);
  EXPECT_FALSE(after.SizeLimit.locked);

  // What the caller changes in its copy stays its own.
  auto copy = manager_.GetAppSettingsHolder(2);
  // The cast to a reference throws std::bad_cast if the holder is of another section, so a wrong
  // type cannot go unnoticed.
  dynamic_cast<AppSettingsHolder<QuarantineSettings>&>(*copy).GetSettings().SizeLimit.value = 1;
  ASSERT_TRUE(manager_.GetAppSettings(after));
  // Still 300: the change to 1 went into the caller's holder and not into the one the manager
  // answers from.
  EXPECT_EQ(after.SizeLimit.value, 300u);
}

TEST_F(SettingsManagerTest, ThePolicyIsAppliedToEveryReadAndNeverStored) {
  Tarsk::Settings::QuarantinePolicy policy;
  // The last member locks the setting: 500 is then in force, whatever value the settings hold
  // themselves.
  policy.SizeLimit = {500, false, true};
  manager_.SetPolicy(PolicyHolder<Tarsk::Settings::QuarantinePolicy>(policy));
  EXPECT_EQ(director_.Take(), (Strings{"E4176 policy=2", "S:app 2"}));

  QuarantineSettings read;
  ASSERT_TRUE(manager_.GetAppSettings(read));
  EXPECT_TRUE(read.SizeLimit.locked);
  EXPECT_EQ(read.SizeLimit.Effective(), 500u);

  // A write under the policy keeps the policy in force and stores the value.
  read.SizeLimit.value = 250;
  // The record sent here was read under the policy and carries its lock, which must not reach the
  // store.
  manager_.SetAppSettings(AppSettingsHolder<QuarantineSettings>(read));
  ASSERT_TRUE(manager_.GetAppSettings(read));
  EXPECT_EQ(read.SizeLimit.Effective(), 500u);
  // Opens the file past the manager, because the manager lays the policy over what it returns and
  // would hide the stored row.
  Tarsk::Stg::AppSettingsStorage store(StoreFile("appset.cfg"));
  const auto row = store.GetSettings(2);
  const auto& stored = dynamic_cast<AppSettingsHolder<QuarantineSettings>&>(*row).GetSettings();
  EXPECT_EQ(stored.SizeLimit.value, 250u);
  EXPECT_FALSE(stored.SizeLimit.locked);

  // Throws away the messages of the write above, so that the next check sees those of the removal
  // alone.
  director_.Take();
  EXPECT_TRUE(manager_.RemovePolicy(2));
  EXPECT_EQ(director_.Take(), (Strings{"E4178 policy=2", "S:app 2"}));
  ASSERT_TRUE(manager_.GetAppSettings(read));
  EXPECT_FALSE(read.SizeLimit.locked);
  // The 250 written while the policy was in force comes to light now; it was neither lost nor
  // overwritten by 500.
  EXPECT_EQ(read.SizeLimit.Effective(), 250u);
}

// Section 8 takes part in reading and in policies like the others, but SetAppSettings refuses it.
TEST_F(SettingsManagerTest, PredefinedTasksAreDefaultsUnderTheirPolicyAndCannotBeWritten) {
  Tarsk::Settings::PredefinedTasksPolicy policy;
  policy.EnableUpdateTasksScheduling = {false, false, true};
  manager_.SetPolicy(PolicyHolder<Tarsk::Settings::PredefinedTasksPolicy>(policy));
  director_.Take();

  auto holder = manager_.GetAppSettingsHolder(8);
  ASSERT_TRUE(holder);
  auto& tasks = dynamic_cast<AppSettingsHolder<Tarsk::Settings::PredefinedTasksSettings>&>(*holder).GetSettings();
  EXPECT_FALSE(tasks.EnableUpdateTasksScheduling.Effective());
  // The policy changes what is in force, not the setting's own value, which keeps its default.
  EXPECT_TRUE(tasks.EnableUpdateTasksScheduling.value);
  Tarsk::Settings::PredefinedTasksPolicy read;
  ASSERT_TRUE(manager_.GetPolicy(read));
  EXPECT_EQ(read, policy);

  tasks.EnableSystemOdsTasksScheduling.value = false;
  // The change made to the holder above is what the write tries to store; it is refused with the
  // product error 504.
  EXPECT_EQ(ProductErrorCode([&] { manager_.SetAppSettings(*holder); }), 504u);
  // The refusal comes before anything is announced: neither an event nor a notice is posted.
  EXPECT_TRUE(director_.Take().empty());
  const auto stored = Tarsk::Stg::AppSettingsStorage(StoreFile("appset.cfg")).GetSettings(8);
  // Either no row or a row of plain defaults will do; what must not be there is the value false
  // from the refused write.
  EXPECT_TRUE(!stored || stored->Equals(*Tarsk::Settings::CreateAppSettingsHolder(8)));
  auto again = manager_.GetAppSettingsHolder(8);
  // A fresh read still gives true, so the edit of the earlier holder has not reached the manager's
  // copy either.
  EXPECT_TRUE(dynamic_cast<AppSettingsHolder<Tarsk::Settings::PredefinedTasksSettings>&>(*again)
                  .GetSettings()
                  .EnableSystemOdsTasksScheduling.value);
}

TEST_F(SettingsManagerTest, RemoveAllPoliciesRemovesItsListAndAnnouncesEachRemoval) {
  // Types 15 and 16 are set as well, so that the test can show they survive the removal.
  for (std::uint32_t type : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 11u, 12u, 13u, 14u, 15u, 16u, 18u}) {
    manager_.SetPolicy(*Tarsk::Settings::CreatePolicyHolder(type));
  }
  // Setting the policies has posted messages of its own, which are not the subject here.
  director_.Take();
  manager_.RemoveAllPolicies();
  // A policy's number is not always the number it announces: up to 6 they are the same section, 7
  // to 12 name task groups, with two groups for type 11, and 13, 14 and 18 stand for sections 8, 7
  // and 9. The comparison is by order too, so the removals must run upwards.
  const Strings expected = {
      "E4178 policy=1",  "S:app 1",         "E4178 policy=2",   "S:app 2",          "E4178 policy=3",
      "S:app 3",         "E4178 policy=4",  "S:app 4",          "E4178 policy=5",   "S:app 5",
      "E4178 policy=6",  "S:app 6",         "E4178 policy=7",   "S:group 4097",     "E4178 policy=8",
      "S:group 8193",    "E4178 policy=9",  "S:group 4098",     "E4178 policy=11",  "S:group 16385",
      "S:group 16386",   "E4178 policy=12", "S:group 16387",    "E4178 policy=13",  "S:app 8",
      "E4178 policy=14", "S:app 7",         "E4178 policy=18",  "S:app 9"};
  EXPECT_EQ(director_.Take(), expected);
  // The traffic monitors' policies are not in the list.
  EXPECT_TRUE(manager_.GetPolicyHolder(15));
  EXPECT_TRUE(manager_.GetPolicyHolder(16));
  // Type 1 stands in for the removed ones, to show that the policies are really gone and not just
  // announced as such.
  EXPECT_FALSE(manager_.GetPolicyHolder(1));
}

TEST_F(SettingsManagerTest, RemovingAPolicyThatIsNotStored) {
  // Neither stored nor cached: the answer is false and nobody is told.
  EXPECT_FALSE(manager_.RemovePolicy(6));
  EXPECT_TRUE(director_.Take().empty());

  // Cached, then gone from the store behind the manager's back: the managers
  // are told to read again, nothing is posted.
  manager_.SetPolicy(*Tarsk::Settings::CreatePolicyHolder(6));
  ASSERT_TRUE(manager_.GetPolicyHolder(6));
  // Uses a storage object of its own, so the manager does not learn of the removal.
  Tarsk::Stg::PolicyStorage(StoreFile("policy.cfg")).RemovePolicy(6);
  director_.Take();
  EXPECT_FALSE(manager_.RemovePolicy(6));
  // No E4178, since this call removed nothing from the store, but the notice still goes out
  // because the cached policy had been in force until now.
  EXPECT_EQ(director_.Take(), Strings{"S:app 6"});
  EXPECT_FALSE(manager_.GetPolicyHolder(6));
}

TEST_F(SettingsManagerTest, AFailedStoreWriteIsAnnouncedAndRaised) {
  // A folder where the file was: the store cannot open it (root would write
  // a read-only file).
  fs::remove(director_.data / "Settings" / "appset.cfg");
  // Opening a folder as a file for writing fails for root too, which makes the failure certain
  // whoever runs the test.
  fs::create_directory(director_.data / "Settings" / "appset.cfg");
  QuarantineSettings settings;
  // The holder overload raises the store's error after announcing it; the record overload further
  // down turns the same failure into false.
  EXPECT_THROW(manager_.SetAppSettings(AppSettingsHolder<QuarantineSettings>(settings)), Tarsk::BasicError);
  const Strings log = director_.Take();
  ASSERT_EQ(log.size(), 1u);
  // rfind with position 0 tests for a prefix; the rest of the message depends on the error and is
  // left open.
  EXPECT_EQ(log[0].rfind("E4099 section=2", 0), 0u) << log[0];
  EXPECT_FALSE(manager_.SetAppSettings(settings)) << "the record overloads answer false";
}

// Readers that miss the cache race a writer; after a write has returned, a
// read sees what it wrote. Without the guard a reader that loaded the old row
// puts it back into the cache after the write dropped it. Each round writes
// twice: the first write's drop sends the readers to the store, the second
// lands while they read.
TEST_F(SettingsManagerTest, NoReadCachesContentAWriteHasReplaced) {
  // The threads share these two with the test, so both are atomic; failures are counted there and
  // judged at the end.
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  auto reader = [&] {
    while (!stop.load()) {
      QuarantineSettings s;
      if (!manager_.GetAppSettings(s)) ++failures;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back(reader);
  auto write = [&](std::uint32_t limit) {
    // Built from the defaults instead of from a read, so the writer itself does not bring the row
    // into the cache.
    QuarantineSettings s;
    s.SizeLimit.value = limit;
    manager_.SetAppSettings(AppSettingsHolder<QuarantineSettings>(s));
  };
  std::uint32_t stale = 0;
  for (std::uint32_t round = 1; round <= 100; ++round) {
    // Round 1 writes 1 and 2, round 100 writes 199 and 200. No number comes twice, so a read that
    // does not give 2 * round can only show replaced content.
    write(2 * round - 1);
    write(2 * round);
    // Readers that were loading an older row when the write landed finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    QuarantineSettings read;
    ASSERT_TRUE(manager_.GetAppSettings(read));
    // Counted instead of asserted, so that one stale read does not end the rounds while the
    // readers are running.
    if (read.SizeLimit.value != 2 * round) ++stale;
  }
  // The readers use the manager and the local variables by reference, so they must be stopped and
  // joined before the test looks at the counts and returns.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(stale, 0u);
  EXPECT_EQ(failures.load(), 0);
}

// ---- Service settings: trace, crash dumps, tray -----------------------------

std::wstring RegistryString(const wchar_t* key, const wchar_t* value) {
  bool found = false;
  auto k = winreg::open_key(winreg::HKEY_LOCAL_MACHINE, key, winreg::KEY_READ);
  return k.query_string(value, found);
}

std::uint32_t RegistryDword(const wchar_t* key, const wchar_t* value) {
  bool found = false;
  auto k = winreg::open_key(winreg::HKEY_LOCAL_MACHINE, key, winreg::KEY_READ);
  return k.query_dword(value, found);
}

// Follows one change of the service settings to the places it takes effect: the event log, the
// registry and the crash handler, first from the own values, then under a policy and after its
// removal.
TEST_F(SettingsManagerTest, ServiceSettingsReachTheRegistryAndTheCrashHandler) {
  const fs::path dumps = root_.path() / "dumps";
  fs::create_directory(dumps);
  BLSettings settings;
  ASSERT_TRUE(manager_.GetAppSettings(settings));
  settings.CreateCrashDump.value = true;
  settings.CrashDumpFolder.value = W(dumps.string());
  settings.TraceSeverityLevel.value = Tarsk::Settings::kTraceError;
  manager_.SetAppSettings(AppSettingsHolder<BLSettings>(settings));
  EXPECT_EQ(director_.Take(), (Strings{"E4098 section=1", "S:app 1"}));

  // The registry must hold the very text that BuildTraceConfiguration makes of the same settings,
  // so the test does not repeat the format.
  EXPECT_EQ(RegistryString(Tarsk::Settings::kTraceKey, L"Configuration"), Tarsk::Settings::BuildTraceConfiguration(settings));
  EXPECT_EQ(RegistryDword(Tarsk::Settings::kCrashDumpKey, L"Enable"), 1u);
  EXPECT_EQ(RegistryString(Tarsk::Settings::kCrashDumpKey, L"Folder"), W(dumps.string()));
  EXPECT_TRUE(CrashHandler::Instance().IsEnabled());
  EXPECT_EQ(CrashHandler::Instance().Folder(), W(dumps.string()));

  // A policy of type 1 is laid over them too, and its removal undoes it.
  Tarsk::Settings::BLPolicy policy;
  // Imposes false while the own value stays true: Enable goes from 1 to 0, and back to 1 once the
  // policy is removed.
  policy.CreateCrashDump = {false, false, true};
  manager_.SetPolicy(PolicyHolder<Tarsk::Settings::BLPolicy>(policy));
  EXPECT_EQ(RegistryDword(Tarsk::Settings::kCrashDumpKey, L"Enable"), 0u);
  EXPECT_FALSE(CrashHandler::Instance().IsEnabled());
  manager_.RemovePolicy(1);
  EXPECT_EQ(RegistryDword(Tarsk::Settings::kCrashDumpKey, L"Enable"), 1u);

  // Other sections leave the registry alone.
  winreg::delete_key(winreg::HKEY_LOCAL_MACHINE, Tarsk::Settings::kCrashDumpKey);
  // The key was deleted just before. Saving another section must not bring it back, which would
  // show that the service settings had been applied needlessly.
  manager_.SetAppSettings(AppSettingsHolder<QuarantineSettings>(QuarantineSettings{}));
  EXPECT_FALSE(winreg::key_exists(winreg::HKEY_LOCAL_MACHINE, Tarsk::Settings::kCrashDumpKey));
  // The crash handler is one per process. It is switched off here, or it would stay enabled for
  // the next tests with a folder that is deleted with this one.
  CrashHandler::Instance().Configure(false, L"");
}

TEST_F(SettingsManagerTest, ARegistryFailureAfterTheChangeIsPostedNotRaised) {
  // The registry's folder is a file: no key can be made.
  std::ofstream(root_.File("etc-file")) << "x";
  // Set only now, after the fixture's start, so that the change itself meets the broken registry.
  setenv("NORVA_CONFIG_DIR", root_.File("etc-file").c_str(), 1);
  BLSettings settings;
  ASSERT_TRUE(manager_.GetAppSettings(settings));
  settings.TraceFileMaxSize.value = 77;
  EXPECT_NO_THROW(manager_.SetAppSettings(AppSettingsHolder<BLSettings>(settings)));
  const Strings log = director_.Take();
  // The event and the notice come before the failures: the value is stored and announced by the
  // time the registry is written, so a failure there can only be reported.
  EXPECT_EQ(log, (Strings{"E4098 section=1", "S:app 1", "E4115", "E4115"}));
  BLSettings read;
  ASSERT_TRUE(manager_.GetAppSettings(read));
  EXPECT_EQ(read.TraceFileMaxSize.value, 77u) << "the change stands";
}

// Sends four refused paths through the folder settings of three sections and their policies, by
// both forms of SetAppSettings, and checks that nothing is stored or announced as changed.
TEST_F(SettingsManagerTest, FoldersTheServiceMayNotUseAreRefusedBeforeAnythingIsStored) {
  const fs::path open = root_.path() / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms::all);
  fs::create_directory(root_.path() / "real");
  fs::create_directory_symlink(root_.path() / "real", root_.path() / "link");
  // In order: not absolute, below a folder others can write to, a symbolic link, and a path with
  // "..". The last one leads back to the private folder "real" and is refused for its form alone.
  const std::wstring unsafe[] = {L"relative\\logs", W((open / "logs").string()), W((root_.path() / "link").string()),
                                 W((root_.path() / "real/../real").string())};

  for (const std::wstring& folder : unsafe) {
    SCOPED_TRACE(platform::text::ToUtf8(folder));
    BLSettings bl;
    bl.TraceFolder.value = folder;
    EXPECT_EQ(ProductErrorCode([&] { manager_.SetAppSettings(AppSettingsHolder<BLSettings>(bl)); }),
              static_cast<std::uint32_t>(Tarsk::BL::kUnsafeFolderSettingCode));
    // Reset to the defaults, so that the crash dump folder is the only bad value and must be
    // caught by itself.
    bl = BLSettings{};
    bl.CrashDumpFolder.value = folder;
    EXPECT_THROW(manager_.SetAppSettings(AppSettingsHolder<BLSettings>(bl)), Tarsk::ProductError);
    ReportingSettings reporting;
    reporting.JournalsStoreFolder.value = folder;
    EXPECT_FALSE(manager_.SetAppSettings(reporting));
    Tarsk::Settings::ReportingPolicy policy;
    policy.JournalsStoreFolder = {folder, false, true};
    EXPECT_THROW(manager_.SetPolicy(PolicyHolder<Tarsk::Settings::ReportingPolicy>(policy)), Tarsk::ProductError);
    // Four attempts, four failure events. No "S:" line is among them, so the managers are not told
    // to read settings that have not changed.
    EXPECT_EQ(director_.Take(), (Strings{"E4099 section=1 reason=0", "E4099 section=1 reason=0",
                                         "E4099 section=4 reason=0", "E4177 policy=4"}));
    // The stores' folders and their restore folders.
    for (auto field : {&QuarantineSettings::StorePath, &QuarantineSettings::RestorePath}) {
      QuarantineSettings quarantine;
      (quarantine.*field).value = folder;
      EXPECT_FALSE(manager_.SetAppSettings(quarantine));
    }
    // The pointers to members run the same attempt for both folders, one at a time, so a check
    // that is absent for one of them shows up as a missing event.
    for (auto field : {&BackupSettings::StorePath, &BackupSettings::RestorePath}) {
      BackupSettings backup;
      (backup.*field).value = folder;
      EXPECT_FALSE(manager_.SetAppSettings(backup));
    }
    Tarsk::Settings::QuarantinePolicy quarantinePolicy;
    quarantinePolicy.StorePath = {folder, false, true};
    EXPECT_EQ(ProductErrorCode(
                  [&] { manager_.SetPolicy(PolicyHolder<Tarsk::Settings::QuarantinePolicy>(quarantinePolicy)); }),
              static_cast<std::uint32_t>(Tarsk::BL::kUnsafeFolderSettingCode));
    Tarsk::Settings::BackupPolicy backupPolicy;
    backupPolicy.RestorePath = {folder, false, true};
    EXPECT_THROW(manager_.SetPolicy(PolicyHolder<Tarsk::Settings::BackupPolicy>(backupPolicy)), Tarsk::ProductError);
    // Two lines for each of the two sections, one per folder, and one for each refused policy.
    EXPECT_EQ(director_.Take(),
              (Strings{"E4099 section=2 reason=0", "E4099 section=2 reason=0", "E4099 section=3 reason=0",
                       "E4099 section=3 reason=0", "E4177 policy=2", "E4177 policy=3"}));
  }
  ReportingSettings reporting;
  ASSERT_TRUE(manager_.GetAppSettings(reporting));
  // The journals folder still has its default after all the refused writes, and no policy of type
  // 4 has been kept.
  EXPECT_EQ(reporting.JournalsStoreFolder.value, ReportingSettings{}.JournalsStoreFolder.value);
  EXPECT_FALSE(manager_.GetPolicyHolder(4));

  // A private folder, existing or to be made in one, is taken.
  reporting.JournalsStoreFolder.value = W((root_.path() / "real" / "reports").string());
  // "reports" does not exist yet; it is enough that "real", where it would be made, is private.
  EXPECT_TRUE(manager_.SetAppSettings(reporting));
}

// Adds a tray program that can be installed and taken away in the fake director's folders, and a
// switch for the setting, so the tests can watch the autostart entry appear and vanish.
class TrayTest : public SettingsManagerTest {
 protected:
  fs::path Entry() const { return director_.autostart / "norvatray.desktop"; }
  void InstallTray() {
    std::ofstream(director_.programs / "norvatray") << "#!/bin/sh\n";
    // The execute bit is what makes it count as installed: a regular file without one is reported
    // as absent by QueryTrayInstallState.
    fs::permissions(director_.programs / "norvatray", fs::perms::owner_all);
  }
  void SetAutoStart(bool on) {
    BLSettings settings;
    // The present settings are read first, so that writing them back changes nothing but this one
    // flag.
    ASSERT_TRUE(manager_.GetAppSettings(settings));
    settings.AutoStartTrayIconApplication.value = on;
    manager_.SetAppSettings(AppSettingsHolder<BLSettings>(settings));
  }
};

TEST_F(TrayTest, TheAutostartEntryFollowsTheSettingWhileTheTrayIsInstalled) {
  EXPECT_FALSE(fs::exists(Entry())) << "no tray program, no entry";
  InstallTray();
  // Installing the program tells the manager nothing; the entry appears when the configuration is
  // checked.
  manager_.CheckConfiguration();
  ASSERT_TRUE(fs::exists(Entry()));
  const std::string text = platform::testing::ReadWholeFile(Entry());
  // The quotes belong to the format: the program is one quoted argument, so a space in its path
  // would not split it.
  EXPECT_NE(text.find("Exec=\"" + (director_.programs / "norvatray").string() + "\"\n"), std::string::npos) << text;
  // Others must be able to read the entry, unlike the settings stores, which are kept private.
  EXPECT_EQ(fs::status(Entry()).permissions(), fs::perms(0644));

  SetAutoStart(false);
  // Saving the setting is enough to remove or write the entry; no further check of the
  // configuration is needed.
  EXPECT_FALSE(fs::exists(Entry()));
  SetAutoStart(true);
  EXPECT_TRUE(fs::exists(Entry()));

  // The program is gone: so is the entry.
  fs::remove(director_.programs / "norvatray");
  // The setting is still on here, so it is the missing program alone that makes the check remove
  // the entry.
  manager_.CheckConfiguration();
  EXPECT_FALSE(fs::exists(Entry()));
}

// Removing the service policy (type 1) applies the trace, crash-dump and
// tray settings again every time, whether or not a policy was there to
// remove (the periodic check removes every policy while no remote
// administration agent is installed): what was changed behind the settings'
// back is put back to what they say.
TEST_F(TrayTest, RemovingTheServicePolicyAppliesTheServiceSettingsEveryTime) {
  const fs::path dumps = root_.path() / "dumps";
  fs::create_directory(dumps);
  InstallTray();
  BLSettings settings;
  ASSERT_TRUE(manager_.GetAppSettings(settings));
  settings.CreateCrashDump.value = true;
  settings.CrashDumpFolder.value = W(dumps.string());
  settings.AutoStartTrayIconApplication.value = true;
  manager_.SetAppSettings(AppSettingsHolder<BLSettings>(settings));
  // Worked out from the settings before anything is disturbed, as the text every case has to end
  // up with.
  const std::wstring trace = Tarsk::Settings::BuildTraceConfiguration(settings);

  // "before" brings about the starting state and runs ahead of the disturbance, so that what
  // SetPolicy applies cannot be taken for the work of the removal.
  const struct {
    const char* what;
    std::function<void()> before;
    std::function<void()> remove;
  } cases[] = {
      {"a policy removed",
       [&] { manager_.SetPolicy(PolicyHolder<Tarsk::Settings::BLPolicy>(Tarsk::Settings::BLPolicy{})); },
       [&] { EXPECT_TRUE(manager_.RemovePolicy(1)); }},
      {"no policy to remove", [] {}, [&] { EXPECT_FALSE(manager_.RemovePolicy(1)); }},
      {"every policy removed, none there", [] {}, [&] { manager_.RemoveAllPolicies(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    // From here to the removal of the entry, each effect of the service settings is undone by
    // hand: trace text, crash dump key, crash handler and autostart entry. Whatever is right
    // afterwards was put there by the removal.
    Tarsk::Settings::WriteTraceConfiguration(
        L"logging=on;layout=basic;sub-system=by-hand;sink=folder(/tmp/);level=error", 0);
    winreg::delete_key(winreg::HKEY_LOCAL_MACHINE, Tarsk::Settings::kCrashDumpKey);
    CrashHandler::Instance().Configure(false, L"");
    fs::remove(Entry());

    c.remove();
    EXPECT_EQ(RegistryString(Tarsk::Settings::kTraceKey, L"Configuration"), trace);
    const bool dumpKey = winreg::key_exists(winreg::HKEY_LOCAL_MACHINE, Tarsk::Settings::kCrashDumpKey);
    EXPECT_TRUE(dumpKey);
    // The value is read only if the key is there, since RegistryDword opens the key; the missing
    // key has already been reported above.
    if (dumpKey) {
      EXPECT_EQ(RegistryDword(Tarsk::Settings::kCrashDumpKey, L"Enable"), 1u);
    }
    EXPECT_TRUE(CrashHandler::Instance().IsEnabled());
    EXPECT_EQ(CrashHandler::Instance().Folder(), W(dumps.string()));
    EXPECT_TRUE(fs::exists(Entry()));
  }
  // Leaves the process-wide crash handler switched off, as its folder is deleted with the test's
  // root.
  CrashHandler::Instance().Configure(false, L"");
}

TEST_F(TrayTest, WithoutAnAutostartFolderNothingIsWritten) {
  InstallTray();
  // The program is installed, so the missing folder is the only thing that keeps the entry from
  // being written.
  fs::remove_all(director_.autostart);
  manager_.CheckConfiguration();
  // The manager must not make the folder itself: the check leaves it missing.
  EXPECT_FALSE(fs::exists(director_.autostart));
}

}  // namespace
}  // namespace settings_test
