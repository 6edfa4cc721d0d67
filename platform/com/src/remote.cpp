// Remote sessions over TCP and TLS with a PAM logon.
#include "platform/com/remote.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "internal.h"
#include "platform/security.h"
#include "platform/security/logon.h"
#include "platform/text.h"

namespace platform::com {

using internal::Bytes;

namespace {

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
using Clock = std::chrono::steady_clock;

// One TLS connection: whole frames out, whole frames in. Every use of the
// TLS object is under one lock; the socket is non-blocking, and a side that
// must wait for the socket waits with the lock released (reading) or for a
// bounded time (writing).
class TlsChannel {
 public:
  TlsChannel(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~TlsChannel() {
    SSL_free(ssl_);
    ::close(fd_);
  }
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  bool Send(std::uint8_t type, const Bytes& body) {
    if (body.size() > kMaxFrame) return false;
    Bytes frame(5 + body.size());
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(n >> (8 * i));
    frame[4] = type;
    std::copy(body.begin(), body.end(), frame.begin() + 5);
    const auto deadline = Clock::now() + kSendTimeout;
    std::lock_guard<std::mutex> lock(write_mu_);
    std::size_t done = 0;
    while (done < frame.size()) {
      if (closed_.load()) return false;
      int r, err;
      {
        std::lock_guard<std::mutex> ssl_lock(ssl_mu_);
        r = SSL_write(ssl_, frame.data() + done, static_cast<int>(frame.size() - done));
        err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      }
      if (r > 0) {
        done += static_cast<std::size_t>(r);
        continue;
      }
      if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) return Fail();
      if (!Wait(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, deadline)) return Fail();
    }
    return true;
  }

  // The next frame of at most `max` body bytes. False at the end of the
  // stream, on an error, a malformed or oversized frame, or the deadline.
  bool Receive(std::uint8_t& type, Bytes& body, std::uint32_t max, std::optional<Clock::time_point> deadline) {
    for (;;) {
      if (in_.size() >= 5) {
        const std::uint32_t n = in_[0] | (in_[1] << 8) | (in_[2] << 16) | (static_cast<std::uint32_t>(in_[3]) << 24);
        if (n > max) return Fail();
        if (in_.size() >= 5 + static_cast<std::size_t>(n)) {
          type = in_[4];
          body.assign(in_.begin() + 5, in_.begin() + 5 + n);
          in_.erase(in_.begin(), in_.begin() + 5 + n);
          return true;
        }
      }
      if (closed_.load()) return false;
      std::uint8_t buf[16384];
      int r, err;
      {
        std::lock_guard<std::mutex> ssl_lock(ssl_mu_);
        r = SSL_read(ssl_, buf, sizeof(buf));
        err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      }
      if (r > 0) {
        in_.insert(in_.end(), buf, buf + r);
        continue;
      }
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return Fail();
      if (!Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return Fail();
    }
  }

  // Ends the connection: a waiting reader or writer returns.
  void Close() {
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  bool Fail() {
    Close();
    return false;
  }
  bool Wait(short events, std::optional<Clock::time_point> deadline) {
    for (;;) {
      if (closed_.load()) return false;
      int timeout = 500;
      if (deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return false;
        timeout = static_cast<int>(std::min<long long>(left, 500));
      }
      pollfd p{fd_, events, 0};
      const int r = ::poll(&p, 1, timeout);
      if (r > 0) return (p.revents & (POLLERR | POLLNVAL)) == 0 || (p.revents & events);
      if (r < 0 && errno != EINTR) return false;
    }
  }

  int fd_;
  SSL* ssl_;
  std::mutex ssl_mu_;
  std::mutex write_mu_;
  std::atomic<bool> closed_{false};
  Bytes in_;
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
  // The reply, or nullopt when the connection ended first.
  std::optional<Bytes> Wait(std::uint32_t id) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return closed_ || waiting_[id].has_value(); });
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

// A reply: u32 call id, i32 HRESULT, then what the operation returns.
Bytes Reply(std::uint32_t id, HResult hr, const Bytes& payload = {}) {
  rpc::Writer w;
  w.PutU32(id);
  w.PutU32(static_cast<std::uint32_t>(hr));
  w.PutBytes(payload.data(), payload.size());
  return w.Take();
}

// Calls a client-side object over the connection (server side) or a
// server-side object (client side): sends the frame and waits for its reply.
HResult CallOver(TlsChannel& channel, PendingCalls& pending, std::uint8_t type, const Bytes& request_body,
                 Bytes& payload) {
  const std::uint32_t id = pending.Add();
  rpc::Writer w;
  w.PutU32(id);
  w.PutBytes(request_body.data(), request_body.size());
  if (!channel.Send(type, w.buf())) {
    pending.Complete(id, {});
    pending.Wait(id);
    return hr::kDisconnected;
  }
  const std::optional<Bytes> reply = pending.Wait(id);
  if (!reply || reply->size() < 8) return hr::kDisconnected;
  rpc::Reader r(*reply);
  r.GetU32();
  const auto result = static_cast<HResult>(r.GetU32());
  payload.assign(reply->begin() + 8, reply->end());
  return result;
}

SSL_CTX* NewContext(bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (ctx) SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  return ctx;
}

}  // namespace

// ---------------------------------------------------------------------------
// Server side.

struct RemoteListener::Impl : std::enable_shared_from_this<RemoteListener::Impl> {
  struct Conn {
    std::shared_ptr<TlsChannel> channel;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  ObjectServer* server = nullptr;
  RemoteSettings settings;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  mutable std::mutex mu;
  std::list<std::unique_ptr<Conn>> conns;

  ~Impl() {
    if (ctx) SSL_CTX_free(ctx);
  }

  void Accept() {
    while (!stopping.load()) {
      pollfd p{listen_fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mu);
      Reap();
      if (conns.size() >= settings.max_connections) {
        ::close(fd);  // refused at once: too many connections
        continue;
      }
      auto conn = std::make_unique<Conn>();
      Conn* c = conn.get();
      conns.push_back(std::move(conn));
      c->thread = std::thread([this, c, fd] {
        Serve(*c, fd);
        c->done = true;
      });
    }
  }

  void Reap() {  // under mu
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->done.load()) {
        (*it)->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Serve(Conn& conn, int fd) {
    const auto deadline = Clock::now() + settings.logon_timeout;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(settings.logon_timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((settings.logon_timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    SSL* ssl = SSL_new(ctx);
    if (!ssl) {
      ::close(fd);
      return;
    }
    SSL_set_fd(ssl, fd);
    auto channel = std::make_shared<TlsChannel>(fd, ssl);
    {
      std::lock_guard<std::mutex> lock(mu);
      conn.channel = channel;
      if (stopping.load()) return;
    }
    if (SSL_accept(ssl) != 1) return;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    // Nothing but the logon, within the deadline and the small frame limit.
    std::uint8_t type = 0;
    Bytes body;
    if (!channel->Receive(type, body, kMaxLogonFrame, deadline) || type != kLogon) return;
    rpc::PeerIdentity identity;
    {
      std::string user;
      security::SecretBytes password;
      try {
        rpc::Reader r(body);
        rpc::Decode(r, user);
        const std::size_t n = r.GetCount(1);
        const std::uint8_t* p = r.GetBytes(n);
        password.Append(p, n);
        r.ExpectEnd();
      } catch (const std::exception&) {
        std::fill(body.begin(), body.end(), 0);
        return;
      }
      std::fill(body.begin(), body.end(), 0);
      security::Token token;
      const Status s = security::LogonUser(user, password, token);
      if (s != status::kSuccess || !token) {
        rpc::Writer w;
        w.PutU32(static_cast<std::uint32_t>(hr::kLogonFailure));
        channel->Send(kLogonResult, w.buf());
        return;
      }
      identity.uid = token->uid;
      identity.gid = token->gid;
      identity.groups = token->groups;
    }
    {
      rpc::Writer w;
      w.PutU32(0);
      if (!channel->Send(kLogonResult, w.buf())) return;
    }
    RunSession(channel, identity);
  }

  void RunSession(const std::shared_ptr<TlsChannel>& shared_channel, const rpc::PeerIdentity& identity) {
    TlsChannel& channel = *shared_channel;
    auto session = server->OpenSession();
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
      return std::make_shared<internal::RemoteObject>(
          [ch, pending, id](const Uuid& iid, std::int32_t method, std::vector<Param>& args) -> HResult {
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
            const HResult r = CallOver(*ch, *pending, kCallback, w.buf(), outs);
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
          [ch, pending, id](const Uuid& iid) -> HResult {
            rpc::Writer w;
            rpc::Encode(w, id);
            rpc::Encode(w, iid);
            w.PutU32(static_cast<std::uint32_t>(kQueryMethod));
            rpc::Encode(w, Bytes{});
            Bytes outs;
            return CallOver(*ch, *pending, kCallback, w.buf(), outs);
          },
          nullptr);
    };

    for (;;) {
      std::uint8_t type = 0;
      Bytes body;
      if (!channel.Receive(type, body, kMaxFrame, std::nullopt)) break;
      if (type == kCallbackResult) {
        if (body.size() < 8) break;
        const std::uint32_t id =
            body[0] | (body[1] << 8) | (body[2] << 16) | (static_cast<std::uint32_t>(body[3]) << 24);
        callbacks->Complete(id, std::move(body));
        continue;
      }
      if (type != kRequest || body.size() < 5) break;
      {
        std::unique_lock<std::mutex> lock(workers_mu);
        if (running >= settings.max_calls_per_connection) {
          const std::uint32_t id =
              body[0] | (body[1] << 8) | (body[2] << 16) | (static_cast<std::uint32_t>(body[3]) << 24);
          lock.unlock();
          if (!channel.Send(kResponse, Reply(id, hr::FromStatus(status::kRpcServerTooBusy)))) break;
          continue;
        }
        ++running;
      }
      std::thread([&, body = std::move(body)] {
        HandleRequest(channel, *session, identity, body, resolver);
        std::lock_guard<std::mutex> lock(workers_mu);
        --running;
        workers_cv.notify_all();
      }).detach();
    }
    channel.Close();
    callbacks->CloseAll();
    {
      std::unique_lock<std::mutex> lock(workers_mu);
      workers_cv.wait(lock, [&] { return running == 0; });
    }
    server->CloseSession(*session);
  }

  void HandleRequest(TlsChannel& channel, ObjectServer::Session& session, const rpc::PeerIdentity& identity,
                     const Bytes& body, const ObjectServer::Resolver& resolver) {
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
        Bytes args, outs;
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
};

RemoteListener::RemoteListener() : impl_(std::make_shared<Impl>()) {}
RemoteListener::~RemoteListener() { Stop(); }

Status RemoteListener::Start(ObjectServer& server, const RemoteSettings& settings) {
  Stop();
  auto impl = std::make_shared<Impl>();
  impl->server = &server;
  impl->settings = settings;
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
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return StatusFromErrno(errno);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 64) != 0) {
    const int err = errno;
    ::close(fd);
    return StatusFromErrno(err);
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  impl->port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                                : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  impl->listen_fd = fd;
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->Accept(); });
  impl_ = std::move(impl);
  return status::kSuccess;
}

void RemoteListener::Stop() {
  if (!impl_ || impl_->listen_fd < 0) return;
  impl_->stopping = true;
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  ::close(impl_->listen_fd);
  impl_->listen_fd = -1;
  std::list<std::unique_ptr<Impl::Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (auto& c : impl_->conns) {
      if (c->channel) c->channel->Close();
    }
    conns.swap(impl_->conns);
  }
  for (auto& c : conns) c->thread.join();
}

std::uint16_t RemoteListener::port() const { return impl_ ? impl_->port : 0; }

std::size_t RemoteListener::connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& c : impl_->conns) n += c->done.load() ? 0 : 1;
  return n;
}

// ---------------------------------------------------------------------------
// Client side.

namespace {

class RemoteConnection : public Connection {
 public:
  ~RemoteConnection() override {
    if (channel_) channel_->Close();
    pending_.CloseAll();
    if (reader_.joinable()) reader_.join();
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return callbacks_running_ == 0; });
    }
    channel_.reset();
    if (ctx_) SSL_CTX_free(ctx_);
  }

  HResult Open(const std::string& host, std::uint16_t port, const std::string& trusted, const std::string& user,
               const std::string& password) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
      return hr::FromStatus(1722);
    }
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
      fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        ::close(fd);
        fd = -1;
      }
    }
    ::freeaddrinfo(found);
    if (fd < 0) return hr::FromStatus(1722);
    ctx_ = NewContext(false);
    if (!ctx_ || SSL_CTX_load_verify_locations(ctx_, trusted.c_str(), nullptr) != 1) {
      ::close(fd);
      ERR_clear_error();
      return hr::FromStatus(status::kInvalidParameter);
    }
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
      SSL_set_tlsext_host_name(ssl, host.c_str());
    }
    channel_ = std::make_shared<TlsChannel>(fd, ssl);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (SSL_connect(ssl) != 1) {
      ERR_clear_error();
      return hr::FromStatus(status::kAccessDenied);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    {
      rpc::Writer w;
      rpc::Encode(w, user);
      w.PutCount(password.size());
      w.PutBytes(password.data(), password.size());
      Bytes body = w.Take();
      const bool sent = channel_->Send(kLogon, body);
      std::fill(body.begin(), body.end(), 0);
      if (!sent) return hr::kDisconnected;
    }
    std::uint8_t type = 0;
    Bytes reply;
    if (!channel_->Receive(type, reply, kMaxLogonFrame, Clock::now() + std::chrono::seconds(30)) ||
        type != kLogonResult || reply.size() != 4) {
      return hr::kDisconnected;
    }
    const auto result = static_cast<HResult>(reply[0] | (reply[1] << 8) | (reply[2] << 16) |
                                             (static_cast<std::uint32_t>(reply[3]) << 24));
    if (hresult::Failed(result)) return result;
    reader_ = std::thread([this] { Read(); });
    return hresult::kOk;
  }

  HResult CreateInstance(const Uuid& clsid, const Uuid& iid, Ref& out) override {
    rpc::Writer w;
    w.PutU8(kCreate);
    rpc::Encode(w, clsid);
    rpc::Encode(w, iid);
    Bytes payload;
    const HResult r = CallOver(*channel_, pending_, kRequest, w.buf(), payload);
    if (hresult::Failed(r)) return r;
    Uuid id;
    try {
      rpc::Reader rd(payload);
      rpc::Decode(rd, id);
    } catch (const std::exception&) {
      return hresult::kUnexpected;
    }
    out = Proxy(id);
    return hresult::kOk;
  }

  bool Connected() const override { return !broken_.load(); }

 private:
  Ref Proxy(const Uuid& id) {
    auto self = std::static_pointer_cast<RemoteConnection>(shared_from_this());
    return std::make_shared<internal::RemoteObject>(
        [self, id](const Uuid& iid, std::int32_t method, std::vector<Param>& args) {
          return self->Invoke(id, iid, method, args);
        },
        [self, id](const Uuid& iid) {
          rpc::Writer w;
          w.PutU8(kQuery);
          rpc::Encode(w, id);
          rpc::Encode(w, iid);
          Bytes payload;
          return CallOver(*self->channel_, self->pending_, kRequest, w.buf(), payload);
        },
        [self, id] {
          if (self->broken_.load()) return;
          rpc::Writer w;
          w.PutU8(kRelease);
          rpc::Encode(w, id);
          Bytes payload;
          CallOver(*self->channel_, self->pending_, kRequest, w.buf(), payload);
        });
  }

  HResult Invoke(const Uuid& id, const Uuid& iid, std::int32_t method, std::vector<Param>& args) {
    Bytes in;
    try {
      in = internal::EncodeParams(args, [this](const Ref& object) {
        ObjectRefWire ref;
        if (!object) return ref;
        ref.kind = ObjectRefWire::kConnection;
        ref.id = Uuid::Create();
        std::lock_guard<std::mutex> lock(mu_);
        exports_[ref.id] = object;
        return ref;
      });
    } catch (const std::exception&) {
      return hresult::kInvalidArg;
    }
    rpc::Writer w;
    w.PutU8(kInvoke);
    rpc::Encode(w, id);
    rpc::Encode(w, iid);
    w.PutU32(static_cast<std::uint32_t>(method));
    rpc::Encode(w, in);
    Bytes payload;
    const HResult r = CallOver(*channel_, pending_, kRequest, w.buf(), payload);
    if (hresult::Failed(r)) return r;
    try {
      rpc::Reader rd(payload);
      Bytes outs;
      rpc::Decode(rd, outs);
      internal::DecodeOutputs(outs, args, [this](const ObjectRefWire& ref) -> Ref {
        return ref.kind == ObjectRefWire::kSession ? Proxy(ref.id) : nullptr;
      });
    } catch (const std::exception&) {
      return hresult::kUnexpected;
    }
    return r;
  }

  void Read() {
    for (;;) {
      std::uint8_t type = 0;
      Bytes body;
      if (!channel_->Receive(type, body, kMaxFrame, std::nullopt) || body.size() < 4) break;
      const std::uint32_t id = body[0] | (body[1] << 8) | (body[2] << 16) | (static_cast<std::uint32_t>(body[3]) << 24);
      if (type == kResponse) {
        pending_.Complete(id, std::move(body));
      } else if (type == kCallback) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          ++callbacks_running_;
        }
        std::thread([this, id, body = std::move(body)] {
          RunCallback(id, body);
          std::lock_guard<std::mutex> lock(mu_);
          --callbacks_running_;
          cv_.notify_all();
        }).detach();
      } else {
        break;
      }
    }
    broken_ = true;
    channel_->Close();
    pending_.CloseAll();
  }

  void RunCallback(std::uint32_t id, const Bytes& body) {
    HResult result = hresult::kInvalidArg;
    Bytes payload;
    try {
      rpc::Reader r(body);
      r.GetU32();
      Uuid object, iid;
      rpc::Decode(r, object);
      rpc::Decode(r, iid);
      const auto method = static_cast<std::int32_t>(r.GetU32());
      Bytes args;
      rpc::Decode(r, args);
      r.ExpectEnd();
      Ref target;
      {
        std::lock_guard<std::mutex> lock(mu_);
        const auto it = exports_.find(object);
        if (it != exports_.end()) target = it->second;
      }
      if (!target) {
        result = hr::kObjectNotConnected;
      } else if (method == kQueryMethod) {
        result = target->Supports(iid) ? hresult::kOk : hresult::kNoInterface;
      } else if (!target->Supports(iid)) {
        result = hresult::kNoInterface;
      } else {
        std::vector<Param> params = internal::DecodeParams(args, {});
        std::vector<bool> was_empty(params.size());
        for (std::size_t i = 0; i < params.size(); ++i)
          was_empty[i] = params[i].value.IsEmpty() && !params[i].is_object;
        result = target->Invoke(iid, method, params);
        rpc::Writer w;
        rpc::Encode(w, internal::EncodeOutputs(was_empty, params, [](const Ref&) { return ObjectRefWire{}; }));
        payload = w.Take();
      }
    } catch (const std::exception&) {
      result = hresult::kFail;
    }
    channel_->Send(kCallbackResult, Reply(id, result, payload));
  }

  SSL_CTX* ctx_ = nullptr;
  std::shared_ptr<TlsChannel> channel_;
  PendingCalls pending_;
  std::thread reader_;
  std::atomic<bool> broken_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint32_t callbacks_running_ = 0;
  std::map<Uuid, Ref> exports_;  // the objects passed to the server, for its callbacks
};

}  // namespace

HResult ConnectRemote(const std::string& host, std::uint16_t port, const std::string& trusted_certificates,
                      const std::string& user, const std::string& password, std::shared_ptr<Connection>& out) {
  auto connection = std::make_shared<RemoteConnection>();
  const HResult r = connection->Open(host, port, trusted_certificates, user, password);
  if (hresult::Failed(r)) return r;
  out = std::move(connection);
  return hresult::kOk;
}

}  // namespace platform::com
