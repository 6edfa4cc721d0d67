/*
 * Makes the worker's calls to the main service over local RPC, identifying the worker by its
 * process id. Registration and the environment queries turn the service's answer into a
 * ProcessEnvironment through ConvertEnvironment, while events and restore contexts go out as
 * bytes. The settings key arrives wrapped inside the environment; it is unwrapped only for the
 * calls that want it, and the wrapped bytes are wiped.
 */
#include "wp/managingprocessproxy.h"

#include "quenta/serialization/stldtree.h"
#include "wp/logger.h"

namespace Tarsk::WP {

namespace rpc = platform::rpc;
using Connect = Rpc::IRpcBLConnectWP;

namespace {
constexpr char kSource[] = "wp\\blogicproxy";

// The settings key an environment carries; null when it carries none.
std::unique_ptr<SettingsKey> TakeSettingsKey(const Rpc::WPEnvironmentInfo& info) {
  // An empty field is no error. A CryptoError from Unwrap becomes false in
  // RegisterAndQueryEnvironment but passes through QuerySettingsKey.
  return info.settingsKey.empty() ? nullptr : SettingsKey::Unwrap(info.settingsKey);
}

// Wipes the wrapped key an answer brought, whichever way the call leaves.
struct KeyCleanser {
  std::vector<std::uint8_t>& key;
  ~KeyCleanser() { platform::crypto::Cleanse(key); }
};
}  // namespace

void ConvertEnvironment(const Rpc::WPEnvironmentInfo& info, bool takeKey, ProcessEnvironment& out) {
  // Built aside and moved at the end, so a key that cannot be unwrapped leaves `out` untouched.
  ProcessEnvironment env;
  env.basesFolder = info.basesFolder;
  env.tempBasesFolder = info.tempBasesFolder;
  env.dataFolder = info.dataFolder;
  env.quarantineFolder = info.quarantineFolder;
  env.backupFolder = info.backupFolder;
  env.crashDumpEnabled = info.crashDumpEnabled != 0;
  // The folder stays empty while crash dumps are off.
  if (env.crashDumpEnabled) env.crashDumpFolder = info.crashDumpFolder;
  env.traceConfiguration = info.loggingConfiguration;
  env.filters = FilterSetFromEnvironment(info);
  // `out` is replaced as a whole, so with takeKey false it ends up without a key, even if it held
  // one.
  if (takeKey) env.settingsKey = TakeSettingsKey(info);
  out = std::move(env);
}

ManagingProcessProxy::ManagingProcessProxy(const std::wstring& endpoint, std::int32_t pid)
    : RpcProxyBase(nullptr, L"ncalrpc", nullptr, endpoint.c_str(), nullptr), pid_(pid) {}

platform::Status ManagingProcessProxy::PrepareBinding(rpc::BindingHandle binding) {
  // Packet privacy is the level at which RPC encrypts call arguments; they include the wrapped key
  // and the events.
  return rpc::BindingSetAuthInfo(binding, nullptr, rpc::authn::kLevelPktPrivacy, rpc::authn::kServiceWinNt, nullptr, 0,
                                 nullptr);
}

void ManagingProcessProxy::RequireServiceUser(std::uint32_t uid) {
  if (const platform::Status s = rpc::BindingRequireServerUid(binding(), uid)) ThrowRpcError(s, kSource, __LINE__);
}

void ManagingProcessProxy::ReportUnhealthy() { Invoke<Connect::ReportUnhealthy>(kSource, 169, pid_); }

bool ManagingProcessProxy::RegisterEndpoint(const std::wstring& endpoint) {
  return Invoke<Connect::Register>(kSource, 184, pid_, Rpc::ShortText(endpoint)) == Rpc::kStatusOk;
}

bool ManagingProcessProxy::RegisterAndQueryEnvironment(const std::wstring& endpoint, ProcessEnvironment& environment) {
  Rpc::WPEnvironmentInfo info;
  // Declared after `info`, so it is destroyed first and wipes the bytes while they still exist,
  // also when the call raises.
  const KeyCleanser cleanser{info.settingsKey};
  if (Invoke<Connect::RegisterEx>(kSource, 184, pid_, Rpc::ShortText(endpoint), info) != Rpc::kStatusOk) return false;
  try {
    ConvertEnvironment(info, true, environment);
  } catch (const platform::crypto::CryptoError& e) {
    NORVA_LOG(GetLogger_wp(), 200, "ManagingProcessProxy::RegisterAndQueryEnvironment",
              "the settings key cannot be taken: " << Quenta::ErrorText(e));
    // False thus means either that the service refused the worker or that its key could not be
    // unwrapped; `environment` is unchanged in both cases.
    return false;
  }
  return true;
}

bool ManagingProcessProxy::QueryProcessEnvironment(ProcessEnvironment& environment) {
  Rpc::WPEnvironmentInfo info;
  const std::int16_t status = Invoke<Connect::GetEnvironmentInfo>(kSource, 81, pid_, info);
  // Callers of this query get no key, so the wrapped one is wiped before the status is even
  // checked.
  platform::crypto::Cleanse(info.settingsKey);
  if (status != Rpc::kStatusOk) return false;
  ConvertEnvironment(info, false, environment);
  return true;
}

std::unique_ptr<SettingsKey> ManagingProcessProxy::QuerySettingsKey() {
  Rpc::WPEnvironmentInfo info;
  const KeyCleanser cleanser{info.settingsKey};
  // Null stands for a refused query as well as for an environment without a key.
  if (Invoke<Connect::GetEnvironmentInfo>(kSource, 81, pid_, info) != Rpc::kStatusOk) return nullptr;
  return TakeSettingsKey(info);
}

void ManagingProcessProxy::SendEvent(const Events::Event& event) {
  // Serialized before the call, so an event that cannot be serialized raises with nothing sent.
  // EventSource drops an event on such an error but queues it again on an RpcError.
  const std::vector<std::uint8_t> bytes = Events::GetEventBinary(event);
  Invoke<Connect::ReceiveEvent>(kSource, 105, pid_, event.GetType(), bytes);
}

void ManagingProcessProxy::SaveRestoreContext(const Uuid& runtimeTaskId, const std::vector<std::uint8_t>& context) {
  Invoke<Connect::SaveRestoreContext>(kSource, 127, pid_, runtimeTaskId, context);
}

}  // namespace Tarsk::WP
