// What stands in for the endpoint map: the endpoints that processes serve now,
// found where the run-time puts them (platform/rpc/runtime.h).

#include <dirent.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/fd.h"
#include "platform/rpc/runtime.h"
#include "platform/text.h"

namespace platform::rpc {

namespace {

// A socket's state while it listens (TCP_LISTEN, which unix sockets share).
constexpr unsigned kListening = 10;

// A listening socket in /proc/net/unix has this flag (__SO_ACCEPTCON).
constexpr unsigned long kAcceptConnections = 0x10000;

// Adds `name` when it is an endpoint name beginning with `prefix` whose
// socket is where a call looks for it: the run-time folder (`abstract`
// false) or its abstract address.
void Take(const std::string& name, const std::string& prefix, bool abstract, std::set<std::string>& names) {
  if (name.rfind(prefix, 0) != 0) return;
  std::wstring wide;
  try {
    wide = text::FromUtf8(name);
  } catch (const text::ConversionError&) {
    return;
  }
  std::string where;
  if ((abstract ? AbstractAddress(wide, where) : EndpointPath(wide, where)) == status::kSuccess) names.insert(name);
}

}  // namespace

Status ListEndpoints(std::wstring_view prefix, std::vector<std::wstring>& out) {
  std::string narrow;
  try {
    narrow = text::ToUtf8(prefix);
  } catch (const text::ConversionError&) {
    return status::kInvalidParameter;
  }
  const std::string folder = RuntimeDirectory() + "/";
  std::set<std::string> names;

  // Socket files in the run-time folder.
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      struct stat st {};
      if (::lstat((folder + name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) Take(name, narrow, false, names);
    }
    ::closedir(dir);
  }

  // Listening abstract sockets: the kernel shows their leading zero byte as '@'.
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the header
  const std::string abstract = "@" + AbstractAddressStart().substr(1);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state, inode, path;
    if (!(fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> path)) continue;
    unsigned long bits = 0;
    try {
      bits = std::stoul(flags, nullptr, 16);
    } catch (const std::exception&) {
      continue;
    }
    if (!(bits & kAcceptConnections) || path.rfind(abstract, 0) != 0) continue;
    Take(path.substr(abstract.size()), narrow, true, names);
  }

  out.clear();
  for (const std::string& name : names) out.push_back(text::FromUtf8(name));
  return status::kSuccess;
}

bool ListeningSocketOwners(const std::string& start, std::unordered_map<std::string, std::uint32_t>& owners,
                           std::string& why) {
  auto refused = [&why](const char* what, int error) {
    why = std::string(what) + ": " + std::strerror(error);
    return false;
  };
  const UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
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
    // NLMSG_OK, written out: the macro compares the unsigned length with a
    // signed one, and `left` stays signed so a last message's alignment
    // padding past the end ends the walk rather than wrapping.
    const auto fits = [](const nlmsghdr* h, int n) {
      return n >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
             h->nlmsg_len <= static_cast<unsigned>(n);
    };
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); fits(h, left); h = NLMSG_NEXT(h, left)) {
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


}  // namespace platform::rpc
