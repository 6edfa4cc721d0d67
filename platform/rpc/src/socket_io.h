// Socket helpers shared by the server and the client side of the run-time.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/rpc/frame.h"
#include "platform/rpc/runtime.h"

namespace platform::rpc::io {

// Writes header and body completely. timeout_ms < 0 waits as long as needed;
// otherwise a peer that does not read for that long makes the write fail.
bool SendAll(int fd, const void* head, std::size_t head_len, const void* body, std::size_t body_len,
             int timeout_ms);
bool SendFrame(int fd, FrameType type, std::uint32_t call_id, const Bytes& body, int timeout_ms);
// Blocking read of one frame; false on end of stream, error or a malformed header.
bool RecvFrame(int fd, Frame& out);
// The address of a socket name: a path, or an abstract name when it begins
// with a zero byte. False when the name is empty or too long.
bool MakeAddress(const std::string& name, sockaddr_un& addr, socklen_t& len);
// Connects to a Unix socket path or abstract name; returns the fd or -errno.
int Connect(const std::string& path);
// The peer of a connected socket as the kernel names it; false when unknown.
bool ReadPeer(int fd, PeerIdentity& peer);

}  // namespace platform::rpc::io
