// What a server checks of a socket before it serves it: a descriptor it is
// handed (systemd's socket activation) and the path it is to bind.
#pragma once

#include <initializer_list>
#include <string>

namespace platform::io {

// Whether `fd` is a listening stream socket of one of `domains` (AF_UNIX,
// AF_INET, AF_INET6).
bool IsListeningStreamSocket(int fd, std::initializer_list<int> domains);

enum class SocketPathState {
  kAbsent,     // nothing at the path
  kLive,       // a socket some process serves, or one the probe cannot tell
  kStale,      // a socket nobody listens on: the connection is refused
  kNotSocket,  // a file of another kind
};

// What is at `path` for a server about to bind it, found by a connection of
// `type` (SOCK_STREAM, SOCK_SEQPACKET): taken, or waiting for a place in the
// listener's backlog, it is live; refused, stale. Only a stale socket may be
// removed: anything the probe cannot tell (no right to connect, another type
// of socket) counts as live, and is kept.
SocketPathState ProbeSocketPath(const std::string& path, int type);

}  // namespace platform::io
