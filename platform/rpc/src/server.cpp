// Server side of the run-time: worker threads share one epoll set; the worker
// that receives a request runs it, while another waits for the next one, so a
// slow or silent client only ever occupies its own connection.

#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <shared_mutex>
#include <thread>

#include "platform/rpc/frame.h"
#include "platform/rpc/runtime.h"
#include "platform/text.h"
#include "socket_io.h"

namespace platform::rpc {
namespace {

constexpr std::size_t kMaxConnections = 4096;
// A client that does not take its reply for this long loses its connection.
constexpr int kReplyTimeoutMs = 10000;
constexpr Status kNoProtseqsRegistered = 1714;
// Marks the epoll entries of listening sockets, so that an endpoint added
// while the server listens is told apart from connections without a lock.
constexpr std::uint64_t kListenTag = std::uint64_t{1} << 32;

// Threads for calls and rundowns, started on demand up to a limit.
class Pool {
 public:
  ~Pool() { Stop(); }

  void SetLimit(std::size_t limit) {
    std::lock_guard lock(mu_);
    limit_ = limit < 1 ? 1 : limit;
  }

  // Runs `task` on a pool thread; inline when the pool has stopped.
  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      if (!stopped_) {
        queue_.push_back(std::move(task));
        if (idle_ < queue_.size() && threads_.size() < limit_) {
          threads_.emplace_back([this] { Work(); });
        } else {
          cv_.notify_one();
        }
        return;
      }
    }
    task();
  }

  // Runs what is queued, then ends the threads.
  void Stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopping_ = true;
      cv_.notify_all();
    }
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (threads_.empty()) {
          stopped_ = true;
          break;
        }
        threads.swap(threads_);
      }
      for (auto& t : threads) t.join();
      threads.clear();
    }
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (queue_.empty()) return;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t limit_ = 1;
  bool stopping_ = false;
  bool stopped_ = false;
};

struct Registered {
  InterfaceTable table;
  std::uint32_t max_calls = 0;
  SecurityCallback callback;
  std::mutex mu;
  std::condition_variable idle;
  std::uint32_t active = 0;
};

struct ContextEntry {
  void* user = nullptr;
  Uuid interface_id;
  std::function<void(void*)> rundown;
};

// The contexts of one client binding, alive while any of its connections is.
struct Association {
  Uuid id;
  std::uint32_t uid = 0;
  std::int32_t pid = 0;
  std::mutex mu;
  std::map<Uuid, ContextEntry> contexts;
  std::function<void(std::function<void()>)> post;

  ~Association() {
    if (contexts.empty()) return;
    auto left = std::make_shared<std::map<Uuid, ContextEntry>>(std::move(contexts));
    auto run = [left] {
      for (auto& [id, entry] : *left) {
        if (!entry.rundown) continue;
        try {
          entry.rundown(entry.user);
        } catch (...) {
          // A failing rundown must not take the server down.
        }
      }
    };
    if (post) {
      post(std::move(run));
    } else {
      run();
    }
  }
};

struct Connection {
  int fd = -1;
  PeerIdentity peer;
  std::shared_ptr<Association> association;
  std::uint32_t authn_level = authn::kLevelNone;
  std::uint32_t authn_service = authn::kServiceNone;
  bool bound = false;
  FrameDecoder decoder;
  // Held while a worker serves the connection. Only one worker is woken for a
  // connection at a time anyway; the lock makes that hand-over explicit.
  std::mutex serve_mu;
  std::mutex write_mu;

  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
  bool Send(FrameType type, std::uint32_t call_id, const Bytes& body, int timeout_ms) {
    std::lock_guard lock(write_mu);
    return io::SendFrame(fd, type, call_id, body, timeout_ms);
  }
};

// What the call running on this thread sees.
struct CallState {
  CallAttributes attributes;
  Connection* connection = nullptr;
  std::uint32_t call_id = 0;
  Association* association = nullptr;
  std::function<void(void*)> rundown;
};

thread_local CallState* tls_call = nullptr;
thread_local const PeerIdentity* tls_impersonated = nullptr;

Bytes StatusBody(Status s) {
  Writer w;
  Encode(w, ResponseHead{s});
  return w.Take();
}

}  // namespace

struct Server::Impl {
  struct Endpoint {
    std::string path;
    int fd = -1;
    int lock_fd = -1;
  };

  Impl() { rundowns.SetLimit(2); }

  std::mutex mu;
  std::vector<Endpoint> endpoints;
  bool listening = false;
  bool stop_requested = false;
  std::condition_variable stop_cv;
  std::uint32_t max_calls = 0;
  std::atomic<bool> stopping{false};

  std::shared_mutex interfaces_mu;
  std::map<Uuid, std::shared_ptr<Registered>> interfaces;

  std::mutex assoc_mu;
  std::map<Uuid, std::weak_ptr<Association>> associations;

  std::atomic<std::uint32_t> active_calls{0};
  std::mutex calls_mu;
  std::condition_variable calls_cv;

  // Every worker waits on the same epoll set; a connection is armed for one
  // event at a time, so the worker that takes a request runs it itself and
  // only one thread ever reads a connection.
  int epfd = -1;
  int wake_fd = -1;
  std::mutex threads_mu;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> waiting{0};  // workers inside epoll_wait
  std::size_t thread_limit = 1;

  std::mutex conns_mu;
  std::map<int, std::shared_ptr<Connection>> connections;

  Pool rundowns;

  ~Impl() {
    Stop();
    WaitThreads();
    WaitCalls();
    rundowns.Stop();
    for (auto& e : endpoints) {
      if (e.lock_fd >= 0) {
        ::unlink(e.path.c_str());
        ::close(e.lock_fd);  // the lock file stays; its lock goes with the descriptor
      }
      ::close(e.fd);  // an abstract name goes with its socket
    }
  }

  // Does not wait: a procedure may stop its own server.
  Status Stop() {
    {
      std::lock_guard lock(mu);
      if (!listening) return platform::status::kRpcNotListening;
      listening = false;
    }
    stopping = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);  // never read: wakes every worker
    std::map<int, std::shared_ptr<Connection>> dropped;
    {
      std::lock_guard lock(conns_mu);
      dropped.swap(connections);
    }
    for (auto& [fd, c] : dropped) {
      ::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
      ::shutdown(fd, SHUT_RDWR);
    }
    dropped.clear();  // connections without a running call close here
    {
      std::lock_guard lock(mu);
      stop_requested = true;
    }
    stop_cv.notify_all();
    return platform::status::kSuccess;
  }

  // Joins the workers of a stopped server; never called on a worker.
  void WaitThreads() {
    for (;;) {
      std::vector<std::thread> ended;
      {
        std::lock_guard lock(threads_mu);
        if (threads.empty()) break;
        ended.swap(threads);
      }
      for (auto& t : ended) t.join();
    }
    if (epfd >= 0) ::close(epfd);
    if (wake_fd >= 0) ::close(wake_fd);
    epfd = wake_fd = -1;
  }

  void WaitCalls() {
    std::unique_lock lock(calls_mu);
    calls_cv.wait(lock, [&] { return active_calls.load() == 0; });
  }

  // Keeps one worker waiting for new requests while this one runs a call.
  void EnsureSpareWorker() {
    if (waiting.load() > 0) return;
    std::lock_guard lock(threads_mu);
    if (waiting.load() == 0 && threads.size() < thread_limit && !stopping) threads.emplace_back([this] { Worker(); });
  }

  void Rearm(int fd, std::uint32_t events, std::uint64_t tag = 0) {
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT;
    ev.data.u64 = tag | static_cast<std::uint32_t>(fd);
    ::epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev);  // fails harmlessly for a dropped connection
  }

  // Called with `mu` held while listening.
  void WatchEndpoint(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = kListenTag | static_cast<std::uint32_t>(fd);
    ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
  }

  void Drop(int fd) {
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lock(conns_mu);
      auto it = connections.find(fd);
      if (it == connections.end()) return;
      c = std::move(it->second);
      connections.erase(it);
    }
    ::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
    ::shutdown(fd, SHUT_RDWR);
    // The descriptor closes when the last user of the connection lets go.
  }

  void Accept(int lfd) {
    for (;;) {
      const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // The pending connection stays; pause instead of spinning on it.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return;
      }
      auto c = std::make_shared<Connection>();
      c->fd = fd;
      if (!io::ReadPeer(fd, c->peer)) continue;  // closes fd
      std::lock_guard lock(conns_mu);
      if (stopping || connections.size() >= kMaxConnections) continue;
      connections.emplace(fd, c);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
      ev.data.fd = fd;
      if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) connections.erase(fd);
    }
  }

  void Worker() {
    for (;;) {
      ++waiting;
      epoll_event ev{};
      const int n = ::epoll_wait(epfd, &ev, 1, -1);
      --waiting;
      if (n < 0 && errno != EINTR) return;
      if (n <= 0) continue;
      const int fd = static_cast<int>(static_cast<std::uint32_t>(ev.data.u64));
      if (fd == wake_fd || stopping) return;
      if (ev.data.u64 & kListenTag) {
        Accept(fd);
        Rearm(fd, EPOLLIN, kListenTag);
      } else {
        Serve(fd);
      }
    }
  }

  void Serve(int fd) {
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lock(conns_mu);
      auto it = connections.find(fd);
      if (it == connections.end()) return;
      c = it->second;
    }
    std::lock_guard serving(c->serve_mu);
    std::uint8_t buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0 || !c->decoder.Feed(buf, static_cast<std::size_t>(n))) {
        Drop(fd);
        return;
      }
      // Frames are handled as they complete, so a client that keeps sending
      // never makes the buffer grow beyond one frame.
      while (auto frame = c->decoder.Next()) {
        if (!Handle(c, *frame)) {
          Drop(fd);
          return;
        }
      }
      if (static_cast<std::size_t>(n) < sizeof buf) break;
    }
    Rearm(fd, EPOLLIN | EPOLLRDHUP);
  }

  // One frame from a client; false drops the connection.
  bool Handle(const std::shared_ptr<Connection>& c, const Frame& frame) {
    if (!c->bound || frame.header.type == FrameType::kBind) {
      // A bound connection may bind again to carry new auth info for its
      // association; its contexts stay where they are.
      if (frame.header.type != FrameType::kBind) return false;
      BindBody bind;
      try {
        bind = ParseBind(frame.body);
      } catch (const DecodeError&) {
        return false;
      }
      const Status s = Bind(*c, bind);
      c->Send(FrameType::kBindAck, frame.header.call_id, StatusBody(s), kReplyTimeoutMs);
      return s == platform::status::kSuccess;
    }
    if (frame.header.type != FrameType::kRequest) return false;
    std::size_t args = 0;
    try {
      ParseRequest(frame.body, args);
    } catch (const DecodeError&) {
      return false;
    }
    if (active_calls.fetch_add(1) >= max_calls) {
      FinishCall();
      return c->Send(FrameType::kResponse, frame.header.call_id, StatusBody(platform::status::kRpcServerTooBusy),
                     kReplyTimeoutMs);
    }
    EnsureSpareWorker();
    Execute(*c, frame);
    FinishCall();
    return true;
  }

  void FinishCall() {
    if (active_calls.fetch_sub(1) == 1) {
      std::lock_guard lock(calls_mu);
      calls_cv.notify_all();
    }
  }

  Status Bind(Connection& c, const BindBody& bind) {
    if (bind.version != kProtocolVersion || bind.association.IsNil()) return platform::status::kRpcProtocolError;
    if (bind.authn_level > authn::kLevelPktPrivacy) return kUnknownAuthnLevel;
    // Without an authentication service nothing is authenticated, whatever
    // level the client names.
    const std::uint32_t level = bind.authn_service == authn::kServiceNone ? authn::kLevelNone : bind.authn_level;
    if (c.bound) {
      // Another association would move the connection's contexts elsewhere.
      if (bind.association != c.association->id) return platform::status::kRpcProtocolError;
      c.authn_level = level;
      c.authn_service = bind.authn_service;
      return platform::status::kSuccess;
    }
    c.authn_level = level;
    c.authn_service = bind.authn_service;
    std::lock_guard lock(assoc_mu);
    auto& slot = associations[bind.association];
    auto a = slot.lock();
    if (a) {
      // Only the process that opened an association may join it.
      if (a->uid != c.peer.uid || a->pid != c.peer.pid) return platform::status::kAccessDenied;
    } else {
      a = std::make_shared<Association>();
      a->id = bind.association;
      a->uid = c.peer.uid;
      a->pid = c.peer.pid;
      a->post = [this](std::function<void()> task) { rundowns.Post(std::move(task)); };
      slot = a;
    }
    // Forget entries whose association has ended.
    for (auto it = associations.begin(); it != associations.end();) {
      it = it->second.expired() && it->first != bind.association ? associations.erase(it) : std::next(it);
    }
    c.association = std::move(a);
    c.bound = true;
    return platform::status::kSuccess;
  }

  void Execute(Connection& c, const Frame& frame) {
    std::size_t args = 0;
    const RequestHead head = ParseRequest(frame.body, args);
    Status st = platform::status::kSuccess;
    Writer out;
    ResponseHead ok{0};
    Encode(out, ok);
    std::shared_ptr<Registered> reg;
    {
      std::shared_lock lock(interfaces_mu);
      auto it = interfaces.find(head.interface_id);
      if (it != interfaces.end()) reg = it->second;
    }
    bool counted = false;
    if (!reg || reg->table.major != head.major || reg->table.minor < head.minor) {
      st = platform::status::kRpcUnknownIf;
    } else if (head.procnum >= reg->table.procedures.size() || !reg->table.procedures[head.procnum]) {
      st = platform::status::kRpcProcnumOutOfRange;
    } else {
      std::lock_guard lock(reg->mu);
      if (reg->active >= reg->max_calls) {
        st = platform::status::kRpcServerTooBusy;
      } else {
        ++reg->active;
        counted = true;
      }
    }
    if (st == platform::status::kSuccess) {
      CallState state;
      state.attributes.identity = &c.peer;
      state.attributes.authn_level = c.authn_level;
      state.attributes.authn_service = c.authn_service;
      state.attributes.interface_id = head.interface_id;
      state.attributes.procnum = head.procnum;
      state.attributes.object = head.object;
      state.association = c.association.get();
      state.connection = &c;
      state.call_id = frame.header.call_id;
      state.rundown = reg->table.rundown;
      try {
        if (reg->callback) st = reg->callback(state.attributes);
        if (st == platform::status::kSuccess) {
          tls_call = &state;
          Reader in(frame.body.data() + args, frame.body.size() - args);
          reg->table.procedures[head.procnum](in, out);
        }
      } catch (const Exception& e) {
        st = e.status() == 0 ? platform::status::kRpcCallFailed : e.status();
      } catch (const DecodeError&) {
        st = platform::status::kRpcXBadStubData;
      } catch (const std::bad_alloc&) {
        st = platform::status::kRpcOutOfResources;
      } catch (...) {
        st = platform::status::kRpcCallFailed;
      }
      tls_call = nullptr;
      tls_impersonated = nullptr;
    }
    if (counted) {
      std::lock_guard lock(reg->mu);
      if (--reg->active == 0) reg->idle.notify_all();
    }
    Bytes body;
    if (st == platform::status::kSuccess && out.buf().size() > kMaxFrameBody) {
      st = platform::status::kRpcOutOfResources;  // a reply that cannot travel
    }
    if (st != platform::status::kSuccess) {
      body = StatusBody(st);
    } else {
      body = out.Take();
    }
    if (!c.Send(FrameType::kResponse, frame.header.call_id, body, kReplyTimeoutMs)) {
      ::shutdown(c.fd, SHUT_RDWR);  // the next read sees the end and drops it
    }
  }

};

Exception::Exception(Status status)
    : std::runtime_error("RPC call failed with status " + std::to_string(status)), status_(status) {}

std::string RuntimeDirectory() {
  const char* dir = std::getenv("NORVA_RPC_DIR");
  return dir && *dir ? std::string(dir) : std::string("/run/norva");
}

Status EndpointPath(std::wstring_view endpoint, std::string& path) {
  std::string name;
  try {
    name = text::ToUtf8(endpoint);
  } catch (const text::ConversionError&) {
    return platform::status::kRpcInvalidEndpointFormat;
  }
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return platform::status::kRpcInvalidEndpointFormat;
  }
  std::string full = RuntimeDirectory() + "/" + name;
  if (full.size() >= sizeof(sockaddr_un::sun_path)) return platform::status::kRpcInvalidEndpointFormat;
  path = std::move(full);
  return platform::status::kSuccess;
}

Server::Server() : impl_(std::make_shared<Impl>()) {}
Server::~Server() = default;

namespace {

// A listening socket bound to `name` (a path, or an abstract name beginning
// with a zero byte); for a path the mode is set before anyone can connect.
Status ListenOn(const std::string& name, int& out) {
  sockaddr_un addr{};
  socklen_t len = 0;
  if (!io::MakeAddress(name, addr, len)) return platform::status::kRpcInvalidEndpointFormat;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return StatusFromErrno(errno);
  const bool abstract = name[0] == '\0';
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    // An abstract name has no lock file: a bound name is a live server.
    const Status s = abstract && errno == EADDRINUSE ? kDuplicateEndpoint : StatusFromErrno(errno);
    ::close(fd);
    return s;
  }
  if ((!abstract && ::chmod(name.c_str(), 0660) != 0) || ::listen(fd, SOMAXCONN) != 0) {
    const Status s = StatusFromErrno(errno);
    if (!abstract) ::unlink(name.c_str());
    ::close(fd);
    return s;
  }
  out = fd;
  return platform::status::kSuccess;
}

}  // namespace

Status Server::UseEndpoint(std::wstring_view endpoint, EndpointKind kind) {
  std::string path;
  if (const Status s = EndpointPath(endpoint, path)) return s;
  if (kind == EndpointKind::kAbstract) {
    const std::string name = std::string(1, '\0') + path;
    std::lock_guard lock(impl_->mu);
    for (const auto& e : impl_->endpoints) {
      if (e.path == name) return kDuplicateEndpoint;
    }
    int fd = -1;
    if (const Status s = ListenOn(name, fd)) return s;
    impl_->endpoints.push_back({name, fd, -1});
    if (impl_->listening) impl_->WatchEndpoint(fd);
    return platform::status::kSuccess;
  }
  const std::string dir = RuntimeDirectory();
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return StatusFromErrno(errno);
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return StatusFromErrno(errno);
  // Anyone who can write the folder could swap the socket under the clients.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & S_IWOTH)) return platform::status::kAccessDenied;

  std::lock_guard lock(impl_->mu);
  for (const auto& e : impl_->endpoints) {
    if (e.path == path) return kDuplicateEndpoint;
  }
  const std::string lock_path = path + ".lock";
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_fd < 0) return StatusFromErrno(errno);
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    return kDuplicateEndpoint;  // a live server holds it
  }
  // Whoever held the lock before is gone: a socket left behind is stale.
  struct stat old{};
  if (::lstat(path.c_str(), &old) == 0) {
    if (!S_ISSOCK(old.st_mode) || ::unlink(path.c_str()) != 0) {
      ::close(lock_fd);
      return platform::status::kAccessDenied;
    }
  }
  int fd = -1;
  if (const Status s = ListenOn(path, fd)) {
    ::close(lock_fd);
    return s;
  }
  impl_->endpoints.push_back({path, fd, lock_fd});
  // An endpoint added while the server listens is served at once.
  if (impl_->listening) impl_->WatchEndpoint(fd);
  return platform::status::kSuccess;
}

Status Server::RegisterInterface(const InterfaceTable& table, std::uint32_t max_calls, SecurityCallback callback) {
  if (max_calls == 0) return platform::status::kInvalidParameter;
  auto reg = std::make_shared<Registered>();
  reg->table = table;
  reg->max_calls = max_calls;
  reg->callback = std::move(callback);
  std::unique_lock lock(impl_->interfaces_mu);
  if (impl_->interfaces.count(table.id)) return platform::status::kRpcAlreadyRegistered;
  impl_->interfaces.emplace(table.id, std::move(reg));
  return platform::status::kSuccess;
}

Status Server::UnregisterInterface(const Uuid& id, bool wait_for_calls) {
  std::shared_ptr<Registered> reg;
  {
    std::unique_lock lock(impl_->interfaces_mu);
    auto it = impl_->interfaces.find(id);
    if (it == impl_->interfaces.end()) return platform::status::kRpcUnknownIf;
    reg = std::move(it->second);
    impl_->interfaces.erase(it);
  }
  if (wait_for_calls) {
    std::unique_lock lock(reg->mu);
    reg->idle.wait(lock, [&] { return reg->active == 0; });
  }
  return platform::status::kSuccess;
}

Status Server::Listen(std::uint32_t max_calls) {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    if (im.listening) return platform::status::kRpcAlreadyListening;
    if (im.endpoints.empty()) return kNoProtseqsRegistered;
    if (max_calls == 0) return platform::status::kInvalidParameter;
  }
  im.WaitThreads();  // workers of an earlier Listen
  std::lock_guard lock(im.mu);
  im.epfd = ::epoll_create1(EPOLL_CLOEXEC);
  im.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (im.epfd < 0 || im.wake_fd < 0) {
    const Status s = StatusFromErrno(errno);
    if (im.epfd >= 0) ::close(im.epfd);
    if (im.wake_fd >= 0) ::close(im.wake_fd);
    im.epfd = im.wake_fd = -1;
    return s;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = im.wake_fd;
  ::epoll_ctl(im.epfd, EPOLL_CTL_ADD, im.wake_fd, &ev);
  for (const auto& e : im.endpoints) im.WatchEndpoint(e.fd);
  im.max_calls = max_calls;
  im.stopping = false;
  im.listening = true;
  im.stop_requested = false;
  {
    std::lock_guard tl(im.threads_mu);
    // One worker more than the limit answers "too busy" while the others run calls.
    im.thread_limit = static_cast<std::size_t>(max_calls) + 1;
    im.threads.emplace_back([&im] { im.Worker(); });
  }
  return platform::status::kSuccess;
}

Status Server::StopListening() { return impl_->Stop(); }

void Server::WaitForStop() {
  std::unique_lock lock(impl_->mu);
  impl_->stop_cv.wait(lock, [&] { return impl_->stop_requested; });
  lock.unlock();
  impl_->WaitCalls();
  impl_->WaitThreads();
}

// ---------------------------------------------------------------------------

const CallAttributes* CurrentCall() { return tls_call ? &tls_call->attributes : nullptr; }

ImpersonationScope::ImpersonationScope() : previous_(tls_impersonated) {
  if (!tls_call) {
    status_ = kNoCallActive;
    return;
  }
  tls_impersonated = tls_call->attributes.identity;
  status_ = platform::status::kSuccess;
}

ImpersonationScope::~ImpersonationScope() { tls_impersonated = previous_; }

const PeerIdentity* ImpersonatedCaller() { return tls_impersonated; }

void Codec<ServerContext>::Encode(Writer& w, const ServerContext& v) {
  Uuid id = v.id;
  if (v.user && tls_call && tls_call->association) {
    std::lock_guard lock(tls_call->association->mu);
    auto& contexts = tls_call->association->contexts;
    if (id.IsNil()) {
      id = Uuid::Create();
      contexts[id] = ContextEntry{v.user, tls_call->attributes.interface_id, tls_call->rundown};
    } else if (auto it = contexts.find(id); it != contexts.end()) {
      // The procedure may give an existing context a new value: later calls
      // and the rundown see that one, never the value it replaced.
      it->second.user = v.user;
    } else {
      id = Uuid{};  // released during the call: the client gets a null handle
    }
  }
  if (!v.user) id = Uuid{};
  Codec<Uuid>::Encode(w, id);
}

void Codec<ServerContext>::Decode(Reader& r, ServerContext& v) {
  Uuid id;
  Codec<Uuid>::Decode(r, id);
  v = ServerContext{};
  if (id.IsNil()) return;
  if (!tls_call || !tls_call->association) throw Exception(kContextMismatch);
  std::lock_guard lock(tls_call->association->mu);
  auto& contexts = tls_call->association->contexts;
  auto it = contexts.find(id);
  // A context only serves the client and the interface it was made for.
  if (it == contexts.end() || it->second.interface_id != tls_call->attributes.interface_id) {
    throw Exception(kContextMismatch);
  }
  v.id = id;
  v.user = it->second.user;
}

Status ReleaseContext(ServerContext& handle) {
  if (!tls_call || !tls_call->association) return kNoCallActive;
  if (handle.id.IsNil()) {
    handle.user = nullptr;
    return platform::status::kSuccess;
  }
  std::lock_guard lock(tls_call->association->mu);
  if (tls_call->association->contexts.erase(handle.id) == 0) return kContextMismatch;
  handle = ServerContext{};
  return platform::status::kSuccess;
}

void detail::SendPipeChunk(const Bytes& chunk) {
  if (!tls_call || !tls_call->connection) throw Exception(kNoCallActive);
  if (chunk.size() > kMaxFrameBody) throw Exception(platform::status::kRpcOutOfResources);
  Connection& c = *tls_call->connection;
  if (!c.Send(FrameType::kPipeChunk, tls_call->call_id, chunk, kReplyTimeoutMs)) {
    ::shutdown(c.fd, SHUT_RDWR);
    throw Exception(platform::status::kRpcCallFailed);
  }
}

void DestroyClientContext(ContextHandle& handle) { handle = ContextHandle{}; }

}  // namespace platform::rpc
