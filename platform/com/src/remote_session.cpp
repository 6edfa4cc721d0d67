// The server's side of a remote connection: the handshake and logon, then
// the session whose requests are dispatched to the object server.
#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "platform/security.h"
#include "platform/security/logon.h"
#include "platform/text.h"
#include "remote_internal.h"

namespace platform::com {

void RemoteListener::Impl::Serve(Conn& conn, UniqueFd socket) {
  const int fd = socket.get();
  // The handshake and the logon, from the connection's first moment: a peer
  // that trickles its bytes holds its place no longer.
  const auto deadline = Clock::now() + settings.logon_timeout;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return;
  SSL_set_fd(ssl, fd);
  auto channel = std::make_shared<TlsChannel>(std::move(socket), ssl);
  {
    std::lock_guard<std::mutex> lock(mu);
    conn.channel = channel;
    if (stopping.load() || conn.dropped) return;
  }
  // A peer that sends nothing holds its waiting place only a short time.
  // One that ends its place so, or at the deadline, is remembered.
  const auto stalled_by = [&](Clock::time_point by) {
    const auto now = Clock::now();
    if (now < by || stopping.load()) return;
    std::lock_guard<std::mutex> lock(mu);
    admission->Ended(conn.id, now, true);
  };
  const auto first_byte = std::min(deadline, Clock::now() + settings.first_byte_timeout);
  if (!channel->WaitForInput(first_byte)) return stalled_by(first_byte);
  if (!channel->Accept(deadline)) return stalled_by(deadline);

  // Nothing but the logon, within the deadline and the small frame limit.
  std::uint8_t type = 0;
  Bytes body;
  if (!channel->Receive(type, body, kMaxLogonFrame, deadline)) return stalled_by(deadline);
  if (type != kLogon) return;
  rpc::PeerIdentity identity;
  {
    std::string user;
    security::SecretBytes password;
    try {
      internal::DecodeLogon(body, user, password);
    } catch (const std::exception&) {
      std::fill(body.begin(), body.end(), 0);
      return;
    }
    std::fill(body.begin(), body.end(), 0);
    // The client has done its part: what follows is the server's own work,
    // which holds no place. PAM's check waits for its turn: the checks at
    // once, and those naming one account, are bounded.
    internal::Named named = internal::Named::kUnknown;
    const Status turn = BeginCheck(conn, user, named);
    if (turn == status::kLogonFailure || turn == status::kRpcServerTooBusy) {
      Told(conn.address, user, false, named);
      Refuse(*channel, internal::kRefusalSendTimeout,
             turn == status::kLogonFailure ? hr::kLogonFailure : hr::FromStatus(turn));
    }
    if (turn != status::kSuccess) return;
    security::Token token;
    std::chrono::microseconds pam_delay{0};
    const Status s = security::LogonUser(user, password, token, &pam_delay);
    EndCheck(conn);
    if (s != status::kSuccess || !token) {
      Told(conn.address, user, false, named);
      // PAM's wait, then the wrong-password delay, spent with no thread and
      // no place; the policy charges it to the source and the account
      // whatever the client does meanwhile.
      Clock::duration wait{};
      {
        std::lock_guard<std::mutex> lock(mu);
        wait = admission->Failed(conn.id, Clock::now(), pam_delay);
      }
      if (wait <= Clock::duration::zero() || !DelayRefusal(conn, wait)) Refuse(*channel, internal::kRefusalSendTimeout);
      return;
    }
    identity.uid = token->uid;
    identity.gid = token->gid;
    identity.groups = token->groups;
    const bool administrator =
        identity.uid == 0 || (settings.is_administrator && settings.is_administrator(identity));
    bool admitted = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      admitted = !conn.dropped && admission->LoggedOn(conn.id, identity.uid, administrator, Clock::now());
    }
    Told(conn.address, user, true, internal::Named::kAccount, administrator);
    if (!admitted) {
      Refuse(*channel, internal::kRefusalSendTimeout, hr::FromStatus(status::kRpcServerTooBusy));
      return;
    }
  }
  {
    rpc::Writer w;
    w.PutU32(0);
    if (!channel->Send(kLogonResult, w.buf())) return;
  }
  RunSession(channel, identity);
}

namespace internal {

void DecodeLogon(const Bytes& body, std::string& user, security::SecretBytes& password) {
  rpc::Reader r(body);
  rpc::Decode(r, user);
  const std::size_t n = r.GetCount(1);
  const std::uint8_t* p = r.GetBytes(n);
  password.Append(p, n);
  r.ExpectEnd();
}

LogonReports::Tally LogonReports::Count(const std::string& source, const std::string& account, Named named,
                                        Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  Tally tally;
  Key key{source, account};
  if (named == Named::kAccount || (named == Named::kUnknown && accounts_.contains(key))) {
    // A logon that names an account keeps its source and account: with
    // the keys at their most, one goes to make room for it, one with
    // nothing counted (its first was told) before the one counted longest.
    tally.account_exists = true;
    if (!accounts_.contains(key) && accounts_.size() >= kMaxKeys) {
      const auto oldest = std::min_element(accounts_.begin(), accounts_.end(), [](const auto& a, const auto& b) {
        return std::pair(a.second.count != 0, a.second.since) < std::pair(b.second.count != 0, b.second.since);
      });
      if (oldest->second.count != 0) {
        tally.early = Report{oldest->first.first, oldest->first.second, oldest->second.count, true};
      }
      accounts_.erase(oldest);
    }
    const auto [it, first] = accounts_.try_emplace(key, Counted{now, 0});
    tally.first = first;
    if (!first) ++it->second.count;
    return tally;
  }
  if (!others_.contains(key)) {
    std::size_t names = 0;
    for (auto it = others_.lower_bound({source, std::string()}); it != others_.end() && it->first.first == source;
         ++it) {
      ++names;
    }
    if (names >= kMaxAccountsPerSource) key.second.clear();
    if (others_.size() >= kMaxKeys && !others_.contains(key)) key = {};
  }
  const auto [it, first] = others_.try_emplace(key, Counted{now, 0});
  // The first logon of the source and name is told at once, unless it is
  // one merged into another's count.
  tally.first = first && key.first == source && key.second == account;
  if (!tally.first) ++it->second.count;
  return tally;
}

std::vector<LogonReports::Report> LogonReports::Due(Clock::time_point now, bool all) {
  std::vector<Report> due;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto* counted : {&accounts_, &others_}) {
    for (auto it = counted->begin(); it != counted->end();) {
      if (!all && now - it->second.since < interval_) {
        ++it;
        continue;
      }
      if (it->second.count != 0) {
        due.push_back({it->first.first, it->first.second, it->second.count, counted == &accounts_});
      }
      // An interval with logons counted starts another; one without ends
      // the count, and the next logon is told at once again.
      if (!all && it->second.count != 0) {
        it->second = Counted{now, 0};
        ++it;
      } else {
        it = counted->erase(it);
      }
    }
  }
  return due;
}

}  // namespace internal

void RemoteListener::Impl::Refuse(TlsChannel& channel, Clock::duration timeout, HResult answer) {
  rpc::Writer w;
  w.PutU32(static_cast<std::uint32_t>(answer));
  channel.Send(kLogonResult, w.buf(), timeout);
  channel.Close();
}

bool RemoteListener::Impl::DelayRefusal(Conn& conn, Clock::duration wait) {
  std::shared_ptr<TlsChannel> first_due;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (stopping.load() || !conn.channel) return false;
    refusals.push_back(Refusal{std::move(conn.channel), Clock::now() + wait});
    conn.channel.reset();
    if (refusals.size() > settings.max_delayed_refusals) {
      const auto first = std::min_element(refusals.begin(), refusals.end(),
                                          [](const Refusal& a, const Refusal& b) { return a.due < b.due; });
      first_due = std::move(first->channel);
      refusals.erase(first);
    }
  }
  if (first_due) Refuse(*first_due, Clock::duration::zero());
  return true;
}

std::optional<Clock::duration> RemoteListener::Impl::AnswerRefusals(
    const std::vector<pollfd>& polled, std::size_t first,
    const std::vector<std::shared_ptr<TlsChannel>>& polled_refusals) {
  std::vector<std::shared_ptr<TlsChannel>> due, gone;
  for (std::size_t i = 0; i < polled_refusals.size() && first + i < polled.size(); ++i) {
    if (polled[first + i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) gone.push_back(polled_refusals[i]);
  }
  std::optional<Clock::duration> next;
  {
    std::lock_guard<std::mutex> lock(mu);
    const auto now = Clock::now();
    for (auto it = refusals.begin(); it != refusals.end();) {
      if (std::find(gone.begin(), gone.end(), it->channel) != gone.end()) {
        it = refusals.erase(it);
      } else if (it->due <= now) {
        due.push_back(std::move(it->channel));
        it = refusals.erase(it);
      } else {
        next = std::min(next.value_or(it->due - now), it->due - now);
        ++it;
      }
    }
  }
  // The answer is a few bytes on a connection that has sent and received
  // only its handshake: it goes at once, or the connection just ends.
  for (const auto& channel : due) Refuse(*channel, Clock::duration::zero());
  for (const auto& channel : gone) channel->Close();
  return next;
}

void RemoteListener::Impl::RunSession(const std::shared_ptr<TlsChannel>& shared_channel,
                                      const rpc::PeerIdentity& identity) {
  TlsChannel& channel = *shared_channel;
  auto session = server->OpenSession(identity);
  auto callbacks = std::make_shared<PendingCalls>();
  std::mutex workers_mu;
  std::condition_variable workers_cv;
  std::uint32_t running = 0;

  // Objects the console passes in are called back over this connection.
  ObjectServer::Resolver resolver = [&](const ObjectRefWire& ref) -> Ref {
    if (ref.kind != ObjectRefWire::kConnection) return nullptr;
    const Uuid id = ref.id;
    // The proxy may outlive the connection (an event in delivery): it
    // holds the channel, which then refuses to send.
    std::shared_ptr<TlsChannel> ch = shared_channel;
    std::shared_ptr<PendingCalls> pending = callbacks;
    const Clock::duration timeout = settings.callback_timeout;
    return std::make_shared<internal::RemoteObject>(
        [ch, pending, id, timeout](const Uuid& iid, std::int32_t method, std::vector<Param>& args) -> HResult {
          Bytes in;
          try {
            in = internal::EncodeParams(args, [](const Ref&) { return ObjectRefWire{}; });
          } catch (const std::exception&) {
            return hresult::kInvalidArg;
          }
          rpc::Writer w;
          rpc::Encode(w, id);
          rpc::Encode(w, iid);
          w.PutU32(static_cast<std::uint32_t>(method));
          rpc::Encode(w, in);
          Bytes outs;
          const HResult r = CallOver(*ch, *pending, kCallback, w.buf(), outs, timeout);
          if (hresult::Failed(r)) return r;
          try {
            rpc::Reader rd(outs);
            Bytes encoded;
            rpc::Decode(rd, encoded);
            internal::DecodeOutputs(encoded, args, {});
          } catch (const std::exception&) {
            return hresult::kUnexpected;
          }
          return r;
        },
        [ch, pending, id, timeout](const Uuid& iid) -> HResult {
          rpc::Writer w;
          rpc::Encode(w, id);
          rpc::Encode(w, iid);
          w.PutU32(static_cast<std::uint32_t>(kQueryMethod));
          rpc::Encode(w, Bytes{});
          Bytes outs;
          return CallOver(*ch, *pending, kCallback, w.buf(), outs, timeout);
        },
        nullptr);
  };

  // A session that holds no object and runs no call ends once it has been
  // so for the idle time; it is looked at every second at most.
  auto last_activity = Clock::now();  // under workers_mu
  const auto look = std::min<Clock::duration>(settings.idle_timeout, std::chrono::seconds(1));
  // A request's bytes are taken from the memory calls in flight may hold
  // as soon as its header is in, before any of them is stored; one beyond
  // it is read past and refused.
  std::uint64_t arriving = 0;  // taken for a request still arriving
  const TlsChannel::Admit admit = [&](std::uint8_t type, std::uint32_t length) {
    if (type != kRequest) return true;
    if (!server->TakeCallMemory(*session, length)) return false;
    arriving = length;
    return true;
  };
  for (;;) {
    std::uint8_t type = 0;
    Bytes body;
    bool timed_out = false;
    bool refused_memory = false;
    // A frame must arrive whole within the frame time-out of its first
    // byte, however its bytes trickle in: one that does not ends the
    // connection, and what its request held comes back.
    auto deadline = Clock::now() + look;
    const auto began = channel.FrameBegan();
    if (began) deadline = std::min(deadline, *began + settings.frame_timeout);
    if (!channel.Receive(type, body, kMaxFrame, deadline, &timed_out, admit, &refused_memory)) {
      if (!timed_out) break;
      if (const auto under_way = channel.FrameBegan();
          under_way && Clock::now() >= *under_way + settings.frame_timeout) {
        break;
      }
      std::lock_guard<std::mutex> lock(workers_mu);
      if (running == 0 && Clock::now() - last_activity >= settings.idle_timeout &&
          !server->SessionHoldsObjects(*session)) {
        break;
      }
      continue;
    }
    if (type == kRequest && !refused_memory) arriving = 0;  // what was taken goes with the body
    {
      std::lock_guard<std::mutex> lock(workers_mu);
      last_activity = Clock::now();
    }
    if (type == kCallbackResult) {
      if (body.size() < 8) break;
      const std::uint32_t id = body[0] | (body[1] << 8) | (body[2] << 16) | (static_cast<std::uint32_t>(body[3]) << 24);
      callbacks->Complete(id, std::move(body));
      continue;
    }
    if (type != kRequest || body.size() < (refused_memory ? 4 : 5)) {
      if (type == kRequest && !refused_memory) server->ReturnCallMemory(*session, body.size());
      break;
    }
    {
      // A call beyond the connection's calls or beyond the memory calls in
      // flight may hold is answered at once; the connection goes on. A peer
      // that does not take the answer soon loses its connection: the reader
      // never waits long on it.
      const std::uint32_t id = body[0] | (body[1] << 8) | (body[2] << 16) | (static_cast<std::uint32_t>(body[3]) << 24);
      HResult refused = refused_memory ? hresult::kOutOfMemory : hresult::kOk;
      std::unique_lock<std::mutex> lock(workers_mu);
      if (refused == hresult::kOk && running >= settings.max_calls_per_connection) {
        refused = hr::FromStatus(status::kRpcServerTooBusy);
        server->ReturnCallMemory(*session, body.size());
      } else if (refused == hresult::kOk) {
        ++running;
      }
      lock.unlock();
      if (refused != hresult::kOk) {
        if (!channel.Send(kResponse, Reply(id, refused), internal::kRefusalSendTimeout)) break;
        continue;
      }
    }
    std::thread([&, body = std::move(body)] {
      HandleRequest(channel, *session, identity, body, resolver);
      server->ReturnCallMemory(*session, body.size());
      std::lock_guard<std::mutex> lock(workers_mu);
      last_activity = Clock::now();
      --running;
      workers_cv.notify_all();
    }).detach();
  }
  if (arriving > 0) server->ReturnCallMemory(*session, arriving);
  channel.Close();
  callbacks->CloseAll();
  {
    std::unique_lock<std::mutex> lock(workers_mu);
    workers_cv.wait(lock, [&] { return running == 0; });
  }
  server->CloseSession(*session);
}

void RemoteListener::Impl::HandleRequest(TlsChannel& channel, ObjectServer::Session& session,
                                         const rpc::PeerIdentity& identity, const Bytes& body,
                                         const ObjectServer::Resolver& resolver) {
  std::uint32_t id = 0;
  HResult result = hresult::kInvalidArg;
  Bytes payload;
  try {
    rpc::Reader r(body);
    id = r.GetU32();
    const std::uint8_t op = r.GetU8();
    CallerScope scope(&identity, true);
    if (op == kCreate) {
      Uuid clsid, iid, object;
      rpc::Decode(r, clsid);
      rpc::Decode(r, iid);
      r.ExpectEnd();
      result = server->CreateInstance(session, clsid, iid, object);
      rpc::Writer w;
      rpc::Encode(w, object);
      payload = w.Take();
    } else if (op == kQuery) {
      Uuid object, iid;
      rpc::Decode(r, object);
      rpc::Decode(r, iid);
      r.ExpectEnd();
      result = server->QueryInterface(session, object, iid);
    } else if (op == kInvoke) {
      Uuid object, iid;
      rpc::Decode(r, object);
      rpc::Decode(r, iid);
      const auto method = static_cast<std::int32_t>(r.GetU32());
      rpc::ByteView args;  // read where it lies in the frame
      Bytes outs;
      rpc::Decode(r, args);
      r.ExpectEnd();
      result = server->Invoke(session, object, iid, method, args, outs, resolver);
      rpc::Writer w;
      rpc::Encode(w, outs);
      payload = w.Take();
    } else if (op == kRelease) {
      Uuid object;
      rpc::Decode(r, object);
      r.ExpectEnd();
      result = server->Release(session, object);
    }
  } catch (const std::exception&) {
    result = hresult::kInvalidArg;
  }
  channel.Send(kResponse, Reply(id, result, payload));
}

}  // namespace platform::com
