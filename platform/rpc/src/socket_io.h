// Socket helpers of the run-time: client frames, connecting, socket names and
// the peer of a connection.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <optional>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/rpc/frame.h"
#include "platform/rpc/runtime.h"

namespace platform::rpc::io {

// Writes header and body completely, waiting as long as the peer needs. The
// body may come in two parts, sent as one. A `descriptor` >= 0 goes with the
// first bytes of the header (SCM_RIGHTS).
bool SendFrame(int fd, FrameType type, std::uint32_t call_id, const Bytes& body, const Bytes* more = nullptr,
               int descriptor = -1);

// Reads the frames of one connection, taking in as much as has arrived with
// each receive (a whole small frame is one system call).
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}
  // The next frame; with `wait` false, only from what has already arrived.
  // False on end of stream, an error or a malformed frame; after the
  // deadline, when one is set, false with errno ETIMEDOUT.
  bool Read(Frame& out, bool wait = true);
  void SetDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
  // True when nothing was received beyond the frames read.
  bool drained() const { return in_.pending() == 0; }

 private:
  int fd_;
  FrameAssembler in_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// The address of a socket name: a path, or an abstract name when it begins
// with a zero byte. False when the name is empty or too long.
bool MakeAddress(const std::string& name, sockaddr_un& addr, socklen_t& len);
// Connects to a Unix socket path or abstract name; returns the fd or -errno.
// A server that does not take the connection within `timeout_ms` (0: at
// once; below 0: kConnectBoundMs, so that no connect waits without end)
// gives -ETIMEDOUT, and sends on the socket wait as long at most until the
// caller sets a time-out of its own (a call sets the one of its bound, or
// none).
int Connect(const std::string& path, int timeout_ms);
// The peer of a connected socket as the kernel names it; false when unknown.
bool ReadPeer(int fd, PeerIdentity& peer);

}  // namespace platform::rpc::io
