#include "tarsk/bl/director_service.h"

#include "tarsk/bl/control_server.h"
#include "tarsk/bl/controller_manager.h"
#include "tarsk/bl/director.h"
#include "tarsk/bl/event_manager.h"
#include "tarsk/bl/host_blocker.h"
#include "tarsk/bl/journals_manager.h"

namespace Tarsk::BL {

namespace {

// The managers of the control interface's procedures, as the director holds
// them.
ControlManagers DirectorManagers() {
  ControlManagers managers;
  managers.access = [] { return Director::Instance().ShareAccessManager(); };
  managers.controllers = [] { return Director::Instance().ShareControllerManager(); };
  managers.settings = [] { return Director::Instance().ShareSettingsManager(); };
  managers.tasks = [] { return Director::Instance().ShareTaskManager(); };
  managers.reports = []() -> Rpt::ReportManagerPtr {
    const auto journals = Director::Instance().ShareJournalsManager();
    return journals ? journals->GetReportManager() : nullptr;
  };
  managers.hostBlocker = [] { return Director::Instance().ShareHostBlocker(); };
  managers.postEvent = [](Events::EventPtr event) {
    if (const auto events = Director::Instance().ShareEventManager()) events->PostEvent(std::move(event));
  };
  managers.keys = [] { return Director::Instance().ShareDataCryptManager(); };
  managers.serviceState = [] { return static_cast<std::int32_t>(BLService::Instance().GetState()); };
  return managers;
}

}  // namespace

void DirectorService::Init() { Director::Instance().Init(); }

void DirectorService::NotifyControllers(std::int32_t state) {
  if (auto controllers = Director::Instance().ShareControllerManager()) {
    controllers->FindAndNotifyAvailableControllers(state);
  }
}

void DirectorService::NotifyWorkers(std::int32_t state) { Director::Instance().NotifyWorkers(state); }

void DirectorService::InitComplete() { Director::Instance().InitComplete(); }

void DirectorService::Shutdown() { Director::Instance().Shutdown(); }

void DirectorService::ServeWorkerInterface(platform::rpc::InterfaceTable& table) { Director::Instance().ServeWorkerInterface(table); }

void DirectorService::ServeControlInterface(platform::rpc::InterfaceTable& table) {
  Tarsk::BL::ServeControlInterface(table, DirectorManagers());
}

}  // namespace Tarsk::BL
