// The on-access task without interception: what it refuses to be created
// from, what it answers before its component runs, how a reload it cannot
// use is reported, the relay of the engine's news to the component, and its
// statistics over the runs of a stand-in scan of the active threats (the
// component framework's test component installed as norvartp.so).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "enginemessages.h"
#include "platform/testing/temp_dir.h"
#include "norvartp/oas.h"
#include "platform/engine/testing.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/events/task_events.h"
#include "tarsk/settings/archive.h"
#include "tarsk/settings/task_settings_ser.h"
#include "wp/errors.h"
#include "wp/onaccesstask.h"

namespace Tarsk::WP {
namespace {

namespace fs = std::filesystem;
namespace qs = Quenta::Serialization;
namespace S = Tarsk::Settings;

const Uuid kId{40, 97, 0, {1, 2, 3, 4, 5, 6, 7, 8}};

std::shared_ptr<qs::IContainer> SettingsContainer(const S::OasSettings& settings) {
  auto container = qs::StlDTree::CreateContainer();
  S::SaveFull(settings, *container);
  return container;
}

// The context as the main service sends it.
ContainerPtr ContextContainer(const BL::OasTaskContext& context) {
  return qs::StlDTree::CreateContainer(BL::WriteOasTaskContext(context));
}

// A context record of a major version this worker does not know.
std::shared_ptr<qs::IContainer> FutureContext() {
  auto container = qs::StlDTree::CreateContainer();
  qs::WriteVersion(*container, qs::kVersionTag, 5, 0);
  return container;
}

// One folder watched, with the given first action on infected objects.
S::OasSettings FolderSettings(std::int32_t firstAction = 4) {
  S::OasSettings settings;
  S::OasSettings::ScanArea area;
  area.AreaType = 3;
  area.AreaName = L"/srv/share";
  area.ScanSettings.InfectedFirstAction.ActionType = firstAction;
  settings.ScanScope.value.push_back(area);
  return settings;
}

class Recorder : public Task::Observer {
 public:
  void SetQosProfile(const EventQoS& q) override { quality = q; }
  void OnTaskCompleted() override {}
  void OnTaskFailed() override {}
  bool OnTaskEvent(Events::EventPtr event) override {
    std::lock_guard guard(lock);
    events.push_back(event);
    return true;
  }
  bool OnMandatoryTaskEvent(Events::EventPtr) override { return true; }
  void NotifyPending() override {}
  void OnSendRestoreContext(const Uuid&, const std::vector<std::uint8_t>&) override {}

  std::mutex lock;
  std::vector<Events::EventPtr> events;
  EventQoS quality{0, EventQoS::kQueueAnyway};
};

class OnAccessTaskTest : public ::testing::Test {
 protected:
  TaskStartArgs Args(ContainerPtr settings, ContainerPtr context = nullptr) {
    TaskStartArgs args;
    args.runtimeTaskId = kId;
    args.taskType = 4097;
    args.settings = std::move(settings);
    args.context = std::move(context);
    return args;
  }
  std::unique_ptr<OnAccessTask> Task() {
    return std::make_unique<OnAccessTask>(Args(SettingsContainer(FolderSettings())), services_);
  }

  platform::testing::TempDir dir_{"onaccess"};
  platform::engine::testing::DataFolder data_{dir_.path() / "data"};  // the engine's temporary folders
  platform::engine::testing::TestBases bases_{dir_.path() / "Bases"};
  EngineManager engines_{platform::text::FromUtf8(bases_.folder().string()), L"", L""};
  OnAccessTaskServices services_{&engines_, nullptr, nullptr, L"root"};
};

TEST_F(OnAccessTaskTest, SettingsAndContextsItCannotUseRefuseTheTask) {
  auto versioned = SettingsContainer(FolderSettings());
  qs::WriteVersion(*versioned, qs::kVersionTag, 9, 0);
  S::OasSettings unknownMode = FolderSettings();
  unknownMode.ScanByAccessType = 77;
  S::OasSettings unknownAction = FolderSettings(99);
  auto wrongType = qs::StlDTree::CreateContainer();
  qs::WriteVersion(*wrongType, qs::kVersionTag, 1, 0);
  wrongType->Write(qs::Tag{1, L"ScanByAccessType"}, std::wstring(L"on open"));
  auto context = FutureContext();

  struct Case {
    const char* name;
    TaskStartArgs args;
    std::uint32_t code;
  } cases[] = {
      {"settings of another major version", Args(versioned), 3},
      {"settings of the wrong types", Args(wrongType), 1},
      {"an access type the component has no counterpart of", Args(SettingsContainer(unknownMode)), 2},
      {"an action the component has no counterpart of", Args(SettingsContainer(unknownAction)), 2},
      {"a context of another major version", Args(SettingsContainer(FolderSettings()), context), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      OnAccessTask task(c.args, services_);
      ADD_FAILURE() << "created";
    } catch (const SettingsError& e) {
      EXPECT_EQ(e.code(), c.code) << e.GetFullDescription();
    }
  }
  // Without a context the task has no trusted zone; it is still created.
  EXPECT_NO_THROW(OnAccessTask(Args(SettingsContainer(FolderSettings())), services_));
  // The service's context with a trusted zone is taken.
  BL::OasTaskContext trusted;
  trusted.TrustedProcessesEnabled = true;
  S::TrustedZoneSettings::TrustedProcess process;
  process.ExecutePath = L"/usr/bin";
  process.ExecuteModule = L"rsync";
  process.IsTrustedProcess = true;
  trusted.TrustedProcesses.push_back(process);
  S::TrustedZoneSettings::ExclusionRule rule;
  rule.Enabled = true;
  rule.ApplyForFileMonitor = true;
  trusted.ExclusionRules.push_back(rule);
  EXPECT_NO_THROW(OnAccessTask(Args(SettingsContainer(FolderSettings()), ContextContainer(trusted)), services_));
}

TEST_F(OnAccessTaskTest, BeforeItsComponentRunsEveryOperationAnswersThree) {
  auto task = Task();
  Recorder observer;
  task->SetObserver(&observer);
  EXPECT_EQ(observer.quality, (EventQoS{1, EventQoS::kRefuse}));
  struct Case {
    const char* text;
    const char* place;  // the source and line of the error
    std::function<void()> call;
  } cases[] = {
      {"error stopping OAS", "wp\\onaccesstask2(173)", [&] { task->Stop(); }},
      {"error suspending OAS", "wp\\onaccesstask2(201)", [&] { task->Suspend(); }},
      {"error resuming OAS", "wp\\onaccesstask2(229)", [&] { task->Resume(); }},
      {"error querying OAS statistics", "wp\\onaccesstask2(511)", [&] { task->GetStatistics(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const ScanToolError& e) {
      EXPECT_EQ(e.code(), 3u);
      EXPECT_NE(e.GetFullDescription().find(c.text), std::string::npos) << e.GetFullDescription();
      EXPECT_NE(e.GetFullDescription().find(c.place), std::string::npos) << e.GetFullDescription();
    }
  }
  std::vector<std::uint8_t> restore;
  try {
    task->GetRestoreContext(restore);
    ADD_FAILURE() << "a restore context";
  } catch (const WorkingProcessError& e) {
    EXPECT_NE(e.GetFullDescription().find("wp\\onaccesstask2(577)"), std::string::npos) << e.GetFullDescription();
  }
}

TEST_F(OnAccessTaskTest, AReloadItCannotUseIsReportedAndChangesNothing) {
  auto task = Task();
  Recorder observer;
  task->SetObserver(&observer);
  auto badSettings = SettingsContainer(FolderSettings(99));
  auto badContext = FutureContext();
  EXPECT_NO_THROW(task->ReloadParams(*badSettings));
  EXPECT_NO_THROW(task->ReloadContext(*badContext));
  ASSERT_EQ(observer.events.size(), 2u);
  for (const auto& event : observer.events) {
    const auto* error = dynamic_cast<const Events::TaskInternalErrorEvent*>(event.get());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, 11u);
    EXPECT_EQ(error->runtimeTaskId, kId);
  }
  // Good settings reach the component, which was never started: its answer 3.
  try {
    task->ReloadParams(*SettingsContainer(FolderSettings()));
    ADD_FAILURE() << "the component's refusal was not raised";
  } catch (const ScanToolError& e) {
    EXPECT_EQ(e.code(), 3u);
    EXPECT_NE(e.GetFullDescription().find("error reloading OAS"), std::string::npos);
  }
}

TEST_F(OnAccessTaskTest, AnInfectedAccessBecomesAnEventOnlyWithItsPartiesWanted) {
  const CLEVENTS::CAccessingParty both{L"fileserver", L"alice"};
  const CLEVENTS::CAccessingParty userOnly{nullptr, L"bob"};
  struct Case {
    const char* name;
    const CLEVENTS::CAccessingParty* party;
    bool wanted;
    bool event;
    std::wstring host, user;
  } cases[] = {
      {"both texts", &both, true, true, L"fileserver", L"alice"},
      {"one text missing", &userOnly, true, true, L"", L"bob"},
      {"parties not wanted", &both, false, false, L"", L""},
      {"no party reported", nullptr, true, false, L"", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CLEVENTS::CTaskMessage message;
    message.code = CLEVENTS::kInfectedObjectAccessed;
    message.accessing = c.party;
    const Events::EventPtr event = InfectedAccessEvent(kId, message, c.wanted);
    ASSERT_EQ(event != nullptr, c.event);
    if (!event) continue;
    const auto* access = dynamic_cast<const Events::InfectedAccessDetectedEvent*>(event.get());
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(access->GetType(), 8218);
    EXPECT_EQ(access->runtimeTaskId, kId);
    EXPECT_EQ(access->GetHostName(), c.host);
    EXPECT_EQ(access->GetUserName(), c.user);
  }
}

// The component's export as the relay calls it.
std::mutex g_lock;
std::vector<std::pair<std::uint32_t, std::uint32_t>> g_messages;
void RecordMessage(std::uint32_t message_class, std::uint32_t id) {
  std::lock_guard guard(g_lock);
  g_messages.emplace_back(message_class, id);
}
std::vector<std::pair<std::uint32_t, std::uint32_t>> TakeMessages() {
  std::lock_guard guard(g_lock);
  return std::exchange(g_messages, {});
}

TEST_F(OnAccessTaskTest, EngineNewsReachTheComponentWhileAnyTaskIsAttached) {
  engines_.GetService(nullptr);
  EngineMessageRelay& relay = EngineMessageRelay::Instance();
  using Messages = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  const auto reloaded = Messages{{NORVARTP::message::kEngineClass, NORVARTP::message::kBasesLoaded}};

  TakeMessages();  // what the reloads of earlier tests sent to the export
  relay.Attach(engines_, RecordMessage);
  relay.Attach(engines_, RecordMessage);  // a second task of the same worker
  engines_.ScheduleReload().wait();
  EXPECT_EQ(TakeMessages(), reloaded);
  relay.NotifySettingsChanged();
  EXPECT_EQ(TakeMessages(), (Messages{{NORVARTP::message::kEngineClass, NORVARTP::message::kSettingsChanged}}));

  relay.Detach(engines_);  // one task is left
  engines_.ScheduleReload().wait();
  EXPECT_EQ(TakeMessages(), reloaded);
  relay.Detach(engines_);
  engines_.ScheduleReload().wait();
  EXPECT_TRUE(TakeMessages().empty()) << "the relay stayed the reload target without tasks";
  relay.Detach(engines_);  // one too many: nothing happens
}

TEST_F(OnAccessTaskTest, ATaskThatScansActiveThreatsHearsEveryBasesReloadUntilItEnds) {
  engines_.GetService(nullptr);
  BL::OasTaskContext context;
  auto handedOver = qs::StlDTree::CreateContainer(BL::WriteOasTaskContext(context, true));
  auto task = std::make_unique<OnAccessTask>(Args(SettingsContainer(FolderSettings()), handedOver), services_);
  Recorder observer;
  task->SetObserver(&observer);
  // The component never started: a reload starts no scan, and the task's
  // statistics are still the component's refusal alone.
  engines_.ScheduleReload().wait();
  EXPECT_THROW(task->GetStatistics(), ScanToolError);
  TakeMessages();  // what an earlier component export heard meanwhile
  task.reset();
  engines_.ScheduleReload().wait();  // the task is gone: nobody is called
  EXPECT_TRUE(TakeMessages().empty()) << "the relay stayed the reload target";
  // A context without the switch: no scan, and nothing registered.
  auto plain =
      std::make_unique<OnAccessTask>(Args(SettingsContainer(FolderSettings()), ContextContainer(context)), services_);
  engines_.ScheduleReload().wait();
  EXPECT_TRUE(TakeMessages().empty());
}

// A scan of the active threats whose runs the test drives. Each Start
// begins a run that counts from nothing and has no statistics until the
// test gives it figures; the test can also make its statistics call fail
// and its next start fail before or after the run begins.
class StandInScan final : public ActiveThreatsScan {
 public:
  enum class StartFailure { kNone, kBeforeTheRun, kAfterTheRunBegan };
  struct Script {
    std::mutex lock;
    std::uint64_t begun = 0;
    std::optional<std::vector<std::uint32_t>> figures;  // none: no statistics
    bool answers = true;
    StartFailure nextStart = StartFailure::kNone;
    int stops = 0;
  };
  explicit StandInScan(std::shared_ptr<Script> runs) : runs_(std::move(runs)) {}

  void SetObserver(ComponentTaskObserver*) override {}
  void Start(EngineManager&, PendingObserver*) override {
    std::lock_guard guard(runs_->lock);
    const StartFailure failure = std::exchange(runs_->nextStart, StartFailure::kNone);
    if (failure == StartFailure::kBeforeTheRun) throw ScanToolError(1L, "standin", 1, "error loading module");
    ++runs_->begun;
    runs_->figures.reset();
    if (failure == StartFailure::kAfterTheRunBegan) throw ScanToolError(5L, "standin", 2, "error starting ODS");
  }
  void Stop() override {
    std::lock_guard guard(runs_->lock);
    ++runs_->stops;
  }
  void Suspend() override {}
  void Resume() override {}
  std::vector<std::uint32_t> GetStatistics() override {
    std::lock_guard guard(runs_->lock);
    if (!runs_->answers || !runs_->figures) throw ScanToolError(3L, "standin", 3, "error querying ODS statistics");
    return *runs_->figures;
  }
  std::uint64_t Runs() const override {
    std::lock_guard guard(runs_->lock);
    return runs_->begun;
  }

 private:
  std::shared_ptr<Script> runs_;
};

// The scan record's 19 counters, each its own multiple of `k` so that a
// counter added to the wrong place shows.
std::vector<std::uint32_t> Figures(std::uint32_t k) {
  std::vector<std::uint32_t> figures(19);
  for (std::uint32_t i = 0; i < 19; ++i) figures[i] = (i + 1) * k;
  return figures;
}

std::vector<std::uint32_t> Sum(std::initializer_list<std::vector<std::uint32_t>> runs) {
  std::vector<std::uint32_t> sum(19);
  for (const auto& run : runs)
    for (std::size_t i = 0; i < 19; ++i) sum[i] += run[i];
  return sum;
}

// The task's record as its 27 counters, counter 1 first.
std::vector<std::uint32_t> Counters(OnAccessTask& task) {
  auto container = qs::StlDTree::CreateContainer();
  task.GetStatistics()->Write(*container);
  std::vector<std::uint32_t> counters(27);
  for (std::uint32_t n = 1; n <= 17; ++n) container->Read(qs::Tag{n, L"n"}, counters[n - 1]);
  const auto component = container->GetContainer(qs::Tag{18, L"18"});
  for (std::uint32_t n = 18; n <= 25; ++n) component->Read(qs::Tag{n - 17, L"n"}, counters[n - 1]);
  container->Read(qs::Tag{19, L"19"}, counters[25]);
  container->Read(qs::Tag{20, L"20"}, counters[26]);
  return counters;
}

class OnAccessStatisticsTest : public OnAccessTaskTest {
 protected:
  void SetUp() override {
    fs::create_directories(plugins_);
    fs::copy_file(NORVA_TEST_COMPONENT, plugins_ / "norvartp.so");
    ::setenv("NORVA_COMPONENT_DIR", plugins_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("NORVA_COMPONENT_DIR"); }

  std::filesystem::path plugins_ = dir_.path() / "plugins";
};

// The component (the test component) counts nothing, so the record is the
// scan's: its counters 1 to 17 in the first 17, its 18 and 19 in 26 and 27,
// summed over its runs. The scan begins a run at the task's start and at
// every bases reload; a read between runs, or one whose statistics call
// fails, must not lose what the runs before counted, and no counter may go
// down while the task lives.
TEST_F(OnAccessStatisticsTest, TheScanOfTheActiveThreatsCountsOverAllItsRuns) {
  auto runs = std::make_shared<StandInScan::Script>();
  BL::OasTaskContext context;
  auto handedOver = qs::StlDTree::CreateContainer(BL::WriteOasTaskContext(context, true));
  OnAccessTask task(Args(SettingsContainer(FolderSettings()), handedOver), services_,
                    [runs](const Uuid&) { return std::make_unique<StandInScan>(runs); });
  Recorder observer;
  task.SetObserver(&observer);
  task.Start();

  auto figures = [&](std::optional<std::vector<std::uint32_t>> f) {
    std::lock_guard guard(runs->lock);
    runs->figures = std::move(f);
  };
  auto answers = [&](bool a) {
    std::lock_guard guard(runs->lock);
    runs->answers = a;
  };
  auto reload = [&](StandInScan::StartFailure failure = StandInScan::StartFailure::kNone) {
    {
      std::lock_guard guard(runs->lock);
      runs->nextStart = failure;
    }
    engines_.ScheduleReload().wait();
  };
  using F = StandInScan::StartFailure;
  const struct Step {
    const char* name;
    std::function<void()> action;
    std::uint64_t runs;  // begun by then
    std::vector<std::uint32_t> expected;
  } steps[] = {
      {"the first run has no statistics yet", [] {}, 1, Sum({})},
      {"the first run counts", [&] { figures(Figures(1)); }, 1, Figures(1)},
      {"and counts on", [&] { figures(Figures(3)); }, 1, Figures(3)},
      {"a reload: the second run has no statistics yet", [&] { reload(); }, 2, Figures(3)},
      {"the second run counts less than the first", [&] { figures(Figures(2)); }, 2, Sum({Figures(3), Figures(2)})},
      {"its statistics call fails", [&] { answers(false); }, 2, Sum({Figures(3), Figures(2)})},
      {"it answers again", [&] { answers(true); }, 2, Sum({Figures(3), Figures(2)})},
      // What the second run counted after the last read is read as the
      // third begins.
      {"a reload after it counted on unread",
       [&] {
         figures(Figures(5));
         reload();
       },
       3, Sum({Figures(3), Figures(5)})},
      {"the third run counts", [&] { figures(Figures(1)); }, 3, Sum({Figures(3), Figures(5), Figures(1)})},
      // A run that failed to answer as the next began counts with what was
      // read of it last.
      {"a reload while its statistics call fails",
       [&] {
         figures(Figures(4));
         answers(false);
         reload();
         answers(true);
       },
       4, Sum({Figures(3), Figures(5), Figures(1)})},
      {"the fourth run counts", [&] { figures(Figures(2)); }, 4, Sum({Figures(3), Figures(5), Figures(1), Figures(2)})},
      // A start that failed before a run began leaves the fourth going: its
      // figures are not carried as well.
      {"a reload whose start fails before its run",
       [&] {
         reload(F::kBeforeTheRun);
         figures(Figures(3));
       },
       4, Sum({Figures(3), Figures(5), Figures(1), Figures(3)})},
      // One that failed after its run began has ended the fourth.
      {"a reload whose start fails after its run began", [&] { reload(F::kAfterTheRunBegan); }, 5,
       Sum({Figures(3), Figures(5), Figures(1), Figures(3)})},
      {"the task stops", [&] { task.Stop(); }, 5, Sum({Figures(3), Figures(5), Figures(1), Figures(3)})},
  };
  std::vector<std::uint32_t> before(27);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.action();
    {
      std::lock_guard guard(runs->lock);
      ASSERT_EQ(runs->begun, step.runs);
    }
    const std::vector<std::uint32_t> counters = Counters(task);
    for (std::size_t i = 0; i < 17; ++i) EXPECT_EQ(counters[i], step.expected[i]) << "counter " << i + 1;
    for (std::size_t i = 17; i < 25; ++i) EXPECT_EQ(counters[i], 0u) << "counter " << i + 1;
    EXPECT_EQ(counters[25], step.expected[17]) << "counter 26";
    EXPECT_EQ(counters[26], step.expected[18]) << "counter 27";
    for (std::size_t i = 0; i < 27; ++i) EXPECT_GE(counters[i], before[i]) << "counter " << i + 1 << " went down";
    before = counters;
  }
  EXPECT_EQ(runs->stops, 1);
}

}  // namespace
}  // namespace Tarsk::WP
