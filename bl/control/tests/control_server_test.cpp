// The control interface served in the test process over real managers (the
// access, controller, settings and task managers; a double stands in for the
// worker's task) and called through the service-control client, as every
// client process calls it.
#include "tarsk/bl/control_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <fstream>
#include <set>
#include <sstream>

#include "ipc/control_interface.h"
#include "ipc/wp_interfaces.h"
#include "platform/testing/child_process.h"
#include "platform/testing/eventually.h"
#include "platform/testing/log_capture.h"
#include "platform/crypto.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "settings_test_support.h"
#include "storages/appdatastorage.h"
#include "tarsk/bl/access_manager.h"
#include "tarsk/bl/controller_manager.h"
#include "tarsk/bl/event_manager.h"
#include "tarsk/bl/host_blocker.h"
#include "tarsk/qb/qbstorage.h"
#include "tarsk/events/qbackup_events.h"
#include "tarsk/bl/task_manager.h"
#include "tarsk/blctrl/blproxy.h"
#include "tarsk/blctrl/callback_server.h"
#include "tarsk/events/service_events.h"
#include "tarsk/events/task_events.h"
#include "tarsk/reporting/report_database.h"
#include "tarsk/reporting/report_manager.h"
#include "tarsk/reporting/task_report.h"
#include "tarsk/reporting/task_report_controller.h"
#include "tool/system/local_time.h"
#include "task_test_support.h"
#include "tarsk/statistics/task_statistics_holder.h"
#include "control_server_internal.h"

namespace Tarsk::BL::Testing {
namespace {

namespace rpc = platform::rpc;
namespace tree = Quenta::Serialization::StlDTree;
using Bytes = std::vector<std::uint8_t>;

// The tests that use this uid skip unless they run as root. It stands for the ordinary caller:
// GrantRights gives it a narrow mask, and the client program gets the number as its first
// argument.
constexpr std::uint32_t kNobody = 65534;

// What the quarantine and backup managers ask of the service: default
// settings below the test's data folder, and the events they post.
class StoreDirector : public QBDirector {
 public:
  // The path is handed back by DataFolder exactly as given here; the fixture passes it with a
  // trailing slash already in place.
  explicit StoreDirector(std::wstring data) : data_(std::move(data)) {}
  std::wstring DataFolder() override { return data_; }
  // Assigning a default object wipes whatever the caller had in the structure. As SetSettings
  // discards its argument, a later read gives the defaults again.
  void GetSettings(Settings::QuarantineSettings& out) override { out = {}; }
  void SetSettings(const Settings::QuarantineSettings&) override {}
  void GetSettings(Settings::BackupSettings& out) override { out = {}; }
  void SetSettings(const Settings::BackupSettings&) override {}
  void Subscribe(QBStorage&) override {}
  std::int64_t Now() override { return ::time(nullptr); }
  // Only the type number is kept, which is what the store test compares. The stores post while a
  // call is being served and the test's own thread reads the list, so both sides take the lock.
  void PostEvent(Events::EventPtr event) override {
    std::lock_guard guard(lock_);
    types_.push_back(event->GetType());
  }
  // Gives out a copy made under the lock, so the caller can search it while further events come
  // in.
  std::vector<std::int32_t> Types() {
    std::lock_guard guard(lock_);
    return types_;
  }

 private:
  std::wstring data_;
  std::mutex lock_;
  std::vector<std::int32_t> types_;
};

// The task manager with the preparation of instances standing in for the
// task factory: every instance is the task double.
class TestableTaskManager : public TaskManagerImpl {
 public:
  using TaskManagerImpl::ControllerServices;
  using TaskManagerImpl::ProcessTaskAction;
  using TaskManagerImpl::SetUserActionsForbidden;
  using TaskManagerImpl::StartTaskActionsQueue;
  using TaskManagerImpl::StopTaskActionsQueue;
  using TaskManagerImpl::TaskEventsQueue;
  using TaskManagerImpl::TaskManagerImpl;
  // The queue's thread calls the overrides, which use this object's
  // members: it has run out before they go.
  ~TestableTaskManager() override { StopTaskActionsQueue(); }

  // The action carries the complete task description, so nothing is looked up and this path has no
  // refusal of its own; a fresh instance is made for every request.
  void ProcessTaskAction(TaskActionPrepareStartTemporary& action) override {
    action.SetRuntimeTaskId(AddInstance(action.GetInitiator(), action.GetTaskInfo()));
  }
  void ProcessTaskAction(TaskActionPrepareStartPersistent& action) override {
    TaskPersistentInfo info;
    TaskRuntimeInfo running;
    // The definition is read first, so an unknown id, or a manager without a settings store,
    // counts as not found before the running instances are looked at. The client sees 102 for that
    // and 109 for a task that already has an instance.
    if (!stored || !stored->GetTaskInfo(action.GetPersistentTaskId(), info)) {
      action.SetResult(kTaskActionTaskNotFound);
    } else if (GetRuntimeInfoByPtid(action.GetPersistentTaskId(), running)) {
      action.SetResult(kTaskActionTaskAlreadyActive);
    } else {
      action.SetRuntimeTaskId(AddInstance(action.GetInitiator(), info));
    }
  }

  // The double of an instance.
  std::shared_ptr<FakeTask> Task(const platform::Uuid& rtid) {
    // The index operator adds an empty entry for an id it does not know, so the result may be
    // null. A test that polls for an instance must check the pointer before it uses it, as the one
    // with the waiting action does.
    std::lock_guard lock(mutex_);
    return tasks_[rtid];
  }

  // Read without a lock by the override for stored tasks, which runs on the queue's thread. The
  // fixture therefore sets it before it starts the queue and leaves it alone afterwards.
  std::shared_ptr<SettingsManager> stored;
  // Given to every new task double.
  FakeTask::Hook onStart = [](FakeTask& t) { t.Report(kTaskStateRunning); };
  // Both hooks are copied into a double when its instance is prepared. A test that wants another
  // behaviour sets them before it prepares; changing them later has no effect on doubles that
  // exist, whose own hooks must be set instead.
  FakeTask::Hook onStop = [](FakeTask& t) { t.Report(kTaskStateStopped); };

 private:
  // Builds the double and a real TaskController around it, enters the controller in the task table
  // and remembers the double under its runtime id. The ids begin at MakeId(5001), apart from the
  // small numbers the tests choose themselves, such as 71 or 999. The counter needs no lock
  // because the queue's thread makes the calls.
  platform::Uuid AddInstance(std::int32_t initiator, const TaskPersistentInfo& info) {
    const platform::Uuid rtid = MakeId(5000 + ++count_);
    // One sync object is shared by the controller and its double, so both sides of an instance
    // work on the same one.
    auto sync = std::make_shared<TaskSyncObject>();
    auto task = std::make_shared<FakeTask>(sync, info.PersistentTaskId, rtid, info.Type);
    task->onStart = onStart;
    task->onStop = onStop;
    // Real-time protection keeps its component's figures 10 to 17 in
    // counters 18 to 25, and 27 accesses denied.
    Statistics::OasTaskStatistics protection;
    // The figures are all different, so a mix-up of two counters shows in the result. Index 6, for
    // example, holds 16 and comes out as counter 24.
    for (std::uint32_t i = 0; i < 8; ++i) protection.ComponentFigures[i] = 10 + i;
    protection.AccessesDenied = 27;
    // Type 4097 needs the typed holder, because the performance counters are read from its
    // figures. The other types get a fake whose counter is 7, the number the temporary task test
    // expects back through the interface.
    Statistics::TaskStatisticsHolderPtr statistics =
        info.Type == 4097 ? Statistics::TaskStatisticsHolderPtr(
                                std::make_shared<Statistics::TaskStatisticsHolder<4097>>(protection))
                          : std::make_shared<FakeStatistics>(info.Type, 7);
    // The controller begins in the prepared state without any start having run, which is the state
    // a client reads between preparing a task and starting it.
    auto controller = std::make_shared<TaskController>(sync, this, nullptr, info, rtid, kTaskStatePreparedToStart,
                                                       kTaskStateUnknown, statistics, ControllerServices());
    controller->SetTask(task);
    // The table entry is made before the lock is taken, so the lock is not held while the task
    // manager's own code runs. The runtime id goes back to the action only after both the entry
    // and the double exist, so a client that has the id can count on both.
    AddTaskTableEntry(initiator, controller, 0);
    std::lock_guard lock(mutex_);
    tasks_[rtid] = task;
    return rtid;
  }

  std::mutex mutex_;
  std::map<platform::Uuid, std::shared_ptr<FakeTask>> tasks_;
  std::uint32_t count_ = 0;
};

// The events a controller received.
class Received {
 public:
  // Bytes that do not decode to an event are dropped without a word; a test notices them only as a
  // state that is absent from its list.
  void Add(std::int32_t type, const Bytes& bytes) {
    std::lock_guard lock(mutex_);
    if (auto event = Events::CreateEvent(type, bytes.data(), bytes.size())) events_.push_back(event);
  }
  // The states of the state events of an instance, once `count` came.
  std::vector<TaskState> States(const platform::Uuid& rtid, std::size_t count) {
    // Polls and rebuilds the list from scratch at every try, so no state is counted twice. When
    // the wait runs out, the states that did come are returned and the caller's comparison shows
    // the difference. It returns as soon as enough have come, so an extra event that arrives later
    // goes unseen.
    std::vector<TaskState> states;
    platform::testing::Eventually([&] {
      states.clear();
      std::lock_guard lock(mutex_);
      for (const auto& e : events_) {
        auto s = std::dynamic_pointer_cast<Events::TaskStateEvent>(e);
        if (s && s->runtimeTaskId == rtid) states.push_back(s->state);
      }
      return states.size() >= count;
    });
    return states;
  }

 private:
  std::mutex mutex_;
  std::vector<Events::EventPtr> events_;
};

// Wires real managers, two real stores and an RPC server together in one process, with doubles for
// the directors and the tasks. Tests act through Proxy() and check the outcome in the managers or
// in posted_. SetUp builds from the managers outwards to the server, and TearDown goes the other
// way, so no call can reach a manager that has stopped.
class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(root_.str().c_str(), 0755);
    // This folder becomes NORVA_RPC_DIR. The mode 0755 on it and on the folder above lets a client
    // that runs under another uid pass through to the socket. The environment is set before any
    // manager or the server is built.
    const std::string run = root_.File("run");
    std::filesystem::create_directory(run);
    ::chmod(run.c_str(), 0755);
    ::setenv("NORVA_RPC_DIR", run.c_str(), 1);
    ::setenv("NORVAHALDEAPPDATA", settingsDirector_.data.string().c_str(), 1);
    ::setenv("NORVA_CONFIG_DIR", root_.File("etc").c_str(), 1);

    storage_.Create(true);
    access_ = std::make_shared<AccessManager>(storage_, L"root");
    // Root has its rights from the access list in any case. An ordinary developer's uid has to be
    // granted them here, or the fixture's own calls would be refused with 9.
    if (::geteuid() != 0) GrantRights(::geteuid(), AccessRights::kFullAccess);

    settings_ = std::make_shared<SettingsManager>(settingsDirector_);
    settings_->Init();

    tasks_ = std::make_shared<TestableTaskManager>(
        taskDirector_, TaskManagerOptions{{}, platform::text::FromUtf8(root_.File("taskmgr.dat"))});
    // Set before the queue starts, because from then on the queue's thread may read it.
    tasks_->stored = settings_;
    ASSERT_TRUE(tasks_->GetPersistentData().Open());
    ASSERT_TRUE(tasks_->StartTaskActionsQueue());
    // The instances' events go to the event manager, as the service routes them.
    tasks_->TaskEventsQueue().Start(&RouteTaskEvent, this);

    // The controller manager subscribes before the event manager starts, so no event can be
    // delivered while it is not yet listening. The listener check is left empty.
    controllers_ = std::make_shared<ControllerManager>(events_, ControllerManager::ListenerCheck{});
    controllers_->SubscribeToEvents();
    events_.Start();
    controllers_->Start();

    quarantine_ = std::make_shared<QBStorage>(QB::kQuarantine, storeDirector_);
    backup_ = std::make_shared<QBStorage>(QB::kBackup, storeDirector_);
    ASSERT_EQ(quarantine_->Init(), 0);
    ASSERT_EQ(backup_->Init(), 0);

    ControlManagers managers;
    // Any kind other than quarantine gets the backup store; there is no null answer for an unknown
    // kind here.
    managers.store = [this](std::int32_t kind) { return kind == QB::kQuarantine ? quarantine_ : backup_; };
    managers.storeEvents = [this]() -> QBEventSink* { return &storeDirector_; };
    // The version given here is the one the packed file test looks for in SysInfo.txt.
    managers.productIdentity = [](std::wstring& name, std::wstring& version, std::int64_t& date) {
      name = L"Norva HALDE";
      version = L"8.0.0.512";
      date = 1700000000;
    };
    managers.access = [this] { return access_; };
    managers.controllers = [this] { return controllers_; };
    managers.settings = [this] { return settings_; };
    managers.tasks = [this]() -> std::shared_ptr<TaskManagerImpl> { return tasks_; };
    reports_ = std::make_shared<Rpt::ReportManagerImpl>(platform::text::FromUtf8(root_.File("Reports")),
                                                        Settings::ReportingSettings());
    managers.reports = [this] { return reports_; };
    // Asked anew while the server is running, which is how a test can swap the blocker halfway
    // through. The returned pointer shares ownership, so a call in progress keeps the blocker it
    // began with.
    managers.hostBlocker = [this] {
      std::lock_guard lock(postedLock_);
      return blocker_;
    };
    // Runs on the thread that serves the call and takes postedLock_. A test that held this lock
    // across a proxy call that posts an event would wait for an answer that cannot come.
    managers.postEvent = [this](Events::EventPtr event) {
      std::lock_guard lock(postedLock_);
      posted_.push_back(std::move(event));
    };
    // Read through the atomic flag, so a test can announce the service's stop while another
    // thread's call is still waiting; such a call then ends with 11.
    managers.serviceState = [this] { return stopping_ ? kServiceStopping : kServiceRunning; };
    managers.productInfo = [](ProductInfo& info) {
      info.ProductVersion = "8.0.0.512";
      // The numbers are deliberately out of order: the client must get them back as 4, 5, 1 and
      // not sorted.
      info.Components = {4, 5, 1};
    };
    managers.aggregatedStatus = [](ProductAggregatedStatus& status) {
      status.rtpTaskName = L"Real-time protection";
      status.strongModeOn = true;
    };
    managers.appStatistics = [] {
      Statistics::ProductGeneralStatistics statistics;
      statistics.WorkerProcessCount = 3;
      return statistics;
    };
    rpc::InterfaceTable table;
    ServeControlInterface(table, managers);
    // UseEndpoint has to come first, since the socket must exist before its mode can be changed.
    // The mode 0666 lets a client under another uid connect; what it may do is then decided by the
    // access manager. The interface is registered before Listen, so the first call already finds
    // it.
    ASSERT_EQ(server_.UseEndpoint(L"norva_tarsk_bl"), platform::status::kSuccess);
    std::string socket;
    ASSERT_EQ(rpc::EndpointPath(L"norva_tarsk_bl", socket), platform::status::kSuccess);
    ::chmod(socket.c_str(), 0666);
    ASSERT_EQ(server_.RegisterInterface(table, 1234), platform::status::kSuccess);
    ASSERT_EQ(server_.Listen(1234), platform::status::kSuccess);
  }
  // The proxy goes first, so the fixture holds no connection while the server winds down. After
  // WaitForStop no call is being served any more, and only then are the managers behind it
  // stopped.
  void TearDown() override {
    proxy_.reset();
    server_.StopListening();
    server_.WaitForStop();
    controllers_->Stop();
    events_.Stop();
    tasks_->StopTaskActionsQueue();
    tasks_->TaskEventsQueue().Stop();
    ::unsetenv("NORVA_RPC_DIR");
    ::unsetenv("NORVAHALDEAPPDATA");
    ::unsetenv("NORVA_CONFIG_DIR");
  }

  // The queue takes a plain function and a context pointer, so the fixture passes itself as that
  // pointer and gets it back here.
  static void RouteTaskEvent(void* self, const Events::EventPtr& event) {
    static_cast<ControlServerTest*>(self)->events_.PostEvent(event);
  }

  // Root keeps every right; `uid` gets `mask`.
  void GrantRights(std::uint32_t uid, std::uint32_t mask) {
    // For uid 65534 and mask 0x10 the second entry reads (A;;0x10;;;S-1-22-1-65534). The switch
    // back to decimal matters: without it the uid would be written in hexadecimal as fffe and name
    // nobody. S-1-22-1 is the prefix under which Unix uids are written as SIDs.
    std::ostringstream sddl;
    sddl << "D:(A;;0xf03fe;;;SY)(A;;0x" << std::hex << mask << std::dec << ";;;S-1-22-1-" << uid << ")";
    const std::string text = sddl.str();
    // The text is a complete access list and takes the place of the previous one. That is why the
    // rights tests can give the same uid a different mask in every round without anything left
    // over from the round before.
    access_->SetUserRights(Bytes(text.begin(), text.end()));
  }

  // Made on first use, so that it connects after SetUp has the server listening, and then shared
  // by the whole test. The creation is not guarded against two threads at once; a test that calls
  // from a second thread makes a proxy of its own there.
  BLProxyForController& Proxy() {
    if (!proxy_) {
      proxy_ = std::make_unique<BLProxyForController>();
      proxy_->CheckedCall();
    }
    return *proxy_;
  }

  // A task type's default settings as a client sends them: the values for a
  // temporary task, the full form for a stored task's settings.
  static Bytes DefaultSettings(TaskType type, bool full = false) {
    // The two forms are not interchangeable: the values alone are refused with 0xFFFF when they
    // are sent as the settings of a stored task.
    const auto holder = Settings::CreateTaskSettingsHolder(type);
    const auto container = tree::CreateContainer();
    if (full)
      holder->SaveFull(*container);
    else
      holder->SaveValues(*container);
    return tree::ToBinary(*container);
  }

  // Uses EXPECT because ASSERT cannot leave a function that returns a value. If the preparation
  // fails, the caller goes on with the id as the proxy left it and its own checks fail after this
  // one.
  platform::Uuid PrepareScan() {
    platform::Uuid rtid;
    EXPECT_EQ(Proxy().PrepareTemporaryTaskStart(8193, L"scan", L"nightly", DefaultSettings(8193), rtid), 0);
    return rtid;
  }

  // The order of these members matters, since they are destroyed from the bottom up: the proxy and
  // the server go first, then the stores, the managers and their directors, and the temporary
  // folder that holds all their files goes last.
  platform::testing::TempDir root_{"control"};
  settings_test::FakeDirector settingsDirector_{root_};
  FakeDirector taskDirector_;
  Storages::AppDataStorage storage_{platform::text::FromUtf8(root_.File("product.dat")), root_.File("machine.key")};
  std::shared_ptr<AccessManager> access_;
  std::shared_ptr<SettingsManager> settings_;
  EventManager events_{{}, {}};
  std::shared_ptr<ControllerManager> controllers_;
  std::shared_ptr<TestableTaskManager> tasks_;
  std::atomic<bool> stopping_{false};
  Rpt::ReportManagerPtr reports_;
  // Guards two members, posted_ and blocker_, which the server's threads use through the functions
  // given to ControlManagers.
  std::mutex postedLock_;
  std::vector<Events::EventPtr> posted_;
  // The plain blocker refuses every block; the test that needs hosts to be kept puts its own in
  // this place.
  std::shared_ptr<HostBlocker> blocker_ = std::make_shared<HostBlocker>();
  StoreDirector storeDirector_{platform::text::FromUtf8(settingsDirector_.data.string() + "/")};
  std::shared_ptr<QBStorage> quarantine_;
  std::shared_ptr<QBStorage> backup_;
  rpc::Server server_;
  std::unique_ptr<BLProxyForController> proxy_;
};

// A controller follows a temporary task from its preparation to its stop.
TEST_F(ControlServerTest, AControllerRunsATemporaryTaskAndReceivesItsEvents) {
  // Declared before the callback server, whose function refers to it, so it is still there when
  // the callback server is destroyed.
  Received received;
  ControllerCallbackServer callbacks(Rpc::kShellCallbackPrefix,
                                     [&](std::int32_t type, const Bytes& bytes) { received.Add(type, bytes); });
  // The callback server has to be started before Connect, because its endpoint is what the
  // controller registers with.
  ASSERT_EQ(callbacks.Start(), 0u);
  ASSERT_EQ(Proxy().Connect(callbacks.Endpoint()), 0);
  const std::int32_t types[] = {Events::TaskStateEvent::kType};
  ASSERT_EQ(Proxy().SubscribeEvents(types, 1), 0);
  EXPECT_EQ(Proxy().SubscribeEvents(types, 0), 0) << "an empty list subscribes nothing and succeeds";

  const platform::Uuid rtid = PrepareScan();
  ASSERT_FALSE(rtid.IsNil());
  TaskInfo info;
  ASSERT_EQ(Proxy().GetTaskInfoByRuntimeId(rtid, info), 0);
  EXPECT_EQ(info.PersistentInfo.Name, L"scan");
  EXPECT_EQ(info.PersistentInfo.Alias, L"nightly");
  EXPECT_EQ(info.PersistentInfo.Category, kTaskCategoryUser);
  EXPECT_TRUE(info.PersistentInfo.PersistentTaskId.IsNil());
  EXPECT_EQ(info.RuntimeInfo.CurrentState, kTaskStatePreparedToStart);

  ASSERT_EQ(Proxy().StartTask(rtid), 0);
  TaskRuntimeInfo runtime;
  ASSERT_EQ(Proxy().GetTaskRuntimeInfo(rtid, runtime), 0);
  EXPECT_EQ(runtime.RuntimeTaskId, rtid);
  EXPECT_EQ(runtime.CurrentState, kTaskStateRunning);
  EXPECT_NE(runtime.StartTime, 0) << "a packed local time";
  TaskRuntimeInfoList listed;
  // The last two flags of the filter choose between stored tasks and instances. With only the
  // instances asked for, the temporary scan is found; with only the stored ones, the same type
  // gives an empty list.
  ASSERT_EQ(Proxy().GetTasksRuntimeInfo(TaskFilter(8193, kTaskCategoryUnknown, false, true), listed), 0);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]->RuntimeTaskId, rtid);
  ASSERT_EQ(Proxy().GetTasksRuntimeInfo(TaskFilter(8193, kTaskCategoryUnknown, true, false), listed), 0);
  EXPECT_TRUE(listed.empty()) << "a temporary task is no stored one";

  Bytes statistics;
  ASSERT_EQ(Proxy().GetRunningTaskStatistics(rtid, statistics), 0);
  // Built without a value, so the 7 checked below can only have come over the interface from the
  // double's statistics.
  FakeStatistics counters(8193);
  counters.Deserialize(*tree::CreateContainer(statistics));
  EXPECT_EQ(counters.counter, 7u);
  Bytes settings;
  EXPECT_EQ(Proxy().GetTaskSettingsByRuntimeTaskId(rtid, settings), 0);
  EXPECT_EQ(settings, (Bytes{1, 2, 3}));
  Bytes login;
  ASSERT_EQ(Proxy().GetTaskLoginByRuntimeTaskId(rtid, login), 0);
  TaskRunAsInfo runAs;
  Load(*tree::CreateContainer(login), runAs);
  EXPECT_TRUE(runAs.ImpersonationPassword.empty());

  // Set on the double itself, because the instance is already prepared and the manager's hooks
  // were copied into it at that time.
  tasks_->Task(rtid)->onSuspend = [](FakeTask& t) { t.Report(kTaskStateSuspended); };
  EXPECT_EQ(Proxy().SuspendTask(rtid), 0);
  EXPECT_EQ(Proxy().StopTask(rtid), 0);
  EXPECT_EQ(Proxy().StartTask(rtid), 103) << "a stopped instance does not start again";
  // The subscription was in place before the task was prepared, yet the first state is the
  // starting one: preparing sends no state event. The other three follow from the hooks for start,
  // suspend and stop.
  EXPECT_EQ(received.States(rtid, 4),
            (std::vector<TaskState>{kTaskStateStarting, kTaskStateRunning, kTaskStateSuspended, kTaskStateStopped}));

  Proxy().UnregisterController();
  EXPECT_FALSE(Proxy().Registered());
  // Unregistering may take effect a little later than the call returns, so the count is polled;
  // the check after it prints the number if the wait ran out.
  platform::testing::Eventually([&] { return controllers_->ControllerCount() == 0; });
  EXPECT_EQ(controllers_->ControllerCount(), 0u);
}

// The task manager's refusals reach the client as the statuses of the
// interface; an instance nobody knows gives 102 to every query.
TEST_F(ControlServerTest, TaskActionsAndQueriesAnswerTheStatusesOfTheirResults) {
  const platform::Uuid unknown = MakeId(999);
  const platform::Uuid rtid = PrepareScan();
  ASSERT_EQ(Proxy().SuspendTask(rtid), 103) << "a prepared instance does not suspend";
  EXPECT_EQ(Proxy().ResumeTask(rtid), 103);

  EXPECT_EQ(Proxy().StartTask(unknown), 102);
  EXPECT_EQ(Proxy().StopTask(unknown), 102);
  TaskRuntimeInfo runtime;
  EXPECT_EQ(Proxy().GetTaskRuntimeInfo(unknown, runtime), 102);
  TaskInfo info;
  EXPECT_EQ(Proxy().GetTaskInfoByRuntimeId(unknown, info), 102);
  EXPECT_EQ(Proxy().GetTaskInfoByPersistentId(unknown, info), 102);
  Bytes bytes;
  EXPECT_EQ(Proxy().GetTaskSettingsByRuntimeTaskId(unknown, bytes), 102);
  // Here an unknown instance gives the general failure code instead of 102, and the statistics
  // query on the next line gives 404, because it goes on to look for a report of the run.
  EXPECT_EQ(Proxy().GetTaskLoginByRuntimeTaskId(unknown, bytes), 0xFFFF);
  EXPECT_EQ(Proxy().GetRunningTaskStatistics(unknown, bytes), 404) << "no report of such a run";
  platform::Uuid prepared;
  EXPECT_EQ(Proxy().PreparePersistentTaskStart(unknown, prepared), 102);

  // Settings no task type takes, or of a type that does not exist: nothing is queued.
  EXPECT_EQ(Proxy().PrepareTemporaryTaskStart(8193, L"scan", L"", {0xFF, 0x00}, prepared), 0xFFFF);
  EXPECT_EQ(Proxy().PrepareTemporaryTaskStart(77, L"scan", L"", DefaultSettings(8193), prepared), 0xFFFF);
  TaskRuntimeInfoList listed;
  ASSERT_EQ(Proxy().GetTasksRuntimeInfo(TaskFilter(), listed), 0);
  // The one instance is the scan prepared at the start of the test, which shows that the refused
  // preparations left nothing behind.
  EXPECT_EQ(listed.size(), 1u);

  // A user may not start the system file monitor while the policy forbids it.
  tasks_->SetUserActionsForbidden(true, true);
  TaskInfoList system;
  ASSERT_EQ(Proxy().GetTasksInfo(TaskFilter(4097, kTaskCategorySystem, true, false), system), 0);
  ASSERT_FALSE(system.empty()) << "the predefined file monitor";
  platform::Uuid oas;
  // Preparing is still allowed while the policy forbids the user's actions; the refusal, 112,
  // comes with the start.
  ASSERT_EQ(Proxy().PreparePersistentTaskStart(system.front()->PersistentInfo.PersistentTaskId, oas), 0);
  EXPECT_EQ(Proxy().StartTask(oas), 112);

  // Once the task manager's queue stopped, every action is refused as at shutdown.
  tasks_->StopTaskActionsQueue();
  // The answer is 11 although the instance exists and could be started. TearDown and the manager's
  // destructor stop the queue again after this test, so stopping it must bear repeating.
  EXPECT_EQ(Proxy().StartTask(rtid), 11);
  EXPECT_EQ(Proxy().PrepareTemporaryTaskStart(8193, L"scan", L"", DefaultSettings(8193), prepared), 11);
}

// A call that waits for its action stops waiting when the service stops,
// however long the task takes.
TEST_F(ControlServerTest, AWaitingActionEndsWhenTheServiceStops) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();  // the task double may use it after the test's body
  tasks_->onStart = [gate](FakeTask& t) {
    {
      std::unique_lock lock(gate->mutex);
      gate->cv.wait(lock, [&] { return gate->open; });
    }
    t.Report(kTaskStateRunning);
  };
  const platform::Uuid rtid = PrepareScan();
  // The value -1 stands for a call that has not returned yet; no check below expects it as a
  // status of the interface.
  std::atomic<int> status{-1};
  std::thread caller([&] {
    BLProxyForController proxy;
    proxy.CheckedCall();
    status = proxy.StartTask(rtid);
  });
  // The start counter goes up before the hook runs, so a count of 1 means that the start is now
  // held at the gate. The pointer is checked first because Task may give null.
  platform::testing::Eventually([&] { return tasks_->Task(rtid) && tasks_->Task(rtid)->starts == 1; });
  EXPECT_EQ(status.load(), -1) << "still waiting";
  // Nothing but this flag changes, and nobody signals the waiting call: it has to notice the new
  // state by itself while the task is still held at the gate.
  stopping_ = true;
  platform::testing::Eventually([&] { return status.load() != -1; });
  EXPECT_EQ(status.load(), 11);
  // The caller is joined while the gate is still shut, which proves that its call did not wait for
  // the task. The gate must then be opened before TearDown, or the start would still be stuck in
  // its hook while the queue is being stopped.
  caller.join();
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->cv.notify_all();
  // The action itself still completes.
  TaskRuntimeInfo runtime;
  EXPECT_TRUE(platform::testing::Eventually(
      [&] { return tasks_->GetRuntimeInfo(rtid, runtime) && runtime.CurrentState == kTaskStateRunning; }));
}

// Stored tasks are made, read, changed and removed through the settings
// manager; a stored task with an instance is listed once, as the instance.
TEST_F(ControlServerTest, StoredTasksGoThroughTheSettingsManager) {
  platform::Uuid ptid;
  ASSERT_EQ(Proxy().CreatePersistentTask(8193, kTaskCategoryUser, L"Nightly scan", L"every night", ptid), 0);
  ASSERT_FALSE(ptid.IsNil());
  // The refused call gets ptid as its output, and the queries after it still find the first task
  // under that id, so a refusal must leave the output as it was.
  EXPECT_EQ(Proxy().CreatePersistentTask(8193, kTaskCategorySystem, L"mine", L"", ptid), 0xFFFF)
      << "system tasks come only with the installation";
  const platform::Uuid chosen = MakeId(77);
  ASSERT_EQ(Proxy().CreatePersistentTaskEx(chosen, 8193, kTaskCategoryUser, L"Chosen", L""), 0);

  TaskInfo info;
  ASSERT_EQ(Proxy().GetTaskInfoByPersistentId(ptid, info), 0);
  EXPECT_EQ(info.PersistentInfo.Name, L"Nightly scan");
  EXPECT_TRUE(info.RuntimeInfo.RuntimeTaskId.IsNil());
  EXPECT_EQ(info.RuntimeInfo.CurrentState, kTaskStateUnknown);
  ASSERT_EQ(Proxy().SetPersistentTaskInfo(ptid, L"Weekly scan", L""), 0);
  ASSERT_EQ(Proxy().GetTaskInfoByPersistentId(ptid, info), 0);
  EXPECT_EQ(info.PersistentInfo.Name, L"Weekly scan");

  // Settings: what is read in full is written back unchanged; an empty blob
  // is no settings.
  Bytes settings;
  ASSERT_EQ(Proxy().GetPersistentTaskSettings(ptid, 0, settings), 0);
  EXPECT_FALSE(settings.empty());
  EXPECT_EQ(Proxy().SetPersistentTaskSettings(ptid, 8193, settings), 0);
  Bytes again;
  ASSERT_EQ(Proxy().GetPersistentTaskSettings(ptid, 0, again), 0);
  EXPECT_EQ(again, settings);
  EXPECT_EQ(Proxy().SetPersistentTaskSettings(ptid, 8193, DefaultSettings(8193, true)), 0);
  // The four refusals differ: settings without their full form and settings of another type are
  // invalid data with the general code, an empty blob is a bad argument with 6, and a task that
  // does not exist gives 102.
  EXPECT_EQ(Proxy().SetPersistentTaskSettings(ptid, 8193, DefaultSettings(8193)), 0xFFFF) << "the values alone";
  EXPECT_EQ(Proxy().SetPersistentTaskSettings(ptid, 8193, {}), 6);
  EXPECT_EQ(Proxy().SetPersistentTaskSettings(ptid, 4097, DefaultSettings(4097, true)), 0xFFFF) << "another type's";
  EXPECT_EQ(Proxy().GetPersistentTaskSettings(MakeId(999), 0, settings), 102);

  // Schedule and run-as record round trips; a record that does not decode stores nothing.
  Bytes schedule;
  ASSERT_EQ(Proxy().GetPersistentTaskSchedule(ptid, schedule), 0);
  Settings::TaskSchedule parsed;
  Load(*tree::CreateContainer(schedule), parsed);
  parsed.RandomizationPeriod = 90;
  const auto container = tree::CreateContainer();
  Save(*container, parsed);
  ASSERT_EQ(Proxy().SetPersistentTaskSchedule(ptid, tree::ToBinary(*container)), 0);
  EXPECT_EQ(Proxy().SetPersistentTaskSchedule(ptid, {0x01, 0x02, 0x03}), 0xFFFF);
  Settings::TaskSchedule stored;
  // Read straight from the settings manager and not through the interface. The 90 shows that the
  // good record was stored and that the undecodable one sent after it changed nothing.
  ASSERT_TRUE(settings_->GetTaskSchedule(ptid, stored));
  EXPECT_EQ(stored.RandomizationPeriod, 90u);
  Bytes runAs;
  ASSERT_EQ(Proxy().GetPersistentTaskRunAsInfo(ptid, runAs), 0);
  EXPECT_EQ(Proxy().SetPersistentTaskRunAsInfo(ptid, runAs), 0);
  EXPECT_EQ(Proxy().SetPersistentTaskRunAsInfo(ptid, {}), 6);

  // One instance of the stored task: listed once, as the instance.
  platform::Uuid rtid;
  ASSERT_EQ(Proxy().PreparePersistentTaskStart(ptid, rtid), 0);
  // The id from the first preparation is passed as the output again, and the list below is
  // compared with it, so this refusal too must not touch it.
  EXPECT_EQ(Proxy().PreparePersistentTaskStart(ptid, rtid), 109) << "already active";
  TaskInfoList all;
  ASSERT_EQ(Proxy().GetTasksInfo(TaskFilter(8193, kTaskCategoryUser, true, true), all), 0);
  std::map<platform::Uuid, platform::Uuid> runtimeOf;
  for (const auto& task : all) {
    EXPECT_EQ(runtimeOf.count(task->PersistentInfo.PersistentTaskId), 0u) << "listed twice";
    runtimeOf[task->PersistentInfo.PersistentTaskId] = task->RuntimeInfo.RuntimeTaskId;
  }
  EXPECT_EQ(runtimeOf[ptid], rtid);
  // The count is checked before the index is used, because indexing a map adds a missing entry
  // with a nil id, and the next check would then pass for a task that was never listed.
  ASSERT_EQ(runtimeOf.count(chosen), 1u);
  EXPECT_TRUE(runtimeOf[chosen].IsNil());
  ASSERT_EQ(Proxy().GetTaskInfoByPersistentId(ptid, info), 0);
  EXPECT_EQ(info.RuntimeInfo.RuntimeTaskId, rtid);

  // Removal: the settings manager's status, 110 for a system task.
  EXPECT_EQ(Proxy().RemovePersistentTask(chosen), 0);
  EXPECT_EQ(Proxy().GetTaskInfoByPersistentId(chosen, info), 102);
  ASSERT_EQ(Proxy().GetTasksInfo(TaskFilter(0, kTaskCategorySystem, true, false), all), 0);
  ASSERT_FALSE(all.empty()) << "the predefined tasks";
  EXPECT_EQ(Proxy().RemovePersistentTask(all.front()->PersistentInfo.PersistentTaskId), 110);
}

// The status procedures answer the director's records as the client reads
// them; the performance counters are the protection's figures while it runs
// and 0 otherwise; an unknown statistics kind answers 6.
TEST_F(ControlServerTest, StatusInformationStatisticsAndCounters) {
  namespace ser = Tarsk::Serialization;
  Bytes bytes;
  ASSERT_EQ(Proxy().GetProductInfo(bytes), 0);
  ProductInfo product;
  Load(*tree::CreateContainer(bytes), product);
  EXPECT_EQ(product.ProductVersion, "8.0.0.512");
  EXPECT_EQ(product.Components, (std::vector<std::int32_t>{4, 5, 1}));

  ASSERT_EQ(Proxy().GetProductAggregatedStatus(bytes), 0);
  ProductAggregatedStatus status;
  ser::Load(*tree::CreateContainer(bytes), status);
  EXPECT_EQ(status.rtpTaskName, L"Real-time protection");
  EXPECT_TRUE(status.strongModeOn);

  ASSERT_EQ(Proxy().GetAppStatistics(1, bytes), 0);
  Statistics::ProductGeneralStatistics general;
  ser::Load(*tree::CreateContainer(bytes), general);
  EXPECT_EQ(general.WorkerProcessCount, 3u);
  ASSERT_EQ(Proxy().GetAppStatistics(4, bytes), 0);
  // Starts at 99 so that the 0 below must have been read from the answer; the store totals further
  // down are preset for the same reason.
  std::uint32_t blocked = 99;
  tree::CreateContainer(bytes)->Read(Quenta::Serialization::Tag{3, L"3"}, blocked);
  EXPECT_EQ(blocked, 0u) << "the host blocker blocks nothing";
  // Kind 1 gives the product's general figures, 2 and 3 the two stores and 4 the host blocker, so
  // 5 is the first number with nothing behind it.
  EXPECT_EQ(Proxy().GetAppStatistics(5, bytes), 6);
  for (std::int32_t kind : {2, 3}) {
    ASSERT_EQ(Proxy().GetAppStatistics(kind, bytes), 0) << kind;
    QB::Statistics store;
    store.obj_total = 99;
    ser::Load(*tree::CreateContainer(bytes), store);
    EXPECT_EQ(store.obj_total, 0u) << "an empty store";
  }

  ASSERT_EQ(Proxy().GetSystemInfo(bytes), 0);
  HostSystemInfo system;
  Load(*tree::CreateContainer(bytes), system);
  EXPECT_EQ(system.ProcessorCount, static_cast<std::uint32_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_GT(system.OsMajorVersion, 2u);

  std::int32_t level = 0;
  ASSERT_EQ(Proxy().GetRtpState(level), 0);
  EXPECT_EQ(level, TaskManagerImpl::kProtectionNotRunning);

  std::vector<Rpc::PerformanceCounterValue> values;
  // The ids are asked out of order and with an unknown one between them: the answer keeps the
  // caller's order and simply closes the gap, so a client must match values by their id and not by
  // position.
  ASSERT_EQ(Proxy().GetPerformanceCounters({2, 9, 0}, values), 0);
  ASSERT_EQ(values.size(), 2u) << "the unknown id 9 is left out";
  EXPECT_EQ(values[0].counterId, 2);
  EXPECT_EQ(values[1].counterId, 0);
  EXPECT_EQ(values[0].value + values[1].value, 0u) << "protection does not run";
  EXPECT_EQ(values[0].instance, -1);
  // An answer beyond what a call may hold is refused before it is built:
  // two million ids (8 MiB asked) would take over 64 MiB to answer.
  values.clear();
  EXPECT_EQ(Proxy().GetPerformanceCounters(std::vector<std::int32_t>(2u << 20, 0), values), 7);
  EXPECT_TRUE(values.empty());

  // The stored protection task started: its figures.
  platform::Uuid rtid;
  // This stored task must be of type 4097, because only then does AddInstance attach the
  // protection figures the counters are read from.
  ASSERT_EQ(Proxy().PreparePersistentTaskStart(PredefinedTaskId(1), rtid), 0);
  ASSERT_EQ(Proxy().StartTask(rtid), 0);
  ASSERT_TRUE(platform::testing::Eventually([&] {
    TaskRuntimeInfo runtime;
    return Proxy().GetTaskRuntimeInfo(rtid, runtime) == 0 && runtime.CurrentState == kTaskStateRunning;
  }));
  // Each id carries the figure its name states: 0 requests waiting (counter
  // 24), 1 objects per second (25), 2 interceptor threads (22), 3 requests
  // being handled (21), 4 to 6 the filter's queue figures (18 to 20), 7
  // accesses denied (28).
  ASSERT_EQ(Proxy().GetPerformanceCounters({7, 0, 1, 2, 3, 4, 5, 6}, values), 0);
  std::vector<std::uint64_t> got;
  for (const auto& v : values) got.push_back(v.value);
  // The first value is id 7, the denied accesses, with 27. Id 0 follows as counter 24, which
  // AddInstance filled with 10 + 6 = 16, and id 1 as counter 25 with 17. The rest follows in the
  // same way from the order of the ids asked for.
  EXPECT_EQ(got, (std::vector<std::uint64_t>{27, 16, 17, 14, 13, 10, 11, 12}));

  // This process is in the snapshot with its program and the program's hash;
  // kernel threads, which have no program, are not.
  ASSERT_EQ(Proxy().GetProcessSnapshot(bytes), 0);
  auto snapshot = tree::CreateContainer(bytes);
  auto list = snapshot->GetArray(Quenta::Serialization::Tag{1, L"1"});
  bool self = false;
  for (std::uint32_t i = 0; i < list->Size(); ++i) {
    auto entry = list->GetContainer(i);
    std::uint32_t pid = 0;
    std::wstring path;
    std::int64_t hash = 0;
    entry->Read(Quenta::Serialization::Tag{1, L"1"}, pid);
    entry->Read(Quenta::Serialization::Tag{3, L"3"}, path);
    entry->Read(Quenta::Serialization::Tag{4, L"4"}, hash);
    EXPECT_NE(pid, 0u);
    EXPECT_NE(pid, 2u) << "kthreadd";
    if (pid == static_cast<std::uint32_t>(::getpid())) {
      self = true;
      char exe[4096];
      // The call does not end the text with a zero, so the length it returns is what limits the
      // string.
      const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
      EXPECT_EQ(path, platform::text::FromUtf8(std::string(exe, static_cast<std::size_t>(n))));
      const auto md5 = platform::crypto::FileMd5("/proc/self/exe");
      std::uint64_t first = 0, last = 0;
      // The 16 bytes of the digest are read as two little-endian 64-bit numbers, which the hash
      // combines by exclusive or. Going from byte 7 down to 0 makes byte 0 the lowest: a digest
      // that starts with 01 and seven zero bytes gives 1 for the first half.
      for (int b = 7; b >= 0; --b) {
        first = (first << 8) | md5[static_cast<std::size_t>(b)];
        last = (last << 8) | md5[static_cast<std::size_t>(b + 8)];
      }
      EXPECT_EQ(static_cast<std::uint64_t>(hash), first ^ last);
    }
  }
  EXPECT_TRUE(self);
}

// A caller gets 9 from every procedure whose right it lacks, and nothing
// happens; registering and subscribing need any right; the reserved
// procedure answers everyone.
TEST_F(ControlServerTest, ACallerIsHeldToTheRightsOfEachProcedure) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
  const platform::Uuid rtid = PrepareScan();
  platform::Uuid ptid;
  ASSERT_EQ(Proxy().CreatePersistentTask(8193, kTaskCategoryUser, L"stored", L"", ptid), 0);
  // The client is a separate program, so the ids reach it as text on its command line. Both tasks
  // are made beforehand through the fixture's own connection, which has the rights to do so.
  const std::string runtimeId = platform::text::UuidToString(rtid);
  const std::string storedId = platform::text::UuidToString(ptid);

  struct Case {
    const char* name;
    std::uint32_t rights;
    std::map<std::string, std::string> expected;
    int starts;  // of the prepared instance, afterwards
  };
  // Only the calls named in a case are compared, so a list need not cover everything the client
  // tries. The order of the cases matters, because the start counter belongs to one shared
  // instance: the first two must leave it at 0 and the last brings it to 1. Where registering is
  // refused, the subscription ends in an RPC error and not in a status.
  const Case cases[] = {
      {"no right",
       0,
       {{"register", "9"},
        {"subscribe", "rpc 1775"},
        {"prepare", "9"},
        {"start", "9"},
        {"runtime", "9"},
        {"infos", "9"},
        {"statistics", "9"},
        {"login", "9"},
        {"settings", "9"},
        {"reportcount", "9"},
        {"auditrows", "9"},
        {"reportsettings", "9"},
        {"deletereports", "9"},
        {"clearaudit", "9"},
        {"hostlist", "9"},
        {"blockhost", "9"},
        {"unblockall", "9"},
        {"reserved", "4"},
        {"aggregated", "9"},
        {"appstatistics", "9"},
        {"system", "9"},
        {"product", "0"},
        {"rtp", "0"},
        {"snapshot", "9"},
        {"counters", "9"}},
       0},
      {"read settings",
       AccessRights::kReadSettings,
       {{"register", "0"},
        {"subscribe", "0"},
        {"unsubscribe", "0"},
        {"prepare", "9"},
        {"start", "9"},
        {"runtime", "0"},
        {"infos", "0"},
        {"statistics", "9"},
        {"login", "0"},
        {"settings", "0"},
        {"reportcount", "9"},
        {"deletereports", "9"},
        {"hostlist", "0"},
        {"blockhost", "9"},
        {"unblockall", "9"},
        {"reserved", "4"},
        {"aggregated", "9"},
        {"appstatistics", "9"},
        {"system", "0"},
        {"product", "0"},
        {"rtp", "0"},
        {"snapshot", "0"},
        {"counters", "0"},
        {"unregister", "0"}},
       0},
      {"control, reports, status",
       AccessRights::kTaskControl | AccessRights::kReadReports | AccessRights::kReadStatus,
       {{"register", "0"},
        {"subscribe", "0"},
        {"prepare", "9"},
        {"start", "0"},
        {"runtime", "0"},
        {"statistics", "0"},
        {"login", "9"},
        {"settings", "9"},
        {"reportcount", "0"},
        {"auditrows", "0"},
        {"reportsettings", "0"},
        {"deletereports", "9"},
        {"clearaudit", "9"},
        {"hostlist", "9"},
        {"blockhost", "9"},
        {"reserved", "4"},
        {"aggregated", "0"},
        {"appstatistics", "0"}},
       1},
  };
  platform::testing::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GrantRights(kNobody, c.rights);
    // Remembers where the log stands now, so that lines from an earlier case are not blamed on
    // this one.
    const std::size_t logged = log.Text().size();
    platform::testing::ChildProcess client(NORVA_CONTROL_TEST_CLIENT, {std::to_string(kNobody), runtimeId, storedId});
    std::map<std::string, std::string> got;
    for (std::string line = client.Line(); line != "done" && !line.empty(); line = client.Line()) {
      // The client writes a line per call and ends with "done"; an empty line also ends the
      // reading. The split is at the first space, so "subscribe rpc 1775" becomes the call
      // "subscribe" with the answer "rpc 1775".
      const auto space = line.find(' ');
      got[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    client.Wait();
    for (const auto& [call, status] : c.expected) EXPECT_EQ(got[call], status) << call;
    EXPECT_EQ(tasks_->Task(rtid)->starts, c.starts);
    // A refused caller's unknown counter ids leave no line in the log.
    if (c.expected.count("counters") && c.expected.at("counters") == "9") {
      EXPECT_EQ(log.Text().find("Unkown counter requested", logged), std::string::npos) << log.Text().substr(logged);
    }
  }
  // A client that went away without unregistering is run down.
  EXPECT_TRUE(platform::testing::Eventually([&] { return controllers_->ControllerCount() == 0; }));
  // Nothing the refused callers asked for happened.
  TaskRuntimeInfoList listed;
  // One instance is left, the scan made at the start, so no client got a preparation through.
  ASSERT_EQ(Proxy().GetTasksRuntimeInfo(TaskFilter(), listed), 0);
  EXPECT_EQ(listed.size(), 1u);
}


// Unknown counter ids are logged within the caller's allowance however many
// calls ask for them: 8 lines an account and 64 in all a minute.
TEST_F(ControlServerTest, UnknownCounterIdsLogBoundedLinesAcrossCalls) {
  platform::testing::LogCapture log;
  // Nine unknown ids and the known 0, which is why a call answers with exactly one value. Over 200
  // calls that makes 1800 unknown ids, of which only the account's share may reach the log.
  const std::vector<std::int32_t> unknown = {9, 10, 11, 12, 13, 14, 15, 16, 17, 0};
  std::vector<Rpc::PerformanceCounterValue> values;
  for (int call = 0; call < 200; ++call) {
    ASSERT_EQ(Proxy().GetPerformanceCounters(unknown, values), 0);
    ASSERT_EQ(values.size(), 1u);
  }
  std::size_t lines = 0;
  const std::string text = log.Text();
  for (std::size_t at = text.find("Unkown counter requested: "); at != std::string::npos;
       at = text.find("Unkown counter requested: ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, control_detail::kUnknownCounterLinesPerAccount) << text;
}

TEST(LogAllowanceTest, EachAccountWithinItsShareAndAllWithinTheTotal) {
  using namespace std::chrono_literals;
  using control_detail::LogAllowance;
  // Two lines an account and five in all for every 60 seconds. The time is handed to Take, so the
  // test steps through more than a minute without waiting.
  LogAllowance allowance(2, 5, 60s);
  const auto t0 = LogAllowance::Clock::time_point{} + 1h;
  // A refused request must not use up the total: the refusal at 2 s is left out of the count, so
  // the request at 5 s is the fifth and still passes. At 6 s uid 4 is turned away although it has
  // taken nothing yet. From 60 s on both counts begin again, and uid 1 gets two more before it is
  // refused at 63 s.
  struct Step {
    std::uint32_t uid;
    LogAllowance::Clock::duration at;
    bool taken;
  } steps[] = {
      {1, 0s, true},   {1, 1s, true},   {1, 2s, false},  // the account's share
      {2, 3s, true},   {2, 4s, true},   {3, 5s, true},
      {4, 6s, false},                                    // the total of the minute
      {1, 60s, true},  {4, 61s, true},                   // a new minute
      {1, 62s, true},  {1, 63s, false},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(allowance.Take(step.uid, t0 + step.at), step.taken)
        << "uid " << step.uid << " at " << std::chrono::duration_cast<std::chrono::seconds>(step.at).count() << " s";
  }
}

// A run in the task report: its row, settings, a settings history of two
// versions and a detail file with `details` rows.
struct StoredRun {
  platform::Uuid rtid;
  std::wstring name;
  std::int32_t state;
  int details;
};

// Writes the rows straight into the report files, without a task or a report controller. The file
// handles are local, so they are released before the test begins to read through the interface.
// All runs share one persistent id, and a run with 0 details still gets its own, empty detail
// file.
void StoreRuns(Rpt::ReportManager& reports, const std::vector<StoredRun>& runs) {
  auto db = Rpt::OpenReportFile<Rpt::TaskReportSchema>(reports.GetTaskReportPath());
  for (const StoredRun& run : runs) {
    const std::wstring rtid = platform::text::UuidToWString(run.rtid);
    Rpt::TaskRecord record;
    record.rtid = rtid;
    record.ptid = platform::text::UuidToWString(MakeId(1));
    record.name = run.name;
    record.state = run.state;
    record.type = 8193;
    db->insert(record);
    Rpt::TaskSettings settings{-1, rtid, {7, 7, 7}};
    db->insert(settings);
    Rpt::TaskStatistics statistics{-1, rtid, {}};
    db->insert(statistics);
    // The data of each version is one byte equal to its time, so a test can tell from the content
    // which of the two versions it got.
    for (std::int64_t time : {10, 20}) {
      Rpt::HistTaskSettings history{-1, rtid, time, {static_cast<unsigned char>(time)}};
      db->insert(history);
    }
    auto detail = Rpt::OpenReportFile<Rpt::TaskDetailReportShema>(reports.GetReportPath(run.rtid));
    // The row number goes into the time, the file name and the protocol field, so one look at a
    // row shows which it is and whether its fields belong together.
    for (int i = 1; i <= run.details; ++i) {
      Rpt::TaskDetailRecord row;
      row.evttime = i;
      row.evttype = 8194;
      row.objname = L"/srv/file" + std::to_wstring(i);
      row.virname = L"EICAR";
      row.tm_protocol = i;
      row.tm_direction = 2;
      detail->insert(row);
    }
  }
}

void StoreAuditRows(Rpt::ReportManager& reports, const std::vector<std::int32_t>& types) {
  auto db = Rpt::OpenReportFile<Rpt::AuditReportSchema>(reports.GetAuditReportPath());
  for (const std::int32_t type : types) {
    Rpt::AuditRecord row;
    row.evttype = type;
    row.username = L"admin";
    row.kbid = "kb";
    db->insert(row);
  }
}

std::vector<std::wstring> Names(const std::vector<Rpt::TaskRecord>& rows) {
  std::vector<std::wstring> names;
  for (const auto& row : rows) names.push_back(row.name);
  return names;
}

// The task, detail and audit reports are read by condition, in pages and by
// ids, with the fields of their rows; the settings of a run and their
// history come from its report.
TEST_F(ControlServerTest, ReportsAreReadByConditionInPagesAndByIds) {
  const platform::Uuid first = MakeId(71), second = MakeId(72);
  StoreRuns(*reports_, {{first, L"alpha", kTaskStateCompleted, 3}, {second, L"beta", kTaskStateRunning, 0}});
  StoreAuditRows(*reports_, {4097, 4118, 4097});

  std::int32_t count = -1;
  ASSERT_EQ(Proxy().GetTaskReportCount(L"", count), 0);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(Proxy().GetTaskReportCount(L"(state == i'12')", count), 0);
  EXPECT_EQ(count, 1);
  std::vector<Rpt::TaskRecord> rows;
  // The same string carries conditions in round brackets and the sort order in braces. Descending
  // by name puts beta before alpha, and the page from position 1 with size 1 below therefore holds
  // alpha.
  ASSERT_EQ(Proxy().GetTaskReportRows(0, 10, L"{name,d}", rows), 0);
  ASSERT_EQ(Names(rows), (std::vector<std::wstring>{L"beta", L"alpha"}));
  EXPECT_EQ(rows[1].rtid, platform::text::UuidToWString(first));
  EXPECT_EQ(rows[1].ptid, platform::text::UuidToWString(MakeId(1)));
  EXPECT_EQ(rows[1].type, 8193);
  ASSERT_EQ(Proxy().GetTaskReportRows(1, 1, L"{name,d}", rows), 0);
  EXPECT_EQ(Names(rows), std::vector<std::wstring>{L"alpha"});
  ASSERT_EQ(Proxy().GetTaskReportRows(0, 0x7FFFFFFF, L"", rows), 0) << "a page larger than the report";
  EXPECT_EQ(rows.size(), 2u);

  std::vector<std::int64_t> ids;
  ASSERT_EQ(Proxy().GetTaskReportIds(L"{name,a}", ids), 0);
  ASSERT_EQ(ids.size(), 2u);
  // Ascending by name, ids[0] is alpha and ids[1] is beta. They are asked for the other way round,
  // so the result shows that the rows follow the request and not the table.
  ASSERT_EQ(Proxy().GetTaskReportRowsByIds({ids[1], 999, ids[0]}, rows), 0);
  EXPECT_EQ(Names(rows), (std::vector<std::wstring>{L"beta", L"alpha"})) << "in the order asked, unknown ids skipped";
  ASSERT_EQ(Proxy().GetTaskReportRowsByIds({998, 999}, rows), 0);
  EXPECT_TRUE(rows.empty());

  ASSERT_EQ(Proxy().GetDetailReportCount(first, L"", count), 0);
  EXPECT_EQ(count, 3);
  std::vector<Rpt::TaskDetailRecord> details;
  // The three rows sorted by descending time are 3, 2, 1. Position 1 skips the first, and of the
  // five asked for two are left, beginning with row 2.
  ASSERT_EQ(Proxy().GetDetailReportRows(first, 1, 5, L"{evttime,d}", details), 0);
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(details[0].objname, L"/srv/file2");
  EXPECT_EQ(details[0].virname, L"EICAR");
  EXPECT_EQ(details[0].tm_protocol, 2);
  EXPECT_EQ(details[0].tm_direction, 2);
  ASSERT_EQ(Proxy().GetDetailReportCount(MakeId(79), L"", count), 0) << "a run without a detail file";
  EXPECT_EQ(count, 0);

  ASSERT_EQ(Proxy().GetAuditReportCount(L"(evttype == i'4097')", count), 0);
  EXPECT_EQ(count, 2);
  std::vector<Rpt::AuditRecord> audit;
  // Without a condition the rows come in the order they were stored: 4097, 4118, 4097. The page
  // from position 1 therefore begins with 4118.
  ASSERT_EQ(Proxy().GetAuditReportRows(1, 5, L"", audit), 0);
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].evttype, 4118);
  EXPECT_EQ(audit[0].username, L"admin");
  EXPECT_EQ(audit[0].kbid, "kb");

  // Settings and history (57, 58, 59); none for a run without a report.
  Bytes settings;
  std::vector<Rpt::HistTaskSettings> history;
  ASSERT_EQ(Proxy().GetReportInfo(first, settings, history), 0);
  EXPECT_EQ(settings, (Bytes{7, 7, 7}));
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].time, 20) << "newest first";
  EXPECT_EQ(history[0].data, std::vector<unsigned char>{20});
  EXPECT_EQ(history[0].rtid, platform::text::UuidToWString(first));
  settings.clear();
  // The bytes are those of the run's settings row; StoreRuns leaves the statistics row empty. The
  // buffer is cleared first so that the answer to the call before cannot be taken for this one.
  ASSERT_EQ(Proxy().GetReportStatistics(first, settings), 0);
  EXPECT_EQ(settings, (Bytes{7, 7, 7}));
  ASSERT_EQ(Proxy().GetReportSettings(first, history), 0);
  EXPECT_EQ(history.size(), 2u);
  ASSERT_EQ(Proxy().GetReportInfo(MakeId(79), settings, history), 0);
  EXPECT_TRUE(settings.empty());
  EXPECT_TRUE(history.empty());
}

// Filters that do not parse and page sizes that make no sense get a status
// and no rows, never "every row"; a page stays within its size on the wire
// however large the rows, and the rest follows from the next position.
TEST_F(ControlServerTest, BadConditionsAndPageSizesAreRefused) {
  const platform::Uuid run = MakeId(71);
  StoreRuns(*reports_, {{run, L"alpha", kTaskStateCompleted, 2}});
  StoreAuditRows(*reports_, {4097});

  // The first six break the syntax in different ways: no brackets, text after them, a second
  // statement, an unknown column, empty brackets and an unfinished literal. The last two test
  // size, with 100000 nested brackets and a condition of 5001 terms that is otherwise well formed.
  const std::wstring bad[] = {
      L"state == i'12'",
      L"(state == i'12') or 1 == 1",
      L"(state == i'12'); drop table report",
      L"(nosuch == i'1')",
      L"()",
      L"(state == s'",
      std::wstring(100000, L'('),
      L"(state == i'1'" + [] {
        std::wstring more;
        for (int i = 0; i < 5000; ++i) more += L" or state == i'1'";
        return more;
      }() + L")",
  };
  for (const std::wstring& filter : bad) {
    // Only the first 40 characters go into the trace, since one of the filters is 100000
    // characters long.
    SCOPED_TRACE(platform::text::ToUtf8(filter.substr(0, 40)));
    // Stays at -1 through all three calls, so a refused count must not write to its output;
    // otherwise a client could take the number for an answer.
    std::int32_t count = -1;
    EXPECT_NE(Proxy().GetTaskReportCount(filter, count), 0);
    EXPECT_NE(Proxy().GetDetailReportCount(run, filter, count), 0);
    EXPECT_NE(Proxy().GetAuditReportCount(filter, count), 0);
    EXPECT_EQ(count, -1);
    std::vector<Rpt::TaskRecord> rows;
    std::vector<std::int64_t> ids;
    std::vector<Rpt::TaskDetailRecord> details;
    std::vector<Rpt::AuditRecord> audit;
    EXPECT_NE(Proxy().GetTaskReportRows(0, 10, filter, rows), 0);
    EXPECT_NE(Proxy().GetTaskReportIds(filter, ids), 0);
    EXPECT_NE(Proxy().GetDetailReportRows(run, 0, 10, filter, details), 0);
    EXPECT_NE(Proxy().GetAuditReportRows(0, 10, filter, audit), 0);
    EXPECT_TRUE(rows.empty() && ids.empty() && details.empty() && audit.empty());
    // This is where a misread filter would do the most damage: taken as no condition at all, it
    // would empty the audit report. The count after the loop shows that its one row is still
    // there.
    EXPECT_NE(Proxy().ClearAuditReport(filter), 0);
  }
  std::int32_t count = 0;
  ASSERT_EQ(Proxy().GetAuditReportCount(L"", count), 0);
  EXPECT_EQ(count, 1) << "nothing cleared";
  EXPECT_TRUE(posted_.empty()) << "no event for a clear that did not happen";

  std::vector<Rpt::TaskRecord> rows;
  std::vector<Rpt::TaskDetailRecord> details;
  std::vector<Rpt::AuditRecord> audit;
  EXPECT_EQ(Proxy().GetTaskReportRows(-1, 10, L"", rows), 6);
  EXPECT_EQ(Proxy().GetTaskReportRows(0, -1, L"", rows), 6);
  EXPECT_EQ(Proxy().GetDetailReportRows(run, -5, 1, L"", details), 6);
  // The smallest 32-bit number, written as a subtraction because 2147483648 does not fit into an
  // int and cannot simply be negated.
  EXPECT_EQ(Proxy().GetAuditReportRows(0, -2147483647 - 1, L"", audit), 6);
  // The number of ids is what is refused here: 20000 in a single call are too many, whether or not
  // rows with these ids exist.
  EXPECT_EQ(Proxy().GetTaskReportRowsByIds(std::vector<std::int64_t>(20000, 1), rows), 6);
  ASSERT_EQ(Proxy().GetTaskReportRows(5, 10, L"", rows), 0) << "past the end";
  EXPECT_TRUE(rows.empty());

  // Rows of 1 MiB characters each: a page of 100 holds only what fits in its
  // bytes, and paging on reads the rest.
  const platform::Uuid large = MakeId(73);
  {
    auto detail = Rpt::OpenReportFile<Rpt::TaskDetailReportShema>(reports_->GetReportPath(large));
    for (int i = 0; i < 12; ++i) {
      Rpt::TaskDetailRecord row;
      row.evttime = i;
      row.objname = std::wstring(1024 * 1024, static_cast<wchar_t>(L'a' + i));
      detail->insert(row);
    }
  }
  std::int32_t position = 0;
  std::vector<std::int64_t> times;
  // The position moves on by the rows received and not by the 100 asked for, since a page may be
  // cut short. An empty page would leave it standing still and the loop running forever, so that
  // ends the test. With 12 rows and at most 8 a page, at least two calls are needed.
  while (position < 12) {
    ASSERT_EQ(Proxy().GetDetailReportRows(large, position, 100, L"", details), 0);
    ASSERT_FALSE(details.empty());
    EXPECT_LE(details.size(), 8u) << "a page stays within its bytes";
    for (const auto& row : details) times.push_back(row.evttime);
    position += static_cast<std::int32_t>(details.size());
  }
  EXPECT_EQ(times, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

// Deleting task reports removes their rows and detail files and posts 4119
// per report; one that is gone already is no failure, one in use stays and
// is named in the answer while the others go. Clearing the audit report
// deletes the rows of the condition and posts 4118.
TEST_F(ControlServerTest, ReportsAreDeletedAndTheAuditReportCleared) {
  const platform::Uuid done = MakeId(71), busy = MakeId(72), other = MakeId(73);
  StoreRuns(*reports_, {{done, L"done", kTaskStateCompleted, 2},
                        {busy, L"busy", kTaskStateRunning, 1},
                        {other, L"other", kTaskStateStopped, 1}});
  StoreAuditRows(*reports_, {4097, 4118, 4097});
  std::vector<std::int64_t> ids;
  ASSERT_EQ(Proxy().GetTaskReportIds(L"{name,a}", ids), 0);
  ASSERT_EQ(ids.size(), 3u);  // busy, done, other
  const std::string donePath = platform::text::ToUtf8(reports_->GetReportPath(done));
  ASSERT_TRUE(std::filesystem::exists(donePath));

  FailedItem failed;
  // The id 999 belongs to no report, yet the call succeeds and the one event below is for the run
  // that was really deleted.
  ASSERT_EQ(Proxy().RemoveTaskReportRows({ids[1], 999}, failed), 0);
  EXPECT_FALSE(std::filesystem::exists(donePath)) << "the detail file went with its run";
  std::int32_t count = 0;
  ASSERT_EQ(Proxy().GetTaskReportCount(L"", count), 0);
  EXPECT_EQ(count, 2);
  {
    // The lock is confined to this block. The calls that follow post events under the same lock,
    // so holding it any longer would leave the server's thread and this one waiting for each
    // other.
    std::lock_guard lock(postedLock_);
    ASSERT_EQ(posted_.size(), 1u);
    auto deleted = std::dynamic_pointer_cast<Events::TaskReportDeletedEvent>(posted_[0]);
    ASSERT_NE(deleted, nullptr);
    EXPECT_EQ(deleted->taskName, L"done");
    EXPECT_FALSE(deleted->GetUserName().empty());
    posted_.clear();
  }

  // The running task's report controller holds its detail file.
  auto controller = std::make_shared<Rpt::TaskReportController>(
      platform::text::FromUtf8(root_.File("Reports")) + L"/");
  // The controller must stay alive and open during the next call, because its hold on the detail
  // file is what makes the removal fail.
  controller->Open(platform::text::UuidToWString(busy));
  // The busy run is first in the list, so the other one can only have gone if the work continued
  // after the failure. The answer is 401, with the id and the name of the run that stayed.
  ASSERT_EQ(Proxy().RemoveTaskReportRows({ids[0], ids[2]}, failed), 401);
  EXPECT_EQ(failed, (FailedItem{ids[0], L"busy"}));
  std::vector<Rpt::TaskRecord> rows;
  ASSERT_EQ(Proxy().GetTaskReportRows(0, 10, L"", rows), 0);
  EXPECT_EQ(Names(rows), std::vector<std::wstring>{L"busy"}) << "the others went all the same";
  {
    std::lock_guard lock(postedLock_);
    ASSERT_EQ(posted_.size(), 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<Events::TaskReportDeletedEvent>(posted_[0])->taskName, L"other");
    posted_.clear();
  }

  // Removes two of the three rows and leaves the 4118 row from the setup. The event this call
  // posts is only collected in posted_ and not written to the report, so the count is 1 and not 2.
  ASSERT_EQ(Proxy().ClearAuditReport(L"(evttype == i'4097')"), 0);
  ASSERT_EQ(Proxy().GetAuditReportCount(L"", count), 0);
  EXPECT_EQ(count, 1);
  std::lock_guard lock(postedLock_);
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(posted_[0]->GetType(), 4118);
}

// A blocker that keeps what it is told, in place of the service's.
class KeepingBlocker : public HostBlocker {
 public:
  // Keeps the times as the server hands them over, already turned into seconds, and the caller's
  // uid, or -1 for a missing token. The list has no lock; the test makes one call after another
  // and reads it when they have returned.
  bool BlockHost(const std::wstring& host, std::int64_t from, std::int64_t till,
                 const platform::security::Token& token) override {
    hosts.emplace_back(host, from, till);
    uid = token ? static_cast<std::int64_t>(token->uid) : -1;
    return true;
  }
  bool UnblockHost(const std::wstring&, const platform::security::Token&) override { return true; }
  std::vector<BlockedHostInfo> GetBlockedHosts() const override { return hosts; }
  std::vector<BlockedHostInfo> hosts;
  // The value -2 means that BlockHost was not called at all, as distinct from -1 for a call
  // without a token.
  std::int64_t uid = -2;
};

// The service's host blocker blocks nothing, and the procedures say so; the
// request they hand on (times, caller) is whole, as a blocker that keeps
// hosts shows.
TEST_F(ControlServerTest, HostBlockingAnswersWhatTheBlockerDid) {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const std::uint64_t tomorrow = LocalTimeToPacked(now + 86400);
  const std::uint64_t yesterday = LocalTimeToPacked(now - 86400);
  // The packed form keeps the year from bit 48 upwards, with 1 in each of the fields at bits 40
  // and 32. The value is 0x0A28010100000000, and it must be turned away with 601 like the times
  // that have passed.
  const std::uint64_t year2600 = std::uint64_t{2600} << 48 | std::uint64_t{1} << 40 | std::uint64_t{1} << 32;
  // Filled with one host beforehand, so the empty list below shows that the call really replaces
  // what the caller passed in.
  std::vector<BlockedHostInfo> hosts{BlockedHostInfo(L"x")};
  ASSERT_EQ(Proxy().GetAllBlockedHostsInfo(hosts), 0);
  EXPECT_TRUE(hosts.empty());
  EXPECT_EQ(Proxy().BlockHostTillTime(L"10.0.0.1", tomorrow), 603);
  EXPECT_EQ(Proxy().BlockHostForPeriod(L"host.example", 5), 603);
  EXPECT_EQ(Proxy().UnblockHost(L"10.0.0.1"), 602);
  EXPECT_EQ(Proxy().UnblockAllBlockedHosts(), 0);
  // Blocks that would end at once or before: refused before the blocker.
  EXPECT_EQ(Proxy().BlockHostForPeriod(L"10.0.0.1", 0), 601);
  EXPECT_EQ(Proxy().BlockHostTillTime(L"10.0.0.1", yesterday), 601);
  EXPECT_EQ(Proxy().BlockHostTillTime(L"10.0.0.1", year2600), 601);
  EXPECT_EQ(Proxy().BlockHostTillTime(L"10.0.0.1", 0), 601) << "the year 1900";

  auto keeping = std::make_shared<KeepingBlocker>();
  {
    // The server is running and reads blocker_ under the same lock when it serves a call, so the
    // new blocker counts from the next call on.
    std::lock_guard lock(postedLock_);
    blocker_ = keeping;
  }
  EXPECT_EQ(Proxy().BlockHostTillTime(L"10.0.0.1", 0), 601);
  ASSERT_EQ(Proxy().BlockHostForPeriod(L"host.example", 0xFFFFFFFFu), 0) << "minutes in 64-bit arithmetic";
  ASSERT_EQ(Proxy().BlockHostTillTime(L"10.0.0.1", tomorrow), 0);
  ASSERT_EQ(keeping->hosts.size(), 2u);
  // The full period is 4294967295 * 60 = 257698037700 seconds. In 32-bit arithmetic it would have
  // wrapped to 4294967236. The size check above also shows that the block with time 0 was refused
  // without reaching the blocker.
  EXPECT_EQ(keeping->hosts[0].BlockedTill - keeping->hosts[0].BlockedAt, std::int64_t{0xFFFFFFFF} * 60);
  EXPECT_NEAR(static_cast<double>(keeping->hosts[1].BlockedTill), static_cast<double>(now + 86400), 5.0);
  EXPECT_EQ(keeping->uid, static_cast<std::int64_t>(::geteuid())) << "in the caller's name";
  ASSERT_EQ(Proxy().GetAllBlockedHostsInfo(hosts), 0);
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[1].OriginalHostName, L"10.0.0.1");
  EXPECT_EQ(static_cast<std::uint64_t>(hosts[1].BlockedTill), tomorrow) << "times travel packed";
  EXPECT_EQ(static_cast<std::uint64_t>(hosts[1].BlockedAt), LocalTimeToPacked(keeping->hosts[1].BlockedAt));
  EXPECT_EQ(Proxy().UnblockHost(L"10.0.0.1"), 0);
}

}  // namespace
}  // namespace Tarsk::BL::Testing

namespace Tarsk::BL::Testing {
namespace {

// Adds sample files and the two stores to the running server of the base fixture. Samples are
// written below the temporary folder and added by their path through the interface, so an object's
// recorded home path is that of its sample.
class ControlStoresTest : public ControlServerTest {
 protected:
  std::string Sample(const std::string& name, const std::string& content) {
    const std::string path = root_.File(name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }
  // Gives 0 if adding fails and the output was not written; the failure is recorded here, and the
  // test goes on to its own checks.
  std::int64_t Add(const std::string& name, const std::string& content, std::int32_t kind = QB::kQuarantine) {
    std::int64_t id = 0;
    EXPECT_EQ(Proxy().AddQBObject(kind, platform::text::FromUtf8(Sample(name, content)), id), 0);
    return id;
  }
  // A file that cannot be opened reads as an empty string, so an absent file shows up as a failed
  // comparison of the content and not as an error of its own.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// The whole life of a stored object through the procedures.
TEST_F(ControlStoresTest, AnObjectIsAddedListedRestoredAndRemoved) {
  const std::int64_t a = Add("a.txt", "first object");
  const std::int64_t b = Add("b.txt", "second object");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, a);

  BLProxyForController::Ids ids;
  ASSERT_EQ(Proxy().GetAllQBIds2(QB::kQuarantine, L"", ids), 0);
  // The store's order is not fixed by the interface, so the ids are compared as a set. Where ids
  // are asked for by the caller, as in the next call, the order of the request does count.
  ASSERT_EQ(ids.size(), 2u);  // in the store's order
  EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()), (std::set<std::int64_t>{a, b}));
  std::vector<qb::object> rows;
  ASSERT_EQ(Proxy().GetQBRowsByIds(QB::kQuarantine, {b, 987654, a}, rows), 0);  // the unknown id is passed over
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].rowid, b);
  EXPECT_EQ(rows[1].name, L"a.txt");
  std::vector<qb::object> all;
  ASSERT_EQ(Proxy().GetQBRows(QB::kQuarantine, 0, 10, L"", all), 0);
  ASSERT_EQ(all.size(), 2u);
  ASSERT_EQ(Proxy().GetQBRows(QB::kQuarantine, 1, 10, L"", rows), 0);  // the page from the second row on
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rowid, all[1].rowid);
  std::int32_t count = 0;
  ASSERT_EQ(Proxy().SizeOfQB(QB::kQuarantine, L"", count), 0);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(Proxy().SizeOfQB(QB::kBackup, L"", count), 0);
  EXPECT_EQ(count, 0);

  QBObjectAttributes attributes;
  ASSERT_EQ(Proxy().GetQBObjectAttrs(QB::kQuarantine, a, attributes), 0);
  EXPECT_EQ(attributes.homePath, platform::text::FromUtf8(root_.File("a.txt")));

  const std::string target = root_.File("restored-a.txt");
  std::wstring text;
  ASSERT_EQ(Proxy().RestoreQBObject(QB::kQuarantine, a, platform::text::FromUtf8(target), 0, 2, text), 0);
  EXPECT_EQ(Read(target), "first object");
  // The target exists now and may not be overwritten: the store declines.
  EXPECT_EQ(Proxy().RestoreQBObject(QB::kQuarantine, a, platform::text::FromUtf8(target), 0, 2, text), 0xFFFF);
  EXPECT_FALSE(text.empty());
  // Into the store's restore folder: the answer names the file written.
  text.clear();
  ASSERT_EQ(Proxy().RestoreQBObject(QB::kQuarantine, a, L"", 1, 1, text), 0);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(Read(platform::text::ToUtf8(text)), "first object");

  FailedItem failed;
  // Unlike the removal of task reports, this one stops at the first object it cannot remove. The
  // object before the unknown id is already gone by then, and the one after it is left alone, so a
  // client has to send the rest again.
  EXPECT_NE(Proxy().RemoveQBObjects(QB::kQuarantine, {a, 987654, b}, failed), 0);
  EXPECT_EQ(failed.id, 987654);  // the first that stayed ends the call
  ASSERT_EQ(Proxy().GetAllQBIds2(QB::kQuarantine, L"", ids), 0);
  EXPECT_EQ(ids, (BLProxyForController::Ids{b}));  // a is gone, b was not touched
  ASSERT_EQ(Proxy().NotifyQBObjectRestored(QB::kBackup, -1, L"/srv/share/x"), 0);
  // A mistyped condition (one "=") is refused with the store's code, never
  // read as "every object".
  EXPECT_EQ(Proxy().ClearQB(QB::kQuarantine, L"(name = s'b.txt')"), 300);
  EXPECT_EQ(Proxy().SizeOfQB(QB::kQuarantine, L"(name = s'b.txt')", count), 300);
  ASSERT_EQ(Proxy().SizeOfQB(QB::kQuarantine, L"", count), 0);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(Proxy().ClearQB(QB::kQuarantine, L""), 0);
  ASSERT_EQ(Proxy().SizeOfQB(QB::kQuarantine, L"", count), 0);
  EXPECT_EQ(count, 0);

  // Checks that each of these types was posted at least once during the test; their order, their
  // number and any other events are left open.
  const std::vector<std::int32_t> types = storeDirector_.Types();
  for (std::int32_t type : {4129, 4131, 4132, 4133, 4139, 4137})
    EXPECT_NE(std::find(types.begin(), types.end(), type), types.end()) << type;
}

TEST_F(ControlStoresTest, TheIdPipeSendsTheCountThenChunksOf128) {
  for (int i = 0; i < 300; ++i) Add("f" + std::to_string(i), "x");
  class Chunks : public QB::ReceiveAllIds {
   public:
    // Notes the size of a delivery and its first number. It reads that number without looking at
    // the count, so it relies on no delivery being empty.
    void Consume(const std::int64_t* ids, std::size_t count) override { sizes.push_back(count), first.push_back(*ids); }
    std::vector<std::size_t> sizes;
    std::vector<std::int64_t> first;
  } chunks;
  ASSERT_EQ(Proxy().GetAllQBIds(QB::kQuarantine, L"", chunks), 0);
  // For 300 ids the first delivery is a single number, the total, followed by the ids themselves
  // in chunks of 128 + 128 + 44. A receiver must therefore treat the first number differently from
  // the rest, even for an empty store, where the total 0 is all that comes.
  EXPECT_EQ(chunks.sizes, (std::vector<std::size_t>{1, 128, 128, 44}));
  EXPECT_EQ(chunks.first[0], 300);  // the count comes first

  Chunks empty;
  ASSERT_EQ(Proxy().GetAllQBIds(QB::kBackup, L"", empty), 0);
  EXPECT_EQ(empty.sizes, (std::vector<std::size_t>{1}));
  EXPECT_EQ(empty.first[0], 0);
}

TEST_F(ControlStoresTest, ThePackedFileHoldsTheDescriptionsAndTheObjectAndAFailureLeavesNoFolder) {
  // Becomes TMPDIR for this process, in which the server also runs. The packed files then land
  // where the test can see them, and an empty folder after the refused call proves that nothing
  // was left behind.
  const std::string temp = root_.File("tmp");
  std::filesystem::create_directory(temp);
  ::setenv("TMPDIR", temp.c_str(), 1);
  const std::int64_t id = Add("sample.bin", "stored content");
  qb::object row;
  ASSERT_TRUE(quarantine_->GetObject(id, row));

  std::wstring path;
  EXPECT_EQ(Proxy().GetQBPackedFile(QB::kQuarantine, 987654, path), 317);
  EXPECT_TRUE(std::filesystem::is_empty(temp));

  ASSERT_EQ(Proxy().GetQBPackedFile(QB::kQuarantine, id, path), 0);
  const std::filesystem::path cabinet = platform::text::ToUtf8(path);
  EXPECT_EQ(cabinet.filename(), "object.cab");
  // The cabinet lies in a folder of its own one level below the temporary folder, next to loose
  // copies of the three files packed in it, which the checks below open directly.
  EXPECT_EQ(cabinet.parent_path().parent_path(), std::filesystem::path(temp));
  const std::string uuid = platform::text::ToUtf8(row.uuid);
  // The header names the cabinet set 0x5256 ("VR", little-endian at offset 32).
  const std::string header = Read(cabinet.string()).substr(0, 36);
  ASSERT_EQ(header.substr(0, 4), "MSCF");
  EXPECT_EQ(header.substr(32, 2), "VR");
  // The cabinet as another reader sees it: the three files in their order.
  platform::testing::ChildProcess list("/usr/bin/gcab", {"-t", cabinet.string()});
  std::vector<std::string> names;
  for (std::string line = list.Line(); !line.empty(); line = list.Line()) names.push_back(line);
  list.Wait();
  EXPECT_EQ(names, (std::vector<std::string>{"SysInfo.txt", uuid + ".txt", uuid + ".vrq"}));
  const std::string info = Read((cabinet.parent_path() / (uuid + ".txt")).string());
  EXPECT_NE(info.find("ObjectName=" + root_.File("sample.bin")), std::string::npos) << info;
  EXPECT_NE(info.find("ObjectStatus=ByUser"), std::string::npos) << info;
  const std::string system = Read((cabinet.parent_path() / "SysInfo.txt").string());
  EXPECT_NE(system.find("ProductVersion=8.0.0.512"), std::string::npos) << system;
  // The object file keeps its content scrambled.
  EXPECT_EQ(Read((cabinet.parent_path() / (uuid + ".vrq")).string()).find("stored content"), std::string::npos);
  ::unsetenv("TMPDIR");
}

// An ordinary user with the quarantine right restores into a folder of its
// own, as itself; a folder it may not write stays untouched.
TEST_F(ControlStoresTest, AnOrdinaryUserRestoresAsItself) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  const std::int64_t id = Add("secret.txt", "object content");
  const std::string own = root_.File("nobody");
  std::filesystem::create_directory(own);
  ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
  const std::string rootOnly = root_.File("rootonly");
  std::filesystem::create_directory(rootOnly);
  ::chmod(rootOnly.c_str(), 0755);
  // The client takes its arguments by position, with the two task ids before the object and the
  // target. This test has no tasks, so it fills those places with nil ids.
  const std::string none = platform::text::UuidToString(platform::Uuid{});

  struct Case {
    const char* name;
    std::uint32_t rights;
    std::string target;
    // An empty text for the restore means any answer but "0": the refusal then comes from writing
    // the file, and its exact code is not part of what is tested.
    std::string size, restore;
    bool restored;
  } cases[] = {
      {"no quarantine right", AccessRights::kReadReports, own + "/a.txt", "9", "9", false},
      {"into its own folder", AccessRights::kQuarantine, own + "/b.txt", "0", "0", true},
      {"into root's folder", AccessRights::kQuarantine, rootOnly + "/c.txt", "0", "", false},
  };
  // Every case has a target path of its own, so a file restored in one cannot make another look as
  // if it had succeeded.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrantRights(kNobody, c.rights);
    platform::testing::ChildProcess client(NORVA_CONTROL_TEST_CLIENT,
                                        {std::to_string(kNobody), none, none, std::to_string(id), c.target});
    std::map<std::string, std::string> got;
    for (std::string line = client.Line(); line != "done" && !line.empty(); line = client.Line()) {
      const auto space = line.find(' ');
      got[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    client.Wait();
    EXPECT_EQ(got["qbsize"], c.size);
    if (c.restore.empty()) {
      EXPECT_NE(got["qbrestore"], "0");
    } else {
      EXPECT_EQ(got["qbrestore"], c.restore);
    }
    struct stat st {};
    // The client's word is not enough: the file itself must exist exactly where a restore was
    // allowed. For the refused cases this also shows that no empty or half-written target was left
    // in the folder.
    EXPECT_EQ(::stat(c.target.c_str(), &st) == 0, c.restored);
    if (c.restored) {
      EXPECT_EQ(st.st_uid, kNobody);  // written as the caller, never as root
      EXPECT_EQ(Read(c.target), "object content");
    }
  }
}

}  // namespace
}  // namespace Tarsk::BL::Testing
