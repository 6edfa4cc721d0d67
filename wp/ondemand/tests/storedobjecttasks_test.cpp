// The quarantine scan and the application integrity check as tasks of the
// worker's task framework, on the real plug-in and engine.
#include "wp/storedobjecttasks.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>

#include "component/detect_info.h"
#include "platform/testing/temp_dir.h"
#include "platform/crypto.h"
#include "platform/engine/default_bases.h"
#include "platform/engine/testing.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/events/object_events.h"
#include "tarsk/settings/task_packages.h"
#include "tarsk/settings/task_settings_ser.h"
#include "wp/errors.h"

namespace Tarsk::WP::storedobjecttasks_test {
namespace {
namespace S = Tarsk::Settings;
namespace QS = Quenta::Serialization;
namespace fs = std::filesystem;
using platform::text::FromUtf8;

// Collects what the task reports so that the test body can wait for the end and count events. One
// mutex guards both the flag and the list, since callbacks may come from a thread other than the
// test's. A failure is not recorded, so a task that fails without completing shows up as Wait
// running out of time.
class Observer : public Task::Observer {
 public:
  void SetQosProfile(const EventQoS&) override {}
  void OnTaskCompleted() override {
    std::lock_guard guard(lock);
    completed = true;
    changed.notify_all();
  }
  void OnTaskFailed() override {}
  bool OnTaskEvent(Events::EventPtr event) override {
    std::lock_guard guard(lock);
    events.push_back(event);
    return true;
  }
  // Mandatory events join the same list, so Count covers both ways an event can arrive.
  bool OnMandatoryTaskEvent(Events::EventPtr event) override { return OnTaskEvent(event); }
  void NotifyPending() override {}
  void OnSendRestoreContext(const Uuid&, const std::vector<std::uint8_t>&) override {}
  bool Wait() {
    std::unique_lock guard(lock);
    // The predicate is tested before sleeping, so a task that completed before Wait was called is
    // still noticed, and a spurious wake-up does not end the wait. The result is false when 60
    // seconds pass without completion.
    return changed.wait_for(guard, std::chrono::seconds(60), [&] { return completed; });
  }
  std::size_t Count(std::int32_t type) {
    std::lock_guard guard(lock);
    std::size_t n = 0;
    for (const auto& e : events) n += e->GetType() == type ? 1 : 0;
    return n;
  }

  std::mutex lock;
  std::condition_variable changed;
  bool completed = false;
  std::vector<Events::EventPtr> events;
};

// Writes the task's statistics into a container and reads back fields 1 to count. Fields are
// numbered from 1 and the vector from 0, so figures[2] holds field 3.
std::vector<std::uint32_t> Figures(Task& task, std::uint32_t count) {
  auto statistics = QS::StlDTree::CreateContainer();
  task.GetStatistics()->Write(*statistics);
  std::vector<std::uint32_t> figures(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // The tag is given a pointer into this string, so the string needs a name that keeps it alive
    // through the Read below.
    const std::wstring name = std::to_wstring(i + 1);
    statistics->Read(QS::Tag{i + 1, name.c_str()}, figures[i]);
  }
  return figures;
}

// Packs settings the way a task receives them, as a serialized container with a fresh runtime id.
// The context stays unset.
template <class Record>
TaskStartArgs ArgsOf(std::int32_t type, const Record& settings) {
  auto container = QS::StlDTree::CreateContainer();
  S::SaveFull(settings, *container);
  TaskStartArgs args;
  args.runtimeTaskId = Uuid::Create();
  args.taskType = type;
  args.settings = container;
  return args;
}

// Gives each test its own storages, engine bases and factory below one temporary folder. The
// factory is handed pointers to the members, so tasks must not outlive the fixture; as locals of
// the test bodies they don't.
class StoredObjectTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NORVA_COMPONENT_DIR", NORVA_COMPONENT_FOLDER, 1);
    RegisterStoredObjectTasks(factory_, {&engines_, &quarantine_, &backup_, L"root"});
  }

  // Declaration order matters here: the members below build their paths from this one, and
  // engines_ also needs bases_. Destruction runs in reverse, so the folder goes last.
  platform::testing::TempDir dir_{"storedtasks"};
  platform::engine::testing::DataFolder data_{dir_.path() / "data"};  // the engine's temporary folders
  platform::engine::testing::TestBases bases_{dir_.path() / "Bases"};
  EngineManager engines_{FromUtf8(bases_.folder().string()), L"", L""};
  QB::Storage quarantine_{QB::kQuarantine, FromUtf8(dir_.File("Quarantine")).c_str(), nullptr};
  QB::Storage backup_{QB::kBackup, FromUtf8(dir_.File("Backup")).c_str(), nullptr};
  TaskFactory factory_;
};

TEST_F(StoredObjectTasksTest, TheQuarantineScanKeepsTheRowsUpToDate) {
  const fs::path samples = dir_.path() / "samples";
  fs::create_directories(samples);
  platform::engine::testing::WriteFile(samples / "eicar.com", platform::engine::EicarText());
  platform::engine::testing::WriteFile(samples / "clean.txt", "nothing to see");
  // The returned id is the only link between a sample and its row; the checks after the scan look
  // rows up by it.
  const std::int64_t infected = quarantine_.Add(L"root", FromUtf8((samples / "eicar.com").string()));
  const std::int64_t clean = quarantine_.Add(L"root", FromUtf8((samples / "clean.txt").string()));

  S::ScanQuarantineSettings settings;
  settings.ScanAllObjects.value = true;
  // Report only: the scan changes the rows, not the objects.
  settings.ScanSettings.value.InfectedFirstAction.value = S::ScanSettings::ScanAction{4};
  settings.ScanSettings.value.InfectedSecondAction.value = S::ScanSettings::ScanAction{4};
  ASSERT_TRUE(factory_.Knows(8194));
  std::unique_ptr<Task> task = factory_.Create(ArgsOf(8194, settings));
  Observer observer;
  task->SetObserver(&observer);
  std::vector<std::uint8_t> restore;
  // This scan offers no restore context; the refusal is expected even before the start.
  EXPECT_THROW(task->GetRestoreContext(restore), WorkingProcessError);
  task->Start();
  // ASSERT rather than EXPECT: without completion the rows below could be read while the scan is
  // still changing them.
  ASSERT_TRUE(observer.Wait());

  qb::object row;
  ASSERT_TRUE(quarantine_.GetObject(infected, row));
  EXPECT_EQ(row.status, 104);
  EXPECT_NE(row.virname.find(L"EICAR"), std::wstring::npos) << platform::text::ToUtf8(row.virname);
  ASSERT_TRUE(quarantine_.GetObject(clean, row));
  EXPECT_EQ(row.status, 103);  // no longer detected
  EXPECT_EQ(quarantine_.Count(L""), 2u);
  // Reads the record through field 19, although only fields 1 and 3 are compared.
  const std::vector<std::uint32_t> figures = Figures(*task, 19);
  EXPECT_EQ(figures[0], 2u);  // processed
  EXPECT_EQ(figures[2], 1u);  // infected
  EXPECT_EQ(observer.Count(Events::ObjectDeletedFromQuarantineEvent::kType), 0u);
}

// A plug-in event's detail entries and the row of the stored object: a new
// row takes the detection's details; the status is the plug-in's object
// status (entry 5) when it gives one a detected row can take, else the
// event's kind.
TEST(QuarantineRowTest, DetailEntriesAndTheStatusOfTheRow) {
  // Stands for the parts of a cDetectObjectInfo that the cases vary; the loop copies level into
  // detect_value3 and status into object_status.
  struct Detection {
    const wchar_t* name;
    std::uint32_t level;
    std::uint32_t status;  // entry 5; 0: absent
  };
  // The fields before, kind and detection are the input, the rest is what is expected afterwards.
  // Every row starts with level 403, virtype 302 and the name "kept", so 403 and "kept" in a case
  // mean the details were left alone.
  struct Case {
    const char* what;
    std::int32_t before;
    std::uint32_t kind;
    std::optional<Detection> detection;
    bool changed;
    std::int32_t status;
    std::int32_t level;
    const wchar_t* name;
  };
  // Status 100 marks a new row. In the third case the event's kind is 104 but entry 5 says 105, so
  // the row ends at 105; in the sixth, entry 5 is 7, which no row can take, and the kind 104
  // stands. Level 7 becomes 404, the same value a new row gets without any detection. Kind 2 in
  // the last case is no row status, so the call returns false and even the valid 105 is ignored.
  const Case cases[] = {
      {"new row, no entries", 100, 104, std::nullopt, true, 104, 404, L""},
      {"new row, entries 3 and 4", 100, 104, Detection{L"EICAR", 402, 0}, true, 104, 402, L"EICAR"},
      {"entry 5 gives the status", 100, 104, Detection{L"EICAR", 401, 105}, true, 105, 401, L"EICAR"},
      {"entry 5 of a cured object", 104, 104, Detection{L"EICAR", 401, 110}, true, 110, 403, L"kept"},
      {"entry 5 of 103 leaves the kind", 100, 106, Detection{L"H", 403, 103}, true, 106, 403, L"H"},
      {"entry 5 no row status", 100, 104, Detection{L"EICAR", 401, 7}, true, 104, 401, L"EICAR"},
      {"a level out of range", 100, 105, Detection{L"S", 7, 0}, true, 105, 404, L"S"},
      {"an older row keeps its details", 104, 105, Detection{L"Other", 401, 0}, true, 105, 403, L"kept"},
      {"clean: the kind alone", 104, 103, Detection{L"EICAR", 401, 105}, true, 103, 403, L"kept"},
      {"cured", 104, 110, std::nullopt, true, 110, 403, L"kept"},
      {"another kind", 100, 2, Detection{L"EICAR", 401, 105}, false, 100, 403, L"kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qb::object row;
    row.status = c.before;
    row.virtype = 302;
    row.level = 403;
    row.virname = L"kept";
    cDetectObjectInfo detection;
    // Cases without a detection pass a null pointer, which differs from passing a record with
    // empty details.
    if (c.detection) {
      detection.detection_name.Assign(std::wstring(c.detection->name));
      detection.detect_value3 = c.detection->level;
      detection.object_status = c.detection->status;
    }
    EXPECT_EQ(UpdateQuarantineRow(row, c.kind, c.detection ? &detection : nullptr), c.changed);
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.level, c.level);
    EXPECT_EQ(row.virname, c.name);
    // Applies to the first case alone: a new row without entries has its preset type 302 replaced
    // by 301.
    if (c.before == 100 && !c.detection) {
      EXPECT_EQ(row.virtype, 301);
    }
  }
}

// The quarantine scan's errors name the on-demand scanner as every on-demand
// task does ("error stopping ODS"); only a failed start says "ODS task".
TEST_F(StoredObjectTasksTest, TheQuarantineScanNamesItsScannerInItsErrors) {
  S::ScanQuarantineSettings settings;
  settings.ScanAllObjects.value = true;
  // The task is never started, which is what makes all four calls below fail.
  std::unique_ptr<Task> task = factory_.Create(ArgsOf(8194, settings));
  // Returns the message of a ScanToolError. A call that does not throw yields "no error", which
  // contains none of the expected texts and so fails the check; an exception of another type
  // escapes and fails the test.
  auto textOf = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const ScanToolError& e) {
      return e.what();
    }
    return "no error";
  };
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { task->Stop(); }, "error stopping ODS"},
      {[&] { task->Suspend(); }, "error suspending ODS"},
      {[&] { task->Resume(); }, "error resuming ODS"},
      {[&] { task->GetStatistics(); }, "error querying ODS statistics"},
  };
  for (const auto& [call, text] : cases) {
    const std::string what = textOf(call);
    EXPECT_NE(what.find(text), std::string::npos) << what;
    EXPECT_EQ(what.find("ODS task"), std::string::npos) << what;
  }
}

TEST_F(StoredObjectTasksTest, TheQuarantineScanDeletesWhatItsActionsSayOnceWithABackupFirst) {
  const fs::path samples = dir_.path() / "samples";
  fs::create_directories(samples);
  platform::engine::testing::WriteFile(samples / "eicar.com", platform::engine::EicarText());
  const std::int64_t infected = quarantine_.Add(L"root", FromUtf8((samples / "eicar.com").string()));

  S::ScanQuarantineSettings settings;
  // With ScanAllObjects off, the ids listed in ScanObjects choose what is scanned.
  settings.ScanAllObjects.value = false;
  settings.ScanObjects.value = {infected};
  settings.ScanSettings.value.InfectedFirstAction.value = S::ScanSettings::ScanAction{2};  // delete
  std::unique_ptr<Task> task = factory_.Create(ArgsOf(8194, settings));
  Observer observer;
  task->SetObserver(&observer);
  task->Start();
  ASSERT_TRUE(observer.Wait());
  task.reset();  // the plug-in's last stream goes, and with it the object

  qb::object row;
  EXPECT_FALSE(quarantine_.GetObject(infected, row));
  // The observer holds its own event pointers, so counting still works after the task is gone.
  // Exactly one event means the deletion was not reported twice.
  EXPECT_EQ(observer.Count(Events::ObjectDeletedFromQuarantineEvent::kType), 1u);
  EXPECT_EQ(backup_.Count(L""), 1u);  // the copy taken before the deletion
}

TEST_F(StoredObjectTasksTest, TheIntegrityCheckComparesTheProductFilesWithTheirList) {
  const fs::path files = dir_.path() / "bin";
  fs::create_directories(files);
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // loop below hashes and measures the file.
  std::ofstream(files / "norvawp") << "the worker";
  std::ofstream(files / "norvasrv") << "the service";
  {
    // The enclosing block closes the list, and so flushes it, before a task reads it.
    std::ofstream list(files / "integrity.sha256");
    for (const char* name : {"norvawp", "norvasrv"}) {
      std::string hex;
      for (std::uint8_t b : platform::crypto::FileSha256((files / name).string())) {
        // High half of the byte first, then the low one: 0xAF becomes "af". The 32 bytes of a
        // SHA-256 digest give 64 digits.
        hex += "0123456789abcdef"[b >> 4];
        hex += "0123456789abcdef"[b & 15];
      }
      // One line per file: digest, size, name. "the worker" has 10 characters, so its line ends in
      // " 10 norvawp".
      list << hex << ' ' << fs::file_size(files / name) << ' ' << name << '\n';
    }
  }
  S::CheckAppIntegritySettings settings;
  settings.AppFilesPath = FromUtf8(files.string());
  settings.ZelkFilesPath = FromUtf8(files.string());
  ASSERT_TRUE(factory_.Knows(8195));

  // Carries the results out of the lambda, whose task and observer are gone when it returns.
  struct Run {
    std::vector<std::uint32_t> figures;
    std::size_t failedEvents;
  };
  // Each call uses a new task and observer, so events of the first run cannot be counted in the
  // second. EXPECT_TRUE is used because ASSERT macros need a function returning void.
  auto run = [&]() {
    std::unique_ptr<Task> task = factory_.Create(ArgsOf(8195, settings));
    Observer observer;
    task->SetObserver(&observer);
    task->Start();
    EXPECT_TRUE(observer.Wait());
    return Run{Figures(*task, 3), observer.Count(Events::ModuleIntegrityCheckFailedEvent::kType)};
  };

  Run untouched = run();
  EXPECT_EQ(untouched.figures, (std::vector<std::uint32_t>{3, 0, 0}));
  EXPECT_EQ(untouched.failedEvents, 0u);

  // The list is not rewritten and still holds the old digest. Both texts are 10 bytes long, so a
  // comparison of sizes alone would miss the change.
  std::ofstream(files / "norvawp") << "THE WORKER";  // same size, other content
  Run changed = run();
  EXPECT_EQ(changed.figures[1], 1u);  // one failed check
  EXPECT_EQ(changed.failedEvents, 1u);
}

}  // namespace
}  // namespace Tarsk::WP::storedobjecttasks_test
