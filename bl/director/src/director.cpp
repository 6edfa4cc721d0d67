#include "tarsk/bl/director.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "ipc/wp_interfaces.h"
#include "common_check.h"
#include "patch_event_publisher.h"
#include "platform/crypto.h"
#include "platform/fenn.h"
#include "platform/installer.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "quenta/threading/timer.h"
#include "storages/appdatastorage.h"
#include "storages/hostinfo.h"
#include "storages/patchinfostorage.h"
#include "tarsk/bl/qbstorage.h"
#include "tarsk/statistics/task_statistics_holder.h"
#include "tarsk/bl/access_manager.h"
#include "tarsk/bl/avbases_manager.h"
#include "tarsk/bl/call_gate.h"
#include "tarsk/bl/controller_manager.h"
#include "tarsk/bl/data_crypt_manager.h"
#include "tarsk/bl/event_manager.h"
#include "tarsk/bl/host_blocker.h"
#include "tarsk/bl/journals_manager.h"
#include "tarsk/bl/power_status.h"
#include "tarsk/bl/settings_manager.h"
#include "tarsk/bl/signal_commutator.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/bl/task_manager.h"
#include "tarsk/bl/wptask.h"
#include "tarsk/bl/tray_autostart.h"
#include "tarsk/bl/wpconnectserver.h"
#include "tarsk/bl/wpeventsource.h"
#include "tarsk/bl/wpmanager.h"
#include "tarsk/events/service_events.h"
#include "tarsk/rpt/report_manager.h"
#include "task_manager_services.h"
#include "tool/system/data_folder.h"
#include "tool/system/local_time.h"

namespace Tarsk::BL {

namespace {

#define DIRECTOR_LOG(level, method, ...) NORVA_LOG(GetServiceLogger(), level, "Director::" method, __VA_ARGS__)

// A signal's address as the log shows it: upper-case hexadecimal.
std::string SignalAddress(const void* signal) {
  std::ostringstream text;
  text << std::uppercase << std::hex << reinterpret_cast<std::uintptr_t>(signal);
  return text.str();
}

// What the event manager may still hand on after ApplicationShutDownEvent.
constexpr std::chrono::seconds kShutdownDrain{5};
// Rights whose holders may learn the product's state and receive events.
constexpr std::uint32_t kReadRights = AccessRights::kReadSettings | AccessRights::kReadReports |
                                      AccessRights::kReadStatus;

// How long a resolved host stays fresh in the host information cache.
constexpr std::uint32_t kHostInfoLifetime = 1800;
// The periodic check: first run, and pause after each run (milliseconds).
constexpr std::uint32_t kCommonCheckDue = 1000;
constexpr std::uint32_t kCommonCheckPeriod = 60000;
// The key whose presence says the remote administration agent is installed.
constexpr wchar_t kRemoteAgentKey[] = L"SOFTWARE\\VelmorLab\\Components\\RemoteAgent";
constexpr wchar_t kInstallKey[] = L"Install";

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::wstring MachineKey(const std::wstring& key) {
  return std::wstring(platform::registry::kLocalMachine) + L"\\" + key;
}

// A date YYYYMMDD as a packed date (no time of day); 0 when it is none.
std::int64_t PackedDate(const std::wstring& date) {
  int year = 0, month = 0, day = 0;
  if (!platform::installer::SplitDate(date, year, month, day)) return 0;
  return (static_cast<std::int64_t>(year) << 48) | (static_cast<std::int64_t>(month) << 40) |
         (static_cast<std::int64_t>(day) << 32);
}

std::wstring DataFolderWith(const wchar_t* sub) {
  std::wstring folder = Tarsk::GetDataFolder();
  if (folder.empty() || folder.back() != L'/') folder += L'/';
  return folder + sub;
}

}  // namespace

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
    return platform::registry::Registry().KeyExists(MachineKey(kRemoteAgentKey));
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
    DIRECTOR_LOG(logging::levels::detail, "FireSignal", "enqueue signal, sigptr=0x" << SignalAddress(signal.get()));
    signalQueue.Fire(std::move(signal));
  }
  void SubscribeSignals(SignalHandlerBase& handler) override { commutator.Subscribe(handler); }
  void UnsubscribeSignals(SignalHandlerBase& handler) override { commutator.Unsubscribe(handler); }

  // WorkerEnvironmentProvider.
  bool IsServiceStopping() override { return ServiceState() >= 3; }
  std::wstring CurrentBasesFolder() override { return BL::GetCurrentBasesFolder(); }
  std::wstring ComponentDataFolder() override { return DataFolderWith(L"Data/"); }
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
    return keys ? keys->GetProtectedPrivateKey() : std::vector<std::uint8_t>();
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
      if (platform::security::LookupAccountName(uid, name) == platform::status::kSuccess) return name;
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
    std::wstring DataFolder() override { return DataFolderWith(L""); }
    void GetSettings(Settings::QuarantineSettings& out) override { Read(out); }
    void SetSettings(const Settings::QuarantineSettings& settings) override { Write(settings); }
    void GetSettings(Settings::BackupSettings& out) override { Read(out); }
    void SetSettings(const Settings::BackupSettings& settings) override { Write(settings); }
    void Subscribe(QBStorage& manager) override { director_.commutator.Subscribe(manager); }
    std::int64_t Now() override { return ::Tarsk::BL::Now(); }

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
  const std::int64_t startTime = Now();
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

  // The copies the periodic check works with, filled in InitComplete.
  std::mutex settingsLock;
  Settings::BLSettings blSettings;
  Settings::ReportingSettings reportingSettings;

  AppAlerts alerts{[this](Tarsk::Events::EventPtr e) { PostEvent(std::move(e)); }};
  CommonCheck commonCheck{*this, alerts, startTime};
  Quenta::threading::timer_queue timerQueue;
  Quenta::threading::periodic_timer commonCheckTimer;
};

void DirectorImpl::Init() {
  // 1, 2: who runs the service.
  callingThreadToken = platform::security::GetThreadToken();
  std::wstring account;
  if (platform::security::LookupAccountName(static_cast<std::uint32_t>(::geteuid()), account) ==
      platform::status::kSuccess) {
    serviceAccount = account;
  }
  // 3: the BL and reporting settings copies follow their sections.
  commutator.Subscribe(*this);
  // 4: "product.dat", created (private) when it cannot be opened.
  std::wstring dataFolder;
  Director::GetAppDataFolder(dataFolder);
  auto* store = Publish(appDataStorage, std::make_shared<Storages::AppDataStorage>(dataFolder + L"product.dat"));
  const bool storeIsNew = !store->Open();
  if (storeIsNew) store->Create(true);
  // 5: the keys that protect passwords in settings.
  Publish(dataCryptManager, std::make_shared<DataCryptManager>(*store))->Init(storeIsNew);
  // 6: the power status.
  Publish(systemWatch, std::make_shared<PowerStatusMonitor>([this](SignalPtr s) { EnqueueSignal(std::move(s)); }))
      ->TakeSnapshot();
  // 7: the bases folders.
  Publish(avBasesManager, std::make_shared<AVBasesManager>([this](SignalPtr s) { EnqueueSignal(std::move(s)); },
                                                           [this](Tarsk::Events::EventPtr e) { PostEvent(std::move(e)); }))
      ->Start();
  // 8: the settings, policies and tasks; stores that are missing are made
  // from the defaults.
  Publish(settingsManager, std::make_shared<SettingsManager>(settingsService))->Init();
  // 9: the event manager. Service events reach the audit report once the
  // journals manager exists (step 12); the notifier joins its roads when it
  // exists.
  Publish(eventManager, std::make_shared<EventManager>([this](Tarsk::Events::Event& e) { AddAuditEvent(e); },
                                                       EventManager::NotifierRoute{}));
  if (auto replaced = dataCryptManager->TakeReplacementEvent()) eventManager->PostEvent(std::move(replaced));
  // 11: a configuration that was missing or damaged is reported now that
  // events have somewhere to go; the tray's autostart entry.
  settingsManager->CheckConfiguration();
  // 12: the Reports folder and its report manager; it follows the reporting
  // settings from now on.
  auto* journals = Publish(journalsManager, std::make_shared<JournalsManager>(journalsService));
  commutator.Subscribe(*journals);
  journals->InitComplete();
  // 13: the access manager.
  Publish(accessManager, std::make_shared<AccessManager>(*store, AdministratorsGroupName()));
  // 14, 16: the quarantine and the backup stores, in the folders their
  // settings name (each follows its section from now on). The service runs
  // with the rights it needs on every file; there are no privileges to
  // enable (15).
  Publish(quarantine, std::make_shared<QBStorage>(QB::kQuarantine, qbService))->Init();
  Publish(backup, std::make_shared<QBStorage>(QB::kBackup, qbService))->Init();
  // 17: the events that workers send.
  Publish(wpEventSource, std::make_shared<WPEventSource>())->Start();
  // 18: the worker processes: signal handlers, limits, the workers that
  // survived an earlier run, timers.
  auto* workers = Publish(wpManager, std::make_shared<WPManager>(*this));
  workers->Init();
  workers->InitComplete();
  // 19: the host information cache; a cache that cannot be read leaves it
  // empty (or as far as it was read).
  auto* hosts = Publish(hostInfo, std::make_shared<HostInfoProvider>(
                                      kHostInfoLifetime,
                                      [this](const HostInfoResolvedSignal& resolved) {
                                        EnqueueSignal(std::make_shared<HostInfoResolvedSignal>(resolved));
                                      },
                                      CreateSystemResolver()));
  try {
    hosts->Open(HostInfoCacheFile(Tarsk::GetDataFolder()));
  } catch (const std::exception& e) {
    DIRECTOR_LOG(logging::levels::warning, "Init", "host information cache not loaded: " << e.what());
  }
  // 20: the host blocker (it blocks nothing on this system).
  Publish(hostBlocker, std::make_shared<HostBlocker>());
  // 21: the task manager, told of the service's signals.
  taskServices = std::make_unique<TaskManagerServices>(Director::Instance());
  commutator.Subscribe(*Publish(taskManager, std::make_shared<TaskManagerImpl>(*taskServices)));
  // 22: the controllers, told of every event.
  auto mayNotify = [weak = std::weak_ptr<AccessManager>(accessManager)](const platform::rpc::PeerIdentity& who) {
    const auto access = weak.lock();
    return access &&
           access->CheckAnyRight(platform::security::Credentials{who.uid, who.gid, who.groups}, kReadRights);
  };
  Publish(controllerManager, std::make_shared<ControllerManager>(*eventManager, mayNotify))->SubscribeToEvents();
}

void DirectorImpl::InitComplete() {
  systemWatch->StartPolling(15000, 5000);
  // Its store, the instances that survived, its queues and timers.
  taskManager->InitComplete();
  {
    std::lock_guard guard(settingsLock);
    if (auto bl = ReadSettings<Settings::BLSettings>()) blSettings = std::move(*bl);
    if (auto reporting = ReadSettings<Settings::ReportingSettings>()) reportingSettings = std::move(*reporting);
  }
  signalQueue.Start([this](const SignalPtr& signal) {
    const std::string address = SignalAddress(signal.get());
    DIRECTOR_LOG(logging::levels::detail, "HandleSignalCallback", "begin, sigptr=0x" << address);
    {
      // The handlers' file work is the driver's to know of.
      platform::fenn::CheckScope fenn;
      commutator.Dispatch(*signal, [](const Signal&) {
        try {
          throw;
        } catch (const std::exception& e) {
          DIRECTOR_LOG(logging::levels::error, "HandleSignalCallback",
                       "error occurred during signal dispatching: " << e.what());
        }
      });
    }
    DIRECTOR_LOG(logging::levels::detail, "HandleSignalCallback", "end, sigptr=0x" << address);
  });
  commonCheckTimer.Start(
      timerQueue, [this] { commonCheck.Run(Now()); }, kCommonCheckDue, kCommonCheckPeriod);
  // Through the event manager: the audit report, the notifier and the
  // controllers get it like every other event.
  eventManager->PostEvent(std::make_shared<Tarsk::Events::ApplicationStartedEvent>());
  eventManager->Start();
  controllerManager->Start();
  hostInfo->Start();
}

void DirectorImpl::Handle(const AppSettingsChangedSignal& signal) {
  if (signal.section == kBLSettingsSection) {
    if (auto bl = ReadSettings<Settings::BLSettings>()) {
      std::lock_guard guard(settingsLock);
      blSettings = std::move(*bl);
    }
  } else if (signal.section == kReportingSettingsSection) {
    if (auto reporting = ReadSettings<Settings::ReportingSettings>()) {
      std::lock_guard guard(settingsLock);
      reportingSettings = std::move(*reporting);
    }
    commonCheck.CleanAtNextRun(Now());
  }
}

void DirectorImpl::Shutdown() {
  auto step = [](const char* name, auto&& action) {
    DIRECTOR_LOG(logging::levels::detail, "Shutdown", "shutting down " << name);
    action();
    NORVA_LOG_TEXT(GetServiceLogger(), logging::levels::notice, name << " shut down");
  };
  DIRECTOR_LOG(logging::levels::detail, "Shutdown", "unregistering in signalCommutator");
  commutator.Unsubscribe(*this);
  DIRECTOR_LOG(logging::levels::detail, "Shutdown", "unregistered in signalCommutator");
  DIRECTOR_LOG(logging::levels::detail, "Shutdown", "canceling " << "common check" << " operation");
  commonCheckTimer.Cancel();
  DIRECTOR_LOG(logging::levels::detail, "Shutdown", "common check" << " cancelled");
  step("host info provider", [&] {
    if (auto hosts = Share(hostInfo)) hosts->Stop();
  });
  step("controller's manager", [&] {
    if (auto manager = Withdraw(controllerManager)) manager->Stop();
  });
  // Every instance stopped (or, past its deadline, dropped with its workers
  // terminated) before the workers go. The workers' calls still come in
  // meanwhile: the states that end their instances are among them.
  step("task manager", [&] {
    if (auto tasks = Withdraw(taskManager)) tasks->Shutdown();
  });
  step("host blocking manager", [&] { Withdraw(hostBlocker); });
  step("WP manager", [&] {
    if (auto workers = Withdraw(wpManager)) workers->Shutdown();
    // A start or recovery still under way ends now that no worker is given;
    // its task's last release reaches the worker event source.
    WPTask::WaitForDetachedWork(std::chrono::seconds(30));
  });
  step("WP events interceptor", [&] {
    if (auto source = Withdraw(wpEventSource)) source->Stop();
  });
  // Only now: until the workers have gone, the task manager's stops wait
  // for the state changes that the workers report through this interface.
  step("worker interface", [&] { workerGate.Close(); });
  step("settings manager", [&] {
    if (auto settings = Withdraw(settingsManager)) settings->CloseStorages();
  });
  step("access manager", [&] { Withdraw(accessManager); });
  // The stores stop following their settings; they go with the director.
  for (auto store : {Share(quarantine), Share(backup)}) {
    if (store) commutator.Unsubscribe(*store);
  }
  // Its procedures run no more (the gate is closed): what they used can go.
  Withdraw(workerServer);
  step("event dispatcher", [&] {
    if (auto events = Withdraw(eventManager)) {
      events->PostEvent(std::make_shared<Tarsk::Events::ApplicationShutDownEvent>());
      events->Stop(kShutdownDrain);
    }
  });
  // After the event dispatcher: ApplicationShutDownEvent has reached the
  // audit report.
  step("journals manager", [&] {
    if (auto journals = Withdraw(journalsManager)) commutator.Unsubscribe(*journals);
  });
  step("AV bases manager", [&] { Withdraw(avBasesManager); });
  step("system watch", [&] {
    if (auto watch = Withdraw(systemWatch)) watch->StopPolling();
  });
  step("data crypt manager", [&] {
    if (auto keys = Withdraw(dataCryptManager)) keys->Release();
  });
  DIRECTOR_LOG(logging::levels::detail, "Shutdown", "canceling " << "signal handling" << " operation");
  signalQueue.Stop();
  DIRECTOR_LOG(logging::levels::detail, "Shutdown", "signal handling" << " cancelled");
  Withdraw(quarantine);
  Withdraw(backup);
  Withdraw(hostInfo);
  Withdraw(appDataStorage);
  callingThreadToken.reset();
  DIRECTOR_LOG(logging::levels::detail, "Shutdown", "end");
}

void DirectorImpl::ServeWorkerInterface(platform::rpc::InterfaceTable& table) {
  std::shared_ptr<WPManager> workers;
  std::shared_ptr<WPEventSource> events;
  {
    std::lock_guard guard(slots_);
    workers = wpManager;
    events = wpEventSource;
  }
  if (!workers || !events) return;
  auto* server = Publish(workerServer, std::make_shared<WorkerConnectionServer>(*workers, *events, restoreContexts, *this));
  platform::rpc::InterfaceTable served = server->Table();
  for (std::size_t n = 0; n < served.procedures.size() && n < table.procedures.size(); ++n) {
    if (served.procedures[n]) table.procedures[n] = std::move(served.procedures[n]);
  }
  workerGate.Guard(table);
}

// ---------------------------------------------------------------------------
// Product information, aggregated status, statistics and applied patches.

namespace {

// One value of the registry's "Install" key, read on its own: a failure is
// logged and leaves the field as it was.
template <typename Read>
void ReadInstallValue(const char* what, Read&& read) {
  try {
    read();
  } catch (const std::exception& e) {
    DIRECTOR_LOG(logging::levels::error, "GetProductInfo", "unable to get product install " << what << e.what());
  }
}

void Check(const platform::registry::Result& result) {
  if (!result) throw std::runtime_error(result.message);
}

}  // namespace

std::int64_t DirectorImpl::GetProductInfo(ProductInfo& info) {
  namespace inst = platform::installer;
  // The product's own properties and features, as the install script
  // recorded them.
  inst::Product product;
  std::string error;
  if (!inst::Read(inst::DefaultManifest(), product, error)) {
    DIRECTOR_LOG(logging::levels::notice, "GetProductInfo", "no install manifest: " << error);
  }
  info.ProductVersion = platform::text::ToUtf8(product.version);
  info.InstallTime = PackedDate(product.installDate);
  info.InstallLanguage = 0;
  info.InstallPlatform.clear();
  info.InstallId = platform::text::UuidToWString(platform::Uuid{});

  const platform::registry::Registry registry;
  const std::wstring key = MachineKey(std::wstring(platform::registry::kProductKey) + L"\\" + kInstallKey);
  if (!registry.KeyExists(key)) {
    DIRECTOR_LOG(logging::levels::notice, "GetProductInfo",
                 "unable to get product installation properties: " << "no key " << platform::text::ToUtf8(key));
  } else {
    ReadInstallValue("time: ", [&] {
      platform::registry::Value value;
      Check(registry.GetValue(key, L"InstallTime", value));
      std::int64_t time = 0;
      if (value.type == platform::registry::ValueType::kDword) {
        time = value.dword;
      } else if (value.type == platform::registry::ValueType::kSz) {
        time = std::stoll(platform::text::ToUtf8(value.text));
      } else {
        throw std::runtime_error("not a time");
      }
      info.InstallTime = static_cast<std::int64_t>(LocalTimeToPacked(time));
    });
    ReadInstallValue("LCID: ", [&] { Check(registry.GetDword(key, L"InstallLCID", info.InstallLanguage)); });
    ReadInstallValue("platform: ", [&] { Check(registry.GetString(key, L"InstallPlatformType", info.InstallPlatform)); });
    ReadInstallValue("id: ", [&] {
      std::wstring text;
      Check(registry.GetString(key, L"InstallID", text));
      platform::Uuid id;
      if (!platform::text::UuidFromString(text, id)) throw std::runtime_error("not a UUID");
      info.InstallId = platform::text::UuidToWString(id);
    });
  }

  // The patches the installer knows, and the latest installation.
  info.InstalledPatches.clear();
  info.LastInstallTime = info.InstallTime;
  for (const inst::Patch& patch : product.patches) {
    auto entry = std::make_shared<PatchInfo>(patch.code);
    entry->type = PatchInfo::kPatch;
    entry->display_name = patch.displayName;
    entry->more_info_url = patch.moreInfoUrl;
    entry->install_date = PackedDate(patch.installDate);
    info.LastInstallTime = std::max(info.LastInstallTime, entry->install_date);
    info.InstalledPatches.push_back(std::move(entry));
  }

  // The patch database's entries that apply to this installation.
  info.ApplicablePatches.clear();
  std::wstring dataFolder;
  Director::GetAppDataFolder(dataFolder);
  const std::wstring patchFile = dataFolder + L"patchinfo.dat";
  std::error_code ec;
  Storages::PatchInfoStorage patches(patchFile);
  if (!std::filesystem::exists(platform::text::ToUtf8(patchFile), ec) || !patches.Open(true)) {
    DIRECTOR_LOG(logging::levels::notice, "GetProductInfo", "cannot open database " << platform::text::ToUtf8(patchFile));
  } else if (auto available = patches.GetAvailablePatches(); !available || available->empty()) {
    DIRECTOR_LOG(logging::levels::notice, "GetProductInfo", "database is empty.");
  } else {
    for (const PatchInfo& patch : *available) {
      const bool known = std::any_of(info.InstalledPatches.begin(), info.InstalledPatches.end(),
                                     [&](const auto& installed) { return installed->uid == patch.uid; });
      if (patch.type == PatchInfo::kMaintenancePackage || (patch.type == PatchInfo::kPatch && !known) ||
          (patch.type == PatchInfo::kRecall && known)) {
        info.ApplicablePatches.push_back(std::make_shared<PatchInfo>(patch));
      }
    }
  }

  // The components: the two that are always there, then the features.
  static const struct {
    std::int32_t code;
    const wchar_t* feature;
  } kFeatures[] = {{component::kOas, L"Oas"},
                   {component::kOds, L"Ods"},
                   {component::kScriptChecker, L"ScriptChecker"},
                   {component::kWebTrafficMonitor, L"WebTrafficMonitor"},
                   {component::kMailTrafficMonitor, L"MailTrafficMonitor"},
                   {component::kHostBlocker, L"HostBlocker"},
                   {component::kTessel, L"Tessel"}};
  info.Components = {4, 5};
  for (const auto& feature : kFeatures) {
    if (product.IsInstalled(feature.feature)) info.Components.push_back(feature.code);
  }
  if (const auto bases = Share(avBasesManager)) {
    const BasesInfo current = bases->GetBasesInfo();
    info.BasesDate = current.date;
    info.BasesValue = current.records;
  }
  info.ServiceStartTime = static_cast<std::int64_t>(LocalTimeToPacked(startTime));
  return info.ServiceStartTime;
}

Statistics::ProductGeneralStatistics DirectorImpl::GetAppStatistics() {
  Statistics::ProductGeneralStatistics statistics;
  if (const auto bases = Share(avBasesManager)) {
    const BasesInfo current = bases->GetBasesInfo();
    statistics.BasesDate = current.date;
    statistics.BasesRecordCount = current.records;
  }
  if (const auto workers = Share(wpManager)) statistics.WorkerProcessCount = workers->GetWPCount();
  statistics.SecondsSinceStart = static_cast<std::uint32_t>(std::max<std::int64_t>(0, Now() - startTime));
  if (const auto tasks = Share(taskManager)) {
    auto packed = [](std::int64_t time) {
      return time < 0 ? time : static_cast<std::int64_t>(LocalTimeToPacked(time));
    };
    statistics.LastFullScanTime = packed(tasks->GetLastFullScanTime());
    statistics.LastBasesUpdateTime = packed(tasks->GetLastBasesUpdateTime());
    statistics.LastCriticalAreasScanTime = packed(tasks->GetLastCriticalAreasScanTime());
    try {
      TaskRuntimeInfo attempt;
      tasks->GetLastBasesUpdateAttempt(attempt);
      statistics.TaskState = attempt.CurrentState;
    } catch (const std::exception&) {
      statistics.TaskState = 0;
    }
  }
  return statistics;
}

namespace {

// The statistics record of a holder of task type `Type`; false for a holder
// of another type.
template <std::int32_t Type, typename Record>
bool RecordOf(const Statistics::TaskStatisticsHolderPtr& holder, Record& out) {
  const auto* typed = dynamic_cast<const Statistics::TaskStatisticsHolder<Type>*>(holder.get());
  if (!typed) return false;
  out = typed->GetRecord();
  return true;
}

template <typename Section>
void StoreLimits(const Section& settings, std::uint32_t& sizeLimit, std::uint32_t& freeSpace) {
  sizeLimit = settings.CheckSizeLimit.Effective() ? settings.SizeLimit.Effective() : 0;
  freeSpace = settings.CheckFreeSpaceThreshold.Effective() ? settings.FreeSpaceThreshold.Effective() : 0;
}

}  // namespace

void DirectorImpl::GetProductAggregatedStatus(ProductAggregatedStatus& status) {
  const auto settings = Share(settingsManager);
  const auto tasks = Share(taskManager);
  if (!settings || !tasks) throw ProductError(-1, "the service is not running", "bl/director", __LINE__);
  Settings::BLSettings bl;
  if (settings->GetAppSettings(bl)) {
    status.basesWarningThreshold = bl.BasesOutdateThresholdWarning.Effective();
    status.basesCriticalThreshold = bl.BasesOutdateThresholdCritical.Effective();
  }
  // The two real-time tasks: name, state of the running instance and its
  // statistics.
  auto task = [&](std::uint32_t n, std::wstring& name, std::int32_t& state, auto&& statistics) {
    const platform::Uuid ptid = PredefinedTaskId(n);
    TaskPersistentInfo info;
    if (settings->GetTaskInfo(ptid, info)) name = info.Name;
    TaskRuntimeInfo runtime;
    if (!tasks->GetRuntimeInfoByPtid(ptid, runtime)) return;
    state = runtime.CurrentState;
    statistics(tasks->GetTaskStatistics(runtime.RuntimeTaskId));
  };
  task(1, status.rtpTaskName, status.rtpTaskState, [&](const Statistics::TaskStatisticsHolderPtr& holder) {
    RecordOf<4097>(holder, status.rtpStatistics);
  });
  task(2, status.scTaskName, status.scTaskState, [&](const Statistics::TaskStatisticsHolderPtr& holder) {
    Statistics::SCTaskStatistics sc;
    if (!RecordOf<4098>(holder, sc)) return;
    status.scStatistics = {sc.Processed, sc.Infected, sc.Suspicious, sc.ScriptsBlocked};
  });
  Settings::HostBlockingSettings hostBlocking;
  if (settings->GetAppSettings(hostBlocking)) status.hostBlockingEnabled = hostBlocking.Enabled.Effective();
  Settings::QuarantineSettings quarantineSettings;
  if (settings->GetAppSettings(quarantineSettings)) {
    StoreLimits(quarantineSettings, status.quarantineSizeLimit, status.quarantineFreeSpaceThreshold);
  }
  if (const auto store = Share(quarantine)) store->GetStatistics(status.quarantineStatistics);
  Settings::BackupSettings backupSettings;
  if (settings->GetAppSettings(backupSettings)) {
    StoreLimits(backupSettings, status.backupSizeLimit, status.backupFreeSpaceThreshold);
  }
  if (const auto store = Share(backup)) store->GetStatistics(status.backupStatistics);
  status.strongModeOn = tasks->IsStrongModeOn();
  status.times = GetAppStatistics();
  status.alertState = alerts.Snapshot();
}

bool DirectorImpl::ProcessAppliedPatchesInfo(std::int64_t) {
  DIRECTOR_LOG(logging::levels::detail, "ProcessAppliedPatchesInfo", "enter.");
  try {
    std::wstring dataFolder;
    Director::GetAppDataFolder(dataFolder);
    const std::wstring path = dataFolder + L"patchinfo.dat";
    std::error_code ec;
    Storages::PatchInfoStorage store(path);
    if (!std::filesystem::exists(platform::text::ToUtf8(path), ec) || !store.Open(true)) {
      DIRECTOR_LOG(logging::levels::notice, "ProcessAppliedPatchesInfo",
                   "database was not created " << platform::text::ToUtf8(path));
      return false;
    }
    const auto records = store.GetPatchingInfoList();
    if (!records || records->empty()) {
      DIRECTOR_LOG(logging::levels::notice, "ProcessAppliedPatchesInfo", "database is empty.");
      return false;
    }
    return PublishAppliedPatches(store, *records);
  } catch (const Quenta::Error& e) {
    DIRECTOR_LOG(logging::levels::error, "ProcessAppliedPatchesInfo", "error occurred: " << e.what());
  } catch (const std::exception& e) {
    DIRECTOR_LOG(logging::levels::error, "ProcessAppliedPatchesInfo", "unknown " << "error occurred: " << e.what());
  }
  return true;
}

bool DirectorImpl::PublishAppliedPatches(Storages::PatchInfoStorage& store, std::vector<PatchingInfo>& records) {
  std::size_t count = records.size();
  const Rpt::ReportManagerPtr reports = GetReportManager();
  for (PatchingInfo& record : records) {
    const std::string id = platform::text::UuidToString(record.rtid);
    try {
      if (!reports) throw std::runtime_error("no reports folder");
      PatchEventPublisher publisher(record, reports->OpenTaskReportController(record.rtid),
                                    reports->GetAuditReportController(),
                                    [this](Tarsk::Events::EventPtr e) { PostEvent(std::move(e)); });
      bool keep = false;
      if (publisher.PublishAllPatchEvents(keep)) {
        store.RemovePatchingInfo(record);
        --count;
        DIRECTOR_LOG(logging::levels::notice, "ProcessAppliedPatchesInfo", "record removed for task " << id);
      } else if (keep) {
        DIRECTOR_LOG(logging::levels::notice, "ProcessAppliedPatchesInfo", "updating record for task " << id);
        store.UpdatePatchingInfo(publisher.Record());
      }
    } catch (const std::exception& e) {
      DIRECTOR_LOG(logging::levels::error, "ProcessAppliedPatchesInfo",
                   "task id = " << id << " error occurred: " << e.what());
      // A record that cannot be published is dropped rather than retried forever.
      try {
        store.RemovePatchingInfo(record);
      } catch (const std::exception&) {
      }
      --count;
    }
  }
  if (count < 1) {
    DIRECTOR_LOG(logging::levels::notice, "ProcessAppliedPatchesInfo", "patching is complete");
  } else {
    DIRECTOR_LOG(logging::levels::notice, "ProcessAppliedPatchesInfo", "patching is not complete (" << count << ")");
  }
  // The next pass finds the database empty and ends the processing.
  return true;
}

bool DirectorImpl::ProcessAppliedPatches(std::int64_t now) {
  return ProcessAppliedPatchesInfo(now);
}

// ---------------------------------------------------------------------------
// The facade.

Director& Director::Instance() {
  static Director director;
  return director;
}

Director::Director() = default;

Director::~Director() {
  // A director still held at exit is released without its ordered stop.
  std::shared_ptr<DirectorImpl> impl;
  {
    std::lock_guard guard(lock_);
    impl = std::move(impl_);
  }
}

void Director::Init(ServiceState serviceState) {
  DirectorImpl* impl = nullptr;
  {
    std::lock_guard guard(lock_);
    if (impl_) throw std::logic_error("the director is initialised already");
    impl_ = std::make_shared<DirectorImpl>(lock_, std::move(serviceState));
    impl = impl_.get();
  }
  DIRECTOR_LOG(logging::levels::detail, "Init", "begin");
  impl->Init();
  DIRECTOR_LOG(logging::levels::detail, "Init", "end");
}

void Director::InitComplete() {
  DirectorImpl* impl = nullptr;
  {
    std::lock_guard guard(lock_);
    impl = impl_.get();
  }
  if (impl) impl->InitComplete();
}

void Director::Shutdown() {
  DirectorImpl* impl = nullptr;
  {
    std::lock_guard guard(lock_);
    impl = impl_.get();
  }
  if (!impl) return;
  impl->Shutdown();
  std::shared_ptr<DirectorImpl> released;
  {
    std::lock_guard guard(lock_);
    released = std::move(impl_);
  }
}

#define DIRECTOR_GETTER(Type, Name, member)   \
  Type* Director::Name() {                    \
    std::lock_guard guard(lock_);             \
    return impl_ ? impl_->member.get() : nullptr; \
  }
DIRECTOR_GETTER(EventManager, GetEventManager, eventManager)
DIRECTOR_GETTER(JournalsManager, GetJournalsManager, journalsManager)
DIRECTOR_GETTER(SettingsManager, GetSettingsManager, settingsManager)
DIRECTOR_GETTER(ControllerManager, GetControllerManager, controllerManager)
DIRECTOR_GETTER(AccessManager, GetAccessManager, accessManager)
DIRECTOR_GETTER(Storages::AppDataStorage, GetAppDataStorage, appDataStorage)
DIRECTOR_GETTER(DataCryptManager, GetDataCryptManager, dataCryptManager)
DIRECTOR_GETTER(AVBasesManager, GetAVBasesManager, avBasesManager)
DIRECTOR_GETTER(PowerStatusMonitor, GetSystemWatch, systemWatch)
DIRECTOR_GETTER(WPEventSource, GetWPEventSource, wpEventSource)
DIRECTOR_GETTER(TaskManagerImpl, GetTaskManager, taskManager)
DIRECTOR_GETTER(WPManager, GetWPManager, wpManager)
DIRECTOR_GETTER(HostBlocker, GetHostBlocker, hostBlocker)
DIRECTOR_GETTER(QBStorage, GetQuarantineStorage, quarantine)
DIRECTOR_GETTER(QBStorage, GetBackupStorage, backup)
DIRECTOR_GETTER(HostInfoProvider, GetHostInfoProvider, hostInfo)
#undef DIRECTOR_GETTER

void Director::ServeWorkerInterface(platform::rpc::InterfaceTable& table) {
  DirectorImpl* impl = nullptr;
  {
    std::lock_guard guard(lock_);
    impl = impl_.get();
  }
  if (impl) impl->ServeWorkerInterface(table);
}

void Director::NotifyWorkers(std::int32_t state) {
  std::shared_ptr<WPManager> workers;
  {
    std::lock_guard guard(lock_);
    if (impl_) workers = impl_->wpManager;
  }
  if (workers) workers->NotifyAvailableWPs(state);
}

CallGate* Director::GetWorkerCallGate() {
  std::lock_guard guard(lock_);
  return impl_ ? &impl_->workerGate : nullptr;
}

#define DIRECTOR_SHARER(Type, Name, member) \
  std::shared_ptr<Type> Director::Name() {   \
    std::lock_guard guard(lock_);            \
    return impl_ ? impl_->member : nullptr;  \
  }
DIRECTOR_SHARER(ControllerManager, ShareControllerManager, controllerManager)
DIRECTOR_SHARER(AccessManager, ShareAccessManager, accessManager)
DIRECTOR_SHARER(SettingsManager, ShareSettingsManager, settingsManager)
DIRECTOR_SHARER(TaskManagerImpl, ShareTaskManager, taskManager)
DIRECTOR_SHARER(EventManager, ShareEventManager, eventManager)
DIRECTOR_SHARER(JournalsManager, ShareJournalsManager, journalsManager)
DIRECTOR_SHARER(HostBlocker, ShareHostBlocker, hostBlocker)
DIRECTOR_SHARER(QBStorage, ShareQuarantineStorage, quarantine)
DIRECTOR_SHARER(QBStorage, ShareBackupStorage, backup)
DIRECTOR_SHARER(DataCryptManager, ShareDataCryptManager, dataCryptManager)
#undef DIRECTOR_SHARER

namespace {

// The implementation while it exists, held past the lock: a query still
// running when Shutdown releases the director keeps what it reads.
std::shared_ptr<DirectorImpl> Current(std::mutex& lock, const std::shared_ptr<DirectorImpl>& impl) {
  std::lock_guard guard(lock);
  return impl;
}

}  // namespace

std::int32_t Director::GetServiceState() {
  const std::shared_ptr<DirectorImpl> impl = Current(lock_, impl_);
  return impl ? impl->ServiceState() : 0;
}

std::int64_t Director::GetProductInfo(ProductInfo& info) {
  const std::shared_ptr<DirectorImpl> impl = Current(lock_, impl_);
  if (!impl) throw ProductError(-1, "the director is not running", "bl/director", __LINE__);
  return impl->GetProductInfo(info);
}

void Director::GetProductAggregatedStatus(ProductAggregatedStatus& status) {
  const std::shared_ptr<DirectorImpl> impl = Current(lock_, impl_);
  if (!impl) throw ProductError(-1, "the director is not running", "bl/director", __LINE__);
  impl->GetProductAggregatedStatus(status);
}

Statistics::ProductGeneralStatistics Director::GetAppStatistics() {
  const std::shared_ptr<DirectorImpl> impl = Current(lock_, impl_);
  return impl ? impl->GetAppStatistics() : Statistics::ProductGeneralStatistics{};
}

void Director::GetProductIdentity(std::wstring& name, std::wstring& version, std::int64_t& basesDate) {
  platform::installer::Product product;
  std::string error;
  if (platform::installer::Read(platform::installer::DefaultManifest(), product, error)) {
    name = product.name;
    version = product.version;
  }
  const auto impl = Current(lock_, impl_);
  const auto bases = impl ? impl->Share(impl->avBasesManager) : nullptr;
  basesDate = bases ? bases->GetBasesInfo().date : 0;
}

QBEventSink* Director::GetQBEventSink() {
  std::lock_guard guard(lock_);
  return impl_ ? &impl_->qbService : nullptr;
}

void Director::RunCommonCheck() {
  if (const auto impl = Current(lock_, impl_)) impl->commonCheck.Run(Now());
}

platform::security::Token Director::GetCallingThreadToken() {
  std::lock_guard guard(lock_);
  return impl_ ? impl_->callingThreadToken : nullptr;
}

std::wstring Director::GetServiceAccount() {
  std::lock_guard guard(lock_);
  return impl_ ? impl_->serviceAccount : std::wstring();
}

bool Director::GetCurrentBasesFolder(std::wstring& folder) {
  folder = BL::GetCurrentBasesFolder();
  return true;
}

bool Director::GetAppDataFolder(std::wstring& folder) {
  folder = DataFolderWith(L"Data/");
  return true;
}

bool Director::GetTempBasesFolder(std::wstring& folder) {
  folder = BL::GetTempBasesFolder();
  return true;
}

void Director::FireSignal(SignalPtr signal) {
  std::lock_guard guard(lock_);
  if (impl_) impl_->EnqueueSignal(std::move(signal));
}

void Director::SubscribeSignalHandler(SignalHandlerBase& handler) {
  std::lock_guard guard(lock_);
  if (impl_) impl_->commutator.Subscribe(handler);
}

bool Director::UnsubscribeSignalHandler(SignalHandlerBase& handler) {
  DirectorImpl* impl = nullptr;
  {
    std::lock_guard guard(lock_);
    impl = impl_.get();
  }
  // Not under the lock: it waits for a dispatch, whose handler may use the director.
  return impl && impl->commutator.Unsubscribe(handler);
}

void Director::SetFullScanAlert(std::int32_t value) { SetAlert(AppAlert::kFullScan, value); }
void Director::SetCriticalAreasScanAlert(std::int32_t value) { SetAlert(AppAlert::kCriticalAreasScan, value); }
void Director::SetCavaAlert(std::int32_t value) { SetAlert(AppAlert::kCava, value); }

void Director::SetAlert(std::int32_t kind, std::int32_t value) {
  if (const auto impl = Current(lock_, impl_)) impl->alerts.Set(kind, value);
}

std::int32_t Director::GetAlert(std::int32_t kind) {
  const std::shared_ptr<DirectorImpl> impl = Current(lock_, impl_);
  return impl ? impl->alerts.Get(kind) : 0;
}

}  // namespace Tarsk::BL
