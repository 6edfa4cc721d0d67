// Event contexts: details of a particular kind that an event may carry
// (traffic of the web and mail monitors, failed notification deliveries).
//
// Kinds: 1 web traffic, 2 mail traffic, 3 general notification, 4 mail,
// 5 network message, 6 command, 7 terminal-session notification error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "quenta/serialization/container.h"
#include "tarsk/events/event_record.h"

namespace Tarsk::Events {

class EventContextVisitorBase {
 public:
  virtual ~EventContextVisitorBase() = default;
};

template <typename C>
class EventContextVisitor {
 public:
  virtual ~EventContextVisitor() = default;
  virtual void Visit(C& context) = 0;
};

class EventContext {
 public:
  EventContext() = default;
  EventContext(const EventContext&) = delete;
  EventContext& operator=(const EventContext&) = delete;
  virtual ~EventContext() = default;

  virtual std::int32_t GetType() const = 0;
  virtual bool Accept(EventContextVisitorBase&) { return false; }
  virtual void Serialize(Quenta::Serialization::IContainer& container) const = 0;
  // Reads the node into a fresh record first; a failed read changes nothing.
  virtual void Deserialize(const Quenta::Serialization::IContainer& container) = 0;
};

using EventContextPtr = std::shared_ptr<EventContext>;

// ---- Data records ----------------------------------------------------------

// The base context node: the version header only.
struct EventContextData {
  using Node = detail::NodeLayout<EventContextData, void, detail::NoFields<EventContextData>, 1, 0>;
  bool operator==(const EventContextData&) const = default;
};

struct TrafficMonitorContextFields {
  std::wstring objectName;
  std::int32_t objectNumber = 0;
  bool operator==(const TrafficMonitorContextFields&) const = default;
};
TARSK_EVENT_RECORD(TrafficMonitorEventContextData, EventContextData, TrafficMonitorContextFields, 1, 0,
                   Field<&TrafficMonitorContextFields::objectName, 2>,
                   Field<&TrafficMonitorContextFields::objectNumber, 3>);

struct WebTrafficContextFields {
  std::int32_t protocol = 0;
  std::int32_t direction = 0;
  bool operator==(const WebTrafficContextFields&) const = default;
};
TARSK_EVENT_RECORD(WebTrafficEventContextData, TrafficMonitorEventContextData, WebTrafficContextFields, 1, 0,
                   Field<&WebTrafficContextFields::protocol, 2>, Field<&WebTrafficContextFields::direction, 3>);

struct MailTrafficContextFields {
  std::int32_t protocol = 0;
  std::wstring sender;
  std::wstring recipients;
  std::wstring server;
  bool operator==(const MailTrafficContextFields&) const = default;
};
TARSK_EVENT_RECORD(MailTrafficEventContextData, TrafficMonitorEventContextData, MailTrafficContextFields, 1, 0,
                   Field<&MailTrafficContextFields::protocol, 2>, Field<&MailTrafficContextFields::sender, 3>,
                   Field<&MailTrafficContextFields::recipients, 4>, Field<&MailTrafficContextFields::server, 5>);

// One record for the five notification contexts; errorText stays empty for
// all but the command context.
struct NotificationContextRecordFields {
  std::int32_t errorCode = 0;
  std::wstring errorText;
  bool operator==(const NotificationContextRecordFields&) const = default;
};
TARSK_EVENT_RECORD(NotificationErrorEventContextData, EventContextData, NotificationContextRecordFields, 1, 0,
                   Field<&NotificationContextRecordFields::errorCode, 2>,
                   Field<&NotificationContextRecordFields::errorText, 3>);

// ---- Classes ---------------------------------------------------------------

namespace detail {

// A concrete context class over its data record; Self derives from it and
// from the fields structures of its levels.
template <typename Self, typename Base, typename Record, std::int32_t Kind>
class ContextClass : public Base {
 public:
  static constexpr std::int32_t kKind = Kind;
  using Base::Base;

  std::int32_t GetType() const override { return Kind; }
  bool Accept(EventContextVisitorBase& visitor) override {
    if (auto* v = dynamic_cast<EventContextVisitor<Self>*>(&visitor)) {
      v->Visit(static_cast<Self&>(*this));
      return true;
    }
    return false;
  }
  void Serialize(Quenta::Serialization::IContainer& container) const override {
    Record record;
    CopyContextToRecord<Record>(static_cast<const Self&>(*this), record);
    WriteNode<Record>(record, container);
  }
  void Deserialize(const Quenta::Serialization::IContainer& container) override {
    Record record;
    ReadNode<Record>(record, container);
    CopyContextFromRecord<Record>(static_cast<Self&>(*this), record);
  }

 private:
  template <typename R, typename Object>
  static void CopyContextToRecord(const Object& object, R& r) {
    using Layout = typename R::Node;
    if constexpr (!std::is_void_v<typename Layout::ParentRecord>) CopyContextToRecord<typename Layout::ParentRecord>(object, r);
    if constexpr (!kIsNoFields<typename Layout::OwnFields>) {
      static_cast<typename Layout::OwnFields&>(r) = static_cast<const typename Layout::OwnFields&>(object);
    }
  }
  template <typename R, typename Object>
  static void CopyContextFromRecord(Object& object, const R& r) {
    using Layout = typename R::Node;
    if constexpr (!std::is_void_v<typename Layout::ParentRecord>) CopyContextFromRecord<typename Layout::ParentRecord>(object, r);
    if constexpr (!kIsNoFields<typename Layout::OwnFields>) {
      static_cast<typename Layout::OwnFields&>(object) = static_cast<const typename Layout::OwnFields&>(r);
    }
  }
};

}  // namespace detail

// Abstract: objectName shown unchanged, objectNumber as decimal text when not 0.
class TrafficMonitorEventContext : public EventContext, public TrafficMonitorContextFields {};

class WebTrafficEventContext
    : public detail::ContextClass<WebTrafficEventContext, TrafficMonitorEventContext, WebTrafficEventContextData, 1>,
      public WebTrafficContextFields {};

class MailTrafficEventContext
    : public detail::ContextClass<MailTrafficEventContext, TrafficMonitorEventContext, MailTrafficEventContextData,
                                  2>,
      public MailTrafficContextFields {};

// Abstract base of the notification contexts: the error code of the failed
// delivery.
class NotificationErrorEventContext : public EventContext {
 public:
  explicit NotificationErrorEventContext(std::int32_t code) : errorCode(code) {}
  std::int32_t errorCode;

 protected:
  // The shared record: errorText is written empty and dropped on reading
  // except in the command context.
  void WriteNotificationNode(Quenta::Serialization::IContainer& container, const std::wstring& text) const;
  NotificationContextRecordFields ReadNotificationNode(const Quenta::Serialization::IContainer& container) const;
};

namespace detail {

template <typename Self, std::int32_t Kind>
class NotificationContextClass : public NotificationErrorEventContext {
 public:
  static constexpr std::int32_t kKind = Kind;
  explicit NotificationContextClass(std::int32_t code = 0) : NotificationErrorEventContext(code) {}

  std::int32_t GetType() const override { return Kind; }
  bool Accept(EventContextVisitorBase& visitor) override {
    if (auto* v = dynamic_cast<EventContextVisitor<Self>*>(&visitor)) {
      v->Visit(static_cast<Self&>(*this));
      return true;
    }
    return false;
  }
  void Serialize(Quenta::Serialization::IContainer& container) const override {
    WriteNotificationNode(container, std::wstring());
  }
  void Deserialize(const Quenta::Serialization::IContainer& container) override {
    errorCode = ReadNotificationNode(container).errorCode;
  }
};

}  // namespace detail

// Kind 3; the main service raises it with code 1 when its notification queue
// overflows.
class GeneralNotificationContext : public detail::NotificationContextClass<GeneralNotificationContext, 3> {
 public:
  using NotificationContextClass::NotificationContextClass;
};

class MailNotificationErrorEventContext
    : public detail::NotificationContextClass<MailNotificationErrorEventContext, 4> {
 public:
  using NotificationContextClass::NotificationContextClass;
};

class NetSendNotificationErrorEventContext
    : public detail::NotificationContextClass<NetSendNotificationErrorEventContext, 5> {
 public:
  using NotificationContextClass::NotificationContextClass;
};

class TerminalNotificationErrorEventContext
    : public detail::NotificationContextClass<TerminalNotificationErrorEventContext, 7> {
 public:
  using NotificationContextClass::NotificationContextClass;
};

// Kind 6: the command delivery keeps the text of its error as well.
class CmdNotificationErrorEventContext : public NotificationErrorEventContext {
 public:
  static constexpr std::int32_t kKind = 6;
  explicit CmdNotificationErrorEventContext(std::int32_t code = 0, std::wstring text = {})
      : NotificationErrorEventContext(code), errorText(std::move(text)) {}

  std::wstring errorText;

  std::int32_t GetType() const override { return kKind; }
  bool Accept(EventContextVisitorBase& visitor) override;
  void Serialize(Quenta::Serialization::IContainer& container) const override;
  void Deserialize(const Quenta::Serialization::IContainer& container) override;
};

// A context of `kind` read from `container`; Tarsk::ProductError 1002 for a
// kind outside 1 to 7 (nothing is created).
EventContextPtr CreateEventContext(std::int32_t kind, const Quenta::Serialization::IContainer& container);

}  // namespace Tarsk::Events
