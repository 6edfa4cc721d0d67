// The main service's handle on one worker process.
//
// WPProxyImpl owns the RPC binding to the worker's endpoint
// ("norva_tarsk_wp:<pid>") with the service's authentication. WPProxy offers
// one operation per worker-control procedure; the two wrappers implement it
// over a shared WPProxyImpl and tell the worker-process manager when they go,
// so it knows which workers and task instances are still referenced.
//
// A call that the RPC run-time fails (a worker that ended or does not answer)
// raises Tarsk::RpcError with the run-time's status. A worker that answers
// with a non-zero status makes the operation return false (or the status, as
// said below); nothing is raised then.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "ipc/rpcproxybase.h"
#include "ipc/wp_interfaces.h"
#include "platform/types.h"
#include "quenta/serialization/container.h"

namespace Tarsk::BL {

using platform::Uuid;
using ContainerPtr = std::shared_ptr<const Quenta::Serialization::IContainer>;

class WPProxyImpl : public RpcProxyBase {
 public:
  // Binds to "norva_tarsk_wp:<pid>"; never contacts the worker.
  explicit WPProxyImpl(std::int32_t pid);
  // Copies a binding found by walking the workers' endpoints.
  explicit WPProxyImpl(platform::rpc::BindingHandle binding);

  // Builds the proxy and puts the service's authentication on it; a failure
  // of either raises RpcError.
  static std::shared_ptr<WPProxyImpl> Create(std::int32_t pid);
  static std::shared_ptr<WPProxyImpl> Create(platform::rpc::BindingHandle binding);

  // Calls a worker-control procedure; a failed call raises RpcError naming
  // the worker manager's source and `line`.
  template <typename Proc, typename... Args>
  typename Proc::ResultType Call(std::uint32_t line, Args&&... args) {
    return Invoke<Proc>(kSource, line, std::forward<Args>(args)...);
  }

  // The procedures the worker-process manager reaches directly.
  std::int32_t GetProcessInfo();
  void Shutdown();

  static constexpr char kSource[] = "bl/wpmanager";

 protected:
  // Packet privacy, NTLM, the service's own identity, impersonation allowed.
  platform::Status PrepareBinding(platform::rpc::BindingHandle binding) override;
};

// One operation per worker-control procedure.
class WPProxy {
 public:
  WPProxy() = default;
  WPProxy(const WPProxy&) = delete;
  WPProxy& operator=(const WPProxy&) = delete;
  virtual ~WPProxy() = default;

  virtual std::int32_t GetProcessId() const = 0;
  virtual bool ScheduleBasesReload() = 0;
  // Empty byte blocks travel as empty; the context may be absent.
  virtual bool StartTask(const Uuid& persistentTaskId, const Uuid& runtimeTaskId, std::int32_t taskType,
                         const std::vector<std::uint8_t>& settings, const std::vector<std::uint8_t>& context,
                         const std::vector<std::uint8_t>& restoreContext) = 0;
  virtual bool SuspendTask(const Uuid& runtimeTaskId) = 0;
  virtual bool ResumeTask(const Uuid& runtimeTaskId) = 0;
  virtual bool StopTask(const Uuid& runtimeTaskId) = 0;
  virtual bool ReloadTaskSettings(const Uuid& runtimeTaskId, const std::vector<std::uint8_t>& settings) = 0;
  virtual bool ReloadTaskContext(const Uuid& runtimeTaskId, const std::vector<std::uint8_t>& context) = 0;
  virtual bool DisposeTask(const Uuid& runtimeTaskId) = 0;
  // False on a non-zero status; otherwise the record as it arrived.
  virtual bool GetTaskRuntimeInfo(const Uuid& runtimeTaskId, Rpc::WPTaskRuntimeInfo& info) = 0;
  // The number of records the worker sent. When it sent some, they replace
  // the caller's vector; with none (or a non-zero status) the result is 0
  // and the vector is left as it was.
  virtual std::int32_t GetTasksRuntimeInfo(std::vector<Rpc::WPTaskRuntimeInfo>& infos) = 0;
  // False on a non-zero status or no bytes, the container untouched; else
  // the container loaded from the bytes (a broken form raises its error).
  virtual bool GetTaskStatistics(const Uuid& runtimeTaskId, ContainerPtr& statistics) = 0;
  // The worker's non-zero status; -1 when it sent no bytes; otherwise 0 with
  // the bytes appended to `context`.
  virtual std::int16_t GetTaskRestoreContext(const Uuid& runtimeTaskId, std::vector<std::uint8_t>& context) = 0;
  // As GetTaskStatistics, for the task's result.
  virtual bool GetTaskResult(const Uuid& runtimeTaskId, ContainerPtr& result) = 0;
  virtual void NotifyStateChange(std::int32_t serviceState) = 0;
  virtual void NotifyEnvironment(std::int32_t changedParts) = 0;
};

// Told when a wrapper handed out for a worker goes.
class WPProxyRefCounter {
 public:
  virtual ~WPProxyRefCounter() = default;
  virtual void ReleaseWPProxyRef(std::int32_t pid) = 0;
};

// Told when a wrapper handed out for one task instance in a worker goes.
class WPProxyForTaskInstanceRefCounter {
 public:
  virtual ~WPProxyForTaskInstanceRefCounter() = default;
  virtual void ReleaseWPProxyRef(std::int32_t pid, const Uuid& runtimeTaskId, std::int32_t taskType) = 0;
};

// WPProxy over a shared WPProxyImpl. Keeps no state that changes after
// construction: several threads may call one wrapper at a time.
class WPProxyWrapBase : public WPProxy {
 public:
  WPProxyWrapBase(std::int32_t pid, std::shared_ptr<WPProxyImpl> proxy);

  std::int32_t GetProcessId() const override { return pid_; }
  bool ScheduleBasesReload() override;
  bool StartTask(const Uuid& persistentTaskId, const Uuid& runtimeTaskId, std::int32_t taskType,
                 const std::vector<std::uint8_t>& settings, const std::vector<std::uint8_t>& context,
                 const std::vector<std::uint8_t>& restoreContext) override;
  bool SuspendTask(const Uuid& runtimeTaskId) override;
  bool ResumeTask(const Uuid& runtimeTaskId) override;
  bool StopTask(const Uuid& runtimeTaskId) override;
  bool ReloadTaskSettings(const Uuid& runtimeTaskId, const std::vector<std::uint8_t>& settings) override;
  bool ReloadTaskContext(const Uuid& runtimeTaskId, const std::vector<std::uint8_t>& context) override;
  bool DisposeTask(const Uuid& runtimeTaskId) override;
  bool GetTaskRuntimeInfo(const Uuid& runtimeTaskId, Rpc::WPTaskRuntimeInfo& info) override;
  std::int32_t GetTasksRuntimeInfo(std::vector<Rpc::WPTaskRuntimeInfo>& infos) override;
  bool GetTaskStatistics(const Uuid& runtimeTaskId, ContainerPtr& statistics) override;
  std::int16_t GetTaskRestoreContext(const Uuid& runtimeTaskId, std::vector<std::uint8_t>& context) override;
  bool GetTaskResult(const Uuid& runtimeTaskId, ContainerPtr& result) override;
  void NotifyStateChange(std::int32_t serviceState) override;
  void NotifyEnvironment(std::int32_t changedParts) override;

 protected:
  // Drops the shared proxy (the binding goes with the last holder).
  void ReleaseProxy() { proxy_.reset(); }

 private:
  template <typename Proc>
  bool LoadContainer(std::uint32_t line, const Uuid& runtimeTaskId, ContainerPtr& out);

  const std::int32_t pid_;
  std::shared_ptr<WPProxyImpl> proxy_;
};

// A reference to a worker as such.
class WPProxyWrap : public WPProxyWrapBase {
 public:
  WPProxyWrap(std::int32_t pid, std::shared_ptr<WPProxyImpl> proxy, WPProxyRefCounter& counter);
  ~WPProxyWrap() override;

 private:
  WPProxyRefCounter& counter_;
};

// A reference to a worker for one task instance running in it.
class WPProxyForTaskInstanceWrap : public WPProxyWrapBase {
 public:
  WPProxyForTaskInstanceWrap(std::int32_t pid, std::shared_ptr<WPProxyImpl> proxy,
                             WPProxyForTaskInstanceRefCounter& counter, const Uuid& runtimeTaskId,
                             std::int32_t taskType);
  ~WPProxyForTaskInstanceWrap() override;

 private:
  WPProxyForTaskInstanceRefCounter& counter_;
  const Uuid runtimeTaskId_;
  const std::int32_t taskType_;
};

}  // namespace Tarsk::BL
