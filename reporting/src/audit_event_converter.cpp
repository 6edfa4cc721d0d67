/*
 * Turns audit events into the columns of an AuditRecord. ConvertAuditEvent passes the event and
 * the row to ConvertEvent with AuditEventConverter, whose base lists the accepted event types.
 * Overloads of Handle that take a base class serve a whole family of events and use dynamic_cast
 * to pick out the failed variants that carry a reason. Each handler first fills the shared columns
 * through Common, directly or by way of Task or Update, and then adds its own. Columns a handler
 * doesn't set keep what the caller's row held, and some columns change meaning with the event
 * type.
 */
#include "tarsk/reporting/audit_event_converter.h"

#include "tarsk/events/events.h"
#include "tarsk/reporting/event_visitor.h"
#include "tool/system/local_time.h"

namespace Tarsk::Rpt {

namespace {

namespace ev = Tarsk::Events;
using namespace source_type;

using AuditEventConverterBase =
    VisitorOf<class AuditEventConverter, ev::AppSettingsChangedEvent, ev::AppSettingsNotChangedEvent,
              ev::InternalErrorEvent, ev::TaskInternalErrorEvent, ev::TaskStateEvent, ev::TaskStorageOperationEvent,
              ev::TaskStorageOperationFailedEvent, ev::QbackupObjectEventImpl<4129>, ev::QbackupObjectEventImpl<4131>,
              ev::QbackupObjectEventImpl<4133>, ev::QuarantineObjectNotAddedEvent, ev::QuarantineObjectNotRestoredEvent,
              ev::QuarantineObjectNotDeletedEvent, ev::QbackupObjectEventImpl<4139>, ev::QbackupObjectEventImpl<4141>,
              ev::BackupObjectNotRestoredEvent, ev::BackupObjectNotDeletedEvent, ev::QuarantineErrorEvent,
              ev::QbackupEventImpl<4135, 1>, ev::QbackupEventImpl<4136, 2>, ev::QbackupEventImpl<4137, 3>,
              ev::QuarantineStorageNotClearedEvent, ev::BackupErrorEvent, ev::QbackupEventImpl<4143, 1>,
              ev::QbackupEventImpl<4144, 2>, ev::QbackupEventImpl<4145, 3>, ev::BackupStorageNotClearedEvent,
              ev::HostBlockedEvent, ev::HostNotBlockedEvent, ev::HostUnblockedEvent,
              ev::BatchExecutedOnHostBlockedEvent, ev::BatchNotExecutedOnHostBlockedEvent,
              ev::FullScanWasntPerformedForALongTimeEvent, ev::ScanCriticalAreasWasntPerformedForALongTimeEvent,
              ev::ApplicationIntegrityCheckOKEvent, ev::ApplicationIntegrityCheckFailedEvent,
              ev::ApplicationStartedEvent, ev::ApplicationShutDownEvent, ev::AuditReportClearedEvent,
              ev::TaskReportDeletedEvent, ev::BasesAreOutOfDateEvent<4110, 1>, ev::BasesAreOutOfDateEvent<4111, 2>,
              ev::BasesAreOutOfDateEvent<4120, 1>, ev::BasesAreOutOfDateEvent<4121, 2>, ev::AVBasesRollbackErrorEvent,
              ev::ModulesAppliedEvent, ev::PatchSuccessEvent<8242>, ev::PatchSuccessEvent<8244>,
              ev::PatchesFailEvent<8231, ev::PatchesNotAppliedEventData>,
              ev::PatchesFailEvent<8245, ev::PatchesNotRecalledEventData>, ev::OSRebootRequiredToCompleteUpdateEvent,
              ev::CVPolicyActivatedEvent, ev::CVPolicyDeactivatedEvent, ev::CVPolicyNotActivatedEvent,
              ev::CVPolicyNotDeactivatedEvent, ev::JournalsFolderChangedEvent, ev::JournalsFolderChangeFailedEvent,
              ev::NotificationErrorEvent, ev::RemoteLogonEvent, ev::RemoteLogonFailedEvent,
              ev::RemoteLogonFailuresEvent>;

// The channel code of a failed notification's context: 1 mail, 2 network
// message, 3 command, 4 terminal-session message, 5 general; 0 for none.
std::int32_t NotificationChannel(const ev::EventContext& context) {
  // The first match wins, so a context type derived from one tested earlier would get the earlier
  // code.
  if (dynamic_cast<const ev::MailNotificationErrorEventContext*>(&context)) return 1;
  if (dynamic_cast<const ev::NetSendNotificationErrorEventContext*>(&context)) return 2;
  if (dynamic_cast<const ev::CmdNotificationErrorEventContext*>(&context)) return 3;
  if (dynamic_cast<const ev::TerminalNotificationErrorEventContext*>(&context)) return 4;
  if (dynamic_cast<const ev::GeneralNotificationContext*>(&context)) return 5;
  return 0;
}

// Quarantine events are 4128 to 4138, backup events 4127 and 4139 to 4146.
constexpr std::int32_t StoreSourceType(std::int32_t type) {
  // For example, 4133 gives quarantine, while 4127 and 4139 give backup. Every number outside the
  // range counts as backup, so this must be called for storage events only.
  return type >= 4128 && type <= 4138 ? kQuarantine : kBackup;
}

// Writes straight into the caller's row through a reference, so the row must outlive the
// converter.
class AuditEventConverter : public AuditEventConverterBase {
 public:
  explicit AuditEventConverter(AuditRecord& row) : row_(row) {}
  // Becomes true in Common, which every handler reaches. A new handler that bypassed Common would
  // leave its event marked as not converted.
  bool Converted() const { return converted_; }

  // Serves both the changed and the not-changed event; only the latter has a reason, found by the
  // cast. The raw section is stored beside the source type because several sections share one
  // source type.
  void Handle(ev::AppSettingsChangeEventBase& e) {
    Common(e, SectionToSourceType(e.section));
    row_.section = e.section;
    if (auto* failed = dynamic_cast<ev::AppSettingsNotChangedEvent*>(&e)) row_.reason = failed->reason;
  }
  void Handle(ev::InternalErrorEvent& e) {
    Common(e, kService);
    ErrorColumns(e);
  }
  // Differs from the plain internal error in that the source type follows the task's type and the
  // task name is stored.
  void Handle(ev::TaskInternalErrorEvent& e) {
    Task(e);
    ErrorColumns(e);
  }
  void Handle(ev::TaskStateEvent& e) {
    Task(e);
    row_.task_state = e.state;
    row_.task_state_prev = e.previousState;
    row_.reason = e.stateChangeReason;
  }
  // Fills the task name itself instead of calling Task, and leaves the state columns alone.
  void Handle(ev::TaskStorageOperationEventBase& e) {
    Common(e, TaskTypeToSourceType(e.taskType));
    row_.task_name = e.taskName;
    row_.storage_operation = e.operation;
    if (auto* failed = dynamic_cast<ev::TaskStorageOperationFailedEvent*>(&e)) row_.reason = failed->reason;
  }
  // Object added, restored or deleted, or not.
  void Handle(ev::QbackupObjectEvent& e) {
    Common(e, StoreSourceType(e.GetType()));
    row_.objname = e.object;
    if (auto* failed = dynamic_cast<ev::QbackupReasonFields*>(&e)) row_.reason = failed->reason;
  }
  // Storage errors, limits, clearing; only a failed clearing keeps its reason.
  void Handle(ev::QbackupEvent& e) {
    Common(e, StoreSourceType(e.GetType()));
    if (auto* failed = dynamic_cast<ev::QuarantineStorageNotClearedEvent*>(&e)) row_.reason = failed->reason;
    if (auto* failed = dynamic_cast<ev::BackupStorageNotClearedEvent*>(&e)) row_.reason = failed->reason;
  }
  void Handle(ev::HostBlockedEvent& e) {
    Common(e, kHostBlocking);
    // The end of the block is stored as the event holds it, without the packing that Common
    // applies to the event time.
    row_.block_till = e.blockedUntil;
  }
  void Handle(ev::HostNotBlockedEvent& e) {
    Common(e, kHostBlocking);
    row_.reason = e.reason;
  }
  void Handle(ev::HostUnblockedEvent& e) { Common(e, kHostBlocking); }
  void Handle(ev::BatchExecutedOnHostBlockedEvent& e) {
    Common(e, kHostBlocking);
    row_.objname = e.batchCommand;
  }
  void Handle(ev::BatchNotExecutedOnHostBlockedEvent& e) {
    Common(e, kHostBlocking);
    row_.objname = e.batchCommand;
    row_.reason = e.reason;
  }
  // The failed logons an address and account made over an interval.
  void Handle(ev::RemoteLogonFailuresEvent& e) {
    Common(e, kService);
    // Here the reason column holds the number of failures, not a cause.
    row_.reason = e.count;
  }
  void Handle(ev::TaskReportDeletedEvent& e) {
    Common(e, kService);
    row_.task_name = e.taskName;
  }
  // Service events without data of their own.
  void Handle(ev::BLEvent& e) { Common(e, kService); }
  // Id and Severity are deduced from the event, so one body covers all four listed variants. As an
  // exact match it is also preferred to any overload that takes a base class.
  template <std::int32_t Id, std::int32_t Severity>
  void Handle(ev::BasesAreOutOfDateEvent<Id, Severity>& e) {
    Common(e, kUpdates);
  }
  void Handle(ev::AVBasesRollbackErrorEvent& e) {
    Common(e, kUpdates);
    row_.reason = e.reason;
  }
  void Handle(ev::ModulesAppliedEvent& e) {
    Update(e);
    // The reason column is used as a flag here: 1 if resultFlag is set, otherwise 0.
    row_.reason = e.resultFlag ? 1 : 0;
  }
  template <std::int32_t Id>
  void Handle(ev::PatchSuccessEvent<Id>& e) {
    Update(e);
    row_.objname = e.patchName;
  }
  // The two listed failures differ in their Data type. The cast brings the reason of either one to
  // the column's integer type.
  template <std::int32_t Id, class Data>
  void Handle(ev::PatchesFailEvent<Id, Data>& e) {
    Update(e);
    row_.errcode = e.errorCode;
    row_.reason = static_cast<std::int32_t>(e.reason);
    row_.objname = e.patchNames;
  }
  void Handle(ev::OSRebootRequiredToCompleteUpdateEvent& e) { Update(e); }
  void Handle(ev::CVPolicyEventBase& e) {
    Common(e, PolicyTypeToSourceType(e.policyType));
    // The section column holds a policy type here, which is numbered differently from settings
    // sections: 7 is real-time protection as a policy type but settings as a section. Readers need
    // the event type to interpret it.
    row_.section = e.policyType;
    if (auto* failed = dynamic_cast<ev::CVPolicyFailureFields*>(&e)) row_.reason = failed->reason;
  }
  void Handle(ev::JournalsFolderChangedEvent& e) { Common(e, kReports); }
  void Handle(ev::JournalsFolderChangeFailedEvent& e) {
    Common(e, kReports);
    row_.reason = e.reason;
    row_.wstring = e.folder;
  }
  void Handle(ev::NotificationErrorEvent& e) {
    Common(e, kService);
    // Kept in a local variable because notification points into the object it holds. If there is
    // no context, the cast of a null pointer gives null and the channel becomes 0.
    const auto context = e.GetContext();
    const auto* notification = dynamic_cast<const ev::NotificationErrorEventContext*>(context.get());
    const std::int32_t channel = notification != nullptr ? NotificationChannel(*notification) : 0;
    // The row still counts as converted, with just the common columns filled. This return also
    // guards the use of notification below, since a null one always gives channel 0.
    if (channel == 0) return;
    // Columns are reused: errcode takes the channel code, reason takes the actual error code, and
    // task_state takes the event's eventType.
    row_.errcode = static_cast<std::uint32_t>(channel);
    row_.reason = notification->errorCode;
    row_.task_state = e.eventType;
    if (const auto* cmd = dynamic_cast<const ev::CmdNotificationErrorEventContext*>(notification)) {
      row_.objname = cmd->errorText;
    }
  }

 private:
  // The source type is a parameter because the event's own number doesn't settle it: it may depend
  // on a task type, a section or a policy type.
  void Common(const ev::Event& e, std::int32_t srctype) {
    converted_ = true;
    row_.username = e.GetUserName();
    row_.host = e.GetHostName();
    row_.evttype = e.GetType();
    row_.severity = e.GetSeverity();
    row_.evttime = static_cast<std::int64_t>(Tarsk::LocalTimeToPacked(e.GetTime()));
    row_.srctype = srctype;
  }
  void Task(const ev::TaskEvent& e) {
    Common(e, TaskTypeToSourceType(e.taskType));
    row_.task_name = e.taskName;
  }
  // Unlike Task, this ignores the task's type, so these events are filed under updates even if
  // that type would map elsewhere.
  void Update(const ev::TaskEvent& e) {
    Common(e, kUpdates);
    row_.task_name = e.taskName;
  }
  // Takes the shared error fields rather than an event, which lets the service error and the task
  // error use the same column layout.
  void ErrorColumns(const ev::InternalErrorFields& e) {
    row_.reason = e.subsystem;
    row_.errcode = e.code;
    row_.btrace = e.description;
    row_.kbid = e.codeChain;
  }

  AuditRecord& row_;
  bool converted_ = false;
};

}  // namespace

std::int32_t TaskTypeToSourceType(std::int32_t taskType) {
  // The low 12 bits are masked off, so only the group counts: 0x2005 becomes 0x2000 and gives an
  // on-demand scan. The comparison is exact and not a bit test, so 0x3001 becomes 0x3000 and gives
  // kNone.
  switch (taskType & ~0xFFF) {
    case 0x1000: return kRealTimeProtection;
    case 0x2000: return kOnDemandScan;
    case 0x4000: return kUpdates;
    default: return kNone;
  }
}

// Unlisted sections, 8 among them, give kNone; the event is still converted, with the raw number
// kept in the section column.
std::int32_t SectionToSourceType(std::int32_t section) {
  switch (section) {
    case 1:
    case 6:
    case 7: return kSettings;
    case 2: return kQuarantine;
    case 3: return kBackup;
    case 4: return kReports;
    case 5: return kHostBlocking;
    case 9: return kOnDemandScan;
    default: return kNone;
  }
}

// Kept apart from SectionToSourceType because the numberings agree only in part: 2 to 5 mean the
// same in both, but 9 is real-time protection here and an on-demand scan there.
std::int32_t PolicyTypeToSourceType(std::int32_t policyType) {
  switch (policyType) {
    case 1:
    case 6:
    case 13:
    case 14: return kSettings;
    case 2: return kQuarantine;
    case 3: return kBackup;
    case 4: return kReports;
    case 5: return kHostBlocking;
    case 7:
    case 9: return kRealTimeProtection;
    case 8:
    case 18: return kOnDemandScan;
    case 11:
    case 12: return kUpdates;
    default: return kNone;
  }
}

// The way in from other source files, since the converter class has internal linkage. The row is
// filled in place.
bool ConvertAuditEvent(ev::Event& event, AuditRecord& row) {
  return ConvertEvent<AuditEventConverter>(event, row);
}

}  // namespace Tarsk::Rpt
