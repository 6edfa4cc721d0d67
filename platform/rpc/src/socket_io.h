// Socket helpers shared by the server and the client side of the run-time.
#pragma once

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
// Connects to a Unix socket path; returns the fd or -errno.
int Connect(const std::string& path);
// The peer of a connected socket as the kernel names it; false when unknown.
bool ReadPeer(int fd, PeerIdentity& peer);

}  // namespace platform::rpc::io
