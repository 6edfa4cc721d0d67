// Telling every worker what changed in the service.
#include "wpmanager_internal.h"

namespace Tarsk::BL {

template <typename Call, typename Failed>
void WPManager::Impl::ForEachProxy(Call call, Failed failed) {
  // The calls go out after the table lock is let go: a worker may call the
  // service back while it handles one (and the service's side of that call
  // asks the table), which a waiting writer would otherwise block for good.
  std::vector<std::pair<std::int32_t, std::shared_ptr<WPProxyImpl>>> workers;
  {
    TableLock lock(tableLock_, TableLock::kShared);
    for (const auto& record : table_) {
      try {
        if (auto proxy = record->Proxy()) workers.emplace_back(record->Pid(), std::move(proxy));
      } catch (...) {
        failed(record->Pid());
      }
    }
  }
  for (const auto& [pid, proxy] : workers) {
    try {
      call(*proxy, pid);
    } catch (...) {
      failed(pid);
    }
  }
}

void WPManager::Impl::NotifyAvailable(std::int32_t serviceState) {
  ForEachProxy(
      [&](WPProxyImpl& proxy, std::int32_t pid) {
        proxy.Call<Control::NotifyStateChange>(__LINE__, serviceState);
        WPM_LOG(400, "NotifyAvailableWPs", "WP notified, pid=" << pid);
      },
      [](std::int32_t pid) {
        WPM_LOG(200, "NotifyAvailableWPs", "failed to notify WP, pid=" << pid << ", error=" << CurrentErrorText());
      });
}

void WPManager::Impl::Handle(const AppSettingsChangedSignal& signal) {
  std::int32_t flags = 0;
  switch (signal.section) {
    case 1:
      LoadLimits();
      flags = Rpc::kEnvCrashDumpSettings | Rpc::kEnvLoggingConfiguration;
      break;
    case 2:
      flags = Rpc::kEnvQuarantineSettings;
      break;
    case 3:
      flags = Rpc::kEnvBackupSettings;
      break;
    case 4:
      flags = Rpc::kEnvReportingSettings;
      break;
    default:
      return;
  }
  ForEachProxy([&](WPProxyImpl& proxy, std::int32_t) { proxy.Call<Control::NotifyEnvironment>(__LINE__, flags); },
               [](std::int32_t) {});
}

void WPManager::Impl::Handle(const NewBasesAttachedSignal&) {
  ForEachProxy([](WPProxyImpl& proxy, std::int32_t) { proxy.Call<Control::ScheduleBasesReload>(__LINE__); },
               [](std::int32_t) {});
}

}  // namespace Tarsk::BL
