/*
 * Gives the shell its connection to the main service: calls go out through one proxy, and events
 * come back through a callback server owned by the same object. The proxy is made on first use, so
 * creating a client contacts nothing. Most methods pass their arguments straight on and return the
 * service's 16-bit status, 0 for success, while a broken connection surfaces as an RpcError. A
 * successful Connect also records which process took the registration, and ServiceEnded later
 * compares that with the process now serving.
 */
#include "shell/service_client.h"

#include <optional>

#include "ipc/wp_interfaces.h"
#include "platform/rpc/runtime.h"
#include "tarsk/blctrl/blproxy.h"
#include "tarsk/blctrl/callback_server.h"

namespace shell {
namespace {

// Owns both directions of the connection. Registered and UnregisterController look at proxy_
// directly, so that asking or cleaning up does not create a binding.
class ControlServiceClient final : public ServiceClient {
 public:
  platform::Status StartCallbacks(EventHandler handler, std::wstring& endpoint) override {
    if (callbacks_) return platform::status::kRpcAlreadyListening;
    // The server is held locally until it has started. If Start fails it is destroyed here,
    // callbacks_ stays empty, and a later call can try again.
    auto server = std::make_unique<Tarsk::ControllerCallbackServer>(
        Tarsk::Rpc::kShellCallbackPrefix,
        [handler = std::move(handler)](std::int32_t type, const std::vector<std::uint8_t>& event) {
          // The pointer leads into the server's vector, so a handler that needs the bytes after it
          // returns must copy them. The handler lives as long as the server, and what it refers to
          // must do so too.
          handler(type, event.data(), event.size());
        });
    const platform::Status status = server->Start();
    if (status != platform::status::kSuccess) return status;
    endpoint = server->Endpoint();
    callbacks_ = std::move(server);
    return status;
  }

  platform::Status StopCallbacks() override {
    // Destroys the server, and the handler with it. With no server running this does nothing and
    // still succeeds.
    callbacks_.reset();
    return platform::status::kSuccess;
  }

  bool Registered() const override { return proxy_ && proxy_->Registered(); }
  // Forces the proxy into being, so that a binding that cannot be made is found out here and not
  // in the middle of a later call.
  void PrepareBinding() override { Proxy().CheckedCall(); }
  std::uint16_t Connect(const std::wstring& endpoint) override {
    const std::uint16_t status = Proxy().Connect(endpoint);
    // The process that holds the registration, told from a later one by its
    // start time as well as its pid.
    registered_with_.reset();
    // The status is tested first, so a refused registration makes no query. If the query itself
    // fails, the registration still stands, but registered_with_ stays empty.
    if (platform::rpc::PeerIdentity server;
        status == 0 && platform::rpc::QueryServerIdentity(Tarsk::Rpc::kServiceEndpoint, server, kQueryMs) == 0)
      registered_with_ = server;
    return status;
  }
  bool ServiceEnded() override {
    // With no recorded process there is nothing to compare, and the answer is that the service has
    // not ended.
    if (!registered_with_) return false;
    platform::rpc::PeerIdentity now;
    const platform::Status status = platform::rpc::QueryServerIdentity(Tarsk::Rpc::kServiceEndpoint, now, kQueryMs);
    // A busy service is still there.
    if (status == platform::status::kRpcServerTooBusy) return false;
    // Any other failed query counts as an end. Pids are reused: the same pid with a different
    // start time is a new process that does not hold the registration.
    return status != 0 || now.pid != registered_with_->pid || now.start_time != registered_with_->start_time;
  }
  void UnregisterController() override {
    if (proxy_) proxy_->UnregisterController();
  }

  std::uint16_t SubscribeEvent(std::int32_t type) override { return Proxy().SubscribeEvent(type); }
  std::uint16_t SubscribeEvents(const std::vector<std::int32_t>& types) override {
    // The count travels as 16 bits, so a list must hold at most 65535 types.
    return Proxy().SubscribeEvents(types.data(), static_cast<std::uint16_t>(types.size()));
  }
  std::uint16_t UnsubscribeEvent(std::int32_t type) override { return Proxy().UnsubscribeEvent(type); }
  std::uint16_t UnsubscribeEvents(const std::vector<std::int32_t>& types) override {
    return Proxy().UnsubscribeEvents(types.data(), static_cast<std::uint16_t>(types.size()));
  }

  std::uint16_t PreparePersistentTaskStart(const Uuid& ptid, Uuid& rtid) override {
    return Proxy().PreparePersistentTaskStart(ptid, rtid);
  }
  std::uint16_t PrepareTemporaryTaskStart(std::int32_t type, const std::wstring& name, const std::wstring& alias,
                                          const Bytes& settings, Uuid& rtid) override {
    return Proxy().PrepareTemporaryTaskStart(type, name, alias, settings, rtid);
  }
  std::uint16_t StartTask(const Uuid& rtid) override { return Proxy().StartTask(rtid); }
  std::uint16_t StopTask(const Uuid& rtid) override { return Proxy().StopTask(rtid); }
  std::uint16_t SuspendTask(const Uuid& rtid) override { return Proxy().SuspendTask(rtid); }
  std::uint16_t ResumeTask(const Uuid& rtid) override { return Proxy().ResumeTask(rtid); }

  // Tests a right by making a harmless call that needs it and returning the service's status. An
  // allowed caller can still get a nonzero status, such as "task not found", so the result has to
  // be checked for a refusal and not merely for 0.
  std::uint16_t AskRight(std::uint32_t right) override {
    if (right == 0x200) {
      Bytes status;
      // The content is thrown away; only the status matters. The settings read for 0x8 works the
      // same way.
      return Proxy().GetProductAggregatedStatus(status);
    }
    // No task has the nil id: the service answers "task not found" once the
    // right is checked, and starts or logs nothing.
    if (right == 0x2) return Proxy().StartTask(Uuid{});
    // A block that ends when it begins is refused before any host is looked
    // at.
    if (right == 0x4) return Proxy().BlockHostForPeriod(std::wstring(), 0);
    if (right == 0x8) {
      Bytes settings;
      return Proxy().GetAppSettings(Tarsk::kBLSettingsSection, settings);
    }
    // A value without a probe makes no call and reads as granted.
    return 0;
  }

  std::uint16_t GetTaskInfoByRuntimeId(const Uuid& rtid, Tarsk::TaskInfo& info) override {
    return Proxy().GetTaskInfoByRuntimeId(rtid, info);
  }
  std::uint16_t GetTaskInfoByPersistentId(const Uuid& ptid, Tarsk::TaskInfo& info) override {
    return Proxy().GetTaskInfoByPersistentId(ptid, info);
  }
  std::uint16_t GetTasksInfo(const Tarsk::TaskFilter& filter, Tarsk::TaskInfoList& infos) override {
    return Proxy().GetTasksInfo(filter, infos);
  }
  std::uint16_t GetTaskRuntimeInfo(const Uuid& rtid, Tarsk::TaskRuntimeInfo& info) override {
    return Proxy().GetTaskRuntimeInfo(rtid, info);
  }
  std::uint16_t GetRunningTaskStatistics(const Uuid& rtid, Bytes& statistics) override {
    return Proxy().GetRunningTaskStatistics(rtid, statistics);
  }
  std::uint16_t GetAppSettings(std::int32_t section, Bytes& settings) override {
    return Proxy().GetAppSettings(static_cast<Tarsk::AppSettingsSection>(section), settings);
  }
  std::uint16_t SetAppSettings(std::int32_t section, const Bytes& settings) override {
    return Proxy().SetAppSettings(static_cast<Tarsk::AppSettingsSection>(section), settings);
  }
  // The key that ServiceProcessors::Update uses to encrypt a proxy password before the settings
  // leave this process.
  std::uint16_t GetPublicCryptoKeyForSettings(Bytes& key) override {
    return Proxy().GetPublicCryptoKeyForSettings(key);
  }
  std::uint16_t ExportSettings(const Tarsk::Settings::ImportExportOptions& options, Bytes& document,
                               Tarsk::Settings::ImportExportResults& results) override {
    return Proxy().ExportSettings(options, document, results);
  }
  std::uint16_t ImportSettings(const Tarsk::Settings::ImportExportOptions& options, const Bytes& document,
                               Tarsk::Settings::ImportExportResults& results) override {
    return Proxy().ImportSettings(options, document, results);
  }

 private:
  // Bound on first use: the binding throws RpcError when it cannot be made.
  Tarsk::BLProxyForController& Proxy() {
    // If the constructor throws, proxy_ stays empty and the next call tries again.
    if (!proxy_) proxy_ = std::make_unique<Tarsk::BLProxyForController>();
    return *proxy_;
  }

  // Shared by Connect and ServiceEnded, so either can be held up by this long when the service
  // does not answer.
  static constexpr int kQueryMs = 1000;

  std::unique_ptr<Tarsk::BLProxyForController> proxy_;
  // Declared after proxy_ and so destroyed before it: event delivery ends while the proxy still
  // exists.
  std::unique_ptr<Tarsk::ControllerCallbackServer> callbacks_;
  // Empty before a successful Connect, after a failed one, and when the identity could not be
  // read.
  std::optional<platform::rpc::PeerIdentity> registered_with_;
};

}  // namespace

std::unique_ptr<ServiceClient> MakeServiceClient() { return std::make_unique<ControlServiceClient>(); }

}  // namespace shell
