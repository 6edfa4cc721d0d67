/*
 * Sorts audit events into sections by numeric type and sends each one to the event log, the report
 * file or both, as the section's settings say. AddEvent runs that path in order: settings,
 * section, route, event log, conversion, insert. The static-like reads and the clearing take a
 * path and a filter, open the file for themselves and do not touch the controller's own db_.
 * Writing swallows its failures after recording them, while reading and clearing turn theirs into
 * exceptions for the caller.
 */
#include "tarsk/reporting/audit_report_controller.h"

#include <algorithm>
#include <iterator>

#include "platform/logging.h"
#include "quenta/marl/marl.h"
#include "report_query.h"
#include "storages/store_common.h"
#include "tarsk/reporting/audit_event_converter.h"
#include "tarsk/reporting/report_error.h"

namespace Tarsk::Rpt {

namespace {

// Event types of each section.
constexpr std::int32_t kServiceTypes[] = {
    4097, 4098, 4099, 4101, 4102, 4103, 4105, 4106, 4866, 4867, 4107, 4108, 4109, 4110, 4111, 4112, 4114, 4115, 4116,
    4117, 4118, 4119, 4120, 4121, 4208, 4864, 4865, 4123, 4124, 8193, 8194, 8195, 8196, 8197, 8199, 8200, 8201, 8202,
    8203, 8204, 8205, 8206, 8207, 8208, 8209, 8210, 8211, 8212, 8213, 8214, 8216, 8217, 8218, 8239, 8219, 8220, 8221,
    8222, 8223, 8448, 8230, 8242, 8231, 8244, 8245, 8241, 4176, 4177, 4178, 4179, 4180, 4181, 4182, 4183, 4192, 4193, 4194};
constexpr std::int32_t kBackupTypes[] = {4127, 4139, 4140, 4141, 4142, 4143, 4144, 4145, 4146};
constexpr std::int32_t kQuarantineTypes[] = {4128, 4129, 4130, 4131, 4132, 4133, 4134, 4135, 4136, 4137, 4138};
constexpr std::int32_t kHostBlockingTypes[] = {4160, 4161, 4162, 4163, 4164, 4165};

template <std::size_t N>
bool In(const std::int32_t (&types)[N], std::int32_t type) {
  return std::find(std::begin(types), std::end(types), type) != std::end(types);
}

// Reads: a filter the layer refuses is raised as ReportError 402 (it is no
// failure of the file: nothing is recorded); an SQLite failure is recorded
// and raised as a storage error, any other as ReportError -1.
[[noreturn]] void RaiseReadError(std::uint32_t line) {
  // Rethrows the exception being handled so that it can be sorted by type, so this may be called
  // only from inside a catch block; with no exception in flight, the bare throw ends the process.
  try {
    throw;
  } catch (const detail::InvalidFilter& e) {
    throw ReportError(report_code::kFailed, e.what(), kAuditReportSource, line);
  } catch (const Quenta::marl::marl_error& e) {
    ReportCurrentFailureToEventLog();
    throw Tarsk::StorageError(e.code(), CaughtErrorDescription(), kAuditReportSource, line);
  } catch (...) {
    ReportCurrentFailureToEventLog();
    RethrowAsReportError(-1, kAuditReportSource, line);
  }
}

}  // namespace

// The first list that holds the type decides: 4127 gives kBackup and 4135 kQuarantine, while 4122
// is in no list and gives kNone, which makes AddEvent drop the event. A new event type must be
// added to a list to be recorded at all.
AuditSection GetAuditSection(std::int32_t type) {
  if (In(kServiceTypes, type)) return AuditSection::kService;
  if (In(kBackupTypes, type)) return AuditSection::kBackup;
  if (In(kQuarantineTypes, type)) return AuditSection::kQuarantine;
  if (In(kHostBlockingTypes, type)) return AuditSection::kHostBlocking;
  return AuditSection::kNone;
}

const EventStoreSettings& AuditSectionSettings(const Tarsk::Settings::ReportingSettings& s, AuditSection section) {
  switch (section) {
    case AuditSection::kBackup: return s.BackupEventsStoreSettings.Effective();
    case AuditSection::kQuarantine: return s.QuarantineEventsStoreSettings.Effective();
    case AuditSection::kHostBlocking: return s.HBEventsStoreSettings.Effective();
    // Serves kService and would also serve kNone, which AddEvent filters out before it asks for
    // settings.
    default: return s.BLEventsStoreSettings.Effective();
  }
}

// Members are initialised in the order the class declares them, so path_ has to stay declared
// ahead of db_, which opens the file under that path.
AuditReportController::AuditReportController(const std::wstring& reportsFolder)
    : path_(reportsFolder + kAuditReportFileName),
      // The whole file is checked at start, as the task report is: a fault
      // in a page the open does not read shows only there.
      db_(OpenReportFile<AuditReportSchema>(path_, /*verify=*/true)),
      eventLog_(std::make_shared<EventLogController>(kSystemAuditSource)) {
  Tarsk::Storages::HideStoreFile(path_);
}

AuditReportController::~AuditReportController() = default;

void AuditReportController::ApplyReportingSettings(const Tarsk::Settings::ReportingSettings& settings) {
  settings_.Apply(settings);
}

// Nothing is thrown to whoever raised the event: a failure on the way ends in the handler below,
// which records it in the event log.
void AuditReportController::AddEvent(Tarsk::Events::Event& event) noexcept {
  try {
    // Without settings there is no route to work out, so the event is dropped from both
    // destinations.
    const auto settings = settings_.Get();
    if (!settings) return;
    const AuditSection section = GetAuditSection(event.GetType());
    if (section == AuditSection::kNone) return;
    const std::uint32_t route = GetEventRoute(event, AuditSectionSettings(*settings, section));
    // Written ahead of the report row, so a failed conversion or insert does not cost the event
    // its log entry.
    if ((route & kToEventLog) != 0) eventLog_->Write(event);
    if ((route & kToReport) == 0) return;
    AuditRecord row;
    row.evttime = 0;
    if (!ConvertAuditEvent(event, row)) return;
    // Taken only now, so that routing, the event log and conversion run outside the lock and only
    // the use of db_ is serialised.
    std::lock_guard<std::mutex> lock(insertLock_);
    // A file found damaged at the write is set aside and the event goes to a
    // new one; the audit report keeps nothing to write to it first.
    WriteReportFile(
        db_, path_,
        [&row](ReportDatabase<AuditReportSchema>& db) {
          // The row counts as written only after Commit; an exception from the insert leaves the
          // block before that.
          WriteTransaction transaction(db.connection());
          db.insert(row);
          transaction.Commit();
        },
        [](ReportDatabase<AuditReportSchema>&) {});
  } catch (...) {
    ReportCurrentFailureToEventLog();
  }
}

EnumeratorPtr<AuditRecord> AuditReportController::GetRows(const std::wstring& path, const std::wstring& filter,
                                                          std::int32_t first, std::int32_t count) {
  try {
    // A missing file reads as an empty report, and the filter is then not looked at, so a
    // malformed one goes unnoticed here and in Count.
    if (!Tarsk::Storages::StoreFileExists(path)) return detail::EmptyEnumerator<AuditRecord>();
    return detail::ReadPage(detail::FilteredQuery<AuditRecord>(path, filter), first, count);
  } catch (...) {
    RaiseReadError(__LINE__);
  }
}

std::int32_t AuditReportController::Count(const std::wstring& path, const std::wstring& filter) {
  try {
    if (!Tarsk::Storages::StoreFileExists(path)) return 0;
    return detail::ToCount(detail::FilteredQuery<AuditRecord>(path, filter).count());
  } catch (...) {
    RaiseReadError(__LINE__);
  }
}

std::int32_t AuditReportController::Clear(const std::wstring& path, const std::wstring& filter) {
  try {
    // The schemas are declared before the record mapping is used to build the condition.
    DeclareReportSchemas();
    const auto condition =
        detail::DeleteCondition(Quenta::opl::record_mapping<AuditRecord>::instance(), filter);
    // Checked after the condition is built, so a filter that fails to build raises an error even
    // when there is no file to clear.
    if (!Tarsk::Storages::StoreFileExists(path)) return 0;
    auto db = OpenReportFile<AuditReportSchema>(path);
    WriteTransaction transaction(db->connection());
    const std::int64_t n = db->erase<AuditRecord>(condition.get());
    transaction.Commit();
    // Reached only once the deletion is committed, so the number returned is of rows really
    // removed.
    return detail::ToCount(static_cast<std::uint64_t>(n));
  } catch (const ReportError&) {
    throw;
  } catch (const Tarsk::BasicError& e) {
    // Any other error of the product's own base type is reported as a locked report, with the
    // original passed along as the cause.
    throw ReportError(report_code::kLocked, "report is locked", kAuditReportSource, __LINE__, &e);
  } catch (...) {
    RethrowAsReportErrorBySqliteResult(kAuditReportSource, __LINE__);
  }
}

}  // namespace Tarsk::Rpt
