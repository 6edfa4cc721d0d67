// The on-access task without interception: what it refuses to be created
// from, what it answers before its component runs, how a reload it cannot
// use is reported, and the relay of the engine's news to the component.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace Tarsk::WP
