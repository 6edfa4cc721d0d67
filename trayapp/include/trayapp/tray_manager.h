// The tray's manager: owns the icon, the state controller and the callback
// server, holds the protection state (as the subject the icon and the
// controller observe) and turns the service's product-state and new-bases
// events into tooltips.
//
//   TrayAppManager manager(view, ui, texts, source, registrar);
//   manager.start();   // serves the endpoint, registers, shows the icon
//   ui.Run();          // until requestExit (the menu's Hide) or a signal
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "platform/resources/string_table.h"
#include "tarsk/events/service_events.h"
#include "trayapp/bl_rpc_server.h"
#include "trayapp/product_state.h"
#include "trayapp/product_state_controller.h"
#include "trayapp/tray_icon.h"

namespace Tarsk::TRAYAPP {

// The user-interface loop's side: Quit ends it, from any thread.
class TrayUi {
 public:
  virtual ~TrayUi() = default;
  virtual void Quit() = 0;
};

// When the state is polled: first, and after each poll.
struct PollTiming {
  std::chrono::milliseconds firstPoll{1000};
  std::chrono::milliseconds repeatPoll{5000};
};

class TrayAppManager : public ProductStateSubject,
                       public Events::EventVisitorBase,
                       public Events::EventVisitor<Events::ProductStateEvent>,
                       public Events::EventVisitor<Events::AVBasesAttachedEvent> {
 public:
  TrayAppManager(TrayIconView& view, TrayUi& ui, const platform::resources::StringTable& texts,
                 ProductDataSource& source, BlRpcServer::Registrar registrar, PollTiming timing = PollTiming());
  // Stops the callback server and the polls, then removes the icon.
  ~TrayAppManager() override;

  void start();
  void requestExit() override;
  bool ExitRequested() const { return stop_.load(); }

  void Visit(Events::ProductStateEvent& event) override;
  void Visit(Events::AVBasesAttachedEvent& event) override;

  CTrayIcon& icon() { return *icon_; }
  BlRpcServer& server() { return *server_; }

 private:
  TrayUi& ui_;
  std::atomic<bool> stop_{false};
  std::unique_ptr<CTrayIcon> icon_;
  std::unique_ptr<ProductStateController> controller_;
  std::unique_ptr<BlRpcServer> server_;
};

// Registers `endpoint` with the main service through the process's service
// client; false when the service is not there or refuses.
bool RegisterWithService(const std::wstring& endpoint);

}  // namespace Tarsk::TRAYAPP
