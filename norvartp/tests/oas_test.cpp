// The on-access task end to end: the worker's engine scanner over bases made
// by the test, the filter over a tmpfs of the test's own, accesses from child
// processes.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "component/library.h"
#include "component/testing/counted.h"
#include "norvartp/oas.h"
#include "platform/engine/service.h"
#include "platform/engine/testing.h"
#include "platform/fsfilter/mounts.h"
#include "platform/fsfilter/testing.h"
#include "platform/testing/eventually.h"
#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "wp/enginescanner.h"

namespace {

namespace fs = std::filesystem;
namespace fsf = platform::fsfilter;
using namespace NORVARTP;
using namespace std::chrono_literals;
using fsf::testing::ExecInChild;
using fsf::testing::OpenInChild;
using fsf::testing::WriteInChild;

using component::testing::Counted;

struct Message {
  std::uint32_t code;
  std::uint32_t value;
  std::wstring object;
  std::wstring threat;
};

class Events : public Counted<EVSEND::IEventSender> {
 public:
  std::uint32_t SendEvent(const CLEVENTS::CTaskMessage& m) override {
    std::lock_guard guard(lock_);
    messages_.push_back({m.code, m.value, m.object ? m.object->object_name : L"",
                         m.detection ? m.detection->detection_name.str() : L""});
    changed_.notify_all();
    return 0;
  }
  // Waits until a message of `code` about `object` came (a minute at most).
  std::optional<Message> WaitFor(std::uint32_t code, const std::wstring& object = L"") {
    std::unique_lock guard(lock_);
    std::optional<Message> found;
    changed_.wait_for(guard, 60s, [&] {
      for (const Message& m : messages_)
        if (m.code == code && (object.empty() || m.object == object)) return found = m, true;
      return false;
    });
    return found;
  }
  std::vector<std::uint32_t> Codes() {
    std::lock_guard guard(lock_);
    std::vector<std::uint32_t> codes;
    for (const Message& m : messages_) codes.push_back(m.code);
    return codes;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Message> messages_;
};

// Quarantines by moving the file into a folder of the test.
class Requests : public Counted<EVSEND::IRequestSender> {
 public:
  explicit Requests(fs::path folder) : folder_(std::move(folder)) {}
  std::uint32_t SendRequest(EVSEND::CRequest& request) override {
    codes.push_back(request.code);
    request.result = 1101;
    if (request.code == 1006) request.result = backup_result;
    if (request.code == 1005 && request.object) {
      const fs::path source = platform::text::ToUtf8(request.object->object_name);
      std::error_code ec;
      fs::copy_file(source, folder_ / source.filename(), ec);
      if (!ec && fs::remove(source, ec)) request.result = 1103;
    }
    return 0;
  }
  std::vector<std::uint32_t> codes;
  std::atomic<std::uint32_t> backup_result{1101};  // the backup store's answer

 private:
  fs::path folder_;
};

class OasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(quarantine_);
    bases_.emplace(dir_.path() / "Bases");
    platform::engine::StartRecord record;
    record.bases_folder = bases_->folder();
    ASSERT_EQ(service_.Start(record), 0);
    platform::engine::Scanner scanner;
    ASSERT_EQ(service_.GetScanner(scanner), 0);
    scanner_ = Tarsk::WP::EngineScanner::Create(scanner);
    ::setenv("NORVA_RPC_DIR", dir_.str().c_str(), 1);
  }
  void TearDown() override { scanner_.reset(); }

  // Everything on the test mount, with the given first action; `content`
  // says what is looked into (content_flags).
  void MakeParameters(const std::string& folder, std::uint32_t action, std::uint32_t content = 0) {
    parameters_ = std::make_unique<CLOASTASK::COASProtectionTask>();
    auto rule = std::make_unique<CLTASK::CObjectToScan>();
    rule->process = 1;
    rule->object_type = CLTASK::NORVA_OT_FOLDER;
    rule->object_name = platform::text::FromUtf8(folder);
    rule->options.content_bits = content;
    auto type = std::make_unique<CLTASK::CActionOnDetectType>();
    type->certainties.Push(std::make_unique<CLTASK::CActionOnDetectCertainty>(
        CLTASK::CActionOnDetectCertainty{CLTASK::CC_DS_ANY, action, CLTASK::ACT_INFACT_REPONLY}));
    rule->options.actions.Push(std::move(type));
    parameters_->objects.Push(std::move(rule));
    mission_ = {parameters_.get(), scanner_.get(), &events_, &requests_, nullptr};
  }

  // A running task over a fresh tmpfs, or a skip that says why not.
  // `before` runs on the mount before the task intercepts anything.
  bool StartTask(std::uint32_t action, std::uint32_t content = 0, const std::function<void()>& before = {}) {
    const std::string why = fsf::testing::WhyNoInterception();
    if (!why.empty()) {
      skip_ = "fanotify permission events are not available here: " + why;
      return false;
    }
    mount_ = std::make_unique<fsf::testing::TmpfsMount>(dir_.str());
    if (!mount_->mounted()) {
      skip_ = "no test mount: " + mount_->why();
      return false;
    }
    // The protected folder, and beside it on the same mount, files no rule covers.
    fs::create_directories(File(""));
    fs::create_directories(Outside(""));
    if (before) before();
    MakeParameters(File(""), action, content);
    task_ = component::framework::ShareRef(new COasTask);
    EXPECT_EQ(task_->Start(&mission_, 0, 0, 0), 0);
    EXPECT_EQ(task_->GetState(), ADTASK::kStateRunning);
    return true;
  }
  void StopTask() {
    if (!task_) return;
    task_->Stop(1);
    task_.reset();
  }
  ~OasTest() override { StopTask(); }

  std::string File(const std::string& name) { return name.empty() ? mount_->File("area") : mount_->File("area/" + name); }
  std::string Outside(const std::string& name) {
    return name.empty() ? mount_->File("outside") : mount_->File("outside/" + name);
  }
  std::wstring Wide(const std::string& path) { return platform::text::FromUtf8(path); }
  // Files written by this process are never intercepted while written.
  void Write(const std::string& name, const std::string& content) { fsf::testing::WriteFile(File(name), content); }
  // Writes as Write does and waits until the close has been handled: its
  // check runs at idle priority, and one still to come would forget the
  // verdict of an open and scan the file once more.
  void WriteAndSettle(const std::string& name, const std::string& content) {
    const auto handled = [&] { return task_->data().filter()->counters().notifications; };
    const std::uint64_t before = handled();
    Write(name, content);
    EXPECT_TRUE(platform::testing::Eventually([&] { return handled() > before; }, 60s)) << name;
  }
  std::string Infected() { return "header " + bases_->body_sample() + " trailer"; }

  platform::testing::TempDir dir_{"oas"};
  fs::path quarantine_ = dir_.path() / "Quarantine";
  std::optional<platform::engine::testing::TestBases> bases_;
  platform::engine::Service service_;
  component::framework::RefPtr<Tarsk::WP::EngineScanner> scanner_;
  Events events_;
  Requests requests_{quarantine_};
  std::unique_ptr<CLOASTASK::COASProtectionTask> parameters_;
  ADTASK::CTaskMission mission_{};
  std::unique_ptr<fsf::testing::TmpfsMount> mount_;
  component::framework::RefPtr<COasTask> task_;
  std::string skip_;
};

TEST_F(OasTest, TaskOperationsRefuseWhatTheyCannotDo) {
  // None of these needs interception.
  const auto task = component::framework::ShareRef(new COasTask);
  EXPECT_EQ(task->GetState(), ADTASK::kStateReady);
  EXPECT_EQ(task->Pause(0), ADTASK::SCAN_ERR_NOTINITIALIZED);
  EXPECT_EQ(task->Resume(0), ADTASK::SCAN_ERR_NOTINITIALIZED);
  EXPECT_EQ(task->Stop(1), ADTASK::SCAN_ERR_NOTSTARTED);
  COASStatistic statistics;
  EXPECT_EQ(task->GetStatistic(&statistics), ADTASK::SCAN_ERR_NOTINITIALIZED);
  EXPECT_TRUE(events_.Codes().empty());

  // Not an on-access record, or one without rules: nothing is created.
  CLSCRTASK::CSCRProtectionTask other;
  other.objects.Push(std::make_unique<CLTASK::CObjectToScan>());
  ADTASK::CTaskMission wrong{&other, scanner_.get(), &events_, nullptr, nullptr};
  EXPECT_EQ(task->Start(&wrong, 0, 0, 0), ADTASK::SCAN_ERR_TASK_EMPTY);
  CLOASTASK::COASProtectionTask empty;
  ADTASK::CTaskMission no_rules{&empty, scanner_.get(), &events_, nullptr, nullptr};
  EXPECT_EQ(task->Start(&no_rules, 0, 0, 0), ADTASK::SCAN_ERR_TASK_EMPTY);
  EXPECT_EQ(task->Start(nullptr, 0, 0, 0), ADTASK::SCAN_ERR_TASK_EMPTY);
  EXPECT_EQ(task->GetState(), ADTASK::kStateReady);

  // New parameters before the start are taken without an interceptor.
  MakeParameters(dir_.str(), CLTASK::ACT_INFACT_REPONLY);
  EXPECT_EQ(task->Restart(&mission_), ADTASK::SCAN_ERR_OK);
  EXPECT_FALSE(task->data().has_interceptor());
  EXPECT_EQ(task->Restart(&wrong), ADTASK::SCAN_ERR_NOTSTARTED);
}

TEST_F(OasTest, InfectedOpensAndProgramStartsAreDeniedCleanOnesAllowed) {
  if (!StartTask(CLTASK::ACT_INFACT_REPONLY)) GTEST_SKIP() << skip_;
  ASSERT_TRUE(events_.WaitFor(CLEVENTS::kTaskRunning));
  Write("clean.txt", "nothing to see here");
  Write("infected.txt", Infected());
  fs::copy_file("/bin/true", File("tool"));
  {
    std::ofstream out(File("tool"), std::ios::app | std::ios::binary);
    out << Infected();
  }
  fs::permissions(File("tool"), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  Write("tiny", "1234");

  // The same files outside the folder, on the same mount, and in a folder
  // made inside it now.
  fs::create_directories(File("new/sub"));
  for (const std::string name : {"infected.txt", "tool"}) {
    fs::copy_file(File(name), Outside(name));
    fs::copy_file(File(name), File("new/sub/" + name));
  }
  const struct {
    std::string path;
    bool execute;
    int expected;
  } cases[] = {
      {File("clean.txt"), false, 0},       {File("infected.txt"), false, EPERM},
      {File("tool"), true, EPERM},         {File("tiny"), false, 0},
      {Outside("infected.txt"), false, 0}, {Outside("tool"), true, 0},
      {File("new/sub/infected.txt"), false, EPERM}, {File("new/sub/tool"), true, EPERM},
  };
  for (const auto& c : cases) EXPECT_EQ(c.execute ? ExecInChild(c.path) : OpenInChild(c.path), c.expected) << c.path;
  // The worker itself is never held up.
  EXPECT_TRUE(std::ifstream(File("infected.txt")).good());

  // Each detection is queued for rescan and reported; report only: no action.
  const auto queued = events_.WaitFor(CLEVENTS::kObjectQueuedForRescan, Wide(File("infected.txt")));
  ASSERT_TRUE(queued);
  const auto detected = events_.WaitFor(CLEVENTS::kQueuedObjectDetectedSure, Wide(File("infected.txt")));
  ASSERT_TRUE(detected);
  EXPECT_EQ(detected->threat, platform::text::FromUtf8(bases_->body_threat()));
  EXPECT_TRUE(events_.WaitFor(CLEVENTS::kQueuedObjectDetectedSure, Wide(File("tool"))));
  EXPECT_TRUE(fs::exists(File("infected.txt")));
  EXPECT_TRUE(requests_.codes.empty());

  COASStatistic statistics;
  ASSERT_EQ(task_->GetStatistic(&statistics), 0);
  EXPECT_EQ(statistics.denied_accesses, 4u);
  EXPECT_GE(statistics.interceptor_threads, 1u);
  EXPECT_GE(statistics.counters[CLTASK::counter::kProcessed], 3u);  // two files, the program, the rescans
  // The driver's counters come with the direct-scan thread's refresh, once a
  // second. The clean file may have been checked after its write already,
  // and then its open was not asked about.
  platform::testing::Eventually(
      [&] { return task_->GetStatistic(&statistics) == 0 && statistics.driver_counter1 >= 3; }, 60s);
  ASSERT_EQ(task_->GetStatistic(&statistics), 0);
  EXPECT_GE(statistics.driver_counter1, 3u);
  EXPECT_GT(statistics.start_time, 0);

  EXPECT_EQ(task_->Stop(1), ADTASK::SCAN_ERR_OK);
  EXPECT_EQ(task_->GetState(), ADTASK::kStateStopped);
  EXPECT_TRUE(events_.WaitFor(CLEVENTS::kTaskStopped));
  EXPECT_EQ(OpenInChild(File("infected.txt")), 0) << "still intercepted after the stop";
  // The folder's own mount went with the interception.
  const auto mounted = [&] {
    const auto mounts = fsf::ReadMounts();
    return std::any_of(mounts.begin(), mounts.end(), [&](const fsf::Mount& m) { return m.mount_point == File(""); });
  };
  EXPECT_FALSE(mounted());
  // A stopped task may start again.
  EXPECT_EQ(task_->Start(&mission_, 0, 0, 0), ADTASK::SCAN_ERR_OK);
  EXPECT_TRUE(mounted());
  EXPECT_EQ(OpenInChild(File("infected.txt")), EPERM);
  EXPECT_EQ(OpenInChild(Outside("infected.txt")), 0);
}

TEST_F(OasTest, TheConfiguredActionFollowsTheDenial) {
  if (!StartTask(CLTASK::ACT_INFACT_QUARANTINE)) GTEST_SKIP() << skip_;
  Write("q.txt", Infected());
  EXPECT_EQ(OpenInChild(File("q.txt")), EPERM);
  const auto quarantined = events_.WaitFor(CLEVENTS::kQueuedObjectQuarantine, Wide(File("q.txt")));
  ASSERT_TRUE(quarantined);
  EXPECT_EQ(quarantined->value, 1103u);
  EXPECT_FALSE(fs::exists(File("q.txt")));
  EXPECT_TRUE(fs::exists(quarantine_ / "q.txt"));

  // Delete: a backup is asked for first; without the copy nothing is
  // deleted and the deletion is reported as failed.
  StopTask();
  ASSERT_TRUE(StartTask(CLTASK::ACT_INFACT_DELETE));
  Write("kept.txt", Infected());
  EXPECT_EQ(OpenInChild(File("kept.txt")), EPERM);
  const auto refused = events_.WaitFor(CLEVENTS::kQueuedObjectDelete, Wide(File("kept.txt")));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value, 1101u);
  EXPECT_TRUE(fs::exists(File("kept.txt"))) << "deleted without a backup copy";
  EXPECT_EQ(requests_.codes.back(), 1006u);

  // With the copy stored, the infected file goes.
  requests_.backup_result = 1103;
  Write("d.txt", Infected());
  EXPECT_EQ(OpenInChild(File("d.txt")), EPERM);
  const auto deleted = events_.WaitFor(CLEVENTS::kQueuedObjectDelete, Wide(File("d.txt")));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->value, 1103u);
  EXPECT_FALSE(fs::exists(File("d.txt")));
  EXPECT_EQ(requests_.codes.back(), 1006u);
}

TEST_F(OasTest, VerdictsAreRememberedUntilTheFileOrTheBasesChange) {
  if (!StartTask(CLTASK::ACT_INFACT_REPONLY)) GTEST_SKIP() << skip_;
  auto scanned = [&] {
    COASStatistic s;
    task_->GetStatistic(&s);
    return s.counters[CLTASK::counter::kProcessed];
  };
  WriteAndSettle("doc.txt", "a document with the word zebracorn in it");
  EXPECT_EQ(OpenInChild(File("doc.txt")), 0);
  const std::uint32_t first = scanned();
  EXPECT_EQ(OpenInChild(File("doc.txt")), 0);
  EXPECT_EQ(OpenInChild(File("doc.txt")), 0);
  EXPECT_EQ(scanned(), first) << "an unchanged clean file was scanned again";

  // Written and closed by another process: scanned at its next open.
  EXPECT_EQ(WriteInChild(File("doc.txt"), Infected()), 0);
  EXPECT_EQ(OpenInChild(File("doc.txt")), EPERM);
  // Opening an infected file for writing is denied too; the worker rewrites it.
  EXPECT_EQ(WriteInChild(File("doc.txt"), "zebracorn again, clean"), EPERM);
  WriteAndSettle("doc.txt", "zebracorn again, clean");
  EXPECT_EQ(OpenInChild(File("doc.txt")), 0);

  // New bases that know the file: the old verdict is forgotten once the
  // worker says the bases were reloaded.
  bases_->AddBodySignature("late", "Norva.Test.Late", "zebracorn");
  ASSERT_EQ(service_.ReloadDatabase(), 0);
  EXPECT_EQ(OpenInChild(File("doc.txt")), 0) << "the cached verdict should still hold before the message";
  BroadcastEngineMessage(message::kEngineClass, message::kBasesLoaded);
  EXPECT_EQ(OpenInChild(File("doc.txt")), EPERM);
}

// A file written by another process is checked once it is closed: clean, its
// open waits for no scan; infected, its open is denied, and only the open
// counts it, processed and infected, once.
TEST_F(OasTest, AWrittenFileIsCheckedAtItsCloseAndCountedOnce) {
  if (!StartTask(CLTASK::ACT_INFACT_REPONLY)) GTEST_SKIP() << skip_;
  auto counter = [&](int n) {
    COASStatistic s;
    task_->GetStatistic(&s);
    return s.counters[n];
  };
  // Written files are checked at idle priority, which a loaded machine runs
  // last. An open that comes before the check is over joins it and scans too:
  // the test opens a file once its close was handled and no check is left.
  auto checked = [&](std::uint64_t notices) {
    return platform::testing::Eventually(
        [&] {
          const auto c = task_->data().filter()->counters();
          return c.notifications >= notices && c.checking == 0;
        },
        60s);
  };
  const std::uint32_t before = counter(CLTASK::counter::kProcessed);
  std::uint64_t notices = task_->data().filter()->counters().notifications;
  EXPECT_EQ(WriteInChild(File("new.txt"), "a new document"), 0);
  ASSERT_TRUE(checked(++notices)) << "not checked after its write";
  EXPECT_EQ(counter(CLTASK::counter::kProcessed), before + 1);
  EXPECT_EQ(OpenInChild(File("new.txt")), 0);
  EXPECT_EQ(counter(CLTASK::counter::kProcessed), before + 1) << "scanned again at its open";

  EXPECT_EQ(WriteInChild(File("bad.txt"), Infected()), 0);
  ASSERT_TRUE(checked(++notices));
  EXPECT_EQ(counter(CLTASK::counter::kInfected), 0u) << "counted before anyone opened it";
  EXPECT_EQ(counter(CLTASK::counter::kProcessed), before + 1) << "counted before anyone opened it";
  EXPECT_EQ(OpenInChild(File("bad.txt")), EPERM);
  EXPECT_EQ(counter(CLTASK::counter::kInfected), 1u);
  EXPECT_EQ(counter(CLTASK::counter::kProcessed), before + 2);
}

// One run over a small fixture, every object counter as the worker hands it
// on: each counts what its name says, the rescan that acts on a detection
// counts nothing again, and a threat found in two objects is one threat.
TEST_F(OasTest, EachCounterOfARunCountsWhatItsNameSays) {
  // Written before the task starts: each object is scanned at its open alone.
  const std::string eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  const auto fixture = [&] {
    Write("clean.txt", "nothing to see here");
    Write("eicar.com", eicar);
    Write("body.txt", Infected());
    Write("archive.tar", platform::engine::testing::MakeTar("inner/eicar.com", eicar));
  };
  if (!StartTask(CLTASK::ACT_INFACT_QUARANTINE, CLTASK::content_flags::kArchived, fixture)) GTEST_SKIP() << skip_;

  EXPECT_EQ(OpenInChild(File("clean.txt")), 0);
  for (const char* name : {"eicar.com", "body.txt", "archive.tar"}) {
    EXPECT_EQ(OpenInChild(File(name)), EPERM) << name;
    const auto quarantined = events_.WaitFor(CLEVENTS::kQueuedObjectQuarantine, Wide(File(name)));
    ASSERT_TRUE(quarantined) << name;
    EXPECT_EQ(quarantined->value, 1103u) << name;
  }
  COASStatistic statistics;
  ASSERT_EQ(task_->GetStatistic(&statistics), 0);
  namespace c = CLTASK::counter;
  const struct {
    int counter;
    const char* name;
    std::uint32_t expected;
  } kExpected[] = {
      {c::kProcessed, "processed", 4},      // each object once
      {c::kNotProcessed, "not processed", 0},
      {c::kInfected, "infected", 3},        // the archive is one object
      {c::kSuspicious, "suspicious", 0},
      {c::kThreats, "threats", 2},          // EICAR twice, the body signature once
      {c::kQuarantined, "quarantined", 3},
      {c::kNotQuarantined, "not quarantined", 0},
      {c::kDisinfected, "disinfected", 0},
      {c::kNotDisinfected, "not disinfected", 0},
      {c::kDeleted, "deleted", 0},
      {c::kNotDeleted, "not deleted", 0},
      {c::kBackedUp, "backed up", 0},
      {c::kNotBackedUp, "not backed up", 0},
      {c::kErrors, "processing errors", 0},
  };
  for (const auto& e : kExpected) EXPECT_EQ(statistics.counters[e.counter], e.expected) << e.name;
  EXPECT_EQ(statistics.denied_accesses, 3u);
}

TEST(ImageHash, KindsOfTheDigestAndAChangedFile) {
  platform::testing::TempDir dir("imagehash");
  const std::string file = (dir.path() / "program").string();
  std::ofstream(file) << "abc";
  // MD5("abc") = 900150983cd24fb0d6963f7d28e17f72.
  const std::vector<std::uint8_t> md5{0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                      0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  std::vector<std::uint8_t> folded(8);
  for (std::size_t i = 0; i < 8; ++i) folded[i] = md5[i] ^ md5[i + 8];
  EXPECT_EQ(ImageHash(file, 1), md5);
  EXPECT_EQ(ImageHash(file, 2), folded);
  EXPECT_TRUE(ImageHash(file, 0).empty());
  EXPECT_TRUE(ImageHash(file, 3).empty());
  EXPECT_TRUE(ImageHash(file + ".missing", 1).empty());
  // Another content of the same size: a new identity, never the kept digest.
  std::this_thread::sleep_for(10ms);
  std::ofstream(file) << "abd";
  EXPECT_NE(ImageHash(file, 1), md5);
}

TEST_F(OasTest, ATrustedProcessPassesOnlyWithTheHashOfItsProgram) {
  if (!StartTask(CLTASK::ACT_INFACT_REPONLY)) GTEST_SKIP() << skip_;
  Write("infected.txt", Infected());
  // The children that open the file run this test program.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  auto trust = [&](std::vector<std::uint8_t> hash) {
    auto list = std::make_unique<CLCORE::CTrustedProcesses>();
    list->Push(std::make_unique<CLCORE::CTrustedProcessObject>(
        CLCORE::CTrustedProcessObject{platform::text::FromUtf8(self), std::move(hash), 2}));
    parameters_->use_trusted_processes = 1;
    parameters_->trusted_processes = std::move(list);
    ASSERT_EQ(task_->Restart(&mission_), ADTASK::SCAN_ERR_OK);
  };
  trust(ImageHash(self, 2));
  EXPECT_EQ(OpenInChild(File("infected.txt")), 0) << "the trusted program was held up";
  std::vector<std::uint8_t> other = ImageHash(self, 2);
  other[0] ^= 0xff;
  trust(other);
  EXPECT_EQ(OpenInChild(File("infected.txt")), EPERM) << "trusted by its path alone";
  trust({});
  EXPECT_EQ(OpenInChild(File("infected.txt")), EPERM) << "trusted without a hash";
}

TEST_F(OasTest, ThePortResetsTheVerdictCache) {
  if (!StartTask(CLTASK::ACT_INFACT_REPONLY)) GTEST_SKIP() << skip_;
  Write("p.txt", "zebracorn");
  EXPECT_EQ(OpenInChild(File("p.txt")), 0);
  bases_->AddBodySignature("late", "Norva.Test.Late", "zebracorn");
  ASSERT_EQ(service_.ReloadDatabase(), 0);
  std::unique_ptr<fsf::PortClient> client;
  ASSERT_EQ(fsf::PortClient::Connect(fsf::PortPath(), client), 0);
  EXPECT_EQ(client->Send(fsf::PortMessage(fsf::port_request::kReset)), 0);
  EXPECT_EQ(OpenInChild(File("p.txt")), EPERM);
}

// The rescan queue on its own: no interception needed.
class RescanQueueTest : public OasTest {
 protected:
  void SetUp() override {
    OasTest::SetUp();
    MakeParameters(dir_.str(), CLTASK::ACT_INFACT_REPONLY);
    ASSERT_TRUE(data_.LoadParameters(mission_));
  }
  std::unique_ptr<COASObjectContext> Context(const std::string& path) {
    auto context = data_.PrepareObjectContext(platform::text::FromUtf8(path), CLTASK::NORVA_OT_FILE);
    EXPECT_NE(context, nullptr);
    return context;
  }
  COASData data_;
  CDirectScanThread thread_{data_};
};

TEST_F(RescanQueueTest, DuplicatesAreDroppedAndTheRepushLimitEndsRetries) {
  const std::string a = dir_.File("a.txt");
  fsf::testing::WriteFile(a, Infected());
  EXPECT_EQ(thread_.Place(Context(a), 0, false), 1);
  EXPECT_EQ(thread_.Place(Context(a), 0, false), 0);
  EXPECT_EQ(thread_.QueueLength(), 1u);
  EXPECT_TRUE(thread_.ProcessQueueOnce());
  EXPECT_EQ(thread_.QueueLength(), 0u);
  EXPECT_TRUE(events_.WaitFor(CLEVENTS::kQueuedObjectDetectedSure, platform::text::FromUtf8(a)));

  auto worn = Context(a);
  worn->repush_count = 4;
  const std::size_t before = events_.Codes().size();
  EXPECT_EQ(thread_.Place(std::move(worn), 0, false), 1);
  EXPECT_TRUE(thread_.ProcessQueueOnce());
  EXPECT_EQ(events_.Codes().size(), before + 1);  // only its "queued" message
}

TEST_F(RescanQueueTest, ALockedFileWaitsASecondThenIsProcessed) {
  const std::string path = dir_.File("locked.txt");
  fsf::testing::WriteFile(path, Infected());
  const int holder = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(holder, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &lock), 0);
  EXPECT_TRUE(IsFileLocked(path));

  EXPECT_EQ(thread_.Place(Context(path), 0, false), 1);
  EXPECT_FALSE(thread_.ProcessQueueOnce());  // locked: tested and kept
  EXPECT_FALSE(thread_.ProcessQueueOnce());  // less than a second since
  EXPECT_EQ(thread_.QueueLength(), 1u);
  std::this_thread::sleep_for(1100ms);
  EXPECT_TRUE(thread_.ProcessQueueOnce());  // still locked, processed all the same
  EXPECT_TRUE(events_.WaitFor(CLEVENTS::kQueuedObjectDetectedSure, platform::text::FromUtf8(path)));
  ::close(holder);
  EXPECT_FALSE(IsFileLocked(path));
}

// A scan that raises drops its object and leaves the queue working.
TEST_F(RescanQueueTest, AnObjectWhoseScanRaisesIsDroppedAndTheNextIsScanned) {
  class RaisingScanner : public Counted<IEngineScanner> {
   public:
    std::int32_t CheckEngine() override { return 0; }
    std::int32_t ProcessObject(int, const wchar_t*, CLSCAN::CObjectContext&) override {
      throw std::runtime_error("engine fault");
    }
    std::int32_t RefreshStatistics(CLTASK::CProcessingStatistic&) override { return 0; }
    std::int32_t TakeTrustedLists(const CLTASK::CTrustedZoneHolder*) override { return 0; }
  } raising;
  const std::string bad = dir_.File("bad.txt"), good = dir_.File("good.txt");
  fsf::testing::WriteFile(bad, Infected());
  fsf::testing::WriteFile(good, Infected());

  ADTASK::CTaskMission faulty = mission_;
  faulty.scanner = &raising;
  ASSERT_TRUE(data_.LoadParameters(faulty));
  EXPECT_EQ(thread_.Place(Context(bad), 0, false), 1);
  EXPECT_TRUE(thread_.ProcessQueueOnce());
  EXPECT_EQ(thread_.QueueLength(), 0u);

  ASSERT_TRUE(data_.LoadParameters(mission_));
  EXPECT_EQ(thread_.Place(Context(good), 0, false), 1);
  EXPECT_TRUE(thread_.ProcessQueueOnce());
  EXPECT_TRUE(events_.WaitFor(CLEVENTS::kQueuedObjectDetectedSure, platform::text::FromUtf8(good)));
}

TEST(OasLibrary, TheLibraryHandsOutItsTaskAndTakesEngineMessages) {
  auto library = component::framework::ComponentLibrary::Load(NORVARTP_MODULE);
  component::framework::RefPtr<ADTASK::IScanTask> task;
  ASSERT_EQ(library->QueryTaskInterface(task.put()), 0);
  EXPECT_EQ(task->GetState(), ADTASK::kStateReady);
  EXPECT_EQ(library->QueryTaskInterface(nullptr), ADTASK::SCAN_ERR_INVALIDPARAMETER);
  // The worker tells the library's tasks about reloaded bases through this.
  void* handle = ::dlopen(NORVARTP_MODULE, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  auto* message = reinterpret_cast<void (*)(std::uint32_t, std::uint32_t)>(::dlsym(handle, "NorvartpEngineMessage"));
  ASSERT_NE(message, nullptr);
  message(message::kEngineClass, message::kBasesLoaded);  // a task without an interceptor takes it quietly
  ::dlclose(handle);
}

}  // namespace
