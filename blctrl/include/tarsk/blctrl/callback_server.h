// The callback endpoint of a controller: serves IRpcBLControlCallback 8.0
// (ipc/wp_interfaces.h), through which the main service opens a session with
// the controller that registered with BLProxyForController::Connect, hands it
// the events it subscribed to and closes the session.
//
//   Tarsk::ControllerCallbackServer callbacks(Tarsk::Rpc::kShellCallbackPrefix,
//       [](std::int32_t type, const std::vector<std::uint8_t>& event) { ... });
//   if (callbacks.Start() == 0) proxy.Connect(callbacks.Endpoint());
//
// The endpoint is served in the abstract socket namespace (a client that is
// an ordinary user cannot create files in the run-time folder), where any
// account may bind any name first: its name is the prefix, the process id
// and a random part nobody can tell in advance
// (platform::rpc::UnpredictableEndpointName), so no other account can hold
// it before the controller does; a process serves one endpoint of a prefix at
// a time. A controller whose Start fails has no endpoint and registers
// nothing. The service reaches the endpoint only through a binding that
// names the uid of the client that registered it. Since any local process
// may connect to an abstract socket, only callers the kernel names as root
// (the main service's account) or as the controller's own account are
// served. Who holds the name of the control endpoint "norva_tarsk_bl" counts
// for nothing: while the service is stopped anyone may hold its abstract name.
//
// Events are handed to the handler on the run-time's threads, several at once
// when the service sends them so; a handler that throws loses only its event.
// A session handler, when given, learns of each session the service opens
// (true) and of each one that ends, closed or run down (false).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/rpc/runtime.h"
#include "platform/types.h"

namespace Tarsk {

class ControllerCallbackServer {
 public:
  using EventHandler = std::function<void(std::int32_t type, const std::vector<std::uint8_t>& event)>;
  using SessionHandler = std::function<void(bool opened)>;

  ControllerCallbackServer(const wchar_t* prefix, EventHandler handler, SessionHandler sessions = {});
  // Stops serving; returns when no call runs any more.
  ~ControllerCallbackServer();
  ControllerCallbackServer(const ControllerCallbackServer&) = delete;
  ControllerCallbackServer& operator=(const ControllerCallbackServer&) = delete;

  // Starts serving the endpoint; the run-time's status (logged).
  platform::Status Start();
  // The name served; empty until Start has succeeded.
  const std::wstring& Endpoint() const { return endpoint_; }

 private:
  platform::Status Admit(const platform::rpc::CallAttributes& call);
  void NotifySession(bool opened);

  std::wstring prefix_;
  std::wstring endpoint_;
  EventHandler handler_;
  SessionHandler sessions_;
  std::unique_ptr<platform::rpc::Server> server_;
};

}  // namespace Tarsk
