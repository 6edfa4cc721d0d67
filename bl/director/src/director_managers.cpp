// The director's managers: created in order by Init, completed by
// InitComplete, stopped in the reverse order by Shutdown; the worker
// interface behind the worker gate.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "director_impl.h"
#include "ipc/wp_interfaces.h"
#include "platform/fenn.h"
#include "platform/identity.h"
#include "platform/rpc/memory_budget.h"
#include "platform/text.h"
#include "quenta/error.h"
#include "tarsk/bl/wptask.h"
#include "tarsk/events/service_events.h"

namespace Tarsk::BL {

using director_detail::kCommonCheckDue;
using director_detail::kCommonCheckPeriod;
using director_detail::kHostInfoLifetime;
using director_detail::kReadRights;
using director_detail::kShutdownDrain;
using director_detail::Now;
using director_detail::SignalAddress;

void DirectorImpl::Init() {
  // 1, 2: who runs the service.
  callingThreadToken = platform::security::GetThreadToken();
  std::wstring account;
  if (platform::security::LookupQualifiedAccountName(platform::identity::ProcessUid(), account) ==
      platform::status::kSuccess) {
    serviceAccount = account;
  }
  // 3: the BL and reporting settings copies follow their sections.
  commutator.Subscribe(*this);
  // 4: "product.dat", created (private) when it cannot be opened. Like the
  // settings stores (step 8), it stays open through one connection until the
  // start is complete: the start reads it once, not once per query.
  std::wstring dataFolder;
  Director::GetAppDataFolder(dataFolder);
  // An import cut short by a kill is undone before any store it wrote opens.
  SettingsManager::RollBackUnfinishedImport(Tarsk::GetDataFolder());
  auto* store = Publish(appDataStorage, std::make_shared<Storages::AppDataStorage>(dataFolder + L"product.dat"));
  productStartConnection = store->Hold();
  const bool storeIsNew = !store->Open();
  if (storeIsNew) store->Create(true);
  // 5: the keys that protect passwords in settings.
  Publish(dataCryptManager, std::make_shared<DataCryptManager>(*store))->Init(storeIsNew);
  // 6: the power status.
  Publish(systemWatch, std::make_shared<PowerStatusMonitor>([this](SignalPtr s) { EnqueueSignal(std::move(s)); }))
      ->TakeSnapshot();
  // 7: the bases folders.
  Publish(avBasesManager,
          std::make_shared<AVBasesManager>([this](SignalPtr s) { EnqueueSignal(std::move(s)); },
                                           [this](Tarsk::Events::EventPtr e) { PostEvent(std::move(e)); }))
      ->Start();
  // 8: the settings, policies and tasks; stores that are missing are made
  // from the defaults.
  Publish(settingsManager, std::make_shared<SettingsManager>(settingsService))->Init();
  // 9: the event manager. Service events reach the audit report once the
  // journals manager exists (step 12); the notifier takes its road once it
  // exists (InitComplete): what comes before waits in the road's queue.
  Publish(eventManager, std::make_shared<EventManager>([this](Tarsk::Events::Event& e) { AddAuditEvent(e); },
                                                       [this](const Tarsk::Events::EventPtr& e) {
                                                         if (const auto n = Share(notifier)) n->NotifyAsync(e);
                                                       }));
  if (auto replaced = dataCryptManager->TakeReplacementEvent()) eventManager->PostEvent(std::move(replaced));
  // 10: the CAVA notifier, on the event manager; it sees the first states of
  // real-time protection (the task manager comes later).
  Publish(cavaNotifier, std::make_shared<CavaNotifierImpl>(
                            *eventManager, [this](std::int32_t value) { alerts.Set(AppAlert::kCava, value); }))
      ->Start();
  // 11: a configuration that was missing or damaged is reported now that
  // events have somewhere to go; the tray's autostart entry.
  settingsManager->CheckConfiguration();
  // 12: the Reports folder and its report manager; it follows the reporting
  // settings from now on.
  auto* journals = Publish(journalsManager, std::make_shared<JournalsManager>(journalsService));
  commutator.Subscribe(*journals);
  journals->InitComplete();
  // 13: the access manager. It tells the process's memory budget who
  // administers the product (AccessManager::Administers, the one
  // definition): the part of the budget kept for them stays theirs whatever
  // the others hold, operators and those a site lets read the product's
  // state (every user's tray, say) among them.
  Publish(accessManager, std::make_shared<AccessManager>(*store, AdministratorsGroupName()));
  platform::rpc::MemoryBudget::Process().SetPrivileged(
      [weak = std::weak_ptr<AccessManager>(accessManager)](const platform::rpc::PeerIdentity& who) {
        if (who.uid == 0) return true;
        const auto access = weak.lock();
        return access && access->Administers(platform::security::Credentials{who.uid, who.gid, who.groups});
      });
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
  // 21: the task manager, its signal reactions told of the service's signals.
  taskServices = std::make_unique<TaskManagerServices>(Director::Instance());
  commutator.Subscribe(Publish(taskManager, std::make_shared<TaskManagerImpl>(*taskServices))->SignalHandlers());
  // 22: the controllers, told of every event.
  auto mayNotify = [weak = std::weak_ptr<AccessManager>(accessManager)](const platform::rpc::PeerIdentity& who) {
    const auto access = weak.lock();
    return access && access->CheckAnyRight(platform::security::Credentials{who.uid, who.gid, who.groups}, kReadRights);
  };
  // Events that name users, files or hosts reach only accounts that may read the reports.
  auto mayReadReports = [weak = std::weak_ptr<AccessManager>(accessManager)](
                            const platform::security::Credentials& who) {
    const auto access = weak.lock();
    return access && access->CheckAllRights(who, AccessRights::kReadReports);
  };
  // Each account's standing for the caps: who administers the product as
  // the memory budget knows it (step 13), an operator holding a right that
  // changes or runs something, or a reader.
  auto standing = [weak = std::weak_ptr<AccessManager>(accessManager)](const platform::security::Credentials& who) {
    using Standing = ControllerManager::Standing;
    if (who.uid == 0) return Standing::kRoot;
    const auto access = weak.lock();
    if (!access) return Standing::kReader;
    if (access->Administers(who)) return Standing::kAdministrator;
    return access->CheckAnyRight(who, AccessRights::kBeyondReading) ? Standing::kOperator : Standing::kReader;
  };
  Publish(controllerManager, std::make_shared<ControllerManager>(*eventManager, mayNotify, mayReadReports,
                                                                 ControllerManager::Limits{}, standing))
      ->SubscribeToEvents();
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
  // The notifier: its engine follows the notification settings (before the
  // signals are dispatched, so that it sees every settings change).
  Notifier::Services notifierServices;
  notifierServices.readSettings = [this](Settings::NotificationSettings& out) {
    auto settings = ReadSettings<Settings::NotificationSettings>();
    if (settings) out = std::move(*settings);
    return settings.has_value();
  };
  notifierServices.postEvent = [this](Tarsk::Events::EventPtr e) { PostEvent(std::move(e)); };
  notifierServices.decrypt = [this](const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& plain) {
    const auto keys = Share(dataCryptManager);
    return keys && keys->Decrypt(data, size, plain);
  };
  notifierServices.subscribe = [this](SignalHandlerBase& handler) { commutator.Subscribe(handler); };
  notifierServices.unsubscribe = [this](SignalHandlerBase& handler) { commutator.Unsubscribe(handler); };
  auto* notify = Publish(notifier, std::make_shared<Notifier>(std::move(notifierServices)));
  notify->Start();
  notify->ApplyCurrentSettings();
  signalQueue.Start([this](const SignalPtr& signal) {
    const std::string address = SignalAddress(signal.get());
    DIRECTOR_LOG(logging::levels::detail, "HandleSignalCallback", "begin, sigptr=0x" << address);
    {
      // The handlers' file work is the driver's to know of.
      platform::fenn::CheckScope fenn;
      commutator.Dispatch(*signal, [](const Signal&) {
        DIRECTOR_LOG(logging::levels::error, "HandleSignalCallback",
                     "error occurred during signal dispatching: " << Quenta::CurrentErrorText());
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
  // The start's reads are done: each later operation opens its file itself.
  settingsManager->ReleaseStartConnections();
  productStartConnection.Release();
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
  productStartConnection.Release();  // a start that did not complete
  auto step = [](const char* name, auto&& action) {
    DIRECTOR_LOG(logging::levels::detail, "Shutdown", "shutting down " << name);
    action();
    NORVA_LOG_TEXT(GetServiceLogger(), logging::levels::notice, name << " shut down");
  };
  DIRECTOR_LOG(logging::levels::detail, "Shutdown", "unregistering in signalCommutator");
  commutator.Unsubscribe(*this);
  DIRECTOR_LOG(logging::levels::detail, "Shutdown", "unregistered in signalCommutator");
  DIRECTOR_LOG(logging::levels::detail, "Shutdown",
               "canceling "
                   << "common check"
                   << " operation");
  commonCheckTimer.Cancel();
  DIRECTOR_LOG(logging::levels::detail, "Shutdown",
               "common check"
                   << " cancelled");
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
  // The worker interface closes with it, only now: until the workers have
  // gone, the task manager's stops wait for the state changes that the
  // workers report through this interface.
  step("WP events interceptor", [&] {
    if (auto source = Withdraw(wpEventSource)) source->Stop();
    workerGate.Close();
  });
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
  step("CAVA notifier", [&] {
    if (auto cava = Withdraw(cavaNotifier)) cava->Stop();
  });
  step("event dispatcher", [&] {
    if (auto events = Withdraw(eventManager)) {
      events->PostEvent(std::make_shared<Tarsk::Events::ApplicationShutDownEvent>());
      events->Stop(kShutdownDrain);
    }
  });
  // After the event dispatcher: ApplicationShutDownEvent has reached the
  // audit report and the notifier's queue.
  step("journals manager", [&] {
    if (auto journals = Withdraw(journalsManager)) commutator.Unsubscribe(*journals);
  });
  step("notifier", [&] {
    if (auto notify = Withdraw(notifier)) notify->Stop(kShutdownDrain);
  });
  step("AV bases manager", [&] { Withdraw(avBasesManager); });
  step("system watch", [&] {
    if (auto watch = Withdraw(systemWatch)) watch->StopPolling();
  });
  step("data crypt manager", [&] {
    if (auto keys = Withdraw(dataCryptManager)) keys->Release();
  });
  DIRECTOR_LOG(logging::levels::detail, "Shutdown",
               "canceling "
                   << "signal handling"
                   << " operation");
  signalQueue.Stop();
  DIRECTOR_LOG(logging::levels::detail, "Shutdown",
               "signal handling"
                   << " cancelled");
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
  auto* server =
      Publish(workerServer, std::make_shared<WorkerConnectionServer>(*workers, *events, restoreContexts, *this));
  platform::rpc::InterfaceTable served = server->Table();
  for (std::size_t n = 0; n < served.procedures.size() && n < table.procedures.size(); ++n) {
    if (served.procedures[n]) table.procedures[n] = std::move(served.procedures[n]);
  }
  workerGate.Guard(table);
}

}  // namespace Tarsk::BL
