/*
 * Drives a TaskController through its states with a FakeTask and checks what the task was asked to
 * do and which events went out. A test calls the controller, which checks the transition and hands
 * the work to the pool; the probe records the operation when the task runs it. In the other
 * direction the test plays the task by calling probe_->observer. State changes land in
 * events_.seen. Because the work runs in the background, tests wait with Reaches, WaitForState or
 * WaitInside before they look, and close a gate before starting the operation they want to catch.
 */
#include "wp/taskcontroller.h"

#include <gtest/gtest.h>

#include <future>

#include "fake_task.h"
#include "tarsk/events/task_events.h"
#include "tarsk/events/update_events.h"
#include "wp/errors.h"
#include "wp_test_support.h"

namespace Tarsk::WP {
namespace {

using namespace std::chrono_literals;
using wptest::FakeTask;
using wptest::Seen;
using wptest::States;
using wptest::TestEvent;

class NoRestoreContexts : public RestoreContextSender {
 public:
  void SaveRestoreContext(const Uuid& id, const std::vector<std::uint8_t>& context) override {
    if (fail) throw Tarsk::RpcError(1722, "test", 1);
    saved.Add({id, context});
  }
  bool fail = false;
  wptest::Recorder<std::pair<Uuid, std::vector<std::uint8_t>>> saved;
};

// The two ids differ, so a controller that mixed them up would fail the check of persistentTaskId.
const Uuid kPtid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
const Uuid kRtid{11, 12, 13, {14, 15, 16, 17, 18, 19, 20, 21}};
constexpr std::int32_t kType = 0x7001;

class TaskControllerTest : public ::testing::Test {
 protected:
  // The controller owns the task but the probe is shared. A test that wants another probe must
  // replace probe_ before calling this.
  std::unique_ptr<TaskController> Make(EventQoS quality = {1, 1}, const EventFilterSet& filters = {}) {
    return std::make_unique<TaskController>(kPtid, kRtid, kType, std::make_unique<FakeTask>(probe_, quality), filters,
                                            ControllerServices{events_, restore_, pool_});
  }
  // Starts and waits for Running.
  std::unique_ptr<TaskController> Running(EventQoS quality = {1, 1}, const EventFilterSet& filters = {}) {
    auto c = Make(quality, filters);
    c->Start();
    // Waits on the recorded events and not on the controller, so clear events_.seen before a
    // second controller is started.
    EXPECT_TRUE(wptest::WaitForState(events_.seen, kTaskStateRunning));
    return c;
  }
  TaskState StateOf(TaskController& c) {
    TaskRuntimeInfo info;
    c.GetRuntimeInfo(info);
    return info.state;
  }
  // Waits until the controller reaches `state`.
  bool Reaches(TaskController& c, TaskState state) {
    // Polls the current state for at least ten seconds. A state that passes between two polls is
    // missed; hold the task at a gate or look at the events for those.
    for (int i = 0; i < 10000; ++i) {
      if (StateOf(c) == state) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // The line tells which check refused: 68 in Start, 84 in Stop, 102 in Suspend, 118 in Resume and
  // 552 in GetResult. An exception of another type is not caught here and fails the test.
  static void ExpectCode(const std::function<void()>& f, WorkingProcessErrorCode code, std::uint32_t line) {
    try {
      f();
      ADD_FAILURE() << "nothing raised";
    } catch (const WorkingProcessError& e) {
      EXPECT_EQ(e.code(), static_cast<std::uint32_t>(code));
      EXPECT_EQ(e.record()->line(), line);
      EXPECT_STREQ(e.record()->file(), "wp\\taskcontroller");
    }
  }

  tpl::thread_pool pool_{2};
  wptest::RecordingPublisher events_;
  NoRestoreContexts restore_;
  std::shared_ptr<FakeTask::Probe> probe_ = std::make_shared<FakeTask::Probe>();
};

TEST_F(TaskControllerTest, StartRunsThenCompletionGivesTheResult) {
  auto c = Make();
  EXPECT_EQ(StateOf(*c), kTaskStatePreparedToStart);
  EXPECT_TRUE(events_.seen.Items().empty()) << "state 1 is set without an event";
  ExpectCode([&] { c->GetResult(); }, WorkingProcessErrorCode::kResultNotAvailable, 552);
  c->Start();
  ASSERT_TRUE(wptest::WaitForState(events_.seen, kTaskStateRunning));
  probe_->observer->OnTaskCompleted();
  ASSERT_TRUE(Reaches(*c, kTaskStateCompleted));
  ASSERT_TRUE(c->GetResult());
  const auto items = events_.seen.Items();
  EXPECT_EQ(States(items), (std::vector<std::int32_t>{2, 3, 12}));
  for (const Seen& s : items) EXPECT_EQ(s.quality, kMandatoryQoS);
  TaskRuntimeInfo info;
  c->GetRuntimeInfo(info);
  EXPECT_EQ(info.previousState, kTaskStateRunning);
  EXPECT_EQ(info.completePercent, 42u);
  EXPECT_EQ(info.persistentTaskId, kPtid);
  EXPECT_EQ(info.taskType, kType);
  // Disposal sends nothing.
  c.reset();
  EXPECT_EQ(events_.seen.Items().size(), items.size());
  EXPECT_TRUE(probe_->destroyed);
}

TEST_F(TaskControllerTest, TransitionsTheTableRefuses) {
  // Each row is from, to, allowed. Recovering may lead to Stopping, Running and Reloading but not
  // to Suspending, and Stopped, Failed and Completed appear only with moves that are refused.
  const std::tuple<TaskState, TaskState, bool> cases[] = {
      {kTaskStatePreparedToStart, kTaskStateStarting, true}, {kTaskStateStarting, kTaskStateSuspending, false},
      {kTaskStateStarting, kTaskStateStopping, false},       {kTaskStateRunning, kTaskStateSuspending, true},
      {kTaskStateSuspended, kTaskStateReloading, true},      {kTaskStateReloading, kTaskStateSuspended, true},
      {kTaskStateStopped, kTaskStateStarting, false},        {kTaskStateFailed, kTaskStateStopping, false},
      {kTaskStateCompleted, kTaskStateRunning, false},       {kTaskStateResuming, kTaskStateStopping, false},
      {kTaskStateRunning, kTaskStateRecovering, true},       {kTaskStateRecovering, kTaskStateStopping, true},
      {kTaskStateRecovering, kTaskStateRunning, true},       {kTaskStateRecovering, kTaskStateSuspending, false},
      {kTaskStateSuspended, kTaskStateRecovering, false},    {kTaskStateRecovering, kTaskStateReloading, true},
      {kTaskStateReloading, kTaskStateRecovering, true}};
  for (const auto& [from, to, allowed] : cases) {
    EXPECT_EQ(TaskController::IsTransitionAllowed(from, to), allowed) << from << " -> " << to;
  }
  // While the start runs, neither Suspend nor Stop is accepted; nothing is queued.
  probe_->Hold("Start");
  auto c = Make();
  c->Start();
  // From here until the release the controller stays in Starting, so the four refusals below do
  // not depend on timing.
  ASSERT_TRUE(probe_->WaitInside("Start"));
  ExpectCode([&] { c->Suspend(); }, WorkingProcessErrorCode::kTransitionNotAllowed, 102);
  ExpectCode([&] { c->Stop(); }, WorkingProcessErrorCode::kTransitionNotAllowed, 84);
  ExpectCode([&] { c->Resume(); }, WorkingProcessErrorCode::kTransitionNotAllowed, 118);
  ExpectCode([&] { c->Start(); }, WorkingProcessErrorCode::kTransitionNotAllowed, 68);
  EXPECT_EQ(StateOf(*c), kTaskStateStarting);
  probe_->Release("Start");
  ASSERT_TRUE(Reaches(*c, kTaskStateRunning));
  EXPECT_EQ(probe_->Calls(), (std::vector<std::string>{"Start"}));
}

TEST_F(TaskControllerTest, SuspendResumeAndReloadWhileSuspendedStaysSuspended) {
  auto c = Running();
  c->Suspend();
  ASSERT_TRUE(Reaches(*c, kTaskStateSuspended));
  c->ReloadParams(Quenta::Serialization::StlDTree::CreateContainer());
  ASSERT_TRUE(wptest::WaitForState(events_.seen, kTaskStateReloading));
  ASSERT_TRUE(Reaches(*c, kTaskStateSuspended));
  c->Resume();
  ASSERT_TRUE(Reaches(*c, kTaskStateRunning));
  c->ReloadParams(Quenta::Serialization::StlDTree::CreateContainer());
  // No wait for the event is needed: ReloadParams puts the controller in Reloading before it
  // returns, so the Running seen here is the one after the reload.
  ASSERT_TRUE(Reaches(*c, kTaskStateRunning));
  c->Stop();
  ASSERT_TRUE(Reaches(*c, kTaskStateStopped));
  // By call: Start gives 2, 3 (Starting, Running), Suspend 6, 7 (Suspending, Suspended), the first
  // reload 9, 7 (Reloading and back to Suspended), Resume 8, 3 (Resuming, Running), the second
  // reload 9, 3 and Stop 4, 5 (Stopping, Stopped).
  EXPECT_EQ(States(events_.seen.Items()), (std::vector<std::int32_t>{2, 3, 6, 7, 9, 7, 8, 3, 9, 3, 4, 5}));
  EXPECT_EQ(probe_->Calls(),
            (std::vector<std::string>{"Start", "Suspend", "ReloadParams", "Resume", "ReloadParams", "Stop"}));
}

TEST_F(TaskControllerTest, AnInterruptedProtectionIsRecoveringUntilItIsBackAndCanBeStopped) {
  auto c = Running();
  probe_->observer->OnProtectionInterrupted(true);
  ASSERT_TRUE(Reaches(*c, kTaskStateRecovering));
  probe_->observer->OnProtectionInterrupted(true);  // no second event
  probe_->observer->OnProtectionInterrupted(false);
  ASSERT_TRUE(Reaches(*c, kTaskStateRunning));
  // Suspended: an interruption changes nothing (the resume is what runs it).
  c->Suspend();
  ASSERT_TRUE(Reaches(*c, kTaskStateSuspended));
  probe_->observer->OnProtectionInterrupted(true);
  // The interruption is over before the resume, so the resume is expected to end in Running.
  probe_->observer->OnProtectionInterrupted(false);
  c->Resume();
  ASSERT_TRUE(Reaches(*c, kTaskStateRunning));
  probe_->observer->OnProtectionInterrupted(true);
  ASSERT_TRUE(Reaches(*c, kTaskStateRecovering));
  ExpectCode([&] { c->Suspend(); }, WorkingProcessErrorCode::kTransitionNotAllowed, 102);
  c->Stop();
  ASSERT_TRUE(Reaches(*c, kTaskStateStopped));
  // Back after the stop: the stopped task stays stopped.
  probe_->observer->OnProtectionInterrupted(false);
  // True was reported four times but 10 (Recovering) appears twice: the repeat while already
  // Recovering and the one while Suspended leave no event. The false after the stop adds nothing
  // behind 5.
  EXPECT_EQ(States(events_.seen.Items()), (std::vector<std::int32_t>{2, 3, 10, 3, 6, 7, 8, 3, 10, 4, 5}));
  EXPECT_EQ(StateOf(*c), kTaskStateStopped);
}

// A reload while the protection is interrupted is taken and returns to
// Recovering; news of the protection that arrives while a reload is under
// way decides where that reload returns to.
TEST_F(TaskControllerTest, AReloadWhileRecoveringIsTakenAndReturnsWhereTheProtectionIs) {
  const auto settings = Quenta::Serialization::StlDTree::CreateContainer();
  auto c = Running();
  probe_->observer->OnProtectionInterrupted(true);
  ASSERT_TRUE(Reaches(*c, kTaskStateRecovering));
  probe_->Hold("ReloadParams");
  c->ReloadParams(settings);
  ASSERT_TRUE(probe_->WaitInside("ReloadParams"));
  EXPECT_EQ(StateOf(*c), kTaskStateReloading);
  probe_->Release("ReloadParams");
  ASSERT_TRUE(Reaches(*c, kTaskStateRecovering));
  EXPECT_EQ(States(events_.seen.Items()), (std::vector<std::int32_t>{2, 3, 10, 9, 10}));

  // Back while a reload waits in the queue behind other work: the reload
  // ends in Running, not in a Recovering no news would ever leave.
  probe_->Hold("ReloadContext");
  // Serves only to block the queue: a context reload does not change the state, so the lists of
  // states show nothing for it.
  c->ReloadContext(settings);
  ASSERT_TRUE(probe_->WaitInside("ReloadContext"));
  probe_->observer->OnProtectionInterrupted(false);
  // The news has not changed the state when this reload is accepted: the final list goes 10, 9, 3
  // and not 10, 3, 9, 3. The reload must therefore pick its return state when it ends, not when it
  // is taken.
  c->ReloadParams(settings);
  EXPECT_EQ(StateOf(*c), kTaskStateReloading);
  probe_->Release("ReloadContext");
  ASSERT_TRUE(Reaches(*c, kTaskStateRunning));

  // The other way round: interrupted while a reload from Running waits.
  probe_->Hold("ReloadContext");
  c->ReloadContext(settings);
  ASSERT_TRUE(probe_->WaitInside("ReloadContext"));
  probe_->observer->OnProtectionInterrupted(true);
  c->ReloadParams(settings);
  probe_->Release("ReloadContext");
  ASSERT_TRUE(Reaches(*c, kTaskStateRecovering));
  c->Stop();
  ASSERT_TRUE(Reaches(*c, kTaskStateStopped));
  // After the first five come 9, 3 (taken in Recovering, protection back), 9, 10 (taken in
  // Running, protection interrupted) and 4, 5 for the stop. The three 9s belong to the three
  // ReloadParams calls.
  EXPECT_EQ(States(events_.seen.Items()), (std::vector<std::int32_t>{2, 3, 10, 9, 10, 9, 3, 9, 10, 4, 5}));
  EXPECT_EQ(probe_->Calls(), (std::vector<std::string>{"Start", "ReloadParams", "ReloadContext", "ReloadParams",
                                                       "ReloadContext", "ReloadParams", "Stop"}));
}

TEST_F(TaskControllerTest, StopDropsTheWorkStillQueued) {
  auto c = Running();
  probe_->Hold("ReloadContext");
  c->ReloadContext(Quenta::Serialization::StlDTree::CreateContainer());
  ASSERT_TRUE(probe_->WaitInside("ReloadContext"));
  // A second reload waits behind the first; the stop drops it.
  c->ReloadContext(Quenta::Serialization::StlDTree::CreateContainer());
  // Stop returns while the first reload is still held. It has to come before the release, or the
  // second reload could start before the stop drops it.
  c->Stop();
  probe_->Release("ReloadContext");
  ASSERT_TRUE(Reaches(*c, kTaskStateStopped));
  EXPECT_EQ(probe_->Calls(), (std::vector<std::string>{"Start", "ReloadContext", "Stop"}));
}

TEST_F(TaskControllerTest, FailuresOfTheTaskEndInFailedWithOneReport) {
  // A failed load of the bases has a report type of its own, 8239; the other causes share 8210.
  // The line only labels the case in the trace output.
  struct Case {
    const char* op;
    std::function<void()> raise;
    std::int32_t report;  // the event type sent for it
    std::uint32_t line;   // of the controller's record, first in the text
  } cases[] = {
      {"Start", [] { throw WorkingProcessError(WorkingProcessErrorCode::kBasesLoadFailed, "wp\\engine", 9); }, 8239, 0},
      {"Start", [] { throw WorkingProcessError(WorkingProcessErrorCode::kNotSupported, "wp\\faketask", 5); }, 8210,
       343},
      {"Start", [] { throw Tarsk::RpcError(1722, "wp\\faketask", 6); }, 8210, 350},
      {"Start", [] { throw std::runtime_error("out of handles"); }, 8210, 350},
      {"Start", [] { throw 42; }, 8210, 350},  // not even a std::exception
      {"Stop", [] { throw Tarsk::Win32Error(5, "wp\\faketask", 7); }, 8210, 371},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.op) + " " + std::to_string(k.line));
    // Each case gets a fresh probe, with its failure in place before the task can run. The
    // recorder is cleared because the counts below must cover one case only.
    probe_ = std::make_shared<FakeTask::Probe>();
    probe_->failures[k.op] = k.raise;
    events_.seen.Clear();
    std::unique_ptr<TaskController> c;
    if (std::string(k.op) == "Start") {
      c = Make();
      c->Start();
    } else {
      c = Running();
      c->Stop();
    }
    ASSERT_TRUE(Reaches(*c, kTaskStateFailed));
    const auto items = events_.seen.Items();
    // State events have type 8193 and are left out of both counts. Anything that is neither a
    // state event nor the expected report would show up in others.
    int reports = 0, others = 0;
    for (const auto& s : items) {
      if (s.type == k.report)
        ++reports;
      else if (s.type != 8193)
        ++others;
    }
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(others, 0);
    EXPECT_EQ(States(items).back(), kTaskStateFailed);
    ExpectCode([&] { c->Resume(); }, WorkingProcessErrorCode::kTransitionNotAllowed, 118);
  }
}

TEST_F(TaskControllerTest, AWrappedFailureNamesTheControllerFirstAndTheCauseSecond) {
  // The internal-error event carries the chain; check its text here.
  struct Capture : EventPublisher {
    // Takes the lock because the controller publishes from pool threads, while the test reads the
    // fields at the end.
    bool Publish(Events::EventPtr event, EventQoS) override {
      if (auto* e = dynamic_cast<Events::TaskInternalErrorEvent*>(event.get())) {
        std::lock_guard lock(mu);
        description = e->description;
        code = e->code;
        subsystem = e->subsystem;
      }
      return true;
    }
    std::mutex mu;
    std::string description;
    std::uint32_t code = 0;
    std::int32_t subsystem = 0;
  } capture;
  probe_->failures["Start"] = [] {
    throw WorkingProcessError(WorkingProcessErrorCode::kNotSupported, "wp\\updatetask", 178);
  };
  {
    // The inner block destroys the controller before the captured fields are read, and capture is
    // declared outside it so that it outlives the controller.
    TaskController c(kPtid, kRtid, kType, std::make_unique<FakeTask>(probe_), {},
                     ControllerServices{capture, restore_, pool_});
    c.Start();
    ASSERT_TRUE(Reaches(c, kTaskStateFailed));
  }
  std::lock_guard lock(capture.mu);
  EXPECT_EQ(capture.code, 7u);
  EXPECT_EQ(capture.subsystem, 6);
  const auto controller = capture.description.find("wp\\taskcontroller(343)");
  const auto cause = capture.description.find("wp\\updatetask(178)");
  EXPECT_NE(controller, std::string::npos) << capture.description;
  EXPECT_NE(cause, std::string::npos) << capture.description;
  // A missing cause would be npos, the largest value, and would pass this comparison; the two
  // checks above rule that out.
  EXPECT_LT(controller, cause);
}

TEST_F(TaskControllerTest, TaskEventsAreFilteredMandatoryOnesAreNot) {
  EventFilterSet filters;
  // The limit 2 applies to the second argument of TestEvent: event 1 with 3 is dropped and event 2
  // with 2 passes. Event 3 also has 3 but is sent as mandatory and skips the filter.
  filters.SetSlot(EventFilterSet::SlotOf(kType), std::make_unique<EventSeverityFilter>(2));
  auto c = Running({1, EventQoS::kBlock}, filters);
  auto* observer = probe_->observer;
  EXPECT_FALSE(observer->OnTaskEvent(std::make_shared<TestEvent>(9000, 3, 1)));
  EXPECT_TRUE(observer->OnTaskEvent(std::make_shared<TestEvent>(9000, 2, 2)));
  EXPECT_TRUE(observer->OnMandatoryTaskEvent(std::make_shared<TestEvent>(9000, 3, 3)));
  // A new filter set replaces the task's filter.
  c->ResetEventFilter(EventFilterSet{});
  EXPECT_TRUE(observer->OnTaskEvent(std::make_shared<TestEvent>(9000, 3, 4)));
  std::vector<std::pair<int, EventQoS>> got;
  for (const auto& s : events_.seen.Items())
    if (s.type == 9000) got.push_back({s.n, s.quality});
  // Events 2 and 4 carry the profile the task set through SetQosProfile, while event 3 carries the
  // mandatory quality. Event 1 is absent because the filter dropped it.
  EXPECT_EQ(got, (std::vector<std::pair<int, EventQoS>>{
                     {2, {1, EventQoS::kBlock}}, {3, kMandatoryQoS}, {4, {1, EventQoS::kBlock}}}));
}

TEST_F(TaskControllerTest, PendingIsAStateEventWithBothStatesEqual) {
  auto c = Running();
  probe_->observer->NotifyPending();
  // Read without waiting, so NotifyPending must have published its event by the time it returns.
  const auto items = events_.seen.Items();
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back().state, kTaskStateRunning);
  EXPECT_EQ(items.back().previous, kTaskStateRunning);
}

TEST_F(TaskControllerTest, RestoreContextsGoToTheServiceAndAreReadBack) {
  auto c = Running();
  probe_->restore.Set({1, 2, 3});
  std::vector<std::uint8_t> got;
  c->GetRestoreContext(got);
  EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 2, 3}));
  probe_->observer->OnSendRestoreContext(kRtid, {4, 5});
  ASSERT_TRUE(restore_.saved.WaitFor(1));
  EXPECT_EQ(restore_.saved.Items()[0].second, (std::vector<std::uint8_t>{4, 5}));
  // A failing save is only logged.
  restore_.fail = true;
  // Must return normally: an exception from the failing sender may not reach the task that offered
  // the context.
  probe_->observer->OnSendRestoreContext(kRtid, {6});
  probe_->keepsRestoreContext = false;
  try {
    c->GetRestoreContext(got);
    ADD_FAILURE() << "nothing raised";
  } catch (const WorkingProcessError& e) {
    EXPECT_EQ(e.code(), 6u);
  }
}

TEST_F(TaskControllerTest, DisposalWhileTheTaskWorksWaitsForItAndIsSafeInAnyState) {
  probe_->Hold("Start");
  auto c = Make();
  c->Start();
  ASSERT_TRUE(probe_->WaitInside("Start"));
  // The reset blocks until the start is done, so it runs on another thread and leaves this one
  // free to open the gate.
  auto disposed = std::async(std::launch::async, [&] { c.reset(); });
  EXPECT_EQ(disposed.wait_for(50ms), std::future_status::timeout) << "disposal waits for the running start";
  // The task's late completion, while its controller goes, is dropped.
  probe_->observer->OnTaskCompleted();
  // Only now can the disposal end. The get below must come before the check of destroyed, which is
  // set by the task's destructor.
  probe_->Release("Start");
  disposed.get();
  EXPECT_TRUE(probe_->destroyed);
  const auto states = States(events_.seen.Items());
  EXPECT_EQ(std::count(states.begin(), states.end(), kTaskStateDisposed), 0);
  // Every other state disposes at once.
  for (int n = 0; n < 3; ++n) {
    // A new probe each round, because destroyed stays true once set. The rounds dispose a
    // controller that was never started, one just started in whatever state it has reached, and
    // one that is Running.
    probe_ = std::make_shared<FakeTask::Probe>();
    auto d = Make();
    if (n > 0) d->Start();
    if (n > 1) {
      ASSERT_TRUE(Reaches(*d, kTaskStateRunning));
    }
    d.reset();
    EXPECT_TRUE(probe_->destroyed);
  }
}

TEST_F(TaskControllerTest, TheStartRunsAsTheCallingThreadRuns) {
  const auto self =
      std::make_shared<const platform::security::Credentials>(platform::security::CurrentThreadIdentity());
  auto c = Make();
  std::thread caller([&] {
    ASSERT_EQ(platform::security::SetThreadToken(self), 0);
    // The caller drops its token as soon as Start returns, while the task may still be waiting for
    // a pool thread. The controller must therefore take the token during the call and put it on
    // the thread that runs the start.
    c->Start();
    platform::security::SetThreadToken(nullptr);
  });
  caller.join();
  ASSERT_TRUE(Reaches(*c, kTaskStateRunning));
  std::lock_guard lock(probe_->mu);
  ASSERT_TRUE(probe_->startHadToken);
  // Compared by value, since the test asks for the same identity and not for the same object.
  EXPECT_EQ(*probe_->startToken, *self);
}

}  // namespace
}  // namespace Tarsk::WP
