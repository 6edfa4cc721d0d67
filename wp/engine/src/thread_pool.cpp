#include "wp/thread_pool.h"

#include <exception>

namespace Tarsk::sync {

void future<void>::wait() const {
  std::unique_lock guard(state_->lock);
  state_->condition.wait(guard, [&] { return state_->done || state_->canceled; });
  if (state_->canceled) throw canceled();
  if (!state_->error.empty()) throw std::runtime_error(state_->error);
}

bool future<void>::wait_for(std::uint32_t ms) const {
  std::unique_lock guard(state_->lock);
  return state_->condition.wait_for(guard, std::chrono::milliseconds(ms),
                                    [&] { return state_->done || state_->canceled; });
}

bool future<void>::cancel() const {
  std::lock_guard guard(state_->lock);
  if (state_->done || state_->canceled) return !state_->done;
  state_->canceled = true;
  state_->condition.notify_all();
  return true;
}

bool future<void>::finished() const {
  std::lock_guard guard(state_->lock);
  return state_->done || state_->canceled;
}

bool future<void>::is_canceled() const {
  std::lock_guard guard(state_->lock);
  return state_->canceled;
}

void future<void>::set_done(std::string error) const {
  std::lock_guard guard(state_->lock);
  state_->done = true;
  state_->error = std::move(error);
  state_->condition.notify_all();
}

}  // namespace Tarsk::sync

namespace tpl {

// Runs `job` unless its future was canceled first; its failure becomes the
// future's error text.
void Run(const std::function<void()>& job, const Tarsk::sync::future<void>& done) {
  if (done.is_canceled()) return;
  std::string error;
  try {
    job();
  } catch (...) {
    error = Quenta::CurrentErrorText();
    if (error.empty()) error = "unknown error";  // an empty text would read as success
  }
  done.set_done(std::move(error));
}

thread_pool::thread_pool(unsigned threads) {
  if (threads == 0) threads = 2 * std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

thread_pool::~thread_pool() { join(); }

Tarsk::sync::future<void> thread_pool::post(std::function<void()> run) {
  Tarsk::sync::future<void> done;
  {
    std::lock_guard guard(lock_);
    if (joined_) throw std::runtime_error("thread pool was joined");
    queue_.push_back(job{std::move(run), done, false});
  }
  ready_.notify_one();
  return done;
}

void thread_pool::join() {
  std::lock_guard join_guard(join_lock_);
  {
    std::lock_guard guard(lock_);
    if (!joined_) {
      joined_ = true;
      // One stop packet per thread, behind the jobs already queued.
      for (std::size_t i = 0; i < threads_.size(); ++i) queue_.push_back(job{{}, {}, true});
    }
  }
  ready_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) {
      if (t.get_id() == std::this_thread::get_id()) t.detach();  // joined from one of its own jobs
      else t.join();
    }
  }
  threads_.clear();
}

void thread_pool::loop() {
  for (;;) {
    job next;
    {
      std::unique_lock guard(lock_);
      ready_.wait(guard, [&] { return !queue_.empty(); });
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    if (next.stop) return;
    Run(next.run, next.done);
  }
}

thread_pool& GTP() {
  static thread_pool pool(4);
  return pool;
}

}  // namespace tpl

namespace Tarsk::sync {

// The queue of a scheduler. At most one drain job is active: `idle` is false
// from the posting of a drain until it finds the queue empty. A drain posted
// but not started when the scheduler stops is retired by bumping
// `generation`, so a late start returns at once.
struct scheduler::state {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::pair<std::function<void()>, future<void>>> queue;
  bool idle = true;
  bool active = false;   // a drain job has started and not returned
  bool running = false;  // a request runs
  std::uint64_t generation = 0;

  static void drain(const std::shared_ptr<state>& s, std::uint64_t generation) {
    std::unique_lock guard(s->lock);
    if (generation != s->generation) return;
    s->active = true;
    for (;;) {
      if (s->queue.empty()) {
        s->idle = true;
        s->active = false;
        s->changed.notify_all();
        return;
      }
      auto next = std::move(s->queue.front());
      s->queue.pop_front();
      s->running = true;
      guard.unlock();
      tpl::Run(next.first, next.second);
      guard.lock();
      s->running = false;
      s->changed.notify_all();
    }
  }
};

scheduler::scheduler(tpl::thread_pool& pool) : pool_(pool), state_(std::make_shared<state>()) {}

scheduler::~scheduler() {
  try {
    stop();
    wait_idle();
  } catch (...) {
    Quenta::LogLostError("scheduler::~scheduler");
  }
}

future<void> scheduler::schedule(std::function<void()> run) {
  std::lock_guard guard(state_->lock);
  future<void> done;
  state_->queue.emplace_back(std::move(run), done);
  if (state_->idle) {
    const std::uint64_t generation = ++state_->generation;
    try {
      pool_.post([s = state_, generation] { state::drain(s, generation); });
    } catch (...) {
      state_->queue.pop_back();
      throw;
    }
    state_->idle = false;
  }
  return done;
}

void scheduler::stop() {
  std::lock_guard guard(state_->lock);
  for (auto& r : state_->queue) r.second.cancel();
  state_->queue.clear();
  if (!state_->idle && !state_->active) {
    ++state_->generation;  // the posted drain will not run
    state_->idle = true;
  }
  state_->changed.notify_all();
}

void scheduler::wait_idle() {
  std::unique_lock guard(state_->lock);
  state_->changed.wait(guard, [&] { return !state_->running; });
}

}  // namespace Tarsk::sync
