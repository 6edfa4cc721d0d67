// Test support: connections to a remote listener that take its waiting
// places and make no progress, as a hostile peer holds them.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace platform::com::testing {

// Connections from `source` that hold a waiting place and make no progress,
// each made again as soon as the listener closes it (or refuses it), one
// thread per connection, until the flood is destroyed. A silent one sends
// nothing; a stalled one sends its ClientHello and then nothing more,
// leaving the handshake in its middle; a handshaken one does its whole
// handshake and then sends nothing (no logon); a trickled one sends the start of a
// ClientHello a byte at a time, never enough for the handshake to go on. A
// refused one does its whole handshake at once and logs on with a wrong
// password for `account` (by default one that does not exist), then waits
// for the answer.
// With `addresses` above 1, each connection comes from the next of that
// many addresses from `source` on, as a network prefix lets an attacker.
class Flood {
 public:
  enum Kind { kSilent, kStalled, kHandshaken, kTrickled, kRefused };
  Flood(std::uint16_t port, const std::string& source, const std::vector<Kind>& kinds, std::uint32_t addresses = 1,
        const std::string& account = "norva-no-such-account");
  ~Flood();
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  int connections() const { return connections_.load(); }
  // Its connections the listener closed or refused.
  int closed() const { return closed_.load(); }
  // Its stalled connections that the server answered, and that so wait on
  // their client.
  int answered() const { return answered_.load(); }
  // Its logons the listener refused (answered with a logon failure, or as
  // too busy to check them).
  int refused() const { return refused_.load(); }

 private:
  const std::uint32_t addresses_;
  std::uint32_t first_ = 0;
  std::atomic<std::uint32_t> next_{0};
  SSL_CTX* const ctx_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> closed_{0};
  std::atomic<int> answered_{0};
  std::atomic<int> refused_{0};
  std::vector<std::thread> threads_;
};

}  // namespace platform::com::testing
