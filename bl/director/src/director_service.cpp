/*
 * Connects the service's outside calls to the single Director instance. Start, completion,
 * shutdown, state notifications and the worker interface are passed straight on, while the control
 * interface gets a table of callables built for it here. Those callables look up their manager on
 * every call and don't keep it, so a request sees the manager that the director holds at that
 * moment, or none. The serviceState_ callable goes both to Init and to the control interface, so
 * the two report from the same source.
 */
#include "tarsk/bl/director_service.h"

#include "tarsk/bl/control_server.h"
#include "tarsk/bl/controller_manager.h"
#include "tarsk/bl/director.h"
#include "tarsk/bl/event_manager.h"
#include "tarsk/bl/host_blocker.h"
#include "tarsk/bl/journals_manager.h"
#include "tarsk/qb/qbstorage.h"

namespace Tarsk::BL {

namespace {

// The managers of the control interface's procedures, as the director holds
// them.
ControlManagers DirectorManagers(std::function<std::int32_t()> serviceState) {
  ControlManagers managers;
  managers.access = [] { return Director::Instance().ShareAccessManager(); };
  managers.controllers = [] { return Director::Instance().ShareControllerManager(); };
  managers.settings = [] { return Director::Instance().ShareSettingsManager(); };
  managers.tasks = [] { return Director::Instance().ShareTaskManager(); };
  // Reports have no manager of their own in the director: they are reached through the journals
  // manager, and the answer is null while there is none.
  managers.reports = []() -> Rpt::ReportManagerPtr {
    const auto journals = Director::Instance().ShareJournalsManager();
    return journals ? journals->GetReportManager() : nullptr;
  };
  managers.hostBlocker = [] { return Director::Instance().ShareHostBlocker(); };
  managers.postEvent = [](Events::EventPtr event) {
    // Without an event manager the event is dropped silently.
    if (const auto events = Director::Instance().ShareEventManager()) events->PostEvent(std::move(event));
  };
  managers.keys = [] { return Director::Instance().ShareDataCryptManager(); };
  managers.store = [](std::int32_t kind) {
    // Kind 1 selects the quarantine; any other value selects the backup storage.
    return kind == 1 ? Director::Instance().ShareQuarantineStorage() : Director::Instance().ShareBackupStorage();
  };
  managers.storeEvents = [] { return Director::Instance().GetQBEventSink(); };
  managers.productIdentity = [](std::wstring& name, std::wstring& version, std::int64_t& basesDate) {
    Director::Instance().GetProductIdentity(name, version, basesDate);
  };
  managers.productInfo = [](ProductInfo& info) { Director::Instance().GetProductInfo(info); };
  managers.aggregatedStatus = [](ProductAggregatedStatus& status) {
    Director::Instance().GetProductAggregatedStatus(status);
  };
  managers.appStatistics = [] { return Director::Instance().GetAppStatistics(); };
  // An empty std::function tests false, and calling one would throw, so the director's own state
  // stands in for it.
  managers.serviceState = serviceState ? std::move(serviceState) : [] { return Director::Instance().GetServiceState(); };
  return managers;
}

}  // namespace

void DirectorService::Init() { Director::Instance().Init(serviceState_); }

void DirectorService::NotifyControllers(std::int32_t state) {
  // The shared pointer keeps the manager alive until the notification has returned.
  if (auto controllers = Director::Instance().ShareControllerManager()) {
    controllers->FindAndNotifyAvailableControllers(state);
  }
}

void DirectorService::NotifyWorkers(std::int32_t state) { Director::Instance().NotifyWorkers(state); }

void DirectorService::InitComplete() { Director::Instance().InitComplete(); }

void DirectorService::Shutdown() { Director::Instance().Shutdown(); }

void DirectorService::ServeWorkerInterface(platform::rpc::InterfaceTable& table) { Director::Instance().ServeWorkerInterface(table); }

void DirectorService::ServeControlInterface(platform::rpc::InterfaceTable& table) {
  Tarsk::BL::ServeControlInterface(table, DirectorManagers(serviceState_));
}

}  // namespace Tarsk::BL
