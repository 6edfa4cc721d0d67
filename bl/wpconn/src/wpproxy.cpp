/*
 * Turns calls to a worker process into plain results for the service. A WPProxyImpl holds the RPC
 * binding, and its Create functions run CheckedCall before anyone receives the pointer. The wrap
 * classes pair a pid with a shared WPProxyImpl, send each task operation through it and translate
 * the reply, where status 0 means success. Outputs are written only after a successful reply, so a
 * failed call leaves the caller's data as it was. When a derived wrap dies, it first tells its
 * counter which worker it let go of and then releases the proxy.
 */
#include "tarsk/bl/wpproxy.h"

#include "logger.h"
#include "quenta/error.h"
#include "quenta/serialization/stldtree.h"

namespace Tarsk::BL {

namespace rpc = platform::rpc;
using Control = Rpc::IRpcWPControl;

// The endpoint name is computed from the pid alone with the same WorkerEndpoint function a worker
// uses when it registers, so both sides agree on it without exchanging a name. The ncalrpc
// transport is local to the machine.
WPProxyImpl::WPProxyImpl(std::int32_t pid)
    : RpcProxyBase(nullptr, L"ncalrpc", nullptr, Rpc::WorkerEndpoint(pid).c_str(), nullptr) {}

WPProxyImpl::WPProxyImpl(rpc::BindingHandle binding) : RpcProxyBase(binding) {}

// If CheckedCall throws, the local shared pointer destroys the new proxy and the caller gets none.
std::shared_ptr<WPProxyImpl> WPProxyImpl::Create(std::int32_t pid) {
  auto proxy = std::make_shared<WPProxyImpl>(pid);
  proxy->CheckedCall();
  return proxy;
}

// Does the same for a binding the caller already has, so no pid is needed to find the endpoint.
std::shared_ptr<WPProxyImpl> WPProxyImpl::Create(rpc::BindingHandle binding) {
  auto proxy = std::make_shared<WPProxyImpl>(binding);
  proxy->CheckedCall();
  return proxy;
}

// Asks for packet privacy, which covers both encryption and integrity of the call data, and lets
// the server side act under the caller's identity. A failure comes back as the returned status and
// is not thrown here.
platform::Status WPProxyImpl::PrepareBinding(rpc::BindingHandle binding) {
  rpc::SecurityQos qos;
  qos.version = 1;
  qos.capabilities = 0;
  qos.identity_tracking = 1;   // dynamic
  qos.impersonation_type = 3;  // impersonate
  return rpc::BindingSetAuthInfo(binding, nullptr, rpc::authn::kLevelPktPrivacy, rpc::authn::kServiceWinNt, nullptr,
                                 0, &qos);
}

// The id comes from the worker's own reply, so it can also be had through a proxy made from a bare
// binding.
std::int32_t WPProxyImpl::GetProcessInfo() {
  Rpc::WPProcessInfo info;
  Call<Control::GetProcessInfo>(__LINE__, info);
  return info.processId;
}

void WPProxyImpl::Shutdown() { Call<Control::Shutdown>(__LINE__); }

// ---------------------------------------------------------------------------

WPProxyWrapBase::WPProxyWrapBase(std::int32_t pid, std::shared_ptr<WPProxyImpl> proxy)
    : pid_(pid), proxy_(std::move(proxy)) {}

// Any status other than 0 becomes false, so the caller learns that the call failed but not why.
// The bool task calls below follow the same rule.
bool WPProxyWrapBase::ScheduleBasesReload() { return proxy_->Call<Control::ScheduleBasesReload>(__LINE__) == 0; }

bool WPProxyWrapBase::StartTask(const Uuid& persistentTaskId, const Uuid& runtimeTaskId, std::int32_t taskType,
                                const std::vector<std::uint8_t>& settings, const std::vector<std::uint8_t>& context,
                                const std::vector<std::uint8_t>& restoreContext) {
  // The settings, context and restore context are copied in as raw bytes and not interpreted here;
  // the caller's vectors stay unchanged.
  Rpc::WPStartTaskRequest request;
  request.persistentTaskId = persistentTaskId;
  request.runtimeTaskId = runtimeTaskId;
  request.taskType = taskType;
  request.settings = settings;
  request.context = context;
  request.restoreContext = restoreContext;
  return proxy_->Call<Control::StartTask>(__LINE__, request) == 0;
}

bool WPProxyWrapBase::SuspendTask(const Uuid& id) { return proxy_->Call<Control::SuspendTask>(__LINE__, id) == 0; }

bool WPProxyWrapBase::ResumeTask(const Uuid& id) { return proxy_->Call<Control::ResumeTask>(__LINE__, id) == 0; }

bool WPProxyWrapBase::StopTask(const Uuid& id) { return proxy_->Call<Control::StopTask>(__LINE__, id) == 0; }

bool WPProxyWrapBase::ReloadTaskSettings(const Uuid& id, const std::vector<std::uint8_t>& settings) {
  return proxy_->Call<Control::ReloadTaskSettings>(__LINE__, id, settings) == 0;
}

bool WPProxyWrapBase::ReloadTaskContext(const Uuid& id, const std::vector<std::uint8_t>& context) {
  return proxy_->Call<Control::ReloadTaskContext>(__LINE__, id, context) == 0;
}

bool WPProxyWrapBase::DisposeTask(const Uuid& id) { return proxy_->Call<Control::DisposeTask>(__LINE__, id) == 0; }

bool WPProxyWrapBase::GetTaskRuntimeInfo(const Uuid& id, Rpc::WPTaskRuntimeInfo& info) {
  // Received into a local first, so that info keeps its old content when the call fails.
  Rpc::WPTaskRuntimeInfo received;
  if (proxy_->Call<Control::GetTaskRuntimeInfo>(__LINE__, id, received) != 0) return false;
  info = received;
  return true;
}

// Returns how many entries were received. A failed call and an empty list both give 0 and leave
// infos as it was, so look at infos only when the result is above 0.
std::int32_t WPProxyWrapBase::GetTasksRuntimeInfo(std::vector<Rpc::WPTaskRuntimeInfo>& infos) {
  std::vector<Rpc::WPTaskRuntimeInfo> received;
  if (proxy_->Call<Control::GetTasksRuntimeInfo>(__LINE__, std::int32_t{0}, received) != 0) return 0;
  if (received.empty()) return 0;
  // Taken before the swap, because afterwards received holds the caller's former entries.
  const auto count = static_cast<std::int32_t>(received.size());
  infos.swap(received);
  return count;
}

// Fetches a serialized container for the two public getters, which pass their own line so that the
// calls stay distinguishable. An empty reply counts as a failure even with status 0, and out is
// assigned only once there are bytes to parse.
template <typename Proc>
bool WPProxyWrapBase::LoadContainer(std::uint32_t line, const Uuid& id, ContainerPtr& out) {
  Rpc::RpcBlob bytes;
  if (proxy_->Call<Proc>(line, id, bytes) != 0 || bytes.empty()) return false;
  out = Quenta::Serialization::StlDTree::CreateContainer(bytes);
  return true;
}

bool WPProxyWrapBase::GetTaskStatistics(const Uuid& id, ContainerPtr& statistics) {
  return LoadContainer<Control::GetTaskStatistics>(__LINE__, id, statistics);
}

bool WPProxyWrapBase::GetTaskResult(const Uuid& id, ContainerPtr& result) {
  return LoadContainer<Control::GetTaskResult>(__LINE__, id, result);
}

// Passes the worker's status on instead of reducing it to a bool, and turns a successful but empty
// reply into kStatusFailed. The bytes are appended: a context of 4 bytes and a reply of 10 give
// 14, so pass an empty vector to get the reply alone.
std::int16_t WPProxyWrapBase::GetTaskRestoreContext(const Uuid& id, std::vector<std::uint8_t>& context) {
  Rpc::RpcBlob bytes;
  const std::int16_t status = proxy_->Call<Control::GetTaskRestoreContext>(__LINE__, id, bytes);
  if (status != 0) return status;
  if (bytes.empty()) return Rpc::kStatusFailed;
  context.insert(context.end(), bytes.begin(), bytes.end());
  return 0;
}

void WPProxyWrapBase::NotifyStateChange(std::int32_t state) {
  proxy_->Call<Control::NotifyStateChange>(__LINE__, state);
}

void WPProxyWrapBase::NotifyEnvironment(std::int32_t parts) {
  proxy_->Call<Control::NotifyEnvironment>(__LINE__, parts);
}

// ---------------------------------------------------------------------------

WPProxyWrap::WPProxyWrap(std::int32_t pid, std::shared_ptr<WPProxyImpl> proxy, WPProxyRefCounter& counter)
    : WPProxyWrapBase(pid, std::move(proxy)), counter_(counter) {}

// The counter is used here, so it must outlive this wrap. An exception leaving a destructor would
// end the process, which is why everything the counter throws is caught and logged.
WPProxyWrap::~WPProxyWrap() {
  try {
    counter_.ReleaseWPProxyRef(GetProcessId());
  } catch (...) {
    // The manager's bookkeeping must not end the holder's destruction.
    NORVA_LOG(detail::ServiceLog(), 200, "WPProxyWrap", "failed to release the worker: " << Quenta::CurrentErrorText());
  }
  // Stands outside the try block so that the proxy is let go even when the counter threw.
  ReleaseProxy();
}

WPProxyForTaskInstanceWrap::WPProxyForTaskInstanceWrap(std::int32_t pid, std::shared_ptr<WPProxyImpl> proxy,
                                                       WPProxyForTaskInstanceRefCounter& counter,
                                                       const Uuid& runtimeTaskId, std::int32_t taskType)
    : WPProxyWrapBase(pid, std::move(proxy)), counter_(counter), runtimeTaskId_(runtimeTaskId), taskType_(taskType) {}

// Keeps the same order as WPProxyWrap, but also reports the runtime task id and type, so the
// counter learns which task instance let go and not just which process.
WPProxyForTaskInstanceWrap::~WPProxyForTaskInstanceWrap() {
  try {
    counter_.ReleaseWPProxyRef(GetProcessId(), runtimeTaskId_, taskType_);
  } catch (...) {
    // As above.
    NORVA_LOG(detail::ServiceLog(), 200, "WPProxyForTaskInstanceWrap",
              "failed to release the worker: " << Quenta::CurrentErrorText());
  }
  ReleaseProxy();
}

}  // namespace Tarsk::BL
