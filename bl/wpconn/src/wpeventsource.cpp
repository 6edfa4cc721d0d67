#include "tarsk/bl/wpeventsource.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "logger.h"
#include "platform/fenn.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "platform/threading.h"
#include "quenta/error.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/events/task_events.h"

namespace Tarsk::BL {

namespace {
constexpr char kProcessEvent[] = "WPEventSource::ProcessEvent";
constexpr char kRoute[] = "WPEventSource::ProcessRawEventCallback";
constexpr std::int32_t kTaskEventBit = 0x2000;
}  // namespace

// The deliveries to one sink: at most one runs at a time, in queue order,
// on a pool thread. Closing drops what is queued and waits for a delivery in
// progress on another thread.
class WPEventSource::Lane : public std::enable_shared_from_this<Lane> {
 public:
  explicit Lane(WPTaskEventSink* sink) : sink_(sink) {}

  void Post(std::int32_t pid, Events::EventPtr event, std::shared_ptr<Barrier> barrier = nullptr) {
    std::lock_guard lock(mu_);
    if (closed_) {
      if (barrier) barrier->Set();
      return;
    }
    queue_.push_back({pid, std::move(event), std::move(barrier)});
    if (running_) return;
    running_ = true;
    platform::threading::Submit([self = shared_from_this()] { self->Drain(); });
  }

  void Close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    for (const Delivery& d : queue_)
      if (d.barrier) d.barrier->Set();
    queue_.clear();
    idle_.wait(lock, [&] { return !running_ || runner_ == std::this_thread::get_id(); });
  }

 private:
  struct Delivery {
    std::int32_t pid;
    Events::EventPtr event;
    std::shared_ptr<Barrier> barrier;  // instead of an event
  };

  void Drain() {
    std::unique_lock lock(mu_);
    while (!closed_ && !queue_.empty()) {
      Delivery d = std::move(queue_.front());
      queue_.pop_front();
      runner_ = std::this_thread::get_id();
      lock.unlock();
      if (d.barrier) {
        d.barrier->Set();
        lock.lock();
        runner_ = {};
        continue;
      }
      try {
        const platform::fenn::CheckScope fenn;  // the sink's work on the event
        sink_->OnWPTaskEvent(d.pid, d.event);
      } catch (...) {
        NORVA_LOG(detail::ServiceLog(), 200, kRoute, "sink failed: " << Quenta::CurrentErrorText());
      }
      lock.lock();
      runner_ = {};
    }
    running_ = false;
    idle_.notify_all();
  }

  WPTaskEventSink* const sink_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<Delivery> queue_;
  bool running_ = false;
  bool closed_ = false;
  std::thread::id runner_;
};

WPEventSource::WPEventSource() = default;

WPEventSource::~WPEventSource() { Stop(); }

void WPEventSource::Start() {
  queue_.Start([this](std::shared_ptr<RawEvent>& raw) {
    if (raw && raw->barrier) {
      RouteBarrier(*raw);
    } else if (raw) {
      Route(*raw);
    }
  });
}

void WPEventSource::Stop() {
  {
    std::unique_lock lock(table_mu_);
    stopped_ = true;
    AwaitRegistrations(lock, nullptr);
  }
  queue_.Stop();
  std::vector<std::shared_ptr<Lane>> lanes;
  {
    std::lock_guard lock(table_mu_);
    for (auto& [sink, lane] : lanes_) lanes.push_back(lane);
  }
  for (auto& lane : lanes) lane->Close();
}

void WPEventSource::ProcessEvent(std::int32_t pid, std::int32_t type, const std::uint8_t* bytes, std::size_t size) {
  auto raw = std::make_shared<RawEvent>();
  raw->pid = pid;
  raw->type = type;
  try {
    raw->container = Quenta::Serialization::StlDTree::CreateContainer(bytes, size);
  } catch (const std::exception& e) {
    NORVA_LOG(detail::ServiceLog(), 200, kProcessEvent, "failed to enqueue event: " << Quenta::ErrorText(e));
    return;
  }
  bool rebinding = false;
  {
    std::lock_guard lock(table_mu_);
    if (stopped_) return;
    rebinding = rebinding_;
  }
  // While the restart binding lasts, the event is held (or handed on) before
  // the worker's send returns: a worker that waits for its sends before it
  // answers the binding's query has its reports in the service by then.
  // (Nothing is queued before the binding ends, so the order stays.)
  if (rebinding) {
    Route(*raw);
    return;
  }
  queue_.Push(std::move(raw));
}

bool WPEventSource::AwaitDelivered(const platform::Uuid& runtimeTaskId, std::chrono::milliseconds bound) {
  auto raw = std::make_shared<RawEvent>();
  raw->barrier = std::make_shared<Barrier>(true, false);
  raw->barrierFor = runtimeTaskId;
  const std::shared_ptr<Barrier> barrier = raw->barrier;
  bool rebinding = false;
  {
    std::lock_guard lock(table_mu_);
    if (stopped_) return false;
    rebinding = rebinding_;
  }
  // Until the binding ends the events are routed as they arrive: only the
  // lane is left to pass.
  if (rebinding) {
    RouteBarrier(*raw);
  } else {
    queue_.Push(std::move(raw));
  }
  return barrier->Wait(static_cast<std::uint32_t>(
      std::clamp<std::chrono::milliseconds::rep>(bound.count(), 0, platform::threading::kInfinite - 1)));
}

void WPEventSource::RouteBarrier(const RawEvent& raw) {
  std::lock_guard lock(table_mu_);
  const auto entry = sinks_.find(raw.barrierFor);
  if (stopped_ || entry == sinks_.end()) {
    raw.barrier->Set();
    return;
  }
  lanes_.at(entry->second)->Post(0, nullptr, raw.barrier);
}

void WPEventSource::Route(const RawEvent& raw) {
  Events::EventPtr event;
  try {
    event = Events::CreateEvent(raw.type, *raw.container);
  } catch (const std::exception& e) {
    NORVA_LOG(detail::ServiceLog(), 200, kRoute, "failed to deserialize event: " << Quenta::ErrorText(e));
    return;
  }
  if (!event) {
    NORVA_LOG(detail::ServiceLog(), 200, kRoute, "failed to deserialize event: " << "factory returned null");
    return;
  }
  const platform::fenn::CheckScope fenn;  // the routing
  // Only task events have a receiver here.
  if (!(raw.type & kTaskEventBit)) return;
  auto task_event = std::dynamic_pointer_cast<Events::TaskEvent>(event);
  if (!task_event) {
    NORVA_LOG(detail::ServiceLog(), 200, kRoute,
              "not a task event" << ", event_type=0x" << std::hex << raw.type);
    return;
  }
  const platform::Uuid& rtid = task_event->runtimeTaskId;
  NORVA_LOG(detail::ServiceLog(), 500, kRoute,
            "task event" << ", pid=" << std::dec << raw.pid << ", rtid=" << platform::text::UuidToString(rtid)
                         << ", event_type=0x" << std::hex << raw.type);
  std::lock_guard lock(table_mu_);
  if (stopped_) return;
  auto entry = sinks_.find(rtid);
  const auto registering = registering_.find(rtid);
  if (entry == sinks_.end() && (rebinding_ || (registering != registering_.end() && !registering->second.dropped))) {
    Held& held = held_[rtid];
    held.lastPid = raw.pid;
    if (heldCount_ < kHeldLimit) {
      held.events.emplace_back(raw.pid, std::move(event));
      ++heldCount_;
      NORVA_LOG(detail::ServiceLog(), 400, kRoute,
                "task event held until its task is bound"
                    << ", rtid=" << platform::text::UuidToString(rtid));
    } else {
      ++held.lost;
      NORVA_LOG(detail::ServiceLog(), 200, kRoute,
                "task event lost: too many held"
                    << ", rtid=" << platform::text::UuidToString(rtid));
    }
    return;
  }
  if (entry == sinks_.end()) {
    NORVA_LOG(detail::ServiceLog(), 200, kRoute,
              "sink for task event not found" << ", rtid=" << platform::text::UuidToString(rtid));
    return;
  }
  lanes_.at(entry->second)->Post(raw.pid, std::move(event));
}

void WPEventSource::RegisterTaskEventSink(const platform::Uuid& runtimeTaskId, WPTaskEventSink* sink) {
  if (!sink) return;
  std::unique_lock lock(table_mu_);
  if (stopped_ || sinks_.count(runtimeTaskId) || registering_.count(runtimeTaskId)) return;
  // The held events reach the sink on this thread before it returns, so that
  // a task bound again has them before anything else happens to it. The id
  // has no sink meanwhile: what arrives for it is held too, and follows.
  // With nothing held, the sink is the id's at once.
  Registering& registration = registering_[runtimeTaskId];
  registration = {sink, std::this_thread::get_id(), false};
  struct Done {
    WPEventSource& source;
    std::unique_lock<std::mutex>& lock;
    const platform::Uuid& id;
    ~Done() {
      if (!lock.owns_lock()) lock.lock();
      source.registering_.erase(id);
      source.registered_.notify_all();
    }
  } const done{*this, lock, runtimeTaskId};
  for (;;) {
    if (registration.dropped || stopped_) return;
    auto it = held_.find(runtimeTaskId);
    if (it == held_.end()) {
      if (!lanes_.count(sink)) lanes_.emplace(sink, std::make_shared<Lane>(sink));
      sinks_.emplace(runtimeTaskId, sink);
      return;
    }
    Held held = std::move(it->second);
    held_.erase(it);
    heldCount_ -= held.events.size();
    lock.unlock();
    try {
      if (held.lost != 0) {
        const std::string text = std::to_string(held.lost) + " events of the task were lost";
        held.events.emplace_back(held.lastPid, std::make_shared<Events::TaskInternalErrorEvent>(
                                                   runtimeTaskId, kEventsLostSubsystem, kEventsLostCode, text, text));
      }
    } catch (...) {
      NORVA_LOG(detail::ServiceLog(), 200, kRoute, "events lost unreported: " << Quenta::CurrentErrorText());
    }
    for (auto& [pid, event] : held.events) {
      {
        // The sink may have unregistered (itself, too) since the last one.
        const std::lock_guard check(table_mu_);
        if (registration.dropped || stopped_) break;
      }
      try {
        const platform::fenn::CheckScope fenn;  // the sink's work on the event
        sink->OnWPTaskEvent(pid, event);
      } catch (...) {
        NORVA_LOG(detail::ServiceLog(), 200, kRoute, "sink failed: " << Quenta::CurrentErrorText());
      }
    }
    lock.lock();
  }
}

void WPEventSource::AwaitRegistrations(std::unique_lock<std::mutex>& lock, const WPTaskEventSink* sink) {
  // Each ends after the event it hands over; one on this thread is what
  // calls us.
  registered_.wait(lock, [&] {
    return std::none_of(registering_.begin(), registering_.end(), [&](const auto& r) {
      return (!sink || r.second.sink == sink) && r.second.thread != std::this_thread::get_id();
    });
  });
}

void WPEventSource::EndRebinding() {
  std::lock_guard lock(table_mu_);
  rebinding_ = false;
  for (auto it = held_.begin(); it != held_.end();) {
    const auto registering = registering_.find(it->first);
    // A registration under way still takes what is held for its id.
    if (registering != registering_.end() && !registering->second.dropped) {
      ++it;
      continue;
    }
    NORVA_LOG(detail::ServiceLog(), 200, kRoute,
              "sink for task event not found"
                  << ", rtid=" << platform::text::UuidToString(it->first) << ", events=" << std::dec
                  << it->second.events.size() + it->second.lost);
    heldCount_ -= it->second.events.size();
    it = held_.erase(it);
  }
}

void WPEventSource::UnregisterTaskEventSink(WPTaskEventSink* sink) {
  std::shared_ptr<Lane> lane;
  {
    std::unique_lock lock(table_mu_);
    std::erase_if(sinks_, [sink](const auto& entry) { return entry.second == sink; });
    for (auto& [rtid, registration] : registering_) {
      if (registration.sink != sink || registration.dropped) continue;
      registration.dropped = true;
      if (auto held = held_.find(rtid); held != held_.end()) {
        heldCount_ -= held->second.events.size();
        held_.erase(held);
      }
    }
    AwaitRegistrations(lock, sink);
    auto it = lanes_.find(sink);
    if (it == lanes_.end()) return;
    lane = std::move(it->second);
    lanes_.erase(it);
  }
  // Outside the table lock: the delivery being waited for may register or
  // unregister sinks itself.
  lane->Close();
}

}  // namespace Tarsk::BL
