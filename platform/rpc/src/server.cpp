// Server side of the run-time.
//
// Idle connections wait in epoll sets (edge-triggered), spread over shards so
// that threads never contend for one kernel wait queue. The thread that
// receives a request runs it; before it does, it makes sure another thread
// polls the shard, so a slow call only ever holds up its own connection.
// After a request a thread stays with its connection for a moment, reading
// it directly as a thread-per-connection server would: a busy client costs
// a receive and a send per call, and only a client that falls quiet goes
// back to the epoll set. A connection is served by one thread at a time
// (`serving`), and no thread ever waits for a client to read: replies that
// a client does not take are queued on its connection, and a housekeeping
// thread closes connections whose handshake, frame or replies overstay
// their time-out.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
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
#include <thread>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/rpc/frame.h"
#include "platform/rpc/runtime.h"
#include "inbound.h"
#include "platform/text.h"
#include "socket_io.h"

namespace platform::rpc {
namespace {

// Beside each endpoint's socket in the run-time folder: the file whose lock
// its live server holds.
constexpr char kLockSuffix[] = ".lock";

constexpr Status kNoProtseqsRegistered = 1714;
// Tags in epoll data; a connection's data is its fd and its serial number.
constexpr std::uint64_t kListenTag = std::uint64_t{1} << 63;
constexpr std::uint64_t kWakeTag = std::uint64_t{1} << 62;
constexpr std::size_t kReadChunk = 65536;
// How often the housekeeping thread looks at the deadlines.
constexpr auto kHousekeepingPeriod = std::chrono::milliseconds(100);
// How long a thread stays with a connection that has fallen quiet, and how
// many connections may have a thread of their own at once.
constexpr timeval kStayWithConnection{0, 50000};
constexpr std::size_t kMaxDedicated = 64;
// How long a thread without work waits for some before it ends.
constexpr auto kIdleThreadLife = std::chrono::seconds(30);
// Freed buffers of at least this size are worth giving back to the system.
constexpr std::size_t kLargeBuffer = 1u << 20;
constexpr std::size_t kTrimAfter = 8u << 20;
// File descriptors left to the rest of the process below its file limit.
constexpr std::uint64_t kFilesKept = 64;

// Bytes of large buffers freed since the heap was last trimmed.
std::atomic<std::size_t> released_bytes{0};

void NoteReleased(std::size_t bytes) {
  if (bytes >= kLargeBuffer) released_bytes += bytes;
}

// Gives freed memory back to the system once enough of it has collected:
// the allocator keeps large freed blocks in its arenas otherwise.
void TrimIfWorthIt() {
  if (released_bytes.load() < kTrimAfter) return;
  released_bytes = 0;
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

// Lets the process hold as many files as its hard limit allows; returns the
// soft limit then in force.
std::uint64_t RaiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : static_cast<std::uint64_t>(rl.rlim_cur);
}

// Threads for rundowns, started on demand up to a limit.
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

// Calls under way, which others can wait to see end. Calls take no lock
// unless someone waits.
class CallCount {
 public:
  // Counts a call, unless `limit` calls are under way.
  bool Enter(std::uint32_t limit) {
    std::uint32_t n = count_.load();
    do {
      if (n >= limit) return false;
    } while (!count_.compare_exchange_weak(n, n + 1));
    return true;
  }
  void Leave() {
    if (count_.fetch_sub(1) == 1 && waiters_.load() > 0) {
      std::lock_guard lock(mu_);
      idle_.notify_all();
    }
  }
  void WaitIdle() {
    std::unique_lock lock(mu_);
    ++waiters_;
    idle_.wait(lock, [&] { return count_.load() == 0; });
    --waiters_;
  }

 private:
  std::atomic<std::uint32_t> count_{0};
  std::atomic<std::uint32_t> waiters_{0};
  std::mutex mu_;
  std::condition_variable idle_;
};

struct Registered {
  InterfaceTable table;
  std::uint32_t max_calls = 0;
  SecurityCallback callback;
  CallCount active;
  std::atomic<bool> registered{true};
};

using InterfaceMap = std::map<Uuid, Registered*>;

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
  std::uint64_t start_time = 0;  // of the process that opened it; 0 unknown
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

struct Shard;

struct Connection {
  int fd = -1;
  std::uint64_t tag = 0;  // epoll data: serial << 32 | fd
  Shard* shard = nullptr;
  PeerIdentity peer;
  bool exempt = false;  // root: no per-user limits

  // 0: idle; 1: a thread serves it; 2: served, and it had another event
  // meanwhile, so the serving thread looks again before it lets go.
  std::atomic<int> serving{0};
  // The client has closed its side: read to the end, not only what a short
  // read shows.
  std::atomic<bool> hung_up{false};

  // Touched only by the thread that serves the connection.
  FrameAssembler in;
  std::shared_ptr<Association> association;
  std::uint32_t authn_level = authn::kLevelNone;
  std::uint32_t authn_service = authn::kServiceNone;
  bool bound = false;
  bool failed = false;          // a send failed: the connection goes
  Status skipped_status = 0;    // the answer to the frame being skipped
  Bytes out;                    // reply bytes the client has not taken yet
  std::size_t out_pos = 0;
  bool watching_output = false;  // EPOLLOUT is armed
  bool dedicated = false;        // read by its own thread, out of the epoll set
  bool receive_timeout_set = false;

  // Bytes of the user's share held by the request under way; written under
  // the server's users_mu, read by the serving thread without it.
  std::atomic<std::uint32_t> receiving{0};
  bool dropped = false;  // guarded by users_mu

  // Milliseconds of the steady clock after which the connection is closed;
  // 0: none. Read by the housekeeping thread.
  std::atomic<std::int64_t> read_deadline{0};
  std::atomic<std::int64_t> write_deadline{0};

  std::size_t queued() const { return out.size() - out_pos; }

  ~Connection() {
    NoteReleased(in.capacity() + out.capacity());
    if (fd >= 0) ::close(fd);
  }
};

struct Shard {
  int epfd = -1;
  std::atomic<std::size_t> waiting{0};  // threads inside epoll_wait
  std::mutex mu;
  std::unordered_map<int, std::shared_ptr<Connection>> connections;

  std::shared_ptr<Connection> Find(std::uint64_t tag) {
    std::lock_guard lock(mu);
    auto it = connections.find(static_cast<int>(static_cast<std::uint32_t>(tag)));
    if (it == connections.end() || it->second->tag != tag) return nullptr;
    return it->second;
  }
};

// What the call running on this thread sees.
struct CallState {
  CallAttributes attributes;
  Connection* connection = nullptr;
  Server::Impl* server = nullptr;
  std::uint32_t call_id = 0;
  Association* association = nullptr;
  const std::function<void(void*)>* rundown = nullptr;  // of the call's interface
};

thread_local CallState* tls_call = nullptr;
thread_local const PeerIdentity* tls_impersonated = nullptr;

Bytes StatusBody(Status s) {
  Writer w;
  Encode(w, ResponseHead{s});
  return w.Take();
}

// Answers a connection the server does not take, then closes it; the
// client's bind reads the status.
void Refuse(int fd) {
  const Bytes body = StatusBody(platform::status::kRpcServerTooBusy);
  const auto head = EncodeFrameHeader(FrameType::kBindAck, static_cast<std::uint32_t>(body.size()), 0);
  Bytes frame(head.begin(), head.end());
  frame.insert(frame.end(), body.begin(), body.end());
  [[maybe_unused]] auto n = ::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::close(fd);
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
  ServerLimits settings;  // as SetLimits left them
  ServerLimits limits;    // what the threads of this Listen go by

  // Calls find their interface without a lock: every change publishes a new
  // map. Replaced maps and unregistered interfaces stay until the server
  // goes, since a call may still be reading them.
  std::mutex interfaces_mu;  // for changes
  std::atomic<const InterfaceMap*> interfaces{nullptr};
  std::vector<std::unique_ptr<InterfaceMap>> interface_maps;
  std::vector<std::unique_ptr<Registered>> registrations;

  // Publishes `map` as the interfaces served; called with interfaces_mu held.
  void Publish(InterfaceMap map) {
    interface_maps.push_back(std::make_unique<InterfaceMap>(std::move(map)));
    interfaces.store(interface_maps.back().get());
  }

  std::mutex assoc_mu;
  std::map<Uuid, std::weak_ptr<Association>> associations;

  CallCount active_calls;

  std::vector<std::unique_ptr<Shard>> shards;
  std::atomic<std::size_t> next_shard{0};
  int wake_fd = -1;
  std::mutex spare_mu;
  int spare_fd = -1;  // given up to accept, and refuse, a connection when out of files
  // Threads are detached and counted; WaitThreads waits for the count to
  // drop to 0. A thread without work waits for an assignment to a shard.
  std::mutex threads_mu;
  std::condition_variable threads_cv;
  std::size_t running_threads = 0;
  std::size_t thread_limit = 1;
  std::size_t idle_threads = 0;
  std::deque<Shard*> assignments;
  std::atomic<std::size_t> dedicated{0};

  // Open connections, overall and per user (root's are not counted per user).
  struct User {
    std::uint32_t connections = 0;
    std::uint64_t receiving = 0;
  };
  std::mutex users_mu;
  std::map<std::uint32_t, User> users;
  std::uint32_t open_connections = 0;
  std::uint32_t max_open = 0;  // the limit, kept below the file limit
  std::atomic<std::uint32_t> next_serial{1};

  std::mutex housekeeping_mu;
  std::condition_variable housekeeping_cv;

  Pool rundowns;

  ~Impl() {
    Stop();
    WaitThreads();
    WaitCalls();
    rundowns.Stop();
    for (auto& e : endpoints) {
      if (e.lock_fd >= 0) {
        // Both files go while the lock is held: a server that opened the
        // lock file meanwhile finds it gone once it holds the lock, and
        // makes a new one (see TakeEndpointLock).
        ::unlink(e.path.c_str());
        ::unlink((e.path + kLockSuffix).c_str());
        ::close(e.lock_fd);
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
    {
      std::lock_guard lock(housekeeping_mu);
      housekeeping_cv.notify_all();
    }
    {
      std::lock_guard lock(threads_mu);
      threads_cv.notify_all();  // threads waiting for work end
    }
    // A procedure that stops the server still answers: its own connection
    // goes once the reply is out (Handle).
    const Connection* own = tls_call ? tls_call->connection : nullptr;
    for (auto& shard : shards) {
      std::unordered_map<int, std::shared_ptr<Connection>> dropped;
      {
        std::lock_guard lock(shard->mu);
        dropped.swap(shard->connections);
      }
      for (auto& [fd, c] : dropped) {
        if (c.get() != own) Forget(*c);
      }
      dropped.clear();  // connections without a running call close here
    }
    {
      std::lock_guard lock(mu);
      stop_requested = true;
    }
    stop_cv.notify_all();
    return platform::status::kSuccess;
  }

  // Waits for the threads of a stopped server; never called on one of them.
  void WaitThreads() {
    {
      std::unique_lock lock(threads_mu);
      threads_cv.notify_all();
      threads_cv.wait(lock, [&] { return running_threads == 0; });
      assignments.clear();
    }
    for (auto& shard : shards) {
      if (shard->epfd >= 0) ::close(shard->epfd);
    }
    shards.clear();
    if (wake_fd >= 0) ::close(wake_fd);
    if (spare_fd >= 0) ::close(spare_fd);
    wake_fd = spare_fd = -1;
  }

  void WaitCalls() { active_calls.WaitIdle(); }

  // Starts a thread; called with threads_mu held.
  void StartThread(std::function<void()> body) {
    ++running_threads;
    std::thread([this, body = std::move(body)] {
      body();
      std::lock_guard lock(threads_mu);
      --running_threads;
      threads_cv.notify_all();  // the server may be gone once the lock is let go
    }).detach();
  }

  // Keeps a thread polling the shard while this one runs a call or stays
  // with its connection.
  void EnsureSpareWorker(Shard& shard) {
    if (shard.waiting.load() > 0) return;
    std::lock_guard lock(threads_mu);
    if (shard.waiting.load() > 0 || stopping) return;
    if (idle_threads > assignments.size()) {
      assignments.push_back(&shard);
      threads_cv.notify_all();
    } else if (running_threads < thread_limit) {
      StartThread([this, &shard] { Worker(&shard); });
    }
  }

  // Waits for a shard to poll; null when none came or the server stops.
  Shard* AwaitAssignment() {
    std::unique_lock lock(threads_mu);
    ++idle_threads;
    threads_cv.wait_for(lock, kIdleThreadLife, [&] { return stopping || !assignments.empty(); });
    --idle_threads;
    if (stopping || assignments.empty()) return nullptr;
    Shard* shard = assignments.front();
    assignments.pop_front();
    return shard;
  }

  // Called with `mu` held while listening.
  void WatchEndpoint(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = kListenTag | static_cast<std::uint32_t>(fd);
    ::epoll_ctl(shards[0]->epfd, EPOLL_CTL_ADD, fd, &ev);
  }

  void WatchOutput(Connection& c, bool on) {
    if (c.watching_output == on) return;
    c.watching_output = on;
    // A connection read by its own thread is out of the epoll set until the
    // thread lets it go.
    if (!c.dedicated) Watch(c);
  }

  // Puts the connection's events in its shard's epoll set; being edge
  // triggered, the set reports at once what is already there.
  void Watch(Connection& c) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (c.watching_output ? EPOLLOUT : 0u);
    ev.data.u64 = c.tag;
    ::epoll_ctl(c.shard->epfd, EPOLL_CTL_MOD, c.fd, &ev);
  }

  // Releases what a dropped connection held; runs once per connection.
  void Forget(Connection& c) {
    {
      std::lock_guard lock(users_mu);
      if (c.dropped) return;
      c.dropped = true;
      --open_connections;
      if (!c.exempt) {
        auto it = users.find(c.peer.uid);
        if (it != users.end()) {
          it->second.receiving -= c.receiving;
          if (--it->second.connections == 0) users.erase(it);
        }
      }
      c.receiving = 0;
    }
    ::epoll_ctl(c.shard->epfd, EPOLL_CTL_DEL, c.fd, nullptr);
    ::shutdown(c.fd, SHUT_RDWR);
    // The descriptor closes when the last thread holding the connection lets go.
  }

  void Drop(const std::shared_ptr<Connection>& c) {
    {
      std::lock_guard lock(c->shard->mu);
      auto it = c->shard->connections.find(c->fd);
      if (it == c->shard->connections.end() || it->second != c) return;
      c->shard->connections.erase(it);
    }
    Forget(*c);
  }

  // Counts a new connection against the limits; false refuses it.
  bool Admit(const PeerIdentity& peer) {
    std::lock_guard lock(users_mu);
    if (open_connections >= max_open) return false;
    if (peer.uid != 0) {
      User& u = users[peer.uid];
      if (u.connections >= limits.max_connections_per_user) {
        if (u.connections == 0) users.erase(peer.uid);
        return false;
      }
      ++u.connections;
    }
    ++open_connections;
    return true;
  }

  void Unadmit(const PeerIdentity& peer) {
    std::lock_guard lock(users_mu);
    --open_connections;
    if (peer.uid == 0) return;
    auto it = users.find(peer.uid);
    if (it != users.end() && --it->second.connections == 0 && it->second.receiving == 0) users.erase(it);
  }

  // Takes `bytes` of the connection's user's share for a large request.
  bool StartReceiving(Connection& c, std::uint32_t bytes) {
    if (c.exempt) return true;
    std::lock_guard lock(users_mu);
    if (c.dropped) return false;
    User& u = users[c.peer.uid];
    if (u.receiving + bytes > limits.max_receiving_bytes_per_user) return false;
    u.receiving += bytes;
    c.receiving = bytes;
    return true;
  }

  void EndReceiving(Connection& c) {
    if (c.exempt || c.receiving.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard lock(users_mu);
    if (c.dropped || c.receiving == 0) return;
    auto it = users.find(c.peer.uid);
    if (it != users.end()) it->second.receiving -= c.receiving;
    c.receiving = 0;
  }

  void Accept(int lfd) {
    for (;;) {
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        if (errno == EMFILE || errno == ENFILE) {
          // Out of files: refuse the waiting client at once rather than let it
          // wait in the backlog.
          std::lock_guard lock(spare_mu);
          if (spare_fd >= 0) {
            ::close(spare_fd);
            fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) Refuse(fd);
            spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd >= 0) continue;
          }
        }
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // The pending connection stays; pause instead of spinning on it.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return;
      }
      auto c = std::make_shared<Connection>();
      if (!io::ReadPeer(fd, c->peer)) {
        ::close(fd);
        continue;
      }
      if (!Admit(c->peer)) {
        Refuse(fd);
        continue;
      }
      c->fd = fd;
      c->exempt = c->peer.uid == 0;
      c->tag = static_cast<std::uint64_t>(next_serial.fetch_add(1)) << 32 | static_cast<std::uint32_t>(fd);
      c->shard = shards[next_shard.fetch_add(1) % shards.size()].get();
      c->read_deadline = clock::MonotonicMs() + limits.handshake_timeout.count();
      std::lock_guard lock(c->shard->mu);
      if (stopping) {
        c->dropped = true;
        Unadmit(c->peer);
        continue;
      }
      c->shard->connections.emplace(fd, c);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
      ev.data.u64 = c->tag;
      if (::epoll_ctl(c->shard->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        c->shard->connections.erase(fd);
        c->dropped = true;
        Unadmit(c->peer);
      }
    }
  }

  void Worker(Shard* shard) {
    while (shard) {
      Poll(*shard);
      shard = stopping ? nullptr : AwaitAssignment();
    }
  }

  // Waits for the shard's events until the server stops, or until this
  // thread comes back from a connection of its own and finds another thread
  // polling the shard.
  void Poll(Shard& shard) {
    for (;;) {
      ++shard.waiting;
      epoll_event ev{};
      const int n = ::epoll_wait(shard.epfd, &ev, 1, -1);
      --shard.waiting;
      if (n < 0 && errno != EINTR) return;
      if (n <= 0) continue;
      if (ev.data.u64 == kWakeTag || stopping) return;
      if (ev.data.u64 & kListenTag) {
        const int fd = static_cast<int>(static_cast<std::uint32_t>(ev.data.u64));
        Accept(fd);
        epoll_event again{};
        again.events = EPOLLIN | EPOLLONESHOT;
        again.data.u64 = ev.data.u64;
        ::epoll_ctl(shard.epfd, EPOLL_CTL_MOD, fd, &again);
        continue;
      }
      if (auto c = shard.Find(ev.data.u64)) {
        if (ev.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->hung_up = true;
        if (Serve(c) && shard.waiting.load() > 0) return;
      }
    }
  }

  void Housekeeping() {
    std::unique_lock lock(housekeeping_mu);
    while (!housekeeping_cv.wait_for(lock, kHousekeepingPeriod, [&] { return stopping.load(); })) {
      const std::int64_t now = clock::MonotonicMs();
      std::vector<std::shared_ptr<Connection>> late;
      for (auto& shard : shards) {
        std::lock_guard shard_lock(shard->mu);
        for (auto& [fd, c] : shard->connections) {
          const std::int64_t r = c->read_deadline.load(std::memory_order_relaxed);
          const std::int64_t w = c->write_deadline.load(std::memory_order_relaxed);
          if ((r != 0 && now >= r) || (w != 0 && now >= w)) late.push_back(c);
        }
      }
      for (auto& c : late) Drop(c);
      late.clear();
      TrimIfWorthIt();
    }
  }

  // Takes the connection for this thread, or tells the thread serving it to
  // look again. True when this thread stayed with the connection for a while.
  bool Serve(const std::shared_ptr<Connection>& c) {
    int state = c->serving.load();
    for (;;) {
      if (state == 2) return false;
      if (c->serving.compare_exchange_weak(state, state + 1)) break;
    }
    if (state == 1) return false;  // the serving thread will look again
    bool stayed = false;
    std::uint8_t buf[kReadChunk];
    for (;;) {
      bool handled = false;
      if (!Pass(*c, buf, handled) || (handled && !StayWith(*c, buf, stayed))) {
        Drop(c);
        return stayed;
      }
      int expected = 1;
      if (c->serving.compare_exchange_strong(expected, 0)) return stayed;
      c->serving.store(1);
    }
  }

  // One look at a connection: send what is queued, handle the frames that
  // have arrived, read what the socket holds. False: the connection goes.
  bool Pass(Connection& c, std::uint8_t* buf, bool& handled) {
    if (!Flush(c)) return false;
    if (c.queued() == 0) {
      if (!HandleFrames(c, handled)) return false;
      while (c.queued() == 0) {
        const ssize_t n = ::recv(c.fd, buf, kReadChunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) return false;
        c.in.Feed(buf, static_cast<std::size_t>(n));
        if (!HandleFrames(c, handled)) return false;
        // A short read emptied the socket; more data brings another event.
        if (static_cast<std::size_t>(n) < kReadChunk && !c.hung_up.load(std::memory_order_relaxed)) break;
      }
      c.in.Keep();
    }
    UpdateReadDeadline(c);
    return !c.failed;
  }

  void UpdateReadDeadline(Connection& c) {
    // Until the client takes its replies, nothing more is read from it, and
    // the reply time-out stands in for the frame time-out.
    if (c.queued() > 0 || !c.in.mid_frame()) {
      if (c.bound && c.read_deadline.load(std::memory_order_relaxed) != 0) c.read_deadline = 0;
    } else if (c.read_deadline.load(std::memory_order_relaxed) == 0) {
      c.read_deadline = clock::MonotonicMs() + limits.frame_timeout.count();
    }
  }

  // Reads a client that has just been served on this thread, blocking, for
  // as long as it keeps calling, so that its calls need no epoll at all; a
  // quiet client goes back to the epoll set. False: the connection goes.
  bool StayWith(Connection& c, std::uint8_t* buf, bool& stayed) {
    if (c.queued() > 0 || c.failed || stopping) return !c.failed;
    if (dedicated.fetch_add(1) >= kMaxDedicated) {
      --dedicated;
      return true;
    }
    stayed = true;
    EnsureSpareWorker(*c.shard);
    epoll_event ev{};
    ev.data.u64 = c.tag;
    ::epoll_ctl(c.shard->epfd, EPOLL_CTL_MOD, c.fd, &ev);  // no events but hang-ups
    c.dedicated = true;
    ::fcntl(c.fd, F_SETFL, 0);
    if (!c.receive_timeout_set) {
      ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &kStayWithConnection, sizeof kStayWithConnection);
      c.receive_timeout_set = true;
    }
    bool alive = true;
    while (alive && c.queued() == 0 && !stopping) {
      const ssize_t n = ::recv(c.fd, buf, kReadChunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;  // quiet
      bool handled = false;
      alive = n > 0;
      if (alive) {
        c.in.Feed(buf, static_cast<std::size_t>(n));
        alive = HandleFrames(c, handled);
        c.in.Keep();
        UpdateReadDeadline(c);
      }
    }
    ::fcntl(c.fd, F_SETFL, O_NONBLOCK);
    c.dedicated = false;
    c.watching_output = c.queued() > 0;
    Watch(c);  // data that came meanwhile raises an event
    --dedicated;
    return alive && !c.failed;
  }

  Admission AdmitFrame(Connection& c, const FrameHeader& h) {
    return AdmitInbound(
        h, c.bound, limits.max_request_body, [&](std::uint32_t bytes) { return StartReceiving(c, bytes); },
        c.skipped_status);
  }

  // Handles the frames that have arrived whole, until a reply waits in the
  // queue; `handled` is set when there was one. False: the connection goes.
  bool HandleFrames(Connection& c, bool& handled) {
    FrameView frame;
    while (c.queued() == 0 && !c.failed) {
      switch (c.in.Next([&](const FrameHeader& h) { return AdmitFrame(c, h); }, frame)) {
        case FrameAssembler::Step::kNeedMore:
          return true;
        case FrameAssembler::Step::kBroken:
          return false;
        case FrameAssembler::Step::kSkipped:
          handled = true;
          c.read_deadline = 0;
          Send(c, FrameType::kResponse, frame.header.call_id, StatusBody(c.skipped_status));
          break;
        case FrameAssembler::Step::kFrame:
          handled = true;
          if (c.bound) c.read_deadline = 0;
          if (!Handle(c, frame)) return false;
          break;
      }
    }
    return !c.failed;
  }

  // One frame from a client; false drops the connection.
  bool Handle(Connection& c, const FrameView& frame) {
    if (frame.header.type == FrameType::kBind) {
      // A bound connection may bind again to carry new auth info for its
      // association; its contexts stay where they are.
      BindBody bind;
      try {
        bind = ParseBind(frame.body, frame.header.length);
      } catch (const DecodeError&) {
        return false;
      }
      const Status s = Bind(c, bind);
      Send(c, FrameType::kBindAck, frame.header.call_id, StatusBody(s));
      if (s == platform::status::kSuccess) c.read_deadline = 0;
      return s == platform::status::kSuccess;
    }
    EndReceiving(c);
    std::size_t args = 0;
    RequestHead head;
    try {
      head = ParseRequest(frame.body, frame.header.length, args);
    } catch (const DecodeError&) {
      return false;
    }
    if (!active_calls.Enter(max_calls)) {
      Send(c, FrameType::kResponse, frame.header.call_id, StatusBody(platform::status::kRpcServerTooBusy));
      return true;
    }
    EnsureSpareWorker(*c.shard);
    Bytes reply = Execute(c, frame, head, args);
    // The call is over before its reply leaves, so that a client's next
    // call never finds it still counted.
    active_calls.Leave();
    Send(c, FrameType::kResponse, frame.header.call_id, reply);
    NoteReleased(frame.header.length);
    return !stopping;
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
      // Only the process that opened an association may join it. That
      // process may have changed its user since (a worker taking its run-as
      // account): by its start time it is still the same process, and it
      // holds the association's connections anyway.
      const bool known = a->start_time != 0 && c.peer.start_time != 0;
      const bool same_process = a->pid == c.peer.pid && (!known || a->start_time == c.peer.start_time);
      if (!same_process || (a->uid != c.peer.uid && !known)) return platform::status::kAccessDenied;
    } else {
      a = std::make_shared<Association>();
      a->id = bind.association;
      a->uid = c.peer.uid;
      a->pid = c.peer.pid;
      a->start_time = c.peer.start_time;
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

  // Sends what the queue holds, as far as the client takes it. False when
  // the connection broke.
  bool Flush(Connection& c) {
    while (c.queued() > 0) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.out_pos, c.queued(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        WatchOutput(c, true);
        return true;
      }
      if (n <= 0) return false;
      c.out_pos += static_cast<std::size_t>(n);
      c.write_deadline = clock::MonotonicMs() + limits.reply_timeout.count();  // it reads: its time starts again
    }
    if (c.out_pos > 0) {
      NoteReleased(c.out.capacity());
      Bytes().swap(c.out);
      c.out_pos = 0;
    }
    c.write_deadline = 0;
    WatchOutput(c, false);
    return true;
  }

  // Sends a frame, or queues what the client does not take at once. Never
  // waits for the client: nothing more is read from a connection while its
  // queue holds anything, so the queue grows by one answer at most, beyond
  // the pipe chunks that SendChunk lets in. Marks the connection failed when
  // it broke.
  void Send(Connection& c, FrameType type, std::uint32_t call_id, const Bytes& body) {
    if (c.failed) return;
    const auto head = EncodeFrameHeader(type, static_cast<std::uint32_t>(body.size()), call_id);
    std::size_t sent = 0;
    if (c.queued() == 0) {
      iovec iov[2] = {{const_cast<std::uint8_t*>(head.data()), head.size()},
                      {const_cast<std::uint8_t*>(body.data()), body.size()}};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = body.empty() ? 1 : 2;
      ssize_t n;
      do {
        n = ::sendmsg(c.fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        c.failed = true;
        return;
      }
      sent = n < 0 ? 0 : static_cast<std::size_t>(n);
      if (sent == head.size() + body.size()) return;
      c.write_deadline = clock::MonotonicMs() + limits.reply_timeout.count();
    }
    if (c.out_pos > 0 && c.out_pos == c.out.size()) {
      c.out.clear();
      c.out_pos = 0;
    }
    if (sent < head.size()) c.out.insert(c.out.end(), head.begin() + static_cast<std::ptrdiff_t>(sent), head.end());
    const std::size_t body_sent = sent > head.size() ? sent - head.size() : 0;
    c.out.insert(c.out.end(), body.begin() + static_cast<std::ptrdiff_t>(body_sent), body.end());
    WatchOutput(c, true);
  }

  // Sends a pipe chunk of the call running on the connection. While the
  // client's queue is full the call waits for it to take some; a client that
  // takes nothing for the reply time-out loses its connection.
  bool SendChunk(Connection& c, std::uint32_t call_id, const Bytes& chunk) {
    while (!c.failed && c.queued() > 0 &&
           c.queued() + kFrameHeaderSize + chunk.size() > limits.max_queued_reply_bytes) {
      if (!Flush(c)) c.failed = true;
      if (c.failed || c.queued() == 0) break;
      // Flush moves the deadline on whenever the client takes something.
      const std::int64_t left = c.write_deadline.load(std::memory_order_relaxed) - clock::MonotonicMs();
      if (left <= 0 || stopping) {
        c.failed = true;
        break;
      }
      pollfd p{c.fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 100)));
    }
    Send(c, FrameType::kPipeChunk, call_id, chunk);
    return !c.failed;
  }

  // Runs a call; returns the body of its response.
  Bytes Execute(Connection& c, const FrameView& frame, const RequestHead& head, std::size_t args) {
    Status st = platform::status::kSuccess;
    Writer out;
    ResponseHead ok{0};
    Encode(out, ok);
    Registered* reg = nullptr;
    if (const InterfaceMap* map = interfaces.load()) {
      auto it = map->find(head.interface_id);
      if (it != map->end()) reg = it->second;
    }
    bool counted = false;
    if (!reg || reg->table.major != head.major || reg->table.minor < head.minor) {
      st = platform::status::kRpcUnknownIf;
    } else if (head.procnum >= reg->table.procedures.size() || !reg->table.procedures[head.procnum]) {
      st = platform::status::kRpcProcnumOutOfRange;
    } else if (!reg->active.Enter(reg->max_calls)) {
      st = platform::status::kRpcServerTooBusy;
    } else if (!reg->registered.load()) {
      // Unregistered since the lookup; UnregisterInterface either saw this
      // call counted and waits for it, or the call sees the flag.
      reg->active.Leave();
      st = platform::status::kRpcUnknownIf;
    } else {
      counted = true;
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
      state.server = this;
      state.call_id = frame.header.call_id;
      state.rundown = &reg->table.rundown;
      try {
        if (reg->callback) st = reg->callback(state.attributes);
        if (st == platform::status::kSuccess) {
          tls_call = &state;
          Reader in(frame.body + args, frame.header.length - args);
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
    if (counted) reg->active.Leave();
    if (st == platform::status::kSuccess && out.buf().size() > kMaxFrameBody) {
      st = platform::status::kRpcOutOfResources;  // a reply that cannot travel
    }
    if (st != platform::status::kSuccess) return StatusBody(st);
    NoteReleased(out.buf().capacity());
    return out.Take();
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
Status ListenOn(const std::string& name, mode_t mode, int& out) {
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
  if ((!abstract && ::chmod(name.c_str(), mode) != 0) || ::listen(fd, SOMAXCONN) != 0) {
    const Status s = StatusFromErrno(errno);
    if (!abstract) ::unlink(name.c_str());
    ::close(fd);
    return s;
  }
  out = fd;
  return platform::status::kSuccess;
}

Status TakeEndpointLock(const std::string& lock_path, bool create, int& lock_fd) {
  // A holder removes the file before it lets the lock go: a lock taken on a
  // file that is no longer (or no longer the one) at the path is worth
  // nothing, and the file at the path is tried again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (fd < 0) return StatusFromErrno(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return kDuplicateEndpoint;  // a live server holds it
    }
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && ::lstat(lock_path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      lock_fd = fd;
      return platform::status::kSuccess;
    }
    ::close(fd);
    if (!create) return platform::status::kFileNotFound;
  }
  return kDuplicateEndpoint;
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
    if (const Status s = ListenOn(name, 0, fd)) return s;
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
  int lock_fd = -1;
  if (const Status s = TakeEndpointLock(path + kLockSuffix, true, lock_fd)) return s;
  // Whoever held the lock before is gone: a socket left behind is stale.
  struct stat old{};
  if (::lstat(path.c_str(), &old) == 0) {
    if (!S_ISSOCK(old.st_mode) || ::unlink(path.c_str()) != 0) {
      ::close(lock_fd);
      return platform::status::kAccessDenied;
    }
  }
  int fd = -1;
  if (const Status s = ListenOn(path, kind == EndpointKind::kFolderAllUsers ? 0666 : 0660, fd)) {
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
  auto reg = std::make_unique<Registered>();
  reg->table = table;
  reg->max_calls = max_calls;
  reg->callback = std::move(callback);
  std::lock_guard lock(impl_->interfaces_mu);
  const InterfaceMap* current = impl_->interfaces.load();
  InterfaceMap map = current ? *current : InterfaceMap{};
  if (map.count(table.id)) return platform::status::kRpcAlreadyRegistered;
  map.emplace(table.id, reg.get());
  impl_->registrations.push_back(std::move(reg));
  impl_->Publish(std::move(map));
  return platform::status::kSuccess;
}

Status Server::UnregisterInterface(const Uuid& id, bool wait_for_calls) {
  Registered* reg = nullptr;
  {
    std::lock_guard lock(impl_->interfaces_mu);
    const InterfaceMap* current = impl_->interfaces.load();
    if (!current || !current->count(id)) return platform::status::kRpcUnknownIf;
    InterfaceMap map = *current;
    reg = map[id];
    map.erase(id);
    reg->registered = false;
    impl_->Publish(std::move(map));
  }
  if (wait_for_calls) reg->active.WaitIdle();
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
  im.WaitThreads();  // threads of an earlier Listen
  const std::uint64_t files = RaiseFileLimit();
  std::lock_guard lock(im.mu);
  const std::size_t shard_count = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  auto fail = [&im](int err) {
    for (auto& shard : im.shards) {
      if (shard->epfd >= 0) ::close(shard->epfd);
    }
    im.shards.clear();
    if (im.wake_fd >= 0) ::close(im.wake_fd);
    if (im.spare_fd >= 0) ::close(im.spare_fd);
    im.wake_fd = im.spare_fd = -1;
    return StatusFromErrno(err);
  };
  im.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (im.wake_fd < 0) return fail(errno);
  im.spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  for (std::size_t i = 0; i < shard_count; ++i) {
    auto shard = std::make_unique<Shard>();
    shard->epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (shard->epfd < 0) return fail(errno);
    epoll_event ev{};
    ev.events = EPOLLIN;  // level-triggered and never read: wakes every thread at stop
    ev.data.u64 = kWakeTag;
    if (::epoll_ctl(shard->epfd, EPOLL_CTL_ADD, im.wake_fd, &ev) != 0) {
      const int err = errno;
      ::close(shard->epfd);
      return fail(err);
    }
    im.shards.push_back(std::move(shard));
  }
  for (const auto& e : im.endpoints) im.WatchEndpoint(e.fd);
  im.max_calls = max_calls;
  {
    std::lock_guard users_lock(im.users_mu);
    const std::uint64_t usable = files > 2 * kFilesKept ? files - std::max(kFilesKept, files / 4) : files / 2;
    im.limits = im.settings;  // no thread of an earlier Listen is left to read it
    im.max_open = static_cast<std::uint32_t>(std::min<std::uint64_t>(im.limits.max_connections, usable));
  }
  im.stopping = false;
  im.listening = true;
  im.stop_requested = false;
  {
    std::lock_guard tl(im.threads_mu);
    // Every running call and every connection read by a thread of its own
    // holds a thread; each shard keeps one more polling.
    im.thread_limit = static_cast<std::size_t>(max_calls) + kMaxDedicated + shard_count + 1;
    im.StartThread([&im] { im.Housekeeping(); });
    for (auto& shard : im.shards) {
      Shard* s = shard.get();
      im.StartThread([&im, s] { im.Worker(s); });
    }
  }
  return platform::status::kSuccess;
}

Status Server::SetLimits(const ServerLimits& limits) {
  if (limits.max_request_body == 0 || limits.max_receiving_bytes_per_user == 0 || limits.max_connections == 0 ||
      limits.max_connections_per_user == 0 || limits.handshake_timeout.count() <= 0 ||
      limits.frame_timeout.count() <= 0 || limits.max_queued_reply_bytes == 0 || limits.reply_timeout.count() <= 0) {
    return platform::status::kInvalidParameter;
  }
  std::lock_guard lock(impl_->mu);
  if (impl_->listening) return platform::status::kRpcAlreadyListening;
  impl_->settings = limits;
  return platform::status::kSuccess;
}

ServerLimits Server::Limits() const {
  std::lock_guard lock(impl_->mu);
  return impl_->settings;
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
      contexts[id] = ContextEntry{v.user, tls_call->attributes.interface_id, *tls_call->rundown};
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
  if (!tls_call->server->SendChunk(c, tls_call->call_id, chunk)) {
    ::shutdown(c.fd, SHUT_RDWR);
    throw Exception(platform::status::kRpcCallFailed);
  }
}

void DestroyClientContext(ContextHandle& handle) { handle = ContextHandle{}; }

Status RemoveStaleEndpoints(std::wstring_view prefix, std::vector<std::wstring>* removed) {
  std::string narrow;
  try {
    narrow = text::ToUtf8(prefix);
  } catch (const text::ConversionError&) {
    return platform::status::kInvalidParameter;
  }
  const std::string folder = RuntimeDirectory() + "/";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return errno == ENOENT ? platform::status::kSuccess : StatusFromErrno(errno);
  std::vector<std::string> locks;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    const std::size_t suffix = sizeof kLockSuffix - 1;
    if (name.size() > narrow.size() + suffix && name.rfind(narrow, 0) == 0 &&
        name.compare(name.size() - suffix, suffix, kLockSuffix) == 0)
      locks.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& lock : locks) {
    int fd = -1;
    // Held by a live server, or gone meanwhile: left alone.
    if (TakeEndpointLock(folder + lock, false, fd) != 0) continue;
    const std::string socket = folder + lock.substr(0, lock.size() - (sizeof kLockSuffix - 1));
    struct stat st {};
    if (::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(socket.c_str());
    ::unlink((folder + lock).c_str());
    ::close(fd);
    if (removed) removed->push_back(text::FromUtf8(lock.substr(0, lock.size() - (sizeof kLockSuffix - 1))));
  }
  return platform::status::kSuccess;
}

}  // namespace platform::rpc
