// Controllers of one user that never answer an event, for the tests:
//
//   norva_stalled_controllers PREFIX COUNT UID TYPES [TRIES [CONNECTIONS [SECONDS [cycle]]]]
//
// Drops to user UID (its group 65534, no supplementary groups), serves
// IRpcBLControlCallback on COUNT abstract endpoints named PREFIX and a
// number, answering Connect and never HandleEvent, registers the endpoints
// with the main service over CONNECTIONS connections at once (16 unless
// told), TRIES registrations in all (each endpoint once unless told; more
// go round the endpoints again), or as many as it can until SECONDS have
// passed, and subscribes each registered one to TYPES (comma-separated).
// With "cycle", each registered one is unregistered at once and its
// endpoint registered again, round after round, and the endpoints never
// answer a Disconnect either.
// Prints "registered <kept> refused <count> codes <code>,..." (the codes of
// the refusals, each once), then holds everything until its input ends.
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/control_interface.h"
#include "ipc/wp_interfaces.h"
#include "platform/rpc/interface.h"
#include "platform/text.h"

namespace rpc = platform::rpc;
using Callback = Tarsk::Rpc::IRpcBLControlCallback;
using Control = Tarsk::Rpc::IRpcBLControl;

namespace {


std::mutex lock;
std::condition_variable quit_changed;
bool quit = false;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: norva_stalled_controllers PREFIX COUNT UID TYPES [TRIES [CONNECTIONS [SECONDS [cycle]]]]\n";
    return 2;
  }
  const std::string prefix = argv[1];
  const std::size_t count = std::stoul(argv[2]);
  const auto uid = static_cast<uid_t>(std::stoul(argv[3]));
  const std::size_t tries = argc > 5 ? std::stoul(argv[5]) : count;
  const std::size_t connections = argc > 6 ? std::stoul(argv[6]) : 16;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(argc > 7 ? std::stoul(argv[7]) : 0);
  const bool timed = argc > 7;
  const bool cycle = argc > 8 && std::string(argv[8]) == "cycle";
  std::vector<std::int32_t> types;
  std::istringstream list(argv[4]);
  for (std::string item; std::getline(list, item, ',');) {
    if (!item.empty()) types.push_back(std::stoi(item));
  }
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(uid) != 0) {
    std::cout << "cannot become user " << uid << std::endl;
    return 1;
  }

  rpc::Implementation<Callback> impl;
  impl.On<Callback::Connect>([](rpc::ServerContext& out) {
        static int cell;
        out.user = &cell;
        return std::int16_t{0};
      })
      .On<Callback::Disconnect>([cycle](const rpc::ServerContext& in, rpc::ServerContext& out) {
        if (cycle) {
          std::unique_lock g(lock);
          quit_changed.wait(g, [] { return quit; });
        }
        rpc::ServerContext h = in;
        rpc::ReleaseContext(h);
        out = h;
      })
      .On<Callback::HandleEvent>([](const rpc::ServerContext&, std::int32_t, const Tarsk::Rpc::RpcBlob&) {
        std::unique_lock g(lock);
        quit_changed.wait(g, [] { return quit; });
      })
      .Rundown([](void*) {});
  std::vector<std::wstring> endpoints;
  rpc::Server server;
  for (std::size_t i = 0; i < count; ++i) {
    endpoints.push_back(platform::text::FromUtf8(prefix + std::to_string(i)));
    if (server.UseEndpoint(endpoints.back(), rpc::EndpointKind::kAbstract) != 0) {
      std::cout << "cannot serve" << std::endl;
      return 1;
    }
  }
  // Every call it is sent may be held at once.
  const auto calls = static_cast<std::uint32_t>(4 * count + 64);
  if (server.RegisterInterface(impl.Table(), calls) != 0 || server.Listen(calls) != 0) {
    std::cout << "cannot serve" << std::endl;
    return 1;
  }

  std::mutex results_lock;
  std::size_t kept = 0, refused = 0;
  std::set<int> codes;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> next{0};
  for (std::size_t t = 0; t < connections; ++t) {
    threads.emplace_back([&] {
      rpc::BindingHandle b = nullptr;
      if (rpc::BindingFromStringBinding(L"ncalrpc:[norva_tarsk_bl]", b) != 0) return;
      rpc::BindingSetAuthInfo(b, nullptr, rpc::authn::kLevelPktPrivacy, rpc::authn::kServiceWinNt, nullptr, 0, nullptr);
      // The contexts live as long as this process: the binding is kept.
      for (;;) {
        const std::size_t i = next++;
        if (timed ? std::chrono::steady_clock::now() >= until : i >= tries) break;
        auto* context = new rpc::ContextHandle;
        int status = 0;
        try {
          status = rpc::Call<Control::RegisterController>(b, endpoints[i % endpoints.size()], *context);
          if (status == 0) {
            rpc::Call<Control::SubscribeMultipleEvents>(b, *context, Tarsk::Rpc::ShortList<std::int32_t>(types));
            if (cycle) rpc::Call<Control::UnregisterController>(b, *context, *context);
          }
        } catch (const rpc::Exception& e) {
          status = static_cast<int>(e.status());
        }
        std::lock_guard g(results_lock);
        if (status == 0) {
          ++kept;
        } else {
          ++refused;
          codes.insert(status);
          delete context;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::ostringstream said;
  said << "registered " << kept << " refused " << refused << " codes ";
  bool first = true;
  for (const int code : codes) {
    said << (first ? "" : ",") << code;
    first = false;
  }
  std::cout << said.str() << std::endl;

  for (std::string line; std::getline(std::cin, line);) {
  }
  {
    std::lock_guard g(lock);
    quit = true;
  }
  quit_changed.notify_all();
  // The service's calls still held end with the process.
  std::cout.flush();
  ::_exit(0);
}
