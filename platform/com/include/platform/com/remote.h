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
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/com.h"

namespace platform::com {

inline constexpr std::uint32_t kMaxLogonFrame = 4096;
inline constexpr std::uint32_t kMaxFrame = 16u * 1024u * 1024u;

struct RemoteSettings {
  std::string address = "0.0.0.0";  // the local address to listen on
  std::uint16_t port = 0;           // 0: any free port (see RemoteListener::port)
  std::string certificate_file;     // PEM
  std::string key_file;             // PEM
  // The TLS handshake and the logon must be done within it, from the
  // connection's first moment.
  std::chrono::milliseconds logon_timeout{10000};
  // Logged-on sessions at once; the last reserved_for_administrators of them
  // only administrators (root, and whom is_administrator names) take, and no
  // other account holds more than max_sessions_per_account. A logon beyond
  // them fails with HRESULT_FROM_WIN32(RPC_S_SERVER_TOO_BUSY).
  std::uint32_t max_connections = 64;
  std::uint32_t reserved_for_administrators = 8;
  std::uint32_t max_sessions_per_account = 8;
  std::function<bool(const rpc::PeerIdentity&)> is_administrator;
  // Connections still in the handshake or the logon ("waiting"), counted
  // apart from the sessions. A new connection waits for a place, with no
  // thread and nothing read, until it has sent its first bytes; up to
  // max_queued wait so. A source address holds at most
  // max_pending_per_source places, waiting connections, logons under check
  // and refusals waiting for their time together. One that has sent nothing
  // within first_byte_timeout is closed.
  //
  // A connection in a place makes progress while the time the server has
  // spent waiting on its peer (to send, or to take what it was sent), in
  // all since it got the place, stays under progress_time: a client that
  // answers at once, not one that trickles. A waiting connection that has
  // spoken takes a free place, or when all max_pending are taken, the place
  // of one that no longer makes progress (of a stalling source first, then
  // the one that has kept the server waiting longest); while every place
  // makes progress it waits, in its turn, for logon_timeout at most. A
  // source whose connection made no progress (sent nothing in time, or
  // missed the logon deadline) is remembered as stalling for
  // stalled_source_time: its connections hold at most three quarters of the
  // places and take no place that is not free. Giving a place up to another
  // is not stalling. When max_queued wait, a newcomer takes the turn of a
  // stalling source's waiting connection, else of the one silent longest;
  // with none of those, or from a stalling source, it is closed at once.
  std::uint32_t max_pending = 64;
  std::uint32_t max_pending_per_source = 4;
  std::chrono::milliseconds first_byte_timeout{3000};
  std::chrono::milliseconds progress_time{1000};
  std::uint32_t max_queued = 256;
  std::chrono::milliseconds stalled_source_time{600000};
  // Every limit of a source address counts an IPv6 source by its /64 (an
  // IPv4 address, and an IPv4-mapped IPv6 one, by itself).
  //
  // A connection whose logon has come has left its place: the server's own
  // work on it (PAM's check, the wait of a refusal) holds none. At most
  // max_checks PAM checks run at once (each may take the memory of PAM's
  // hash), the last reserved_checks of them only for known sources: those
  // that logged on successfully within known_source_time (kMaxKnownSources
  // are remembered at most; beyond them the one whose time ends first is
  // forgotten). A known source's logon is checked first; the others wait
  // for their turn with a thread and no place. While max_pending logons of
  // sources not known are checked or wait for it, no connection of theirs
  // takes a place; a known source's connection takes one, before the turns
  // of the others, while fewer than max_pending / 4 logons of known sources
  // are: of max_pending / 4 places of their own, or of the others' free
  // ones, and none gives its place up to a newcomer. A logon of a source not known, naming an account of which
  // max_checks_per_account logons of such sources are checked, wait for it
  // or wait for their refusal's answer, is answered at once, unchecked,
  // with HRESULT_FROM_WIN32(RPC_S_SERVER_TOO_BUSY).
  //
  // Failed logons are counted per source address and per account (a count
  // starts again after failure_window without a failure). The answer to a
  // failure waits what PAM asks for (pam_unix: about 2 s) and then
  // logon_delay_step for each failure counted (of its source or of its
  // account, whichever is more), at most four steps. It waits with no
  // thread, counted among its source's max_pending_per_source connections;
  // at most max_delayed_refusals wait at once, and beyond them the one due
  // first is answered at once. After max_failed_logons from one source,
  // logons from it are refused for refusal_time, unchecked and at once,
  // with hr::kLogonFailure. The failures of an
  // account only slow its answers down: they never refuse its logons from
  // another source. A logon that succeeds takes its account's failures
  // from its source out of both counts, and only them: the source's
  // failures for other accounts (and a refusal) stand.
  std::uint32_t max_failed_logons = 5;
  std::chrono::milliseconds logon_delay_step{1000};
  std::chrono::milliseconds refusal_time{60000};
  std::chrono::milliseconds failure_window{900000};
  std::uint32_t max_delayed_refusals = 512;
  std::uint32_t max_checks = 8;
  std::uint32_t reserved_checks = 2;
  std::uint32_t max_checks_per_account = 8;
  std::chrono::milliseconds known_source_time{30LL * 24 * 3600 * 1000};
  static constexpr std::size_t kMaxKnownSources = 4096;
  // Told of logons: the peer's address, the account it named (never the
  // password), whether it succeeded and how many logons the report stands
  // for. A success is told at once (count 1), and so is the first failure of
  // a source and account; their later failures, refused ones too, are told
  // together, with their count, once failure_report_interval has passed.
  std::function<void(const std::string& source, const std::string& account, bool success, std::uint32_t count)>
      on_logon;
  std::chrono::milliseconds failure_report_interval{60000};
  // A logged-on session's frame must arrive whole within this time of its
  // first byte (the time the server gives a peer to take one of its own);
  // a session whose frame has not is closed, and what its request held of
  // the memory calls may hold comes back.
  std::chrono::milliseconds frame_timeout{30000};
  // A session that holds no object and runs no call is closed after this.
  std::chrono::milliseconds idle_timeout{300000};
  std::uint32_t max_calls_per_connection = 16;
  // A call to an object the console passed in (its event sink) that has not
  // answered within this ends the console's connection.
  std::chrono::milliseconds callback_timeout{30000};
  // A listening TCP socket this process inherited (systemd's socket
  // activation) to serve instead of binding address and port; -1: none. The
  // listener serves a copy of it.
  int listen_fd = -1;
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
