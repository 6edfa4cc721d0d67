// A controller of the main service for the tests, in a process of its own:
//
//   norva_controller_peer ENDPOINT TYPES [UID]
//
// Drops to user UID when given, serves IRpcBLControlCallback on the abstract
// endpoint ENDPOINT and prints "listening". Every event it is handed is
// printed as "event <type>" (a product state as "event 4097 <state>"). When
// the service tells it that it has started (product state 2), and also when
// a line "register" arrives on its input, it registers with the service and
// subscribes to TYPES (a comma-separated list), printing "registered
// <status>" (and "subscribed <status>" after a registration that succeeded).
// After a line "hold", the next "started" is answered only once a line "go"
// arrives: the service waits in its start's last step meanwhile.
#include <grp.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ipc/control_interface.h"
#include "ipc/wp_interfaces.h"
#include "platform/rpc/interface.h"
#include "platform/text.h"
#include "tarsk/events/event.h"
#include "tarsk/events/service_events.h"

namespace rpc = platform::rpc;
using Callback = Tarsk::Rpc::IRpcBLControlCallback;
using Control = Tarsk::Rpc::IRpcBLControl;

namespace {

std::mutex out_lock;
void Say(const std::string& line) {
  std::lock_guard g(out_lock);
  std::cout << line << std::endl;
}

std::wstring endpoint;
std::vector<std::int32_t> types;

// A "started" to hold until "go".
std::mutex hold_lock;
std::condition_variable hold_changed;
bool hold = false;

void WaitWhileHeld() {
  std::unique_lock g(hold_lock);
  hold_changed.wait(g, [] { return !hold; });
}

void SetHold(bool value) {
  {
    std::lock_guard g(hold_lock);
    hold = value;
  }
  hold_changed.notify_all();
}

void Register() {
  rpc::BindingHandle b = nullptr;
  if (rpc::BindingFromStringBinding(L"ncalrpc:[norva_tarsk_bl]", b) != 0) return Say("registered -2");
  rpc::BindingSetAuthInfo(b, nullptr, rpc::authn::kLevelPktPrivacy, rpc::authn::kServiceWinNt, nullptr, 0, nullptr);
  // The context lives as long as this process: the binding is kept.
  static rpc::ContextHandle context;
  try {
    const std::int16_t status = rpc::Call<Control::RegisterController>(b, endpoint, context);
    Say("registered " + std::to_string(status));
    if (status != 0) return;
    const std::int16_t subscribed =
        rpc::Call<Control::SubscribeMultipleEvents>(b, context, Tarsk::Rpc::ShortList<std::int32_t>(types));
    Say("subscribed " + std::to_string(subscribed));
  } catch (const rpc::Exception& e) {
    Say("registered rpc " + std::to_string(e.status()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: norva_controller_peer ENDPOINT TYPES [UID]\n";
    return 2;
  }
  endpoint = platform::text::FromUtf8(argv[1]);
  std::istringstream list(argv[2]);
  for (std::string item; std::getline(list, item, ',');) {
    if (!item.empty()) types.push_back(std::stoi(item));
  }
  if (argc > 3) {
    const auto uid = static_cast<uid_t>(std::stoul(argv[3]));
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
      Say("cannot become user " + std::string(argv[3]));
      return 1;
    }
  }
  rpc::Implementation<Callback> impl;
  impl.On<Callback::Connect>([](rpc::ServerContext& out) {
        out.user = &endpoint;
        return std::int16_t{0};
      })
      .On<Callback::Disconnect>([](const rpc::ServerContext& in, rpc::ServerContext& out) {
        rpc::ServerContext h = in;
        rpc::ReleaseContext(h);
        out = h;
      })
      .On<Callback::HandleEvent>([](const rpc::ServerContext&, std::int32_t type, const Tarsk::Rpc::RpcBlob& blob) {
        const auto event = Tarsk::Events::CreateEvent(type, blob.data(), blob.size());
        const auto* state = dynamic_cast<const Tarsk::Events::ProductStateEvent*>(event.get());
        Say("event " + std::to_string(type) + (state ? " " + std::to_string(state->state) : std::string()));
        if (state && state->state == 2) {
          WaitWhileHeld();
          Register();
        }
      })
      .Rundown([](void*) {});
  rpc::Server server;
  if (server.UseEndpoint(endpoint, rpc::EndpointKind::kAbstract) != 0 || server.RegisterInterface(impl.Table(), 16) != 0 ||
      server.Listen(16) != 0) {
    Say("cannot serve");
    return 1;
  }
  Say("listening");
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "register") Register();
    if (line == "hold") {
      SetHold(true);
      Say("holding");
    }
    if (line == "go") SetHold(false);
  }
  SetHold(false);
  server.StopListening();
  server.WaitForStop();
  return 0;
}
