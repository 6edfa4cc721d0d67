/*
 * Turns events into event log entries. EventLogController::Write passes an event through a visitor
 * for service-level entries and, if it is a task event, through a second one for task entries;
 * each visitor collects Entry values, which WriteEntries then reports under the controller's
 * source or a named one. An entry id is mostly a base plus the event's reason, and id 0 means that
 * nothing is written. Failures of the reporting code itself take a separate path that needs no
 * controller. Standard exceptions met while logging are noted and swallowed.
 */
#include "tarsk/reporting/event_log.h"

#include <cwchar>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "platform/text.h"
#include "quenta/marl/marl.h"
#include "tarsk/reporting/report_error.h"
#include "tarsk/events/events.h"
#include "tarsk/reporting/event_visitor.h"
#include "tool/system/data_folder.h"

namespace Tarsk::Rpt {

namespace {

namespace ev = Tarsk::Events;
namespace el = platform::eventlog;

// ---- message texts ---------------------------------------------------------------

constexpr std::uint32_t kDefaultTextId = 12;

// Texts of the message ids that become insertion strings: the default text,
// object types (7001 + type, 7060 + type - 1010), web protocols (7201..7203),
// mail protocols (7221..7223) and traffic directions (7251..7253).
const std::map<std::uint32_t, const wchar_t*>& Messages() {
  // Built once, on first use. An id without a text here, such as 7011 for object type 10, makes
  // GetMessageText return the caller's default.
  static const std::map<std::uint32_t, const wchar_t*> messages = {
      {kDefaultTextId, L"N/A"},
      {7002, L"My computer"},
      {7003, L"fixed drives"},
      {7004, L"removable drives"},
      {7005, L"network drives"},
      {7006, L"drive"},
      {7007, L"folder"},
      {7008, L"file"},
      {7009, L"memory"},
      {7010, L"startup objects"},
      {7012, L"shared folders"},
      {7015, L"external object"},
      {7016, L"integrity check"},
      {7017, L"integrity check data"},
      {7018, L"script"},
      {7019, L"web traffic"},
      {7020, L"mail traffic"},
      {7021, L"URL"},
      {7022, L"file system object"},
      {7026, L"active threats"},
      {7201, L"HTTP"},
      {7202, L"HTTPS"},
      {7203, L"FTP"},
      {7221, L"SMTP"},
      {7222, L"POP3"},
      {7223, L"IMAP"},
      {7251, L"incoming"},
      {7252, L"outgoing"},
      {7253, L"incoming and outgoing"},
  };
  return messages;
}

// ---- entries -----------------------------------------------------------------------

struct Entry {
  const wchar_t* source;  // null: the controller's own source
  std::uint16_t category;
  std::uint32_t id;  // 0: no entry
  std::vector<std::wstring> strings;
  // Raw bytes stored beside the strings; among the handlers, only the one for InternalErrorEvent
  // fills them.
  std::vector<std::uint8_t> data;
};

// base + code for a code in [first, last] (`skip` excluded); 0 otherwise.
std::uint32_t IdFor(std::int32_t code, std::int32_t first, std::int32_t last, std::uint32_t base,
                    std::int32_t skip = -1) {
  // With first 0, last 13, base 6002 and skip 1, code 5 gives 6007, while codes 1 and 14 give 0.
  // The default skip of -1 excludes nothing, since the ranges used here start at 0.
  if (code < first || code > last || code == skip) return 0;
  return base + static_cast<std::uint32_t>(code);
}

// A rollback error: 6501 for reason 0 only. The reasons the service fails a
// rollback with (1 no backup bases, 2 backup bases that do not load) write
// no entry: the run's report, the controllers' events and the utility's
// exit code carry them.
std::uint32_t RollbackErrorId(std::int32_t reason) { return IdFor(reason, 0, 0, 6501); }

// A failed update: 6701 + the worker's reason (0 to 15), an update key that
// does not exist as one that cannot be used (reason 3, 6704); an update the
// service refused, its index not dated after the one of the bases in use
// (older 18, undated 19), 6718 and 6719.
std::uint32_t UpdateErrorId(std::int32_t reason) {
  // The named reasons are tested first because the formula does not fit them: 6701 + 18 would be
  // 6719, the id of the undated index. Reason 15 gives 6716, and reasons 16 and 17 give 0, so no
  // entry.
  if (reason == ev::UpdateErrorEvent::kUpdateKeyMissing) return 6704;
  if (reason == ev::UpdateErrorEvent::kOlderThanBasesInUse) return 6718;
  if (reason == ev::UpdateErrorEvent::kUndatedIndex) return 6719;
  return IdFor(reason, 0, 15, 6701);
}

std::wstring Dec(std::int64_t v) { return std::to_wstring(v); }
std::wstring Unsigned(std::uint32_t v) { return std::to_wstring(v); }
std::wstring Hex(std::uint32_t v) {
  // Eight digits at most, so 16 characters are enough. The text is lower case without a prefix: 10
  // becomes "a".
  wchar_t buffer[16];
  std::swprintf(buffer, 16, L"%x", v);
  return buffer;
}

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The local date and time of now, as wcsftime "%c" writes it.
std::wstring NowText() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  wchar_t buffer[128];
  // Yields 0 when the text does not fit, which makes the result an empty string.
  const std::size_t n = std::wcsftime(buffer, 128, L"%c", &tm);
  return std::wstring(buffer, n);
}

// The entries of service-level events.
class ServiceEntries
    : public VisitorOf<ServiceEntries, ev::InternalErrorEvent, ev::QbackupEventImpl<4143, 1>,
                       ev::QbackupEventImpl<4135, 1>, ev::QbackupEventImpl<4136, 2>, ev::QbackupEventImpl<4144, 2>,
                       ev::FullScanWasntPerformedForALongTimeEvent,
                       ev::ScanCriticalAreasWasntPerformedForALongTimeEvent, ev::BasesAreOutOfDateEvent<4111, 2>,
                       ev::BasesAreOutOfDateEvent<4110, 1>, ev::HostBlockedEvent, ev::ApplicationStartedEvent,
                       ev::ApplicationShutDownEvent, ev::AVBasesRollbackErrorEvent,
                       ev::JournalsFolderChangeFailedEvent> {
 public:
  // Filled by the handlers while Event::Accept runs; Write passes it to WriteEntries afterwards.
  std::vector<Entry> entries;

  // The code chain is added to the support address as its key, and the description travels as raw
  // data instead of as a string.
  void Handle(ev::InternalErrorEvent& e) {
    entries.push_back({nullptr, 5, 6070,
                       {Hex(static_cast<std::uint32_t>(e.subsystem)), Unsigned(e.code),
                        std::wstring(kSupportAddress) + L"/error_prod?key=" + platform::text::FromUtf8(e.codeChain)},
                       Bytes(e.description)});
  }
  // The backup and quarantine notices name their own source, so WriteEntries opens that one
  // instead of the controller's.
  void Handle(ev::QbackupEventImpl<4143, 1>&) { entries.push_back({L"Backup", 2, 6720, {}, {}}); }
  void Handle(ev::QbackupEventImpl<4135, 1>&) { entries.push_back({L"Quarantine", 1, 6730, {}, {}}); }
  void Handle(ev::QbackupEventImpl<4136, 2>&) { entries.push_back({L"Quarantine", 1, 6790, {}, {}}); }
  void Handle(ev::QbackupEventImpl<4144, 2>&) { entries.push_back({L"Backup", 2, 6795, {}, {}}); }
  void Handle(ev::FullScanWasntPerformedForALongTimeEvent& e) { entries.push_back({nullptr, 5, 6750, {Dec(e.days)}, {}}); }
  void Handle(ev::ScanCriticalAreasWasntPerformedForALongTimeEvent& e) {
    entries.push_back({nullptr, 5, 6755, {Dec(e.days)}, {}});
  }
  void Handle(ev::BasesAreOutOfDateEvent<4111, 2>& e) { entries.push_back({nullptr, 9, 6760, {Dec(e.days)}, {}}); }
  void Handle(ev::BasesAreOutOfDateEvent<4110, 1>& e) { entries.push_back({nullptr, 9, 6770, {Dec(e.days)}, {}}); }
  // The time of writing, not the event's; the blocked host is the event's host text.
  void Handle(ev::HostBlockedEvent& e) {
    const std::wstring host = e.GetHostName().empty() ? L"N/A" : e.GetHostName();
    entries.push_back({L"Blocking access from computers", 10, 6780, {NowText(), host}, {}});
  }
  void Handle(ev::ApplicationStartedEvent&) { entries.push_back({nullptr, 5, 6741, {}, {}}); }
  void Handle(ev::ApplicationShutDownEvent&) { entries.push_back({nullptr, 5, 6742, {}, {}}); }
  // TaskEntries handles this event type too, so one that is also a task event gets an entry here
  // under "Updates" and another under the controller's source.
  void Handle(ev::AVBasesRollbackErrorEvent& e) { entries.push_back({L"Updates", 9, RollbackErrorId(e.reason), {}, {}}); }
  void Handle(ev::JournalsFolderChangeFailedEvent& e) {
    // Reasons 0 to 3 map to 7301 to 7304; with another reason the id is 0 and WriteEntries skips
    // the entry.
    entries.push_back({nullptr, 5, IdFor(e.reason, 0, 3, 7301), {e.folder}, {}});
  }
};

// The six texts of a traffic context: protocol, direction, sender,
// recipients, process name, process id.
std::vector<std::wstring> ContextTexts(const ev::Event& event, const std::wstring& defaultText) {
  // The vector has six places from the start and keeps them, so the strings a caller appends hold
  // their positions whatever the context is. Places left empty become the default text in
  // TaskEntries::Add.
  std::vector<std::wstring> texts(6);
  const auto context = event.GetContext();
  const auto* traffic = dynamic_cast<const ev::TrafficMonitorEventContext*>(context.get());
  // An event with no context, or with one of another kind, yields six empty texts.
  if (traffic == nullptr) return texts;
  auto protocolText = [&](std::int32_t protocol) {
    // Protocol 1 gives 7202, "HTTPS", and 258 gives 7222, "POP3". A number outside both ranges
    // gives 0, which has no text and so shows as the default.
    const std::uint32_t id = protocol >= 0 && protocol <= 2       ? 7201 + static_cast<std::uint32_t>(protocol)
                             : protocol >= 257 && protocol <= 259 ? 7221 + static_cast<std::uint32_t>(protocol - 257)
                                                                  : 0;
    return GetMessageText(id, defaultText);
  };
  if (const auto* web = dynamic_cast<const ev::WebTrafficEventContext*>(traffic)) {
    texts[0] = protocolText(web->protocol);
    // Direction 1 gives 7252, "outgoing". Mail contexts leave this place empty, just as web
    // contexts leave sender and recipients empty.
    texts[1] = GetMessageText(IdFor(web->direction, 0, 2, 7251), defaultText);
  } else if (const auto* mail = dynamic_cast<const ev::MailTrafficEventContext*>(traffic)) {
    texts[0] = protocolText(mail->protocol);
    texts[2] = mail->sender;
    texts[3] = mail->recipients;
  }
  texts[4] = traffic->objectName;
  // Zero is left as an empty text, so it shows as the default and not as "0".
  if (traffic->objectNumber != 0) texts[5] = Dec(traffic->objectNumber);
  return texts;
}

// The entries of task events, all under the controller's own source.
class TaskEntries
    : public VisitorOf<TaskEntries, ev::TaskInternalErrorEvent, ev::ObjectProcessingErrorEvent,
                       ev::ObjectNotDeletedEvent, ev::ObjectNotDisinfectedEvent, ev::ObjectNotQuarantinedEvent,
                       ev::ObjectNotBackedUpEvent, ev::ThreatDetectedEvent, ev::ModuleNotDownloadedEvent,
                       ev::AVBasesIntegrityCheckFailedEvent, ev::AVBasesRollbackErrorEvent, ev::UpdateErrorEvent,
                       ev::ModuleIntegrityCheckFailedEvent> {
 public:
  // The task's name is taken in here because the handlers put it among the strings of most
  // entries, and they receive only the event.
  explicit TaskEntries(std::wstring taskName) : task_(std::move(taskName)) {}

  std::vector<Entry> entries;
  const std::wstring& DefaultText() const { return default_; }

  void Handle(ev::TaskInternalErrorEvent& e) { Add(8, 110, {task_, Unsigned(e.code)}); }
  void Handle(ev::ObjectProcessingErrorEvent& e) { Add(3, IdFor(e.reason, 0, 11, 6031), ObjectStrings(e)); }
  void Handle(ev::ObjectNotDeletedEvent& e) { Add(3, IdFor(e.reason, 0, 13, 6002, 1), ObjectStrings(e)); }
  void Handle(ev::ObjectNotDisinfectedEvent& e) { Add(3, IdFor(e.reason, 0, 13, 61, 1), ObjectStrings(e)); }
  // The id is fixed at 80 and the reason goes in as the second string, so unlike for the deletion
  // and disinfection events, an unexpected reason still produces an entry.
  void Handle(ev::ObjectNotQuarantinedEvent& e) {
    Add(3, 80,
        {e.objectName, Dec(e.reason), task_, e.GetUserName(), e.GetHostName(), e.processName,
         Unsigned(static_cast<std::uint32_t>(e.processId))});
  }
  void Handle(ev::ObjectNotBackedUpEvent& e) {
    // These five strings and the six context texts make eleven, in a fixed order; entry 6020
    // carries its reason as a string as well.
    std::vector<std::wstring> s = {e.objectName, Dec(e.reason), task_, e.GetUserName(), e.GetHostName()};
    for (auto& text : ContextTexts(e, default_)) s.push_back(std::move(text));
    Add(3, 6020, std::move(s));
  }
  // The id carries certainty, danger level and threat type, so a value outside their ranges
  // suppresses the entry altogether.
  void Handle(ev::ThreatDetectedEvent& e) {
    Add(3, ThreatEventId(e.certainty, e.dangerLevel, e.threatType),
        {e.objectName, e.threatName, task_, e.GetUserName(), e.GetHostName(), ObjectTypeText(e.objectType),
         e.processName, Unsigned(static_cast<std::uint32_t>(e.processId))});
  }
  void Handle(ev::ModuleNotDownloadedEvent& e) { Add(0, IdFor(e.reason, 0, 8, 6201), {e.moduleName, task_}); }
  void Handle(ev::AVBasesIntegrityCheckFailedEvent& e) { Add(5, IdFor(e.reason, 0, 0, 6401), {task_}); }
  void Handle(ev::AVBasesRollbackErrorEvent& e) { Add(5, RollbackErrorId(e.reason), {}); }
  void Handle(ev::UpdateErrorEvent& e) { Add(7, UpdateErrorId(e.reason), {task_}); }
  void Handle(ev::ModuleIntegrityCheckFailedEvent& e) { Add(5, IdFor(e.reason, 0, 7, 6901), {e.objectName, task_}); }

  // (c + 2) * 1000 + (d + 1) * 100 + (t + 1) for certainty 0..3, danger
  // 0..4 and threat type 0..9; 0 outside.
  static std::uint32_t ThreatEventId(std::int32_t c, std::int32_t d, std::int32_t t) {
    // Certainty 1, danger 2 and type 3 give 3000 + 300 + 4 = 3304. Within these bounds the ids run
    // from 2101 to 5510 and no two combinations share one, as the type part stays at or below 10
    // and the danger part at or below 500.
    if (c < 0 || c > 3 || d < 0 || d > 4 || t < 0 || t > 9) return 0;
    return static_cast<std::uint32_t>((c + 2) * 1000 + (d + 1) * 100 + (t + 1));
  }

 private:
  std::wstring ObjectTypeText(std::int32_t type) const {
    // Type 7 gives 7008, "file". A type outside both ranges keeps id 0 and gets the default text,
    // as does one whose id has no text.
    std::uint32_t id = 0;
    if (type >= 0 && type <= 33) id = 7001 + static_cast<std::uint32_t>(type);
    if (type >= 1010 && type <= 1012) id = 7060 + static_cast<std::uint32_t>(type - 1010);
    return GetMessageText(id, default_);
  }
  std::vector<std::wstring> ObjectStrings(const ev::ObjectProcessingEvent& e) const {
    return {e.objectName,     task_,          e.GetUserName(), e.GetHostName(), ObjectTypeText(e.objectType),
            e.processName, Unsigned(static_cast<std::uint32_t>(e.processId))};
  }
  // The handlers of this class add their entries through here, which keeps the null source and the
  // filling of empty strings in one place.
  void Add(std::uint16_t category, std::uint32_t id, std::vector<std::wstring> strings) {
    // Empty strings show as the default text.
    for (auto& s : strings) {
      if (s.empty()) s = default_;
    }
    entries.push_back({nullptr, category, id, std::move(strings), {}});
  }

  std::wstring task_;
  // Falls back to the literal if the table has no default text, so it is not empty when Add uses
  // it.
  std::wstring default_ = GetMessageText(kDefaultTextId, L"N/A");
};

std::filesystem::path DataFolder() { return std::filesystem::path(platform::text::ToUtf8(Tarsk::GetDataFolder())); }

void WriteEntries(const std::vector<Entry>& entries, el::EventSource& own, el::Type type) {
  for (const auto& entry : entries) {
    // This is where the 0 from IdFor, RollbackErrorId, UpdateErrorId or ThreatEventId takes
    // effect: the handlers add their entries without checking the id.
    if (entry.id == 0) continue;
    if (entry.source == nullptr) {
      own.Report(type, entry.category, entry.id, entry.strings, entry.data);
    } else {
      // Opened anew for each such entry and released after it, whereas the controller's own source
      // stays open between events.
      el::EventSource named(DataFolder(), el::kProductLog, entry.source);
      named.Report(type, entry.category, entry.id, entry.strings, entry.data);
    }
  }
}

}  // namespace

// Severities 3 and 4 both become information; anything outside 1 to 4 becomes success.
el::Type ToEventLogType(std::int32_t severity) {
  switch (severity) {
    case 1: return el::Type::kError;
    case 2: return el::Type::kWarning;
    case 3:
    case 4: return el::Type::kInformation;
    default: return el::Type::kSuccess;
  }
}

std::wstring GetMessageText(std::uint32_t id, const std::wstring& defaultText) {
  const auto& messages = Messages();
  const auto it = messages.find(id);
  return it == messages.end() ? defaultText : std::wstring(it->second);
}

// Construction goes on when the source cannot be opened: own_ stays null and Write returns at
// once.
EventLogController::EventLogController(const std::wstring& source) : source_(source) {
  try {
    own_ = std::make_unique<el::EventSource>(DataFolder(), el::kProductLog, source);
  } catch (const std::exception&) {
    // A source that cannot be registered writes nothing.
    Quenta::LogLostError("EventLogController");
  }
}

EventLogController::~EventLogController() = default;

void EventLogController::Write(ev::Event& event) noexcept {
  if (!own_) return;
  try {
    // Taken from the event once, so every entry it produces has the same type, whichever visitor
    // made it.
    const el::Type type = ToEventLogType(event.GetSeverity());
    ServiceEntries service;
    event.Accept(service);
    WriteEntries(service.entries, *own_, type);
    // A task event goes through both visitors, and its service-level entries are written first.
    // The second visitor is made per event because it carries the task's name.
    if (auto* task = dynamic_cast<ev::TaskEvent*>(&event)) {
      TaskEntries writer(task->taskName);
      event.Accept(writer);
      WriteEntries(writer.entries, *own_, type);
    }
  } catch (const std::exception&) {
    // The event log is best effort: nothing reaches the report controller.
    Quenta::LogLostError("EventLogController::Write");
  }
}

// Opens the audit source for itself, so a failure can be recorded even when no EventLogController
// exists or its source could not be opened.
void ReportFailureToEventLog(std::uint32_t code, std::int32_t subcode, const std::string& text) noexcept {
  try {
    el::EventSource audit(DataFolder(), el::kProductLog, kSystemAuditSource);
    // Uses the same id, 6070, as an internal error event, but category 0, and the text goes in as
    // raw data. The code is written in hex and the subcode in decimal.
    audit.Report(el::Type::kError, 0, 6070, {Hex(code), Dec(subcode), kSupportAddress}, Bytes(text));
  } catch (const std::exception&) {
    // Nothing more can be done about a failure to record a failure than to
    // log it.
    Quenta::LogLostError("ReportFailureToEventLog");
  }
}

// Must be called while an exception is being handled: it describes that exception and then
// rethrows it to learn its type. The inner handlers end the rethrown one, so the caller's own
// handler carries on as before.
void ReportCurrentFailureToEventLog() noexcept {
  try {
    const std::string text = CaughtErrorDescription();
    try {
      throw;
    } catch (const Quenta::marl::marl_error& e) {
      // A database failure is recorded as code 10, shown as "a", with the database's own code as
      // subcode; other failures get 9 and -1.
      ReportFailureToEventLog(10, static_cast<std::int32_t>(e.code()), text);
    } catch (...) {
      ReportFailureToEventLog(9, -1, text);
    }
  } catch (...) {
    // Only the description can fail to be made, for want of memory.
    Quenta::LogLostError("ReportCurrentFailureToEventLog");
  }
}

}  // namespace Tarsk::Rpt
