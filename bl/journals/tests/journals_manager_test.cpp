// The journals manager: the Reports folder at start-up and at settings
// changes, its fallbacks and the events and signals that announce them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "tarsk/bl/journals_manager.h"
#include "tarsk/events/events.h"

namespace {

namespace fs = std::filesystem;
namespace ev = Tarsk::Events;
using Tarsk::BL::AppSettingsChangedSignal;
using Tarsk::BL::JournalsFolderChangedSignal;
using Tarsk::Settings::ReportingSettings;

std::wstring W(const std::string& s) { return platform::text::FromUtf8(s); }

// The service around the manager: keeps the settings, records events and
// signals; a store queues the settings-changed signal as the settings
// manager does.
class FakeDirector : public Tarsk::BL::JournalsDirector {
 public:
  // A failed read leaves `out` untouched, so the manager gets nothing it could take for settings.
  bool GetSettings(ReportingSettings& out) override {
    if (unreadable) return false;
    out = settings;
    return true;
  }
  void SetSettings(const ReportingSettings& s) override {
    settings = s;
    ++stores;
    // The signal is only queued here: the manager may still be inside Handle when it stores, and
    // Deliver hands the signal over afterwards.
    pending.push_back(4);
  }
  void PostEvent(ev::EventPtr event) override {
    // Events are flattened to one text each, so comparing a single vector checks type, reason,
    // both folders and order. An empty folder leaves two spaces, as in "failed 1  -> ...". Events
    // of other types are not recorded.
    if (auto* failed = dynamic_cast<ev::JournalsFolderChangeFailedEvent*>(event.get())) {
      events.push_back(L"failed " + std::to_wstring(failed->reason) + L" " + failed->folder + L" -> " +
                       failed->alternateFolder);
    } else if (auto* changed = dynamic_cast<ev::JournalsFolderChangedEvent*>(event.get())) {
      events.push_back(L"changed " + changed->folder);
    }
  }
  void FireSignal(Tarsk::BL::SignalPtr signal) override {
    if (auto* s = dynamic_cast<const JournalsFolderChangedSignal*>(signal.get())) signals.push_back(s->folder);
  }

  // Delivers the queued settings-changed signals, as the signal queue would;
  // false when they do not come to an end.
  bool Deliver(Tarsk::BL::JournalsManager& manager) {
    // Ten rounds bound the loop: a manager that answered every stored setting with another store
    // would refill `pending` without end, and the test would hang instead of getting false.
    for (int round = 0; round < 10 && !pending.empty(); ++round) {
      const std::int32_t section = pending.front();
      // The entry is taken off before Handle runs, because Handle may call SetSettings and append
      // the next one.
      pending.pop_front();
      manager.Handle(AppSettingsChangedSignal(section));
    }
    return pending.empty();
  }

  ReportingSettings settings;
  std::vector<std::wstring> events;
  std::vector<std::wstring> signals;
  std::deque<std::int32_t> pending;
  int stores = 0;
  bool unreadable = false;
};

class JournalsManagerTest : public ::testing::Test {
 protected:
  // The default setting text contains this variable, so the default folder lands inside the
  // temporary directory. The fixture's members are constructed before SetUp, so the variable is in
  // place for InitComplete but not yet for the manager's constructor.
  void SetUp() override { setenv("NORVAHALDEAPPDATA", data_.str().c_str(), 1); }
  void TearDown() override { unsetenv("NORVAHALDEAPPDATA"); }

  std::wstring Default() const { return W(data_.str()) + L"/Reports/"; }
  std::wstring Folder(const std::string& name) const { return W(data_.File(name)) + L"/"; }
  void Configure(const std::wstring& text) { director_.settings.JournalsStoreFolder.value = text; }
  // Writes the setting directly and not through SetSettings, so `stores` and `pending` show only
  // what the manager itself writes back.
  void Change(const std::wstring& text) {
    Configure(text);
    manager_.Handle(AppSettingsChangedSignal(4));
  }
  // A folder that every user may write to.
  std::wstring OpenFolder(const std::string& name) {
    fs::create_directories(data_.File(name));
    // The mode is set explicitly because the process umask usually strips the write bits for
    // others from a newly created directory.
    fs::permissions(data_.File(name), fs::perms::all);
    return Folder(name);
  }
  // A folder that exists but whose task report cannot be opened.
  std::wstring Unusable() {
    // A directory in the place of tasks.rpt makes opening it as a file fail for root too, which
    // permission bits would not do. The inner directory keeps it from being removed as an empty
    // one.
    fs::create_directories(data_.File("unusable/tasks.rpt/inside"));
    return Folder("unusable");
  }

  // Members are destroyed in reverse order: the manager goes first, then the director it was
  // given, and last the directory that holds the reports.
  platform::testing::TempDir data_{"journals"};
  FakeDirector director_;
  Tarsk::BL::JournalsManager manager_{director_};
};

TEST_F(JournalsManagerTest, StartUpChoosesTheFolderAndFallsBackWithAReason) {
  // A path that leads through a regular file cannot be created by any user, root included.
  fs::create_directories(data_.File("file-in-the-way"));
  std::ofstream(data_.File("file-in-the-way/plain")) << "x";
  struct Case {
    const char* what;
    // A function and not a text, so that a case makes its folders only when its turn comes and not
    // while the table is built.
    std::function<std::wstring()> setting;
    std::wstring used;
    std::vector<std::wstring> events;
  };
  // In the expected texts reason 1 stands with an empty setting, 2 with a relative path or a
  // folder that could not or may not be made, and 3 with an existing folder that is refused. Each
  // fallback is a "failed" event followed by a "changed" one; a setting that is used as it stands
  // raises no event.
  const Case cases[] = {
      {"the default setting", [] { return std::wstring(L"%NORVAHALDEAPPDATA%\\Reports\\"); }, Default(), {}},
      {"an existing folder", [&] { fs::create_directories(data_.File("mine")); return Folder("mine"); },
       Folder("mine"), {}},
      {"a folder to create", [&] { return Folder("new/deeper"); }, Folder("new/deeper"), {}},
      {"empty", [] { return std::wstring(); }, Default(), {L"failed 1  -> " + Default(), L"changed " + Default()}},
      {"cannot be created", [&] { return Folder("file-in-the-way/plain/sub"); }, Default(),
       {L"failed 2 " + Folder("file-in-the-way/plain/sub") + L" -> " + Default(), L"changed " + Default()}},
      {"a relative path", [] { return std::wstring(L"reports\\"); }, Default(),
       {L"failed 2 reports/ -> " + Default(), L"changed " + Default()}},
      {"exists but cannot be used", [&] { return Unusable(); }, Default(),
       {L"failed 3 " + Folder("unusable") + L" -> " + Default(), L"changed " + Default()}},
      // Folders the service may not write its reports in.
      {"an existing folder others may write", [&] { return OpenFolder("shared"); }, Default(),
       {L"failed 3 " + Folder("shared") + L" -> " + Default(), L"changed " + Default()}},
      {"a folder to make where others may write", [&] { OpenFolder("open"); return Folder("open/reports"); },
       Default(), {L"failed 2 " + Folder("open/reports") + L" -> " + Default(), L"changed " + Default()}},
      {"a symbolic link", [&] {
         // The target itself is an ordinary private folder, so only the link can be the cause of
         // the refusal. Folder() ends in a slash, and a path with a trailing slash is resolved
         // through the link, so this also covers a check made on the text as given.
         fs::create_directories(data_.File("target"));
         fs::create_directory_symlink(data_.File("target"), data_.File("link"));
         return Folder("link");
       },
       Default(), {L"failed 3 " + Folder("link") + L" -> " + Default(), L"changed " + Default()}},
      {"a \"..\" part", [&] { fs::create_directories(data_.File("mine")); return Folder("mine/../mine"); }, Default(),
       {L"failed 3 " + Folder("mine/../mine") + L" -> " + Default(), L"changed " + Default()}},
  };
  for (const auto& c : cases) {
    // Each case has its own director and manager, so the recorded events come from this one
    // start-up. The fixture's manager is never initialised in this test.
    FakeDirector director;
    director.settings.JournalsStoreFolder.value = c.setting();
    Tarsk::BL::JournalsManager manager(director);
    manager.InitComplete();
    EXPECT_EQ(manager.GetJournalsFolder(), c.used) << c.what;
    EXPECT_EQ(director.events, c.events) << c.what;
    EXPECT_TRUE(director.signals.empty()) << c.what;
    EXPECT_EQ(director.stores, 0) << c.what << ": the settings are not written back at start-up";
    ASSERT_TRUE(manager.GetReportManager()) << c.what;
    EXPECT_TRUE(fs::exists(platform::text::ToUtf8(c.used) + "tasks.rpt")) << c.what;
  }
  struct stat st {};
  ASSERT_EQ(::stat(data_.File("new/deeper").c_str(), &st), 0);
  // The mask drops the file type bits. A folder the manager makes is open to its owner only,
  // whatever the parent allows.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(data_.File("open/reports"))) << "a refused folder is not made";
  EXPECT_FALSE(fs::exists(data_.File("target/tasks.rpt"))) << "nothing is written through the link";
}

TEST_F(JournalsManagerTest, ASettingsChangeMovesToTheNewFolderOrFallsBack) {
  manager_.InitComplete();
  const auto first = manager_.GetReportManager();

  // Other reporting settings only: the same manager takes them.
  director_.settings.BLEventsStoreSettings.value.EventSeverity = 0;
  // Neither a section 4 signal with the folder unchanged nor a section 2 signal may replace the
  // manager or raise an event.
  manager_.Handle(AppSettingsChangedSignal(4));
  manager_.Handle(AppSettingsChangedSignal(2));
  EXPECT_EQ(manager_.GetReportManager(), first);
  EXPECT_TRUE(director_.events.empty());
  ev::ApplicationStartedEvent started;
  // With EventSeverity at 0 this event is expected to leave no record, so a count of 0 shows that
  // the new setting reached the controller of the manager already in use.
  first->GetAuditReportController()->AddEvent(started);
  EXPECT_EQ(Tarsk::Rpt::AuditReportController::Count(first->GetAuditReportPath(), L""), 0)
      << "the audit controller routes by the new settings";

  // A new folder: created, announced once, not written back.
  Change(Folder("moved"));
  EXPECT_EQ(manager_.GetJournalsFolder(), Folder("moved"));
  EXPECT_NE(manager_.GetReportManager(), first);
  EXPECT_EQ(director_.events, (std::vector<std::wstring>{L"changed " + Folder("moved")}));
  // Start-up raises no signal, but a change of folder while running does, with the same text as
  // the event.
  EXPECT_EQ(director_.signals, (std::vector<std::wstring>{Folder("moved")}));
  EXPECT_EQ(director_.stores, 0);
  EXPECT_TRUE(first) << "the earlier manager stays usable for those who hold it";

  // A folder below one that others may write: refused, never made.
  director_.events.clear();
  director_.signals.clear();
  // The setting has no trailing slash here, yet the events below name "open/reports/": the manager
  // reports the expanded form.
  Change(OpenFolder("open") + L"reports");
  EXPECT_EQ(manager_.GetJournalsFolder(), Default());
  EXPECT_EQ(director_.events, (std::vector<std::wstring>{L"failed 2 " + Folder("open/reports") + L" -> " + Default(),
                                                         L"changed " + Default()}));
  EXPECT_FALSE(fs::exists(data_.File("open/reports")));
  // While running, the fallback is also stored as the setting, which start-up does not do. The
  // store queues a signal, and delivering it must come to an end because the setting now names the
  // folder in use.
  EXPECT_EQ(director_.settings.JournalsStoreFolder.value, Default());
  EXPECT_TRUE(director_.Deliver(manager_));
  // Back to a folder other than the default, so that a wrong fallback in the next steps would
  // show.
  Change(Folder("moved"));
  ASSERT_EQ(manager_.GetJournalsFolder(), Folder("moved"));

  // Settings that cannot be read change nothing.
  director_.events.clear();
  director_.signals.clear();
  director_.unreadable = true;
  // The setting does change, but GetSettings fails, so the manager must neither move nor create
  // the new folder.
  Change(Folder("elsewhere"));
  EXPECT_EQ(manager_.GetJournalsFolder(), Folder("moved"));
  EXPECT_TRUE(director_.events.empty());
  EXPECT_FALSE(fs::exists(data_.File("elsewhere")));
  director_.unreadable = false;

  // A folder that cannot be made: the default folder, and the setting names it.
  director_.events.clear();
  director_.signals.clear();
  std::ofstream(data_.File("plain")) << "x";
  Change(Folder("plain/sub"));
  EXPECT_EQ(manager_.GetJournalsFolder(), Default());
  EXPECT_EQ(director_.events, (std::vector<std::wstring>{L"failed 2 " + Folder("plain/sub") + L" -> " + Default(),
                                                         L"changed " + Default()}));
  EXPECT_EQ(director_.signals, (std::vector<std::wstring>{Default()}));
  EXPECT_EQ(director_.settings.JournalsStoreFolder.value, Default());
  EXPECT_TRUE(director_.Deliver(manager_));
  // Still the "failed" and "changed" pair from above: the delivered signal finds the default
  // folder both set and in use.
  EXPECT_EQ(director_.events.size(), 2u) << "the store's own signal changes nothing";
}

TEST_F(JournalsManagerTest, APolicyLockedUnusableFolderFailsOnce) {
  manager_.InitComplete();
  // With the lock set the folder comes from policyValue, while `value` keeps its default.
  director_.settings.JournalsStoreFolder.locked = true;
  director_.settings.JournalsStoreFolder.policyValue = Unusable();
  manager_.Handle(AppSettingsChangedSignal(4));
  EXPECT_TRUE(director_.Deliver(manager_));
  // No "changed" event follows here, unlike the other fallbacks, because the default folder was
  // already in use.
  EXPECT_EQ(director_.events, (std::vector<std::wstring>{L"failed 3 " + Folder("unusable") + L" -> " + Default()}));
  EXPECT_EQ(director_.stores, 0) << "a folder a policy imposes is not written back";

  // Later changes of other reporting settings do not try it again...
  manager_.Handle(AppSettingsChangedSignal(4));
  // The setting still names the refused folder, since a policy's value is not overwritten. Unless
  // the manager remembers what it refused, every further signal would raise the same failure
  // again.
  EXPECT_EQ(director_.events.size(), 1u);
  EXPECT_EQ(manager_.GetJournalsFolder(), Default());

  // ...but another folder from the policy is tried.
  director_.settings.JournalsStoreFolder.policyValue = Folder("policy");
  manager_.Handle(AppSettingsChangedSignal(4));
  EXPECT_EQ(manager_.GetJournalsFolder(), Folder("policy"));
  // Only the last event is compared, as the earlier failure is still in the list.
  EXPECT_EQ(director_.events.back(), L"changed " + Folder("policy"));
}

TEST(JournalsFolder, SettingTextsExpandToFolders) {
  setenv("NORVA_TEST_JOURNALS", "/srv/data", 1);
  // The variable between percent signs is replaced by its value and backslashes become slashes.
  EXPECT_EQ(Tarsk::BL::ExpandJournalsFolder(L"%NORVA_TEST_JOURNALS%\\Reports\\"), L"/srv/data/Reports/");
  EXPECT_EQ(Tarsk::BL::ExpandJournalsFolder(L"/var/reports"), L"/var/reports/");
  // An empty text stays empty and does not become "/", which would name the root folder. Start-up
  // can therefore report it with reason 1.
  EXPECT_EQ(Tarsk::BL::ExpandJournalsFolder(L""), L"");
  unsetenv("NORVA_TEST_JOURNALS");
}

}  // namespace
