// Control clients that speak for the caller of a COM call.
//
// The main service decides what a caller may do from the kernel's identity of
// the connection a call arrives on. So that a console gets exactly its own
// rights, the management service makes each console's calls on a connection
// opened under the console's identity: one thread per distinct identity
// (user, group and supplementary groups) takes that identity for good (only
// that thread, and only its effective and file-system ids and its groups:
// its real and saved ids stay root's, so no caller may signal a thread of
// the process or change its limits) and holds the control client through
// which every call made for that identity goes. Root's calls go through the
// given default client.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/rpc/runtime.h"
#include "platform/types.h"
#include "tarsk/blctrl/blproxy.h"

namespace Tarsk::BLGate {

class CallerClients {
 public:
  using Work = std::function<void(BLProxyForController& client)>;

  // At most this many identities are served at once; the one used least
  // recently goes when another comes.
  static constexpr std::size_t kMaxIdentities = 64;

  explicit CallerClients(BLProxyForController* root_client);
  ~CallerClients();
  CallerClients(const CallerClients&) = delete;
  CallerClients& operator=(const CallerClients&) = delete;

  // Runs `work` with the client of `caller` and waits for it. Status 0, or
  // kAccessDenied when no thread can take that identity. Exceptions of `work`
  // reach the caller.
  platform::Status Run(const platform::rpc::PeerIdentity& caller, const Work& work);
  // Queues `work` for the client of `caller` (not root) and returns at once:
  // it runs on that identity's thread after the calls queued before it, and
  // what it raises is dropped. kAccessDenied when no thread can take that
  // identity (`work` is then never run).
  platform::Status Post(const platform::rpc::PeerIdentity& caller, Work work);

  struct Identity {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::vector<std::uint32_t> groups;
    auto operator<=>(const Identity&) const = default;
  };
  class Thread;

 private:
  // The thread of `caller`'s identity, made when there is none; null when
  // none can take it.
  std::shared_ptr<Thread> ThreadOf(const platform::rpc::PeerIdentity& caller);

  BLProxyForController* root_client_;
  std::mutex mu_;
  std::uint64_t clock_ = 0;
  std::map<Identity, std::pair<std::shared_ptr<Thread>, std::uint64_t>> threads_;
};

}  // namespace Tarsk::BLGate
