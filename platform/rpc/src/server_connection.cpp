// The server's connections: accepting and admitting them within the limits
// per user and overall, reading them from the epoll set or on a thread of
// their own, and sending replies without ever waiting for a client.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/clock.h"
#include "server_internal.h"
#include "socket_io.h"

namespace platform::rpc {

using namespace server_internal;

namespace {

// Answers a connection the server does not take, then closes it; the
// client's bind reads the status.
void Refuse(UniqueFd fd) {
  // One attempt that does not block: a full socket buffer loses the answer, and the result is
  // ignored because the connection closes anyway when fd goes out of scope.
  const Bytes body = StatusBody(platform::status::kRpcServerTooBusy);
  const auto head = EncodeFrameHeader(FrameType::kBindAck, static_cast<std::uint32_t>(body.size()), 0);
  Bytes frame(head.begin(), head.end());
  frame.insert(frame.end(), body.begin(), body.end());
  [[maybe_unused]] auto n = ::send(fd.get(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

// EPOLLONESHOT disarms the endpoint after one event, so a single thread accepts at a time; no
// further event comes until it is armed again with EPOLL_CTL_MOD.
void Server::Impl::WatchEndpoint(int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = kListenTag | static_cast<std::uint32_t>(fd);
  ::epoll_ctl(shards[0]->epfd.get(), EPOLL_CTL_ADD, fd, &ev);
}

void Server::Impl::WatchOutput(Connection& c, bool on) {
  if (c.watching_output == on) return;
  // Set before Watch, which builds its event mask from this flag.
  c.watching_output = on;
  // A connection read by its own thread is out of the epoll set until the
  // thread lets it go.
  if (!c.dedicated) Watch(c);
}

void Server::Impl::Watch(Connection& c) {
  epoll_event ev{};
  // With EPOLLET an event marks a change, so readers must drain the socket. The EPOLL_CTL_MOD
  // below also checks readiness afresh, so a condition that already holds is reported again.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (c.watching_output ? EPOLLOUT : 0u);
  ev.data.u64 = c.tag;
  ::epoll_ctl(c.shard->epfd.get(), EPOLL_CTL_MOD, c.fd.get(), &ev);
}

void Server::Impl::Forget(Connection& c) {
  {
    // dropped is tested and set under users_mu, so the counts are given back once however many
    // threads get here. StartReceiving and EndReceiving test it under the same lock.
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
  ::epoll_ctl(c.shard->epfd.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
  ::shutdown(c.fd.get(), SHUT_RDWR);
  // The descriptor closes when the last thread holding the connection lets go.
}

void Server::Impl::Drop(const std::shared_ptr<Connection>& c) {
  {
    // The shard lock is released before Forget takes users_mu. Accept takes users_mu while holding
    // a shard lock, so the reverse nesting could deadlock.
    std::lock_guard lock(c->shard->mu);
    auto it = c->shard->connections.find(c->fd.get());
    if (it == c->shard->connections.end() || it->second != c) return;
    c->shard->connections.erase(it);
  }
  Forget(*c);
}

// Each true result takes a place that must be given back once, by Forget or Unadmit. Uid 0 counts
// towards max_open but has no per-user entry.
bool Server::Impl::Admit(const PeerIdentity& peer) {
  std::lock_guard lock(users_mu);
  if (open_connections >= max_open) return false;
  if (peer.uid != 0) {
    User& u = users[peer.uid];
    if (u.connections >= limits.max_connections_per_user) {
      // The lookup above creates a missing entry; with a limit of 0 it would otherwise stay
      // behind, empty.
      if (u.connections == 0) users.erase(peer.uid);
      return false;
    }
    ++u.connections;
  }
  ++open_connections;
  return true;
}

// Undoes Admit for a connection that was never put to use. Callers set dropped themselves, so a
// later Forget would not count it a second time.
void Server::Impl::Unadmit(const PeerIdentity& peer) {
  std::lock_guard lock(users_mu);
  --open_connections;
  if (peer.uid == 0) return;
  auto it = users.find(peer.uid);
  if (it != users.end() && --it->second.connections == 0 && it->second.receiving == 0) users.erase(it);
}

Status Server::Impl::Reserve(Connection& c, std::uint32_t bytes) {
  if (c.exempt) return platform::status::kSuccess;
  // A request of exactly kLargeRequest bytes is not counted against the user's receiving total;
  // one byte more is.
  if (bytes > kLargeRequest && !StartReceiving(c, bytes)) return platform::status::kRpcServerTooBusy;
  MemoryBudget& budget = MemoryBudget::Process();
  // Looked up at the first request that gets this far, then kept for the life of the connection.
  if (!c.privileged) c.privileged = budget.IsPrivileged(c.peer);
  if (!c.request_charge.Take(budget, c.peer.uid, bytes, *c.privileged)) {
    // Gives back what StartReceiving took, so a request refused for memory does not use up the
    // user's receiving allowance. For a small request it does nothing.
    EndReceiving(c);
    return platform::status::kOutOfMemory;
  }
  return platform::status::kSuccess;
}

bool Server::Impl::StartReceiving(Connection& c, std::uint32_t bytes) {
  if (c.exempt) return true;
  std::lock_guard lock(users_mu);
  // Forget has already settled this connection's counts; adding to them now would leave bytes, or
  // a fresh user entry, that nothing gives back.
  if (c.dropped) return false;
  User& u = users[c.peer.uid];
  // The limit itself is allowed: with a limit of 100 and 70 being received, 30 more pass and 31
  // are refused.
  if (u.receiving + bytes > limits.max_receiving_bytes_per_user) return false;
  u.receiving += bytes;
  c.receiving = bytes;
  return true;
}

void Server::Impl::EndReceiving(Connection& c) {
  // A cheap look without the lock for the common case. It is repeated under the lock because
  // Forget may have returned the bytes in between.
  if (c.exempt || c.receiving.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock(users_mu);
  if (c.dropped || c.receiving == 0) return;
  auto it = users.find(c.peer.uid);
  if (it != users.end()) it->second.receiving -= c.receiving;
  c.receiving = 0;
}

void Server::Impl::Accept(int lfd) {
  for (;;) {
    UniqueFd fd(::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      if (errno == EINTR) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of files: refuse the waiting client at once rather than let it
        // wait in the backlog.
        std::lock_guard lock(spare_mu);
        // Closing the spare descriptor frees one slot, enough to accept the client and tell it no.
        // The lock keeps other accepting threads out of the exchange. If reopening fails, spare_fd
        // stays empty and later rounds go straight to the pause below.
        if (spare_fd) {
          spare_fd.reset();
          UniqueFd refused(::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
          const bool accepted = static_cast<bool>(refused);
          if (accepted) Refuse(std::move(refused));
          spare_fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
          if (accepted) continue;
        }
      }
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The pending connection stays; pause instead of spinning on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return;
    }
    auto c = std::make_shared<Connection>();
    // Without a known peer there is no user to count against; the descriptor just closes, and
    // nothing has been admitted that needs undoing.
    if (!io::ReadPeer(fd.get(), c->peer)) continue;
    if (!Admit(c->peer)) {
      Refuse(std::move(fd));
      continue;
    }
    c->fd = std::move(fd);
    const int connection_fd = c->fd.get();
    c->exempt = c->peer.uid == 0;
    // Serial in the high half, descriptor in the low half: serial 5 and descriptor 12 give 5 *
    // 2^32 + 12 = 21474836492. A descriptor number used again thus gets a different tag.
    c->tag = static_cast<std::uint64_t>(next_serial.fetch_add(1)) << 32 | static_cast<std::uint32_t>(connection_fd);
    // Shards take turns: with 4 of them, counter values 0 to 5 pick 0, 1, 2, 3, 0, 1.
    c->shard = shards[next_shard.fetch_add(1) % shards.size()].get();
    c->read_deadline = clock::MonotonicMs() + limits.handshake_timeout.count();
    // Declared after c, so it unlocks before c, and the descriptor with it, can go away. The test
    // of stopping and the insertion share this lock: a thread that sets stopping and then locks
    // the shard finds every connection that got in.
    std::lock_guard lock(c->shard->mu);
    if (stopping) {
      c->dropped = true;
      Unadmit(c->peer);
      continue;
    }
    // Entered in the map before the epoll set, because another thread may receive an event as soon
    // as the descriptor is added.
    c->shard->connections.emplace(connection_fd, c);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = c->tag;
    if (::epoll_ctl(c->shard->epfd.get(), EPOLL_CTL_ADD, connection_fd, &ev) != 0) {
      c->shard->connections.erase(connection_fd);
      c->dropped = true;
      Unadmit(c->peer);
    }
  }
}

// Keeps one thread at a time on a connection. serving is 0 when idle, 1 while being served, and 2
// when another event came meanwhile. The result tells whether this thread stayed with the
// connection for a while.
bool Server::Impl::Serve(const std::shared_ptr<Connection>& c) {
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
      // serving is left above 0, so an event still under way cannot start serving the dropped
      // connection.
      Drop(c);
      return stayed;
    }
    int expected = 1;
    // Fails if another thread raised serving to 2; it then goes back to 1 before the next pass, so
    // an event during that pass is noted again.
    if (c->serving.compare_exchange_strong(expected, 0)) return stayed;
    c->serving.store(1);
  }
}

bool Server::Impl::Pass(Connection& c, std::uint8_t* buf, bool& handled) {
  // Replies go first, and nothing is read while some remain queued, so a client that does not take
  // its replies cannot make the queue grow by sending more requests.
  if (!Flush(c)) return false;
  if (c.queued() == 0) {
    // Frames may be left in c.in from a pass that stopped because replies were queued; no new data
    // need arrive for them to be handled.
    if (!HandleFrames(c, handled)) return false;
    while (c.queued() == 0) {
      const ssize_t n = Receive(c, buf);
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

ssize_t Server::Impl::Receive(Connection& c, std::uint8_t* buf) {
  // Room for more descriptors than are taken, so that a client sending
  // several is seen and refused rather than cut short.
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  iovec iov{buf, kReadChunk};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(c.fd.get(), &msg, MSG_CMSG_CLOEXEC);
  if (n < 0) return n;
  // Descriptors that did not fit were closed by the kernel.
  bool refused = (msg.msg_flags & MSG_CTRUNC) != 0;
  for (cmsghdr* h = CMSG_FIRSTHDR(&msg); h; h = CMSG_NXTHDR(&msg, h)) {
    if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) {
      refused = true;
      continue;
    }
    // The header length is taken off first: on a 64-bit system a cmsg_len of 24 less 16 leaves 8
    // bytes, two descriptors.
    const std::size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(h) + i * sizeof fd, sizeof fd);
      // Owned at once, so a descriptor that is not kept closes at the end of this round. The loop
      // runs on after a refusal for the same reason: the rest must be closed too.
      UniqueFd received(fd);
      if (c.descriptor) {
        refused = true;
      } else {
        c.descriptor = std::move(received);
      }
    }
  }
  if (refused) {
    c.descriptor.reset();
    // Set after the reset, which may change errno. Callers retry or wait on EINTR and EAGAIN, so a
    // stale value of either would hide the refusal.
    errno = EPROTO;
    return -1;
  }
  return n;
}

void Server::Impl::UpdateReadDeadline(Connection& c) {
  // Until the client takes its replies, nothing more is read from it, and
  // the reply time-out stands in for the frame time-out.
  if (c.queued() > 0 || !c.in.mid_frame()) {
    // Before the bind completes, the handshake deadline from Accept stays in force; 0 means no
    // deadline.
    if (c.bound && c.read_deadline.load(std::memory_order_relaxed) != 0) c.read_deadline = 0;
  } else if (c.read_deadline.load(std::memory_order_relaxed) == 0) {
    // Started only when none is running, so a client trickling in bytes does not push it back.
    c.read_deadline = clock::MonotonicMs() + limits.frame_timeout.count();
  }
}

bool Server::Impl::StayWith(Connection& c, std::uint8_t* buf, bool& stayed) {
  if (c.queued() > 0 || c.failed || stopping) return !c.failed;
  // fetch_add returns the count before this thread: if kMaxDedicated were 8, the eighth would see
  // 7 and stay, the ninth would see 8 and give its place back. Returning true keeps the
  // connection, served through epoll.
  if (dedicated.fetch_add(1) >= kMaxDedicated) {
    --dedicated;
    return true;
  }
  stayed = true;
  // This thread is about to block in recvmsg, so the shard needs another one to take its events.
  EnsureSpareWorker(*c.shard);
  epoll_event ev{};
  ev.data.u64 = c.tag;
  ::epoll_ctl(c.shard->epfd.get(), EPOLL_CTL_MOD, c.fd.get(), &ev);  // no events but hang-ups
  c.dedicated = true;
  ::fcntl(c.fd.get(), F_SETFL, 0);
  // Set once per connection; the time-out has no effect while the socket is non-blocking, so it
  // need not be removed.
  if (!c.receive_timeout_set) {
    ::setsockopt(c.fd.get(), SOL_SOCKET, SO_RCVTIMEO, &kStayWithConnection, sizeof kStayWithConnection);
    c.receive_timeout_set = true;
  }
  bool alive = true;
  while (alive && c.queued() == 0 && !stopping) {
    const ssize_t n = Receive(c, buf);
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
  ::fcntl(c.fd.get(), F_SETFL, O_NONBLOCK);
  c.dedicated = false;
  // Send may have changed the flag without touching the epoll set. Watch is called directly
  // because WatchOutput would do nothing if the flag already matched.
  c.watching_output = c.queued() > 0;
  Watch(c);  // data that came meanwhile raises an event
  --dedicated;
  return alive && !c.failed;
}

bool Server::Impl::Flush(Connection& c) {
  // Replies held back (DelayReply) wait for the housekeeping thread.
  if (c.queued() > 0 && c.reply_held_until.load(std::memory_order_relaxed) != 0) return true;
  while (c.queued() > 0) {
    // MSG_DONTWAIT matters even though sockets are accepted non-blocking: StayWith makes them
    // blocking for a time.
    const ssize_t n = ::send(c.fd.get(), c.out.data() + c.out_pos, c.queued(), MSG_DONTWAIT | MSG_NOSIGNAL);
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
    // Swapping with an empty buffer frees the memory; clear() would keep the capacity of the
    // largest reply.
    Bytes().swap(c.out);
    c.out_pos = 0;
  }
  c.write_deadline = 0;
  WatchOutput(c, false);
  return true;
}

// Reports failure through c.failed alone; Pass and StayWith turn that into a false result, on
// which Serve drops the connection.
void Server::Impl::Send(Connection& c, FrameType type, std::uint32_t call_id, const Bytes& body) {
  if (c.failed) return;
  const auto head = EncodeFrameHeader(type, static_cast<std::uint32_t>(body.size()), call_id);
  std::size_t sent = 0;
  const std::int64_t held = c.reply_held_until.load(std::memory_order_relaxed);
  if (held != 0) {
    // Queued whole, its output asked for once the hold ends; the client has
    // its reply time-out from then.
    c.write_deadline = held + limits.reply_timeout.count();
    c.watching_output = true;
  } else if (c.queued() == 0) {
    // With nothing queued, header and body go straight from where they lie, without a copy.
    // Otherwise the reply must join the queue, or it would overtake or split earlier ones.
    iovec iov[2] = {{const_cast<std::uint8_t*>(head.data()), head.size()},
                    {const_cast<std::uint8_t*>(body.data()), body.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = body.empty() ? 1 : 2;
    ssize_t n;
    do {
      n = ::sendmsg(c.fd.get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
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
  // If the header were 16 bytes and 40 had been sent, 24 bytes of the body are gone and the queue
  // takes the body from offset 24.
  const std::size_t body_sent = sent > head.size() ? sent - head.size() : 0;
  c.out.insert(c.out.end(), body.begin() + static_cast<std::ptrdiff_t>(body_sent), body.end());
  if (held == 0) WatchOutput(c, true);
}

bool Server::Impl::SendChunk(Connection& c, std::uint32_t call_id, const Bytes& chunk) {
  // A chunk larger than the limit still goes out, once the queue is empty. With a limit of 65536
  // and 60000 bytes queued, a chunk of 8192 waits.
  while (!c.failed && c.queued() > 0 && c.queued() + kFrameHeaderSize + chunk.size() > limits.max_queued_reply_bytes) {
    if (!Flush(c)) c.failed = true;
    if (c.failed || c.queued() == 0) break;
    // Flush moves the deadline on whenever the client takes something.
    const std::int64_t left = c.write_deadline.load(std::memory_order_relaxed) - clock::MonotonicMs();
    if (left <= 0 || stopping) {
      c.failed = true;
      break;
    }
    // Waits at most 100 ms at a time, so that stopping is noticed soon even when the client takes
    // nothing.
    pollfd p{c.fd.get(), POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 100)));
  }
  Send(c, FrameType::kPipeChunk, call_id, chunk);
  return !c.failed;
}

}  // namespace platform::rpc
