// The worker's thread pool, its futures and the serialising scheduler.
//
//   Tarsk::sync::future<void> f = tpl::GTP().post([] { ... });
//   f.wait();   // rethrows the job's failure as std::runtime_error(text),
//               // or Tarsk::sync::canceled when the job was canceled
//
//   Tarsk::sync::scheduler reloads(tpl::GTP());
//   reloads.schedule([] { ... });   // requests run one at a time, in order
//
// The process-wide pool (the GTP) has 4 threads; jobs posted before a join
// still run before the threads end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quenta/error.h"

// Inside Tarsk: a global "sync" namespace would clash with sync(2).
namespace Tarsk::sync {

// Raised by waiting on a canceled future: the process's cancellation.
class canceled : public Quenta::Cancelled {
 public:
  canceled() : Quenta::Cancelled("operation was canceled") {}
};

namespace detail {
struct future_state {
  std::mutex lock;
  std::condition_variable condition;
  bool done = false;
  bool canceled = false;
  std::string error;  // the text of the job's std::exception, empty when none
};
}  // namespace detail

template <typename T>
class future;

// The completion of one job: done, failed (done with an error text) or canceled.
template <>
class future<void> {
 public:
  future() : state_(std::make_shared<detail::future_state>()) {}

  // Waits until done or canceled; raises std::runtime_error with the job's
  // error text, or canceled.
  void wait() const;
  // Waits at most `ms`; true when finished in time (no raise).
  bool wait_for(std::uint32_t ms) const;
  // Cancels a future that is not done yet; true when it was not done.
  bool cancel() const;
  // Done or canceled.
  bool finished() const;
  bool is_canceled() const;

  // Completion, by whoever ran the job.
  void set_done(std::string error = {}) const;

 private:
  std::shared_ptr<detail::future_state> state_;
};

}  // namespace Tarsk::sync

namespace tpl {

class thread_pool {
 public:
  // 0 threads: twice the number of processors.
  explicit thread_pool(unsigned threads);
  ~thread_pool();  // joins
  thread_pool(const thread_pool&) = delete;
  thread_pool& operator=(const thread_pool&) = delete;

  // Queues `job`; raises std::runtime_error "thread pool was joined" after join.
  Tarsk::sync::future<void> post(std::function<void()> job);
  // Stops the threads after the jobs queued so far have run, and waits for them.
  void join();
  std::size_t size() const { return threads_.size(); }

 private:
  struct job {
    std::function<void()> run;
    Tarsk::sync::future<void> done;
    bool stop = false;
  };
  void loop();

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<job> queue_;
  bool joined_ = false;
  std::mutex join_lock_;
  std::vector<std::thread> threads_;
};

// The process-wide pool, built with 4 threads on first use.
thread_pool& GTP();

}  // namespace tpl

namespace Tarsk::sync {

// Runs the requests given to it one at a time, in order, on a pool thread.
class scheduler {
 public:
  explicit scheduler(tpl::thread_pool& pool);
  ~scheduler();  // stops, and waits for a request that runs at the moment
  scheduler(const scheduler&) = delete;
  scheduler& operator=(const scheduler&) = delete;

  future<void> schedule(std::function<void()> request);
  // Cancels every queued request; a request that runs finishes. Does not wait.
  void stop();
  // Waits until no request runs (queued ones stay queued). After stop(), this
  // makes sure nothing the requests use is still in use.
  void wait_idle();

 private:
  struct state;
  tpl::thread_pool& pool_;
  std::shared_ptr<state> state_;  // shared with the drain job, which may outlive the scheduler
};

}  // namespace Tarsk::sync
