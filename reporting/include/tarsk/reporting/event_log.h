// The report controllers' writer of the product's event log
// (platform::eventlog::kProductLog below the data folder).
//
// Entries carry numbers and insertion strings only. Which category, event id
// and strings an event produces:
//   service events   the controller's own source or a named one ("Backup",
//                    "Quarantine", "Updates", "Blocking access from
//                    computers"), see ServiceEntries in event_log.cpp;
//   task events      the controller's own source, see TaskEntries;
//   report failures  "SystemAudit", event 6070 (ReportFailureToEventLog).
// The entry type follows the event's severity (ToEventLogType).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/eventlog.h"
#include "tarsk/events/event.h"

namespace Tarsk::Rpt {

// Sources of the event log entries.
inline constexpr const wchar_t kSystemAuditSource[] = L"SystemAudit";

// The product support web address that entries name.
inline constexpr const wchar_t kSupportAddress[] = L"https://support.norva-halde.example";

// 1 error, 2 warning, 3 and 4 information, anything else success.
platform::eventlog::Type ToEventLogType(std::int32_t severity);

// The text of a message of the product's event-log messages (object types,
// protocols, directions, ...), or `defaultText` for an id it has none for.
std::wstring GetMessageText(std::uint32_t id, const std::wstring& defaultText);

class EventLogController {
 public:
  // Registers `source` in the product's log below the data folder.
  explicit EventLogController(const std::wstring& source);
  ~EventLogController();
  EventLogController(const EventLogController&) = delete;
  EventLogController& operator=(const EventLogController&) = delete;

  // Writes the entries of one event; never throws, failures of the log are
  // ignored. A task event also gets the task-event writer's entries under
  // the own source.
  void Write(Tarsk::Events::Event& event) noexcept;

  const std::wstring& Source() const { return source_; }

 private:
  std::wstring source_;
  std::unique_ptr<platform::eventlog::EventSource> own_;
};

using EventLogControllerPtr = std::shared_ptr<EventLogController>;

// Records a failure of a report database: source "SystemAudit", error,
// category 0, event 6070, strings {code in lower-case hexadecimal, subcode
// in signed decimal, the support address}, raw data the text. The report
// layer passes 10 and the SQLite result code for SQLite failures, 9 and -1
// for others. Never throws.
void ReportFailureToEventLog(std::uint32_t code, std::int32_t subcode, const std::string& text) noexcept;

// To be called inside a catch block: records the exception being handled
// with ReportFailureToEventLog, an SQLite failure as 10 and its result code,
// any other as 9 and -1.
void ReportCurrentFailureToEventLog() noexcept;

}  // namespace Tarsk::Rpt
