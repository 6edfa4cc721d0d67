// What the parts of the remote transport share: the frames and operations
// on the wire, the TLS connection, the calls waiting for their replies and
// the listener's state. The parts: the listener (remote.cpp), the server's
// side of a connection, its logon and dispatch (remote_session.cpp), the
// client's side (remote_client.cpp) and the connection itself
// (remote_channel.cpp).
#pragma once

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "admission.h"
#include "internal.h"
#include "name_lookups.h"
#include "platform/com/remote.h"
#include "platform/fd.h"
#include "platform/security/logon.h"

namespace platform::com {
namespace internal {

enum FrameType : std::uint8_t {
  kLogon = 1,
  kLogonResult = 2,
  kRequest = 3,
  kResponse = 4,
  kCallback = 5,
  kCallbackResult = 6,
};
enum Op : std::uint8_t { kCreate = 1, kQuery = 2, kInvoke = 3, kRelease = 4 };
// The method number of a callback that asks whether the object implements
// the interface (QueryInterface), with no arguments.
constexpr std::int32_t kQueryMethod = INT32_MIN;

constexpr auto kSendTimeout = std::chrono::seconds(30);
// A refusal the reader sends itself (a call over the connection's limits)
// waits no longer than this for a peer that does not read; then the
// connection ends, and the reader is free again.
constexpr auto kRefusalSendTimeout = std::chrono::seconds(1);

// One TLS connection: whole frames out, whole frames in. Every use of the
// TLS object is under one lock; the socket is non-blocking, and a side that
// must wait for the socket waits with the lock released (reading) or for a
// bounded time (writing).
class TlsChannel {
 public:
  TlsChannel(UniqueFd fd, SSL* ssl) : fd_(std::move(fd)), ssl_(ssl) {}
  ~TlsChannel() { SSL_free(ssl_); }  // the descriptor closes after it
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // Sends one frame within `timeout` (waiting for another writer counts);
  // a frame not sent by then ends the connection.
  bool Send(std::uint8_t type, const Bytes& body, Clock::duration timeout = kSendTimeout);

  // The server's side of the TLS handshake, done by the deadline; false
  // (the connection ended) otherwise.
  bool Accept(Clock::time_point deadline);

  // The next frame of at most `max` body bytes. False at the end of the
  // stream, on an error, a malformed or oversized frame, or the deadline.
  // With `timed_out`, a deadline that passes sets it and leaves the
  // connection open (what arrived of a frame is kept). With `admit`, asked
  // once a frame's header is in and before any of its body is stored: a
  // frame it refuses is read past, and handed out with `refused` set and
  // only its first kRefusedPrefix bytes (the call number of a request).
  using Admit = std::function<bool(std::uint8_t type, std::uint32_t length)>;
  static constexpr std::uint32_t kRefusedPrefix = 4;
  bool Receive(std::uint8_t& type, Bytes& body, std::uint32_t max, std::optional<Clock::time_point> deadline,
               bool* timed_out = nullptr, const Admit& admit = {}, bool* refused = nullptr);

  // When the first byte of the frame under way arrived; nullopt between
  // frames. For the one reader.
  std::optional<Clock::time_point> FrameBegan() const { return frame_began_; }

  // Waits until the peer has sent something (or closed), by the deadline;
  // false when it has not, or the connection ended.
  bool WaitForInput(Clock::time_point deadline) { return Wait(POLLIN, deadline); }

  // How long, in all, the connection has waited for its peer, to send or
  // to take what it was sent: the server's own turns (its work on what
  // came, bytes waiting to be read) do not count. For a connection that one
  // thread serves, as before the logon.
  Clock::duration PeerTime(Clock::time_point now) const;

  // The socket, for a poll of its own (its close by the peer).
  int fd() const { return fd_.get(); }

  // Ends the connection: a waiting reader or writer returns.
  void Close() {
    closed_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
  }

 private:
  bool Fail() {
    Close();
    return false;
  }
  bool Wait(short events, std::optional<Clock::time_point> deadline);

  static constexpr Clock::rep kNotWaiting = std::numeric_limits<Clock::rep>::min();

  UniqueFd fd_;
  SSL* ssl_;
  std::mutex ssl_mu_;
  std::timed_mutex write_mu_;
  std::atomic<bool> closed_{false};
  std::atomic<Clock::rep> waiting_since_{kNotWaiting};  // in Wait, since then
  std::atomic<Clock::rep> waited_{0};                   // in the Waits that ended
  // Read by the one reader: bytes received and not yet in a frame, and the
  // frame under way once its header is in.
  Bytes in_;
  bool have_header_ = false;
  std::uint8_t frame_type_ = 0;
  std::uint32_t frame_length_ = 0;
  bool dropping_ = false;     // refused: its body is read past
  std::uint32_t passed_ = 0;  // body bytes received
  Bytes frame_;               // the body (a refused frame's prefix)
  std::optional<Clock::time_point> frame_began_;
};

// Calls waiting for their replies, by call id.
class PendingCalls {
 public:
  std::uint32_t Add() {
    std::lock_guard<std::mutex> lock(mu_);
    const std::uint32_t id = ++last_;
    waiting_[id];
    return id;
  }
  void Complete(std::uint32_t id, Bytes reply) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = waiting_.find(id);
    if (it == waiting_.end()) return;  // an answer nobody asked for is dropped
    it->second = std::move(reply);
    cv_.notify_all();
  }
  // The reply, or nullopt when the connection ended first or the deadline
  // passed.
  std::optional<Bytes> Wait(std::uint32_t id, std::optional<Clock::time_point> deadline = std::nullopt) {
    std::unique_lock<std::mutex> lock(mu_);
    const auto answered = [&] { return closed_ || waiting_[id].has_value(); };
    if (deadline) {
      cv_.wait_until(lock, *deadline, answered);
    } else {
      cv_.wait(lock, answered);
    }
    std::optional<Bytes> reply = std::move(waiting_[id]);
    waiting_.erase(id);
    return reply;
  }
  void CloseAll() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint32_t last_ = 0;
  bool closed_ = false;
  std::map<std::uint32_t, std::optional<Bytes>> waiting_;
};

// A logon frame's body: the account's name (a text), then the password's
// bytes (u32 count and the bytes). Raises rpc::DecodeError on anything else.
void DecodeLogon(const Bytes& body, std::string& user, security::SecretBytes& password);

// Logons told together (see RemoteSettings::on_logon), by source and
// account: the failures, and the successes of accounts without rights
// (under the source "*"). What is counted stays bounded, but the logons
// naming accounts keep their source and account: beyond kMaxKeys of them
// the one counted longest ago is told early to make room. The others (names
// of no account) beyond `accounts_per_source` names of a source in an
// interval are counted under no account, and beyond kMaxKeys sources and
// names under no source either.
class LogonReports {
 public:
  static constexpr std::size_t kMaxKeys = 256;
  static constexpr std::size_t kMaxAccountsPerSource = 8;
  struct Report {
    std::string source, account;
    std::uint32_t count = 0;
    bool account_exists = false;
  };
  explicit LogonReports(Clock::duration interval) : interval_(interval) {}
  // Counts a logon. `first`: it is the first of its source and account in
  // an interval, told at once and not counted (`account_exists`: it is
  // counted with the accounts'); `early`: one counted before, told now to
  // make room. `named` kUnknown counts it with the accounts' when its
  // source and account are counted there already.
  struct Tally {
    bool first = false;
    bool account_exists = false;
    std::optional<Report> early;
  };
  Tally Count(const std::string& source, const std::string& account, Named named, Clock::time_point now);
  // The logons counted in the intervals that ended by `now` (with `all`,
  // every one counted), each reported once.
  std::vector<Report> Due(Clock::time_point now, bool all = false);

 private:
  struct Counted {
    Clock::time_point since;
    std::uint32_t count = 0;
  };
  using Key = std::pair<std::string, std::string>;
  const Clock::duration interval_;
  std::mutex mu_;
  std::map<Key, Counted> accounts_;  // names of accounts
  std::map<Key, Counted> others_;    // the other names
};

// A reply: u32 call id, i32 HRESULT, then what the operation returns.
Bytes Reply(std::uint32_t id, HResult hr, const Bytes& payload = {});

// Calls a client-side object over the connection (server side) or a
// server-side object (client side): sends the frame and waits for its reply.
// A reply that has not come within `timeout` ends the connection: the peer
// sees it closed, and the call gives hr::kDisconnected.
HResult CallOver(TlsChannel& channel, PendingCalls& pending, std::uint8_t type, const Bytes& request_body,
                 Bytes& payload, std::optional<Clock::duration> timeout = std::nullopt);

SSL_CTX* NewContext(bool server);

}  // namespace internal

// Both ends of the transport speak in these names.
using internal::Bytes;
using internal::CallOver;
using internal::Clock;
using internal::kCallback;
using internal::kCallbackResult;
using internal::kCreate;
using internal::kInvoke;
using internal::kLogon;
using internal::kLogonResult;
using internal::kQuery;
using internal::kQueryMethod;
using internal::kRelease;
using internal::kRequest;
using internal::kResponse;
using internal::NewContext;
using internal::PendingCalls;
using internal::Reply;
using internal::TlsChannel;

struct RemoteListener::Impl : std::enable_shared_from_this<RemoteListener::Impl> {
  using Id = internal::Admission::Id;
  struct Conn {
    Id id = 0;
    std::shared_ptr<TlsChannel> channel;
    std::thread thread;
    std::atomic<bool> done{false};
    // Closed to make room for another connection (under mu).
    bool dropped = false;
    std::string address;  // the peer's address, as logs name it
  };

  ObjectServer* server = nullptr;
  RemoteSettings settings;
  SSL_CTX* ctx = nullptr;
  UniqueFd listen_fd;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  // A connection accepted and not yet given a place: no thread, nothing
  // read. The acceptor's alone.
  struct Queued {
    Id id = 0;
    UniqueFd fd;
    std::string address;
    bool spoken = false;  // its first bytes are there: polled for its close alone
  };

  // A failed logon's answer, waiting for its time with no thread.
  struct Refusal {
    std::shared_ptr<TlsChannel> channel;
    Clock::time_point due;
  };

  mutable std::mutex mu;
  // What a source, an account and the known addresses may hold or spend;
  // every connection's steps are told to it, under mu.
  std::unique_ptr<internal::Admission> admission;
  // The lookups of the names logons name (a lock of their own).
  std::unique_ptr<internal::NameLookups> lookups;
  Id last_id = 0;  // under mu
  std::list<std::unique_ptr<Conn>> conns;
  std::list<Queued> queued;     // in their turns; under mu
  std::list<Refusal> refusals;  // under mu
  std::unique_ptr<internal::LogonReports> failures;
  // The successes of accounts without rights, by account (source "*").
  std::unique_ptr<internal::LogonReports> successes;
  // PAM's checks: a change in their turns is told by check_cv.
  std::condition_variable check_cv;

  ~Impl() {
    if (ctx) SSL_CTX_free(ctx);
  }

  // Takes connections until stopping; each waits for a place, then is
  // served on a thread of its own.
  void Accept();
  void Reap();  // under mu
  // Queues a connection just accepted, or closes it when the limits leave
  // it no turn.
  void Enqueue(UniqueFd fd, const std::string& address);  // under mu
  // Closes the waiting connections that hung up, tells the policy which
  // have spoken, and seats or closes them as it says. Whether one that has
  // spoken still waits.
  bool Seat(const std::vector<pollfd>& polled);  // under mu
  // Closes the connections the policy took places or turns from, waiting
  // or seated.
  void Close(const std::vector<Id>& ids);  // under mu
  // Serves `q`'s connection on a thread of its own; false when no thread
  // can be had.
  bool Start(Queued q);  // under mu
  // Takes a turn for PAM's check of the logon of `conn`, naming `account`,
  // waiting for it (and, first, for the lookup of the account in the name
  // service, which `named` tells): kSuccess; kRpcServerTooBusy when the
  // account's share is spent or the lookup had no turn or no answer in
  // time; kLogonFailure when its source is refused; kCancelled when the
  // listener stops or the connection was closed.
  Status BeginCheck(Conn& conn, const std::string& account, internal::Named& named);
  void EndCheck(Conn& conn);
  // Tells on_logon of a logon now, or counts it to tell later.
  void Told(const std::string& source, const std::string& account, bool success, internal::Named named,
            bool administrator = false);
  // Tells on_logon of the failures counted in the intervals that ended
  // (`all`: of every one counted).
  void TellFailures(bool all);
  // Hands `conn`'s connection over to be refused once `wait` has passed,
  // without its thread; false (nothing taken) when the listener stops.
  bool DelayRefusal(Conn& conn, Clock::duration wait);
  // Refuses the delayed refusals that are due, and closes those whose peers
  // hung up, whose time still runs in the policy (`polled`, from `first`
  // on, holds the poll of `polled_refusals`). How long until the next is due.
  std::optional<Clock::duration> AnswerRefusals(const std::vector<pollfd>& polled, std::size_t first,
                                                const std::vector<std::shared_ptr<TlsChannel>>& polled_refusals);
  // Sends a failed logon's answer, for at most `timeout`, and ends the
  // connection.
  static void Refuse(TlsChannel& channel, Clock::duration timeout, HResult answer = hr::kLogonFailure);
  // The handshake and the logon on `socket`, then the session.
  void Serve(Conn& conn, UniqueFd socket);
  // Reads requests until the connection ends, each handled on a thread of
  // its own; then runs the session down.
  void RunSession(const std::shared_ptr<TlsChannel>& shared_channel, const rpc::PeerIdentity& identity);
  void HandleRequest(TlsChannel& channel, ObjectServer::Session& session, const rpc::PeerIdentity& identity,
                     const Bytes& body, const ObjectServer::Resolver& resolver);
};

}  // namespace platform::com
