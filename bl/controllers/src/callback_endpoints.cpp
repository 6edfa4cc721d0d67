#include "callback_endpoints.h"

#include <dirent.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/fd.h"
#include "platform/rpc/runtime.h"
#include "platform/text.h"

namespace Tarsk::BL {

namespace {

// A socket's state while it listens (TCP_LISTEN, which unix sockets share).
constexpr unsigned kListening = 10;

// The listening unix sockets whose address begins with `start` (for an
// abstract one, "\0" and the name), each with the user that created it.
// False, with the reason in `why`, when the kernel cannot tell (no socket
// diagnostics, or a kernel that does not report owners).
bool ListeningSocketOwners(const std::string& start, std::unordered_map<std::string, std::uint32_t>& owners,
                           std::string& why) {
  auto refused = [&why](const char* what, int error) {
    why = std::string(what) + ": " + std::strerror(error);
    return false;
  };
  const platform::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return refused("socket", errno);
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
    return refused("sendto", errno);
  }
  // The answer: messages of one unix_diag_msg each, followed by its
  // attributes (the name, the owner), until NLMSG_DONE.
  std::vector<std::uint64_t> buffer(8192);  // 64 KiB, aligned for the headers
  for (;;) {
    const ssize_t got = ::recv(fd.get(), buffer.data(), buffer.size() * sizeof buffer[0], 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return refused("recv", got < 0 ? errno : ENODATA);
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return refused("sock_diag", h->nlmsg_len >= NLMSG_LENGTH(sizeof *error) ? -error->error : EPROTO);
      }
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
      if (!owned) {
        why = "the kernel does not report the sockets' owners";
        return false;
      }
      if (name.rfind(start, 0) == 0) owners.emplace(std::move(name), owner);
    }
  }
}

}  // namespace

std::vector<CallbackEndpoint> FindCallbackEndpoints(const std::vector<const wchar_t*>& prefixes,
                                                    std::string* ownersUnknown) {
  const std::string folder = platform::rpc::RuntimeDirectory() + "/";
  // The index of the prefix `name` begins with, and the name, when it is
  // an endpoint name (whose socket is then where a call looks for it: the
  // run-time folder, or the abstract address of that path); none when not.
  std::vector<std::string> narrow;
  for (const wchar_t* prefix : prefixes) narrow.push_back(platform::text::ToUtf8(prefix));
  using Key = std::pair<std::size_t, std::wstring>;
  auto endpoint = [&](const std::string& name) -> std::optional<Key> {
    for (std::size_t i = 0; i < narrow.size(); ++i) {
      if (name.rfind(narrow[i], 0) != 0) continue;
      std::wstring wide;
      try {
        wide = platform::text::FromUtf8(name);
      } catch (const platform::text::ConversionError&) {
        return std::nullopt;
      }
      std::string path;
      if (platform::rpc::EndpointPath(wide, path) != platform::status::kSuccess) return std::nullopt;
      return Key{i, std::move(wide)};
    }
    return std::nullopt;
  };
  // By prefix, then name; a name once, its socket file first as a call
  // finds its server.
  std::map<Key, std::uint32_t> found;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      struct stat file {};
      if (auto key = endpoint(name); key && ::lstat((folder + name).c_str(), &file) == 0 && S_ISSOCK(file.st_mode)) {
        found.emplace(std::move(*key), file.st_uid);
      }
    }
    ::closedir(dir);
  }
  // The abstract endpoints, with their owners: from the kernel's socket
  // diagnostics in one request, which picks out the listening sockets
  // (/proc/net/unix also lists every connection, pending ones too); else
  // as the run-time lists them, without owners.
  std::unordered_map<std::string, std::uint32_t> sockets;
  const std::string abstract = std::string(1, '\0') + folder;
  std::string why;
  if (ListeningSocketOwners(abstract, sockets, why)) {
    for (const auto& [address, owner] : sockets) {
      if (auto key = endpoint(address.substr(abstract.size()))) found.emplace(std::move(*key), owner);
    }
  } else {
    if (ownersUnknown) *ownersUnknown = why;
    for (const wchar_t* prefix : prefixes) {
      std::vector<std::wstring> names;
      if (platform::rpc::ListEndpoints(prefix, names) != platform::status::kSuccess) continue;
      for (const std::wstring& name : names) {
        if (auto key = endpoint(platform::text::ToUtf8(name))) found.emplace(std::move(*key), kUnknownOwner);
      }
    }
  }
  std::vector<CallbackEndpoint> endpoints;
  endpoints.reserve(found.size());
  for (auto& [key, owner] : found) endpoints.push_back({key.second, owner});
  return endpoints;
}

}  // namespace Tarsk::BL
