// The server's threads: workers that poll the shards' epoll sets (started on
// demand, ended when idle), the housekeeping thread that closes connections
// past their deadlines, the rundown pool, and stopping them all.

#include <sys/epoll.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "platform/clock.h"
#include "server_internal.h"

namespace platform::rpc {

namespace server_internal {

// Gives freed memory back to the system once enough of it has collected:
// the allocator keeps large freed blocks in its arenas otherwise.
void TrimIfWorthIt() {
  if (released_bytes.load() < kTrimAfter) return;
  released_bytes = 0;
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

void Pool::Post(std::function<void()> task) {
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

void Pool::Stop() {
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

void Pool::Work() {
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

}  // namespace server_internal

using namespace server_internal;

Status Server::Impl::Stop() {
  {
    std::lock_guard lock(mu);
    if (!listening) return platform::status::kRpcNotListening;
    listening = false;
  }
  stopping = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd.get(), &one, sizeof one);  // never read: wakes every worker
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

void Server::Impl::WaitThreads() {
  {
    std::unique_lock lock(threads_mu);
    threads_cv.notify_all();
    threads_cv.wait(lock, [&] { return running_threads == 0; });
    assignments.clear();
  }
  shards.clear();
  wake_fd.reset();
  spare_fd.reset();
}

void Server::Impl::StartThread(std::function<void()> body) {
  ++running_threads;
  std::thread([this, body = std::move(body)] {
    body();
    std::lock_guard lock(threads_mu);
    --running_threads;
    threads_cv.notify_all();  // the server may be gone once the lock is let go
  }).detach();
}

void Server::Impl::EnsureSpareWorker(Shard& shard) {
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

Shard* Server::Impl::AwaitAssignment() {
  std::unique_lock lock(threads_mu);
  ++idle_threads;
  threads_cv.wait_for(lock, kIdleThreadLife, [&] { return stopping || !assignments.empty(); });
  --idle_threads;
  if (stopping || assignments.empty()) return nullptr;
  Shard* shard = assignments.front();
  assignments.pop_front();
  return shard;
}

void Server::Impl::Worker(Shard* shard) {
  while (shard) {
    Poll(*shard);
    shard = stopping ? nullptr : AwaitAssignment();
  }
}

void Server::Impl::Poll(Shard& shard) {
  for (;;) {
    ++shard.waiting;
    epoll_event ev{};
    const int n = ::epoll_wait(shard.epfd.get(), &ev, 1, -1);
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
      ::epoll_ctl(shard.epfd.get(), EPOLL_CTL_MOD, fd, &again);
      continue;
    }
    if (auto c = shard.Find(ev.data.u64)) {
      if (ev.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->hung_up = true;
      if (Serve(c) && shard.waiting.load() > 0) return;
    }
  }
}

void Server::Impl::Housekeeping() {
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
        std::int64_t held = c->reply_held_until.load(std::memory_order_relaxed);
        if (held != 0 && now >= held && c->reply_held_until.compare_exchange_strong(held, 0)) {
          // Its replies may leave: the writable socket raises the event
          // whose thread sends them and reads on (as the serving thread's
          // own Watch asks, its output being watched).
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | EPOLLOUT;
          ev.data.u64 = c->tag;
          ::epoll_ctl(shard->epfd.get(), EPOLL_CTL_MOD, c->fd.get(), &ev);
        }
      }
    }
    for (auto& c : late) Drop(c);
    late.clear();
    TrimIfWorthIt();
  }
}

}  // namespace platform::rpc
