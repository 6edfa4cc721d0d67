/*
 * Runs real update tasks against a signed mirror on a local HTTP server and checks the files they
 * leave, the events they raise and the results they return. The fixture packs settings and a host
 * context into containers, the factory makes a task from them, and Start lets it run while the
 * test thread waits on a Recorder. The observer has to be in place before Start. Destroying a task
 * waits for its run, so tests reset one task before they start the next on the same folders.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/testing/eventually.h"
#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/events/update_events.h"
#include "tarsk/settings/task_settings_ser.h"
#include "tarsk/settings/tasksettingsholder.h"
#include "update_testing.h"
#include "wp/errors.h"
#include "wp/updatetask.h"

namespace Tarsk::WP::updatetask_test {
namespace {

namespace fs = std::filesystem;
namespace qs = Quenta::Serialization;
using namespace std::chrono_literals;
using platform::testing::HttpServer;
using platform::testing::MirrorFile;
using platform::testing::ReadFile;
using platform::testing::WriteFile;
using Behaviour = HttpServer::Behaviour;

std::wstring W(const fs::path& p) { return platform::text::FromUtf8(p.string()); }

// The two ids differ in their first field, so a mix-up is visible: the persistent one names the
// download folder kept under Cache, the runtime one is carried by the events.
const Uuid kPersistent{0xAA010203, 4, 5, {6, 7, 8, 9, 10, 11, 12, 13}};
const Uuid kRuntime{0xBB010203, 4, 5, {6, 7, 8, 9, 10, 11, 12, 13}};

// What a task tells its controller.
class Recorder : public Task::Observer {
 public:
  // Stored without the lock; the one test that reads it does so before it calls Start.
  void SetQosProfile(const EventQoS& q) override { quality = q; }
  void OnTaskCompleted() override { Report("completed"); }
  void OnTaskFailed() override { Report("failed"); }
  // Events arrive from the run while the test thread may be reading, hence the lock here and in
  // each reader.
  bool OnTaskEvent(Events::EventPtr e) override {
    std::lock_guard guard(lock_);
    events_.push_back(e);
    return true;
  }
  // Mandatory events join the same list, so counts do not tell them apart. The call is virtual: a
  // derived recorder that overrides OnTaskEvent sees these events too.
  bool OnMandatoryTaskEvent(Events::EventPtr e) override { return OnTaskEvent(e); }
  void NotifyPending() override {}
  void OnSendRestoreContext(const Uuid&, const std::vector<std::uint8_t>&) override {}

  // Gives the first report, or an empty string when the limit passes without one. The report stays
  // in the list, so a later call returns at once with the same answer; a test that starts another
  // task therefore gives it a recorder of its own.
  std::string Wait(std::chrono::milliseconds limit = 30s) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, limit, [&] { return !reports_.empty(); });
    return reports_.empty() ? "" : reports_.front();
  }
  std::vector<std::string> Reports() {
    std::lock_guard guard(lock_);
    return reports_;
  }
  // Returns a copy, so callers can walk the events while the run adds more. Types, Count and Of go
  // through here and must not take the lock themselves, since std::mutex cannot be locked twice by
  // one thread.
  std::vector<Events::EventPtr> Events() {
    std::lock_guard guard(lock_);
    return events_;
  }
  std::vector<std::int32_t> Types() {
    std::vector<std::int32_t> out;
    for (const auto& e : Events()) out.push_back(e->GetType());
    return out;
  }
  std::size_t Count(std::int32_t type) {
    const auto t = Types();
    return static_cast<std::size_t>(std::count(t.begin(), t.end(), type));
  }
  // Picks the events of one class, in the order they came, and skips the others.
  template <class E>
  std::vector<std::shared_ptr<E>> Of() {
    std::vector<std::shared_ptr<E>> out;
    for (const auto& e : Events()) {
      if (auto typed = std::dynamic_pointer_cast<E>(e)) out.push_back(typed);
    }
    return out;
  }
  // Differs from the {1, kBlock} that the first test expects, so a task that sets no profile is
  // noticed.
  EventQoS quality{0, EventQoS::kQueueAnyway};

 private:
  // The report is added under the lock that Wait holds while it checks the list, so it cannot fall
  // between that check and the sleep.
  void Report(const std::string& what) {
    std::lock_guard guard(lock_);
    reports_.push_back(what);
    changed_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> reports_;
  std::vector<Events::EventPtr> events_;
};

constexpr std::int32_t kNothingToUpdate = 8226;
constexpr std::int32_t kUpdateError = 8236;

// A product (data and configuration folders, the update key) and a signed
// mirror behind an HTTP server.
class UpdateTaskTest : public ::testing::Test {
 protected:
  // The members below are ready before this body runs. The environment applies to the whole
  // process, so each test overwrites what the one before it set, and it does so before any task is
  // made.
  UpdateTaskTest() {
    ::setenv("NORVAHALDEAPPDATA", data_.c_str(), 1);
    ::setenv("NORVA_CONFIG_DIR", (root_.path() / "etc").c_str(), 1);
    WriteFile(root_.path() / "etc" / "update.pub", key_.PublicPem());
    fs::create_directories(target_);
    // Signed with the key whose public half was just written to update.pub; with any other key the
    // index would not verify.
    platform::testing::WriteMirror(mirror_, Files(), key_);
    RegisterUpdateTasks(factory_, {});
  }

  // Each entry gives a component, a file name, its folder on the mirror, the folder it installs to
  // and its content, among other values. So daily.ndb is served as bases/daily.ndb and lands in
  // the task's target folder with the text "daily v1". The patch ids mix upper and lower case on
  // purpose of the comparison with InstalledPatchIds, and odd.bin has a prefix that none of the
  // patch kinds uses.
  static std::vector<MirrorFile> Files() {
    return {{"KDB", "daily.ndb", "bases", "%BaseFolder%", "daily v1", 0, ""},
            {"KDB", "main.ndb", "bases", "%BaseFolder%", "main v1", 0, ""},
            {"RT", "retr.dat", "common", "%DataFolder%", "KDB", 2, ""},
            {"NORVA8HALDE", "cf1.bin", "patches", "%PatchesFolder%", "cf one", 1, "fix=\"CF{p-1}\""},
            {"NORVA8HALDE", "cf2.bin", "patches", "%PatchesFolder%", "cf two", 1, "fix=\"CF{P-2}\""},
            {"NORVA8HALDE", "recall.bin", "patches", "%PatchesFolder%", "recall", 1, "fix=\"CFRECALL{p-3}\""},
            {"NORVA8HALDE", "mp.bin", "patches", "%PatchesFolder%", "mp", 1, "fix=\"MP{m-1}\""},
            {"NORVA8HALDE", "odd.bin", "patches", "%PatchesFolder%", "odd", 1, "fix=\"XX{1}\""}};
  }

  // Works on a copy of the record and returns it. The test server is the one custom source and the
  // fallback is off, so a failed download cannot be hidden by another source.
  template <class Record>
  Record WithSource(Record record, std::uint32_t timeout = 5) {
    auto& options = record.CommonSettings.SourceOptions.value;
    options.SourceType = 3;
    options.UseVRServersWhenUnavailable = false;
    options.CustomSources.push_back({platform::text::FromUtf8(server_.Url()), true});
    record.CommonSettings.ConnectionOptions.value.FtpConnectionTimeout = timeout;
    return record;
  }

  // TaskStartArgs carries settings as a container, so the typed record is written into one first.
  template <class Record>
  static ContainerPtr SettingsOf(const Record& record) {
    auto container = qs::StlDTree::CreateContainer();
    Settings::SaveFull(record, *container);
    return container;
  }

  // The target is passed as text with a slash at its end, unlike the fs::path the tests use.
  ContainerPtr BasesContext(const fs::path& target) const {
    BL::DownloadBasesHostInfo info;
    info.Common = {L"8.0.2.413", L"install", L""};
    info.TargetText = W(target) + L"/";
    return qs::StlDTree::CreateContainer(BL::WriteHostInfo(info));
  }

  // Bad settings or contexts make the factory throw, so SetObserver is reached just for a task
  // that exists. A test that wants its own recorder calls SetObserver again before Start, which
  // replaces recorder_.
  std::unique_ptr<Task> Create(std::int32_t type, ContainerPtr settings, ContainerPtr context,
                               const Uuid& persistent = kPersistent) {
    TaskStartArgs args;
    args.persistentTaskId = persistent;
    args.runtimeTaskId = kRuntime;
    args.taskType = type;
    args.settings = std::move(settings);
    args.context = std::move(context);
    auto task = factory_.Create(args);
    task->SetObserver(&recorder_);
    return task;
  }

  // The 30 seconds replace the 5 of WithSource; tests of stalls pass their own limit. An empty
  // persistent id makes the task a temporary one.
  std::unique_ptr<Task> BasesTask(const fs::path& target, std::uint32_t timeout = 30,
                                  const Uuid& persistent = kPersistent) {
    return Create(Settings::task_type::kDownloadBases, SettingsOf(WithSource(Settings::UpdateBasesSettings{}, timeout)),
                  BasesContext(target), persistent);
  }

  // Reads the flag from the serialized result, so writing and loading the result are exercised as
  // well.
  static bool BasesDownloaded(Task& task) {
    DownloadBasesResult result;
    Load(*task.GetResult(), result);
    return result.BasesDownloaded;
  }

  // The order of these members matters. data_ and mirror_ are built from root_, target_ from data_
  // and server_ from mirror_, so each must come after the one it uses. Destruction runs backwards,
  // which keeps the folder in place until the server is gone.
  platform::testing::TempDir root_{"updatetask"};
  fs::path data_ = root_.path() / "data";
  fs::path mirror_ = root_.path() / "mirror";
  // Lies under Bases/Temp because a context that points at Bases/Current is refused, as the test
  // of bad contexts shows.
  fs::path target_ = data_ / "Bases" / "Temp" / "1";
  platform::testing::UpdateKey key_;
  HttpServer server_{mirror_};
  TaskFactory factory_;
  Recorder recorder_;
};

TEST_F(UpdateTaskTest, ABasesUpdateDownloadsTheChangedBasesThenFindsNothingNew) {
  EXPECT_TRUE(factory_.Knows(16390) && factory_.Knows(16391) && factory_.Knows(16387));
  // Already equal to the mirror's copy, so main.ndb must be missing from the list of downloaded
  // modules below.
  WriteFile(target_ / "main.ndb", "main v1");  // the service's copy of the current bases
  auto task = BasesTask(target_);
  EXPECT_EQ(recorder_.quality, (EventQoS{1, EventQoS::kBlock}));
  task->Start();
  ASSERT_EQ(recorder_.Wait(), "completed");
  EXPECT_EQ(ReadFile(target_ / "daily.ndb"), "daily v1");
  EXPECT_EQ(ReadFile(data_ / "Update" / "retr.dat"), "KDB");
  // The task fills the target folder it was given and leaves the current bases alone.
  EXPECT_FALSE(fs::exists(data_ / "Bases" / "Current" / "daily.ndb"));
  EXPECT_TRUE(BasesDownloaded(*task));
  EXPECT_EQ(task->GetCompletePercent(), 100u);
  const auto selected = recorder_.Of<Events::SourceSelectedEvent>();
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0]->source, platform::text::FromUtf8(server_.Url()));
  EXPECT_EQ(selected[0]->runtimeTaskId, kRuntime);
  std::vector<std::wstring> downloaded;
  for (const auto& e : recorder_.Of<Events::ModuleDownloadedEvent>()) downloaded.push_back(e->moduleName);
  EXPECT_EQ(downloaded, (std::vector<std::wstring>{L"daily.ndb", L"retr.dat"}));
  EXPECT_EQ(recorder_.Count(kNothingToUpdate), 0u);
  auto stats = qs::StlDTree::CreateContainer();
  task->GetStatistics()->Write(*stats);
  std::uint32_t bytes = 0;
  stats->Read(qs::Tag{1, L"1"}, bytes);
  // 8 bytes of "daily v1" and 3 of "KDB" make 11; main.ndb was not fetched and adds nothing.
  EXPECT_EQ(bytes, std::string("daily v1KDB").size());
  // The persistent task keeps its download folder.
  EXPECT_TRUE(fs::is_directory(data_ / "Update" / "Cache" / platform::text::UuidToString(kPersistent)));
  task.reset();

  // A second run finds nothing new: one NothingToUpdateEvent, completed.
  Recorder second;
  auto again = BasesTask(target_);
  // recorder_ still holds the first "completed", so waiting on it would return before this run has
  // ended.
  again->SetObserver(&second);
  again->Start();
  ASSERT_EQ(second.Wait(), "completed");
  EXPECT_EQ(second.Count(kNothingToUpdate), 1u);
  EXPECT_EQ(second.Count(kUpdateError), 0u);
  EXPECT_FALSE(BasesDownloaded(*again));
}

// The bases result tells the release date of the index the run used (0 for
// an undated one): the service judges the download by it.
TEST_F(UpdateTaskTest, TheBasesResultCarriesTheDateOfTheDownloadedIndex) {
  // The digits are year, month, day, hour and minute in UTC: 20802 days of 86400 seconds plus
  // 34200 for half past nine make 1797327000.
  for (const auto& [date, seconds] : {std::pair<std::string, std::int64_t>{"202612150930", 1797327000}, {"", 0}}) {
    platform::testing::WriteMirror(mirror_, Files(), key_, date);
    Recorder recorder;
    auto task = BasesTask(target_);
    task->SetObserver(&recorder);
    task->Start();
    ASSERT_EQ(recorder.Wait(), "completed") << date;
    // On the second pass the files are already in place, so the 0 has to come from the index of
    // that run and not from a downloaded file.
    DownloadBasesResult result;
    Load(*task->GetResult(), result);
    EXPECT_EQ(result.IndexDate, seconds) << date;
  }
}

TEST_F(UpdateTaskTest, FailuresEndWithTheirUpdateErrorAndLeaveTheBasesAlone) {
  // What the error names: the update key when the run could not use it, the
  // index when it did not verify with the key; the others have their file or
  // source in the events before.
  enum class Names { kNothing, kTheKey, kTheIndex };
  // arrange breaks one thing in an otherwise working setup; timeout is in seconds, and errorValue
  // is the reason expected in the one update error.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::uint32_t timeout;
    std::int32_t errorValue;
    Names names;
  };
  // "daily v0" is as long as "daily v1", so a check of the size alone would miss it. The stalled
  // server gets a timeout of 1 second, which ends the run quickly with 9; the other cases keep 30
  // so that the timeout does not get in first. The values 4, 9, 8 and 3 are those the last test
  // lists for updater codes 17, 30, 29 and 15.
  const std::vector<Case> cases = {
      {"a tampered file", [&] { WriteFile(mirror_ / "bases" / "daily.ndb", "daily v0"); }, 30, 4, Names::kNothing},
      // Longer than its entry in the index: a file that does not match too.
      {"a longer file",
       [&] { WriteFile(mirror_ / "bases" / "daily.ndb", ReadFile(mirror_ / "bases" / "daily.ndb") + " and more"); },
       30, 4, Names::kNothing},
      // An index that does not verify: the reason of a file that does not
      // match, and that index as its object, never the key.
      {"a tampered index",
       [&] { WriteFile(mirror_ / "index" / "upindex.xml", ReadFile(mirror_ / "index" / "upindex.xml") + " "); }, 30, 4,
       Names::kTheIndex},
      {"an index signed with another key",
       [&] { platform::testing::WriteMirror(mirror_, Files(), platform::testing::UpdateKey()); }, 30, 4,
       Names::kTheIndex},
      {"a stalled server", [&] { server_.Set("bases/daily.ndb", Behaviour::kStall); }, 1, 9, Names::kNothing},
      {"a connection closed early", [&] { server_.Set("bases/daily.ndb", Behaviour::kTruncate); }, 30, 8,
       Names::kNothing},
      {"no update key", [&] { fs::remove(root_.path() / "etc" / "update.pub"); }, 30,
       Events::UpdateErrorEvent::kUpdateKeyMissing, Names::kTheKey},
      {"an update key that is no key", [&] { WriteFile(root_.path() / "etc" / "update.pub", "not a key"); }, 30, 3,
       Names::kTheKey},
  };
  std::string source = server_.Url();
  // The index name is compared as a whole, so there must be exactly one slash before
  // "index/upindex.xml", whether or not the server's address ends in one.
  if (source.back() != '/') source += '/';
  for (const Case& c : cases) {
    // Undoes whatever the case before changed: the mirror and its signature, the key file and the
    // server's behaviour. A new case that alters anything else must have it restored here too,
    // before arrange is called.
    platform::testing::WriteMirror(mirror_, Files(), key_);
    WriteFile(root_.path() / "etc" / "update.pub", key_.PublicPem());
    server_.Set("bases/daily.ndb", Behaviour::kNormal);
    // Differs from the mirror's file, so the run has a reason to replace it, and the check at the
    // end can tell whether it did.
    WriteFile(target_ / "daily.ndb", "current");
    c.arrange();
    Recorder recorder;
    auto task = BasesTask(target_, c.timeout);
    task->SetObserver(&recorder);
    task->Start();
    EXPECT_EQ(recorder.Wait(), "failed") << c.what;
    const auto errors = recorder.Of<Events::UpdateErrorEvent>();
    // Has to stop the test when it fails, since errors[0] is read next.
    ASSERT_EQ(errors.size(), 1u) << c.what;
    EXPECT_EQ(errors[0]->reason, c.errorValue) << c.what;
    const std::string named = c.names == Names::kTheKey     ? (root_.path() / "etc" / "update.pub").string()
                              : c.names == Names::kTheIndex ? source + "index/upindex.xml"
                                                            : std::string();
    EXPECT_EQ(errors[0]->object, platform::text::FromUtf8(named)) << c.what;
    // Told apart from the name, for the copies that leave names out.
    EXPECT_EQ(errors[0]->indexUnverified, c.names == Names::kTheIndex) << c.what;
    EXPECT_EQ(ReadFile(target_ / "daily.ndb"), "current") << c.what;
    EXPECT_FALSE(BasesDownloaded(*task)) << c.what;
  }
}

TEST_F(UpdateTaskTest, ARunEndsWithItsReportWhateverKindOfErrorStopsIt) {
  // The first event of the run cannot be taken, with an error that is not
  // even a std::exception: the run still ends, and says so.
  class Refusing : public Recorder {
   public:
    bool OnTaskEvent(Events::EventPtr e) override {
      // exchange returns the old value, so the first event throws and later ones are recorded as
      // usual. The flag is atomic because the run, not the test thread, raises the events.
      if (!refused_.exchange(true)) throw 5;
      return Recorder::OnTaskEvent(std::move(e));
    }

   private:
    std::atomic<bool> refused_{false};
  } recorder;
  auto task = BasesTask(target_);
  task->SetObserver(&recorder);
  task->Start();
  EXPECT_EQ(recorder.Wait(), "failed");
}

TEST_F(UpdateTaskTest, StopEndsARunningDownloadWithoutAReport) {
  server_.Set("bases/daily.ndb", Behaviour::kStall);
  auto task = BasesTask(target_, 60);
  task->Start();
  // Waits until the server has seen the request, so that Stop meets a transfer under way and not a
  // run that has yet to reach it.
  ASSERT_TRUE(platform::testing::Eventually([&] {
    const auto r = server_.Requests();
    return std::find(r.begin(), r.end(), "bases/daily.ndb") != r.end();
  }));
  const auto start = std::chrono::steady_clock::now();
  task->Stop();
  task.reset();  // waits for the run
  // The stalled transfer looks at the stop about once a second; the bound
  // leaves a loaded machine room and stays far below its 60-second timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  // The run is over after the reset, so no report can still arrive and the list can be read
  // without waiting.
  EXPECT_TRUE(recorder_.Reports().empty());
  EXPECT_EQ(recorder_.Count(kUpdateError), 0u);
  EXPECT_FALSE(fs::exists(target_ / "daily.ndb"));

  // Stopped before its run began: it never runs.
  server_.Set("bases/daily.ndb", Behaviour::kNormal);
  // The server answers normally again, so a run that did start would complete and leave a report.
  auto stopped = BasesTask(target_);
  stopped->Stop();
  stopped->Start();
  stopped.reset();
  EXPECT_TRUE(recorder_.Reports().empty());
}

// The empty persistent id marks the task as temporary. Its folder would bear the runtime id, and
// it must be gone by the time completion is reported: the check follows Wait while the task still
// exists.
TEST_F(UpdateTaskTest, ATemporaryTaskDownloadsIntoAFolderItRemoves) {
  auto task = BasesTask(target_, 30, Uuid{});
  task->Start();
  ASSERT_EQ(recorder_.Wait(), "completed");
  EXPECT_TRUE(fs::exists(target_ / "daily.ndb"));
  EXPECT_FALSE(fs::exists(data_ / "Update" / "Cache" / platform::text::UuidToString(kRuntime)));
}

TEST_F(UpdateTaskTest, ModulesAreReportedWhenCheckingAndDownloadedOtherwise) {
  BL::DownloadComponentsHostInfo info;
  info.Common = {L"8.0.2.413", L"install", L""};
  info.TargetText = W(root_.path() / "patches") + L"/";
  info.Platform = 2;
  // Written in upper case while the index has {p-3}: ids must match whatever their case, or the
  // recall would not be offered.
  info.InstalledPatchIds = {L"{P-3}"};
  const auto context = qs::StlDTree::CreateContainer(BL::WriteHostInfo(info));

  // Action 1: only checking; nothing is downloaded.
  Settings::UpdateComponentsSettings settings = WithSource(Settings::UpdateComponentsSettings{});
  settings.Action = 1;
  auto check = Create(Settings::task_type::kDownloadComponents, SettingsOf(settings), context);
  check->Start();
  ASSERT_EQ(recorder_.Wait(), "completed");
  EXPECT_EQ(recorder_.Count(8240), 2u);  // two patches not installed
  EXPECT_EQ(recorder_.Count(8243), 1u);  // the recall of an installed one
  EXPECT_EQ(recorder_.Count(8227), 1u);  // the maintenance package, plan information on
  EXPECT_EQ(recorder_.Count(kUpdateError), 0u);
  const auto requests = server_.Requests();
  // rfind with position 0 tests for a prefix. The check still reads the index from the server, so
  // just the requests for patch files must be absent.
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const std::string& r) { return r.rfind("patches/", 0) == 0; }), 0);
  DownloadComponentsResult checked;
  Load(*check->GetResult(), checked);
  // cf1, cf2, the recall and the maintenance package; the "XX" entry of odd.bin is not counted.
  EXPECT_EQ(checked.AvailableEntries.size(), 4u);
  EXPECT_TRUE(checked.DownloadedPatches.empty());
  auto stats = qs::StlDTree::CreateContainer();
  check->GetStatistics()->Write(*stats);
  Statistics::ModuleUpdateStatistics record;
  Statistics::ReadStatistics(record, *stats);
  EXPECT_EQ(record.NeededCfPatches, 2u);
  EXPECT_EQ(record.AvailableMpPatches, 1u);
  EXPECT_EQ(record.RecallCandidates, 1u);
  EXPECT_EQ(record.DownloadedPatches, 0u);
  EXPECT_FALSE(record.DownloadRequested);
  // Ends the checking task before another one uses the same context and folders.
  check.reset();

  // Action 2: the patches not installed are downloaded, the recall handed over.
  Recorder download;
  settings.Action = 2;
  auto task = Create(Settings::task_type::kDownloadComponents, SettingsOf(settings), context);
  task->SetObserver(&download);
  task->Start();
  ASSERT_EQ(download.Wait(), "completed");
  EXPECT_EQ(ReadFile(root_.path() / "patches" / "cf1.bin"), "cf one");
  EXPECT_EQ(ReadFile(root_.path() / "patches" / "cf2.bin"), "cf two");
  // The recall is handed over by its id alone, so its file is not fetched; nor is the maintenance
  // package.
  EXPECT_FALSE(fs::exists(root_.path() / "patches" / "recall.bin"));
  EXPECT_FALSE(fs::exists(root_.path() / "patches" / "mp.bin"));
  DownloadComponentsResult result;
  Load(*task->GetResult(), result);
  std::vector<std::pair<std::int32_t, std::wstring>> handed;
  for (const auto& p : result.DownloadedPatches) handed.emplace_back(p->type, p->uid);
  // The recall comes first with type 3, then the two downloaded patches with type 2. The ids keep
  // the spelling of the index: {p-1} stays lower case and {P-2} upper case.
  EXPECT_EQ(handed, (std::vector<std::pair<std::int32_t, std::wstring>>{{3, L"{p-3}"}, {2, L"{p-1}"}, {2, L"{P-2}"}}));
  EXPECT_EQ(download.Count(kNothingToUpdate), 0u);
}

TEST_F(UpdateTaskTest, ARetranslationReportsEachFileAndModeFourReadsRetrDat) {
  Settings::RetranslateUpdatesSettings settings = WithSource(Settings::RetranslateUpdatesSettings{});
  settings.RetranslationFolder = W(root_.path() / "share");
  settings.RetranslationMode = 1;
  const auto context =
      qs::StlDTree::CreateContainer(BL::WriteHostInfo(BL::RetranslateHostInfo{{L"8.0.2.413", L"i", L""}}));
  auto task = Create(Settings::task_type::kRetranslateUpdates, SettingsOf(settings), context);
  task->Start();
  ASSERT_EQ(recorder_.Wait(), "completed");
  std::vector<std::wstring> files;
  for (const auto& e : recorder_.Of<Events::ModuleRetranslatedEvent>()) files.push_back(e->moduleName);
  // Mode 1 takes the bases and retr.dat, in index order, and none of the patches.
  EXPECT_EQ(files, (std::vector<std::wstring>{L"daily.ndb", L"main.ndb", L"retr.dat"}));
  EXPECT_EQ(ReadFile(root_.path() / "share" / "bases" / "daily.ndb"), "daily v1");
  EXPECT_TRUE(fs::exists(root_.path() / "share" / "index" / "upindex.xml.sig"));
  // Retranslation writes to its share and does not install anything in the target folder.
  EXPECT_FALSE(fs::exists(target_ / "daily.ndb"));
  task.reset();

  // Mode 4 before any update: no "retr.dat" to read, the run fails (21 -> 0).
  settings.RetranslationMode = 4;
  settings.RetranslationFolder = W(root_.path() / "share4");
  Recorder failed;
  // Mode 1 put retr.dat into the share and not into the data folder, so this run still finds none.
  // The new folder, share4, keeps files of the first run from satisfying the checks further down.
  auto early = Create(Settings::task_type::kRetranslateUpdates, SettingsOf(settings), context);
  early->SetObserver(&failed);
  early->Start();
  ASSERT_EQ(failed.Wait(), "failed");
  ASSERT_EQ(failed.Of<Events::UpdateErrorEvent>().size(), 1u);
  EXPECT_EQ(failed.Of<Events::UpdateErrorEvent>()[0]->reason, 0);
  early.reset();

  // After a bases update installed it, "retr.dat" (KDB) names what goes.
  Recorder bases;
  auto update = BasesTask(target_);
  update->SetObserver(&bases);
  update->Start();
  ASSERT_EQ(bases.Wait(), "completed");
  update.reset();
  Recorder mode4;
  // The same settings as the failed run; the difference is the retr.dat that the bases update has
  // put into the data folder.
  auto task4 = Create(Settings::task_type::kRetranslateUpdates, SettingsOf(settings), context);
  task4->SetObserver(&mode4);
  task4->Start();
  ASSERT_EQ(mode4.Wait(), "completed");
  // retr.dat lists KDB, so the bases go. retr.dat itself belongs to RT and cf1.bin to NORVA8HALDE,
  // neither of which is listed, so both stay out.
  EXPECT_TRUE(fs::exists(root_.path() / "share4" / "bases" / "daily.ndb"));
  EXPECT_FALSE(fs::exists(root_.path() / "share4" / "common" / "retr.dat"));
  EXPECT_FALSE(fs::exists(root_.path() / "share4" / "patches" / "cf1.bin"));
}

TEST_F(UpdateTaskTest, BadSettingsOrContextsStopTheTaskBeingMade) {
  // Turns the outcome into a number: the code of the SettingsError, or 0 when the task was made.
  // Any other exception leaves the lambda and fails the test.
  auto code = [&](std::int32_t type, ContainerPtr settings, ContainerPtr context) -> std::uint32_t {
    try {
      Create(type, std::move(settings), std::move(context));
    } catch (const SettingsError& e) {
      return e.code();
    }
    return 0;
  };
  const auto good = SettingsOf(WithSource(Settings::UpdateBasesSettings{}));
  EXPECT_EQ(code(16390, good, nullptr), 1u);
  // A container without the expected content counts the same as no context at all.
  EXPECT_EQ(code(16390, good, qs::StlDTree::CreateContainer()), 1u);
  auto newer = qs::StlDTree::CreateContainer();
  // A context of version 2.0 gets a code of its own, apart from the 1 for a missing or unusable
  // one.
  qs::WriteVersion(*newer, qs::kVersionTag, 2, 0);
  EXPECT_EQ(code(16390, good, newer), 3u);
  EXPECT_EQ(code(16390, good, BasesContext(data_ / "Bases" / "Current")), 1u);
  Settings::UpdateBasesSettings unknown = WithSource(Settings::UpdateBasesSettings{});
  // The context is good here, so the 2 is due to the source type alone.
  unknown.CommonSettings.SourceOptions.value.SourceType = 7;
  EXPECT_EQ(code(16390, SettingsOf(unknown), BasesContext(target_)), 2u);
  auto task = BasesTask(target_);
  std::vector<std::uint8_t> restore;
  // A task that was made properly still refuses to give a restore context, and says so by
  // throwing.
  EXPECT_THROW(task->GetRestoreContext(restore), WorkingProcessError);
}

TEST(UpdateResultCodes, UpdaterCodesMapToUpdateResultsAndErrorValues) {
  // Each row holds an updater code, the result it maps to and the error value of that result. Code
  // 17 becomes result 11, which becomes 4. Several codes may share a result, as 33, 34, 38, 41 and
  // 42 share 15, and the unknown 999 falls to 21 with error value 0.
  const std::vector<std::tuple<int, std::int32_t, std::int32_t>> cases = {
      {0, 0, 0},   {35, 0, 0},  {19, 1, 0},  {10, 2, 0},  {2, 4, 1},   {15, 5, 3},  {9, 6, 2},
      {3, 7, 15},  {6, 7, 15},  {1, 8, 5},   {18, 9, 6},  {22, 10, 7}, {17, 11, 4}, {30, 12, 9},
      {32, 13, 10}, {31, 14, 11}, {33, 15, 12}, {34, 15, 12}, {38, 15, 12}, {41, 15, 12}, {42, 15, 12},
      {29, 17, 8}, {43, 18, 14}, {45, 18, 14}, {51, 18, 14}, {44, 19, 13}, {27, 21, 0}, {28, 21, 0},
      {36, 21, 0}, {40, 21, 0}, {999, 21, 0}};
  for (const auto& [updater, result, error] : cases) {
    EXPECT_EQ(UpdatesDownloader::ToResultCode(updater), result) << updater;
    EXPECT_EQ(UpdateTask::ErrorValue(UpdatesDownloader::ToResultCode(updater)), error) << updater;
  }
  // No code in the table leads to result 16, so its error value is checked directly; it is the
  // same 14 that result 18 gives.
  EXPECT_EQ(UpdateTask::ErrorValue(16), 14);
}

}  // namespace
}  // namespace Tarsk::WP::updatetask_test
