// Product events to SNMPv1 enterprise-specific traps: the converter visits
// one event and writes its specific trap code and its variable bindings,
// named prefix.0.1.n (norvasnmp/value_table.h). Every trap begins with the
// event's creation time (n 1, a DateAndTime) and its severity (n 2).
#pragma once

#include <cstdint>
#include <string>

#include "platform/snmp/snmp.h"
#include "tarsk/events/eventcontext.h"
#include "tarsk/events/events.h"

namespace Tarsk {

// The process behind a web-traffic or mail-traffic context.
class EventContextConverter : public Events::EventContextVisitorBase,
                              public Events::EventContextVisitor<Events::WebTrafficEventContext>,
                              public Events::EventContextVisitor<Events::MailTrafficEventContext> {
 public:
  void Visit(Events::WebTrafficEventContext& context) override;
  void Visit(Events::MailTrafficEventContext& context) override;

  std::wstring processName;
  std::int32_t processId = 0;
};

class SnmpEventConverter : public Events::EventVisitorBase,
                           public Events::EventVisitor<Events::ThreatDetectedEvent>,
                           public Events::EventVisitor<Events::QbackupEventImpl<4143, 1>>,
                           public Events::EventVisitor<Events::QbackupEventImpl<4144, 2>>,
                           public Events::EventVisitor<Events::QbackupEventImpl<4135, 1>>,
                           public Events::EventVisitor<Events::QbackupEventImpl<4136, 2>>,
                           public Events::EventVisitor<Events::BackupErrorEvent>,
                           public Events::EventVisitor<Events::QuarantineErrorEvent>,
                           public Events::EventVisitor<Events::BasesAreOutOfDateEvent<4111, 2>>,
                           public Events::EventVisitor<Events::BasesAreOutOfDateEvent<4110, 1>>,
                           public Events::EventVisitor<Events::ProductStateEvent>,
                           public Events::EventVisitor<Events::TaskInternalErrorEvent>,
                           public Events::EventVisitor<Events::ScanCriticalAreasWasntPerformedForALongTimeEvent>,
                           public Events::EventVisitor<Events::UpdateErrorEvent>,
                           public Events::EventVisitor<Events::ObjectNotQuarantinedEvent>,
                           public Events::EventVisitor<Events::ObjectNotBackedUpEvent> {
 public:
  SnmpEventConverter(std::int32_t& specificTrap, platform::snmp::VarBindList& bindings);

  // Whether the visit wrote every binding of its trap.
  bool Complete() const { return complete_; }

  void Visit(Events::ThreatDetectedEvent& event) override;
  void Visit(Events::QbackupEventImpl<4143, 1>& event) override;
  void Visit(Events::QbackupEventImpl<4144, 2>& event) override;
  void Visit(Events::QbackupEventImpl<4135, 1>& event) override;
  void Visit(Events::QbackupEventImpl<4136, 2>& event) override;
  void Visit(Events::BackupErrorEvent& event) override;
  void Visit(Events::QuarantineErrorEvent& event) override;
  void Visit(Events::BasesAreOutOfDateEvent<4111, 2>& event) override;
  void Visit(Events::BasesAreOutOfDateEvent<4110, 1>& event) override;
  void Visit(Events::ProductStateEvent& event) override;
  void Visit(Events::TaskInternalErrorEvent& event) override;
  void Visit(Events::ScanCriticalAreasWasntPerformedForALongTimeEvent& event) override;
  void Visit(Events::UpdateErrorEvent& event) override;
  void Visit(Events::ObjectNotQuarantinedEvent& event) override;
  void Visit(Events::ObjectNotBackedUpEvent& event) override;

 private:
  void DoConvert(const Events::Event& event, std::int32_t code, std::uint32_t count);
  void Finish(std::uint32_t count) { complete_ = counter_ == count; }
  void Add(std::uint32_t n, platform::snmp::Value value);
  void AddInteger(std::uint32_t n, std::int32_t value);
  void AddGauge(std::uint32_t n, std::uint32_t value);
  void AddText(std::uint32_t n, const std::wstring& text);
  void AddOctets(std::uint32_t n, std::string octets);
  void AddProcess(const Events::ObjectProcessingEvent& event);
  void StoreTrap(const Events::Event& event, std::int32_t code, std::int32_t area);
  void ObjectTrap(const Events::ObjectProcessingEvent& event, std::int32_t code, std::int32_t area,
                  std::int32_t reason);

  std::int32_t& code_;
  platform::snmp::VarBindList& bindings_;
  bool complete_ = false;
  std::uint32_t counter_ = 0;
};

// The DateAndTime of `time` (seconds since 1970) in local time: 11 octets,
// year (2, most significant first), month, day, hour, minutes, seconds,
// deci-seconds 0, '+' or '-', hours and minutes from UTC.
std::string DateAndTime(std::int64_t time);

}  // namespace Tarsk
