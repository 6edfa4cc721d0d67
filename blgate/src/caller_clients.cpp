/*
 * Runs calls of the main service under the identity of the console that asked for them. An
 * identity gets a worker thread that takes it on, makes its own client and works through a queue;
 * ThreadOf finds or makes that thread, Run waits for the work and Post does not. Root's calls in
 * Run use the root client on the calling thread when there is one. One lock guards the table of
 * threads, another in each thread guards its queue.
 */
#include "tarsk/blgate/caller_clients.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <thread>

#include "platform/logging.h"
#include "platform/security.h"
#include "quenta/error.h"
#include "tool/system/component_logger.h"

namespace Tarsk::BLGate {

class CallerClients::Thread {
 public:
  explicit Thread(const Identity& id) {
    std::promise<bool> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, id, p = std::move(started)]() mutable {
      // The caller's effective and file-system identity only: its real and
      // saved ids stay root's, so the caller may not signal this thread (nor
      // any other of the process) or change the process's limits.
      const bool ok = platform::security::ActAsOnThisThread({id.uid, id.gid, id.groups}) == platform::status::kSuccess;
      std::unique_ptr<BLProxyForController> client;
      if (ok) {
        try {
          // Made on this thread and only after the identity switch, since the switch holds for
          // this thread alone.
          client = std::make_unique<BLProxyForController>();
          client->CheckedCall();
        } catch (...) {
          NORVA_LOG_TEXT(GetLogger_blgate(), logging::levels::detail,
                         "no client of the main service for a caller: " << Quenta::CurrentErrorText());
          client.reset();
        }
      }
      p.set_value(client != nullptr);
      Loop(client.get());
    });
    // Waits until the identity and the client are settled, so ok() is final once the constructor
    // returns.
    ok_ = ready.get();
  }
  ~Thread() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  bool ok() const { return ok_; }

  // Blocks until the work has ended. Work already running on this thread must not call it, as it
  // would wait for itself.
  void Run(const Work& work) {
    std::packaged_task<void(BLProxyForController&)> task(work);
    auto done = task.get_future();
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_all();
    done.get();  // rethrows what the work raised
  }
  void Post(Work work) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // No future is taken, so an error raised by posted work stays in its task and reaches
      // nobody; the thread goes on.
      queue_.emplace_back(std::move(work));
    }
    cv_.notify_all();
  }

 private:
  void Loop(BLProxyForController* client) {
    for (;;) {
      std::packaged_task<void(BLProxyForController&)> task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        // Reached with an empty queue only after a stop, so work queued earlier is still done
        // before the destructor's join returns.
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs outside the lock, so others can queue work meanwhile.
      if (client) task(*client);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<void(BLProxyForController&)>> queue_;
  bool stop_ = false;
  bool ok_ = false;
  std::thread thread_;
};

CallerClients::CallerClients(BLProxyForController* root_client) : root_client_(root_client) {}

CallerClients::~CallerClients() = default;

platform::Status CallerClients::Run(const platform::rpc::PeerIdentity& caller, const Work& work) {
  if (caller.uid == 0 && root_client_ != nullptr) {
    work(*root_client_);
    return platform::status::kSuccess;
  }
  const std::shared_ptr<Thread> thread = ThreadOf(caller);
  if (!thread) return platform::status::kAccessDenied;
  thread->Run(work);
  return platform::status::kSuccess;
}

platform::Status CallerClients::Post(const platform::rpc::PeerIdentity& caller, Work work) {
  // Root gets no thread here: a post for uid 0 is answered with access denied.
  const std::shared_ptr<Thread> thread = caller.uid == 0 ? nullptr : ThreadOf(caller);
  if (!thread) return platform::status::kAccessDenied;
  thread->Post(std::move(work));
  return platform::status::kSuccess;
}

std::shared_ptr<CallerClients::Thread> CallerClients::ThreadOf(const platform::rpc::PeerIdentity& caller) {
  Identity id{caller.uid, caller.gid, caller.groups};
  // Groups {27, 4} and {4, 27} must give the same key, or one caller would take two threads.
  std::sort(id.groups.begin(), id.groups.end());
  std::shared_ptr<Thread> thread;
  std::shared_ptr<Thread> evicted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = threads_.find(id);
    if (it == threads_.end()) {
      if (threads_.size() >= kMaxIdentities) {
        auto oldest = std::min_element(threads_.begin(), threads_.end(),
                                       [](const auto& a, const auto& b) { return a.second.second < b.second.second; });
        // Moved out instead of destroyed here, because the destructor joins the thread and would
        // hold up all callers waiting for the table's lock.
        evicted = std::move(oldest->second.first);
        threads_.erase(oldest);
      }
      auto made = std::make_shared<Thread>(id);
      if (!made->ok()) {
        NORVA_LOG(GetLogger_blgate(), logging::levels::error, "CallerClients::Run",
                  "cannot act for uid " << caller.uid);
        return nullptr;
      }
      it = threads_.emplace(id, std::make_pair(std::move(made), 0)).first;
    }
    // The clock grows with each use, so the smallest stamp marks the identity unused for longest,
    // the one evicted when the table is full.
    it->second.second = ++clock_;
    thread = it->second.first;
  }
  evicted.reset();  // its thread ends once its running work has (other holders keep it)
  return thread;
}

}  // namespace Tarsk::BLGate
