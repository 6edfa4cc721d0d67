// Test support shared by the worker's tests: events of any type and
// severity, recorders of what the worker publishes and sends, and a small
// main service (the service's worker-connection server with test doubles)
// serving "norva_tarsk_bl" in the test's runtime folder.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ipc/wp_interfaces.h"
#include "platform/rpc/runtime.h"
#include "platform/testing/temp_dir.h"
#include "tarsk/bl/wpconnectserver.h"
#include "tarsk/events/task_events.h"
#include "wp/eventsource.h"
#include "wpconn_doubles.h"

namespace wptest {

using namespace std::chrono_literals;

// An event of any type and severity; carries a number to tell events apart.
class TestEvent : public Tarsk::Events::Event {
 public:
  TestEvent(std::int32_t type, std::int32_t severity, int n = 0) : type_(type), severity_(severity), n_(n) {}
  std::int32_t GetType() const override { return type_; }
  std::int32_t GetSeverity() const override { return severity_; }
  void Serialize(Quenta::Serialization::IContainer&) const override {}
  void Deserialize(const Quenta::Serialization::IContainer&) override {}
  int n() const { return n_; }

 private:
  std::int32_t type_, severity_;
  int n_;
};

inline int NumberOf(const Tarsk::Events::EventPtr& e) {
  auto* t = dynamic_cast<TestEvent*>(e.get());
  return t ? t->n() : -1;
}

// What a recorder saw of one event.
struct Seen {
  std::int32_t type = 0;
  std::int32_t state = -1;  // state events: the new and previous state
  std::int32_t previous = -1;
  Tarsk::WP::EventQoS quality;
  int n = -1;
  friend bool operator==(const Seen&, const Seen&) = default;
};

inline Seen Describe(const Tarsk::Events::Event& e, Tarsk::WP::EventQoS quality = {}) {
  Seen s;
  s.type = e.GetType();
  s.quality = quality;
  if (auto* st = dynamic_cast<const Tarsk::Events::TaskStateEvent*>(&e)) {
    s.state = st->state;
    s.previous = st->previousState;
  }
  if (auto* t = dynamic_cast<const TestEvent*>(&e)) s.n = t->n();
  return s;
}

// A list filled by other threads, waited on by the test.
template <typename T>
class Recorder {
 public:
  void Add(T value) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(value));
    cv_.notify_all();
  }
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return items_.size() >= n; });
  }
  // Waits until `pred` holds for the items.
  bool WaitUntil(const std::function<bool(const std::vector<T>&)>& pred, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(items_); });
  }
  std::vector<T> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    items_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

// Records what is published, at once and on the publishing thread.
class RecordingPublisher : public Tarsk::WP::EventPublisher {
 public:
  bool Publish(Tarsk::Events::EventPtr event, Tarsk::WP::EventQoS quality) override {
    seen.Add(Describe(*event, quality));
    return true;
  }
  Recorder<Seen> seen;
};

// Waits until the recorded states include `state`.
inline bool WaitForState(Recorder<Seen>& r, std::int32_t state, std::chrono::milliseconds limit = 60s) {
  return r.WaitUntil(
      [state](const std::vector<Seen>& v) {
        for (const auto& s : v)
          if (s.type == 8193 && s.state == state && s.previous != state) return true;
        return false;
      },
      limit);
}

// The new states of the recorded state events, in order.
inline std::vector<std::int32_t> States(const std::vector<Seen>& seen) {
  std::vector<std::int32_t> out;
  for (const auto& s : seen)
    if (s.type == 8193) out.push_back(s.state);
  return out;
}

// A task-event sink of the small service: records each task event.
class SeenSink : public Tarsk::BL::WPTaskEventSink {
 public:
  void OnWPTaskEvent(std::int32_t, const Tarsk::Events::EventPtr& event) override { seen.Add(Describe(*event)); }
  Recorder<Seen> seen;
};

// The worker-process manager as the service's worker-connection server
// asks it. A worker may call before the test has learnt its pid from the
// spawn: the registry then waits for the pid a while. A pid may run as two
// users (a run-as worker registers as root and then takes its account).
class ServiceRegistry : public Tarsk::BL::WorkerRegistry {
 public:
  void AddStarted(std::int32_t pid, std::uint32_t uid) {
    std::lock_guard lock(mu_);
    started_.insert({pid, uid});
    cv_.notify_all();
  }
  // Pids not added are refused at once rather than waited for.
  void WaitForPids(bool wait) {
    std::lock_guard lock(mu_);
    wait_ = wait;
  }
  // From now on, a call of worker `pid` waits (up to 10 s) until another of
  // its calls is in the service at the same time; Overlapped() tells
  // whether that happened. A worker that could keep only one connection
  // never gets there.
  void AwaitOverlap(std::int32_t pid) {
    std::lock_guard lock(mu_);
    overlapPid_ = pid;
    overlapped_ = false;
  }
  bool Overlapped() {
    std::lock_guard lock(mu_);
    return overlapped_;
  }
  // Waits until a call of that worker waits in the service for another.
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return inside_ >= 1 || overlapped_; });
  }
  bool IsStartedWorker(std::int32_t pid, std::uint32_t uid) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return !wait_ || Known(pid); });
    if (pid == overlapPid_ && !overlapped_) {
      ++inside_;
      cv_.notify_all();
      if (cv_.wait_for(lock, 10s, [&] { return inside_ >= 2 || overlapped_; })) overlapped_ = true;
      --inside_;
    }
    return started_.count({pid, uid}) > 0;
  }
  bool IsRegisteredWorker(std::int32_t pid) override {
    std::lock_guard lock(mu_);
    return registered_.count(pid) > 0;
  }
  bool RegisterWP(std::int32_t pid, const std::wstring& endpoint) override {
    std::lock_guard lock(mu_);
    if (!Known(pid)) return false;
    endpoints_.push_back(endpoint);
    cv_.notify_all();
    return registered_.insert(pid).second;
  }
  void TerminateWP(std::int32_t pid) override {
    std::lock_guard lock(mu_);
    terminated_.push_back(pid);
  }
  bool WaitRegistered(std::int32_t pid) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return registered_.count(pid) > 0; });
  }
  std::vector<std::wstring> Endpoints() {
    std::lock_guard lock(mu_);
    return endpoints_;
  }
  std::vector<std::int32_t> Terminated() {
    std::lock_guard lock(mu_);
    return terminated_;
  }

 private:
  bool Known(std::int32_t pid) const {
    for (const auto& [p, u] : started_)
      if (p == pid) return true;
    return false;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::pair<std::int32_t, std::uint32_t>> started_;
  std::set<std::int32_t> registered_;
  std::vector<std::wstring> endpoints_;
  std::vector<std::int32_t> terminated_;
  bool wait_ = false;
  std::int32_t overlapPid_ = 0;
  int inside_ = 0;
  bool overlapped_ = false;
};

// The main service as a worker sees it: "norva_tarsk_bl" served from this
// process by the service's own worker-connection server over test doubles.
class SmallService {
 public:
  explicit SmallService(const std::string& runtimeFolder) {
    ::setenv("NORVA_RPC_DIR", runtimeFolder.c_str(), 1);
    events.Start();
    Serve();
  }
  ~SmallService() {
    Stop();
    events.Stop();
  }
  // Serves the endpoint (again).
  void Serve() {
    server = std::make_unique<platform::rpc::Server>();
    // As the service does: a run-as worker connects as its account.
    ok = server->UseEndpoint(Tarsk::Rpc::kServiceEndpoint, platform::rpc::EndpointKind::kFolderAllUsers) == 0 &&
         server->RegisterInterface(connection.Table(), Tarsk::Rpc::kServiceMaxCalls) == 0 &&
         server->Listen(Tarsk::Rpc::kServiceMaxCalls) == 0;
  }
  // Stops serving, as a service that went away.
  void Stop() {
    if (!server) return;
    server->StopListening();
    server->WaitForStop();
    server.reset();
  }

  bool ok = false;
  ServiceRegistry registry;
  wpconntest::FakeRestoreStore restore;
  wpconntest::FakeEnvironment environment;
  Tarsk::BL::WPEventSource events;
  Tarsk::BL::WorkerConnectionServer connection{registry, events, restore, environment};
  std::unique_ptr<platform::rpc::Server> server;
};

}  // namespace wptest
