#include "callback_endpoints.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "platform/fd.h"
#include "platform/rpc/runtime.h"

namespace Tarsk::BL {

namespace {

// A socket's state while it listens (TCP_LISTEN, which unix sockets share).
constexpr unsigned kListening = 10;

// The listening abstract unix sockets by their address ("\0" and the name),
// each with the user that created it. False when the kernel cannot tell
// (no socket diagnostics, or a kernel that does not report owners).
bool ListeningSocketOwners(std::unordered_map<std::string, std::uint32_t>& owners) {
  const platform::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return false;
  struct {
    nlmsghdr header;
    unix_diag_req body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.body.sdiag_family = AF_UNIX;
  request.body.udiag_states = 1u << kListening;
  request.body.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof request)) {
    return false;
  }
  // The answer: messages of one unix_diag_msg each, followed by its
  // attributes (the name, the owner), until NLMSG_DONE.
  std::vector<std::uint64_t> buffer(8192);  // 64 KiB, aligned for the headers
  for (;;) {
    const ssize_t got = ::recv(fd.get(), buffer.data(), buffer.size() * sizeof buffer[0], 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) continue;
      auto* message = static_cast<unix_diag_msg*>(NLMSG_DATA(h));
      int attributes = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *message));
      std::string name;
      bool owned = false;
      std::uint32_t owner = 0;
      for (auto* a = reinterpret_cast<rtattr*>(message + 1); RTA_OK(a, attributes); a = RTA_NEXT(a, attributes)) {
        if (a->rta_type == UNIX_DIAG_NAME) {
          name.assign(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a));
        } else if (a->rta_type == UNIX_DIAG_UID && RTA_PAYLOAD(a) >= sizeof owner) {
          std::memcpy(&owner, RTA_DATA(a), sizeof owner);
          owned = true;
        }
      }
      if (!owned) return false;
      if (!name.empty() && name[0] == '\0') owners.emplace(std::move(name), owner);
    }
  }
}

}  // namespace

std::vector<CallbackEndpoint> FindCallbackEndpoints(const std::vector<const wchar_t*>& prefixes) {
  std::vector<std::wstring> names;
  for (const wchar_t* prefix : prefixes) {
    std::vector<std::wstring> found;
    if (platform::rpc::ListEndpoints(prefix, found) == platform::status::kSuccess) {
      names.insert(names.end(), found.begin(), found.end());
    }
  }
  std::unordered_map<std::string, std::uint32_t> owners;
  const bool known = ListeningSocketOwners(owners);
  std::vector<CallbackEndpoint> endpoints;
  for (std::wstring& name : names) {
    std::string path;
    if (platform::rpc::EndpointPath(name, path) != platform::status::kSuccess) continue;
    // As a call finds its server: the socket file first, then the abstract
    // endpoint of the name.
    struct stat file {};
    if (::lstat(path.c_str(), &file) == 0 && S_ISSOCK(file.st_mode)) {
      endpoints.push_back({std::move(name), file.st_uid});
    } else if (!known) {
      endpoints.push_back({std::move(name), kUnknownOwner});
    } else if (const auto owner = owners.find(std::string(1, '\0') + path); owner != owners.end()) {
      endpoints.push_back({std::move(name), owner->second});
    }
  }
  return endpoints;
}

}  // namespace Tarsk::BL
