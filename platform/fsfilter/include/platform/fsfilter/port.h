// The filter's communication port: a Unix sequenced-packet socket in the
// runtime folder through which a local client (the command-line utility)
// sends requests to the running filter, one message each way.
//
// Request: a 16-byte header of little-endian 32-bit words {1, code, 0, 0},
// then the request's own fields. Reply: a little-endian 32-bit HRESULT, then
// the reply's data. The server answers registration itself (code 102, or the
// older 2: a 48-byte message whose words at offsets 16 to 32 are the client
// identifier asked for, values A, flags, C and D, then 12 zero bytes; reply
// 16 bytes, the client identifier in the word at offset 12) and hands every
// other request to its handler. The filter may also send a client a message
// of its own (a packet the client did not ask for, read with Receive); the
// client answers it with a packet whose first word is 0, which is never
// answered. Only root and the server's own user may connect. drv_port.h is
// the clients' form of this port.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/types.h"

namespace platform::fsfilter {

namespace port_request {
inline constexpr std::uint32_t kRegister = 102;
inline constexpr std::uint32_t kRegisterOld = 2;
inline constexpr std::uint32_t kReset = 80;  // forget every cached verdict
}  // namespace port_request

// A wait for a message of the filter that ended without one.
inline constexpr HResult kPortPending = static_cast<HResult>(0x8000000Au);

// The socket of the port `name` in the runtime folder ($NORVA_RPC_DIR,
// default /run/norva).
std::string PortPath(const std::string& name = "StromComm");

// A request message: the header for `code` followed by `fields`.
std::vector<std::uint8_t> PortMessage(std::uint32_t code, std::span<const std::uint8_t> fields = {});

class PortServer {
 public:
  // Answers one request (header included in `message`); the reply data goes
  // to `reply`. Runs on the port's thread.
  using Handler =
      std::function<HResult(std::uint32_t code, std::span<const std::uint8_t> message, std::vector<std::uint8_t>& reply)>;

  // Serves at `path` (a stale socket there is replaced); throws FilterError.
  static std::unique_ptr<PortServer> Serve(const std::string& path, Handler handler);
  // Stops serving and removes the socket.
  ~PortServer();
  PortServer(const PortServer&) = delete;
  PortServer& operator=(const PortServer&) = delete;

 private:
  struct Impl;
  explicit PortServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What a client registers with: the identifier it asks for (0: the server
// assigns one) and four values whose meaning is the filter's.
struct PortRegistration {
  std::uint32_t client_id = 0;
  std::uint32_t value_a = 0;
  std::uint32_t flags = 0;
  std::uint32_t value_c = 0;
  std::uint32_t value_d = 0;
};

class PortClient {
 public:
  // Connects and registers (code 102, then 2 when refused). S_OK, or the
  // HRESULT of the failure (0x80070002 when no filter serves the port;
  // E_UNEXPECTED when the registration's reply is not 16 bytes).
  static HResult Connect(const std::string& path, std::unique_ptr<PortClient>& out,
                         const PortRegistration& registration = {});
  ~PortClient();
  PortClient(const PortClient&) = delete;
  PortClient& operator=(const PortClient&) = delete;

  // Sends one request and waits for its reply; the server's HRESULT, or the
  // failure of the exchange.
  HResult Send(std::span<const std::uint8_t> message, std::vector<std::uint8_t>* reply = nullptr);
  // Waits up to `timeout_ms` (-1: without limit) for a message of the
  // filter and puts its first `capacity` bytes at `buffer`, their count in
  // *received: S_OK, kPortPending when the time passed, or the failure.
  HResult Receive(std::uint8_t* buffer, std::size_t capacity, std::size_t* received, int timeout_ms);
  // Answers a message of the filter (`reply` starts with the word 0).
  HResult Reply(std::span<const std::uint8_t> reply);
  std::uint32_t client_id() const { return client_id_; }

 private:
  explicit PortClient(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  std::uint32_t client_id_ = 0;
};

}  // namespace platform::fsfilter
