/*
 * Connects the callback server, the controller and the icon. Events reach the controller and then
 * the manager on the server's dispatch thread; the controller sets the state on the manager, which
 * notifies the icon. Polling runs beside this on the controller's own thread, so the state stays
 * current even when no events arrive.
 */
#include "trayapp/tray_manager.h"

#include <exception>

#include "tarsk/blctrl/blproxy.h"
#include "tool/error.h"
#include "trayapp/logger.h"
#include "trayapp/product_data.h"

namespace Tarsk::TRAYAPP {

TrayAppManager::TrayAppManager(TrayIconView& view, TrayUi& ui, const platform::resources::StringTable& texts,
                               ProductDataSource& source, BlRpcServer::Registrar registrar, PollTiming timing)
    : ui_(ui),
      icon_(std::make_unique<CTrayIcon>(view, texts)),
      controller_(std::make_unique<ProductStateController>(source, timing.firstPoll, timing.repeatPoll)),
      server_(std::make_unique<BlRpcServer>(source, std::move(registrar))) {
  attach(*icon_);
  // The controller is attached for its subject pointer, without which its SetState would do
  // nothing.
  attach(*controller_);
}

TrayAppManager::~TrayAppManager() {
  // The order matters: the server's thread calls the controller and this object, and the
  // controller's thread sets the state here. With both gone, nothing can show the icon again after
  // Hide.
  server_.reset();
  controller_.reset();
  icon_->Hide();
}

void TrayAppManager::start() {
  // Visitors are added before the server starts, so that no early event is dispatched without
  // them.
  server_->AddVisitor(*controller_);
  server_->AddVisitor(*this);
  if (server_->Start() != 0) {
    NORVA_LOG(GetLogger_trayapp(), 100, "TrayAppManager::start", "the callback endpoint is not served: no events");
  }
  server_->init();
  icon_->Add();
  controller_->StartPolling();
}

void TrayAppManager::requestExit() {
  // Set before Quit, so code that runs once the loop has ended finds ExitRequested true.
  stop_ = true;
  ui_.Quit();
}

void TrayAppManager::Visit(Events::ProductStateEvent& event) {
  NORVA_LOG(GetLogger_trayapp(), 500, "TrayAppManager::Visit", "product state event: " << event.state);
  // States other than 2 and 4 leave the tooltip alone.
  if (event.state == 2) icon_->SetTooltipText(kTextProductName);
  if (event.state == 4) icon_->SetTooltipText(kTextNoConnection);
}

void TrayAppManager::Visit(Events::AVBasesAttachedEvent&) { icon_->FillNotificationData(); }

bool RegisterWithService(const std::wstring& endpoint) {
  BLProxyCtrlFactory& factory = BLProxyCtrlFactory::Instance();
  const std::shared_ptr<BLProxyForController> client = factory.Get();
  if (!client) {
    NORVA_LOG(GetLogger_trayapp(), 100, "BlRpcServer::init", "the main service is not reached");
    return false;
  }
  try {
    const std::uint16_t status = client->Connect(endpoint);
    if (status != 0) {
      NORVA_LOG(GetLogger_trayapp(), 100, "BlRpcServer::init", "the service refused the registration: " << status);
    }
    // A refusal returns false but keeps the client, since the service did answer; only an
    // exception goes on to the Drop below.
    return status == 0;
  } catch (const RpcError& e) {
    NORVA_LOG(GetLogger_trayapp(), 100, "BlRpcServer::init", "Rpc error occured: " << e.what());
  } catch (const std::exception& e) {
    NORVA_LOG(GetLogger_trayapp(), 100, "BlRpcServer::init", "Common error occured: " << e.what());
  }
  factory.Drop(client);
  return false;
}

}  // namespace Tarsk::TRAYAPP
