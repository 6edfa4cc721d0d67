#pragma once

#include <cstdint>

namespace platform::testing {

// A port of 127.0.0.1 that nothing holds now, for a server a test starts.
// Chosen at random below the kernel's range of ephemeral ports, where the
// outgoing connections of the other processes on the machine never take it
// between this call and the server's bind; `type` is SOCK_STREAM or
// SOCK_DGRAM. 0 when no port could be found.
std::uint16_t FreeLoopbackPort(int type);

}  // namespace platform::testing
