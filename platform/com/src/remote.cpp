// Remote sessions over TCP and TLS with a PAM logon: the listener.
#include "platform/com/remote.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>

#include "platform/io/socket.h"
#include "remote_internal.h"

namespace platform::com {

namespace {

// The listening socket's backlog: a connection the kernel finds it full for
// waits for its client's retransmission (1 s, then 3 s, 7 s...), so it is
// large enough for a flood's reconnections (about 2 MB of sockets at most
// for the kernel), and the connections the listener takes from it at once.
constexpr int kListenBacklog = 1024;
constexpr int kAcceptedAtOnce = 64;

}  // namespace

void RemoteListener::Impl::Accept() {
  std::vector<pollfd> polled;
  std::vector<std::shared_ptr<TlsChannel>> polled_refusals;
  bool seating = false;  // a connection that has spoken waits for a place
  std::optional<Clock::duration> refusal_due;
  while (!stopping.load()) {
    TellFailures(false);
    // The listening socket, then the waiting connections: the silent ones
    // for their first bytes, every one for its close; then the refusals
    // waiting for their time, for their close.
    polled.assign(1, pollfd{listen_fd.get(), POLLIN, 0});
    polled_refusals.clear();
    std::size_t first_refusal = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (const Queued& q : queued) {
        polled.push_back(pollfd{q.fd.get(), static_cast<short>(POLLRDHUP | (q.spoken ? 0 : POLLIN)), 0});
      }
      first_refusal = polled.size();
      for (const Refusal& r : refusals) {
        polled.push_back(pollfd{r.channel->fd(), POLLRDHUP, 0});
        polled_refusals.push_back(r.channel);
      }
    }
    // Places free up and stop making progress with no event here: one who
    // waits for a place looks again soon.
    int timeout = seating ? 20 : first_refusal > 1 ? 50 : 200;
    if (refusal_due) {
      const auto due_in = std::chrono::ceil<std::chrono::milliseconds>(*refusal_due).count();
      timeout = static_cast<int>(std::min<long long>(timeout, due_in));
    }
    ::poll(polled.data(), polled.size(), timeout);
    refusal_due = AnswerRefusals(polled, first_refusal, polled_refusals);
    {
      std::lock_guard<std::mutex> lock(mu);
      Reap();
      seating = Seat(polled);
    }
    // Every connection the kernel holds for it, up to its backlog: one that
    // finds no turn is closed at once, so that a flood of them leaves the
    // backlog room for a client that means to log on. The lock is taken for
    // each one alone: held through a whole batch under a flood of
    // reconnections, it kept the connections' own threads (an
    // administrator's logon among them) waiting for seconds.
    bool pending = polled[0].revents & POLLIN;
    for (int taken = 0; pending && taken < kAcceptedAtOnce; ++taken) {
      sockaddr_storage peer{};
      socklen_t peer_len = sizeof(peer);
      UniqueFd fd(::accept4(listen_fd.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC));
      if (!fd) break;
      char address[INET6_ADDRSTRLEN] = {};
      if (peer.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, address, sizeof(address));
      } else if (peer.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, address, sizeof(address));
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        Enqueue(std::move(fd), address);
      }
      pollfd more{listen_fd.get(), POLLIN, 0};
      pending = ::poll(&more, 1, 0) == 1 && (more.revents & POLLIN);
    }
  }
}

void RemoteListener::Impl::Enqueue(UniqueFd fd, const std::string& address) {  // under mu
  const Id id = ++last_id;
  const auto silent = [&](Id other) {
    for (const Queued& q : queued) {
      if (q.id != other) continue;
      pollfd p{q.fd.get(), POLLIN, 0};
      return ::poll(&p, 1, 0) == 0;  // its first bytes have not just come
    }
    return false;
  };
  std::vector<Id> close;
  const bool waits = admission->Accepted(id, address, Clock::now(), silent, close);
  Close(close);
  if (waits) queued.push_back(Queued{id, std::move(fd), address, false});
}

void RemoteListener::Impl::Close(const std::vector<Id>& ids) {  // under mu
  for (const Id id : ids) {
    queued.remove_if([&](const Queued& q) { return q.id == id; });
    for (const auto& c : conns) {
      if (c->id != id) continue;
      c->dropped = true;
      if (c->channel) c->channel->Close();
    }
  }
}

bool RemoteListener::Impl::Seat(const std::vector<pollfd>& polled) {  // under mu
  // `polled` holds the queue's connections in their order, after the
  // listening socket.
  const auto now = Clock::now();
  std::size_t i = 1;
  for (auto it = queued.begin(); it != queued.end(); ++i) {
    const short revents = i < polled.size() && polled[i].fd == it->fd.get() ? polled[i].revents : 0;
    if (revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
      admission->Ended(it->id, now);
      it = queued.erase(it);
      continue;
    }
    if (revents & POLLIN) {
      it->spoken = true;
      admission->Spoke(it->id);
    }
    ++it;
  }
  // How long the server has waited on each seated connection's peer (one
  // whose thread has not begun has none yet).
  std::map<Id, Clock::duration> waited;
  for (const auto& c : conns) {
    if (c->channel && !c->dropped && !c->done.load()) waited.emplace(c->id, c->channel->PeerTime(now));
  }
  const auto peer_time = [&](Id id) -> std::optional<Clock::duration> {
    const auto it = waited.find(id);
    return it == waited.end() ? std::nullopt : std::optional(it->second);
  };
  const internal::Admission::Seating seating = admission->Seat(now, peer_time);
  Close(seating.close);
  for (const Id id : seating.seat) {
    const auto it = std::find_if(queued.begin(), queued.end(), [&](const Queued& q) { return q.id == id; });
    if (it == queued.end()) continue;
    Queued q = std::move(*it);
    queued.erase(it);
    if (!Start(std::move(q))) admission->Ended(id, now);
  }
  return seating.waiting;
}

bool RemoteListener::Impl::Start(Queued q) {  // under mu
  auto conn = std::make_unique<Conn>();
  conn->id = q.id;
  conn->address = std::move(q.address);
  Conn* c = conn.get();
  conns.push_back(std::move(conn));
  try {
    c->thread = std::thread([this, c, fd = std::move(q.fd)]() mutable {
      Serve(*c, std::move(fd));
      // A refused or failed logon, like an ended session, ends the
      // connection now, not when the connection's slot is next reaped.
      std::shared_ptr<TlsChannel> channel;
      {
        std::lock_guard<std::mutex> lock(mu);
        channel = c->channel;
        admission->Ended(c->id, Clock::now());
      }
      if (channel) channel->Close();
      c->done = true;
    });
  } catch (const std::system_error&) {
    // No thread for the connection (the process is out of threads): it is
    // closed like one over the limit, and the listener keeps accepting.
    conns.pop_back();
    return false;
  }
  return true;
}

Status RemoteListener::Impl::BeginCheck(Conn& conn, const std::string& account, internal::Named& named) {
  using Logon = internal::Admission::Logon;
  named = internal::Named::kUnknown;
  const auto answer = [](Logon logon) {
    return logon == Logon::kRefused ? status::kLogonFailure : status::kRpcServerTooBusy;
  };
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (conn.dropped) return status::kCancelled;
    if (const Logon logon = admission->Checking(conn.id, Clock::now()); logon != Logon::kWait) return answer(logon);
    known = admission->FromKnownSource(conn.id);
  }
  // The lookup, its turn included, holds no lock, no place and no check's
  // turn; one the name service does not answer in time holds its thread
  // (and its source's share) until it returns, not the logon.
  const Id id = conn.id;
  const std::weak_ptr<Impl> self = weak_from_this();
  const internal::FoundAccount found =
      lookups->LookUp(account, known, Clock::now() + settings.lookup_timeout, [self, id] {
        if (const auto impl = self.lock()) {
          std::lock_guard<std::mutex> lock(impl->mu);
          impl->admission->LookupEnded(id);
        }
      });
  named = found.named;
  if (found.named == internal::Named::kUnknown) return status::kRpcServerTooBusy;
  std::unique_lock<std::mutex> lock(mu);
  if (const Logon logon = admission->Resolved(conn.id, found.uid, Clock::now()); logon != Logon::kWait) {
    return answer(logon);
  }
  check_cv.wait(lock, [&] { return stopping.load() || admission->CheckTurn(conn.id); });
  // Another's turn may follow from this one's wait ending (a known
  // source's logon waits no more).
  check_cv.notify_all();
  if (stopping.load()) {
    admission->CheckEnded(conn.id);
    return status::kCancelled;
  }
  return status::kSuccess;
}

void RemoteListener::Impl::EndCheck(Conn& conn) {
  std::lock_guard<std::mutex> lock(mu);
  admission->CheckEnded(conn.id);
  check_cv.notify_all();
}

void RemoteListener::Impl::Told(const std::string& source, const std::string& account, bool success,
                                internal::Named named, bool administrator) {
  if (!settings.on_logon) return;
  if (success && administrator) {
    settings.on_logon(source, account, true, 1, true);
    return;
  }
  // An account without rights has its first success in an interval told at
  // once, the others counted together, whatever its number of addresses.
  const auto now = Clock::now();
  const internal::LogonReports::Tally tally = success ? successes->Count("*", account, internal::Named::kAccount, now)
                                                      : failures->Count(source, account, named, now);
  if (tally.early) {
    const auto& r = *tally.early;
    settings.on_logon(r.source, r.account, success, r.count, r.account_exists);
  }
  if (tally.first) settings.on_logon(source, account, success, 1, tally.account_exists);
}

void RemoteListener::Impl::TellFailures(bool all) {
  if (!settings.on_logon) return;
  for (const auto& r : successes->Due(Clock::now(), all)) {
    settings.on_logon(r.source, r.account, true, r.count, r.account_exists);
  }
  for (const auto& r : failures->Due(Clock::now(), all)) {
    settings.on_logon(r.source, r.account, false, r.count, r.account_exists);
  }
}

void RemoteListener::Impl::Reap() {  // under mu
  for (auto it = conns.begin(); it != conns.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

RemoteListener::RemoteListener() : impl_(std::make_shared<Impl>()) {}
RemoteListener::~RemoteListener() { Stop(); }

Status RemoteListener::Start(ObjectServer& server, const RemoteSettings& settings) {
  Stop();
  auto impl = std::make_shared<Impl>();
  impl->server = &server;
  impl->settings = settings;
  impl->admission = std::make_unique<internal::Admission>(impl->settings);
  impl->lookups = std::make_unique<internal::NameLookups>(impl->settings.max_lookups, impl->settings.reserved_lookups);
  impl->failures = std::make_unique<internal::LogonReports>(impl->settings.failure_report_interval);
  impl->successes = std::make_unique<internal::LogonReports>(impl->settings.failure_report_interval);
  impl->ctx = NewContext(true);
  if (!impl->ctx || SSL_CTX_use_certificate_chain_file(impl->ctx, settings.certificate_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl->ctx, settings.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(impl->ctx) != 1) {
    ERR_clear_error();
    return status::kInvalidParameter;
  }
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, settings.address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(settings.port);
    len = sizeof(*v4);
  } else if (::inet_pton(AF_INET6, settings.address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(settings.port);
    len = sizeof(*v6);
  } else {
    return status::kInvalidParameter;
  }
  UniqueFd fd;
  if (settings.listen_fd >= 0) {
    // Only a listening TCP socket (of either family) is taken.
    if (!platform::io::IsListeningStreamSocket(settings.listen_fd, {AF_INET, AF_INET6})) return status::kInvalidParameter;
    fd.reset(::fcntl(settings.listen_fd, F_DUPFD_CLOEXEC, 3));
    if (!fd) return StatusFromErrno(errno);
  } else {
    fd.reset(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return StatusFromErrno(errno);
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd.get(), kListenBacklog) != 0) {
      return StatusFromErrno(errno);
    }
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof(bound);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len);
  impl->port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                                : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  impl->listen_fd = std::move(fd);
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->Accept(); });
  impl_ = std::move(impl);
  return status::kSuccess;
}

void RemoteListener::Stop() {
  if (!impl_ || !impl_->listen_fd) return;
  impl_->stopping = true;
  {
    // Logons waiting for their turn to be checked end.
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->check_cv.notify_all();
  }
  // And those waiting for their names' lookups.
  impl_->lookups->Stop();
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  impl_->listen_fd.reset();
  std::list<std::unique_ptr<Impl::Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (auto& c : impl_->conns) {
      if (c->channel) c->channel->Close();
    }
    conns.swap(impl_->conns);
    impl_->queued.clear();
  }
  for (auto& c : conns) c->thread.join();
  {
    // No thread hands over a refusal any more: those waiting end unanswered.
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (const auto& r : impl_->refusals) r.channel->Close();
    impl_->refusals.clear();
  }
  impl_->TellFailures(true);
}

std::uint16_t RemoteListener::port() const { return impl_ ? impl_->port : 0; }

std::size_t RemoteListener::connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& c : impl_->conns) n += c->done.load() ? 0 : 1;
  return n + impl_->queued.size() + impl_->refusals.size();
}

}  // namespace platform::com
