// Socket helpers of the client side of the run-time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/rpc/frame.h"
#include "platform/rpc/runtime.h"

namespace platform::rpc::io {

// Writes header and body completely, waiting as long as the peer needs. The
// body may come in two parts, sent as one.
bool SendFrame(int fd, FrameType type, std::uint32_t call_id, const Bytes& body, const Bytes* more = nullptr);

// Reads the frames of one connection, taking in as much as has arrived with
// each receive (a whole small frame is one system call).
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}
  // The next frame; with `wait` false, only from what has already arrived.
  // False on end of stream, an error or a malformed frame.
  bool Read(Frame& out, bool wait = true);
  // True when nothing was received beyond the frames read.
  bool drained() const { return in_.pending() == 0; }

 private:
  int fd_;
  FrameAssembler in_;
};

// Connects to a Unix socket path; returns the fd or -errno.
int Connect(const std::string& path);
// The peer of a connected socket as the kernel names it; false when unknown.
bool ReadPeer(int fd, PeerIdentity& peer);

}  // namespace platform::rpc::io
