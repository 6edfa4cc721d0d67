// The worker task instance and the worker task over scripted workers: the
// states each command needs and gives, the task state derived from the
// instances' reports, crashes that cannot be recovered, statistics, results
// and the restart binding's state restoring.
#include "tarsk/bl/wptask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>

#include "platform/testing/eventually.h"
#include "quenta/serialization/stldtree.h"
#include "task_test_support.h"

namespace Tarsk::BL::Testing {
namespace {

namespace QS = Quenta::Serialization;

// A worker whose every answer is scripted: a procedure named in `refuse`
// answers false, one named in `broken` fails as a call to a worker that is
// gone.
class FakeWorker : public WPProxy {
 public:
  // The pid is the worker's whole identity here: a test binds the instance under the same number
  // and later names it in reports and crashes.
  explicit FakeWorker(std::int32_t pid) : pid_(pid) {}

  std::int32_t GetProcessId() const override { return pid_; }
  bool ScheduleBasesReload() override { return Answer("bases"); }
  bool StartTask(const Uuid&, const Uuid&, std::int32_t, const std::vector<std::uint8_t>& settings,
                 const std::vector<std::uint8_t>& context, const std::vector<std::uint8_t>& restore) override {
    // Recorded before Answer, so a refused or failing start still shows which bytes it was given.
    // The assignment replaces the previous three, so what remains is the last call's settings,
    // context and restore context, in that order.
    started = {settings, context, restore};
    return Answer("start");
  }
  bool SuspendTask(const Uuid&) override { return Answer("suspend"); }
  bool ResumeTask(const Uuid&) override { return Answer("resume"); }
  bool StopTask(const Uuid&) override { return Answer("stop"); }
  bool ReloadTaskSettings(const Uuid&, const std::vector<std::uint8_t>& s) override {
    // Settings and context land in the same field, here and in ReloadTaskContext, so after a
    // reload of each the field holds the later one. A test that wants to know which kind came
    // looks at `calls`, or at the bytes, which TestTask makes different for each.
    reloaded = s;
    return Answer("settings");
  }
  bool ReloadTaskContext(const Uuid&, const std::vector<std::uint8_t>& c) override {
    reloaded = c;
    return Answer("context");
  }
  bool DisposeTask(const Uuid&) override { return Answer("dispose"); }
  bool GetTaskRuntimeInfo(const Uuid&, Rpc::WPTaskRuntimeInfo& info) override {
    // A refusal leaves `info` as the caller passed it. On success the progress and the finish time
    // are filled in and the other fields are not touched.
    if (!Answer("info")) return false;
    info.completePercent = percent;
    info.estimatedFinishTime = finish;
    return true;
  }
  // Answers without going through Answer, so this call leaves no trace in `calls` and cannot be
  // scripted; the same holds for the restore context and the two notifications below.
  std::int32_t GetTasksRuntimeInfo(std::vector<Rpc::WPTaskRuntimeInfo>&) override { return 0; }
  bool GetTaskStatistics(const Uuid&, ContainerPtr& out) override {
    if (!Answer("statistics")) return false;
    // The figures go out as a serialized container, not as the object itself, so a test that reads
    // back `counter` has also passed it through Serialize and the instance's reading of it. The
    // record has type 8193 whatever type the task has.
    auto c = QS::StlDTree::CreateContainer();
    FakeStatistics(8193, counter).Serialize(*c);
    out = c;
    return true;
  }
  std::int16_t GetTaskRestoreContext(const Uuid&, std::vector<std::uint8_t>&) override { return -1; }
  bool GetTaskResult(const Uuid&, ContainerPtr& out) override {
    if (!Answer("result")) return false;
    auto c = QS::StlDTree::CreateContainer();
    Save(*c, DownloadBasesResult{basesDownloaded});
    out = c;
    return true;
  }
  void NotifyStateChange(std::int32_t) override {}
  void NotifyEnvironment(std::int32_t) override {}

  // Both sets hold the names the methods pass to Answer, such as "stop" or "info". `broken` is
  // looked at first, so a name in both sets throws. They can be changed between calls to script a
  // worker whose behaviour changes.
  std::set<std::string> refuse, broken;
  // The scripted procedures in the order they were called, including those that were refused or
  // threw. An empty list therefore proves that none of them was reached.
  std::vector<std::string> calls;
  std::vector<std::vector<std::uint8_t>> started;
  std::vector<std::uint8_t> reloaded;
  std::uint8_t percent = 0;
  std::int64_t finish = -1;
  std::uint32_t counter = 0;
  bool basesDownloaded = false;

 private:
  bool Answer(const std::string& procedure) {
    // Logged before the outcome is decided, so an attempt that throws is counted too. With broken
    // = {"stop"}, a stop adds "stop" to `calls` and then raises RPC error 1722; with refuse =
    // {"stop"}, it adds the same entry and returns false.
    calls.push_back(procedure);
    if (broken.count(procedure)) ThrowRpcError(1722, "test", 1);
    return refuse.count(procedure) == 0;
  }
  const std::int32_t pid_;
};

// ---- The instance ----------------------------------------------------------------------------------

struct InstanceWithWorker {
  std::shared_ptr<WPTaskInstance> instance;
  // The same object the instance holds as its proxy, kept with its own type so that a test can
  // script it and read its record after attaching.
  std::shared_ptr<FakeWorker> worker;
};

InstanceWithWorker Instance(TaskState state, TaskType type = 8193) {
  InstanceWithWorker i{std::make_shared<WPTaskInstance>(type, MakeId(1), MakeId(2)), std::make_shared<FakeWorker>(7)};
  // The proxy goes in before the state is set: AttachProxy raises InvalidStateError on an instance
  // that is already Running, as a test below checks, so the other order would fail for most of the
  // states asked for here.
  i.instance->AttachProxy(i.worker);
  i.instance->SetState(state);
  return i;
}

// Each row is run against three separate instances, one whose worker accepts, one that refuses and
// one that is gone, because an accepted command moves its instance out of the state the row starts
// from.
TEST(WPTaskInstanceTest, CommandsCheckTheStateCallTheWorkerAndMoveOnWhenItAccepts) {
  using Op = bool (*)(WPTaskInstance&);
  // A row whose `after` equals its `from` is accepted without a change of state: a context reload
  // of a running instance leaves it Running, where a settings reload takes it to Reloading.
  struct Case {
    const char* name;
    Op op;
    TaskState from;
    TaskState after;  // kTaskStateUnknown: the state is refused (203)
  };
  const Op stop = [](WPTaskInstance& i) { return i.Stop(); };
  const Op suspend = [](WPTaskInstance& i) { return i.Suspend(); };
  const Op resume = [](WPTaskInstance& i) { return i.Resume(); };
  const Op settings = [](WPTaskInstance& i) { return i.ReloadSettings({1}); };
  const Op context = [](WPTaskInstance& i) { return i.ReloadContext({2}); };
  const Op dispose = [](WPTaskInstance& i) { return i.Dispose(); };
  const Op start = [](WPTaskInstance& i) { return i.Start({1}, {}, {}); };
  const Case cases[] = {
      {"start", start, kTaskStatePreparedToStart, kTaskStateStarting},
      {"start while running", start, kTaskStateRunning, kTaskStateUnknown},
      {"stop while starting", stop, kTaskStateStarting, kTaskStateUnknown},
      {"stop running", stop, kTaskStateRunning, kTaskStateStopping},
      {"stop suspended", stop, kTaskStateSuspended, kTaskStateStopping},
      {"suspend running", suspend, kTaskStateRunning, kTaskStateSuspending},
      {"suspend suspended", suspend, kTaskStateSuspended, kTaskStateUnknown},
      {"resume suspended", resume, kTaskStateSuspended, kTaskStateResuming},
      {"resume running", resume, kTaskStateRunning, kTaskStateUnknown},
      {"reload settings running", settings, kTaskStateRunning, kTaskStateReloading},
      {"reload settings suspended", settings, kTaskStateSuspended, kTaskStateReloading},
      {"reload settings starting", settings, kTaskStateStarting, kTaskStateUnknown},
      {"reload context running", context, kTaskStateRunning, kTaskStateRunning},
      {"reload context suspended", context, kTaskStateSuspended, kTaskStateSuspended},
      {"dispose failed", dispose, kTaskStateFailed, kTaskStateDisposed},
      {"dispose stopped", dispose, kTaskStateStopped, kTaskStateDisposed},
      {"dispose completed", dispose, kTaskStateCompleted, kTaskStateDisposed},
      {"dispose running", dispose, kTaskStateRunning, kTaskStateUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto accepting = Instance(c.from);
    // The state check has to come before the call. The worker here would accept, so only the
    // instance itself can be the one refusing, and the empty call list shows that it did so
    // without asking.
    if (c.after == kTaskStateUnknown) {
      EXPECT_THROW(c.op(*accepting.instance), WPTaskInstance::InvalidStateError);
      EXPECT_TRUE(accepting.worker->calls.empty()) << "the worker is not asked";
      EXPECT_EQ(accepting.instance->GetState(), c.from);
      continue;
    }
    EXPECT_TRUE(c.op(*accepting.instance));
    EXPECT_EQ(accepting.worker->calls.size(), 1u);
    EXPECT_EQ(accepting.instance->GetState(), c.after);
    // A context reload leaves the state alone, so there is no step from which a previous state
    // could be read; the other accepted commands must remember where they came from.
    if (c.after != c.from) {
      EXPECT_EQ(accepting.instance->GetPreviousState(), c.from);
    }

    // Refused: false and nothing changes. Broken: 205 with the RPC error.
    const std::set<std::string> every{"start", "stop", "suspend", "resume", "settings", "context", "dispose"};
    auto refusing = Instance(c.from);
    // Naming all the commands lets one set serve each row, since an operation calls just one
    // procedure and the other names go unused.
    refusing.worker->refuse = every;
    EXPECT_FALSE(c.op(*refusing.instance));
    EXPECT_EQ(refusing.instance->GetState(), c.from);
    auto broken = Instance(c.from);
    broken.worker->broken = every;
    try {
      c.op(*broken.instance);
      ADD_FAILURE() << "no error";
    } catch (const WPTaskInstance::WorkerCallError& e) {
      // The chain reads from the outer error to its cause: 205 is the instance's own error, and
      // 1722 is the code that FakeWorker::Answer raised.
      EXPECT_EQ(e.GetCodeChain(), "B4X205X2X1722X") << "the RPC error is the cause";
    }
    EXPECT_EQ(broken.instance->GetState(), c.from);
  }
}

// The start in steps: Starting before the worker is called, so that a state
// the worker reports meanwhile is kept; a refusal puts the instance back only
// when nothing was reported since.
TEST(WPTaskInstanceTest, AStartInStepsKeepsWhatTheWorkerReportedDuringTheCall) {
  struct Case {
    const char* name;
    bool accepted;
    TaskState reported;  // kTaskStateUnknown: nothing reported during the call
    TaskState after, previous;
  };
  const Case cases[] = {
      {"accepted", true, kTaskStateUnknown, kTaskStateStarting, kTaskStatePreparedToStart},
      {"accepted after the worker said Running", true, kTaskStateRunning, kTaskStateRunning, kTaskStateStarting},
      {"refused", false, kTaskStateUnknown, kTaskStatePreparedToStart, kTaskStateUnknown},
      {"refused after the worker said Failed", false, kTaskStateFailed, kTaskStateFailed, kTaskStateStarting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto i = Instance(kTaskStatePreparedToStart);
    // Passing through Unknown makes the previous state Unknown for certain. The "refused" row
    // depends on it: a start taken back must restore the previous state as well as the state,
    // giving PreparedToStart after Unknown, whereas simply setting PreparedToStart again would
    // leave Starting as the previous one.
    i.instance->SetState(kTaskStateUnknown);
    i.instance->SetState(kTaskStatePreparedToStart);
    if (!c.accepted) i.worker->refuse = {"start"};
    // The stamp ties EndStart to this BeginStart. EndStart can tell from it whether the state was
    // set again in between, and then leaves the newer state in place even if the start was
    // refused.
    const std::uint64_t stamp = i.instance->BeginStart();
    EXPECT_EQ(i.instance->GetState(), kTaskStateStarting);
    EXPECT_THROW(i.instance->BeginStart(), WPTaskInstance::InvalidStateError) << "one start at a time";
    EXPECT_EQ(i.instance->CallStart({1}, {2}, {3}), c.accepted);
    // Setting the state between CallStart and EndStart stands for a report that arrives while the
    // call is under way. In the last row the worker says Failed and also refuses: the instance
    // stays Failed with Starting before it, and is not put back to PreparedToStart.
    if (c.reported != kTaskStateUnknown) i.instance->SetState(c.reported);
    i.instance->EndStart(stamp, c.accepted);
    EXPECT_EQ(i.instance->GetState(), c.after);
    EXPECT_EQ(i.instance->GetPreviousState(), c.previous);
    EXPECT_EQ(i.worker->started, (std::vector<std::vector<std::uint8_t>>{{1}, {2}, {3}}));
  }
  // The call alone never touches the state; without a worker it raises 204.
  WPTaskInstance bare(8193, MakeId(1), MakeId(2));
  // Neither BeginStart nor a proxy came first, so the missing proxy is what raises, and the state
  // stays at the Unknown that a new instance begins with.
  EXPECT_THROW(bare.CallStart({}, {}, {}), WPTaskInstance::NoProxyError);
  EXPECT_EQ(bare.GetState(), kTaskStateUnknown);
}

TEST(WPTaskInstanceTest, WithoutAWorkerOrTwiceAttachedItRaises) {
  WPTaskInstance bare(8193, MakeId(1), MakeId(2));
  // Running is a state in which Stop is allowed, so the missing worker is the only thing left for
  // Stop to complain about.
  bare.SetState(kTaskStateRunning);
  EXPECT_THROW(bare.Stop(), WPTaskInstance::NoProxyError);
  EXPECT_THROW(bare.AttachProxy(std::make_shared<FakeWorker>(1)), WPTaskInstance::InvalidStateError);
  auto attached = Instance(kTaskStatePreparedToStart);
  EXPECT_THROW(attached.instance->AttachProxy(attached.worker), WPTaskInstance::InvalidStateError);
  // The refused second attach leaves the first worker in place; 7 is the pid that Instance gives
  // its worker.
  EXPECT_EQ(attached.instance->GetProcessId(), 7);
}

TEST(WPTaskInstanceTest, StatisticsAndResultsComeFromTheWorker) {
  auto running = Instance(kTaskStateRunning);
  running.worker->percent = 30;
  running.worker->finish = 1234;
  running.worker->counter = 9;
  std::uint8_t percent = 0;
  std::int64_t finish = 0;
  FakeStatistics statistics(8193);
  // One query makes two calls, first the runtime information for progress and finish time, then
  // the statistics record. The values 30, 1234 and 9 differ so that none can be mistaken for
  // another.
  running.instance->QueryStatistics(percent, finish, statistics);
  EXPECT_EQ(percent, 30);
  EXPECT_EQ(finish, 1234);
  EXPECT_EQ(statistics.counter, 9u);

  // Runtime information but no statistics: 208, nothing written.
  running.worker->refuse = {"statistics"};
  // The worker still answers "info" with 30, so a value written as soon as it came would show.
  // Percent staying 0 means the outputs are filled only after both calls have succeeded.
  percent = 0;
  EXPECT_THROW(running.instance->QueryStatistics(percent, finish, statistics), WPTaskInstance::WorkerRefusedError);
  EXPECT_EQ(running.worker->calls, (std::vector<std::string>{"info", "statistics", "info", "statistics"}));
  EXPECT_EQ(percent, 0);
  for (TaskState state : {kTaskStatePreparedToStart, kTaskStateDisposed}) {
    EXPECT_THROW(Instance(state).instance->QueryStatistics(percent, finish, statistics),
                 WPTaskInstance::InvalidStateError);
  }

  // The type does have a result, so it is the Running state that is refused here. The Completed
  // instance below, of the same type, is answered.
  EXPECT_THROW(Instance(kTaskStateRunning, kDownloadBasesTaskType).instance->QueryTaskResult(),
               WPTaskInstance::InvalidStateError);
  auto download = Instance(kTaskStateCompleted, kDownloadBasesTaskType);
  download.worker->basesDownloaded = true;
  auto result = std::dynamic_pointer_cast<TaskResultHolder<kDownloadBasesTaskType>>(download.instance->QueryTaskResult());
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->Result().BasesDownloaded);
  download.worker->refuse = {"result"};
  EXPECT_THROW(download.instance->QueryTaskResult(), WPTaskInstance::WorkerRefusedError);
  try {
    // The reverse case: the state is Completed but type 8193 has no result to hand out, which
    // gives a ProductError with code 101 and not one of the instance's state errors.
    Instance(kTaskStateCompleted, 8193).instance->QueryTaskResult();
    ADD_FAILURE() << "a scan has a result";
  } catch (const ProductError& e) {
    EXPECT_EQ(e.code(), 101u);
  }
}

// ---- The task ----------------------------------------------------------------------------------------

// Keeps what the task tells its controller.
class RecordingTaskObserver : public TaskObserver {
 public:
  void OnTaskStateChanged(TaskState state) override { states.push_back(state); }
  void OnTaskEvent(const Events::EventPtr& event) override { events.push_back(event); }
  // Picks out the codes of the internal error events in the order they arrived and skips the
  // others, so a detection followed by an internal error 209 gives {209}.
  std::vector<std::uint32_t> InternalErrors() const {
    std::vector<std::uint32_t> codes;
    for (const auto& e : events) {
      if (auto* error = dynamic_cast<const Events::TaskInternalErrorEvent*>(e.get())) codes.push_back(error->code);
    }
    return codes;
  }
  std::vector<TaskState> states;
  std::vector<Events::EventPtr> events;
};

// A worker task whose data can be told apart by its bytes: settings are 0x5e, the common context
// 0xc0, and an instance's own context 0xc1 followed by its pid. RestoreStates is made public so
// that a test can put the task into a state without commands or reports.
class TestTask : public WPTask {
 public:
  // With the default null manager there is nobody to supply a worker, so a start or a recovery is
  // bound to fail; the tests of those failures rest on this. The task is made for one instance,
  // though the fixture may bind more.
  explicit TestTask(TaskType type = 8193, WPManager* manager = nullptr, WPEventSource* events = nullptr)
      : WPTask(std::make_shared<TaskSyncObject>(), MakeId(1), MakeId(2), 1, manager, events), type_(type) {}
  using StatefulTask::RestoreStates;

  TaskType GetType() const override { return type_; }
  void SetSettings(const Settings::TaskSettingsHolderBase&) override {}
  std::shared_ptr<QS::IContainer> GetSettingsForReport() override { return nullptr; }
  void GetSettingsData(std::vector<std::uint8_t>& data) override {
    if (settingsFail) throw ProductError(101, "test", 1);
    data = {0x5e};
  }
  void PrepareContext(std::vector<std::uint8_t>& context) override {
    if (contextFail) throw ProductError(101, "test", 2);
    context = {0xc0};
  }
  bool AssignInstanceContext(std::int32_t pid, std::vector<std::uint8_t>& context) override {
    // False means that the instance has no context of its own and gets the one from
    // PrepareContext. The pid is cut to one byte below, so a pid put in `special` should be at
    // most 255 to be recognised in the data.
    if (!special.count(pid)) return false;
    context = {0xc1, static_cast<std::uint8_t>(pid)};
    return true;
  }
  // Counters summed, as an integrator of two scan records would.
  void IntegrateStatistics(const std::vector<Statistics::TaskStatisticsHolderPtr>& records,
                           Statistics::TaskStatisticsHolderBase& into) override {
    if (!sumRecords) return WPTask::IntegrateStatistics(records, into);
    FakeStatistics sum(8193);
    // The cast is to a reference, so a record of another class raises std::bad_cast instead of
    // being left out of the sum. Adding up in a local record and assigning at the end keeps `into`
    // unchanged if that happens.
    for (const auto& r : records) sum.counter += dynamic_cast<FakeStatistics&>(*r).counter;
    into.Assign(sum);
  }

  bool settingsFail = false, contextFail = false, sumRecords = false;
  std::set<std::int32_t> special;

 private:
  const TaskType type_;
};

class WPTaskTest : public ::testing::Test {
 protected:
  // Applies to the task made with the fixture only. A test that replaces `task` must set the
  // observer again if it wants to see what the new task tells.
  void SetUp() override { task->SetObserver(&observer); }

  // An instance in worker `pid`, already in `state`, bound to the task.
  std::shared_ptr<FakeWorker> Bind(std::int32_t pid, TaskState state, std::int64_t timestamp = 0,
                                   TaskState previous = kTaskStateUnknown) {
    auto worker = std::make_shared<FakeWorker>(pid);
    auto instance = std::make_shared<WPTaskInstance>(task->GetType(), MakeId(1), MakeId(2));
    instance->AttachProxy(worker);
    // Two steps, since an instance takes its previous state from the one it leaves: setting
    // `previous` and then `state` gives an instance that seems to have moved between them.
    instance->SetState(previous);
    instance->SetState(state);
    task->BindInstance(pid, timestamp, instance);
    // Reached only when the bind succeeded, as BindInstance throws for a pid that is already
    // bound. When a test changes to a new task and binds the same pid, this entry is replaced by
    // the new worker.
    workers[pid] = worker;
    return worker;
  }
  // Instances in the given states (pids 101, 102, ...) and the task in
  // `state` after `previous`.
  void Given(TaskState state, std::vector<TaskState> instances, TaskState previous = kTaskStateUnknown) {
    // The pid follows from the position: the first state belongs to pid 101, the second to 102.
    // The tests use these numbers directly.
    for (std::size_t i = 0; i < instances.size(); ++i) Bind(101 + static_cast<std::int32_t>(i), instances[i]);
    // The task's state is set as given and not derived from the instances, so the two may
    // disagree. Some tests need that, such as a Stopping task whose instances still run.
    task->RestoreStates(state, previous);
  }
  std::map<std::int32_t, TaskState> InstanceStates() {
    struct Collect : WPTaskInstanceVisitor {
      void Visit(std::int32_t pid, TaskState state) override { states[pid] = state; }
      std::map<std::int32_t, TaskState> states;
    } collect;
    // Only instances still in the task's table are visited, so a pid missing from the result has
    // been removed; an empty map means that none are left.
    task->EnumerateInstances(collect);
    return collect.states;
  }
  void Report(std::int32_t pid, TaskState state) {
    // Takes the way a worker's own event takes: the task finds the instance by pid and works out
    // its own state from all of them. The event carries MakeId(2), the runtime id that TestTask
    // and its instances are made with.
    task->OnWPTaskEvent(pid, std::make_shared<Events::TaskStateEvent>(MakeId(2), state, kTaskStateUnknown, 0));
  }

  std::shared_ptr<TestTask> task = std::make_shared<TestTask>();
  RecordingTaskObserver observer;
  std::map<std::int32_t, std::shared_ptr<FakeWorker>> workers;
};

TEST_F(WPTaskTest, TheTaskStateFollowsItsInstancesReports) {
  struct Case {
    const char* name;
    TaskState task, previous;
    std::vector<TaskState> instances;
    std::vector<std::pair<std::int32_t, TaskState>> reports;
    std::vector<TaskState> expected;  // the task's state after each report
  };
  // In "one running instance is enough", 101 reports Running while 102 is still Starting, so the
  // task waits. Then 102 reports Failed; nobody is starting any more and 101 runs, so the task
  // becomes Running. In "failed when one failed", the task holds at Running until 102 has ended
  // too, and then the failure outweighs the completion.
  const Case cases[] = {
      {"starting waits for every instance", kTaskStateStarting, kTaskStateUnknown,
       {kTaskStateStarting, kTaskStateStarting}, {{101, kTaskStateRunning}, {102, kTaskStateRunning}},
       {kTaskStateStarting, kTaskStateRunning}},
      {"one running instance is enough", kTaskStateStarting, kTaskStateUnknown,
       {kTaskStateStarting, kTaskStateStarting}, {{101, kTaskStateRunning}, {102, kTaskStateFailed}},
       {kTaskStateStarting, kTaskStateRunning}},
      {"completed when all completed", kTaskStateRunning, kTaskStateStarting, {kTaskStateRunning, kTaskStateRunning},
       {{101, kTaskStateCompleted}, {102, kTaskStateCompleted}}, {kTaskStateRunning, kTaskStateCompleted}},
      {"failed when one failed", kTaskStateRunning, kTaskStateStarting, {kTaskStateRunning, kTaskStateRunning},
       {{101, kTaskStateCompleted}, {102, kTaskStateFailed}}, {kTaskStateRunning, kTaskStateFailed}},
      {"failed wins over stopped", kTaskStateStopping, kTaskStateRunning, {kTaskStateStopping, kTaskStateStopping},
       {{101, kTaskStateStopped}, {102, kTaskStateFailed}}, {kTaskStateStopping, kTaskStateFailed}},
      {"stopped", kTaskStateStopping, kTaskStateRunning, {kTaskStateStopping},
       {{101, kTaskStateStopped}}, {kTaskStateStopped}},
      {"suspended stays while one is suspended", kTaskStateSuspended, kTaskStateSuspending,
       {kTaskStateSuspended, kTaskStateSuspended}, {{101, kTaskStateFailed}}, {kTaskStateSuspended}},
      {"suspending", kTaskStateSuspending, kTaskStateRunning, {kTaskStateSuspending, kTaskStateSuspending},
       {{101, kTaskStateSuspended}, {102, kTaskStateSuspended}}, {kTaskStateSuspending, kTaskStateSuspended}},
      {"resuming", kTaskStateResuming, kTaskStateSuspended, {kTaskStateResuming}, {{101, kTaskStateRunning}},
       {kTaskStateRunning}},
      {"reloading from suspended", kTaskStateReloading, kTaskStateSuspended,
       {kTaskStateReloading, kTaskStateReloading}, {{101, kTaskStateSuspended}, {102, kTaskStateSuspended}},
       {kTaskStateReloading, kTaskStateSuspended}},
      {"reloading from running", kTaskStateReloading, kTaskStateRunning, {kTaskStateReloading, kTaskStateReloading},
       {{101, kTaskStateRunning}, {102, kTaskStateRunning}}, {kTaskStateReloading, kTaskStateRunning}},
      {"recovering until the new instance runs", kTaskStateRecovering, kTaskStateRunning, {kTaskStateStarting},
       {{101, kTaskStateStarting}, {101, kTaskStateRunning}}, {kTaskStateRecovering, kTaskStateRunning}},
      {"an instance whose protection is interrupted, then back", kTaskStateRunning, kTaskStateStarting,
       {kTaskStateRunning}, {{101, kTaskStateRecovering}, {101, kTaskStateRecovering}, {101, kTaskStateRunning}},
       {kTaskStateRecovering, kTaskStateRecovering, kTaskStateRunning}},
      {"interrupted while another instance runs", kTaskStateRunning, kTaskStateStarting,
       {kTaskStateRunning, kTaskStateRunning}, {{101, kTaskStateRecovering}, {102, kTaskStateRecovering}},
       {kTaskStateRunning, kTaskStateRecovering}},
      {"a finished task takes no report", kTaskStateCompleted, kTaskStateRunning, {kTaskStateCompleted},
       {{101, kTaskStateRunning}}, {kTaskStateCompleted}},
      {"an unknown worker is not heard", kTaskStateRunning, kTaskStateStarting, {kTaskStateRunning},
       {{999, kTaskStateFailed}}, {kTaskStateRunning}},
      {"disposed is no report", kTaskStateRunning, kTaskStateStarting, {kTaskStateRunning},
       {{101, kTaskStateDisposed}}, {kTaskStateRunning}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new task for each row, since one that reached a final state takes no further reports and
    // could not serve the next row.
    task = std::make_shared<TestTask>();
    task->SetObserver(&observer);
    Given(c.task, c.instances, c.previous);
    for (std::size_t i = 0; i < c.reports.size(); ++i) {
      Report(c.reports[i].first, c.reports[i].second);
      // Checked after each report and not just at the end, so that a task which changes state too
      // early is caught; `expected` needs one entry for each report.
      EXPECT_EQ(task->GetState(), c.expected[i]) << "after report " << i;
    }
  }
}

TEST_F(WPTaskTest, ReportsAreHeardOnlyAfterTheStampOfABoundInstance) {
  Bind(101, kTaskStateRunning, 5000);
  // Derives Running from the bound instance without telling the observer, which is why the list at
  // the end of this test holds Completed alone.
  task->RestoreState();
  ASSERT_EQ(task->GetState(), kTaskStateRunning);
  task->OnWPTaskInstanceStateChange({101, 5000, kTaskStateCompleted});
  EXPECT_EQ(task->GetState(), kTaskStateRunning) << "as old as what the worker told at binding";
  // One above the bound stamp of 5000 is enough: the comparison is strict, so 5000 itself is
  // dropped and 5001 is heard.
  task->OnWPTaskInstanceStateChange({101, 5001, kTaskStateCompleted});
  EXPECT_EQ(task->GetState(), kTaskStateCompleted);
  EXPECT_EQ(observer.states, (std::vector<TaskState>{kTaskStateCompleted}));
}

TEST_F(WPTaskTest, OtherEventsPassOnlyFromTheTasksOwnWorkersWhileItRuns) {
  Given(kTaskStateRunning, {kTaskStateRunning}, kTaskStateStarting);
  auto detection = std::make_shared<Events::InfectedAccessDetectedEvent>(MakeId(2));
  task->OnWPTaskEvent(101, detection);
  // No instance is bound for pid 555, so its event is dropped although it carries the task's own
  // runtime id. The sender decides, not the id.
  task->OnWPTaskEvent(555, std::make_shared<Events::InfectedAccessDetectedEvent>(MakeId(2)));
  ASSERT_EQ(observer.events.size(), 1u);
  // Compares pointers: the observer gets the very object that was passed in, not a copy.
  EXPECT_EQ(observer.events[0], detection);
  // An unchanged state is still told to the observer; no state event passes.
  Report(101, kTaskStateRunning);
  EXPECT_EQ(observer.states, (std::vector<TaskState>{kTaskStateRunning}));
  EXPECT_EQ(observer.events.size(), 1u);

  // The state is set directly, so the worker is still bound and the pid still known; the final
  // state alone makes the task drop the event that it passed on before.
  task->RestoreStates(kTaskStateFailed, kTaskStateRunning);
  task->OnWPTaskEvent(101, detection);
  EXPECT_EQ(observer.events.size(), 1u) << "dropped once the task failed";
}

// A task bound again after a restart hears its workers before its
// controller is attached: what they report meanwhile reaches the observer,
// in order and once, when the task registers as the event sink again, or
// before the next report.
TEST_F(WPTaskTest, ReportsBeforeTheTaskHasAnObserverReachItOnceItHasOne) {
  for (const bool bySink : {true, false}) {
    SCOPED_TRACE(bySink ? "at the sink's registration" : "before the next report");
    auto rebound = std::make_shared<TestTask>();
    auto instance = std::make_shared<WPTaskInstance>(rebound->GetType(), MakeId(1), MakeId(2));
    instance->AttachProxy(std::make_shared<FakeWorker>(101));
    instance->SetState(kTaskStateRunning);
    rebound->BindInstance(101, 0, instance);
    rebound->RestoreState();
    ASSERT_EQ(rebound->GetState(), kTaskStateRunning);
    auto first = std::make_shared<Events::InfectedAccessDetectedEvent>(MakeId(2));
    auto second = std::make_shared<Events::InfectedAccessDetectedEvent>(MakeId(2));
    rebound->OnWPTaskEvent(101, first);
    rebound->OnWPTaskEvent(101, second);
    RecordingTaskObserver late;
    rebound->SetObserver(&late);
    // Setting the observer does not hand over what was held. That waits for the sink's
    // registration or the next report, whichever comes first.
    EXPECT_TRUE(late.events.empty());
    auto third = std::make_shared<Events::InfectedAccessDetectedEvent>(MakeId(2));
    if (bySink) rebound->RegisterEventSink();
    rebound->OnWPTaskEvent(101, third);
    // Without an earlier registration this is the first one, otherwise the second. In both cases
    // the held events have gone out already, so a list of exactly three shows that nothing is
    // delivered twice.
    rebound->RegisterEventSink();
    EXPECT_EQ(late.events, (std::vector<Events::EventPtr>{first, second, third}));
    // `late` is declared after `rebound` and so is destroyed before it. The observer is taken away
    // first so that the task is not left pointing at an object that is gone.
    rebound->SetObserver(nullptr);
  }
}

// A run that ended while no service took its events: bound again in the
// state it ended in, the task still hands what its workers reported
// meanwhile (held by the event source) to its observer, in order, when it
// registers as the event sink; state reports and other workers' events do
// not pass, nor does anything that comes after.
TEST_F(WPTaskTest, ATaskBoundInItsEndedStateHandsItsHeldReportsToItsObserver) {
  for (const TaskState ended : {kTaskStateCompleted, kTaskStateFailed}) {
    SCOPED_TRACE(::testing::PrintToString(ended));
    WPEventSource source;
    source.Start();
    const auto send = [&](std::int32_t pid, const Events::Event& event) {
      // The event is turned into bytes and given to the source as one from a worker would be. The
      // observer later receives a rebuilt object, so the test compares user names and not
      // pointers.
      const auto bytes = Events::GetEventBinary(event);
      source.ProcessEvent(pid, event.GetType(), bytes.data(), bytes.size());
    };
    const auto detection = [](const wchar_t* name) {
      auto event = std::make_shared<Events::InfectedAccessDetectedEvent>(MakeId(2));
      event->SetUserName(name);
      return event;
    };
    // Sent before any task has registered with the source, so all four are held. Only two may come
    // through: the one from pid 555 is a stranger's, and the state event is not passed on as an
    // event. "second" does pass, although it was sent after the state event.
    send(101, *detection(L"first"));
    send(555, *detection(L"stranger"));
    send(101, Events::TaskStateEvent(MakeId(2), ended, kTaskStateRunning, 0));
    send(101, *detection(L"second"));

    auto rebound = std::make_shared<TestTask>(8193, nullptr, &source);
    auto instance = std::make_shared<WPTaskInstance>(rebound->GetType(), MakeId(1), MakeId(2));
    instance->AttachProxy(std::make_shared<FakeWorker>(101));
    // Running comes first so that the instance has a plausible previous state, as it would after a
    // run that ended normally.
    instance->SetState(kTaskStateRunning);
    instance->SetState(ended);
    rebound->BindInstance(101, 0, instance);
    rebound->RestoreState();
    ASSERT_EQ(rebound->GetState(), ended);
    RecordingTaskObserver late;
    rebound->SetObserver(&late);
    rebound->RegisterEventSink();
    std::vector<std::wstring> names;
    for (const auto& event : late.events) {
      EXPECT_EQ(event->GetType(), Events::InfectedAccessDetectedEvent::kType);
      names.push_back(event->GetUserName());
    }
    EXPECT_EQ(names, (std::vector<std::wstring>{L"first", L"second"}));
    EXPECT_EQ(rebound->GetState(), ended);
    // The ended state came from RestoreState, and the held state report does not announce it
    // again, so the observer hears of no change.
    EXPECT_TRUE(late.states.empty());
    rebound->OnWPTaskEvent(101, detection(L"after"));
    EXPECT_EQ(late.events.size(), 2u) << "once bound, the ended task hears nothing more";
    rebound->SetObserver(nullptr);
    source.Stop();
  }
}

TEST_F(WPTaskTest, CommandsGoToTheInstancesThatCanTakeThem) {
  Given(kTaskStateRunning, {kTaskStateRunning, kTaskStateRunning}, kTaskStateStarting);
  // Only 102 refuses, so the suspension succeeds halfway: the error reports it, the task stays
  // Running, and 101 is not brought back from Suspending.
  workers[102]->refuse = {"suspend"};
  try {
    task->Suspend();
    ADD_FAILURE() << "suspended";
  } catch (const WPTask::InstanceFailedError& e) {
    EXPECT_EQ(e.code(), 104u);
  }
  EXPECT_EQ(task->GetState(), kTaskStateRunning) << "the task's state stays";
  EXPECT_EQ(InstanceStates(), (std::map<std::int32_t, TaskState>{{101, kTaskStateSuspending}, {102, kTaskStateRunning}}));

  // Stop reaches the instances that run or are suspended, not the suspending one.
  task->Stop();
  // The task moves on although 101 was not asked. One instance accepting the stop is enough here,
  // where the suspension above failed because an instance that was asked refused.
  EXPECT_EQ(task->GetState(), kTaskStateStopping);
  EXPECT_EQ(workers[101]->calls, (std::vector<std::string>{"suspend"}));
  EXPECT_EQ(workers[102]->calls, (std::vector<std::string>{"suspend", "stop"}));

  // The task is Stopping now, which allows neither command, whatever the single instances could
  // still take.
  EXPECT_THROW(task->Resume(), Task::InvalidOperationError);
  EXPECT_THROW(task->Suspend(), Task::InvalidOperationError);
  EXPECT_THROW(TestTask().Stop(), WPTask::NoInstancesError) << "no instance comes before the state";
}

// A task recovering because its live instance reported its protection
// interrupted is stopped like a running one; a crash recovery is not.
TEST_F(WPTaskTest, StopTakesARecoveringTaskOnlyWhenNoWorkerEnded) {
  Given(kTaskStateRunning, {kTaskStateRunning}, kTaskStateStarting);
  // The instance reports Recovering by itself while its worker is alive. That makes the task
  // Recovering with no worker lost, which is the case in which Stop is still accepted.
  Report(101, kTaskStateRecovering);
  ASSERT_EQ(task->GetState(), kTaskStateRecovering);
  EXPECT_TRUE(task->InterruptedByItsInstances());
  task->Stop();
  EXPECT_EQ(task->GetState(), kTaskStateStopping);
  EXPECT_EQ(workers[101]->calls, (std::vector<std::string>{"stop"}));
  Report(101, kTaskStateStopped);
  EXPECT_EQ(task->GetState(), kTaskStateStopped);

  // The worker of the interrupted instance ends: now a crash recovery (which
  // fails here, there being no worker to take its place).
  task = std::make_shared<TestTask>();
  task->SetObserver(&observer);
  // Forgets the first task's worker, so that the empty call list checked below belongs to the new
  // one.
  workers.clear();
  Given(kTaskStateRunning, {kTaskStateRunning}, kTaskStateStarting);
  Report(101, kTaskStateRecovering);
  ASSERT_TRUE(task->OnWPCrashed(101, true));
  EXPECT_FALSE(task->InterruptedByItsInstances());
  EXPECT_ANY_THROW(task->Stop());
  EXPECT_TRUE(workers[101]->calls.empty()) << "the ended worker is not asked";
  // The recovery goes on after OnWPCrashed has returned and fails for want of a manager, so the
  // final state has to be waited for.
  ASSERT_TRUE(platform::testing::Eventually([&] { return task->GetState() == kTaskStateFailed; }));
}

// The worker of an interrupted task ends: the task, still Recovering, tells
// its observer again (so the crash is counted), or fails when no recovery is
// allowed any more.
TEST_F(WPTaskTest, AWorkerEndingAfterAnInterruptionIsACrash) {
  for (const bool allowed : {true, false}) {
    SCOPED_TRACE(allowed);
    task = std::make_shared<TestTask>();
    task->SetObserver(&observer);
    workers.clear();
    Given(kTaskStateRunning, {kTaskStateRunning}, kTaskStateStarting);
    Report(101, kTaskStateRecovering);
    ASSERT_TRUE(task->InterruptedByItsInstances());
    // The interruption has already told the observer Recovering once. Clearing the list leaves
    // only what the crash adds, so a Recovering seen afterwards must be the second telling.
    observer.states.clear();
    ASSERT_TRUE(task->OnWPCrashed(101, allowed));
    if (!allowed) {
      EXPECT_EQ(task->GetState(), kTaskStateFailed) << "failed at once";
    }
    // Allowed, the recovery fails later: no worker takes the lost one's place.
    ASSERT_TRUE(platform::testing::Eventually([&] { return task->GetState() == kTaskStateFailed; }));
    // With recovery allowed the crash gives Recovering again and then Failed; without it the only
    // thing told is Failed, with no Recovering in between.
    EXPECT_EQ(observer.states, allowed ? (std::vector<TaskState>{kTaskStateRecovering, kTaskStateFailed})
                                       : (std::vector<TaskState>{kTaskStateFailed}));
  }
}

TEST_F(WPTaskTest, ReloadsSendTheSettingsOrEachInstancesContext) {
  Given(kTaskStateSuspended, {kTaskStateSuspended, kTaskStateSuspended}, kTaskStateSuspending);
  task->special = {102};
  task->ReloadContext();
  // A context reload is not a change of state for the task, just as for an instance, while the
  // settings reload further down takes it to Reloading with Suspended kept as the state to return
  // to.
  EXPECT_EQ(task->GetState(), kTaskStateSuspended);
  EXPECT_EQ(workers[101]->reloaded, (std::vector<std::uint8_t>{0xc0}));
  EXPECT_EQ(workers[102]->reloaded, (std::vector<std::uint8_t>{0xc1, 102}));

  task->ReloadSettings();
  EXPECT_EQ(task->GetState(), kTaskStateReloading);
  EXPECT_EQ(task->GetPreviousState(), kTaskStateSuspended);
  // Settings are the same for all instances. Replacing the 0xc0 left by the context reload shows
  // that the second call arrived.
  EXPECT_EQ(workers[101]->reloaded, (std::vector<std::uint8_t>{0x5e}));

  // Settings that cannot be made: 104 with the cause, nobody asked.
  task->RestoreStates(kTaskStateSuspended, kTaskStateReloading);
  task->settingsFail = true;
  try {
    task->ReloadSettings();
    ADD_FAILURE() << "reloaded";
  } catch (const WPTask::InstanceFailedError& e) {
    // 104 is the task's error for an instance that failed, and 101 is what GetSettingsData threw,
    // kept as its cause.
    EXPECT_EQ(e.GetCodeChain(), "B4X104X4X101X");
  }
  // The two calls are the context and settings reloads made earlier; the failed attempt added
  // none, as the settings are made before a worker is asked.
  EXPECT_EQ(workers[101]->calls.size(), 2u);

  // An instance that cannot reload in its state counts as a refusal.
  task = std::make_shared<TestTask>();
  Given(kTaskStateSuspended, {kTaskStateSuspended, kTaskStateStarting}, kTaskStateSuspending);
  EXPECT_THROW(task->ReloadSettings(), WPTask::InstanceFailedError);
  EXPECT_EQ(task->GetState(), kTaskStateSuspended);
  // The refusal of 102 did not keep 101 from being asked. 101 has taken the settings, yet the task
  // remains Suspended because not all instances accepted.
  EXPECT_EQ(workers[101]->calls, (std::vector<std::string>{"settings"}));
}

TEST_F(WPTaskTest, DisposeOnlyInAFinalStateAndOnce) {
  // Both instances have ended but the task is still Running. The task's own state decides, so
  // Dispose returns without an error and asks no worker.
  Given(kTaskStateRunning, {kTaskStateFailed, kTaskStateCompleted}, kTaskStateStarting);
  task->Dispose();
  EXPECT_EQ(task->GetState(), kTaskStateRunning);
  EXPECT_TRUE(workers[101]->calls.empty());

  task->RestoreStates(kTaskStateCompleted, kTaskStateRunning);
  workers[101]->broken = {"dispose"};
  task->Dispose();
  EXPECT_EQ(task->GetState(), kTaskStateDisposed);
  // The instance whose worker failed to answer is dropped too; a dead worker must not keep a
  // finished task from being disposed.
  EXPECT_TRUE(InstanceStates().empty());
  EXPECT_EQ(workers[102]->calls, (std::vector<std::string>{"dispose"})) << "past the one that failed";
  task->Dispose();
  // A single entry after three calls: the first came too early and the last found the task already
  // disposed.
  EXPECT_EQ(observer.states, (std::vector<TaskState>{kTaskStateDisposed}));
}

TEST_F(WPTaskTest, StatisticsAreCombinedOnlyWhenEveryInstanceAnswered) {
  Given(kTaskStateRunning, {kTaskStateRunning, kTaskStateRunning}, kTaskStateStarting);
  task->sumRecords = true;
  workers[101]->percent = 30, workers[101]->finish = 500, workers[101]->counter = 2;
  workers[102]->percent = 61, workers[102]->finish = 900, workers[102]->counter = 3;
  std::uint8_t percent = 0;
  std::int64_t finish = 0;
  FakeStatistics statistics(8193, 77);
  task->QueryStatistics(percent, finish, statistics);
  // The progress is the mean, cut to a whole number: (30 + 61) / 2 = 45.5 gives 45. The finish
  // time is the latest of the two, 900, and the counters add up to 2 + 3 = 5 in place of the 77
  // that was there.
  EXPECT_EQ(percent, 45);
  EXPECT_EQ(finish, 900);
  EXPECT_EQ(statistics.counter, 5u);

  workers[102]->refuse = {"statistics"};
  // Values that no worker reports, so that any write would show. Unlike a query in the wrong
  // state, a missing answer raises nothing; the caller sees it only by its values being unchanged.
  percent = 1, finish = 1, statistics.counter = 1;
  task->QueryStatistics(percent, finish, statistics);
  EXPECT_EQ(std::make_tuple(percent, finish, statistics.counter), std::make_tuple(std::uint8_t{1}, std::int64_t{1}, 1u));

  task->RestoreStates(kTaskStateStarting, kTaskStatePreparedToStart);
  EXPECT_THROW(task->QueryStatistics(percent, finish, statistics), Task::InvalidOperationError);
  EXPECT_THROW(TestTask().QueryStatistics(percent, finish, statistics), WPTask::NoInstancesError);
}

TEST_F(WPTaskTest, OneInstancesStatisticsNeedNoIntegration) {
  Given(kTaskStateRunning, {kTaskStateRunning}, kTaskStateStarting);
  // `sumRecords` stays false, so the test's own summing is not used, and the one record has to
  // reach the caller with its counter of 8 intact.
  workers[101]->percent = 40, workers[101]->counter = 8;
  std::uint8_t percent = 0;
  std::int64_t finish = 0;
  FakeStatistics statistics(8193);
  task->QueryStatistics(percent, finish, statistics);
  EXPECT_EQ(percent, 40);
  EXPECT_EQ(statistics.counter, 8u);
}

// The controller of a task whose worker did not answer keeps the figures
// of the last answer: the progress and the estimated finish time do not
// turn to "unknown" for a while.
TEST_F(WPTaskTest, AQueryTheWorkersDidNotAnswerLeavesTheLastFigures) {
  Given(kTaskStateRunning, {kTaskStateRunning}, kTaskStateStarting);
  workers[101]->percent = 40, workers[101]->finish = 900, workers[101]->counter = 8;
  RecordingObserver events;
  TaskController controller(task->GetSyncObject(), &events, nullptr,
                            TaskPersistentInfo(MakeId(1), task->GetType(), kTaskCategoryUser, L"Scan", L""), MakeId(2),
                            kTaskStateRunning, kTaskStateStarting, std::make_shared<FakeStatistics>(8193),
                            TaskControllerServices{nullptr, {}});
  controller.SetTask(task);
  controller.UpdateTaskStatistics();
  // An assertion that ends the test, because the checks below mean nothing unless a first query
  // really stored 900.
  ASSERT_EQ(controller.GetRuntimeInfo().EstimatedFinishTime, 900);

  // The two calls fail at different points: refusing "info" stops the query at once, while
  // refusing "statistics" comes after new runtime information was already received. Neither may
  // disturb the stored figures.
  for (const char* unanswered : {"info", "statistics"}) {
    SCOPED_TRACE(unanswered);
    workers[101]->refuse = {unanswered};
    controller.UpdateTaskStatistics();
    EXPECT_EQ(controller.GetRuntimeInfo().CompletePercent, 40);
    EXPECT_EQ(controller.GetRuntimeInfo().EstimatedFinishTime, 900);
  }
  // Cleared so that the next failure is due to the raised RPC error alone. It must not escape from
  // UpdateTaskStatistics either.
  workers[101]->refuse.clear();
  workers[101]->broken = {"info"};
  controller.UpdateTaskStatistics();
  EXPECT_EQ(controller.GetRuntimeInfo().EstimatedFinishTime, 900) << "a worker gone";
}

TEST_F(WPTaskTest, ResultsOfACompletedDownloadAreMerged) {
  task = std::make_shared<TestTask>(kDownloadBasesTaskType);
  Given(kTaskStateRunning, {kTaskStateCompleted, kTaskStateCompleted}, kTaskStateStarting);
  // Both instances have completed, but the task itself is still Running, so there is no result
  // yet: a null pointer, not an error.
  EXPECT_FALSE(task->QueryTaskResult());
  task->RestoreStates(kTaskStateCompleted, kTaskStateRunning);
  workers[102]->basesDownloaded = true;
  // The instance that refuses is passed over. The merged result comes from 102 alone, and its
  // downloaded bases are enough to make the result true.
  workers[101]->refuse = {"result"};
  auto result = std::dynamic_pointer_cast<TaskResultHolder<kDownloadBasesTaskType>>(task->QueryTaskResult());
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->Result().BasesDownloaded);
}

// Crashes that are not recovered: the instance fails (event 209 while the
// task had not finished) and leaves the table.
TEST_F(WPTaskTest, ACrashThatIsNotRecoveredFailsTheInstance) {
  // `event` tells whether an internal error is expected. It is false only for the task that had
  // completed before the crash, for which losing the worker changes nothing.
  struct Case {
    const char* name;
    TaskType type;
    bool allowed;
    TaskState task;
    std::vector<TaskState> instances;
    TaskState after;
    bool event;
  };
  const Case cases[] = {
      {"suspended, one instance", 8193, true, kTaskStateSuspended, {kTaskStateSuspended}, kTaskStateFailed, true},
      {"suspended, another stays", 8193, true, kTaskStateSuspended, {kTaskStateSuspended, kTaskStateSuspended},
       kTaskStateSuspended, true},
      {"recovery not allowed", 8193, false, kTaskStateRunning, {kTaskStateRunning}, kTaskStateFailed, true},
      {"an update is not recovered", 16385, true, kTaskStateRunning, {kTaskStateRunning}, kTaskStateFailed, true},
      {"already completed", 8193, true, kTaskStateCompleted, {kTaskStateCompleted}, kTaskStateCompleted, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    task = std::make_shared<TestTask>(c.type);
    // The observer is shared by all rows; without a fresh one, a 209 from an earlier row would be
    // counted again.
    observer = RecordingTaskObserver();
    task->SetObserver(&observer);
    Given(c.task, c.instances, kTaskStateRunning);
    // The return value tells whether the pid belonged to this task. A crash of some other worker
    // is answered with false and changes nothing, so the real crash on the next line still finds
    // its instance.
    EXPECT_FALSE(task->OnWPCrashed(4242, c.allowed)) << "no instance there";
    EXPECT_TRUE(task->OnWPCrashed(101, c.allowed));
    EXPECT_EQ(task->GetState(), c.after);
    // Gone from the table in each row, also where the task goes on with another instance or had
    // already completed.
    EXPECT_EQ(InstanceStates().count(101), 0u);
    EXPECT_EQ(observer.InternalErrors(), c.event ? std::vector<std::uint32_t>{209} : std::vector<std::uint32_t>{});
  }
}

// Without a worker for the new instance, a recoverable crash fails too:
// Recovering first, then Failed once the recovery found no worker.
TEST_F(WPTaskTest, ARecoveryWithoutAWorkerFailsTheInstance) {
  Given(kTaskStateRunning, {kTaskStateRunning}, kTaskStateStarting);
  EXPECT_TRUE(task->OnWPCrashed(101, true));
  // OnWPCrashed returns while the recovery is still to come, so Failed is waited for and not
  // checked directly.
  ASSERT_TRUE(platform::testing::Eventually([&] { return task->GetState() == kTaskStateFailed; }));
  EXPECT_EQ(observer.states, (std::vector<TaskState>{kTaskStateRecovering, kTaskStateFailed}));
  EXPECT_TRUE(InstanceStates().empty());
  // In contrast to a crash that is never recovered, which gives 209, a recovery that fails shows
  // only in the states.
  EXPECT_TRUE(observer.InternalErrors().empty());
}

TEST_F(WPTaskTest, AStartWithoutWorkersFailsWithAnErrorPerInstance) {
  // Whoever waits for the start's outcome hears of the failure, also one
  // that asks after the start settled.
  std::atomic<int> outcome{-1};
  {
    std::lock_guard lock(*task->GetSyncObject());  // as the controller calls
    task->Start();
    // The callback may run on another thread, hence the atomic, which starts at -1 to keep "not
    // heard yet" apart from false, stored as 0.
    task->WhenStartSettled([&](bool started) { outcome = started; });
  }
  // The start may still be under way or may have failed by now; a second one is refused either
  // way.
  EXPECT_THROW(task->Start(), Task::InvalidOperationError);
  ASSERT_TRUE(platform::testing::Eventually([&] { return task->GetState() == kTaskStateFailed; }));
  // Waited for separately, because the state turning Failed does not prove that the callback has
  // already run.
  ASSERT_TRUE(platform::testing::Eventually([&] { return outcome != -1; }));
  EXPECT_EQ(outcome, 0);
  // One error, as TestTask is made for one instance.
  EXPECT_EQ(observer.InternalErrors(), (std::vector<std::uint32_t>{210}));
  EXPECT_EQ(observer.states, (std::vector<TaskState>{kTaskStateStarting, kTaskStateFailed}));
  // Begins as true so that only the callback can make it false. It is read right after the call,
  // so for a settled start the callback has to run before WhenStartSettled returns.
  bool late = true;
  task->WhenStartSettled([&](bool started) { late = started; });
  EXPECT_FALSE(late);

  // A task no shared pointer owns cannot start its work: it fails at once.
  TestTask loose;
  RecordingTaskObserver looseObserver;
  loose.SetObserver(&looseObserver);
  // `loose` lives on the stack, so no shared pointer can keep it alive for work done later. The
  // start settles inside this call, which is why the checks below need no waiting.
  loose.Start();
  EXPECT_EQ(loose.GetState(), kTaskStateFailed);
  ASSERT_EQ(looseObserver.events.size(), 1u);
  EXPECT_EQ(looseObserver.events[0]->GetType(), 8210);
  bool looseStarted = true;
  loose.WhenStartSettled([&](bool started) { looseStarted = started; });
  EXPECT_FALSE(looseStarted);
}

TEST_F(WPTaskTest, RestoreStateDerivesTheTaskStateFromTheBoundInstances) {
  struct Case {
    std::vector<TaskState> instances;
    TaskState state;  // kTaskStateUnknown: 207
  };
  // An ended instance beside a live one is read by how it ended: with a running one, a stopped
  // instance makes the task Stopping, while a completed one leaves it Running. Once all have
  // ended, Failed outweighs Stopped, and Stopped outweighs Completed.
  const Case cases[] = {
      {{kTaskStateRunning, kTaskStateStopped}, kTaskStateStopping},
      {{kTaskStateFailed, kTaskStateStopped}, kTaskStateFailed},
      {{kTaskStateStopped, kTaskStateCompleted}, kTaskStateStopped},
      {{kTaskStateRunning, kTaskStateSuspended}, kTaskStateSuspending},
      {{kTaskStateSuspended}, kTaskStateSuspended},
      {{kTaskStateRunning, kTaskStateCompleted}, kTaskStateRunning},
      {{kTaskStateFailed, kTaskStateCompleted}, kTaskStateFailed},
      {{kTaskStateCompleted}, kTaskStateCompleted},
      {{kTaskStateRunning, kTaskStateResuming}, kTaskStateResuming},
      // Live instances whose protection is interrupted: recovering from
      // running, its reports heard.
      {{kTaskStateRecovering}, kTaskStateRecovering},
      {{kTaskStateDisposed}, kTaskStateUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.instances));
    task = std::make_shared<TestTask>();
    for (std::size_t i = 0; i < c.instances.size(); ++i) {
      // The previous state is Suspended for all of them, so a test can see when the task takes it
      // over: the Resuming row does, while Recovering is given Running instead, and the others
      // stay at Unknown even where the derived state is itself a transition.
      Bind(101 + static_cast<std::int32_t>(i), c.instances[i], 1, kTaskStateSuspended);
    }
    if (c.state == kTaskStateUnknown) {
      EXPECT_THROW(task->RestoreState(), WPTask::StateNotDerivedError);
      continue;
    }
    task->RestoreState();
    EXPECT_EQ(task->GetState(), c.state);
    // A transitional instance lends its previous state too.
    EXPECT_EQ(task->GetPreviousState(), c.state == kTaskStateResuming     ? kTaskStateSuspended
                                        : c.state == kTaskStateRecovering ? kTaskStateRunning
                                                                          : kTaskStateUnknown);
  }
  EXPECT_THROW(TestTask().RestoreState(), WPTask::NoInstancesError);
  // `task` is still the one from the last row. Its failed RestoreState did not unbind pid 101, so
  // binding that pid again is refused.
  EXPECT_THROW(Bind(101, kTaskStateRunning), WPTask::InstanceBoundError);
}

TEST_F(WPTaskTest, MissedCommandsAreSentAgainToTheInstancesStillRunning) {
  // The task was told to stop, but 101 and 103 still run, as if the command had never reached
  // them; 102 has taken it and must not be asked twice.
  Given(kTaskStateStopping, {kTaskStateRunning, kTaskStateStopping, kTaskStateRunning}, kTaskStateRunning);
  workers[101]->broken = {"stop"};
  task->ResendMissedCommandsToInstances();
  EXPECT_EQ(workers[101]->calls, (std::vector<std::string>{"stop"}));
  EXPECT_TRUE(workers[102]->calls.empty());
  EXPECT_EQ(workers[103]->calls, (std::vector<std::string>{"stop"})) << "past the one that failed";
  EXPECT_EQ(task->GetState(), kTaskStateStopping);

  // Now the missed command would be a suspension. 103 accepted the stop and is Stopping, so it is
  // left alone; 101 is still Running because its stop failed, and it gets the suspend, which its
  // script does not break.
  task->RestoreStates(kTaskStateSuspending, kTaskStateRunning);
  task->ResendMissedCommandsToInstances();
  EXPECT_EQ(workers[103]->calls, (std::vector<std::string>{"stop"})) << "stopping now, not running";
  EXPECT_EQ(workers[101]->calls, (std::vector<std::string>{"stop", "suspend"}));
}

}  // namespace
}  // namespace Tarsk::BL::Testing
