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
#include <tuple>

#include "platform/io/socket.h"
#include "remote_internal.h"

namespace platform::com {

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
    UniqueFd fd;
    sockaddr_storage peer{};
    if (polled[0].revents & POLLIN) {
      socklen_t peer_len = sizeof(peer);
      fd.reset(::accept4(listen_fd.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC));
    }
    std::lock_guard<std::mutex> lock(mu);
    Reap();
    seating = Seat(polled);
    if (!fd) continue;
    char address[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, address, sizeof(address));
    } else if (peer.ss_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, address, sizeof(address));
    }
    Enqueue(std::move(fd), address);
  }
}

void RemoteListener::Impl::Enqueue(UniqueFd fd, const std::string& address) {  // under mu
  const std::string source = internal::SourceOf(address);
  std::uint32_t own = 0;
  for (const auto& c : conns) {
    if (!c->done.load() && !c->logged_on && !c->dropped && c->source == source) ++own;
  }
  for (const Queued& q : queued) own += q.source == source ? 1 : 0;
  for (const Refusal& r : refusals) own += r.source == source ? 1 : 0;
  if (own >= settings.max_pending_per_source) return;
  const auto now = Clock::now();
  const bool known_source = Known(source);
  std::uint32_t known_queued = 0;
  for (const Queued& q : queued) known_queued += q.known ? 1 : 0;
  // A known source's connections wait beyond the others, as many as may
  // take places before them.
  if (queued.size() >= settings.max_queued && !(known_source && known_queued < KnownShare())) {
    // A stalling source's turn goes first, then the one silent longest (a
    // connection whose first bytes normally follow it within a round trip);
    // one that has spoken keeps its turn, and so does everyone against a
    // stalling newcomer.
    if (stalled.Holds(source, now)) return;
    auto victim = queued.end();
    std::tuple<bool, Clock::duration> victim_rank{};
    for (auto it = queued.begin(); it != queued.end(); ++it) {
      const bool stalling = stalled.Holds(it->source, now);
      if (!stalling && it->spoken) continue;
      if (!stalling) {
        pollfd p{it->fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 0) != 0) continue;  // its first bytes have just come
      }
      const std::tuple<bool, Clock::duration> rank{stalling, now - it->accepted};
      if (victim == queued.end() || rank > victim_rank) {
        victim = it;
        victim_rank = rank;
      }
    }
    if (victim == queued.end()) return;
    queued.erase(victim);
  }
  queued.push_back(Queued{std::move(fd), source, address, known_source, now, false});
}

bool RemoteListener::Impl::Seat(const std::vector<pollfd>& polled) {  // under mu
  // `polled` holds the queue's connections in their order, after the
  // listening socket.
  const auto now = Clock::now();
  std::size_t i = 1;
  for (auto it = queued.begin(); it != queued.end(); ++i) {
    const short revents = i < polled.size() && polled[i].fd == it->fd.get() ? polled[i].revents : 0;
    if (revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
      it = queued.erase(it);
      continue;
    }
    if (revents & POLLIN) it->spoken = true;
    ++it;
  }
  const auto seat = [&](std::list<Queued>::iterator& it) {
    Queued q = std::move(*it);
    it = queued.erase(it);
    Start(std::move(q));
  };
  // A known source's connections that have spoken go before the others.
  for (auto it = queued.begin(); it != queued.end();) {
    if (it->known && it->spoken && TakeWaitingPlace(it->source, true)) {
      seat(it);
    } else {
      ++it;
    }
  }
  bool seating = false, full = false;
  for (auto it = queued.begin(); it != queued.end();) {
    if (!it->spoken) {
      // A connection that says nothing in time made no progress.
      if (now - it->accepted >= settings.first_byte_timeout) {
        Stalled(it->source);
        it = queued.erase(it);
      } else {
        ++it;
      }
      continue;
    }
    // Turns are kept in order: once one waits for want of a place, those
    // after it wait too (a stalling source's waits for a free place alone).
    if (!it->known && !full && TakeWaitingPlace(it->source, false)) {
      seat(it);
      continue;
    }
    full = full || (!it->known && !stalled.Holds(it->source, now));
    // A wait that lasts past the logon's time is the places' doing, not the
    // client's: its connection closes, and its source is not remembered.
    seating = true;
    if (now - it->accepted >= settings.logon_timeout) {
      it = queued.erase(it);
    } else {
      ++it;
    }
  }
  return seating;
}

bool RemoteListener::Impl::Start(Queued q) {  // under mu
  auto conn = std::make_unique<Conn>();
  conn->source = std::move(q.source);
  conn->address = std::move(q.address);
  conn->known = q.known;
  conn->accepted = q.accepted;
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

bool RemoteListener::Impl::TakeWaitingPlace(const std::string& source, bool known_source) {  // under mu
  const auto now = Clock::now();
  const bool stalling = stalled.Holds(source, now);
  std::uint32_t all = 0, of_stalling = 0, checks = 0, known_checks = 0, known_places = 0;
  for (const auto& c : conns) {
    if (c->done.load() || c->logged_on || c->dropped) continue;
    if (c->checking) {
      ++(c->known ? known_checks : checks);
      continue;
    }
    ++all;
    if (c->known) ++known_places;
    if (stalling && stalled.Holds(c->source, now)) ++of_stalling;
  }
  // The logons checked or waiting for it have no more threads than the
  // places: while they are all taken, nobody takes a place; known sources
  // have a share of their own.
  if (known_source ? known_checks >= KnownShare() : checks >= settings.max_pending) return false;
  // Stalling sources never hold the last quarter of the places: a burst of
  // their reconnections leaves room for a client that means to log on.
  if (stalling && of_stalling >= settings.max_pending - settings.max_pending / 4) return false;
  // Known sources have places of their own besides the others'.
  if (known_source && known_places < KnownShare()) return true;
  if (all - known_places < settings.max_pending) return true;
  // The places are all taken. A stalling source takes none that is not
  // free; another takes the place of one that no longer makes progress, of
  // a stalling source first, then the one that has kept the server waiting
  // longest. One that progresses keeps its place: the newcomer waits.
  if (stalling) return false;
  using Rank = std::tuple<bool, Clock::duration>;
  Conn* victim = nullptr;
  Rank victim_rank{};
  for (const auto& c : conns) {
    // One whose thread has not begun has the server's turn; one whose
    // logon is checked holds no place; a known source's keeps its own.
    if (c->done.load() || c->logged_on || c->dropped || c->checking || c->known || !c->channel) continue;
    const Clock::duration peer_time = c->channel->PeerTime(now);
    if (peer_time < settings.progress_time) continue;
    const Rank rank{stalled.Holds(c->source, now), peer_time};
    if (!victim || rank > victim_rank) {
      victim = c.get();
      victim_rank = rank;
    }
  }
  if (!victim) return false;
  // Giving way is no stall: the source is not remembered for it.
  victim->dropped = true;
  victim->channel->Close();
  return true;
}

void RemoteListener::Impl::Stalled(const std::string& source) {
  stalled.Remember(source, Clock::now() + settings.stalled_source_time);
}

bool RemoteListener::Impl::Known(const std::string& source) { return known.Holds(source, Clock::now()); }

Status RemoteListener::Impl::BeginCheck(Conn& conn, const std::string& account) {
  std::unique_lock<std::mutex> lock(mu);
  if (!conn.known) {
    // Guesses at one account from many addresses go no faster than its
    // share of the checks and of the refusals waiting for their time.
    std::uint32_t of_account = 0;
    for (const auto& c : conns) {
      if (!c->done.load() && !c->known && !c->logged_on && c->account == account) ++of_account;
    }
    for (const Refusal& r : refusals) of_account += r.account == account ? 1 : 0;
    if (of_account >= settings.max_checks_per_account) return status::kRpcServerTooBusy;
  }
  conn.account = account;
  const std::uint32_t most = std::max<std::uint32_t>(settings.max_checks, 1);
  const std::uint32_t others = most - std::min(settings.reserved_checks, most - 1);
  if (conn.known) ++known_waiting;
  check_cv.wait(lock, [&] {
    return stopping.load() || (conn.known ? checks_running < most : checks_running < others && known_waiting == 0);
  });
  if (conn.known) {
    --known_waiting;
    check_cv.notify_all();
  }
  if (stopping.load()) return status::kCancelled;
  ++checks_running;
  conn.check_running = true;
  return status::kSuccess;
}

void RemoteListener::Impl::EndCheck(Conn& conn) {
  std::lock_guard<std::mutex> lock(mu);
  if (!conn.check_running) return;
  conn.check_running = false;
  --checks_running;
  check_cv.notify_all();
}

namespace internal {

std::string SourceOf(const std::string& address) {
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;
  char text[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof(text));
    return text;
  }
  // One network's addresses are one source, however many of them it uses.
  std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), 0);
  ::inet_ntop(AF_INET6, &v6, text, sizeof(text));
  return std::string(text) + "/64";
}

void RememberedSources::Remember(const std::string& source, Clock::time_point until) {
  std::lock_guard<std::mutex> lock(mu_);
  if (until_.size() >= max_ && until_.find(source) == until_.end()) {
    const auto now = Clock::now();
    std::erase_if(until_, [&](const auto& s) { return s.second <= now; });
    if (until_.size() >= max_ && !until_.empty()) {
      until_.erase(std::min_element(until_.begin(), until_.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
  }
  Clock::time_point& held = until_[source];
  held = std::max(held, until);
}

bool RememberedSources::Holds(const std::string& source, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = until_.find(source);
  if (it == until_.end()) return false;
  if (it->second > now) return true;
  until_.erase(it);
  return false;
}

}  // namespace internal

void RemoteListener::Impl::Told(const std::string& source, const std::string& account, bool success) {
  if (!settings.on_logon) return;
  if (success || failures->Failed(source, account, Clock::now())) settings.on_logon(source, account, success, 1);
}

void RemoteListener::Impl::TellFailures(bool all) {
  if (!settings.on_logon) return;
  for (const auto& r : failures->Due(Clock::now(), all)) settings.on_logon(r.source, r.account, false, r.count);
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
  impl->throttle = std::make_unique<internal::LogonThrottle>(impl->settings);
  impl->failures = std::make_unique<internal::FailureReports>(impl->settings.failure_report_interval);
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
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd.get(), 64) != 0) {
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
