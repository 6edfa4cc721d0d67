#include "tarsk/bl/director.h"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <vector>

#include "ipc/wp_interfaces.h"
#include "platform/crypto.h"
#include "platform/text.h"
#include "storages/appdatastorage.h"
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
#include "tarsk/bl/bl_service.h"
#include "tarsk/bl/wpconnectserver.h"
#include "tarsk/bl/wpeventsource.h"
#include "tarsk/bl/wpmanager.h"
#include "tarsk/events/service_events.h"
#include "tarsk/rpt/report_manager.h"
#include "task_manager_services.h"
#include "tool/system/data_folder.h"

namespace Tarsk::BL {

namespace {

#define DIRECTOR_LOG(level, method, ...) NORVA_LOG(GetServiceLogger(), level, "Director::" method, __VA_ARGS__)

// What the event manager may still hand on after ApplicationShutDownEvent.
constexpr std::chrono::seconds kShutdownDrain{5};
// Rights whose holders may learn the product's state and receive events.
constexpr std::uint32_t kReadRights = AccessRights::kReadSettings | AccessRights::kReadReports |
                                      AccessRights::kReadStatus;

std::wstring DataFolderWith(const wchar_t* sub) {
  std::wstring folder = Tarsk::GetDataFolder();
  if (folder.empty() || folder.back() != L'/') folder += L'/';
  return folder + sub;
}

}  // namespace

// The director's implementation: owns the managers and the signal bus, and
// is what the worker-process manager and the worker-connection server ask of
// the service.
class DirectorImpl : public WPManagerDirector, public WorkerEnvironmentProvider {
 public:
  explicit DirectorImpl(std::mutex& slots) : slots_(slots) {}

  void Init();
  void InitComplete();
  void Shutdown();
  void SetAlert(std::int32_t kind, std::int32_t value);
  std::int32_t GetAlert(std::int32_t kind);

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
  void PostEvent(Tarsk::Events::EventPtr event) {
    if (const auto events = Share(eventManager)) events->PostEvent(std::move(event));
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
  void FireSignal(SignalPtr signal) override { signalQueue.Fire(std::move(signal)); }
  void SubscribeSignals(SignalHandlerBase& handler) override { commutator.Subscribe(handler); }
  void UnsubscribeSignals(SignalHandlerBase& handler) override { commutator.Unsubscribe(handler); }

  // WorkerEnvironmentProvider.
  bool IsServiceStopping() override {
    const BLService::State state = BLService::Instance().GetState();
    return state == BLService::State::kStopping || state == BLService::State::kStopped;
  }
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
    void FireSignal(SignalPtr signal) override { director_.signalQueue.Fire(std::move(signal)); }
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
    void FireSignal(SignalPtr signal) override { director_.signalQueue.Fire(std::move(signal)); }

   private:
    DirectorImpl& director_;
  };

  std::mutex& slots_;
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
  std::shared_ptr<WPEventSource> wpEventSource;
  std::shared_ptr<WPManager> wpManager;
  std::shared_ptr<HostBlocker> hostBlocker;
  std::unique_ptr<TaskManagerServices> taskServices;
  std::shared_ptr<TaskManagerImpl> taskManager;
  std::shared_ptr<ControllerManager> controllerManager;
  std::shared_ptr<WorkerConnectionServer> workerServer;

  std::mutex alertLock;
  std::int32_t alerts[6] = {0, 0, 0, 0, 0, 0};
};

void DirectorImpl::Init() {
  // 1, 2: who runs the service.
  callingThreadToken = platform::security::GetThreadToken();
  std::wstring account;
  if (platform::security::LookupAccountName(static_cast<std::uint32_t>(::geteuid()), account) ==
      platform::status::kSuccess) {
    serviceAccount = account;
  }
  // 4: "product.dat", created (private) when it cannot be opened.
  std::wstring dataFolder;
  Director::GetAppDataFolder(dataFolder);
  auto* store = Publish(appDataStorage, std::make_shared<Storages::AppDataStorage>(dataFolder + L"product.dat"));
  const bool storeIsNew = !store->Open();
  if (storeIsNew) store->Create(true);
  // 5: the keys that protect passwords in settings.
  Publish(dataCryptManager, std::make_shared<DataCryptManager>(*store))->Init(storeIsNew);
  // 6: the power status.
  Publish(systemWatch, std::make_shared<PowerStatusMonitor>([this](SignalPtr s) { signalQueue.Fire(std::move(s)); }))
      ->TakeSnapshot();
  // 7: the bases folders.
  Publish(avBasesManager, std::make_shared<AVBasesManager>([this](SignalPtr s) { signalQueue.Fire(std::move(s)); },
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
  // 17: the events that workers send.
  Publish(wpEventSource, std::make_shared<WPEventSource>())->Start();
  // 18: the worker processes: signal handlers, limits, the workers that
  // survived an earlier run, timers.
  auto* workers = Publish(wpManager, std::make_shared<WPManager>(*this));
  workers->Init();
  workers->InitComplete();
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
  signalQueue.Start([this](const SignalPtr& signal) {
    commutator.Dispatch(*signal, [](const Signal&) {
      try {
        throw;
      } catch (const std::exception& e) {
        DIRECTOR_LOG(logging::levels::error, "HandleSignalCallback", "signal handler failed: " << e.what());
      }
    });
  });
  // Through the event manager: the audit report, the notifier and the
  // controllers get it like every other event.
  eventManager->PostEvent(std::make_shared<Tarsk::Events::ApplicationStartedEvent>());
  eventManager->Start();
  controllerManager->Start();
}

void DirectorImpl::Shutdown() {
  auto step = [](const char* name, auto&& action) {
    DIRECTOR_LOG(logging::levels::detail, "Shutdown", "shutting down " << name);
    action();
    NORVA_LOG_TEXT(GetServiceLogger(), logging::levels::notice, name << " shut down");
  };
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

void DirectorImpl::SetAlert(std::int32_t kind, std::int32_t value) {
  {
    std::lock_guard guard(alertLock);
    if (alerts[kind] == value) return;
    alerts[kind] = value;
  }
  PostEvent(std::make_shared<Tarsk::Events::AppAlertStateChangedEvent>(kind));
}

std::int32_t DirectorImpl::GetAlert(std::int32_t kind) {
  if (kind < 0 || kind > AppAlert::kCava) return 0;
  std::lock_guard guard(alertLock);
  return alerts[kind];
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
  std::unique_ptr<DirectorImpl> impl;
  {
    std::lock_guard guard(lock_);
    impl = std::move(impl_);
  }
}

void Director::Init() {
  DirectorImpl* impl = nullptr;
  {
    std::lock_guard guard(lock_);
    if (impl_) throw std::logic_error("the director is initialised already");
    impl_ = std::make_unique<DirectorImpl>(lock_);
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
  std::unique_ptr<DirectorImpl> released;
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
DIRECTOR_SHARER(DataCryptManager, ShareDataCryptManager, dataCryptManager)
#undef DIRECTOR_SHARER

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
  if (impl_) impl_->signalQueue.Fire(std::move(signal));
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
  DirectorImpl* impl = nullptr;
  {
    std::lock_guard guard(lock_);
    impl = impl_.get();
  }
  if (impl) impl->SetAlert(kind, value);
}

std::int32_t Director::GetAlert(std::int32_t kind) {
  DirectorImpl* impl = nullptr;
  {
    std::lock_guard guard(lock_);
    impl = impl_.get();
  }
  return impl ? impl->GetAlert(kind) : 0;
}

}  // namespace Tarsk::BL
