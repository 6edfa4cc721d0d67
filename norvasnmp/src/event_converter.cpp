/*
 * Turns a product event into the code and variable bindings of an SNMP trap. A Visit overload
 * picks the trap code, and DoConvert resets the converter and writes the time and severity as
 * bindings 1 and 2. The overload or its helper then adds its own bindings and calls Finish with
 * the same count it gave DoConvert. That count has to follow the number of bindings actually
 * added, so a binding added or removed means changing both numbers. Object events share
 * ObjectTrap, and the simple store events share StoreTrap.
 */
#include "norvasnmp/event_converter.h"

#include <ctime>
#include <utility>

#include "norvasnmp/value_table.h"
#include "platform/text.h"
#include "tool/system/component_logger.h"

logging::logger& GetLogger_snmp();

namespace Tarsk {

namespace snmp = platform::snmp;
namespace asn = platform::snmp::asn;

namespace {

constexpr std::int32_t kAreaQuarantine = 1;
constexpr std::int32_t kAreaBackup = 2;
constexpr std::int32_t kAreaProduct = 8;

}  // namespace

// Packs local time into 11 octets with the year high byte first: 2024 is 0x07E8, so octets 0 and 1
// are 7 and 232. Octet 7, the fraction of a second, stays 0 because the input has whole seconds.
std::string DateAndTime(std::int64_t time) {
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm local{};
  // When the conversion fails, the fields are cleared so that nothing half-written is packed; the
  // year then comes out as 1900 and the offset as 0.
  if (!::localtime_r(&t, &local)) local = std::tm{};
  const long offset = local.tm_gmtoff;  // seconds east of UTC, daylight saving included
  const long magnitude = offset < 0 ? -offset : offset;
  const int year = local.tm_year + 1900;
  std::string octets(11, '\0');
  octets[0] = static_cast<char>((year >> 8) & 0xFF);
  octets[1] = static_cast<char>(year & 0xFF);
  octets[2] = static_cast<char>(local.tm_mon + 1);
  octets[3] = static_cast<char>(local.tm_mday);
  octets[4] = static_cast<char>(local.tm_hour);
  octets[5] = static_cast<char>(local.tm_min);
  octets[6] = static_cast<char>(local.tm_sec);
  octets[7] = 0;
  // The sign has an octet of its own, so hours and minutes come from the magnitude: an offset of
  // -12600 seconds gives '-', 3 and 30.
  octets[8] = offset < 0 ? '-' : '+';
  octets[9] = static_cast<char>(magnitude / 3600);
  octets[10] = static_cast<char>((magnitude % 3600) / 60);
  return octets;
}

// The context's object name and number become the process fields, which AddProcess reads back
// after Accept.
void EventContextConverter::Visit(Events::WebTrafficEventContext& context) {
  processName = context.objectName;
  processId = context.objectNumber;
}

void EventContextConverter::Visit(Events::MailTrafficEventContext& context) {
  processName = context.objectName;
  processId = context.objectNumber;
}

// The converter works on the caller's code and list, so both must outlive it; DoConvert overwrites
// what they held.
SnmpEventConverter::SnmpEventConverter(std::int32_t& specificTrap, snmp::VarBindList& bindings)
    : code_(specificTrap), bindings_(bindings) {}

// The binding is named by the view prefix followed by 0, 1 and n, so n = 17 gives prefix.0.1.17.
// The counter goes up with the list and starts from 0 in DoConvert.
void SnmpEventConverter::Add(std::uint32_t n, snmp::Value value) {
  snmp::VarBind binding;
  binding.name = Snmp::ViewPrefix();
  binding.name.push_back(0);
  binding.name.push_back(1);
  binding.name.push_back(n);
  binding.value = std::move(value);
  bindings_.push_back(std::move(binding));
  ++counter_;
}

void SnmpEventConverter::AddInteger(std::uint32_t n, std::int32_t value) {
  snmp::Value v;
  v.type = asn::kInteger;
  v.integer = value;
  Add(n, std::move(v));
}

void SnmpEventConverter::AddGauge(std::uint32_t n, std::uint32_t value) {
  snmp::Value v;
  v.type = asn::kGauge32;
  v.number = value;
  Add(n, std::move(v));
}

void SnmpEventConverter::AddOctets(std::uint32_t n, std::string octets) {
  snmp::Value v;
  v.type = asn::kOctetString;
  v.octets = std::move(octets);
  Add(n, std::move(v));
}

// The system's narrow encoding here is UTF-8: every character has a form.
void SnmpEventConverter::AddText(std::uint32_t n, const std::wstring& text) { AddOctets(n, platform::text::ToUtf8(text)); }

// Has to run before any Add call, since it empties the list and the counter. The count is used
// here just to reserve room.
void SnmpEventConverter::DoConvert(const Events::Event& event, std::int32_t code, std::uint32_t count) {
  counter_ = 0;
  complete_ = true;
  code_ = code;
  bindings_.clear();
  bindings_.reserve(count);
  AddOctets(1, DateAndTime(event.GetTime()));
  NORVA_LOG_TEXT(GetLogger_snmp(), logging::levels::detail,
                 "SnmpEventConverter::DoConvert(): Received event id=" << code << "; Time=" << event.GetTime());
  const std::int32_t severity = event.GetSeverity();
  // Severity 4 is sent as 3; other values go out unchanged.
  AddInteger(2, severity == 4 ? 3 : severity);
}

// Bindings 17 and 18: the process of a traffic context, else the event's own.
void SnmpEventConverter::AddProcess(const Events::ObjectProcessingEvent& event) {
  EventContextConverter context;
  const std::shared_ptr<const Events::EventContext> held = event.GetContext();
  // Accept is called on a non-const context, hence the cast; both Visit overloads of the converter
  // only read from it. A missing context, or an Accept that gives false, leads to the event's own
  // process fields.
  if (held && std::const_pointer_cast<Events::EventContext>(held)->Accept(context)) {
    AddText(17, context.processName);
    AddGauge(18, static_cast<std::uint32_t>(context.processId));
  } else {
    AddText(17, event.processName);
    AddGauge(18, static_cast<std::uint32_t>(event.processId));
  }
}

void SnmpEventConverter::Visit(Events::ThreatDetectedEvent& event) {
  DoConvert(event, 2, 10);
  AddText(3, event.GetUserName());
  AddText(4, event.GetHostName());
  AddText(7, event.objectName);
  AddText(8, event.threatName);
  AddInteger(9, event.threatType);
  AddInteger(10, event.certainty);
  AddProcess(event);
  Finish(10);
}

// Three bindings: the two from DoConvert and the area. The four events that use it differ in trap
// code and area alone.
void SnmpEventConverter::StoreTrap(const Events::Event& event, std::int32_t code, std::int32_t area) {
  DoConvert(event, code, 3);
  AddInteger(5, area);
  Finish(3);
}

void SnmpEventConverter::Visit(Events::QbackupEventImpl<4143, 1>& event) { StoreTrap(event, 3, kAreaBackup); }
void SnmpEventConverter::Visit(Events::QbackupEventImpl<4144, 2>& event) { StoreTrap(event, 4, kAreaBackup); }
void SnmpEventConverter::Visit(Events::QbackupEventImpl<4135, 1>& event) { StoreTrap(event, 5, kAreaQuarantine); }
void SnmpEventConverter::Visit(Events::QbackupEventImpl<4136, 2>& event) { StoreTrap(event, 6, kAreaQuarantine); }

void SnmpEventConverter::Visit(Events::QuarantineErrorEvent& event) {
  DoConvert(event, 7, 4);
  AddInteger(5, kAreaQuarantine);
  AddInteger(6, event.reason);
  Finish(4);
}

void SnmpEventConverter::Visit(Events::BackupErrorEvent& event) {
  DoConvert(event, 8, 4);
  AddInteger(5, kAreaBackup);
  AddInteger(6, event.reason);
  Finish(4);
}

void SnmpEventConverter::Visit(Events::BasesAreOutOfDateEvent<4111, 2>& event) {
  DoConvert(event, 9, 4);
  AddInteger(5, kAreaProduct);
  AddGauge(11, event.days);
  Finish(4);
}

void SnmpEventConverter::Visit(Events::BasesAreOutOfDateEvent<4110, 1>& event) {
  DoConvert(event, 10, 4);
  AddInteger(5, kAreaProduct);
  AddGauge(11, event.days);
  Finish(4);
}

// States other than 2 and 4 give no trap. The code and the list then keep what they held before,
// so a caller has to look at the completeness flag before using them.
void SnmpEventConverter::Visit(Events::ProductStateEvent& event) {
  if (event.state != 2 && event.state != 4) {
    complete_ = false;
    return;
  }
  DoConvert(event, event.state == 2 ? 12 : 13, 3);
  AddInteger(5, kAreaProduct);
  Finish(3);
}

void SnmpEventConverter::Visit(Events::ScanCriticalAreasWasntPerformedForALongTimeEvent& event) {
  DoConvert(event, 14, 4);
  AddInteger(5, kAreaProduct);
  AddGauge(11, event.days);
  Finish(4);
}

void SnmpEventConverter::Visit(Events::TaskInternalErrorEvent& event) {
  DoConvert(event, 17, 5);
  AddGauge(12, event.code);
  // The code chain is already a narrow string and goes out as it is, while the wide task name has
  // to pass through the UTF-8 conversion.
  AddOctets(13, event.codeChain);
  AddText(14, event.taskName);
  Finish(5);
}

void SnmpEventConverter::Visit(Events::UpdateErrorEvent& event) {
  DoConvert(event, 18, 5);
  AddInteger(5, kAreaProduct);
  AddText(14, event.taskName);
  AddInteger(15, event.reason);
  Finish(5);
}

// Nine bindings: two from DoConvert, five added here and two from AddProcess. The area comes
// before bindings 3 and 4, so the list is not in ascending order of number.
void SnmpEventConverter::ObjectTrap(const Events::ObjectProcessingEvent& event, std::int32_t code, std::int32_t area,
                                    std::int32_t reason) {
  DoConvert(event, code, 9);
  AddInteger(5, area);
  AddText(3, event.GetUserName());
  AddText(4, event.GetHostName());
  AddText(7, event.objectName);
  AddInteger(16, reason);
  AddProcess(event);
  Finish(9);
}

void SnmpEventConverter::Visit(Events::ObjectNotQuarantinedEvent& event) {
  ObjectTrap(event, 19, kAreaQuarantine, event.reason);
}

void SnmpEventConverter::Visit(Events::ObjectNotBackedUpEvent& event) {
  ObjectTrap(event, 20, kAreaBackup, event.reason);
}

}  // namespace Tarsk
