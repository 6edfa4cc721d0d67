// Test support: a remote console's TLS connection that writes whatever
// frames and bytes a test gives it, as a hostile peer can.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/com.h"

namespace platform::com::testing {

// A TLS connection to a remote listener on 127.0.0.1 (from an IPv6 source,
// on ::1) that writes whatever bytes a test gives it.
class RawTls {
 public:
  // `receive_buffer`: the socket's receive buffer, small for a peer that
  // means to stop reading; `source`: the loopback address it comes from.
  // `before_handshake`, when given, runs between the connection and the
  // handshake: a client slow to say its first word.
  RawTls(std::uint16_t port, const std::string& ca, int receive_buffer = 0, const char* source = "127.0.0.1",
         const std::function<void()>& before_handshake = {});
  ~RawTls();
  RawTls(const RawTls&) = delete;
  RawTls& operator=(const RawTls&) = delete;

  bool ok() const { return connected_; }
  // Writes a frame of `type` with `body`, its header claiming `claimed`
  // bytes (the body's size unless given).
  void Frame(std::uint8_t type, const std::vector<std::uint8_t>& body, std::uint32_t claimed = 0xFFFFFFFFu);
  // Writes `bytes` at once; false when the peer took nothing for a second
  // or the connection ended.
  bool WriteWithin1s(const std::vector<std::uint8_t>& bytes);
  // Whether the server closed the connection (no frame, end of stream)
  // within the receive time-out (60 s); a time-out is no close.
  bool ClosedByServer();
  // The next whole frame's type and body; type 0 when the connection ended.
  std::pair<std::uint8_t, std::vector<std::uint8_t>> ReadFrame();
  // The same, waiting `timeout_ms` at most: type 0 when none came by then.
  std::pair<std::uint8_t, std::vector<std::uint8_t>> ReadFrameWithin(int timeout_ms);
  std::vector<std::uint8_t> ReadSome();
  // Ends the socket for both directions: a read waiting in another thread
  // returns.
  void Shutdown();
  // Ends the socket for sending: the server sees the client hang up, and
  // what it still sends is read.
  void HangUp();

 private:
  std::size_t FrameLength() const;
  std::vector<std::uint8_t> in_;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
};

// The body of a logon frame (type 1).
std::vector<std::uint8_t> LogonBody(const std::string& user, const std::string& password);

// The HRESULT of a response frame (type 4); E_UNEXPECTED for anything else.
HResult ResponseResult(const std::pair<std::uint8_t, std::vector<std::uint8_t>>& frame);

}  // namespace platform::com::testing
