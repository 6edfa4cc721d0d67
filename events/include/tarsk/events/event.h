// The event model shared by every process: the Event base, its data record and
// serialized form, the two error classes of the library, the visitors and the
// factory that rebuilds an event from its type identifier and container.
//
// An event crosses a process boundary as its 32-bit type identifier and the
// binary form of the tree container it serialized itself into; the receiver
// calls CreateEvent with both and dispatches the result with a visitor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quenta/serialization/container.h"
#include "tool/error.h"

namespace Tarsk {

// The identifier source of new events: a strictly increasing value of the
// monotonic clock (nanoseconds), unique within the process.
std::int64_t QueryPerformanceCounterValue();

}  // namespace Tarsk

namespace Tarsk::Events {

class EventContext;
class EventVisitorBase;
struct BLEventData;

// "EventsError", subsystem 7, the given code, no description.
class EventsBasicError : public Tarsk::BasicError {
 public:
  EventsBasicError(std::int32_t code, const char* file, std::uint32_t line, const Quenta::Error* cause = nullptr);
  std::int32_t GetCode() const { return code_; }

 private:
  std::int32_t code_;
};

// The base event data record: what every serialized event begins with.
// Context references compare equal when both are empty or both are set.
struct EventData {
  std::shared_ptr<EventContext> context;
  std::int32_t type = 0;
  std::int64_t id = 0;
  std::wstring hostName;
  std::wstring userName;
  std::int64_t time = 0;

  bool operator==(const EventData& other) const {
    return static_cast<bool>(context) == static_cast<bool>(other.context) && type == other.type &&
           id == other.id && hostName == other.hostName && userName == other.userName && time == other.time;
  }
};

// Base of every event record. Not copyable; handed around by shared pointer.
class Event {
 public:
  // Raised by SetData when the type stored in a record is not the reading
  // class's: code 1.
  class SerializationError : public EventsBasicError {
   public:
    SerializationError(const char* file, std::uint32_t line) : EventsBasicError(1, file, line) {}
  };

  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  virtual ~Event();

  virtual std::int32_t GetType() const = 0;
  // 1 error, 2 warning, 3 information (4: one object event, see there).
  virtual std::int32_t GetSeverity() const { return 3; }
  virtual bool Accept(EventVisitorBase& visitor);
  virtual void Serialize(Quenta::Serialization::IContainer& container) const = 0;
  // Reads a complete record first and only then assigns it: a failed read
  // leaves the event unchanged.
  virtual void Deserialize(const Quenta::Serialization::IContainer& container) = 0;
  virtual std::shared_ptr<const EventContext> GetContext() const;
  virtual std::shared_ptr<EventContext> GetContext();
  virtual void SetContext(std::shared_ptr<EventContext> context);

  // Copies GetType(), the identifier, both names, the time and the context
  // reference into `data`.
  void GetData(EventData& data) const;
  // Raises SerializationError and changes nothing when data.type is not
  // GetType(); otherwise takes the identifier, names, time and context.
  void SetData(const EventData& data);

  std::int64_t GetId() const { return id_; }
  const std::wstring& GetUserName() const { return userName_; }
  void SetUserName(std::wstring name) { userName_ = std::move(name); }
  const std::wstring& GetHostName() const { return hostName_; }
  void SetHostName(std::wstring name) { hostName_ = std::move(name); }
  std::int64_t GetTime() const { return time_; }
  // The worker stamps events it converts with the time of the original report.
  void SetTime(std::int64_t time) { time_ = time; }

  // Identifier from QueryPerformanceCounterValue, time now.
  Event();
  explicit Event(std::wstring userName);
  Event(std::int64_t id, std::wstring userName, std::wstring hostName);

 private:
  std::int64_t id_;
  std::wstring userName_;
  std::wstring hostName_;
  std::int64_t time_;
  std::shared_ptr<EventContext> context_;
};

using EventPtr = std::shared_ptr<Event>;

// Base of the service-level events (type identifiers 4097 to 4868).
class BLEvent : public Event {
 public:
  BLEvent() = default;
  explicit BLEvent(std::wstring userName) : Event(std::move(userName)) {}
  BLEvent(std::int64_t id, std::wstring userName, std::wstring hostName)
      : Event(id, std::move(userName), std::move(hostName)) {}

  // The BLEvent record: the base event data, nothing of its own.
  using Event::GetData;
  using Event::SetData;
  void GetData(BLEventData& data) const;
  void SetData(const BLEventData& data);
};

// Every visitor derives from this and from the EventVisitor instance of every
// class it handles.
class EventVisitorBase {
 public:
  virtual ~EventVisitorBase() = default;
};

template <typename E>
class EventVisitor {
 public:
  virtual ~EventVisitor() = default;
  virtual void Visit(E& event) = 0;
};

// The base event data node (version 1.1; the context node at 0xFF01 is read
// only when the stored minor is at least 1) and the context node.
void WriteEventData(const EventData& data, Quenta::Serialization::IContainer& container);
void ReadEventData(EventData& data, const Quenta::Serialization::IContainer& container);
void WriteEventContext(const EventData& data, Quenta::Serialization::IContainer& container);
void ReadEventContext(EventData& data, const Quenta::Serialization::IContainer& container);

// Whether an event class has the type identifier `type`.
bool IsEventType(std::int32_t type);

// An event of the class of `type`, read from `container`; empty for a type
// identifier that no class has (nothing is read then). Errors of reading
// propagate.
EventPtr CreateEvent(std::int32_t type, const Quenta::Serialization::IContainer& container);

// The same from the received bytes of the binary container form. For a known
// type the bytes are loaded first (Quenta::Serialization::InvalidDataError when
// they are not a valid form); for an unknown type they are not looked at.
EventPtr CreateEvent(std::int32_t type, const std::uint8_t* bytes, std::size_t size);

// What an event sends across a process boundary besides its type: the binary
// form of a new tree container it serialized itself into.
std::vector<std::uint8_t> GetEventBinary(const Event& event);

}  // namespace Tarsk::Events
