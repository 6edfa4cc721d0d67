// The director's implementation, shared by its parts: the managers it
// creates, completes and stops (director_managers.cpp), the product
// information, status and statistics it answers (director_status.cpp), and
// the facade the service calls (director.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common_check.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/installer.h"
#include "platform/registry.h"
#include "platform/rpc/interface.h"
#include "platform/security.h"
#include "quenta/threading/timer.h"
#include "storages/appdatastorage.h"
#include "storages/hostinfo.h"
#include "storages/patchinfostorage.h"
#include "tarsk/bl/access_manager.h"
#include "tarsk/bl/avbases_manager.h"
#include "tarsk/bl/call_gate.h"
#include "tarsk/bl/cava_notifier.h"
#include "tarsk/bl/controller_manager.h"
#include "tarsk/bl/data_crypt_manager.h"
#include "tarsk/bl/director.h"
#include "tarsk/bl/event_manager.h"
#include "tarsk/bl/host_blocker.h"
#include "tarsk/bl/journals_manager.h"
#include "tarsk/bl/notifier.h"
#include "tarsk/bl/power_status.h"
#include "tarsk/qb/qbstorage.h"
#include "tarsk/bl/settings_manager.h"
#include "tarsk/signals/signal_commutator.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/bl/task_manager.h"
#include "tarsk/bl/tray_autostart.h"
#include "tarsk/bl/wpconnectserver.h"
#include "tarsk/bl/wpeventsource.h"
#include "tarsk/bl/wpmanager.h"
#include "tarsk/reporting/report_manager.h"
#include "task_manager_services.h"
#include "tool/system/data_folder.h"

#define DIRECTOR_LOG(level, method, ...) NORVA_LOG(GetServiceLogger(), level, "Director::" method, __VA_ARGS__)

namespace Tarsk::BL {

namespace director_detail {

// A signal's address as the log shows it: upper-case hexadecimal.
inline std::string SignalAddress(const void* signal) {
  std::ostringstream text;
  text << std::uppercase << std::hex << reinterpret_cast<std::uintptr_t>(signal);
  return text.str();
}

// What the event manager may still hand on after ApplicationShutDownEvent.
constexpr std::chrono::seconds kShutdownDrain{5};
// Rights whose holders may learn the product's state and receive events.
constexpr std::uint32_t kReadRights =
    AccessRights::kReadSettings | AccessRights::kReadReports | AccessRights::kReadStatus;

// How long a resolved host stays fresh in the host information cache.
constexpr std::uint32_t kHostInfoLifetime = 1800;
// The periodic check: first run, and pause after each run (milliseconds).
constexpr std::uint32_t kCommonCheckDue = 1000;
constexpr std::uint32_t kCommonCheckPeriod = 60000;
// The key whose presence says the remote administration agent is installed.
constexpr wchar_t kRemoteAgentKey[] = L"SOFTWARE\\VelmorLab\\Components\\RemoteAgent";
constexpr wchar_t kInstallKey[] = L"Install";

inline std::int64_t Now() { return platform::clock::UnixSeconds(); }

inline std::wstring MachineKey(const std::wstring& key) {
  return std::wstring(platform::registry::kLocalMachine) + L"\\" + key;
}

// A date YYYYMMDD as a packed date (no time of day); 0 when it is none.
inline std::int64_t PackedDate(const std::wstring& date) {
  int year = 0, month = 0, day = 0;
  if (!platform::installer::SplitDate(date, year, month, day)) return 0;
  return (static_cast<std::int64_t>(year) << 48) | (static_cast<std::int64_t>(month) << 40) |
         (static_cast<std::int64_t>(day) << 32);
}

inline std::wstring DataFolderWith(const wchar_t* sub) {
  std::wstring folder = Tarsk::GetDataFolder();
  if (folder.empty() || folder.back() != L'/') folder += L'/';
  return folder + sub;
}

}  // namespace director_detail

// The director's implementation: owns the managers and the signal bus, and
// is what the worker-process manager and the worker-connection server ask of
// the service.
class DirectorImpl : public WPManagerDirector,
                     public WorkerEnvironmentProvider,
                     public SignalHandler<AppSettingsChangedSignal>,
                     public CommonCheckHost {
 public:
  DirectorImpl(std::mutex& slots, Director::ServiceState serviceState)
      : slots_(slots), serviceState_(std::move(serviceState)) {}

  void Init();
  void InitComplete();
  void Shutdown();

  std::int32_t ServiceState() { return serviceState_ ? serviceState_() : 2; }

  // The BL and reporting settings copies follow their sections.
  void Handle(const AppSettingsChangedSignal& signal) override;

  std::int64_t GetProductInfo(ProductInfo& info);
  void GetProductAggregatedStatus(ProductAggregatedStatus& status);
  Statistics::ProductGeneralStatistics GetAppStatistics();

  // CommonCheckHost.
  Settings::BLSettings BLSettingsCopy() override {
    std::lock_guard guard(settingsLock);
    return blSettings;
  }
  Settings::ReportingSettings ReportingSettingsCopy() override {
    std::lock_guard guard(settingsLock);
    return reportingSettings;
  }
  void CheckStoreLimits() override {
    for (auto store : {Share(quarantine), Share(backup)}) {
      if (store) store->CheckLimits();
    }
  }
  Rpt::ReportManagerPtr GetReportManager() override {
    const auto journals = Share(journalsManager);
    return journals ? journals->GetReportManager() : nullptr;
  }
  std::int64_t GetBasesDate() override {
    const auto bases = Share(avBasesManager);
    return bases ? bases->GetBasesInfo().date : 0;
  }
  std::int64_t GetLastCriticalAreasScanTime() override {
    const auto tasks = Share(taskManager);
    return tasks ? tasks->GetLastCriticalAreasScanTime() : -1;
  }
  void PostEvent(Tarsk::Events::EventPtr event) override {
    if (const auto events = Share(eventManager)) events->PostEvent(std::move(event));
  }
  std::wstring GetServiceAccount() override { return serviceAccount; }
  bool ProcessAppliedPatches(std::int64_t now) override;
  // One pass over "patchinfo.dat"; false when nothing is pending any more.
  bool ProcessAppliedPatchesInfo(std::int64_t now);
  // Publishes the records' events and removes the records that are done;
  // whether some remain.
  bool PublishAppliedPatches(Storages::PatchInfoStorage& store, std::vector<PatchingInfo>& records);
  bool IsRemoteAgentInstalled() override {
    return platform::registry::Registry().KeyExists(director_detail::MachineKey(director_detail::kRemoteAgentKey));
  }
  void RemoveAllPoliciesAndGroupTasks() override {
    if (const auto settings = Share(settingsManager)) {
      settings->RemoveAllPolicies();
      settings->RemoveAllGroupTasks();
    }
  }

  // Puts a manager into its slot under the director's lock.
  template <typename T>
  T* Publish(std::shared_ptr<T>& slot, std::shared_ptr<T> value) {
    std::lock_guard guard(slots_);
    slot = std::move(value);
    return slot.get();
  }
  // Takes a manager out of its slot under the lock; it goes when the last
  // holder lets it go (outside the lock).
  template <typename T>
  std::shared_ptr<T> Withdraw(std::shared_ptr<T>& slot) {
    std::lock_guard guard(slots_);
    return std::move(slot);
  }
  // A manager from its slot, held past the lock; none while the slot is empty.
  template <typename T>
  std::shared_ptr<T> Share(const std::shared_ptr<T>& slot) {
    std::lock_guard guard(slots_);
    return slot;
  }
  // A section from the settings manager, with the policy applied; none while
  // there is no settings manager or the section cannot be read.
  template <typename Record>
  std::optional<Record> ReadSettings() {
    const auto settings = Share(settingsManager);
    Record record;
    if (settings && settings->GetAppSettings(record)) return record;
    return std::nullopt;
  }

  // WPManagerDirector and WorkerEnvironmentProvider.
  std::optional<Settings::BLSettings> GetBLSettings() override { return ReadSettings<Settings::BLSettings>(); }
  void FireSignal(SignalPtr signal) override { EnqueueSignal(std::move(signal)); }
  // Every fired signal goes through here.
  void EnqueueSignal(SignalPtr signal) {
    DIRECTOR_LOG(logging::levels::detail, "FireSignal",
                 "enqueue signal, sigptr=0x" << director_detail::SignalAddress(signal.get()));
    signalQueue.Fire(std::move(signal));
  }
  void SubscribeSignals(SignalHandlerBase& handler) override { commutator.Subscribe(handler); }
  void UnsubscribeSignals(SignalHandlerBase& handler) override { commutator.Unsubscribe(handler); }

  // WorkerEnvironmentProvider.
  bool IsServiceStopping() override { return ServiceState() >= 3; }
  std::wstring CurrentBasesFolder() override { return BL::GetCurrentBasesFolder(); }
  std::wstring ComponentDataFolder() override { return director_detail::DataFolderWith(L"Data/"); }
  std::wstring TempBasesFolder() override { return BL::GetTempBasesFolder(); }
  std::optional<Settings::ReportingSettings> GetReportingSettings() override {
    return ReadSettings<Settings::ReportingSettings>();
  }
  std::optional<Settings::QuarantineSettings> GetQuarantineSettings() override {
    return ReadSettings<Settings::QuarantineSettings>();
  }
  std::optional<Settings::BackupSettings> GetBackupSettings() override {
    return ReadSettings<Settings::BackupSettings>();
  }
  std::vector<std::uint8_t> ProtectedSettingsKey() override {
    const auto keys = Share(dataCryptManager);
    return keys ? keys->GetProtectedPrivateKeyIfMade() : std::vector<std::uint8_t>();
  }

  // The audit report of the journals manager's current folder takes a
  // service event; nothing while there is no journals manager.
  void AddAuditEvent(Tarsk::Events::Event& event) {
    const auto journals = Share(journalsManager);
    const auto reports = journals ? journals->GetReportManager() : nullptr;
    if (reports) reports->GetAuditReportController()->AddEvent(event);
  }

  // The procedures of the worker interface, behind the worker gate.
  void ServeWorkerInterface(platform::rpc::InterfaceTable& table);

  // The restore contexts that workers send go to the task manager's
  // instances (an instance it does not know of is ignored).
  class RestoreContexts : public RestoreContextStore {
   public:
    explicit RestoreContexts(DirectorImpl& director) : director_(director) {}
    void SaveRestoreContext(std::int32_t, const platform::Uuid& runtimeTaskId,
                            std::vector<std::uint8_t> context) override {
      if (const auto tasks = director_.Share(director_.taskManager)) tasks->SaveRestoreContext(runtimeTaskId, context);
    }

   private:
    DirectorImpl& director_;
  };

  // What the settings manager asks of the service.
  class SettingsService : public SettingsDirector {
   public:
    explicit SettingsService(DirectorImpl& director) : director_(director) {}
    void PostEvent(Tarsk::Events::EventPtr event) override { director_.PostEvent(std::move(event)); }
    void FireSignal(SignalPtr signal) override { director_.EnqueueSignal(std::move(signal)); }
    // The account of the identity the calling thread runs with; its uid
    // when the account has no name.
    std::wstring GetCallingAccount() override {
      // The control-interface caller the thread impersonates, else the thread's identity.
      const platform::rpc::PeerIdentity* caller = platform::rpc::ImpersonatedCaller();
      const std::uint32_t uid = caller ? caller->uid : platform::security::CurrentThreadIdentity().uid;
      std::wstring name;
      if (platform::security::LookupQualifiedAccountName(uid, name) == platform::status::kSuccess) return name;
      return std::to_wstring(uid);
    }
    platform::security::Token GetServiceToken() override { return director_.callingThreadToken; }
    bool IsProtectedPassword(const std::vector<std::uint8_t>& password) override {
      const auto keys = director_.Share(director_.dataCryptManager);
      std::vector<std::uint8_t> plain;
      const bool decrypted = keys && keys->Decrypt(password.data(), password.size(), plain);
      platform::crypto::Cleanse(plain);
      return decrypted;
    }
    std::wstring GetDataFolder() override { return Tarsk::GetDataFolder(); }
    std::wstring GetProgramFolder() override {
      std::wstring folder;
      return Tarsk::GetModuleFolder(nullptr, folder) ? folder : std::wstring();
    }
    std::wstring GetAutostartFolder() override { return AutostartFolder(); }

   private:
    DirectorImpl& director_;
  };

  // What the journals manager asks of the service: the reporting settings
  // through the settings manager, events and signals.
  class JournalsService : public JournalsDirector {
   public:
    explicit JournalsService(DirectorImpl& director) : director_(director) {}
    bool GetSettings(Settings::ReportingSettings& out) override {
      auto settings = director_.ReadSettings<Settings::ReportingSettings>();
      if (!settings) return false;
      out = std::move(*settings);
      return true;
    }
    void SetSettings(const Settings::ReportingSettings& settings) override {
      if (const auto manager = director_.Share(director_.settingsManager)) manager->SetAppSettings(settings);
    }
    void PostEvent(Tarsk::Events::EventPtr event) override { director_.PostEvent(std::move(event)); }
    void FireSignal(SignalPtr signal) override { director_.EnqueueSignal(std::move(signal)); }

   private:
    DirectorImpl& director_;
  };

  // What the quarantine and backup stores ask of the service.
  class QBService : public QBDirector {
   public:
    explicit QBService(DirectorImpl& director) : director_(director) {}
    void PostEvent(Tarsk::Events::EventPtr event) override { director_.PostEvent(std::move(event)); }
    std::wstring DataFolder() override { return director_detail::DataFolderWith(L""); }
    void GetSettings(Settings::QuarantineSettings& out) override { Read(out); }
    void SetSettings(const Settings::QuarantineSettings& settings) override { Write(settings); }
    void GetSettings(Settings::BackupSettings& out) override { Read(out); }
    void SetSettings(const Settings::BackupSettings& settings) override { Write(settings); }
    void Subscribe(QBStorage& manager) override { director_.commutator.Subscribe(manager); }
    std::int64_t Now() override { return director_detail::Now(); }

   private:
    template <typename Record>
    void Read(Record& out) {
      if (auto settings = director_.ReadSettings<Record>()) out = std::move(*settings);
    }
    template <typename Record>
    void Write(const Record& settings) {
      if (const auto manager = director_.Share(director_.settingsManager)) manager->SetAppSettings(settings);
    }
    DirectorImpl& director_;
  };

  std::mutex& slots_;
  Director::ServiceState serviceState_;
  const std::int64_t startTime = director_detail::Now();
  QBService qbService{*this};
  SettingsService settingsService{*this};
  RestoreContexts restoreContexts{*this};
  JournalsService journalsService{*this};
  platform::security::Token callingThreadToken;
  std::wstring serviceAccount;
  SignalCommutator commutator;
  SignalQueue signalQueue;
  CallGate workerGate;
  std::shared_ptr<Storages::AppDataStorage> appDataStorage;
  // "product.dat" kept open from the start of Init to the end of
  // InitComplete (made, used and released on the thread that starts and
  // stops the director).
  Storages::StoreHold productStartConnection;
  std::shared_ptr<DataCryptManager> dataCryptManager;
  std::shared_ptr<PowerStatusMonitor> systemWatch;
  std::shared_ptr<AVBasesManager> avBasesManager;
  std::shared_ptr<SettingsManager> settingsManager;
  std::shared_ptr<EventManager> eventManager;
  std::shared_ptr<JournalsManager> journalsManager;
  std::shared_ptr<AccessManager> accessManager;
  std::shared_ptr<QBStorage> quarantine;
  std::shared_ptr<QBStorage> backup;
  std::shared_ptr<WPEventSource> wpEventSource;
  std::shared_ptr<WPManager> wpManager;
  std::shared_ptr<HostBlocker> hostBlocker;
  std::unique_ptr<TaskManagerServices> taskServices;
  std::shared_ptr<TaskManagerImpl> taskManager;
  std::shared_ptr<ControllerManager> controllerManager;
  std::shared_ptr<WorkerConnectionServer> workerServer;
  std::shared_ptr<HostInfoProvider> hostInfo;
  std::shared_ptr<CavaNotifierImpl> cavaNotifier;
  std::shared_ptr<Notifier> notifier;

  // The copies the periodic check works with, filled in InitComplete.
  std::mutex settingsLock;
  Settings::BLSettings blSettings;
  Settings::ReportingSettings reportingSettings;

  AppAlerts alerts{[this](Tarsk::Events::EventPtr e) { PostEvent(std::move(e)); }};
  CommonCheck commonCheck{*this, alerts, startTime};
  Quenta::threading::timer_queue timerQueue;
  Quenta::threading::periodic_timer commonCheckTimer;
};

}  // namespace Tarsk::BL
