/*
 * Gives events their identity and moves their common part to and from serialization containers. A
 * new event takes an id from a process-wide increasing counter and a creation time from the clock.
 * To be saved, an event's state is copied into an EventData record, which is written as a
 * versioned node with a nested context node; loading goes the opposite way, and the type in the
 * record must match the event that receives it.
 */
#include "tarsk/events/event.h"

#include <atomic>
#include <ctime>

#include "platform/clock.h"
#include "quenta/serialization/container.h"
#include "tarsk/events/event_record.h"
#include "tarsk/events/eventcontext.h"

namespace qs = Quenta::Serialization;

namespace Tarsk {

// Reads the monotonic clock in nanoseconds and reserves the result in a shared atomic, so
// concurrent callers get different values even when the clock has not moved between them.
std::int64_t QueryPerformanceCounterValue() {
  static std::atomic<std::int64_t> last{0};
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // 2 s and 5 ns become 2000000005. The cast comes first so that the product is computed in 64
  // bits.
  const std::int64_t now = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  // Strictly increasing, so two events of one process never share an id.
  std::int64_t prev = last.load(std::memory_order_relaxed);
  std::int64_t next;
  do {
    // With 100 already handed out, a clock reading of 100 or less gives 101, and a reading of 250
    // gives 250. When another thread gets in first, the failed exchange reloads prev and the
    // choice is made again.
    next = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, next, std::memory_order_relaxed));
  return next;
}

}  // namespace Tarsk

namespace Tarsk::Events {

namespace {

const qs::Tag kContextNodeTag{0xFF01, L"0xff01"};
const qs::Tag kContextTypeTag{1, L"EventContextType"};
const qs::Tag kContextTag{2, L"EventContext"};

constexpr const char kEventsSource[] = "events/events";
constexpr const char kContextNodeSource[] = "events/event_data_base";

}  // namespace

namespace detail {

qs::Tag NumberTag(std::uint32_t id) {
  static const wchar_t* const kNames[] = {L"0",  L"1",  L"2",  L"3",  L"4",  L"5",  L"6",  L"7",
                                          L"8",  L"9",  L"10", L"11", L"12", L"13", L"14", L"15",
                                          L"16", L"17", L"18", L"19", L"20", L"21", L"22", L"23",
                                          L"24", L"25", L"26", L"27", L"28", L"29", L"30", L"31"};
  // Tags from 32 up keep their number but get an empty name, which also keeps the lookup inside
  // the table.
  return qs::Tag{id, id < std::size(kNames) ? kNames[id] : L""};
}

}  // namespace detail

EventsBasicError::EventsBasicError(std::int32_t code, const char* file, std::uint32_t line,
                                   const Quenta::Error* cause)
    : Tarsk::BasicError(std::make_shared<Quenta::ErrorRecord>("EventsError", 7, static_cast<std::uint32_t>(code),
                                                              std::string(), file, line),
                        cause),
      code_(code) {}

Event::Event() : Event(QueryPerformanceCounterValue(), std::wstring(), std::wstring()) {}

Event::Event(std::wstring userName) : Event(QueryPerformanceCounterValue(), std::move(userName), std::wstring()) {}

// The other constructors end up here, so each new event is stamped with the current time; SetData
// later replaces that stamp with the stored one.
Event::Event(std::int64_t id, std::wstring userName, std::wstring hostName)
    : id_(id), userName_(std::move(userName)), hostName_(std::move(hostName)), time_(platform::clock::UnixSeconds()) {}

Event::~Event() = default;

bool Event::Accept(EventVisitorBase&) { return false; }

std::shared_ptr<const EventContext> Event::GetContext() const { return context_; }

std::shared_ptr<EventContext> Event::GetContext() { return context_; }

void Event::SetContext(std::shared_ptr<EventContext> context) { context_ = std::move(context); }

// The record shares the context object with the event rather than cloning it, so a change made
// through one is seen by the other.
void Event::GetData(EventData& data) const {
  data.type = GetType();
  data.id = id_;
  data.hostName = hostName_;
  data.userName = userName_;
  data.time = time_;
  data.context = context_;
}

void Event::SetData(const EventData& data) {
  // Checked before the first assignment, so a record of another type leaves the event unchanged.
  if (data.type != GetType()) throw SerializationError(kEventsSource, 495);
  id_ = data.id;
  hostName_ = data.hostName;
  userName_ = data.userName;
  time_ = data.time;
  context_ = data.context;
}

void WriteEventData(const EventData& data, qs::IContainer& container) {
  using detail::NumberTag;
  qs::WriteVersion(container, qs::kVersionTag, 1, 1);
  container.Write(NumberTag(1), data.type);
  container.Write(NumberTag(2), data.id);
  container.Write(NumberTag(3), data.hostName);
  container.Write(NumberTag(4), data.userName);
  container.Write(NumberTag(5), data.time);
  // Written even without a context, because a reader of minor version 1 or later asks for this
  // node unconditionally.
  auto context = container.CreateContainer(kContextNodeTag);
  WriteEventContext(data, *context);
}

void ReadEventData(EventData& data, const qs::IContainer& container) {
  using detail::NumberTag;
  const std::uint16_t minor = qs::CheckVersion(container, 1, detail::kNodeSource, __LINE__);
  container.Read(NumberTag(1), data.type);
  container.Read(NumberTag(2), data.id);
  container.Read(NumberTag(3), data.hostName);
  container.Read(NumberTag(4), data.userName);
  container.Read(NumberTag(5), data.time);
  // A node with minor version 0 is read without looking for a context node.
  if (minor >= 1) ReadEventContext(data, *container.GetContainer(kContextNodeTag));
}

void WriteEventContext(const EventData& data, qs::IContainer& container) {
  qs::WriteVersion(container, qs::kVersionTag, 1, 1);
  // Kind 0 stands for no context; the reader then stops without asking for the child container.
  const std::int32_t kind = data.context ? data.context->GetType() : 0;
  container.Write(kContextTypeTag, kind);
  if (kind != 0) {
    auto child = container.CreateContainer(kContextTag);
    data.context->Serialize(*child);
  }
}

void ReadEventContext(EventData& data, const qs::IContainer& container) {
  // Cleared first, so a reused record does not keep its former context when the kind is 0 or
  // reading throws.
  data.context.reset();
  qs::CheckVersion(container, 1, kContextNodeSource, __LINE__);
  std::int32_t kind = 0;
  container.Read(kContextTypeTag, kind);
  if (kind == 0) return;
  data.context = CreateEventContext(kind, *container.GetContainer(kContextTag));
}

void BLEvent::GetData(BLEventData& data) const { detail::CopyToRecord<BLEventData>(*this, data); }

void BLEvent::SetData(const BLEventData& data) { detail::CopyFromRecord<BLEventData>(*this, data); }

void WriteBLEventData(const BLEventData& data, qs::IContainer& container) {
  detail::WriteNode<BLEventData>(data, container);
}

void ReadBLEventData(BLEventData& data, const qs::IContainer& container) {
  detail::ReadNode<BLEventData>(data, container);
}

}  // namespace Tarsk::Events
