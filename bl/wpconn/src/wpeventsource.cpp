#include "tarsk/bl/wpeventsource.h"

#include <condition_variable>
#include <deque>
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

  void Post(std::int32_t pid, Events::EventPtr event) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    queue_.push_back({pid, std::move(event)});
    if (running_) return;
    running_ = true;
    platform::threading::Submit([self = shared_from_this()] { self->Drain(); });
  }

  void Close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    queue_.clear();
    idle_.wait(lock, [&] { return !running_ || runner_ == std::this_thread::get_id(); });
  }

 private:
  struct Delivery {
    std::int32_t pid;
    Events::EventPtr event;
  };

  void Drain() {
    std::unique_lock lock(mu_);
    while (!closed_ && !queue_.empty()) {
      Delivery d = std::move(queue_.front());
      queue_.pop_front();
      runner_ = std::this_thread::get_id();
      lock.unlock();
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
    if (raw) Route(*raw);
  });
}

void WPEventSource::Stop() {
  {
    std::lock_guard lock(table_mu_);
    stopped_ = true;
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
  {
    std::lock_guard lock(table_mu_);
    if (stopped_) return;
  }
  queue_.Push(std::move(raw));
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
  auto entry = sinks_.find(rtid);
  if (entry == sinks_.end() && rebinding_) {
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
  std::lock_guard lock(table_mu_);
  if (!sinks_.emplace(runtimeTaskId, sink).second) return;
  auto lane = lanes_.find(sink);
  if (lane == lanes_.end()) lane = lanes_.emplace(sink, std::make_shared<Lane>(sink)).first;
  auto held = held_.find(runtimeTaskId);
  if (held == held_.end()) return;
  // Under the table lock: the events routed from now on queue behind these.
  for (auto& [pid, event] : held->second.events) lane->second->Post(pid, std::move(event));
  heldCount_ -= held->second.events.size();
  if (held->second.lost != 0) {
    const std::string text = std::to_string(held->second.lost) + " events of the task were lost";
    lane->second->Post(held->second.lastPid, std::make_shared<Events::TaskInternalErrorEvent>(
                                                 runtimeTaskId, kEventsLostSubsystem, kEventsLostCode, text, text));
  }
  held_.erase(held);
}

void WPEventSource::EndRebinding() {
  std::lock_guard lock(table_mu_);
  rebinding_ = false;
  for (const auto& [rtid, held] : held_) {
    NORVA_LOG(detail::ServiceLog(), 200, kRoute,
              "sink for task event not found"
                  << ", rtid=" << platform::text::UuidToString(rtid) << ", events=" << std::dec
                  << held.events.size() + held.lost);
  }
  held_.clear();
  heldCount_ = 0;
}

void WPEventSource::UnregisterTaskEventSink(WPTaskEventSink* sink) {
  std::shared_ptr<Lane> lane;
  {
    std::lock_guard lock(table_mu_);
    std::erase_if(sinks_, [sink](const auto& entry) { return entry.second == sink; });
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
