// Remote sessions with an object server over TCP and TLS.
//
// A console on another machine connects, completes the TLS handshake (the
// server's certificate and key are files the server is configured with; the
// client checks the certificate against its trusted file and the host name or
// address it connected to), and logs on with an account and its password,
// checked through PAM. Nothing else is accepted before the logon succeeds;
// a failed logon ends the connection. From then on the connection carries the
// same calls as a local session, made for the logged-on account: its uid,
// group and groups are the caller the objects see. Objects the console passes
// in (its event sinks) are called back over the same connection.
//
// Frames: u32 body length (little-endian), u8 type, body. Before the logon a
// frame may hold at most kMaxLogonFrame bytes; after it, kMaxFrame. A frame
// beyond the limit, of an unknown type or malformed ends the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/com.h"

namespace platform::com {

inline constexpr std::uint32_t kMaxLogonFrame = 4096;
inline constexpr std::uint32_t kMaxFrame = 16u * 1024u * 1024u;

struct RemoteSettings {
  std::string address = "0.0.0.0";                 // the local address to listen on
  std::uint16_t port = 0;                          // 0: any free port (see RemoteListener::port)
  std::string certificate_file;                    // PEM
  std::string key_file;                            // PEM
  std::chrono::milliseconds logon_timeout{10000};  // handshake and logon must be done within it
  std::uint32_t max_connections = 64;
  std::uint32_t max_calls_per_connection = 16;
};

class RemoteListener {
 public:
  RemoteListener();
  ~RemoteListener();  // Stop()
  RemoteListener(const RemoteListener&) = delete;
  RemoteListener& operator=(const RemoteListener&) = delete;

  // Serves `server`'s classes and objects to remote consoles. kInvalidParameter
  // when the certificate or key cannot be loaded; the socket's status when the
  // address cannot be bound.
  Status Start(ObjectServer& server, const RemoteSettings& settings);
  // Closes every connection (their sessions are run down) and stops.
  void Stop();
  std::uint16_t port() const;
  std::size_t connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Connects to a remote object server and logs on. `trusted_certificates` is
// a PEM file of the certificates that may sign the server's. The logon
// failure gives hr::kLogonFailure; a certificate that is not trusted or does
// not name `host` fails the handshake (hr::FromStatus(kAccessDenied)).
HResult ConnectRemote(const std::string& host, std::uint16_t port, const std::string& trusted_certificates,
                      const std::string& user, const std::string& password, std::shared_ptr<Connection>& out);

}  // namespace platform::com
