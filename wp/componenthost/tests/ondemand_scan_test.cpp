// On-demand scans run end to end: the plug-in loaded as the worker loads it,
// the worker's engine scanner on bases made for the test, real quarantine
// and backup stores, and the host that relays events, requests and restore
// contexts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "platform/testing/temp_dir.h"
#include "norvademand/ods_statistic.h"
#include "platform/engine/default_bases.h"
#include "platform/engine/service.h"
#include "platform/engine/testing.h"
#include "platform/security.h"
#include "platform/text.h"
#include "tarsk/events/object_events.h"
#include "wp/componenttaskhost.h"
#include "wp/enginescanner.h"
#include "wp/errors.h"
#include "wp/qbaccess.h"
#include "wp/scanparamstranslator.h"

namespace Tarsk::WP::ondemand_scan_test {
namespace {
namespace fs = std::filesystem;
namespace S = Tarsk::Settings;
namespace Ev = Tarsk::Events;
using component::framework::RefPtr;
using platform::text::FromUtf8;
using platform::text::ToUtf8;

const platform::Uuid kTask{0xABCDEF01, 2, 3, {9, 8, 7, 6, 5, 4, 3, 2}};

// Collects what the host hands on, from the plug-in's threads.
class Observer : public ComponentTaskObserver {
 public:
  void OnTaskCompleted() override {
    std::lock_guard guard(lock_);
    ++completed_;
    changed_.notify_all();
  }
  void OnTaskEvent(const Ev::EventPtr& event) override {
    std::lock_guard guard(lock_);
    events_.push_back(event);
    // 8203 quarantined, 8205 backed up: the next restore point names the copy.
    if (!stored_ && (event->GetType() == 8203 || event->GetType() == 8205)) stored_ = contexts_.size();
  }
  void OnSendRestoreContext(const platform::Uuid& id, const std::vector<std::uint8_t>& data) override {
    std::lock_guard guard(lock_);
    EXPECT_EQ(id, kTask);
    restore_ = data;
    contexts_.push_back(data);
  }
  bool WaitCompleted(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return completed_ > 0; });
  }
  int completed() {
    std::lock_guard guard(lock_);
    return completed_;
  }
  std::vector<Ev::EventPtr> events() {
    std::lock_guard guard(lock_);
    return events_;
  }
  std::vector<std::uint8_t> restore() {
    std::lock_guard guard(lock_);
    return restore_;
  }
  std::vector<std::vector<std::uint8_t>> contexts() {
    std::lock_guard guard(lock_);
    return contexts_;
  }
  // The restore points sent after the first object went into a store.
  std::vector<std::vector<std::uint8_t>> contextsAfterStore() {
    std::lock_guard guard(lock_);
    if (!stored_) return {};
    return {contexts_.begin() + static_cast<std::ptrdiff_t>(*stored_), contexts_.end()};
  }
  // Events of a type, by object name.
  std::map<std::wstring, Ev::EventPtr> Of(std::int32_t type) {
    std::map<std::wstring, Ev::EventPtr> found;
    for (const auto& e : events())
      if (e->GetType() == type) found[dynamic_cast<const Ev::ObjectProcessingEvent&>(*e).objectName] = e;
    return found;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int completed_ = 0;
  std::vector<Ev::EventPtr> events_;
  std::vector<std::uint8_t> restore_;
  std::vector<std::vector<std::uint8_t>> contexts_;
  std::optional<std::size_t> stored_;
};

// The engine scanner, recording what it was given and, when asked to, slow.
class RecordingScanner final : public IEngineScanner {
 public:
  explicit RecordingScanner(RefPtr<IEngineScanner> inner) : inner_(std::move(inner)) {}
  std::int32_t AddRef() override { return 1; }
  std::int32_t Release() override { return 1; }
  std::int32_t CheckEngine() override { return inner_->CheckEngine(); }
  std::int32_t ProcessObject(int fd, const wchar_t* name, CLSCAN::CObjectContext& context) override {
    // A gate holds every scan until it opens (at most 30 s).
    for (int i = 0; gate_ && !gate_() && i < 30000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
      std::lock_guard guard(lock_);
      names_.push_back(name);
    }
    if (delay_.count()) std::this_thread::sleep_for(delay_);
    return inner_->ProcessObject(fd, name, context);
  }
  std::int32_t RefreshStatistics(CLTASK::CProcessingStatistic& s) override { return inner_->RefreshStatistics(s); }
  std::int32_t TakeTrustedLists(const CLTASK::CTrustedZoneHolder* t) override { return inner_->TakeTrustedLists(t); }

  std::vector<std::wstring> TakeNames() {
    std::lock_guard guard(lock_);
    return std::exchange(names_, {});
  }
  // How many of the names given so far hold `part`.
  std::size_t CountNames(std::wstring_view part) {
    std::lock_guard guard(lock_);
    return std::count_if(names_.begin(), names_.end(),
                         [&](const std::wstring& name) { return name.find(part) != std::wstring::npos; });
  }
  std::chrono::milliseconds delay_{0};
  std::function<bool()> gate_;

 private:
  RefPtr<IEngineScanner> inner_;
  std::mutex lock_;
  std::vector<std::wstring> names_;
};

void Write(const fs::path& p, const std::string& content) { platform::engine::testing::WriteFile(p, content); }

class OnDemandScanTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bases_ = new platform::engine::testing::TestBases(BasesFolder()); }
  static void TearDownTestSuite() {
    delete bases_;
    bases_ = nullptr;
  }
  static fs::path BasesFolder() {
    static platform::testing::TempDir dir("ods-bases");
    return dir.path() / "Bases";
  }

  void SetUp() override {
    platform::engine::StartRecord start;
    start.bases_folder = bases_->folder();
    ASSERT_EQ(service_.Start(start), 0) << service_.last_error();
    platform::engine::Scanner scanner;
    ASSERT_EQ(service_.GetScanner(scanner), 0);
    scanner_ = std::make_unique<RecordingScanner>(EngineScanner::Create(scanner));
    quarantine_ = std::make_unique<QB::Storage>(QB::kQuarantine, FromUtf8(dir_.str() + "/Quarantine").c_str(), nullptr);
    backup_ = std::make_unique<QB::Storage>(QB::kBackup, FromUtf8(dir_.str() + "/Backup").c_str(), nullptr);
    area_ = dir_.path() / "area";
    fs::create_directories(area_);
  }

  // The record the on-demand task makes of settings with one folder area.
  std::unique_ptr<CLODSTASK::CODSProtectionTask> Parameters(std::int32_t infectedAction, std::int32_t secondAction = 4) {
    S::OdsSettings settings;
    S::OdsSettings::ScanArea area;
    area.AreaType = 3;
    area.AreaName = FromUtf8(area_.string());
    area.ScanSettings.InfectedFirstAction.value.ActionType = infectedAction;
    area.ScanSettings.InfectedSecondAction.value.ActionType = secondAction;  // 4: report only
    settings.ScanScope.value.push_back(area);
    auto record = std::make_unique<CLODSTASK::CODSProtectionTask>();
    BuildOnDemandParameters(settings, *record);
    BuildOnDemandContext(S::OdsTaskEnvironmentSettings{}, *record);
    return record;
  }

  std::unique_ptr<ComponentTaskHost> Host(std::int32_t infectedAction, Observer& observer,
                                          std::int32_t secondAction = 4) {
    auto host = std::make_unique<ComponentTaskHost>(kTask, Parameters(infectedAction, secondAction), HostNames{"wp\\ondemandtask", "ODS"},
                                                    StoreAccess{quarantine_.get(), backup_.get(), L"root"});
    host->SetObserver(&observer);
    return host;
  }

  static const component::framework::ComponentLibrary& Plugin() {
    return *component::framework::ComponentLibrary::Load(NORVA_ONDEMAND_PLUGIN);
  }
  // The fixture owns the scanner; its count is no count.
  RefPtr<IEngineScanner> Scanner() { return component::framework::ShareRef<IEngineScanner>(scanner_.get()); }

  std::vector<std::uint32_t> Counters(ComponentTaskHost& host) {
    CODSStatistic statistic;
    host.GetStatistic(statistic);
    return OnDemandStatistics(WordsOf(statistic));
  }

  std::wstring W(const std::string& rel) const { return FromUtf8((area_ / rel).string()); }

  static platform::engine::testing::TestBases* bases_;
  platform::testing::TempDir dir_{"ods"};
  platform::engine::Service service_;
  std::unique_ptr<RecordingScanner> scanner_;
  std::unique_ptr<QB::Storage> quarantine_, backup_;
  fs::path area_;
};
platform::engine::testing::TestBases* OnDemandScanTest::bases_ = nullptr;

TEST_F(OnDemandScanTest, ATreeOfEveryKindOfObject) {
  struct Case {
    const char* what;
    std::int32_t action;          // settings value of the first action
    std::int32_t storedType;      // the store event per detection, 0 for none
    std::int32_t processedReason; // ObjectProcessed reason per detection, 0 for none
    std::size_t quarantined, backedUp;
  };
  const Case cases[] = {
      {"quarantine", 5, 8203, 0, 4, 0},
      {"delete", 2, 8205, 2, 0, 4},
      {"report only", 4, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(area_);
    fs::create_directories(area_ / "sub");
    fs::create_directories(dir_.path() / "outside");
    Write(area_ / "clean1.txt", "nothing to see\n");
    Write(area_ / "clean2.bin", std::string(100000, '\x5a'));
    Write(area_ / "sub" / "clean3.txt", "also clean\n");
    Write(area_ / "eicar.com", platform::engine::EicarText());
    Write(area_ / "body.txt", "prefix " + bases_->body_sample() + " suffix");
    Write(area_ / "hash.dat", bases_->hash_sample());
    Write(area_ / "archive.tar", platform::engine::testing::MakeTar("inner.txt", bases_->body_sample()));
    std::string nested = "nothing inside\n";  // deeper than the engine looks into archives
    for (int level = 0; level < 24; ++level) nested = platform::engine::testing::MakeTar("inner.tar", nested);
    Write(area_ / "nested.tar", nested);
    Write(dir_.path() / "outside" / "eicar.com", platform::engine::EicarText());
    fs::create_directory_symlink(area_, area_ / "loop");
    fs::create_symlink(dir_.path() / "outside" / "eicar.com", area_ / "link-out");
    ASSERT_EQ(::mkfifo((area_ / "fifo").c_str(), 0644), 0);
    Write(area_ / "unreadable", platform::engine::EicarText());
    fs::permissions(area_ / "unreadable", fs::perms::none);
    {
      const int fd = ::open((area_ / "sparse5g").c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(5ull << 30)), 0);
      ::close(fd);
    }

    Observer observer;
    auto host = Host(c.action, observer);
    // The scan's threads start from this one: without the capabilities that
    // let root read anything, the unreadable file is unreadable to them too.
    constexpr platform::security::PrivilegeMask kDac = (1u << 1) | (1u << 2);
    platform::security::PrivilegeMask before = 0;
    platform::security::AdjustPrivileges(kDac, false, &before, nullptr);
    host->Start(Plugin(), Scanner(), {});
    platform::security::AdjustPrivileges(before & kDac, true, nullptr, nullptr);
    ASSERT_TRUE(observer.WaitCompleted());

    const auto threats = observer.Of(8194);
    EXPECT_EQ(threats.size(), 4u);
    for (const char* name : {"eicar.com", "body.txt", "hash.dat", "archive.tar"})
      EXPECT_TRUE(threats.count(W(name))) << name;
    EXPECT_EQ(dynamic_cast<const Ev::ThreatDetectedEvent&>(*threats.at(W("eicar.com"))).threatName,
              FromUtf8(bases_->eicar_threat()));
    const auto skipped = observer.Of(8196);
    // The links below the area ("loop", "link-out") are no objects of the
    // scan: neither scanned nor counted as left out. A file the scan may not
    // read is left out for want of rights (15, "access denied").
    const std::map<std::string, std::int32_t> reasons = {
        {"fifo", 7}, {"unreadable", 15}, {"sparse5g", 5}, {"nested.tar", 20}};
    EXPECT_EQ(skipped.size(), reasons.size());
    for (const auto& [name, reason] : reasons) {
      ASSERT_TRUE(skipped.count(W(name))) << name;
      EXPECT_EQ(dynamic_cast<const Ev::ObjectReasonFields&>(*skipped.at(W(name))).reason, reason) << name;
    }
    for (const auto& e : observer.events()) {
      const auto& name = dynamic_cast<const Ev::ObjectProcessingEvent&>(*e).objectName;
      EXPECT_EQ(name.find(L"outside"), std::wstring::npos) << "a link was followed out of the area";
      EXPECT_EQ(dynamic_cast<const Ev::TaskEvent&>(*e).runtimeTaskId, kTask);
    }
    if (c.storedType) {
      EXPECT_EQ(observer.Of(c.storedType).size(), 4u);
    }
    if (c.processedReason) {
      const auto processed = observer.Of(8195);
      EXPECT_EQ(processed.size(), 4u);
      for (const auto& [name, e] : processed)
        EXPECT_EQ(dynamic_cast<const Ev::ObjectReasonFields&>(*e).reason, c.processedReason);
    }
    EXPECT_EQ(quarantine_->Count(L""), c.quarantined);
    EXPECT_EQ(backup_->Count(L""), c.backedUp);
    EXPECT_EQ(fs::exists(area_ / "eicar.com"), c.storedType == 0);
    EXPECT_TRUE(fs::exists(area_ / "clean1.txt"));
    EXPECT_TRUE(fs::exists(dir_.path() / "outside" / "eicar.com"));

    const auto counters = Counters(*host);
    EXPECT_EQ(counters[0], 7u);   // processed: three clean files and four detections
    EXPECT_EQ(counters[1], 4u);   // not processed: FIFO, the unreadable, the huge file, the nested one
    EXPECT_EQ(counters[2], 4u);   // infected
    EXPECT_EQ(counters[6], c.processedReason ? 4u : 0u);  // deleted
    EXPECT_EQ(counters[8], c.quarantined);
    EXPECT_EQ(counters[10], c.backedUp);
    EXPECT_EQ(counters[16], 3u);  // threats: EICAR, the body and the hash signature
    EXPECT_EQ(counters[17], 11u); // objects gone through
    EXPECT_EQ(observer.completed(), 1);

    if (c.quarantined) {
      // The quarantined EICAR is in the store with its row, and its content
      // reads back whole through the object system.
      auto ids = quarantine_->GetAllIds(L"(name == s'eicar.com')");
      ASSERT_FALSE(ids->IsEnd());
      std::int64_t id = 0;
      ids->Current(id);
      qb::object row;
      qb::attributes attributes;
      ASSERT_TRUE(quarantine_->GetObjectWithAttributes(id, row, attributes));
      EXPECT_EQ(row.virname, FromUtf8(bases_->eicar_threat()));
      EXPECT_EQ(row.status, 104);
      EXPECT_EQ(row.path, FromUtf8(area_.string()) + L"/");
      EXPECT_FALSE(attributes.rights.empty());
      auto os = QB::CreateObjectSystem(*quarantine_, {id}, nullptr);
      RefPtr<AVSTRM::IAVObjEnum> objects;
      ASSERT_EQ(os->CreateEnum(objects.put()), 0);
      ASSERT_EQ(objects->Next(), 0);
      RefPtr<AVSTRM::IAVStream> stream;
      ASSERT_EQ(objects->OpenStream(stream.put()), 0);
      std::string content(200, '\0');
      std::uint32_t got = 0;
      ASSERT_EQ(stream->Read(content.data(), 200, &got), 0);
      EXPECT_EQ(content.substr(0, got), platform::engine::EicarText());
      stream.reset();
      objects.reset();
      os.reset();
      quarantine_->Clear(L"");
    }
    backup_->Clear(L"");
    fs::permissions(area_ / "unreadable", fs::perms::owner_all);
  }
}

TEST_F(OnDemandScanTest, AStoppedScanResumesWithoutScanningAgainWhatItFinished) {
  constexpr int kFolders = 3, kFiles = 60;
  for (int f = 0; f < kFolders; ++f) {
    fs::create_directories(area_ / ("d" + std::to_string(f)));
    for (int i = 0; i < kFiles; ++i) {
      const bool bad = i == 17;  // one EICAR per folder
      Write(area_ / ("d" + std::to_string(f)) / ("file" + std::to_string(100 + i)),
            bad ? platform::engine::EicarText() : "clean file " + std::to_string(i));
    }
  }
  ::setenv("NORVA_ODS_THREADS", "3", 1);
  scanner_->delay_ = std::chrono::milliseconds(3);

  Observer first;
  auto host = Host(4, first);  // report only
  host->Start(Plugin(), Scanner(), {});
  for (int i = 0; i < 2000 && Counters(*host)[0] < 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  host->Stop();
  const auto stopped = Counters(*host);
  ASSERT_LT(stopped[0], static_cast<std::uint32_t>(kFolders * kFiles)) << "the scan ended before it was stopped";
  EXPECT_EQ(first.completed(), 0);
  const std::vector<std::uint8_t> context = first.restore();
  ASSERT_FALSE(context.empty());
  const std::vector<std::wstring> scannedFirst = scanner_->TakeNames();
  EXPECT_EQ(scannedFirst.size(), stopped[0]);
  host.reset();

  Observer second;
  host = Host(4, second);
  host->Start(Plugin(), Scanner(), context);
  ASSERT_TRUE(second.WaitCompleted());
  const std::vector<std::wstring> scannedSecond = scanner_->TakeNames();
  ::unsetenv("NORVA_ODS_THREADS");

  std::set<std::wstring> all(scannedFirst.begin(), scannedFirst.end());
  for (const std::wstring& name : scannedSecond) EXPECT_TRUE(all.insert(name).second) << "scanned twice: " << ToUtf8(name);
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kFolders * kFiles));
  const auto counters = Counters(*host);
  EXPECT_EQ(counters[0], static_cast<std::uint32_t>(kFolders * kFiles));  // the first run's count carried over
  EXPECT_EQ(counters[2], static_cast<std::uint32_t>(kFolders));
}

// The largest files start before the walk reaches them (once the count of
// the area has found them); a scan stopped meanwhile, resumed, stopped again
// and resumed scans every file once, whichever way it was finished.
TEST_F(OnDemandScanTest, TheLargestFilesStartFirstAndAResumedScanScansEveryFileOnce) {
  // More files than the walker's queue holds, so the walk waits for the
  // scanners while the count goes on; each folder's large file comes last.
  constexpr int kFolders = 3, kFiles = 130;
  const std::string large(1536 * 1024, 'x');
  for (int f = 0; f < kFolders; ++f) {
    const fs::path folder = area_ / ("d" + std::to_string(f));
    fs::create_directories(folder);
    for (int i = 0; i < kFiles; ++i) Write(folder / ("file" + std::to_string(100 + i)), "clean " + std::to_string(i));
    Write(folder / "zz-large", large + std::to_string(f));
  }
  constexpr int kAll = kFolders * (kFiles + 1);
  ::setenv("NORVA_ODS_THREADS", "4", 1);
  scanner_->delay_ = std::chrono::milliseconds(10);

  // A run from `context` stopped once it has found `found` objects in all
  // and, with `large`, has started that many large files (the count that
  // finds them runs at its own pace: a loaded machine can slow it), or has
  // come near the first folder's end.
  auto stoppedRun = [&](const std::vector<std::uint8_t>& context, std::uint32_t found, std::size_t large = 0) {
    Observer observer;
    auto host = Host(4, observer);
    // With `large`, nothing is scanned before the count that finds the large
    // files is over: on a loaded machine the walk and the scans could
    // otherwise outrun it, and then no file can be known to be large.
    if (large > 0) {
      scanner_->gate_ = [h = host.get()] {
        CODSStatistic statistic;
        h->GetStatistic(statistic);
        return statistic.scan_counters[1] != 0;
      };
    }
    host->Start(Plugin(), Scanner(), context);
    const auto enough = [&] {
      const std::uint32_t now = Counters(*host)[0];
      return now >= found && (scanner_->CountNames(L"zz-large") >= large || now >= kFiles - 10);
    };
    for (int i = 0; i < 10000 && !enough(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    host->Stop();
    scanner_->gate_ = nullptr;
    EXPECT_EQ(observer.completed(), 0) << "the scan ended before it was stopped";
    return observer.restore();
  };
  const std::vector<std::uint8_t> firstContext = stoppedRun({}, 70, kFolders - 1);
  const std::vector<std::wstring> scannedFirst = scanner_->TakeNames();
  ASSERT_LT(scannedFirst.size(), static_cast<std::size_t>(kFiles));
  // In walk order the large files are the 131st, 262nd and 393rd items; the
  // walk, 256 items ahead at most, may have queued the first before the count
  // was over, the others not.
  int largeFirst = 0;
  for (const std::wstring& name : scannedFirst) largeFirst += ToUtf8(name).find("zz-large") != std::string::npos;
  EXPECT_GE(largeFirst, kFolders - 1) << "the large files were not started first";
  ASSERT_FALSE(firstContext.empty());

  // Stopped again before its walk is past the large files finished first.
  const std::vector<std::uint8_t> secondContext =
      stoppedRun(firstContext, static_cast<std::uint32_t>(scannedFirst.size()) + 20);
  const std::vector<std::wstring> scannedSecond = scanner_->TakeNames();
  ASSERT_FALSE(secondContext.empty());

  Observer last;
  auto host = Host(4, last);
  host->Start(Plugin(), Scanner(), secondContext);
  ASSERT_TRUE(last.WaitCompleted());
  const std::vector<std::wstring> scannedLast = scanner_->TakeNames();
  ::unsetenv("NORVA_ODS_THREADS");
  std::set<std::wstring> all(scannedFirst.begin(), scannedFirst.end());
  for (const auto* run : {&scannedSecond, &scannedLast})
    for (const std::wstring& name : *run)
      EXPECT_TRUE(all.insert(name).second) << "scanned twice: " << ToUtf8(name);
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kAll));
  EXPECT_EQ(Counters(*host)[0], static_cast<std::uint32_t>(kAll));
}

// More files than the queue between the walker and the scanners holds, so
// the walker waits for room again and again; a pause holds every thread.
TEST_F(OnDemandScanTest, APausedScanOfMoreFilesThanTheQueueHoldsScansEachOnceAfterItResumes) {
  constexpr int kFiles = 500;
  for (int i = 0; i < kFiles; ++i) Write(area_ / ("file" + std::to_string(1000 + i)), "clean " + std::to_string(i));
  ::setenv("NORVA_ODS_THREADS", "4", 1);
  scanner_->delay_ = std::chrono::milliseconds(10);

  Observer observer;
  auto host = Host(4, observer);
  host->Start(Plugin(), Scanner(), {});
  for (int i = 0; i < 2000 && Counters(*host)[0] < 60; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const std::uint32_t before = Counters(*host)[0];
  host->Suspend();
  // The items being scanned when the pause came finish; then nothing moves
  // (the walked items waiting in the queue, at least half of it, wait too).
  std::uint32_t paused = Counters(*host)[0];
  for (int stable = 0, i = 0; stable < 3 && i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::uint32_t now = Counters(*host)[0];
    stable = now == paused ? stable + 1 : 0;
    paused = now;
  }
  ASSERT_LT(paused, static_cast<std::uint32_t>(kFiles)) << "the scan ended before it was paused";
  EXPECT_LT(paused - before, 100u) << "the scanners went on with the queued objects";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Counters(*host)[0], paused) << "objects were scanned while the scan was paused";
  EXPECT_EQ(observer.completed(), 0);

  host->Resume();
  ASSERT_TRUE(observer.WaitCompleted());
  ::unsetenv("NORVA_ODS_THREADS");
  const std::vector<std::wstring> scanned = scanner_->TakeNames();
  const std::set<std::wstring> once(scanned.begin(), scanned.end());
  EXPECT_EQ(once.size(), scanned.size()) << "an object was scanned twice";
  EXPECT_EQ(scanned.size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(Counters(*host)[0], static_cast<std::uint32_t>(kFiles));
}

TEST_F(OnDemandScanTest, TheHostBeforeStartAndItsRequests) {
  Observer observer;
  auto host = Host(5, observer);
  auto codeOf = [](const std::function<void()>& f) -> long {
    try {
      f();
    } catch (const ScanToolError& e) {
      return e.code();
    }
    return 0;
  };
  EXPECT_EQ(codeOf([&] { host->Stop(); }), 3);  // the null task answers 3 to everything
  EXPECT_EQ(codeOf([&] { host->Suspend(); }), 3);
  CODSStatistic statistic;
  EXPECT_EQ(codeOf([&] { host->GetStatistic(statistic); }), 3);
  EXPECT_EQ(host->GetState(), 0) << "the null task passes for a running one (3)";

  // An event the host fails to relay is answered with 1, as every callback
  // that caught an exception.
  struct Throwing : ComponentTaskObserver {
    explicit Throwing(std::function<void()> raise) : raise(std::move(raise)) {}
    void OnTaskCompleted() override { raise(); }
    void OnTaskEvent(const Events::EventPtr&) override { raise(); }
    void OnSendRestoreContext(const platform::Uuid&, const std::vector<std::uint8_t>&) override { raise(); }
    std::function<void()> raise;
  };
  for (Throwing throwing : {Throwing([] { throw std::runtime_error("relay failed"); }),
                            Throwing([] { throw 5; })}) {  // not even a std::exception
    host->SetObserver(&throwing);
    CLEVENTS::CTaskMessage completed;
    completed.code = 2;
    EXPECT_EQ(host->SendEvent(completed), 1u);
    const std::uint8_t context[] = {1, 2};
    EXPECT_EQ(host->SendRestoreContext(context, sizeof context), 1u);
  }
  host->SetObserver(&observer);

  Write(area_ / "x.com", platform::engine::EicarText());
  CLSCAN::CObjectContext context;
  context.object_type = CLTASK::NORVA_OT_FILE;
  context.object_name = W("x.com");
  EVSEND::CRequest other;
  other.code = 1007;
  other.object = &context;
  EXPECT_EQ(host->SendRequest(other), 0u);
  EXPECT_TRUE(observer.events().empty());

  // A request without an engine object: the host opens the file by its name.
  EVSEND::CRequest quarantine;
  quarantine.code = 1005;
  quarantine.object = &context;
  EXPECT_EQ(host->SendRequest(quarantine), 0u);
  EXPECT_EQ(quarantine.result, 1103u);
  EXPECT_EQ(observer.Of(8203).size(), 1u);

  // A store that cannot take it: the failure is an event, and the answer 1.
  fs::remove_all(fs::path(ToUtf8(quarantine_->StorageFolder())));
  quarantine.result = 0;
  EXPECT_EQ(host->SendRequest(quarantine), 1u);
  EXPECT_EQ(quarantine.result, 1101u);
  const auto failed = observer.Of(8204);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(dynamic_cast<const Ev::ObjectReasonFields&>(*failed.begin()->second).reason, 12);
}

TEST_F(OnDemandScanTest, AFailedActionThatIsAlsoTheSecondIsCarriedOutAndCountedOnce) {
  // Delete first and second, and a backup store that cannot take anything:
  // each object is tried, counted and reported once.
  for (const char* name : {"a.com", "b.com", "c.com"}) Write(area_ / name, platform::engine::EicarText());
  fs::remove_all(fs::path(ToUtf8(backup_->StorageFolder())));
  Observer observer;
  auto host = Host(2, observer, 2);
  host->Start(Plugin(), Scanner(), {});
  ASSERT_TRUE(observer.WaitCompleted());
  std::map<std::int32_t, std::map<std::wstring, int>> events;  // type, object: how many
  for (const auto& e : observer.events())
    if (const auto* object = dynamic_cast<const Ev::ObjectProcessingEvent*>(e.get()))
      ++events[e->GetType()][object->objectName];
  for (const char* name : {"a.com", "b.com", "c.com"}) {
    EXPECT_TRUE(fs::exists(area_ / name)) << name;
    for (const auto& [type, objects] : events) EXPECT_EQ(objects.count(W(name)) ? objects.at(W(name)) : 1, 1) << type;
  }
  const auto counters = Counters(*host);
  EXPECT_EQ(counters[2], 3u);   // infected
  EXPECT_EQ(counters[6], 0u);   // deleted
  EXPECT_EQ(counters[7], 3u);   // not deleted
  EXPECT_EQ(counters[10], 0u);  // backed up
  EXPECT_EQ(counters[11], 3u);  // not backed up
}

TEST_F(OnDemandScanTest, AnObjectStoredBeforeTheWorkerEndedIsNotStoredAgain) {
  // The worker ends after an object went into the store and before it left
  // its folder: started again from the restore point it left, the scan
  // finishes the action without a second copy. (The object stays at its
  // name by a second link, as if the removal never happened.)
  struct Case {
    std::int32_t action;
    bool quarantine;
  };
  for (const Case& c : {Case{2, false}, Case{5, true}}) {
    SCOPED_TRACE(c.action);
    QB::Storage& store = c.quarantine ? *quarantine_ : *backup_;
    Write(area_ / "clean.txt", "clean\n");
    Write(area_ / "x.com", platform::engine::EicarText());
    const fs::path keep = dir_.path() / "keep";
    fs::create_hard_link(area_ / "x.com", keep);
    Observer first;
    auto host = Host(c.action, first);
    host->Start(Plugin(), Scanner(), {});
    ASSERT_TRUE(first.WaitCompleted());
    host.reset();
    ASSERT_EQ(store.Count(L""), 1u);
    const auto contexts = first.contextsAfterStore();
    ASSERT_FALSE(contexts.empty()) << "no restore point after the object was stored";
    fs::create_hard_link(keep, area_ / "x.com");  // as it was when the worker ended

    Observer second;
    host = Host(c.action, second);
    host->Start(Plugin(), Scanner(), contexts.front());
    ASSERT_TRUE(second.WaitCompleted());
    EXPECT_EQ(store.Count(L""), 1u) << "stored twice";
    EXPECT_FALSE(fs::exists(area_ / "x.com"));
    const auto counters = Counters(*host);
    EXPECT_EQ(counters[c.quarantine ? 8 : 10], 1u);  // quarantined, backed up
    if (!c.quarantine) {
      EXPECT_EQ(counters[6], 1u);  // deleted
    }
    host.reset();

    // A new object at the same name is a new object: it is stored.
    Write(area_ / "x.com", platform::engine::EicarText());
    Observer third;
    host = Host(c.action, third);
    host->Start(Plugin(), Scanner(), contexts.front());
    ASSERT_TRUE(third.WaitCompleted());
    EXPECT_EQ(store.Count(L""), 2u);
    host.reset();
    store.Clear(L"");
    fs::remove(keep);
    fs::remove(area_ / "clean.txt");
  }
}

}  // namespace
}  // namespace Tarsk::WP::ondemand_scan_test
