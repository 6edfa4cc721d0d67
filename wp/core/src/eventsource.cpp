/*
 * Queues events from many publishers and sends them to the main service from one thread of its
 * own. Publish applies the queue limit and the publisher's policy; Dispatch takes events from the
 * front, sends each with the lock released and keeps sent ones for a while, so that
 * OnConnectionEstablished can send them again to a new service. An RpcError puts the event back
 * and pauses sending with a growing back-off. The queue, the run state and the counters are
 * guarded by lock_, and three condition variables signal new entries, free space and events that
 * have left.
 */
#include "wp/eventsource.h"

#include <string>
#include <system_error>

#include "tarsk/events/task_events.h"
#include "wp/logger.h"

namespace Tarsk::WP {

namespace {

constexpr char kSource[] = "wp\\eventsource";
constexpr char kWhere[] = "EventSource";

// True when `a` matters less than an event of priority `p` and severity
// `s`: a lower priority, or at equal priority a less severe event (a larger
// severity number).
template <typename E>
bool LessImportant(const E& a, std::int32_t p, std::int32_t s) {
  // Against priority 1, severity 2, an event of priority 1, severity 3 is less important. An exact
  // tie is not, so an equal newcomer displaces nothing.
  return a.priority < p || (a.priority == p && a.severity > s);
}

}  // namespace

EventSource::EventSource(EventSender& sender, EventBackoff backoff) : sender_(sender), backoff_(backoff) {
  try {
    thread_ = std::thread([this] { Dispatch(); });
  } catch (const std::system_error& e) {
    throw Tarsk::Win32Error(static_cast<std::uint32_t>(e.code().value()), kSource, 22);
  }
}

EventSource::~EventSource() {
  {
    std::lock_guard lock(lock_);
    Cancel();
  }
  // Joined with the lock released, because Dispatch needs it to finish. Unless paused, the thread
  // first sends what is still queued; the first RpcError ends that.
  if (thread_.joinable()) thread_.join();
}

void EventSource::SetQueueLimit(std::uint32_t limit) {
  std::lock_guard lock(lock_);
  limit_ = limit;
  // Lowering the limit removes nothing at once; MakeRoom catches up at a later Publish.
  if (queue_.size() < limit_) space_available_.notify_all();
}

std::size_t EventSource::QueueSize() const {
  std::lock_guard lock(lock_);
  return queue_.size();
}

bool EventSource::Paused() const {
  std::lock_guard lock(lock_);
  return paused_;
}

// Called under the lock. Drops one event per round until the queue is below the limit: with 5
// queued and a limit lowered to 3, it takes three drops to reach 2. It can return false after
// dropping some, when what is left matters as much as the newcomer.
bool EventSource::MakeRoom(const Entry& incoming) {
  for (;;) {
    // The least important, oldest event that its publisher let go.
    auto least = queue_.end();
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      // The comparison is strict and the scan starts at the front, so the oldest of equals is
      // chosen.
      if (it->droppable && (least == queue_.end() || LessImportant(*it, least->priority, least->severity))) least = it;
    }
    if (least == queue_.end() || !LessImportant(*least, incoming.priority, incoming.severity)) return false;
    queue_.erase(least);
    ++gone_count_;
    if (queue_.size() < limit_) return true;
  }
}

bool EventSource::Publish(Events::EventPtr event, EventQoS quality) {
  if (!event) return false;
  // Only kRefuse marks an event droppable; events of the other policies are never displaced once
  // queued.
  Entry entry{std::move(event), quality.priority, 0, quality.policy == EventQoS::kRefuse};
  entry.severity = entry.event->GetSeverity();
  std::unique_lock lock(lock_);
  if (queue_.size() >= limit_) {
    NORVA_LOG(GetLogger_wp(), 300, kWhere, "event queue limit is exceeded, queue size = " << queue_.size());
    // Displacing a lesser event is tried first under every policy; the policy counts only when
    // that fails.
    if (!MakeRoom(entry)) {
      if (quality.policy == EventQoS::kQueueAnyway) {
        // queued beyond the limit
      } else if (quality.policy == EventQoS::kBlock) {
        NORVA_LOG(GetLogger_wp(), 300, kWhere, "publisher is blocked due to QoS policy");
        // The wait releases the lock. TakeFront, SetQueueLimit and Cancel wake it, and
        // cancellation raises even when there is space.
        space_available_.wait(lock, [&] { return run_state_ == RunState::kCancelled || queue_.size() < limit_; });
        if (run_state_ == RunState::kCancelled) throw cancelled();
        NORVA_LOG(GetLogger_wp(), 300, kWhere,
                  "previously blocked publisher is unblocked, queue size = " << queue_.size());
      } else {
        return false;
      }
    }
  }
  queue_.push_back(std::move(entry));
  entries_available_.notify_all();
  return true;
}

// Called under the lock when an event is finished with, sent or unsendable. After an RpcError it
// is not called, since the event returns to the queue.
void EventSource::SendEnded() {
  ++gone_count_;
  sending_ = false;
  gone_.notify_all();
}

bool EventSource::WaitForQueued(std::chrono::milliseconds limit, bool& gone) {
  std::unique_lock lock(lock_);
  // With 10 events gone, 3 queued and 1 being sent, the target is 14.
  const std::uint64_t target = gone_count_ + queue_.size() + (sending_ ? 1 : 0);
  const bool ended = gone_.wait_for(lock, limit, [&] {
    return (gone_count_ >= target && !sending_) || paused_ || run_state_ == RunState::kCancelled;
  });
  gone = gone_count_ >= target && !sending_;
  // True also when a pause or cancellation ended the wait with events still queued; `gone` tells
  // the cases apart.
  return ended;
}

bool EventSource::WaitUntilSent(std::chrono::milliseconds limit) {
  bool gone = false;
  return WaitForQueued(limit, gone);
}

bool EventSource::WaitUntilDelivered(std::chrono::milliseconds limit) {
  bool gone = false;
  WaitForQueued(limit, gone);
  // Dropped events count as gone too, so true means that they left the queue, not that each one
  // arrived.
  return gone;
}

std::size_t EventSource::KeptSize() const {
  std::lock_guard lock(lock_);
  return sent_.size();
}

void EventSource::Keep(Entry entry) {
  const auto now = std::chrono::steady_clock::now();
  while (!sent_.empty() && now - sent_.front().at > kRetention) sent_.pop_front();
  std::erase_if(droppedEarly_, [&](const auto& d) { return now - d.second.last > kRetention; });
  if (sent_.size() >= kRetainLimit) {
    // Room is needed before the retention time is over, so the loss is counted for the event's
    // task. This must precede pop_front, which may destroy the event `task` points to.
    if (const auto* task = dynamic_cast<const Events::TaskEvent*>(sent_.front().entry.event.get())) {
      Dropped& dropped = droppedEarly_[task->runtimeTaskId];
      ++dropped.count;
      dropped.last = now;
    }
    sent_.pop_front();
  }
  sent_.push_back({std::move(entry), now});
}

// Puts kept events back without regard to the queue limit. Walking them backwards with push_front
// keeps their order: A, B kept and C waiting become A, B, C.
void EventSource::OnConnectionEstablished() {
  NORVA_LOG(GetLogger_wp(), 400, kWhere, "event source: connection established");
  std::lock_guard lock(lock_);
  const auto now = std::chrono::steady_clock::now();
  while (!sent_.empty() && now - sent_.front().at > kRetention) sent_.pop_front();
  if (!sent_.empty()) {
    NORVA_LOG(GetLogger_wp(), 400, kWhere, "event source: sent again to the new service: " << sent_.size());
  }
  // Oldest first, before what waits; then what a task may have lost.
  for (auto it = sent_.rbegin(); it != sent_.rend(); ++it) queue_.push_front(std::move(it->entry));
  sent_.clear();
  for (const auto& [rtid, dropped] : droppedEarly_) {
    if (now - dropped.last > kRetention) continue;
    const std::string text = std::to_string(dropped.count) + " events of the task may have been lost";
    Entry notice{
        std::make_shared<Events::TaskInternalErrorEvent>(rtid, kEventsLostSubsystem, kEventsLostCode, text, text),
        kMandatoryQoS.priority, 1, false};
    queue_.push_back(std::move(notice));
  }
  droppedEarly_.clear();
  paused_ = false;
  wait_ = std::chrono::milliseconds{0};
  if (run_state_ == RunState::kRunning) entries_available_.notify_all();
}

void EventSource::AdviseCompletion() {
  NORVA_LOG(GetLogger_wp(), 400, kWhere, "event source: completion advised");
  std::lock_guard lock(lock_);
  // While paused there is no service to drain to, so the source is cancelled at once. Otherwise
  // sending goes on, and the next failure cancels it in Pause.
  if (paused_) {
    Cancel();
  } else if (run_state_ == RunState::kRunning) {
    run_state_ = RunState::kCompletionAdvised;
  }
}

// Called under the lock. The queue is not cleared: TakeFront still hands out its events while the
// source is not paused.
void EventSource::Cancel() {
  run_state_ = RunState::kCancelled;
  gone_.notify_all();
  space_available_.notify_all();
  entries_available_.notify_all();
}

void EventSource::Pause() {
  paused_ = true;
  gone_.notify_all();
  // Zero means no failure since the last success. With a first wait of 1 s and a longest of 5 s,
  // the waits are 1, 2, 4, 5, 5 s.
  wait_ = wait_.count() == 0 ? backoff_.first : std::min(wait_ * 2, backoff_.longest);
  retry_at_ = std::chrono::steady_clock::now() + wait_;
  if (run_state_ == RunState::kCompletionAdvised) Cancel();
}

bool EventSource::TakeFront(Entry& out) {
  std::unique_lock lock(lock_);
  for (;;) {
    if (run_state_ == RunState::kCancelled && (paused_ || queue_.empty())) return false;
    if (!queue_.empty()) {
      // A paused source tries again once its back-off has passed.
      if (!paused_ || std::chrono::steady_clock::now() >= retry_at_) break;
      entries_available_.wait_until(lock, retry_at_);
    } else {
      entries_available_.wait(lock);
    }
  }
  out = std::move(queue_.front());
  queue_.pop_front();
  // Set under the same lock as the pop, so WaitForQueued never misses the event in flight.
  sending_ = true;
  if (queue_.size() < limit_) space_available_.notify_all();
  return true;
}

void EventSource::Dispatch() {
  Entry entry;
  while (TakeFront(entry)) {
    try {
      sender_.SendEvent(*entry.event);
      std::lock_guard lock(lock_);
      Keep(std::move(entry));
      SendEnded();
      if (paused_) {
        NORVA_LOG(GetLogger_wp(), 400, kWhere, "event source: connection restored");
        paused_ = false;
        wait_ = std::chrono::milliseconds{0};
      }
    } catch (const Tarsk::RpcError& e) {
      NORVA_LOG(GetLogger_wp(), 200, kWhere, "error sending event: " << e.GetFullDescription());
      std::lock_guard lock(lock_);
      // Back to the front to keep the order, even if publishers have filled the queue to its limit
      // meanwhile.
      queue_.push_front(std::move(entry));
      sending_ = false;
      Pause();
    } catch (const std::exception& e) {
      // Not a failure to reach the main service: this event cannot be sent
      // (it does not serialize, or is too large), so it is dropped and the
      // others go on.
      NORVA_LOG(GetLogger_wp(), 200, kWhere,
                "event of type " << entry.event->GetType() << " dropped: " << Quenta::ErrorText(e));
      std::lock_guard lock(lock_);
      SendEnded();
    }
    // Releases the event now rather than holding it while TakeFront waits.
    entry = Entry{};
  }
}

}  // namespace Tarsk::WP
