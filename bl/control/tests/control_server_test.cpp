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
#include "norva/testing/child_process.h"
#include "norva/testing/eventually.h"
#include "platform/crypto.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "settings_test_support.h"
#include "storages/appdatastorage.h"
#include "tarsk/bl/access_manager.h"
#include "tarsk/bl/controller_manager.h"
#include "tarsk/bl/event_manager.h"
#include "tarsk/bl/qbstorage.h"
#include "tarsk/events/qbackup_events.h"
#include "tarsk/bl/task_manager.h"
#include "tarsk/blctrl/blproxy.h"
#include "tarsk/blctrl/callback_server.h"
#include "tarsk/events/task_events.h"
#include "task_test_support.h"
#include "tarsk/statistics/task_statistics_holder.h"

namespace Tarsk::BL::Testing {
namespace {

namespace rpc = platform::rpc;
namespace tree = Quenta::Serialization::StlDTree;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kNobody = 65534;

// What the quarantine and backup managers ask of the service: default
// settings below the test's data folder, and the events they post.
class StoreDirector : public QBDirector {
 public:
  explicit StoreDirector(std::wstring data) : data_(std::move(data)) {}
  std::wstring DataFolder() override { return data_; }
  void GetSettings(Settings::QuarantineSettings& out) override { out = {}; }
  void SetSettings(const Settings::QuarantineSettings&) override {}
  void GetSettings(Settings::BackupSettings& out) override { out = {}; }
  void SetSettings(const Settings::BackupSettings&) override {}
  void Subscribe(QBStorage&) override {}
  std::int64_t Now() override { return ::time(nullptr); }
  void PostEvent(Events::EventPtr event) override {
    std::lock_guard guard(lock_);
    types_.push_back(event->GetType());
  }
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

  void ProcessTaskAction(TaskActionPrepareStartTemporary& action) override {
    action.SetRuntimeTaskId(AddInstance(action.GetInitiator(), action.GetTaskInfo()));
  }
  void ProcessTaskAction(TaskActionPrepareStartPersistent& action) override {
    TaskPersistentInfo info;
    TaskRuntimeInfo running;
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
    std::lock_guard lock(mutex_);
    return tasks_[rtid];
  }

  std::shared_ptr<SettingsManager> stored;
  // Given to every new task double.
  FakeTask::Hook onStart = [](FakeTask& t) { t.Report(kTaskStateRunning); };
  FakeTask::Hook onStop = [](FakeTask& t) { t.Report(kTaskStateStopped); };

 private:
  platform::Uuid AddInstance(std::int32_t initiator, const TaskPersistentInfo& info) {
    const platform::Uuid rtid = MakeId(5000 + ++count_);
    auto sync = std::make_shared<TaskSyncObject>();
    auto task = std::make_shared<FakeTask>(sync, info.PersistentTaskId, rtid, info.Type);
    task->onStart = onStart;
    task->onStop = onStop;
    // Real-time protection keeps its performance figures 10 to 17.
    Statistics::OasTaskStatistics protection;
    for (std::uint32_t i = 0; i < 8; ++i) protection.PerformanceCounters[i] = 10 + i;
    Statistics::TaskStatisticsHolderPtr statistics =
        info.Type == 4097 ? Statistics::TaskStatisticsHolderPtr(
                                std::make_shared<Statistics::TaskStatisticsHolder<4097>>(protection))
                          : std::make_shared<FakeStatistics>(info.Type, 7);
    auto controller = std::make_shared<TaskController>(sync, this, nullptr, info, rtid, kTaskStatePreparedToStart,
                                                       kTaskStateUnknown, statistics, ControllerServices());
    controller->SetTask(task);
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
  void Add(std::int32_t type, const Bytes& bytes) {
    std::lock_guard lock(mutex_);
    if (auto event = Events::CreateEvent(type, bytes.data(), bytes.size())) events_.push_back(event);
  }
  // The states of the state events of an instance, once `count` came.
  std::vector<TaskState> States(const platform::Uuid& rtid, std::size_t count) {
    std::vector<TaskState> states;
    norva::testing::Eventually([&] {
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

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(root_.str().c_str(), 0755);
    const std::string run = root_.File("run");
    std::filesystem::create_directory(run);
    ::chmod(run.c_str(), 0755);
    ::setenv("NORVA_RPC_DIR", run.c_str(), 1);
    ::setenv("NORVAHALDEAPPDATA", settingsDirector_.data.string().c_str(), 1);
    ::setenv("NORVA_CONFIG_DIR", root_.File("etc").c_str(), 1);

    storage_.Create(true);
    access_ = std::make_shared<AccessManager>(storage_, L"root");
    if (::geteuid() != 0) GrantRights(::geteuid(), AccessRights::kFullAccess);

    settings_ = std::make_shared<SettingsManager>(settingsDirector_);
    settings_->Init();

    tasks_ = std::make_shared<TestableTaskManager>(
        taskDirector_, TaskManagerOptions{{}, platform::text::FromUtf8(root_.File("taskmgr.dat"))});
    tasks_->stored = settings_;
    ASSERT_TRUE(tasks_->GetPersistentData().Open());
    ASSERT_TRUE(tasks_->StartTaskActionsQueue());
    // The instances' events go to the event manager, as the service routes them.
    tasks_->TaskEventsQueue().Start(&RouteTaskEvent, this);

    controllers_ = std::make_shared<ControllerManager>(events_, ControllerManager::ListenerCheck{});
    controllers_->SubscribeToEvents();
    events_.Start();
    controllers_->Start();

    quarantine_ = std::make_shared<QBStorage>(QB::kQuarantine, storeDirector_);
    backup_ = std::make_shared<QBStorage>(QB::kBackup, storeDirector_);
    ASSERT_EQ(quarantine_->Init(), 0);
    ASSERT_EQ(backup_->Init(), 0);

    ControlManagers managers;
    managers.store = [this](std::int32_t kind) { return kind == QB::kQuarantine ? quarantine_ : backup_; };
    managers.storeEvents = [this]() -> QBEventSink* { return &storeDirector_; };
    managers.productIdentity = [](std::wstring& name, std::wstring& version, std::int64_t& date) {
      name = L"Norva HALDE";
      version = L"8.0.0.512";
      date = 1700000000;
    };
    managers.access = [this] { return access_; };
    managers.controllers = [this] { return controllers_; };
    managers.settings = [this] { return settings_; };
    managers.tasks = [this]() -> std::shared_ptr<TaskManagerImpl> { return tasks_; };
    managers.serviceState = [this] { return stopping_ ? kServiceStopping : kServiceRunning; };
    managers.productInfo = [](ProductInfo& info) {
      info.ProductVersion = "8.0.0.512";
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
    ASSERT_EQ(server_.UseEndpoint(L"norva_tarsk_bl"), platform::status::kSuccess);
    std::string socket;
    ASSERT_EQ(rpc::EndpointPath(L"norva_tarsk_bl", socket), platform::status::kSuccess);
    ::chmod(socket.c_str(), 0666);
    ASSERT_EQ(server_.RegisterInterface(table, 1234), platform::status::kSuccess);
    ASSERT_EQ(server_.Listen(1234), platform::status::kSuccess);
  }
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

  static void RouteTaskEvent(void* self, const Events::EventPtr& event) {
    static_cast<ControlServerTest*>(self)->events_.PostEvent(event);
  }

  // Root keeps every right; `uid` gets `mask`.
  void GrantRights(std::uint32_t uid, std::uint32_t mask) {
    std::ostringstream sddl;
    sddl << "D:(A;;0xf03fe;;;SY)(A;;0x" << std::hex << mask << std::dec << ";;;S-1-22-1-" << uid << ")";
    const std::string text = sddl.str();
    access_->SetUserRights(Bytes(text.begin(), text.end()));
  }

  BLProxyForController& Proxy() {
    if (!proxy_) {
      proxy_ = std::make_unique<BLProxyForController>();
      proxy_->CheckedCall();
    }
    return *proxy_;
  }

  // The values of a task type's default settings, as a client sends them.
  static Bytes DefaultSettings(TaskType type) {
    const auto holder = Settings::CreateTaskSettingsHolder(type);
    const auto container = tree::CreateContainer();
    holder->SaveValues(*container);
    return tree::ToBinary(*container);
  }

  platform::Uuid PrepareScan() {
    platform::Uuid rtid;
    EXPECT_EQ(Proxy().PrepareTemporaryTaskStart(8193, L"scan", L"nightly", DefaultSettings(8193), rtid), 0);
    return rtid;
  }

  norva::testing::TempDir root_{"control"};
  settings_test::FakeDirector settingsDirector_{root_};
  FakeDirector taskDirector_;
  Storages::AppDataStorage storage_{platform::text::FromUtf8(root_.File("product.dat")), root_.File("machine.key")};
  std::shared_ptr<AccessManager> access_;
  std::shared_ptr<SettingsManager> settings_;
  EventManager events_{{}, {}};
  std::shared_ptr<ControllerManager> controllers_;
  std::shared_ptr<TestableTaskManager> tasks_;
  std::atomic<bool> stopping_{false};
  StoreDirector storeDirector_{platform::text::FromUtf8(settingsDirector_.data.string() + "/")};
  std::shared_ptr<QBStorage> quarantine_;
  std::shared_ptr<QBStorage> backup_;
  rpc::Server server_;
  std::unique_ptr<BLProxyForController> proxy_;
};

// A controller follows a temporary task from its preparation to its stop.
TEST_F(ControlServerTest, AControllerRunsATemporaryTaskAndReceivesItsEvents) {
  Received received;
  ControllerCallbackServer callbacks(Rpc::kShellCallbackPrefix,
                                     [&](std::int32_t type, const Bytes& bytes) { received.Add(type, bytes); });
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
  ASSERT_EQ(Proxy().GetTasksRuntimeInfo(TaskFilter(8193, kTaskCategoryUnknown, false, true), listed), 0);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]->RuntimeTaskId, rtid);
  ASSERT_EQ(Proxy().GetTasksRuntimeInfo(TaskFilter(8193, kTaskCategoryUnknown, true, false), listed), 0);
  EXPECT_TRUE(listed.empty()) << "a temporary task is no stored one";

  Bytes statistics;
  ASSERT_EQ(Proxy().GetRunningTaskStatistics(rtid, statistics), 0);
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

  tasks_->Task(rtid)->onSuspend = [](FakeTask& t) { t.Report(kTaskStateSuspended); };
  EXPECT_EQ(Proxy().SuspendTask(rtid), 0);
  EXPECT_EQ(Proxy().StopTask(rtid), 0);
  EXPECT_EQ(Proxy().StartTask(rtid), 103) << "a stopped instance does not start again";
  EXPECT_EQ(received.States(rtid, 4),
            (std::vector<TaskState>{kTaskStateStarting, kTaskStateRunning, kTaskStateSuspended, kTaskStateStopped}));

  Proxy().UnregisterController();
  EXPECT_FALSE(Proxy().Registered());
  norva::testing::Eventually([&] { return controllers_->ControllerCount() == 0; });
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
  EXPECT_EQ(Proxy().GetTaskLoginByRuntimeTaskId(unknown, bytes), 0xFFFF);
  EXPECT_EQ(Proxy().GetRunningTaskStatistics(unknown, bytes), 404) << "no report of such a run";
  platform::Uuid prepared;
  EXPECT_EQ(Proxy().PreparePersistentTaskStart(unknown, prepared), 102);

  // Settings no task type takes, or of a type that does not exist: nothing is queued.
  EXPECT_EQ(Proxy().PrepareTemporaryTaskStart(8193, L"scan", L"", {0xFF, 0x00}, prepared), 0xFFFF);
  EXPECT_EQ(Proxy().PrepareTemporaryTaskStart(77, L"scan", L"", DefaultSettings(8193), prepared), 0xFFFF);
  TaskRuntimeInfoList listed;
  ASSERT_EQ(Proxy().GetTasksRuntimeInfo(TaskFilter(), listed), 0);
  EXPECT_EQ(listed.size(), 1u);

  // A user may not start the system file monitor while the policy forbids it.
  tasks_->SetUserActionsForbidden(true, true);
  TaskInfoList system;
  ASSERT_EQ(Proxy().GetTasksInfo(TaskFilter(4097, kTaskCategorySystem, true, false), system), 0);
  ASSERT_FALSE(system.empty()) << "the predefined file monitor";
  platform::Uuid oas;
  ASSERT_EQ(Proxy().PreparePersistentTaskStart(system.front()->PersistentInfo.PersistentTaskId, oas), 0);
  EXPECT_EQ(Proxy().StartTask(oas), 112);

  // Once the task manager's queue stopped, every action is refused as at shutdown.
  tasks_->StopTaskActionsQueue();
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
  std::atomic<int> status{-1};
  std::thread caller([&] {
    BLProxyForController proxy;
    proxy.CheckedCall();
    status = proxy.StartTask(rtid);
  });
  norva::testing::Eventually([&] { return tasks_->Task(rtid) && tasks_->Task(rtid)->starts == 1; });
  EXPECT_EQ(status.load(), -1) << "still waiting";
  stopping_ = true;
  norva::testing::Eventually([&] { return status.load() != -1; });
  EXPECT_EQ(status.load(), 11);
  caller.join();
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->cv.notify_all();
  // The action itself still completes.
  TaskRuntimeInfo runtime;
  EXPECT_TRUE(norva::testing::Eventually(
      [&] { return tasks_->GetRuntimeInfo(rtid, runtime) && runtime.CurrentState == kTaskStateRunning; }));
}

// Stored tasks are made, read, changed and removed through the settings
// manager; a stored task with an instance is listed once, as the instance.
TEST_F(ControlServerTest, StoredTasksGoThroughTheSettingsManager) {
  platform::Uuid ptid;
  ASSERT_EQ(Proxy().CreatePersistentTask(8193, kTaskCategoryUser, L"Nightly scan", L"every night", ptid), 0);
  ASSERT_FALSE(ptid.IsNil());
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

  // Settings: read in full, written back as values; an empty blob is no settings.
  Bytes settings;
  ASSERT_EQ(Proxy().GetPersistentTaskSettings(ptid, 0, settings), 0);
  EXPECT_FALSE(settings.empty());
  EXPECT_EQ(Proxy().SetPersistentTaskSettings(ptid, 8193, DefaultSettings(8193)), 0);
  EXPECT_EQ(Proxy().SetPersistentTaskSettings(ptid, 8193, {}), 6);
  EXPECT_EQ(Proxy().SetPersistentTaskSettings(ptid, 4097, DefaultSettings(4097)), 0xFFFF) << "another type's";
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
  ASSERT_TRUE(settings_->GetTaskSchedule(ptid, stored));
  EXPECT_EQ(stored.RandomizationPeriod, 90u);
  Bytes runAs;
  ASSERT_EQ(Proxy().GetPersistentTaskRunAsInfo(ptid, runAs), 0);
  EXPECT_EQ(Proxy().SetPersistentTaskRunAsInfo(ptid, runAs), 0);
  EXPECT_EQ(Proxy().SetPersistentTaskRunAsInfo(ptid, {}), 6);

  // One instance of the stored task: listed once, as the instance.
  platform::Uuid rtid;
  ASSERT_EQ(Proxy().PreparePersistentTaskStart(ptid, rtid), 0);
  EXPECT_EQ(Proxy().PreparePersistentTaskStart(ptid, rtid), 109) << "already active";
  TaskInfoList all;
  ASSERT_EQ(Proxy().GetTasksInfo(TaskFilter(8193, kTaskCategoryUser, true, true), all), 0);
  std::map<platform::Uuid, platform::Uuid> runtimeOf;
  for (const auto& task : all) {
    EXPECT_EQ(runtimeOf.count(task->PersistentInfo.PersistentTaskId), 0u) << "listed twice";
    runtimeOf[task->PersistentInfo.PersistentTaskId] = task->RuntimeInfo.RuntimeTaskId;
  }
  EXPECT_EQ(runtimeOf[ptid], rtid);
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

// A caller gets 9 from every procedure whose right it lacks, and nothing
// happens; registering needs any right, subscribing the right to read
// reports; the reserved procedure answers everyone.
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
  std::uint32_t blocked = 99;
  tree::CreateContainer(bytes)->Read(Quenta::Serialization::Tag{3, L"3"}, blocked);
  EXPECT_EQ(blocked, 0u) << "the host blocker blocks nothing";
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
  ASSERT_EQ(Proxy().GetPerformanceCounters({2, 9, 0}, values), 0);
  ASSERT_EQ(values.size(), 2u) << "the unknown id 9 is left out";
  EXPECT_EQ(values[0].counterId, 2);
  EXPECT_EQ(values[1].counterId, 0);
  EXPECT_EQ(values[0].value + values[1].value, 0u) << "protection does not run";
  EXPECT_EQ(values[0].instance, -1);

  // The stored protection task started: its figures.
  platform::Uuid rtid;
  ASSERT_EQ(Proxy().PreparePersistentTaskStart(PredefinedTaskId(1), rtid), 0);
  ASSERT_EQ(Proxy().StartTask(rtid), 0);
  ASSERT_TRUE(norva::testing::Eventually([&] {
    TaskRuntimeInfo runtime;
    return Proxy().GetTaskRuntimeInfo(rtid, runtime) == 0 && runtime.CurrentState == kTaskStateRunning;
  }));
  ASSERT_EQ(Proxy().GetPerformanceCounters({7, 0}, values), 0);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].value, 17u);
  EXPECT_EQ(values[1].value, 10u);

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
      const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
      EXPECT_EQ(path, platform::text::FromUtf8(std::string(exe, static_cast<std::size_t>(n))));
      const auto md5 = platform::crypto::FileMd5("/proc/self/exe");
      std::uint64_t first = 0, last = 0;
      for (int b = 7; b >= 0; --b) {
        first = (first << 8) | md5[static_cast<std::size_t>(b)];
        last = (last << 8) | md5[static_cast<std::size_t>(b + 8)];
      }
      EXPECT_EQ(static_cast<std::uint64_t>(hash), first ^ last);
    }
  }
  EXPECT_TRUE(self);
}

TEST_F(ControlServerTest, ACallerIsHeldToTheRightsOfEachProcedure) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
  const platform::Uuid rtid = PrepareScan();
  platform::Uuid ptid;
  ASSERT_EQ(Proxy().CreatePersistentTask(8193, kTaskCategoryUser, L"stored", L"", ptid), 0);
  const std::string runtimeId = platform::text::UuidToString(rtid);
  const std::string storedId = platform::text::UuidToString(ptid);

  struct Case {
    const char* name;
    std::uint32_t rights;
    std::map<std::string, std::string> expected;
    int starts;  // of the prepared instance, afterwards
  };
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
        {"subscribe", "9"},
        {"unsubscribe", "0"},
        {"prepare", "9"},
        {"start", "9"},
        {"runtime", "0"},
        {"infos", "0"},
        {"statistics", "9"},
        {"login", "0"},
        {"settings", "0"},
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
        {"reserved", "4"},
        {"aggregated", "0"},
        {"appstatistics", "0"}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GrantRights(kNobody, c.rights);
    norva::testing::ChildProcess client(NORVA_CONTROL_TEST_CLIENT, {std::to_string(kNobody), runtimeId, storedId});
    std::map<std::string, std::string> got;
    for (std::string line = client.Line(); line != "done" && !line.empty(); line = client.Line()) {
      const auto space = line.find(' ');
      got[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    client.Wait();
    for (const auto& [call, status] : c.expected) EXPECT_EQ(got[call], status) << call;
    EXPECT_EQ(tasks_->Task(rtid)->starts, c.starts);
  }
  // A client that went away without unregistering is run down.
  EXPECT_TRUE(norva::testing::Eventually([&] { return controllers_->ControllerCount() == 0; }));
  // Nothing the refused callers asked for happened.
  TaskRuntimeInfoList listed;
  ASSERT_EQ(Proxy().GetTasksRuntimeInfo(TaskFilter(), listed), 0);
  EXPECT_EQ(listed.size(), 1u);
}

}  // namespace
}  // namespace Tarsk::BL::Testing

namespace Tarsk::BL::Testing {
namespace {

class ControlStoresTest : public ControlServerTest {
 protected:
  std::string Sample(const std::string& name, const std::string& content) {
    const std::string path = root_.File(name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }
  std::int64_t Add(const std::string& name, const std::string& content, std::int32_t kind = QB::kQuarantine) {
    std::int64_t id = 0;
    EXPECT_EQ(Proxy().AddQBObject(kind, platform::text::FromUtf8(Sample(name, content)), id), 0);
    return id;
  }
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
  ASSERT_EQ(ids.size(), 2u);  // in the store's order
  EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()), (std::set<std::int64_t>{a, b}));
  std::vector<qb::object> rows;
  ASSERT_EQ(Proxy().GetQBRowsByIds(QB::kQuarantine, {b, 987654, a}, rows), 0);  // the unknown id is passed over
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].rowid, b);
  EXPECT_EQ(rows[1].name, L"a.txt");
  ASSERT_EQ(Proxy().GetQBRows(QB::kQuarantine, 1, 10, L"", rows), 0);  // the page from the second row on
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rowid, ids[1]);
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

  FailedItem failed;
  EXPECT_NE(Proxy().RemoveQBObjects(QB::kQuarantine, {a, 987654, b}, failed), 0);
  EXPECT_EQ(failed.id, 987654);  // the first that stayed ends the call
  ASSERT_EQ(Proxy().GetAllQBIds2(QB::kQuarantine, L"", ids), 0);
  EXPECT_EQ(ids, (BLProxyForController::Ids{b}));  // a is gone, b was not touched
  ASSERT_EQ(Proxy().NotifyQBObjectRestored(QB::kBackup, -1, L"/srv/share/x"), 0);
  ASSERT_EQ(Proxy().ClearQB(QB::kQuarantine, L""), 0);
  ASSERT_EQ(Proxy().SizeOfQB(QB::kQuarantine, L"", count), 0);
  EXPECT_EQ(count, 0);

  const std::vector<std::int32_t> types = storeDirector_.Types();
  for (std::int32_t type : {4129, 4131, 4132, 4133, 4139, 4137})
    EXPECT_NE(std::find(types.begin(), types.end(), type), types.end()) << type;
}

TEST_F(ControlStoresTest, TheIdPipeSendsTheCountThenChunksOf128) {
  for (int i = 0; i < 300; ++i) Add("f" + std::to_string(i), "x");
  class Chunks : public QB::ReceiveAllIds {
   public:
    void Consume(const std::int64_t* ids, std::size_t count) override { sizes.push_back(count), first.push_back(*ids); }
    std::vector<std::size_t> sizes;
    std::vector<std::int64_t> first;
  } chunks;
  ASSERT_EQ(Proxy().GetAllQBIds(QB::kQuarantine, L"", chunks), 0);
  EXPECT_EQ(chunks.sizes, (std::vector<std::size_t>{1, 128, 128, 44}));
  EXPECT_EQ(chunks.first[0], 300);  // the count comes first

  Chunks empty;
  ASSERT_EQ(Proxy().GetAllQBIds(QB::kBackup, L"", empty), 0);
  EXPECT_EQ(empty.sizes, (std::vector<std::size_t>{1}));
  EXPECT_EQ(empty.first[0], 0);
}

TEST_F(ControlStoresTest, ThePackedFileHoldsTheDescriptionsAndTheObjectAndAFailureLeavesNoFolder) {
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
  EXPECT_EQ(cabinet.parent_path().parent_path(), std::filesystem::path(temp));
  const std::string uuid = platform::text::ToUtf8(row.uuid);
  // The cabinet as another reader sees it: the three files in their order.
  norva::testing::ChildProcess list("/usr/bin/gcab", {"-t", cabinet.string()});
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
  const std::string none = platform::text::UuidToString(platform::Uuid{});

  struct Case {
    const char* name;
    std::uint32_t rights;
    std::string target;
    std::string size, restore;
    bool restored;
  } cases[] = {
      {"no quarantine right", AccessRights::kReadReports, own + "/a.txt", "9", "9", false},
      {"into its own folder", AccessRights::kQuarantine, own + "/b.txt", "0", "0", true},
      {"into root's folder", AccessRights::kQuarantine, rootOnly + "/c.txt", "0", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrantRights(kNobody, c.rights);
    norva::testing::ChildProcess client(NORVA_CONTROL_TEST_CLIENT,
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
    EXPECT_EQ(::stat(c.target.c_str(), &st) == 0, c.restored);
    if (c.restored) {
      EXPECT_EQ(st.st_uid, kNobody);  // written as the caller, never as root
      EXPECT_EQ(Read(c.target), "object content");
    }
  }
}

}  // namespace
}  // namespace Tarsk::BL::Testing
