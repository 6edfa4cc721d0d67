// The worker's client of the main service (IRpcBLConnectWP on
// "norva_tarsk_bl"): registration, the environment, events, restore
// contexts and the unhealthy-engine report. Every call names this worker's
// process id; a call the RPC run-time fails raises Tarsk::RpcError with the
// run-time's status, the source "wp\blogicproxy" and the line of the call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ipc/rpcproxybase.h"
#include "ipc/wp_interfaces.h"
#include "wp/eventfilter.h"
#include "wp/eventsource.h"
#include "wp/settingskey.h"
#include "wp/taskcontroller.h"

namespace Tarsk::WP {

// The worker's form of the environment the main service gives it.
struct ProcessEnvironment {
  std::wstring basesFolder;
  std::wstring tempBasesFolder;
  std::wstring dataFolder;
  std::wstring quarantineFolder;
  std::wstring backupFolder;
  bool crashDumpEnabled = false;
  std::wstring crashDumpFolder;  // empty unless crash dumps are enabled
  std::wstring traceConfiguration;
  EventFilterSet filters;
  std::unique_ptr<SettingsKey> settingsKey;  // null when none was given or taken
};

// Builds the worker's environment from the record; with `takeKey` the
// settings key is unwrapped too (raising platform::crypto::CryptoError when
// that fails).
void ConvertEnvironment(const Rpc::WPEnvironmentInfo& info, bool takeKey, ProcessEnvironment& out);

class ManagingProcessProxy : public RpcProxyBase, public EventSender, public RestoreContextSender {
 public:
  // Binds to `endpoint` with packet privacy; never contacts the service.
  ManagingProcessProxy(const std::wstring& endpoint, std::int32_t pid);

  // Talks only to a main service running as `uid`.
  void RequireServiceUser(std::uint32_t uid);

  void ReportUnhealthy();
  // True when the service accepted the registration.
  bool RegisterEndpoint(const std::wstring& endpoint);
  // Registers and receives the environment with the settings key in one
  // call: the service hands its key only to registered workers. False when
  // the service refused either, or the key cannot be taken.
  bool RegisterAndQueryEnvironment(const std::wstring& endpoint, ProcessEnvironment& environment);
  // The current environment, without taking a key; false when the service
  // refused it.
  bool QueryProcessEnvironment(ProcessEnvironment& environment);
  // The settings key the service holds now, from the same call; null when
  // it has none (yet) or refused. Raises platform::crypto::CryptoError when
  // the key cannot be taken.
  std::unique_ptr<SettingsKey> QuerySettingsKey();
  void SendEvent(const Events::Event& event) override;
  void SaveRestoreContext(const Uuid& runtimeTaskId, const std::vector<std::uint8_t>& context) override;

  std::int32_t pid() const { return pid_; }

 protected:
  platform::Status PrepareBinding(platform::rpc::BindingHandle binding) override;

 private:
  const std::int32_t pid_;
};

}  // namespace Tarsk::WP
