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
#include "platform/com/admission_limits.h"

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
  std::chrono::milliseconds logon_timeout = kAdmissionLimits.logon;
  // The figures below default to kAdmissionLimits; the admission policy
  // (what a source address, an account and the known addresses may hold or
  // spend) reads them. Logged-on sessions at once: the last
  // reserved_for_administrators of them only administrators (root, and whom
  // is_administrator names) take, and no other account holds more than
  // max_sessions_per_account. A logon beyond them fails with
  // HRESULT_FROM_WIN32(RPC_S_SERVER_TOO_BUSY).
  std::uint32_t max_connections = kAdmissionLimits.sessions;
  std::uint32_t reserved_for_administrators = kAdmissionLimits.reserved_sessions;
  std::uint32_t max_sessions_per_account = kAdmissionLimits.sessions_per_account;
  // Also whom an address becomes known through.
  std::function<bool(const rpc::PeerIdentity&)> is_administrator;
  // Connections still in the handshake or the logon ("waiting"). A new
  // connection waits for a place, with no thread and nothing read, until it
  // has sent its first bytes; up to max_queued wait so. A source address
  // holds at most max_pending_per_source waiting connections, places, logons
  // under check, lookups its logons gave up on and refusals whose time is
  // not over, together. One that has
  // sent nothing within first_byte_timeout is closed.
  //
  // A connection in a place makes progress while the time the server has
  // spent waiting on its peer (to send, or to take what it was sent), in
  // all since it got the place, stays under progress_time. Known sources'
  // connections and the others' hold the same max_pending places, known
  // sources' at most max_pending / 4 of them. A waiting connection that has
  // spoken takes a free place, or when all are taken, the place of one that
  // no longer makes progress (of a stalling source first, then the one that
  // has kept the server waiting longest; a known source's only for a known
  // source's); while every place makes progress it waits, in its turn, for
  // logon_timeout at most. A known source's connections take their turns
  // before the others'. A known source's newcomer that finds its source's
  // max_pending_per_source held waits (in its turn, as many as that) until
  // one of them stops making progress (waiting silent since progress_time,
  // or in a place whose peer the server has waited on that long) and takes
  // its share, of the one stopped longest: another host behind the same
  // address holds what it can and keeps no console of that address out.
  // A source whose connection made no progress (sent nothing in time, or
  // missed the logon deadline) is remembered as stalling for
  // stalled_source_time: its connections hold at most three quarters of the
  // places and take no place that is not free. Giving a place up to another
  // is not stalling. When max_queued wait, a newcomer takes the turn of a
  // stalling source's waiting connection, else of the one silent longest
  // (a known source's newcomer, while fewer than max_pending / 4 of theirs
  // wait, of any not known); with none of those, or from a stalling source,
  // it is closed at once.
  std::uint32_t max_pending = kAdmissionLimits.places;
  std::uint32_t max_pending_per_source = kAdmissionLimits.per_source;
  std::chrono::milliseconds first_byte_timeout = kAdmissionLimits.first_byte;
  std::chrono::milliseconds progress_time = kAdmissionLimits.progress;
  std::uint32_t max_queued = kAdmissionLimits.queued;
  std::chrono::milliseconds stalled_source_time = kAdmissionLimits.stalled_source;
  // Every limit of a source address counts an IPv6 source by its /64 (an
  // IPv4 address, and an IPv4-mapped IPv6 one, by itself), but a known
  // address by itself: the known addresses are those an account that
  // is_administrator names logged on from within known_source_time, at most
  // known_per_account of one account (its earliest goes for its next) and
  // known_in_all together (beyond them a new one is not remembered). The
  // list is kept in memory: a restart forgets it.
  //
  // A connection whose logon has come has left its place: the server's own
  // work on it (PAM's check, the wait of a refusal) holds none. At most
  // max_checks PAM checks run at once, the last reserved_checks of them only
  // for known sources, whose logons are checked first; the others wait for
  // their turn with a thread and no place. Logons checked or waiting for it
  // hold at most max_pending threads, the last max_pending / 4 only for
  // known sources: while they are taken, no connection takes a place.
  //
  // Once its logon has come, the name it names is looked up in the name
  // service (getpwnam): at most max_lookups lookups at once, on threads
  // kept for them, the last reserved_lookups only for known sources, whose
  // lookups go first; the others wait for their turns. A logon waits
  // lookup_timeout at most for its lookup, its turn included: a lookup
  // whose turn has not come by then is not run, one that has not answered
  // holds its thread (and its source's share) until it returns, and the
  // logon is answered at once, unchecked, with
  // HRESULT_FROM_WIN32(RPC_S_SERVER_TOO_BUSY).
  //
  // A logon of a source not known, naming an account that
  // max_checks_per_account such logons hold (checked, waiting for it, or
  // refused and their refusal's time not over, whether their clients wait
  // or not), is answered at once, unchecked, with
  // HRESULT_FROM_WIN32(RPC_S_SERVER_TOO_BUSY). An account is what the name
  // resolves to (its uid), whatever its spelling; the names that resolve to
  // no account count as one account of each source.
  //
  // Failed logons are counted per source and per account (a count starts
  // again after failure_window without a failure). The answer to a failure
  // waits what PAM asks for (pam_unix: about 2 s) and then logon_delay_step
  // for each failure counted (of its source or of its account, whichever is
  // more), at most four steps: its refusal's time. It waits with no thread;
  // at most max_delayed_refusals wait at once, and beyond them the one due
  // first is answered at once (its time still runs: kAdmissionLimits'
  // charged_refusals are remembered). After
  // max_failed_logons from one source, logons from it are refused for
  // refusal_time, unchecked and at once, with hr::kLogonFailure; other
  // addresses' failures never refuse a known address, its own do. The
  // failures of an account only slow its answers down. A logon that
  // succeeds takes its account's failures from its source out of both
  // counts, and only them.
  std::uint32_t max_failed_logons = kAdmissionLimits.failed_logons;
  std::chrono::milliseconds logon_delay_step = kAdmissionLimits.delay_step;
  std::chrono::milliseconds refusal_time = kAdmissionLimits.refusal;
  std::chrono::milliseconds failure_window = kAdmissionLimits.failure_window;
  std::uint32_t max_delayed_refusals = kAdmissionLimits.delayed_refusals;
  std::uint32_t max_checks = kAdmissionLimits.checks;
  std::uint32_t reserved_checks = kAdmissionLimits.reserved_checks;
  std::uint32_t max_checks_per_account = kAdmissionLimits.checks_per_account;
  std::uint32_t max_lookups = kAdmissionLimits.lookups;
  std::uint32_t reserved_lookups = kAdmissionLimits.reserved_lookups;
  std::chrono::milliseconds lookup_timeout = kAdmissionLimits.lookup;
  std::chrono::milliseconds known_source_time = kAdmissionLimits.known_time;
  std::uint32_t known_per_account = kAdmissionLimits.known_per_account;
  std::uint32_t known_in_all = kAdmissionLimits.known_in_all;
  // Told of logons: the peer's address, the account it named (never the
  // password), whether it succeeded, how many logons the report stands for,
  // and whether the name is of an account (the name service resolved it).
  // A success of an account is_administrator names is told at once (count
  // 1); of another account, its first in an interval is, and its later ones
  // are told together, with their count and the address "*", once
  // failure_report_interval has passed. The first failure of a source and
  // account is told at once; their later failures, refused ones too, are
  // told together, with their count, once the interval has passed. What is
  // counted is bounded: the failures naming accounts keep their address and
  // account, however many there are (beyond the ones counted, the one
  // counted longest is told early); those naming no account, beyond a few
  // names a source, are counted under the source alone, and beyond a few
  // hundred sources under no source either.
  std::function<void(const std::string& source, const std::string& account, bool success, std::uint32_t count,
                     bool account_exists)>
      on_logon;
  std::chrono::milliseconds failure_report_interval = kAdmissionLimits.report_interval;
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
