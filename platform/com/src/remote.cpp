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
  while (!stopping.load()) {
    TellFailures(false);
    pollfd p{listen_fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof(peer);
    UniqueFd fd(::accept4(listen_fd.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC));
    if (!fd) continue;
    char address[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, address, sizeof(address));
    } else if (peer.ss_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, address, sizeof(address));
    }
    std::lock_guard<std::mutex> lock(mu);
    Reap();
    if (!TakeWaitingPlace(address)) continue;
    auto conn = std::make_unique<Conn>();
    conn->source = address;
    Conn* c = conn.get();
    conns.push_back(std::move(conn));
    try {
      c->thread = std::thread([this, c, fd = std::move(fd)]() mutable {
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
      // refused like one over the limit, and the listener keeps accepting.
      conns.pop_back();
    }
  }
}

bool RemoteListener::Impl::TakeWaitingPlace(const std::string& source) {  // under mu
  const auto now = Clock::now();
  const bool stalling = stalled.Holds(source, now);
  std::uint32_t all = 0, own = 0, of_stalling = 0;
  for (const auto& c : conns) {
    if (c->done.load() || c->logged_on || c->dropped) continue;
    ++all;
    if (c->source == source) ++own;
    if (stalling && stalled.Holds(c->source, now)) ++of_stalling;
  }
  if (own >= settings.max_pending_per_source) return false;
  // Stalling sources never hold the last quarter of the places: a burst of
  // their reconnections, all at the server's turn and so none to give way,
  // leaves room for a client that means to log on.
  if (stalling && of_stalling >= settings.max_pending - settings.max_pending / 4) return false;
  if (all < settings.max_pending) return true;
  // The places are all taken, and holding one long is no claim to it: a
  // connection that waits on its peer gives way to a newcomer, but not to
  // one of a source whose connections stall, which would only take it back
  // and wait in its turn.
  if (stalling) return false;
  // The one to give way: of a stalling source first, then one that has sent
  // nothing for half the first-byte time, then the one that has waited
  // longest. A connection just accepted has had no time to speak: it is no
  // more silent than its peer's round trip.
  const auto silent_after = settings.first_byte_timeout / 2;
  using Rank = std::tuple<bool, bool, Clock::duration>;
  Conn* victim = nullptr;
  Rank victim_rank{};
  for (const auto& c : conns) {
    if (c->done.load() || c->logged_on || c->dropped) continue;
    // One whose thread has not begun yet has waited since its accept; in a
    // burst of accepts, such are all there is to give way.
    const std::optional<Clock::duration> waited =
        c->channel ? c->channel->WaitingForPeer(now) : std::optional<Clock::duration>(now - c->accepted);
    if (!waited) continue;
    const Rank rank{stalled.Holds(c->source, now), !c->heard.load() && *waited >= silent_after, *waited};
    if (!victim || rank > victim_rank) {
      victim = c.get();
      victim_rank = rank;
    }
  }
  if (!victim) return false;
  victim->dropped = true;
  if (victim->channel) victim->channel->Close();
  Stalled(victim->source);
  return true;
}

void RemoteListener::Impl::Stalled(const std::string& source) {
  stalled.Stalled(source, Clock::now() + settings.stalled_source_time);
}

namespace internal {

void StalledSources::Stalled(const std::string& source, Clock::time_point until) {
  std::lock_guard<std::mutex> lock(mu_);
  if (until_.size() >= kMaxSources && until_.find(source) == until_.end()) {
    const auto now = Clock::now();
    std::erase_if(until_, [&](const auto& s) { return s.second <= now; });
    if (until_.size() >= kMaxSources) {
      until_.erase(std::min_element(until_.begin(), until_.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
  }
  Clock::time_point& held = until_[source];
  held = std::max(held, until);
}

bool StalledSources::Holds(const std::string& source, Clock::time_point now) {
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
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  impl_->listen_fd.reset();
  std::list<std::unique_ptr<Impl::Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (auto& c : impl_->conns) {
      if (c->channel) c->channel->Close();
    }
    conns.swap(impl_->conns);
  }
  for (auto& c : conns) c->thread.join();
  impl_->TellFailures(true);
}

std::uint16_t RemoteListener::port() const { return impl_ ? impl_->port : 0; }

std::size_t RemoteListener::connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& c : impl_->conns) n += c->done.load() ? 0 : 1;
  return n;
}

}  // namespace platform::com
