// The audit report "audit.rpt": the service's journal of what happened to
// the product as a whole, one row per stored event (table "report" of
// AuditReportSchema, rows by rowid, evttime a packed local time).
//
// The controller is its single writer. Every service event is routed by the
// event store block of its section (the policy's value when a policy locks
// it): stored, written to the event log, both or neither. Events of a type
// outside the four sections, and every event before the first reporting
// settings arrive, go nowhere.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "quenta/opl/report_schemas.h"
#include "tarsk/events/event.h"
#include "tarsk/reporting/enumerator.h"
#include "tarsk/reporting/event_log.h"
#include "tarsk/reporting/event_route.h"
#include "tarsk/reporting/report_database.h"
#include "tarsk/settings/app_settings.h"

namespace Tarsk::Rpt {

inline constexpr const wchar_t kAuditReportFileName[] = L"audit.rpt";

// 1 service, 2 backup, 3 quarantine, 4 host blocking; 0 none.
enum class AuditSection : std::int32_t { kNone = 0, kService = 1, kBackup = 2, kQuarantine = 3, kHostBlocking = 4 };

AuditSection GetAuditSection(std::int32_t eventType);
// The section's event store block, the policy's value when locked.
const EventStoreSettings& AuditSectionSettings(const Tarsk::Settings::ReportingSettings& settings,
                                               AuditSection section);

class AuditReportController {
 public:
  // Opens (creating) folder + "audit.rpt"; an SQLite failure propagates
  // as Quenta::marl::marl_error.
  explicit AuditReportController(const std::wstring& reportsFolder);
  ~AuditReportController();
  AuditReportController(const AuditReportController&) = delete;
  AuditReportController& operator=(const AuditReportController&) = delete;

  void ApplyReportingSettings(const Tarsk::Settings::ReportingSettings& settings);

  // Routes one event. Never throws: a failure is recorded in the event log
  // (event 6070, one per lost event) and the controller stays usable.
  void AddEvent(Tarsk::Events::Event& event) noexcept;

  const std::wstring& GetPath() const { return path_; }

  // Reads over a file path, each on its own connection; a missing file reads
  // as empty and is not created. A filter that does not parse to its end,
  // or names a column the table lacks, reads nothing and raises ReportError
  // 402. SQLite failures raise Tarsk::StorageError (with the result code),
  // others ReportError -1; both are recorded in the event log first.
  static EnumeratorPtr<AuditRecord> GetRows(const std::wstring& path, const std::wstring& filter,
                                            std::int32_t first, std::int32_t count);
  static std::int32_t Count(const std::wstring& path, const std::wstring& filter);
  // Deletes the rows of the filter's condition (all rows for an empty
  // filter; an ordering after the condition has no effect) and gives their
  // number. A filter that does not parse to its end, or has no condition:
  // ReportError 402 "invalid filter syntax"
  // and nothing deleted; 405 full, 406 corrupt, 401 when a product error
  // stops it, 402 otherwise.
  static std::int32_t Clear(const std::wstring& path, const std::wstring& filter);

 private:
  const std::wstring path_;
  std::unique_ptr<ReportDatabase<AuditReportSchema>> db_;
  std::mutex insertLock_;
  EventLogControllerPtr eventLog_;
  RoutingSettings settings_;
};

using AuditReportControllerPtr = std::shared_ptr<AuditReportController>;

}  // namespace Tarsk::Rpt
