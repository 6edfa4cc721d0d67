// What the sources of the RPC server share: its limits and constants, the
// state of connections, associations and registered interfaces, and the
// server's own state, Server::Impl, whose parts live in
//   server_pool.cpp        threads, shards, the rundown pool, housekeeping
//   server_connection.cpp  accepting, admitting, reading and writing connections
//   server_dispatch.cpp    frames, binds, calls and the call's context
//   server.cpp             endpoints and the Server interface
// Internal to the run-time.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "inbound.h"
#include "platform/fd.h"
#include "platform/rpc/frame.h"
#include "platform/rpc/memory_budget.h"
#include "platform/rpc/runtime.h"

namespace platform::rpc::server_internal {

// Tags in epoll data; a connection's data is its fd and its serial number.
inline constexpr std::uint64_t kListenTag = std::uint64_t{1} << 63;
inline constexpr std::uint64_t kWakeTag = std::uint64_t{1} << 62;
inline constexpr std::size_t kReadChunk = 65536;
// How often the housekeeping thread looks at the deadlines.
inline constexpr auto kHousekeepingPeriod = std::chrono::milliseconds(100);
// How long a thread stays with a connection that has fallen quiet, and how
// many connections may have a thread of their own at once.
inline constexpr timeval kStayWithConnection{0, 50000};
inline constexpr std::size_t kMaxDedicated = 64;
// How long a thread without work waits for some before it ends.
inline constexpr auto kIdleThreadLife = std::chrono::seconds(30);
// Freed buffers of at least this size are worth giving back to the system.
inline constexpr std::size_t kLargeBuffer = 1u << 20;
inline constexpr std::size_t kTrimAfter = 8u << 20;
// File descriptors left to the rest of the process below its file limit.
inline constexpr std::uint64_t kFilesKept = 64;

// Bytes of large buffers freed since the heap was last trimmed.
inline std::atomic<std::size_t> released_bytes{0};

inline void NoteReleased(std::size_t bytes) {
  if (bytes >= kLargeBuffer) released_bytes += bytes;
}

// Gives freed memory back to the system once enough of it has collected.
void TrimIfWorthIt();

// Threads for rundowns, started on demand up to a limit.
class Pool {
 public:
  ~Pool() { Stop(); }

  void SetLimit(std::size_t limit) {
    std::lock_guard lock(mu_);
    limit_ = limit < 1 ? 1 : limit;
  }

  // Runs `task` on a pool thread; inline when the pool has stopped.
  void Post(std::function<void()> task);

  // Runs what is queued, then ends the threads.
  void Stop();

 private:
  void Work();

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
  UniqueFd fd;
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
  bool failed = false;        // a send failed: the connection goes
  Status skipped_status = 0;  // the answer to the frame being skipped
  Bytes out;                  // reply bytes the client has not taken yet
  std::size_t out_pos = 0;
  bool watching_output = false;  // EPOLLOUT is armed
  bool dedicated = false;        // read by its own thread, out of the epoll set
  bool receive_timeout_set = false;
  // A descriptor received for a RequestWithDescriptor frame still under
  // way; at most one, so that no client holds more of the server's files.
  UniqueFd descriptor;

  // Bytes of the user's share held by the request under way; written under
  // the server's users_mu, read by the serving thread without it.
  std::atomic<std::uint32_t> receiving{0};
  // The process's memory budget held by the request under way, from its
  // header until its call has ended (none for an exempt caller). Touched
  // only by the thread that serves the connection, and given back when the
  // connection goes at the latest.
  BudgetCharge request_charge;
  // Whether the client holds the product's rights (MemoryBudget::IsPrivileged),
  // asked at its first request; touched only by the thread that serves it.
  std::optional<bool> privileged;
  bool dropped = false;  // guarded by users_mu

  // Milliseconds of the steady clock after which the connection is closed;
  // 0: none. Read by the housekeeping thread.
  std::atomic<std::int64_t> read_deadline{0};
  std::atomic<std::int64_t> write_deadline{0};
  // Until then (milliseconds of the steady clock) its replies wait in `out`
  // (DelayReply); 0: none. Set by the serving thread, cleared by the
  // housekeeping thread, which then asks for the connection's output.
  std::atomic<std::int64_t> reply_held_until{0};

  std::size_t queued() const { return out.size() - out_pos; }

  ~Connection() { NoteReleased(in.capacity() + out.capacity()); }
};

struct Shard {
  UniqueFd epfd;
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

// What a call's arguments decode to, in the run-time (texts, arrays, byte
// blocks) and in its procedure (CallAllowance): from its caller's share of
// the process's budget, held until the call ends.
class DecodedCharge final : public DecodeAllowance {
 public:
  bool Take(std::uint64_t bytes) override {
    return charge_.Take(MemoryBudget::Process(), account, bytes, privileged);
  }
  std::uint32_t account = 0;
  bool privileged = false;  // the caller's standing, as its requests are charged

 private:
  BudgetCharge charge_;
};

// What the call running on this thread sees.
struct CallState {
  CallAttributes attributes;
  DecodedCharge decoded;
  Connection* connection = nullptr;
  Server::Impl* server = nullptr;
  std::uint32_t call_id = 0;
  Association* association = nullptr;
  const std::function<void(void*)>* rundown = nullptr;  // of the call's interface
  UniqueFd descriptor;                                  // what a RequestWithDescriptor carried, until taken
};

// The call running on this thread, and the caller it impersonates.
extern constinit thread_local CallState* tls_call;
extern constinit thread_local const PeerIdentity* tls_impersonated;

// A response body that holds only `s`.
Bytes StatusBody(Status s);

}  // namespace platform::rpc::server_internal

namespace platform::rpc {

struct Server::Impl {
  using Association = server_internal::Association;
  using CallCount = server_internal::CallCount;
  using Connection = server_internal::Connection;
  using InterfaceMap = server_internal::InterfaceMap;
  using Pool = server_internal::Pool;
  using Registered = server_internal::Registered;
  using Shard = server_internal::Shard;

  struct Endpoint {
    std::string path;
    UniqueFd fd;
    UniqueFd lock_fd;  // none for an abstract name
    bool adopted = false;  // the socket file is its owner's (AdoptEndpoint)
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

  std::mutex assoc_mu;
  std::map<Uuid, std::weak_ptr<Association>> associations;

  CallCount active_calls;

  std::vector<std::unique_ptr<Shard>> shards;
  std::atomic<std::size_t> next_shard{0};
  UniqueFd wake_fd;
  std::mutex spare_mu;
  UniqueFd spare_fd;  // given up to accept, and refuse, a connection when out of files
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

  void WaitCalls() { active_calls.WaitIdle(); }
  ~Impl();

  // ---- threads and their shards (server_pool.cpp)

  // Does not wait: a procedure may stop its own server.
  Status Stop();

  // Waits for the threads of a stopped server; never called on one of them.
  void WaitThreads();

  // Starts a thread; called with threads_mu held.
  void StartThread(std::function<void()> body);

  // Keeps a thread polling the shard while this one runs a call or stays
  // with its connection.
  void EnsureSpareWorker(Shard& shard);

  // Waits for a shard to poll; null when none came or the server stops.
  Shard* AwaitAssignment();

  void Worker(Shard* shard);

  // Waits for the shard's events until the server stops, or until this
  // thread comes back from a connection of its own and finds another thread
  // polling the shard.
  void Poll(Shard& shard);

  void Housekeeping();

  // ---- connections: admission, reading, replies (server_connection.cpp)

  // Called with `mu` held while listening.
  void WatchEndpoint(int fd);

  void WatchOutput(Connection& c, bool on);

  // Puts the connection's events in its shard's epoll set; being edge
  // triggered, the set reports at once what is already there.
  void Watch(Connection& c);

  // Releases what a dropped connection held; runs once per connection.
  void Forget(Connection& c);

  void Drop(const std::shared_ptr<Connection>& c);

  // Counts a new connection against the limits; false refuses it.
  bool Admit(const PeerIdentity& peer);

  void Unadmit(const PeerIdentity& peer);

  // Takes what a request of `bytes` holds from the limits of the
  // connection's user and the process's memory budget: 0, or the status
  // that refuses the request.
  Status Reserve(Connection& c, std::uint32_t bytes);

  // Takes `bytes` of the connection's user's share for a large request.
  bool StartReceiving(Connection& c, std::uint32_t bytes);

  void EndReceiving(Connection& c);

  void Accept(int lfd);

  // Takes the connection for this thread, or tells the thread serving it to
  // look again. True when this thread stayed with the connection for a while.
  bool Serve(const std::shared_ptr<Connection>& c);

  // One look at a connection: send what is queued, handle the frames that
  // have arrived, read what the socket holds. False: the connection goes.
  bool Pass(Connection& c, std::uint8_t* buf, bool& handled);

  void UpdateReadDeadline(Connection& c);

  // Reads a client that has just been served on this thread, blocking, for
  // as long as it keeps calling, so that its calls need no epoll at all; a
  // quiet client goes back to the epoll set. False: the connection goes.
  bool StayWith(Connection& c, std::uint8_t* buf, bool& stayed);

  // Sends what the queue holds, as far as the client takes it. False when
  // the connection broke.
  bool Flush(Connection& c);

  // Sends a frame, or queues what the client does not take at once. Never
  // waits for the client: nothing more is read from a connection while its
  // queue holds anything, so the queue grows by one answer at most, beyond
  // the pipe chunks that SendChunk lets in. Marks the connection failed when
  // it broke.
  void Send(Connection& c, FrameType type, std::uint32_t call_id, const Bytes& body);

  // Sends a pipe chunk of the call running on the connection. While the
  // client's queue is full the call waits for it to take some; a client that
  // takes nothing for the reply time-out loses its connection.
  bool SendChunk(Connection& c, std::uint32_t call_id, const Bytes& chunk);

  // ---- frames, binds and calls (server_dispatch.cpp)

  // Publishes `map` as the interfaces served; called with interfaces_mu held.
  void Publish(InterfaceMap map);

  Admission AdmitFrame(Connection& c, const FrameHeader& h);

  // Handles the frames that have arrived whole, until a reply waits in the
  // queue; `handled` is set when there was one. False: the connection goes.
  bool HandleFrames(Connection& c, bool& handled);
  // One receive into `buf`, taking a descriptor sent with the bytes; -1 with
  // errno EPROTO when the client sent descriptors it may not send.
  static ssize_t Receive(Connection& c, std::uint8_t* buf);

  // One frame from a client; false drops the connection.
  bool Handle(Connection& c, const FrameView& frame);

  Status Bind(Connection& c, const BindBody& bind);

  // Runs a call; returns the body of its response.
  Bytes Execute(Connection& c, const FrameView& frame, const RequestHead& head, std::size_t args, UniqueFd descriptor);
};

}  // namespace platform::rpc
