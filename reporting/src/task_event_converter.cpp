/*
 * Turns one task event into a row of a run's detail file. ConvertTaskEvent hands the event to a
 * visitor whose type list names the events that have a row; its Handle writes the common columns
 * first and then those of each field group the event class derives from. The groups are tested at
 * compile time and in a fixed order, so where two of them write the same column the later one
 * wins. Several columns are shared, and their meaning depends on the event type in the row.
 */
#include "tarsk/reporting/task_event_converter.h"

#include <type_traits>

#include "platform/text.h"
#include "tarsk/events/events.h"
#include "tarsk/reporting/event_visitor.h"
#include "tool/system/local_time.h"

namespace Tarsk::Rpt {

namespace {

namespace ev = Tarsk::Events;

// The task events that have a detail row; any other leaves Converted() false.
using TaskEventConverterBase = VisitorOf<
    class TaskEventConverter, ev::TaskInternalErrorEvent, ev::ObjectProcessedEvent,
    ev::PackedObjectDetectedEventImpl<8209>, ev::PackedObjectDetectedEventImpl<8211>, ev::ObjectProcessingErrorEvent,
    ev::ObjectNotProcessedEvent, ev::ObjectNotDeletedEvent, ev::ObjectNotDisinfectedEvent,
    ev::ObjectNotQuarantinedEvent, ev::ObjectNotBackedUpEvent, ev::ObjectBackedUpEvent, ev::ObjectQuarantinedEvent,
    ev::ObjectProcessingEventSimpleImpl<8199, 3>, ev::ObjectProcessingEventSimpleImpl<8201, 3>,
    ev::ObjectProcessingEventSimpleImpl<8213, 3>, ev::ScriptBlockedEventImpl<8214, 3>,
    ev::ScriptBlockedEventImpl<8219, 2>, ev::ObjectProcessingEventSimpleImpl<8220, 3>,
    ev::ObjectProcessingEventSimpleImpl<8221, 3>, ev::ObjectProcessingEventSimpleImpl<8222, 3>,
    ev::ObjectBatchExecutedEvent, ev::ObjectBatchNotExecutedEvent, ev::ThreatDetectedEvent, ev::SourceSelectedEvent,
    ev::NotConnectedToSourceEvent, ev::NothingToUpdateEvent, ev::OSRebootRequiredToCompleteUpdateEvent,
    ev::AVBasesIntegrityCheckOKEvent, ev::AVBasesRollbackCompletedEvent, ev::AVBasesCorruptedEvent,
    ev::TaskImpersonationErrorEvent, ev::PatchAvailableEvent<8227>, ev::PatchAvailableEvent<8240>,
    ev::PatchAvailableEvent<8243>, ev::ModuleDownloadedEvent, ev::ModuleRetranslatedEvent, ev::ModuleNotDownloadedEvent,
    ev::ModuleNotRetranslatedEvent, ev::ModulesAppliedEvent, ev::PatchSuccessEvent<8242>, ev::PatchSuccessEvent<8244>,
    ev::PatchesFailEvent<8231, ev::PatchesNotAppliedEventData>,
    ev::PatchesFailEvent<8245, ev::PatchesNotRecalledEventData>, ev::AVBasesIntegrityCheckFailedEvent,
    ev::AVBasesRollbackErrorEvent, ev::UpdateErrorEvent, ev::ModuleIntegrityCheckOKEvent,
    ev::ModuleIntegrityCheckFailedEvent, ev::TaskStateEvent>;

// Fills the caller's row in place through a reference, so the row must outlive the converter.
// Columns that no step writes keep the value they came with, which is why callers pass a newly
// made row.
class TaskEventConverter : public TaskEventConverterBase {
 public:
  explicit TaskEventConverter(TaskDetailRecord& row) : row_(row) {}
  bool Converted() const { return converted_; }

  template <class E>
  void Handle(E& event);

 private:
  void WriteCommon(const ev::Event& event);
  void WriteObject(const ev::ObjectProcessingEvent& event);

  TaskDetailRecord& row_;
  bool converted_ = false;
};

// Tests inheritance, so a new event class gets its columns by deriving from a field group and
// being added to the type list above; Handle needs a change only for a new group.
template <class Fields, class E>
constexpr bool kHas = std::is_base_of_v<Fields, E>;

// The module integrity events are object events by class, but their row
// names the module alone.
template <class E>
constexpr bool kModuleCheck =
    std::is_same_v<E, ev::ModuleIntegrityCheckOKEvent> || std::is_same_v<E, ev::ModuleIntegrityCheckFailedEvent>;

}  // namespace

// Every path of Handle that yields a row passes here, which makes this the one place to set
// converted_. The time is stored as packed local time, the form that the purge compares with its
// cutoff.
void TaskEventConverter::WriteCommon(const ev::Event& event) {
  converted_ = true;
  row_.username = event.GetUserName();
  row_.hostname = event.GetHostName();
  row_.evttype = event.GetType();
  row_.severity = event.GetSeverity();
  row_.evttime = static_cast<std::int64_t>(Tarsk::LocalTimeToPacked(event.GetTime()));
  const auto context = event.GetContext();
  // Without a context the process, traffic and mail columns stay untouched here.
  if (!context) return;
  // The local context keeps the object alive while the raw pointers from the casts are in use.
  if (const auto* web = dynamic_cast<const ev::WebTrafficEventContext*>(context.get())) {
    row_.process_name = web->objectName;
    row_.pid = web->objectNumber;
    row_.tm_protocol = web->protocol;
    row_.tm_direction = web->direction;
  } else if (const auto* mail = dynamic_cast<const ev::MailTrafficEventContext*>(context.get())) {
    row_.process_name = mail->objectName;
    row_.pid = mail->objectNumber;
    row_.tm_protocol = mail->protocol;
    row_.mail_sender = mail->sender;
    row_.mail_recipients = mail->recipients;
    row_.mail_server = mail->server;
  }
}

void TaskEventConverter::WriteObject(const ev::ObjectProcessingEvent& event) {
  // The common part must come first: a web or mail context may have filled process_name and pid,
  // and the event's own process then replaces them, while the protocol and mail columns remain.
  WriteCommon(event);
  row_.objtype = event.objectType;
  row_.objname = event.objectName;
  row_.process_name = event.processName;
  row_.pid = event.processId;
}

// With if constexpr the branches that do not fit are dropped when the template is instantiated, so
// a class without ThreatFields needs no threatName to compile. An ordinary if would demand each
// member of each event.
template <class E>
void TaskEventConverter::Handle(E& e) {
  if constexpr (std::is_same_v<E, ev::TaskStateEvent>) {
    // Of the state changes only an interruption of protection has a row:
    // the accesses denied meanwhile are its number.
    if (e.stateChangeReason != ev::kProtectionInterruptedReason) return;
    // Reached only for the interruption; the other state changes returned before WriteCommon and
    // so stay unconverted.
    WriteCommon(e);
    row_.reason = e.stateChangeReason;
    // Here virdanger carries a count, not a danger level. A reader must look at evttype before
    // using the column.
    row_.virdanger = static_cast<std::int32_t>(e.deniedAccesses);
    return;
  } else if constexpr (kModuleCheck<E>) {
    WriteCommon(e);
    row_.objname = e.objectName;
  } else if constexpr (kHas<ev::ObjectProcessingEvent, E>) {
    WriteObject(e);
  } else {
    WriteCommon(e);
  }
  if constexpr (kHas<ev::ObjectReasonFields, E>) row_.reason = e.reason;
  if constexpr (kHas<ev::ThreatFields, E>) {
    row_.virname = e.threatName;
    row_.virtype = e.threatType;
    row_.virdanger = e.dangerLevel;
    row_.vircertainty = e.certainty;
  }
  if constexpr (kHas<ev::PackedObjectFields, E>) row_.packtype = e.packerName;
  // The command itself is not kept, only that one ran.
  if constexpr (kHas<ev::ObjectBatchFields, E>) row_.execcmd = L"execution command";
  if constexpr (kHas<ev::InternalErrorFields, E>) {
    row_.errcode = static_cast<std::int32_t>(e.code);
    row_.subsys = e.subsystem;
    // The kbid column is shared: an internal error stores its chain of codes there, an available
    // patch its address.
    row_.kbid = platform::text::FromUtf8(e.codeChain);
  }
  if constexpr (kHas<ev::SourceSelectedFields, E>) {
    row_.objname = e.source;
    // For the source events virdanger tells whether the source has a name.
    row_.virdanger = e.hasSourceName;
  }
  if constexpr (kHas<ev::NotConnectedToSourceFields, E>) {
    row_.objname = e.source;
    row_.reason = e.reason;
    row_.virdanger = e.hasSourceName;
  }
  if constexpr (kHas<ev::PatchAvailableFields, E>) {
    row_.objname = e.patchName;
    row_.kbid = e.patchUrl;
  }
  if constexpr (kHas<ev::ModuleFields, E>) row_.objname = e.moduleName;
  // Sets objname itself, so the row is complete whether or not the failure group derives from
  // ModuleFields.
  if constexpr (kHas<ev::ModuleFailureFields, E>) {
    row_.objname = e.moduleName;
    row_.reason = e.reason;
  }
  if constexpr (kHas<ev::ModulesAppliedFields, E>) row_.reason = e.resultFlag ? 1 : 0;
  if constexpr (kHas<ev::PatchSuccessFields, E>) row_.objname = e.patchName;
  // One row stands for the whole failed set: the names go together into objname, beside one error
  // code and one reason.
  if constexpr (kHas<ev::PatchesFailFields, E>) {
    row_.errcode = static_cast<std::int32_t>(e.errorCode);
    row_.reason = static_cast<std::int32_t>(e.reason);
    row_.objname = e.patchNames;
  }
  if constexpr (kHas<ev::UpdateReasonFields, E>) row_.reason = e.reason;
  if constexpr (kHas<ev::UpdateErrorFields, E>) {
    row_.reason = e.reason;
    row_.objname = e.object;
  }
}

// AddEvent stores the row only on true, and IsRepeat takes false as no repeat. On false the row's
// content means nothing and must not be stored.
bool ConvertTaskEvent(ev::Event& event, TaskDetailRecord& row) {
  return ConvertEvent<TaskEventConverter>(event, row);
}

}  // namespace Tarsk::Rpt
