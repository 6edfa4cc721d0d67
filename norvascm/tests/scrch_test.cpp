// The script-monitoring component against a stand-in dispatcher and the
// worker's engine scanner over bases made for the test: registration, the
// verdicts and what each sends and counts, pause, restart and stop.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "component/library.h"
#include "norvascm/scrch.h"
#include "platform/engine/service.h"
#include "platform/engine/testing.h"
#include "platform/rpc/endpoint_name.h"
#include "platform/sealed_memory.h"
#include "platform/testing/eventually.h"
#include "platform/testing/sanitizer.h"
#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "standin_dispatcher.h"
#include "wp/enginescanner.h"

namespace {

using norvascm::CScrchTask;
using norvascm::CSCSink;
using norvascm_testing::StandInDispatcher;
using Tarsk::Rpc::ScriptRequestInfo;
namespace hr = platform::hresult;

struct Message {
  std::uint32_t code;
  std::uint32_t value;
  std::wstring object;
  std::uint32_t type;
};

class Events : public EVSEND::IEventSender {
 public:
  std::int32_t AddRef() override { return 1; }
  std::int32_t Release() override { return 1; }
  std::uint32_t SendEvent(const CLEVENTS::CTaskMessage& m) override {
    std::lock_guard guard(lock_);
    if (m.code == CLEVENTS::kDriverConnectionBroken && failing_broken > 0) {
      --failing_broken;
      ++failed_;
      throw std::runtime_error("the host is gone");
    }
    if (m.code == CLEVENTS::kScriptDenied || m.code == CLEVENTS::kScriptAllowed)
      messages_.push_back(
          {m.code, m.value, m.object ? m.object->object_name : L"", m.object ? m.object->object_type : 0u});
    if (m.code == CLEVENTS::kTaskRunning || m.code == CLEVENTS::kDriverConnectionBroken) turns_.push_back(m.code);
    return 0;
  }
  std::vector<Message> Take() {
    std::lock_guard guard(lock_);
    return std::exchange(messages_, {});
  }
  // The next so many "connection broken" messages fail to be told.
  void FailBroken(int count) {
    std::lock_guard guard(lock_);
    failing_broken = count;
  }
  int failed() {
    std::lock_guard guard(lock_);
    return failed_;
  }
  // The running (1) and lost-dispatcher (7) messages, in their order.
  std::vector<std::uint32_t> TakeTurns() {
    std::lock_guard guard(lock_);
    return std::exchange(turns_, {});
  }

 private:
  std::mutex lock_;
  std::vector<Message> messages_;
  int failing_broken = 0;
  int failed_ = 0;
  std::vector<std::uint32_t> turns_;
};

// The worker's scanner, passed through; a test's own scanner changes what
// it needs.
class PassingScanner : public IEngineScanner {
 public:
  explicit PassingScanner(IEngineScanner& inner) : inner_(inner) {}
  std::int32_t AddRef() override { return 1; }
  std::int32_t Release() override { return 1; }
  std::int32_t CheckEngine() override { return inner_.CheckEngine(); }
  std::int32_t ProcessObject(int fd, const wchar_t* name, CLSCAN::CObjectContext& context) override {
    return inner_.ProcessObject(fd, name, context);
  }
  std::int32_t RefreshStatistics(CLTASK::CProcessingStatistic& statistics) override {
    return inner_.RefreshStatistics(statistics);
  }
  std::int32_t TakeTrustedLists(const CLTASK::CTrustedZoneHolder* trusted) override {
    return inner_.TakeTrustedLists(trusted);
  }

 private:
  IEngineScanner& inner_;
};

// The worker's scanner, whose scans throw while `fail` is set.
class FailingScanner : public PassingScanner {
 public:
  using PassingScanner::PassingScanner;
  std::int32_t ProcessObject(int fd, const wchar_t* name, CLSCAN::CObjectContext& context) override {
    if (fail) throw std::runtime_error("the engine failed");
    return PassingScanner::ProcessObject(fd, name, context);
  }
  std::atomic<bool> fail{true};
};

std::vector<std::uint16_t> Units(const std::string& text) {
  const std::u16string u = platform::text::ToUtf16(platform::text::FromUtf8(text));
  return std::vector<std::uint16_t>(u.begin(), u.end());
}

constexpr char kSuspectMarker[] = "norva-script-suspect-marker";

ScriptRequestInfo Request(const std::wstring& url, std::vector<std::uint16_t> script) {
  ScriptRequestInfo r;
  r.processName = L"/usr/bin/scripthost";
  r.processId = 0;
  r.userName = L"alice";
  r.computerName = L"files1";
  r.url = url;
  r.script = std::move(script);
  return r;
}

class ScrchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NORVA_RPC_DIR", dir_.str().c_str(), 1);
    bases_.emplace(dir_.path() / "Bases");
    // A heuristic finding: suspicious, not infected.
    bases_->AddBodySignature("suspect", "Heuristics.Norva.Suspect", kSuspectMarker);
    platform::engine::StartRecord record;
    record.bases_folder = bases_->folder();
    ASSERT_EQ(service_.Start(record), 0);
    platform::engine::Scanner scanner;
    ASSERT_EQ(service_.GetScanner(scanner), 0);
    scanner_ = Tarsk::WP::EngineScanner::Create(scanner);
    MakeParameters(CLTASK::ACT_INFACT_DELETE);
  }
  void TearDown() override {
    if (task_) {
      task_->Stop(1);
      task_->Release();
    }
    scanner_.reset();
  }

  // One script rule whose detections get `action` first.
  void MakeParameters(std::uint32_t action, std::uint32_t process = 1) {
    parameters_ = std::make_unique<CLSCRTASK::CSCRProtectionTask>();
    auto rule = std::make_unique<CLTASK::CObjectToScan>();
    rule->process = process;
    rule->object_type = CLTASK::NORVA_OT_SCRIPT;
    auto type = std::make_unique<CLTASK::CActionOnDetectType>();
    type->certainties.Push(std::make_unique<CLTASK::CActionOnDetectCertainty>(
        CLTASK::CActionOnDetectCertainty{CLTASK::CC_DS_ANY, action, CLTASK::ACT_INFACT_REPONLY}));
    rule->options.actions.Push(std::move(type));
    parameters_->objects.Push(std::move(rule));
    parameters_->trusted = std::make_unique<CLTASK::CTrustedZoneHolder>();
    parameters_->trusted->zone = std::make_unique<CLTASK::CTrustedZoneObjectsContainer>();
    auto trusted = std::make_unique<CLTASK::CTrustedZoneObject>();
    trusted->masks.Append(L"https://intranet/*");
    parameters_->trusted->zone->Push(std::move(trusted));
    mission_ = {parameters_.get(), scanner_.get(), &events_, nullptr, nullptr};
  }

  std::int32_t Start() {
    if (!task_) {
      task_ = new CScrchTask;
      task_->AddRef();
    }
    return task_->Start(&mission_, 0, nullptr, 0);
  }

  std::vector<std::uint16_t> Infected() { return Units("var a = 1; // " + bases_->body_sample() + "\n"); }

  platform::testing::TempDir dir_{"scrch"};
  std::optional<platform::engine::testing::TestBases> bases_;
  platform::engine::Service service_;
  component::framework::RefPtr<Tarsk::WP::EngineScanner> scanner_;
  std::unique_ptr<CLSCRTASK::CSCRProtectionTask> parameters_;
  Events events_;
  ADTASK::CTaskMission mission_;
  CScrchTask* task_ = nullptr;
};

TEST_F(ScrchTest, ScriptsGetTheirVerdictsMessagesAndCounts) {
  StandInDispatcher dispatcher;
  ASSERT_EQ(dispatcher.status(), 0);
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(dispatcher.checkers(), 1u);
  EXPECT_EQ(dispatcher.resets(), 1) << "a start makes the dispatcher forget its verdicts";

  std::vector<std::uint16_t> broken = Units("var clean = 2;");
  broken.insert(broken.begin() + 3, 0xD800);  // an unpaired surrogate
  broken.push_back(0xDC00);
  // 2 MiB of script: a large request that arrives over many reads and is
  // checked whole. (Larger ones, up to the 8 MiB that go in a request, take
  // the same path; on two busy processors their copies through the socket
  // can outlast the transport's 10-second frame time.)
  const std::vector<std::uint16_t> huge(1u << 20, u'x');

  struct Case {
    const char* name;
    ScriptRequestInfo request;
    std::int32_t verdict;
    std::optional<std::uint32_t> message;  // none: no message at all
  };
  const Case cases[] = {
      {"carries a signature", Request(L"file:///srv/a.js", Infected()), Tarsk::Rpc::kScriptDeny,
       CLEVENTS::kScriptDenied},
      {"clean", Request(L"file:///srv/b.js", Units("var x = 1;")), Tarsk::Rpc::kScriptAllow, CLEVENTS::kScriptAllowed},
      {"no text", Request(L"file:///srv/c.js", {}), Tarsk::Rpc::kScriptAllow, std::nullopt},
      {"trusted address, even with a signature", Request(L"https://intranet/x.js", Infected()),
       Tarsk::Rpc::kScriptAllow, std::nullopt},
      {"invalid UTF-16", Request(L"file:///srv/d.js", broken), Tarsk::Rpc::kScriptAllow, CLEVENTS::kScriptAllowed},
      {"huge", Request(L"file:///srv/e.js", huge), Tarsk::Rpc::kScriptAllow, CLEVENTS::kScriptAllowed},
      {"suspicious", Request(L"file:///srv/f.js", Units(std::string("var s; // ") + kSuspectMarker)),
       Tarsk::Rpc::kScriptDeny, CLEVENTS::kScriptDenied},
      {"the same signature again", Request(L"file:///srv/g.js", Infected()), Tarsk::Rpc::kScriptDeny,
       CLEVENTS::kScriptDenied},
  };
  std::uint32_t denied = 0, allowed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = dispatcher.Check(c.request);
    EXPECT_EQ(answer.hr, hr::kOk);
    EXPECT_EQ(answer.value, c.verdict);
    const std::vector<Message> messages = events_.Take();
    if (!c.message) {
      EXPECT_TRUE(messages.empty());
      continue;
    }
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].code, *c.message);
    EXPECT_EQ(messages[0].value, 0x5004u);
    EXPECT_EQ(messages[0].object, c.request.url);
    EXPECT_EQ(messages[0].type, static_cast<std::uint32_t>(CLTASK::NORVA_OT_SCRIPT));
    (*c.message == CLEVENTS::kScriptDenied ? denied : allowed)++;
  }

  CSCRCHStatistic statistics;
  ASSERT_EQ(task_->GetStatistic(&statistics), 0);
  EXPECT_EQ(statistics.denied.load(), denied);
  EXPECT_EQ(statistics.allowed.load(), allowed);
  // Every counter counts what its name says: each script checked once, a
  // threat once by its name (the trusted address and the empty text are not
  // checked at all).
  namespace c = CLTASK::counter;
  const struct {
    int counter;
    const char* name;
    std::uint32_t expected;
  } kCounters[] = {
      {c::kProcessed, "processed", 6},
      {c::kNotProcessed, "not processed", 0},
      {c::kErrors, "errors", 0},
      {c::kInfected, "infected", 2},
      {c::kSuspicious, "suspicious", 1},
      {c::kThreats, "threats", 2},
  };
  for (const auto& k : kCounters) EXPECT_EQ(statistics.counters[k.counter], k.expected) << k.name;
}

TEST_F(ScrchTest, ActionsOnADetectionDecideTheVerdict) {
  struct Case {
    const char* name;
    std::uint32_t action;
    std::uint32_t process;
    std::int32_t verdict;
    std::optional<std::uint32_t> message;
  };
  const Case cases[] = {
      {"delete", CLTASK::ACT_INFACT_DELETE, 1, Tarsk::Rpc::kScriptDeny, CLEVENTS::kScriptDenied},
      {"report only denies too", CLTASK::ACT_INFACT_REPONLY, 1, Tarsk::Rpc::kScriptDeny, CLEVENTS::kScriptDenied},
      {"skip allows", CLTASK::ACT_INFACT_SKIP, 1, Tarsk::Rpc::kScriptAllow, CLEVENTS::kScriptAllowed},
      {"a rule that is off checks nothing", CLTASK::ACT_INFACT_DELETE, 0, Tarsk::Rpc::kScriptAllow, std::nullopt},
  };
  StandInDispatcher dispatcher;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeParameters(c.action, c.process);
    ASSERT_EQ(Start(), 0);
    const auto answer = dispatcher.Check(Request(L"file:///srv/a.js", Infected()));
    EXPECT_EQ(answer.value, c.verdict);
    const std::vector<Message> messages = events_.Take();
    EXPECT_EQ(messages.empty() ? std::optional<std::uint32_t>() : messages[0].code, c.message);
    ASSERT_EQ(task_->Stop(1), 0);
    events_.Take();
  }
}

TEST_F(ScrchTest, StartIsRefusedWithoutUsableParameters) {
  StandInDispatcher dispatcher;
  parameters_->objects.RemoveAll();
  EXPECT_EQ(Start(), ADTASK::SCAN_ERR_TASK_EMPTY) << "no rule";
  CLODSTASK::CODSProtectionTask other;
  other.objects.Push(std::make_unique<CLTASK::CObjectToScan>());
  mission_.task = &other;
  EXPECT_EQ(Start(), ADTASK::SCAN_ERR_TASK_EMPTY) << "a record of another kind";
  EXPECT_EQ(task_->GetState(), ADTASK::kStateReady);
  EXPECT_EQ(dispatcher.checkers(), 0u);
}

// A check that fails is no verdict: the script is answered as not checked
// (its host then blocks it unless told to run unchecked scripts), with no
// message of a scan, and the checker goes on judging the next scripts.
TEST_F(ScrchTest, AScriptWhoseCheckFailsIsAnsweredAsNotChecked) {
  FailingScanner failing(*scanner_);
  mission_.scanner = &failing;
  StandInDispatcher dispatcher;
  ASSERT_EQ(Start(), 0);
  for (const auto& script : {Units("var clean = 1;"), Infected()}) {
    const auto answer = dispatcher.Check(Request(L"file:///srv/a.js", script));
    EXPECT_EQ(answer.hr, Tarsk::Rpc::kScriptNotChecked);
    EXPECT_EQ(answer.value, Tarsk::Rpc::kScriptAllow);
  }
  EXPECT_TRUE(events_.Take().empty());
  failing.fail = false;
  const auto answer = dispatcher.Check(Request(L"file:///srv/a.js", Infected()));
  EXPECT_EQ(answer.hr, hr::kOk);
  EXPECT_EQ(answer.value, Tarsk::Rpc::kScriptDeny);
  // The task holds the scanner: it goes first.
  task_->Stop(1);
  task_->Release();
  task_ = nullptr;
}

// The worker's scanner, noting what the checker has built when it hands the
// engine a script: the size of the file it reads, and the heap the process
// holds then.
class MeasuringScanner : public PassingScanner {
 public:
  using PassingScanner::PassingScanner;
  std::int32_t ProcessObject(int fd, const wchar_t* name, CLSCAN::CObjectContext& context) override {
    struct stat st {};
    file_size = ::fstat(fd, &st) == 0 ? st.st_size : -1;
    heap = HeapInUse();
    return PassingScanner::ProcessObject(fd, name, context);
  }
  static std::int64_t HeapInUse() {
    const struct mallinfo2 m = ::mallinfo2();
    return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
  }
  std::int64_t file_size = -1;
  std::int64_t heap = 0;
};

// A script too large for a request comes as a sealed memory file of its
// units, and what the checker builds for it is the memory file of its UTF-8
// text the engine reads, written piece by piece: when the engine gets it,
// the file holds exactly what the dispatcher charges for the check
// (Tarsk::Rpc::ScriptUtf8Bytes) and the heap holds no copy of the text
// beside it. 4 MiB of characters from U+0800 (12 MiB of text), with a
// signature across the first pieces' boundary, which is still found.
TEST_F(ScrchTest, AScriptByDescriptorBuildsOnlyTheTextItIsChargedFor) {
  MeasuringScanner measuring(*scanner_);
  mission_.scanner = &measuring;
  StandInDispatcher dispatcher;
  ASSERT_EQ(Start(), 0);
  const std::vector<std::uint16_t> sample = Units(bases_->body_sample());
  std::vector<std::uint16_t> units(Tarsk::Rpc::kScriptUtf8Piece / 3 - 5, 0x4E2D);  // 3 bytes each
  units.insert(units.end(), sample.begin(), sample.end());
  units.resize(4u << 20, 0x4E2D);
  const std::string_view bytes(reinterpret_cast<const char*>(units.data()), units.size() * sizeof(std::uint16_t));
  const platform::UniqueFd file = platform::io::CreateSealedMemory("script", bytes);
  ASSERT_TRUE(file);
  const std::int64_t heap_before = MeasuringScanner::HeapInUse();
  const auto answer = dispatcher.CheckDescriptor(Request(L"file:///srv/large.js", {}), file.get(),
                                                 static_cast<std::uint32_t>(bytes.size()));
  EXPECT_EQ(answer.hr, hr::kOk);
  EXPECT_EQ(answer.value, Tarsk::Rpc::kScriptDeny);
  EXPECT_EQ(measuring.file_size, static_cast<std::int64_t>(Tarsk::Rpc::ScriptUtf8Bytes(units)));
  EXPECT_GT(measuring.file_size, static_cast<std::int64_t>(bytes.size())) << "the text outgrows its units";
  // The sanitizer's allocator keeps its own books.
  if (!platform::testing::kAddressSanitizer) {
    EXPECT_LT(measuring.heap - heap_before, 1ll << 20) << "the checker held the text on its heap as well";
  }
  task_->Stop(1);
  task_->Release();
  task_ = nullptr;
}

// Started while no dispatcher runs (its unit restarting, or started before
// it): the start fails, the state stays as it was and nothing is told; once
// a dispatcher runs the task starts. A dispatcher lost later leaves the task
// running, told that it is not registered: new rules meanwhile find no cache
// to reset, and the task takes them.
TEST_F(ScrchTest, AStartWithoutDispatcherFailsAndALostOneIsToldUntilItIsBack) {
  using T = std::vector<std::uint32_t>;
  EXPECT_EQ(Start(), 20);
  EXPECT_EQ(task_->GetState(), ADTASK::kStateReady);
  EXPECT_EQ(events_.TakeTurns(), T{});

  auto dispatcher = std::make_unique<StandInDispatcher>();
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(dispatcher->checkers(), 1u);
  EXPECT_EQ(events_.TakeTurns(), T{CLEVENTS::kTaskRunning});
  dispatcher.reset();
  ASSERT_TRUE(platform::testing::Eventually([&] { return events_.TakeTurns() == T{CLEVENTS::kDriverConnectionBroken}; },
                                            std::chrono::seconds(30)));
  EXPECT_EQ(task_->Restart(&mission_), 0);

  dispatcher = std::make_unique<StandInDispatcher>();
  ASSERT_EQ(dispatcher->status(), 0);
  ASSERT_TRUE(platform::testing::Eventually([&] { return dispatcher->checkers() == 1; }, std::chrono::seconds(30)))
      << "the checker did not register with the dispatcher that came";
  EXPECT_TRUE(platform::testing::Eventually([&] { return events_.TakeTurns() == T{CLEVENTS::kTaskRunning}; },
                                            std::chrono::seconds(30)));
  EXPECT_EQ(dispatcher->Check(Request(L"file:///srv/a.js", Infected())).value, Tarsk::Rpc::kScriptDeny);
  ASSERT_EQ(task_->Stop(1), 0);
  EXPECT_EQ(dispatcher->checkers(), 0u);
}

// A script host's check that reaches the checker the moment it registers
// finds it ready and checking, and never a failure that would make the
// dispatcher drop it.
TEST_F(ScrchTest, TheCheckerRegistersOnlyOnceItChecks) {
  StandInDispatcher dispatcher;
  dispatcher.probe_on_advise = true;
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(dispatcher.first_probe.hr, hr::kOk);
  EXPECT_EQ(dispatcher.first_probe.value, -1);
  EXPECT_EQ(task_->GetState(), ADTASK::kStateRunning);
  EXPECT_EQ(dispatcher.Check(Request(L"file:///srv/a.js", Infected())).value, Tarsk::Rpc::kScriptDeny);
  // Stopped, it answers that it does not check, which is no failure.
  CSCSink sink(*task_);
  ASSERT_EQ(task_->Stop(1), 0);
  std::int16_t ready = -1;
  EXPECT_EQ(sink.IsReady(ready), hr::kFalse);
  EXPECT_EQ(ready, 0);
}

// The dispatcher ends and starts again (a restart, or a crash and the
// unit's restart): the running checker registers with the new one, which
// then has its scripts checked again.
TEST_F(ScrchTest, ADispatcherThatStartsAgainGetsTheRunningCheckerBack) {
  auto dispatcher = std::make_unique<StandInDispatcher>();
  ASSERT_EQ(Start(), 0);
  ASSERT_EQ(dispatcher->checkers(), 1u);
  dispatcher.reset();
  dispatcher = std::make_unique<StandInDispatcher>();
  ASSERT_EQ(dispatcher->status(), 0);
  ASSERT_TRUE(platform::testing::Eventually([&] { return dispatcher->checkers() == 1; }, std::chrono::seconds(30)))
      << "the checker did not register with the new dispatcher";
  EXPECT_EQ(dispatcher->Check(Request(L"file:///srv/a.js", Infected())).value, Tarsk::Rpc::kScriptDeny);
  EXPECT_EQ(task_->GetState(), ADTASK::kStateRunning);
  // Repeated registrations keep one record, and the stop leaves it.
  ASSERT_EQ(task_->Stop(1), 0);
  EXPECT_EQ(dispatcher->checkers(), 0u);
}

// A message the host cannot take while the dispatcher is away costs the
// watch nothing: the checker is back with the dispatcher all the same.
TEST_F(ScrchTest, AMessageThatFailsLeavesTheRegistrationWatchGoing) {
  events_.FailBroken(1);
  auto dispatcher = std::make_unique<StandInDispatcher>();
  ASSERT_EQ(Start(), 0);
  ASSERT_EQ(dispatcher->checkers(), 1u);
  dispatcher.reset();
  ASSERT_TRUE(platform::testing::Eventually([&] { return events_.failed() == 1; }, std::chrono::seconds(30)))
      << "the task did not notice that the dispatcher went";
  dispatcher = std::make_unique<StandInDispatcher>();
  ASSERT_EQ(dispatcher->status(), 0);
  ASSERT_TRUE(platform::testing::Eventually([&] { return dispatcher->checkers() == 1; }, std::chrono::seconds(30)))
      << "the checker did not register with the new dispatcher";
  EXPECT_EQ(task_->GetState(), ADTASK::kStateRunning);
  ASSERT_EQ(task_->Stop(1), 0);
}

TEST_F(ScrchTest, PauseRestartStopAndStartAgain) {
  StandInDispatcher dispatcher;
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(dispatcher.IsReady().hr, hr::kOk);
  EXPECT_EQ(dispatcher.IsReady().value, -1);

  ASSERT_EQ(task_->Pause(1), 0);
  EXPECT_EQ(dispatcher.IsReady().hr, hr::kFalse);
  EXPECT_EQ(dispatcher.IsReady().value, 0);
  EXPECT_EQ(task_->GetState(), ADTASK::kStateRunning);
  EXPECT_EQ(dispatcher.Check(Request(L"file:///srv/a.js", Infected())).value, Tarsk::Rpc::kScriptDeny)
      << "a script that comes while paused is still checked";
  ASSERT_EQ(task_->Resume(1), 0);
  EXPECT_EQ(dispatcher.IsReady().value, -1);

  // New rules: detections are skipped from now on, and the dispatcher
  // forgets what it cached.
  MakeParameters(CLTASK::ACT_INFACT_SKIP);
  ASSERT_EQ(task_->Restart(&mission_), 0);
  EXPECT_EQ(dispatcher.resets(), 2);
  EXPECT_EQ(dispatcher.Check(Request(L"file:///srv/a.js", Infected())).value, Tarsk::Rpc::kScriptAllow);

  const std::uint32_t first = dispatcher.last_cookie();
  ASSERT_EQ(task_->Stop(1), 0);
  EXPECT_EQ(task_->GetState(), ADTASK::kStateStopped);
  EXPECT_EQ(dispatcher.checkers(), 0u) << "the stop leaves the dispatcher";
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(dispatcher.checkers(), 1u);
  EXPECT_NE(dispatcher.last_cookie(), first);
}

// A checker's endpoint is a socket file in the run-time folder, so its name
// must fit the longest name that folder is given room for: with the largest
// pid Linux gives, through more checkers than there are serials. Serials come
// round again, but never to a checker that still lives; with every serial
// held a new checker has no name and does not serve, and the first serial
// given back is the next one taken.
TEST(ScrchSinkNames, FitTheRunTimeFolderAndNoTwoLiveCheckersShareOne) {
  platform::testing::TempDir dir("scrch-names");
  ::setenv("NORVA_RPC_DIR", dir.str().c_str(), 1);
  auto* task = new CScrchTask;
  task->AddRef();
  const std::wstring ours = Tarsk::Rpc::kScriptCheckerEndpointPrefix + std::to_wstring(::getpid()) + L":";
  const std::wstring largest =
      Tarsk::Rpc::kScriptCheckerEndpointPrefix + std::to_wstring(platform::rpc::kLargestPid) + L":";
  // The name a checker would have in a process of the largest pid.
  const auto at_largest_pid = [&](const std::wstring& endpoint) {
    EXPECT_EQ(endpoint.rfind(ours, 0), 0u) << platform::text::ToUtf8(endpoint);
    return largest + endpoint.substr(std::min(ours.size(), endpoint.size()));
  };

  auto kept = std::make_unique<CSCSink>(*task);
  std::size_t longest = 0;
  for (std::uint32_t i = 0; i < 2 * Tarsk::Rpc::kMaxScriptCheckerSerial + 2; ++i) {
    const CSCSink sink(*task);
    ASSERT_NE(sink.endpoint(), kept->endpoint()) << "checker " << i << " took the name of a live one";
    longest = std::max(longest, at_largest_pid(sink.endpoint()).size());
  }
  EXPECT_LE(longest, platform::rpc::kLongestFolderEndpointName);

  std::vector<std::unique_ptr<CSCSink>> live;
  std::set<std::wstring> names{kept->endpoint()};
  while (live.size() + 1 < Tarsk::Rpc::kMaxScriptCheckerSerial) {
    live.push_back(std::make_unique<CSCSink>(*task));
    ASSERT_TRUE(names.insert(live.back()->endpoint()).second) << platform::text::ToUtf8(live.back()->endpoint());
  }
  {
    CSCSink none(*task);
    EXPECT_EQ(none.endpoint(), L"");
    EXPECT_NE(none.Serve(), 0);
  }
  const std::wstring freed = live[live.size() / 2]->endpoint();
  live.erase(live.begin() + static_cast<std::ptrdiff_t>(live.size() / 2));
  EXPECT_EQ(CSCSink(*task).endpoint(), freed);

  live.clear();
  kept.reset();
  task->Release();
}

TEST(ScrchLibrary, TheLibraryHandsOutItsTask) {
  const auto library = component::framework::ComponentLibrary::Load(NORVASCM_MODULE);
  ADTASK::IScanTask* task = nullptr;
  ASSERT_EQ(library->QueryTaskInterface(&task), 0);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->GetState(), ADTASK::kStateReady);
  task->Release();
}

}  // namespace
