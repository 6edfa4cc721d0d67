// On-demand scans in the worker program itself: norvawp, started as the main
// service starts it by a small main service in this test process, runs
// StartTask(8193) over a tree of every kind of object, and a stopped scan
// resumes in a new instance from the restore context the service kept.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include "platform/testing/child_process.h"
#include "platform/crypto.h"
#include "platform/engine/default_bases.h"
#include "platform/engine/testing.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/bl/wpproxy.h"
#include "tarsk/events/object_events.h"
#include "tarsk/qb/storage.h"
#include "tarsk/settings/task_packages.h"
#include "tarsk/settings/task_settings_ser.h"
#include "wp/privileges.h"
#include "wp_test_support.h"

namespace {
namespace fs = std::filesystem;
namespace ser = Quenta::Serialization;
namespace S = Tarsk::Settings;
namespace Ev = Tarsk::Events;
using namespace std::chrono_literals;
using Control = Tarsk::Rpc::IRpcWPControl;
using platform::Uuid;
using platform::text::FromUtf8;

// The events of the scan's task, as the main service receives them.
class EventSink : public Tarsk::BL::WPTaskEventSink {
 public:
  // The task number is ignored, so one sink registered for several tasks mixes their events in one
  // list. The resume test relies on this when it counts detections over both scans.
  void OnWPTaskEvent(std::int32_t, const Ev::EventPtr& event) override { events.Add(event); }
  // Searches the whole list each time, so a state reported before the call still counts. Events of
  // other kinds make the cast null and are passed over; the wait gives up after 60 seconds.
  bool WaitForState(std::int32_t state) {
    return events.WaitUntil(
        [&](const std::vector<Ev::EventPtr>& all) {
          for (const auto& e : all)
            if (auto* s = dynamic_cast<const Ev::TaskStateEvent*>(e.get()); s && s->state == state) return true;
          return false;
        },
        60s);
  }
  // Object events of a type, by object name.
  std::map<std::wstring, Ev::EventPtr> Of(std::int32_t type) {
    // A later event for the same name replaces the earlier one, so the size of the map is the
    // number of distinct objects, not of events. The cast is to a reference: a type whose events
    // carry no object would throw std::bad_cast here.
    std::map<std::wstring, Ev::EventPtr> found;
    for (const auto& e : events.Items())
      if (e->GetType() == type) found[dynamic_cast<const Ev::ObjectProcessingEvent&>(*e).objectName] = e;
    return found;
  }
  // Counts each event, repeats included, where Of() would hide a second report of the same object.
  std::size_t Count(std::int32_t type) {
    std::size_t n = 0;
    for (const auto& e : events.Items()) n += e->GetType() == type;
    return n;
  }
  wptest::Recorder<Ev::EventPtr> events;
};

class OnDemandWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Group and others get search permission only: they can pass through the folder to a path they
    // know, but cannot list it.
    fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const char* sub : {"run", "config", "data", "area"}) fs::create_directories(root_.path() / sub);
    ::setenv("NORVA_CONFIG_DIR", (root_.path() / "config").c_str(), 1);
    ::setenv("NORVAHALDEAPPDATA", (root_.path() / "data").c_str(), 1);
    ::setenv("NORVA_COMPONENT_DIR", NORVA_COMPONENT_FOLDER, 1);
    ::unsetenv(Tarsk::WP::kRunAsVariable);
    ::unsetenv("NORVA_MACHINE_KEY");
    service_ = std::make_unique<wptest::SmallService>((root_.path() / "run").string());
    ASSERT_TRUE(service_->ok);
    service_->registry.WaitForPids(true);
    // The private key is put into the environment in protected form; the pair itself comes from
    // KeyPair().
    service_->environment.key = platform::crypto::Protect(KeyPair().private_key);
    service_->environment.bases = FromUtf8(bases_.folder().string()) + L"/";
    // The first test opens this same folder "Q" itself after the scan, to look at the rows the
    // worker wrote.
    service_->environment.quarantine->StorePath.value = FromUtf8((root_.path() / "data" / "Q").string());
    service_->environment.backup->StorePath.value = FromUtf8((root_.path() / "data" / "B").string());
    // The worker is started only now, when the variables, key, bases and store paths it depends on
    // are all in place.
    worker_ = std::make_unique<platform::testing::ChildProcess>(NORVA_WORKER, std::vector<std::string>{});
    ASSERT_GT(worker_->pid(), 0);
    // The registry is told the process id and user first, then waited on until the worker has
    // registered. The proxy is made by process id after that, so no call goes out before the
    // worker is known to the service.
    service_->registry.AddStarted(worker_->pid(), ::geteuid());
    ASSERT_TRUE(service_->registry.WaitRegistered(worker_->pid()));
    proxy_ = Tarsk::BL::WPProxyImpl::Create(worker_->pid());
  }
  // Runs also when an assertion ended SetUp early, hence the null checks. The order matters: the
  // sink is withdrawn while the service still exists, the worker is asked to shut down through the
  // proxy and waited for, and only then do the proxy and the service go.
  void TearDown() override {
    if (!sinks_.empty()) service_->events.UnregisterTaskEventSink(&sink_);
    if (proxy_) proxy_->Shutdown();
    if (worker_) worker_->Wait();
    proxy_.reset();
    service_.reset();
  }

  // The settings-protection key the service hands its workers.
  static const platform::crypto::RsaKeyPair& KeyPair() {
    // Made at the first call and shared by the tests of this process, since generating a 2048-bit
    // pair for each would be slow.
    static const platform::crypto::RsaKeyPair pair = platform::crypto::GenerateRsaKeyPair(2048);
    return pair;
  }

  // Settings with the area folder and the action for infected objects.
  std::vector<std::uint8_t> Settings(std::int32_t action) const {
    // Builds the settings as a typed object, saves them into a container and returns its binary
    // form, which is what the start request carries. The tests pass 5 to quarantine and 4 to
    // report only.
    S::OdsSettings settings;
    S::OdsSettings::ScanArea area;
    area.AreaType = 3;
    area.AreaName = FromUtf8(Area().string());
    area.ScanSettings.InfectedFirstAction = S::ScanSettings::ScanAction{action};
    settings.ScanScope.value.push_back(area);
    auto c = ser::StlDTree::CreateContainer();
    S::SaveFull(settings, *c);
    return ser::StlDTree::ToBinary(*c);
  }
  // A default environment in the same binary form; Start() sends it with each request.
  static std::vector<std::uint8_t> Context() {
    auto c = ser::StlDTree::CreateContainer();
    S::SaveEnvironment(S::OdsTaskEnvironmentSettings{}, *c);
    return ser::StlDTree::ToBinary(*c);
  }
  // The sink is registered before the call, so that events sent while the task is starting are not
  // lost. The runtime id ties together the events, the statistics and the stop request, while the
  // persistent id is new each time. An empty restore context means a scan from the beginning; the
  // result is 0 on success.
  std::int16_t Start(const Uuid& id, std::int32_t action, std::vector<std::uint8_t> restore = {}) {
    service_->events.RegisterTaskEventSink(id, &sink_);
    sinks_.push_back(id);
    Tarsk::Rpc::WPStartTaskRequest r;
    r.persistentTaskId = Uuid::Create();
    r.runtimeTaskId = id;
    r.taskType = 8193;
    r.settings = Settings(action);
    r.context = Context();
    r.restoreContext = std::move(restore);
    return proxy_->Call<Control::StartTask>(__LINE__, r);
  }
  // The scan record's counters, counter 1 first.
  std::vector<std::uint32_t> Statistics(const Uuid& id) {
    // Counter n is stored under tag n with its number as the name and lands at index n - 1:
    // counter 3, the infected objects, is counters[2]. The vector starts as 19 zeros.
    Tarsk::Rpc::RpcBlob bytes;
    EXPECT_EQ(proxy_->Call<Control::GetTaskStatistics>(__LINE__, id, bytes), 0);
    const auto c = ser::StlDTree::CreateContainer(bytes);
    std::vector<std::uint32_t> counters(19);
    static const wchar_t* const kNames[] = {L"1",  L"2",  L"3",  L"4",  L"5",  L"6",  L"7",  L"8",  L"9", L"10",
                                            L"11", L"12", L"13", L"14", L"15", L"16", L"17", L"18", L"19"};
    for (std::uint32_t i = 0; i < 19; ++i) c->Read(ser::Tag{i + 1, kNames[i]}, counters[i]);
    return counters;
  }
  fs::path Area() const { return root_.path() / "area"; }
  // The full path as wide text, the form in which events name their objects.
  std::wstring W(const std::string& name) const { return FromUtf8((Area() / name).string()); }

  // Declared first because bases_ is built inside this folder, and because members are destroyed
  // in reverse order, so the folder object outlives the others.
  platform::testing::TempDir root_{"odsworker"};
  platform::engine::testing::TestBases bases_{root_.path() / "Bases"};
  std::unique_ptr<wptest::SmallService> service_;
  std::unique_ptr<platform::testing::ChildProcess> worker_;
  std::shared_ptr<Tarsk::BL::WPProxyImpl> proxy_;
  EventSink sink_;
  std::vector<Uuid> sinks_;
};

TEST_F(OnDemandWorkerTest, StartTaskScansATreeQuarantinesWhatItFindsAndCounts) {
  namespace pet = platform::engine::testing;
  fs::create_directories(Area() / "sub");
  fs::create_directories(root_.path() / "outside");
  pet::WriteFile(Area() / "clean.txt", "clean");
  pet::WriteFile(Area() / "sub" / "clean2.txt", "clean too");
  pet::WriteFile(Area() / "eicar.com", platform::engine::EicarText());
  pet::WriteFile(Area() / "body.txt", "x " + bases_.body_sample());
  // The sample lies inside the archive, but the archive is what gets reported: the test looks for
  // archive.tar and not for in.txt.
  pet::WriteFile(Area() / "archive.tar", pet::MakeTar("in.txt", bases_.body_sample()));
  pet::WriteFile(root_.path() / "outside" / "eicar.com", platform::engine::EicarText());
  // This link leads back to the area itself; following it would visit the same files again or
  // never end.
  fs::create_directory_symlink(Area(), Area() / "loop");
  // The target is infected and lies outside the area, so following this link would show up as a
  // fourth detection.
  fs::create_symlink(root_.path() / "outside" / "eicar.com", Area() / "link-out");
  ASSERT_EQ(::mkfifo((Area() / "fifo").c_str(), 0644), 0);
  pet::WriteFile(Area() / "sparse5g", "");
  // Sets the length to 5 * 2^30 = 5368709120 bytes without writing data, so the file takes almost
  // no disk space. The shift is done in unsigned long long because the value does not fit in 32
  // bits.
  ASSERT_EQ(::truncate((Area() / "sparse5g").c_str(), static_cast<off_t>(5ull << 30)), 0);

  const Uuid id = Uuid::Create();
  ASSERT_EQ(Start(id, 5), 0);  // quarantine
  ASSERT_TRUE(sink_.WaitForState(Tarsk::kTaskStateCompleted));

  const auto threats = sink_.Of(8194);
  EXPECT_EQ(threats.size(), 3u);
  for (const char* name : {"eicar.com", "body.txt", "archive.tar"}) EXPECT_TRUE(threats.count(W(name))) << name;
  const auto quarantined = sink_.Of(8203);
  EXPECT_EQ(quarantined.size(), 3u);
  const auto skipped = sink_.Of(8196);
  // The FIFO and the 5 GiB file; the links below the area are no objects of
  // the scan (a link's target is scanned where it lives).
  EXPECT_EQ(skipped.size(), 2u);
  // Looks at object events of every type, so a mere mention of the outside file would fail too,
  // not just a detection.
  for (const auto& e : sink_.events.Items()) {
    if (auto* o = dynamic_cast<const Ev::ObjectProcessingEvent*>(e.get())) {
      EXPECT_EQ(o->objectName.find(L"outside"), std::wstring::npos);
    }
  }
  EXPECT_FALSE(fs::exists(Area() / "eicar.com"));
  EXPECT_TRUE(fs::exists(root_.path() / "outside" / "eicar.com"));

  const auto counters = Statistics(id);
  // Five regular files: clean.txt, clean2.txt, eicar.com, body.txt and archive.tar, the archive
  // counting once. The FIFO and the sparse file make up the two not processed.
  EXPECT_EQ(counters[0], 5u);   // processed
  EXPECT_EQ(counters[1], 2u);   // not processed
  EXPECT_EQ(counters[2], 3u);   // infected
  EXPECT_EQ(counters[8], 3u);   // quarantined
  // Two threats in three infected objects: body.txt and archive.tar hold the same sample, and
  // eicar.com holds the other.
  EXPECT_EQ(counters[16], 2u);  // threats

  // The objects are in the store, with their rows.
  Tarsk::QB::Storage store(Tarsk::QB::kQuarantine, FromUtf8((root_.path() / "data" / "Q").string()).c_str(), nullptr);
  EXPECT_EQ(store.Count(L""), 3u);
  // The event of the quarantined file carries the id of its row, which links the report to the
  // store. The row keeps the bare file name, while the event has the full path.
  const auto id0 = dynamic_cast<const Ev::ObjectStoredFields&>(*quarantined.at(W("eicar.com"))).storedObjectId;
  qb::object row;
  ASSERT_TRUE(store.GetObject(id0, row));
  EXPECT_EQ(row.name, L"eicar.com");
  EXPECT_EQ(row.virname, FromUtf8(bases_.eicar_threat()));
}

TEST_F(OnDemandWorkerTest, AStoppedScanResumesInANewInstanceFromTheServicesRestoreContext) {
  constexpr int kFiles = 400;
  // The names run from f1000 to f1399, all of one width, so name order is number order. Files 7,
  // 107, 207 and 307 hold the sample, which gives the four infected objects expected below.
  for (int i = 0; i < kFiles; ++i)
    platform::engine::testing::WriteFile(Area() / ("f" + std::to_string(1000 + i)),
                                         i % 100 == 7 ? bases_.body_sample() : std::string(20000, 'a' + i % 26));
  const Uuid first = Uuid::Create();
  ASSERT_EQ(Start(first, 4), 0);  // report only: a second look would find the same again
  ASSERT_TRUE(sink_.WaitForState(Tarsk::kTaskStateRunning));
  // Polls until 20 objects are done, so that there is progress to save, and stops early enough to
  // leave work for the second task. The loop is bounded at 2000 sleeps of 2 ms, about 4 seconds.
  for (int i = 0; i < 2000 && Statistics(first)[0] < 20; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(proxy_->Call<Control::StopTask>(__LINE__, first), 0);
  ASSERT_TRUE(sink_.WaitForState(Tarsk::kTaskStateStopped));
  const auto stopped = Statistics(first);
  // The service keeps the last restore context the task sent.
  std::vector<std::uint8_t> restore;
  // There is no break: the last entry saved for this task wins, and entries of other tasks are
  // passed over.
  for (const auto& [pid, task, bytes] : service_->restore.Saved())
    if (task == first) restore = bytes;
  ASSERT_FALSE(restore.empty());
  // With all 400 files done there is nothing left to resume, so the rest would prove nothing.
  if (stopped[0] == kFiles) GTEST_SKIP() << "the scan ended before it was stopped";

  const Uuid second = Uuid::Create();
  ASSERT_EQ(Start(second, 4, restore), 0);
  ASSERT_TRUE(sink_.WaitForState(Tarsk::kTaskStateCompleted));
  const auto counters = Statistics(second);
  EXPECT_EQ(counters[0], static_cast<std::uint32_t>(kFiles));  // the first instance's figures carried on
  // Both ids report to the same sink, so the event count after this covers the two runs together.
  // Four in both places means that each infected file was reported once; a scan begun anew would
  // repeat those already found.
  EXPECT_EQ(counters[2], 4u);
  // What the first instance found, the second does not find again.
  EXPECT_EQ(sink_.Count(8194), 4u);
}

}  // namespace
