/*
 * Rebuilds event contexts from their serialized nodes and writes the notification error ones.
 * CreateEventContext picks the class by kind, then the object's own Deserialize replaces the
 * placeholder constructor arguments. The notification error node holds a code and a text: the
 * write helper takes the code from the object but the text from its caller, and the read helper
 * hands both back without storing them.
 */
#include "tarsk/events/eventcontext.h"

#include "tool/error.h"

namespace qs = Quenta::Serialization;

namespace Tarsk::Events {

void NotificationErrorEventContext::WriteNotificationNode(qs::IContainer& container, const std::wstring& text) const {
  NotificationErrorEventContextData record;
  record.errorCode = errorCode;
  record.errorText = text;
  detail::WriteNode<NotificationErrorEventContextData>(record, container);
}

NotificationContextRecordFields NotificationErrorEventContext::ReadNotificationNode(
    const qs::IContainer& container) const {
  NotificationErrorEventContextData record;
  detail::ReadNode<NotificationErrorEventContextData>(record, container);
  return record;
}

// Double dispatch without a common visit method: the cast asks whether this visitor handles this
// class. False means it does not, and nothing was visited.
bool CmdNotificationErrorEventContext::Accept(EventContextVisitorBase& visitor) {
  if (auto* v = dynamic_cast<EventContextVisitor<CmdNotificationErrorEventContext>*>(&visitor)) {
    v->Visit(*this);
    return true;
  }
  return false;
}

void CmdNotificationErrorEventContext::Serialize(qs::IContainer& container) const {
  WriteNotificationNode(container, errorText);
}

void CmdNotificationErrorEventContext::Deserialize(const qs::IContainer& container) {
  // Reading into a local record first means that an exception from the read leaves both members as
  // they were.
  NotificationContextRecordFields record = ReadNotificationNode(container);
  errorCode = record.errorCode;
  errorText = std::move(record.errorText);
}

EventContextPtr CreateEventContext(std::int32_t kind, const qs::IContainer& container) {
  EventContextPtr context;
  switch (kind) {
    case WebTrafficEventContext::kKind:
      context = std::make_shared<WebTrafficEventContext>();
      break;
    case MailTrafficEventContext::kKind:
      context = std::make_shared<MailTrafficEventContext>();
      break;
    case GeneralNotificationContext::kKind:
      context = std::make_shared<GeneralNotificationContext>(0);
      break;
    case MailNotificationErrorEventContext::kKind:
      context = std::make_shared<MailNotificationErrorEventContext>(0);
      break;
    case NetSendNotificationErrorEventContext::kKind:
      context = std::make_shared<NetSendNotificationErrorEventContext>(0);
      break;
    case CmdNotificationErrorEventContext::kKind:
      context = std::make_shared<CmdNotificationErrorEventContext>(0, std::wstring());
      break;
    case TerminalNotificationErrorEventContext::kKind:
      context = std::make_shared<TerminalNotificationErrorEventContext>(0);
      break;
    default:
      // An unknown kind throws, whereas CreateEvent answers an unknown event type with nullptr.
      throw Tarsk::ProductError(1002, "events/eventcontext", 57);
  }
  // If this throws, the shared pointer frees the new object and the caller gets the exception, not
  // a half-filled context.
  context->Deserialize(container);
  return context;
}

}  // namespace Tarsk::Events
