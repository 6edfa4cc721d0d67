// The main service's side of its workers, for the worker task tests and for
// the service that the restart test kills: "norva_tarsk_bl" served with the
// worker-connection server, the worker-process manager starting the test
// worker program, and the worker event source; and the worker task class of
// the tests.
#pragma once

#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rpc/runtime.h"
#include "platform/security.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/bl/task_controller.h"
#include "tarsk/bl/wpconnectserver.h"
#include "tarsk/bl/wpmanager.h"
#include "tarsk/bl/wptask.h"
#include "wpconn_doubles.h"

namespace Tarsk::BL::Testing {

// A worker task of the test worker program's task: it runs in its worker
// until the file `release` exists (none: until stopped).
class ReleasableWPTask : public WPTask {
 public:
  ReleasableWPTask(TaskSyncPtr sync, const platform::Uuid& ptid, const platform::Uuid& rtid, TaskType type,
                   WPManager* manager, WPEventSource* events, std::string release = {}, std::uint32_t instances = 1)
      : WPTask(std::move(sync), ptid, rtid, instances, manager, events), type_(type), release_(std::move(release)) {}

  TaskType GetType() const override { return type_; }
  void SetSettings(const Settings::TaskSettingsHolderBase&) override {}
  std::shared_ptr<Quenta::Serialization::IContainer> GetSettingsForReport() override { return nullptr; }
  void GetSettingsData(std::vector<std::uint8_t>& data) override {
    auto c = Quenta::Serialization::StlDTree::CreateContainer();
    if (!release_.empty()) c->Write(Quenta::Serialization::Tag{1, L"Release"}, platform::text::FromUtf8(release_));
    data = Quenta::Serialization::StlDTree::ToBinary(*c);
  }

 private:
  const TaskType type_;
  const std::string release_;
};

// The service: set up (its endpoint taken, nothing served yet) by the
// constructor; Start binds the workers an earlier run left, Serve answers
// them.
class WorkerService : public WPManagerDirector, public RestoreContextStore {
 public:
  explicit WorkerService(WPManagerOptions options) {
    environment.key.clear();
    // Surviving workers accept calls only from the process that serves the
    // service's endpoint, so it is taken before anything else.
    // Open to every local user, as the service's: run-as workers call as their account.
    ok = server.UseEndpoint(Rpc::kServiceEndpoint, platform::rpc::EndpointKind::kFolderAllUsers) == 0;
    events.Start();
    manager = std::make_unique<WPManager>(*this, std::move(options));
    connection = std::make_unique<WorkerConnectionServer>(*manager, events, *this, environment);
  }
  ~WorkerService() override { Stop(); }

  void Start() {
    manager->Init();
    manager->InitComplete();
  }
  bool Serve() {
    ok = ok && server.RegisterInterface(connection->Table(), Rpc::kServiceMaxCalls) == 0 &&
         server.Listen(Rpc::kServiceMaxCalls) == 0;
    manager->NotifyAvailableWPs(Rpc::kServiceStarted);
    return ok;
  }
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    manager->Shutdown();
    WPTask::WaitForDetachedWork(std::chrono::seconds(30));
    server.StopListening();
    server.WaitForStop();
    events.Stop();
  }

  // Called with the pid of each WPCrashedSignal; where the task manager
  // would hand the crash to every task.
  void OnCrashed(std::function<void(std::int32_t)> handler) {
    std::lock_guard lock(mutex_);
    onCrashed_ = std::move(handler);
  }
  // The task a runtime id's restore contexts go to; where the task manager
  // would hand them on.
  void RouteRestoreContexts(const platform::Uuid& rtid, std::weak_ptr<Task> task) {
    std::lock_guard lock(mutex_);
    targets_[rtid] = std::move(task);
  }
  struct SavedContext {
    std::int32_t pid;
    std::string text;
  };
  std::vector<SavedContext> Saved() {
    std::lock_guard lock(mutex_);
    return saved_;
  }

  std::optional<Settings::BLSettings> GetBLSettings() override {
    Settings::BLSettings s;
    s.UseAutoScalability = false;
    s.ScalabilityProcessCount = normalLimit;
    s.ScalabilityLowPriorityProcessCount = 1;
    return s;
  }
  void FireSignal(SignalPtr signal) override {
    const auto* crashed = dynamic_cast<const WPCrashedSignal*>(signal.get());
    if (!crashed) return;
    std::function<void(std::int32_t)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = onCrashed_;
    }
    if (handler) handler(crashed->pid);
  }
  void SubscribeSignals(SignalHandlerBase&) override {}
  void UnsubscribeSignals(SignalHandlerBase&) override {}

  void SaveRestoreContext(std::int32_t pid, const platform::Uuid& rtid, std::vector<std::uint8_t> context) override {
    std::shared_ptr<Task> task;
    {
      std::lock_guard lock(mutex_);
      saved_.push_back({pid, std::string(context.begin(), context.end())});
      if (auto it = targets_.find(rtid); it != targets_.end()) task = it->second.lock();
    }
    if (task) task->SetRestoreContext(context);
  }

  bool ok = false;
  std::uint16_t normalLimit = 4;  // read at Start
  platform::rpc::Server server;
  wpconntest::FakeEnvironment environment;
  WPEventSource events;
  std::unique_ptr<WPManager> manager;
  std::unique_ptr<WorkerConnectionServer> connection;

 private:
  std::mutex mutex_;
  std::function<void(std::int32_t)> onCrashed_;
  std::map<platform::Uuid, std::weak_ptr<Task>> targets_;
  std::vector<SavedContext> saved_;
  bool stopped_ = false;
};

inline platform::Uuid TestTaskId(std::uint32_t n) {
  return platform::Uuid{n, 0x5151, 0x7272, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}};
}

// Accounts that log on any account the system knows, whatever the password.
class SystemAccounts : public TaskAccounts {
 public:
  bool Logon(const std::wstring& account, const std::vector<std::uint8_t>&, platform::security::Token& token,
             platform::Status& error) override {
    platform::security::Credentials credentials;
    if ((error = platform::security::LookupAccount(account, credentials)) != 0) return false;
    token = std::make_shared<const platform::security::Credentials>(credentials);
    return true;
  }
  std::wstring AccountName(const platform::security::Token& token) override {
    return token ? L"HOST\\runas" : L"HOST\\service";
  }
};

// The pid of each instance of a task, in table order.
inline std::vector<std::int32_t> InstancePids(Task& task) {
  struct Collect : WPTaskInstanceVisitor {
    void Visit(std::int32_t pid, TaskState) override { pids.push_back(pid); }
    std::vector<std::int32_t> pids;
  } collect;
  task.EnumerateInstances(collect);
  return collect.pids;
}

}  // namespace Tarsk::BL::Testing
