/*
 * Serves an RPC callback interface under an unpredictable endpoint name and turns event calls into
 * calls of the owner's handler. Start builds the method table, listens, and stores the endpoint
 * and the server in the members only after all of that worked. A peer has to connect first to get
 * a session context, since events without one are dropped. A session ends through Disconnect or
 * the rundown, and both free it and report the close. The lambdas capture this, so the object must
 * stay in place while the server runs.
 */
#include "tarsk/blctrl/callback_server.h"

#include <unistd.h>

#include <exception>
#include <utility>

#include "ipc/wp_interfaces.h"
#include "platform/identity.h"
#include "platform/rpc/endpoint_name.h"
#include "quenta/error.h"
#include "tool/system/component_logger.h"

namespace Tarsk {

namespace {

namespace rpc = platform::rpc;
using Callback = Rpc::IRpcBLControlCallback;

// The session of the service with this controller; it holds nothing but
// marks the context as one this server handed out.
struct Session {
  std::int32_t reserved = 0;
};

constexpr std::uint32_t kMaxCalls = 16;

}  // namespace

ControllerCallbackServer::ControllerCallbackServer(const wchar_t* prefix, EventHandler handler,
                                                   SessionHandler sessions)
    : prefix_(prefix ? prefix : L""),
      handler_(std::move(handler)),
      sessions_(std::move(sessions)) {}

// A std::exception from the owner's handler is logged and goes no further, so it cannot turn a
// finished connect or disconnect into a failed one.
void ControllerCallbackServer::NotifySession(bool opened) {
  if (!sessions_) return;
  try {
    sessions_(opened);
  } catch (const std::exception& e) {
    NORVA_LOG(GetLogger_blctrl(), logging::levels::error, "ControllerCallbackServer::NotifySession", e.what());
  }
}

ControllerCallbackServer::~ControllerCallbackServer() = default;

// Lets in root and the user this process runs as, and refuses a caller without an identity. With
// the process at uid 1000, uids 0 and 1000 pass and 1001 does not.
platform::Status ControllerCallbackServer::Admit(const rpc::CallAttributes& call) {
  if (!call.identity) return platform::status::kAccessDenied;
  const std::uint32_t uid = call.identity->uid;
  return uid == 0 || uid == platform::identity::ProcessUid() ? platform::status::kSuccess
                                                             : platform::status::kAccessDenied;
}

platform::Status ControllerCallbackServer::Start() {
  if (server_) return platform::status::kRpcAlreadyListening;
  rpc::Implementation<Callback> impl;
  impl.On<Callback::Connect>([this](rpc::ServerContext& context) -> std::int16_t {
        try {
          context.user = new Session;
          NotifySession(true);
          return Rpc::kStatusOk;
        } catch (const std::exception&) {
          return Rpc::kStatusFailed;
        }
      })
      .On<Callback::Disconnect>([this](const rpc::ServerContext& in, rpc::ServerContext& out) {
        rpc::ServerContext held = in;
        // The session is freed only once its context has been released, so that the rundown does
        // not delete it a second time.
        if (held.user && rpc::ReleaseContext(held) == platform::status::kSuccess) {
          delete static_cast<Session*>(in.user);
          NotifySession(false);
        }
        out = rpc::ServerContext{};
      })
      .On<Callback::HandleEvent>(
          [this](const rpc::ServerContext& context, std::int32_t type, const Rpc::RpcBlob& event) {
            if (!context.user || event.empty()) return;
            try {
              handler_(type, event);
            } catch (...) {
              NORVA_LOG(GetLogger_blctrl(), logging::levels::error, "ControllerCallbackServer::HandleEvent",
                        "event " << type << " not handled: " << Quenta::CurrentErrorText());
            }
          })
      .Rundown([this](void* user) {
        delete static_cast<Session*>(user);
        NotifySession(false);
      });

  std::wstring endpoint;
  platform::Status s = rpc::UnpredictableEndpointName(prefix_, endpoint);
  auto server = std::make_unique<rpc::Server>();
  // Each step runs only if those before it gave 0, so s keeps the first error.
  if (s == 0) s = server->UseEndpoint(endpoint, rpc::EndpointKind::kAbstract);
  if (s == 0) {
    s = server->RegisterInterface(impl.Table(), kMaxCalls,
                                  [this](const rpc::CallAttributes& call) { return Admit(call); });
  }
  if (s == 0) s = server->Listen(kMaxCalls);
  if (s != 0) {
    NORVA_LOG(GetLogger_blctrl(), logging::levels::error, "ControllerCallbackServer::Start",
              "cannot serve the callback endpoint " << prefix_ << "..., error=" << s);
    return s;
  }
  // Stored last, so a failed Start leaves server_ empty and can be tried again.
  endpoint_ = std::move(endpoint);
  server_ = std::move(server);
  return platform::status::kSuccess;
}

}  // namespace Tarsk
