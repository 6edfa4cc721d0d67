// The worker's script-checking task with the script-monitoring component
// (norvascm.so) and a stand-in dispatcher: settings and contexts it refuses,
// the start refused without a dispatcher, a lost dispatcher and its return,
// verdicts as the task's events, the trusted zone taken or not, reloads it
// cannot use, and its statistics record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "platform/engine/testing.h"
#include "platform/testing/eventually.h"
#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "standin_dispatcher.h"
#include "tarsk/events/task_events.h"
#include "tarsk/settings/archive.h"
#include "tarsk/settings/task_settings_ser.h"
#include "wp/errors.h"
#include "wp/scrcheckertask.h"

namespace Tarsk::WP {
namespace {

namespace qs = Quenta::Serialization;
namespace S = Tarsk::Settings;
using norvascm_testing::StandInDispatcher;

const Uuid kId{40, 98, 0, {1, 2, 3, 4, 5, 6, 7, 8}};

ContainerPtr SettingsContainer(const S::SCSettings& settings) {
  auto container = qs::StlDTree::CreateContainer();
  S::SaveFull(settings, *container);
  return container;
}

// The context as the main service sends it: the intranet's scripts excluded.
ContainerPtr IntranetContext() {
  S::SCTaskEnvironmentSettings context;
  S::TrustedZoneSettings::ExclusionRule rule;
  rule.Enabled = true;
  rule.UseObjects = true;
  rule.ApplyForScriptChecker = true;
  rule.Objects.push_back(S::TrustedZoneSettings::ExclusionRule::Object{1, L"https://intranet/*"});
  context.ExclusionRules.push_back(rule);
  auto container = qs::StlDTree::CreateContainer();
  S::SaveEnvironment(context, *container);
  return container;
}

std::shared_ptr<qs::IContainer> Future() {
  auto container = qs::StlDTree::CreateContainer();
  qs::WriteVersion(*container, qs::kVersionTag, 9, 0);
  return container;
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
  void OnProtectionInterrupted(bool interrupted) override {
    std::lock_guard guard(lock);
    turns.push_back(interrupted);
  }
  // What the task said of its protection (true: interrupted), and forgets it.
  std::vector<bool> TakeTurns() {
    std::lock_guard guard(lock);
    return std::exchange(turns, {});
  }
  std::vector<bool> turns;
  void NotifyPending() override {}
  void OnSendRestoreContext(const Uuid&, const std::vector<std::uint8_t>&) override {}
  // The types of the events that came, and forgets them.
  std::vector<std::int32_t> TakeTypes() {
    std::lock_guard guard(lock);
    std::vector<std::int32_t> types;
    for (const auto& e : events) types.push_back(e->GetType());
    events.clear();
    return types;
  }
  std::mutex lock;
  std::vector<Events::EventPtr> events;
  EventQoS quality{0, EventQoS::kQueueAnyway};
};

Rpc::ScriptRequestInfo Request(const std::wstring& url, const std::string& text) {
  Rpc::ScriptRequestInfo r;
  r.url = url;
  r.userName = L"alice";
  r.processName = L"/usr/bin/scripthost";
  const std::u16string units = platform::text::ToUtf16(platform::text::FromUtf8(text));
  r.script.assign(units.begin(), units.end());
  return r;
}

class ScrCheckerTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NORVA_RPC_DIR", dir_.str().c_str(), 1);
    ::setenv("NORVA_COMPONENT_DIR", NORVASCM_FOLDER, 1);
  }
  TaskStartArgs Args(ContainerPtr settings, ContainerPtr context = nullptr) {
    TaskStartArgs args;
    args.runtimeTaskId = kId;
    args.taskType = 4098;
    args.settings = std::move(settings);
    args.context = std::move(context);
    return args;
  }
  std::unique_ptr<ScrCheckerTask> MakeTask(const S::SCSettings& settings = {}) {
    auto task = std::make_unique<ScrCheckerTask>(Args(SettingsContainer(settings), IntranetContext()), services_);
    task->SetObserver(&recorder_);
    return task;
  }
  std::string Infected() { return "var a = 1; // " + bases_.body_sample(); }

  platform::testing::TempDir dir_{"scrchecker"};
  platform::engine::testing::DataFolder data_{dir_.path() / "data"};  // the engine's temporary folders
  platform::engine::testing::TestBases bases_{dir_.path() / "Bases"};
  EngineManager engines_{platform::text::FromUtf8(bases_.folder().string()), L"", L""};
  ScriptCheckerTaskServices services_{&engines_};
  Recorder recorder_;
};

TEST_F(ScrCheckerTaskTest, SettingsAndContextsItCannotUseRefuseTheTask) {
  S::SCSettings unknownAction;
  unknownAction.SuspiciousScriptAction.value = 77;
  struct Case {
    const char* name;
    TaskStartArgs args;
    std::uint32_t code;
  } cases[] = {
      {"settings of another major version", Args(Future()), 3},
      {"a suspicious-script action the component has no counterpart of", Args(SettingsContainer(unknownAction)), 2},
      {"a context of another major version", Args(SettingsContainer({}), Future()), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ScrCheckerTask task(c.args, services_);
      ADD_FAILURE() << "created";
    } catch (const SettingsError& e) {
      EXPECT_EQ(e.code(), c.code) << e.GetFullDescription();
    }
  }
  EXPECT_NO_THROW(ScrCheckerTask(Args(SettingsContainer({})), services_)) << "no context: no trusted zone";
}

// Without a dispatcher the task does not start: nothing would be checked.
// Once one runs it starts; when that dispatcher goes the task says its
// protection is interrupted, a resume and a reload say so again (the
// controller does not hear it while the task is suspended or reloading),
// until the component has registered with a dispatcher again.
TEST_F(ScrCheckerTaskTest, WithoutADispatcherTheTaskDoesNotStartAndALostOneInterruptsIt) {
  using T = std::vector<bool>;
  auto task = MakeTask();
  EXPECT_EQ(recorder_.quality.priority, 1u);
  EXPECT_THROW(task->Start(), ScanToolError);
  EXPECT_EQ(recorder_.TakeTurns(), T{});

  auto dispatcher = std::make_unique<StandInDispatcher>();
  ASSERT_EQ(dispatcher->status(), 0);
  task->Start();
  EXPECT_EQ(dispatcher->checkers(), 1u);
  EXPECT_EQ(recorder_.TakeTurns(), T{false});
  dispatcher.reset();
  ASSERT_TRUE(
      platform::testing::Eventually([&] { return recorder_.TakeTurns() == T{true}; }, std::chrono::seconds(30)));
  task->Suspend();
  task->Resume();
  EXPECT_EQ(recorder_.TakeTurns(), T{true});
  task->ReloadParams(*SettingsContainer({}));
  EXPECT_EQ(recorder_.TakeTurns(), T{true});

  dispatcher = std::make_unique<StandInDispatcher>();
  ASSERT_EQ(dispatcher->status(), 0);
  ASSERT_TRUE(platform::testing::Eventually([&] { return dispatcher->checkers() == 1; }, std::chrono::seconds(30)));
  EXPECT_TRUE(
      platform::testing::Eventually([&] { return recorder_.TakeTurns() == T{false}; }, std::chrono::seconds(30)));
  task->Suspend();
  task->Resume();
  EXPECT_EQ(recorder_.TakeTurns(), T{}) << "registered: nothing is interrupted";
  task->Stop();
  EXPECT_EQ(dispatcher->checkers(), 0u);
}

TEST_F(ScrCheckerTaskTest, VerdictsBecomeEventsAndStatistics) {
  StandInDispatcher dispatcher;
  ASSERT_EQ(dispatcher.status(), 0);
  auto task = MakeTask();
  task->Start();
  recorder_.TakeTypes();

  EXPECT_EQ(dispatcher.Check(Request(L"file:///srv/a.js", Infected())).value, Rpc::kScriptDeny);
  EXPECT_EQ(recorder_.TakeTypes(), std::vector<std::int32_t>{8214});
  EXPECT_EQ(dispatcher.Check(Request(L"file:///srv/b.js", "var b = 2;")).value, Rpc::kScriptAllow);
  EXPECT_EQ(recorder_.TakeTypes(), std::vector<std::int32_t>{8213});
  EXPECT_EQ(dispatcher.Check(Request(L"https://intranet/c.js", Infected())).value, Rpc::kScriptAllow)
      << "the context's exclusion";
  EXPECT_TRUE(recorder_.TakeTypes().empty());

  // The script record: version 1.0, "1" scripts scanned, "4" scripts blocked.
  auto record = qs::StlDTree::CreateContainer();
  task->GetStatistics()->Write(*record);
  std::uint16_t major = 0, minor = 0;
  qs::ReadVersion(*record, qs::kVersionTag, major, minor);
  EXPECT_EQ(major, 1u);
  EXPECT_EQ(minor, 0u);
  std::uint32_t scanned = 0, blocked = 0;
  record->Read(qs::Tag{1, L"1"}, scanned);
  record->Read(qs::Tag{4, L"4"}, blocked);
  EXPECT_EQ(scanned, 2u);
  EXPECT_EQ(blocked, 1u);

  // Settings that do not use the trusted zone: the intranet is checked too.
  S::SCSettings untrusting;
  untrusting.UseTrustedZoneSettings.value = false;
  task->ReloadParams(*SettingsContainer(untrusting));
  EXPECT_EQ(dispatcher.Check(Request(L"https://intranet/c.js", Infected())).value, Rpc::kScriptDeny);

  // A context it cannot read is reported and changes nothing.
  recorder_.TakeTypes();
  task->ReloadContext(*Future());
  {
    std::lock_guard guard(recorder_.lock);
    ASSERT_EQ(recorder_.events.size(), 1u);
    const auto* error = dynamic_cast<const Events::TaskInternalErrorEvent*>(recorder_.events[0].get());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, 11u);
  }
  EXPECT_EQ(dispatcher.Check(Request(L"https://intranet/c.js", Infected())).value, Rpc::kScriptDeny);

  // New bases: the scripts the dispatcher allowed under the old ones are
  // forgotten, so that a script clean then is judged again.
  const int resets = dispatcher.resets();
  engines_.ScheduleReload().wait();
  EXPECT_EQ(dispatcher.resets(), resets + 1);

  task->Stop();
  EXPECT_EQ(dispatcher.checkers(), 0u);
  engines_.ScheduleReload().wait();
  EXPECT_EQ(dispatcher.resets(), resets + 1) << "a stopped task follows no reload";
  EXPECT_THROW(task->GetRestoreContext(*std::make_unique<std::vector<std::uint8_t>>()), WorkingProcessError);
}

}  // namespace
}  // namespace Tarsk::WP
