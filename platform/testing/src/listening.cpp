/*
 * Checks for a listening server by making one connection, closed on return.
 */
#include "platform/testing/listening.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "platform/fd.h"

namespace platform::testing {

bool AcceptsConnections(const std::string& path) {
  sockaddr_un addr{};
  // The path needs room for its ending zero, so on Linux 107 bytes is the longest.
  if (path.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

}  // namespace platform::testing
