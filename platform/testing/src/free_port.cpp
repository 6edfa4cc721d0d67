/*
 * Finds a port by binding random candidates below the ephemeral range until one succeeds; the
 * trial socket closes at once, so the port is not reserved.
 */
#include "platform/testing/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <random>

#include "platform/fd.h"

namespace platform::testing {
namespace {

// The lowest ephemeral port (32768 when the kernel does not say).
int FirstEphemeralPort() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  int high = 0;
  if (range >> low >> high && low > 2048) return low;
  return 32768;
}

bool Bindable(int type, std::uint16_t port) {
  const platform::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
}

}  // namespace

std::uint16_t FreeLoopbackPort(int type) {
  const int high = FirstEphemeralPort() - 1;
  // With ephemeral ports from 32768 the draw is from 10000 to 32767; when they start at 12001 or
  // lower, it begins at 1024, the first unprivileged port.
  const int low = high > 12000 ? 10000 : 1024;
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<int> ports(low, high);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(ports(pick));
    if (Bindable(type, port)) return port;
  }
  return 0;
}

}  // namespace platform::testing
