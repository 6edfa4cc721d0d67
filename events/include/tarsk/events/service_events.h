// Events the main service raises about itself: start-up and shut-down,
// product state, settings changes, protection level, age of the bases and of
// the last scans, attached bases, internal errors, the integrity check,
// report and task storage changes and alert states.
#pragma once

#include <cstdint>
#include <string>

#include "platform/types.h"
#include "quenta/error.h"
#include "tarsk/events/event_record.h"

namespace Tarsk::Events {

// The error reason code of an error: the code of its first record mapped to
// 1..7 (0 for any other code or no record).
std::int32_t GetErrorReason(const Quenta::Error& error);

// A whole-day count kept in 16 bits: negative counts give 0, counts beyond
// 65535 stay at 65535 instead of wrapping.
std::uint16_t SaturateDays(std::int64_t days);

// ---- Fields and data records -------------------------------------------------

struct ProductStateFields {
  // The default 0 is neither of the two states, so a default-constructed event reports no state at
  // all.
  std::int32_t state = 0;  // 1 starting, 2 started
  // The defaulted comparison takes in every member of this struct, so a field added later is
  // compared without any edit here.
  bool operator==(const ProductStateFields&) const = default;
};
// The number in Field is the key the member is written under. A member may be renamed or moved
// freely, but a changed key changes the written form.
TARSK_EVENT_RECORD(ProductStateEventData, BLEventData, ProductStateFields, 1, 0,
                   Field<&ProductStateFields::state, 2>);

// Shared by the success and the failure event of a settings change, which both inherit it through
// AppSettingsChangeEventBase; the default 0 lies outside the valid sections.
struct AppSettingsSectionFields {
  std::int32_t section = 0;  // AppSettingsSection, 1 to 9
  bool operator==(const AppSettingsSectionFields&) const = default;
};
TARSK_EVENT_RECORD(AppSettingsChangeEventBaseData, BLEventData, AppSettingsSectionFields, 1, 0,
                   Field<&AppSettingsSectionFields::section, 2>);
// Adds a record level with no fields of its own. Passing the record's own name to NoFields gives
// each field-less record a distinct field type.
TARSK_EVENT_RECORD(AppSettingsChangedEventData, AppSettingsChangeEventBaseData,
                   detail::NoFields<AppSettingsChangedEventData>, 1, 0);

struct AppSettingsNotChangedFields {
  // When the event is built from an error this is GetErrorReason's result, 1 to 7, or 0 for an
  // unmapped code; the constructor that takes a number stores it unchecked.
  std::int32_t reason = 0;
  bool operator==(const AppSettingsNotChangedFields&) const = default;
};
// Key 2 is used here for the reason although the base record uses key 2 for the section. Keys are
// counted per record level, so the two do not collide.
TARSK_EVENT_RECORD(AppSettingsNotChangedEventData, AppSettingsChangeEventBaseData, AppSettingsNotChangedFields, 1,
                   0, Field<&AppSettingsNotChangedFields::reason, 2>);

// Whole days: since the last full scan or scan of critical areas, or by which
// the bases are old.
struct DaysFields {
  // Filled through SaturateDays by the events that carry it: -5 is kept as 0 and 70000 as 65535.
  std::uint16_t days = 0;
  bool operator==(const DaysFields&) const = default;
};
// One record form serves the overdue full scan, the overdue scan of critical areas and the
// outdated bases; the type identifier of the event tells which of them the days belong to.
TARSK_EVENT_RECORD(DaysEventData, BLEventData, DaysFields, 1, 0, Field<&DaysFields::days, 2>);

struct ProtectionLevelFields {
  // Both levels have the same type and are set by position from the event's constructor, so
  // exchanging these two declarations would still compile and silently swap the new and the old
  // level.
  std::int32_t level = 0;
  std::int32_t previousLevel = 0;
  bool operator==(const ProtectionLevelFields&) const = default;
};
TARSK_EVENT_RECORD(RealTimeProtectionLevelChangedEventData, BLEventData, ProtectionLevelFields, 1, 0,
                   Field<&ProtectionLevelFields::level, 2>, Field<&ProtectionLevelFields::previousLevel, 3>);

struct AVBasesAttachedFields {
  std::uint32_t recordCount = 0;
  std::int64_t basesDate = 0;
  bool operator==(const AVBasesAttachedFields&) const = default;
};
TARSK_EVENT_RECORD(AVBasesAttachedEventData, BLEventData, AVBasesAttachedFields, 1, 0,
                   Field<&AVBasesAttachedFields::recordCount, 2>, Field<&AVBasesAttachedFields::basesDate, 3>);

// The fields of an error's first record and its texts.
struct InternalErrorFields {
  // Declared before `code` although it is written after it. The record binds members to keys by
  // member pointer, so the order here does not affect the written form.
  std::int32_t subsystem = 0;
  std::uint32_t code = 0;
  std::string description;  // GetFullDescription
  std::string codeChain;    // GetCodeChain
  bool operator==(const InternalErrorFields&) const = default;

  // Reduces the error to plain numbers and strings, so that the event can fill its fields in the
  // initializer list and needs no Quenta::Error afterwards.
  static InternalErrorFields FromError(const Quenta::Error& error);
};
// The node holds the base event data node directly (no BLEvent level) and
// writes code before subsystem.
TARSK_EVENT_RECORD(InternalErrorEventData, EventData, InternalErrorFields, 1, 0,
                   Field<&InternalErrorFields::code, 2>, Field<&InternalErrorFields::subsystem, 3>,
                   Field<&InternalErrorFields::description, 4>, Field<&InternalErrorFields::codeChain, 5>);

struct TaskReportDeletedFields {
  std::wstring taskName;
  bool operator==(const TaskReportDeletedFields&) const = default;
};
TARSK_EVENT_RECORD(TaskReportDeletedEventData, BLEventData, TaskReportDeletedFields, 1, 0,
                   Field<&TaskReportDeletedFields::taskName, 2>);

struct RemoteLogonFailuresFields {
  std::int32_t count = 0;
  bool operator==(const RemoteLogonFailuresFields&) const = default;
};
TARSK_EVENT_RECORD(RemoteLogonFailuresEventData, BLEventData, RemoteLogonFailuresFields, 1, 0,
                   Field<&RemoteLogonFailuresFields::count, 2>);

// The member order is also the order of the braced initializer in TaskStorageOperationEventBase.
// `taskType` and `operation` share a type, so exchanging them would go unnoticed by the compiler.
struct TaskStorageOperationFields {
  platform::Uuid persistentTaskId;
  std::int32_t taskType = 0;
  std::wstring taskName;
  // 1 created, 2 removed, 3 information set, 4 settings set, 5 schedule set,
  // 6 run-as account set.
  std::int32_t operation = 0;
  bool operator==(const TaskStorageOperationFields&) const = default;
};
// Holds what a successful and a failed operation have in common; the two records derived from it
// add nothing and the reason respectively.
TARSK_EVENT_RECORD(TaskStorageOperationEventBaseData, BLEventData, TaskStorageOperationFields, 1, 0,
                   Field<&TaskStorageOperationFields::persistentTaskId, 2>,
                   Field<&TaskStorageOperationFields::taskType, 3>, Field<&TaskStorageOperationFields::taskName, 4>,
                   Field<&TaskStorageOperationFields::operation, 5>);
TARSK_EVENT_RECORD(TaskStorageOperationEventData, TaskStorageOperationEventBaseData,
                   detail::NoFields<TaskStorageOperationEventData>, 1, 0);

struct TaskStorageOperationFailedFields {
  // 0 means that the error had no mapped code, not that the operation succeeded; success is
  // reported by an event type of its own, 4123 against 4124.
  std::int32_t reason = 0;
  bool operator==(const TaskStorageOperationFailedFields&) const = default;
};
TARSK_EVENT_RECORD(TaskStorageOperationFailedEventData, TaskStorageOperationEventBaseData,
                   TaskStorageOperationFailedFields, 1, 0, Field<&TaskStorageOperationFailedFields::reason, 2>);

struct AppAlertStateFields {
  std::int32_t alert = 0;
  bool operator==(const AppAlertStateFields&) const = default;
};
TARSK_EVENT_RECORD(AppAlertStateChangedEventData, BLEventData, AppAlertStateFields, 1, 0,
                   Field<&AppAlertStateFields::alert, 2>);

// ---- Classes -----------------------------------------------------------------

class ProductStateEvent : public EventClass<ProductStateEvent, BLEvent, ProductStateEventData, 4097>,
                          public ProductStateFields {
 public:
  ProductStateEvent() = default;
  // No user name is passed on, so the BLEvent part stays default-constructed. `explicit` keeps a
  // bare number from turning into an event.
  explicit ProductStateEvent(std::int32_t state) : ProductStateFields{state} {}
};

// Common part of events 4098 and 4099: it holds the section and the user but is given no type
// identifier, which the two derived classes supply through EventClass.
class AppSettingsChangeEventBase : public BLEvent, public AppSettingsSectionFields {
 public:
  AppSettingsChangeEventBase() = default;
  AppSettingsChangeEventBase(std::int32_t section, std::wstring userName)
      : BLEvent(std::move(userName)), AppSettingsSectionFields{section} {}

  // The class chain and the record chain run in parallel: this class extends BLEvent as its record
  // extends BLEventData. If the base of one changes, the other has to follow.
  TARSK_EVENT_RECORD_ACCESS(BLEvent, AppSettingsChangeEventBaseData)
};

class AppSettingsChangedEvent
    : public EventClass<AppSettingsChangedEvent, AppSettingsChangeEventBase, AppSettingsChangedEventData, 4098> {
 public:
  AppSettingsChangedEvent() = default;
  // EventClass names the base specialization here; its constructor takes the arguments of
  // AppSettingsChangeEventBase, so their order has to match that constructor.
  AppSettingsChangedEvent(std::int32_t section, std::wstring userName) : EventClass(section, std::move(userName)) {}
};

class AppSettingsNotChangedEvent
    : public EventClass<AppSettingsNotChangedEvent, AppSettingsChangeEventBase, AppSettingsNotChangedEventData, 4099,
                        1>,
      public AppSettingsNotChangedFields {
 public:
  AppSettingsNotChangedEvent() = default;
  AppSettingsNotChangedEvent(std::int32_t section, std::wstring userName, std::int32_t reason)
      : EventClass(section, std::move(userName)), AppSettingsNotChangedFields{reason} {}
  // Maps the error to its reason code and delegates to the constructor above, so the fields are
  // set in one place. An error without records gives reason 0.
  AppSettingsNotChangedEvent(std::int32_t section, std::wstring userName, const Quenta::Error& error)
      : AppSettingsNotChangedEvent(section, std::move(userName), GetErrorReason(error)) {}
};

// Start-up and shut-down carry no fields beyond BLEventData, so nothing but the type identifier
// tells the two records apart.
class ApplicationStartedEvent : public EventClass<ApplicationStartedEvent, BLEvent, BLEventData, 4101> {};
class ApplicationShutDownEvent : public EventClass<ApplicationShutDownEvent, BLEvent, BLEventData, 4102> {};

class FullScanWasntPerformedForALongTimeEvent
    : public EventClass<FullScanWasntPerformedForALongTimeEvent, BLEvent, DaysEventData, 4105, 2>,
      public DaysFields {
 public:
  // The default argument makes this the default constructor too. The count arrives in 64 bits so
  // that it is limited before it is narrowed: 70000 days become 65535, where a plain conversion
  // would give 4464.
  explicit FullScanWasntPerformedForALongTimeEvent(std::int64_t days = 0) : DaysFields{SaturateDays(days)} {}
};

// Counterpart of event 4105. It has no day count, so it uses the plain BLEventData record.
class FullScanWasPerformedSuccessfullyEvent
    : public EventClass<FullScanWasPerformedSuccessfullyEvent, BLEvent, BLEventData, 4106> {};

class RealTimeProtectionLevelChangedEvent
    : public EventClass<RealTimeProtectionLevelChangedEvent, BLEvent, RealTimeProtectionLevelChangedEventData, 4107>,
      public ProtectionLevelFields {
 public:
  RealTimeProtectionLevelChangedEvent() = default;
  // The new level comes first and the previous one second; callers can swap them without a
  // compiler error.
  RealTimeProtectionLevelChangedEvent(std::int32_t level, std::int32_t previousLevel)
      : ProtectionLevelFields{level, previousLevel} {}
};

class AppConfigurationMissedOrCorruptedEvent
    : public EventClass<AppConfigurationMissedOrCorruptedEvent, BLEvent, BLEventData, 4109, 1> {};

// The anti-virus bases are `days` old; four instances differ only in the type
// identifier and the severity.
template <std::int32_t Id, std::int32_t Severity>
class BasesAreOutOfDateEvent
    : public EventClass<BasesAreOutOfDateEvent<Id, Severity>, BLEvent, DaysEventData, Id, Severity>,
      public DaysFields {
 public:
  // Id and Severity are both part of the class passed to EventClass, so every pair is a separate
  // type with a separate base, although all instances share the DaysEventData form. A negative age
  // is kept as 0.
  explicit BasesAreOutOfDateEvent(std::int64_t days = 0) : DaysFields{SaturateDays(days)} {}
};

class AVBasesAttachedEvent : public EventClass<AVBasesAttachedEvent, BLEvent, AVBasesAttachedEventData, 4112>,
                             public AVBasesAttachedFields {
 public:
  AVBasesAttachedEvent() = default;
  // The braces reject narrowing, so widening a parameter without widening its field fails to
  // compile instead of cutting the value.
  AVBasesAttachedEvent(std::uint32_t recordCount, std::int64_t basesDate)
      : AVBasesAttachedFields{recordCount, basesDate} {}
};

// The class extends BLEvent while its record extends EventData directly, so the two chains
// deliberately differ by one level here. Switching the record to BLEventData would change the
// written form.
class InternalErrorEvent : public EventClass<InternalErrorEvent, BLEvent, InternalErrorEventData, 4115, 1>,
                           public InternalErrorFields {
 public:
  InternalErrorEvent() = default;
  explicit InternalErrorEvent(const Quenta::Error& error) : InternalErrorFields(InternalErrorFields::FromError(error)) {}
};

class ApplicationIntegrityCheckOKEvent
    : public EventClass<ApplicationIntegrityCheckOKEvent, BLEvent, BLEventData, 4116> {};
// Uses the same field-less record as the successful check; the identifier and severity 1 mark the
// failure, and no detail of what failed is carried.
class ApplicationIntegrityCheckFailedEvent
    : public EventClass<ApplicationIntegrityCheckFailedEvent, BLEvent, BLEventData, 4117, 1> {};

class AuditReportClearedEvent : public EventClass<AuditReportClearedEvent, BLEvent, BLEventData, 4118> {
 public:
  AuditReportClearedEvent() = default;
  // Clearing the audit report is tied to a user, who is handed through EventClass to BLEvent; the
  // default constructor leaves the user unset.
  explicit AuditReportClearedEvent(std::wstring userName) : EventClass(std::move(userName)) {}
};

// A remote console's logon to the management service: the account it named
// as the user name, the address it came from as the host name (never the
// password).
class RemoteLogonEvent : public EventClass<RemoteLogonEvent, BLEvent, BLEventData, 4192> {
 public:
  RemoteLogonEvent() = default;
  // The base constructor takes only the account, so the source is set in the body once the base
  // exists. Both parameters are wide strings, so their order is the caller's responsibility.
  RemoteLogonEvent(std::wstring account, std::wstring source) : EventClass(std::move(account)) {
    SetHostName(std::move(source));
  }
};
// Has the same data as the successful logon, with the account as user name and the source as host
// name; only the identifier and severity 2 differ.
class RemoteLogonFailedEvent : public EventClass<RemoteLogonFailedEvent, BLEvent, BLEventData, 4193, 2> {
 public:
  RemoteLogonFailedEvent() = default;
  RemoteLogonFailedEvent(std::wstring account, std::wstring source) : EventClass(std::move(account)) {
    SetHostName(std::move(source));
  }
};

// The failed logons of a remote console's address and account counted over
// an interval (after the first, which is an event of its own): their count.
class RemoteLogonFailuresEvent
    : public EventClass<RemoteLogonFailuresEvent, BLEvent, RemoteLogonFailuresEventData, 4194, 2>,
      public RemoteLogonFailuresFields {
 public:
  RemoteLogonFailuresEvent() = default;
  // The count is the only value in this event's own record level; the account and the source
  // travel in the BLEvent part, as in the single logon events.
  RemoteLogonFailuresEvent(std::wstring account, std::wstring source, std::int32_t count)
      : EventClass(std::move(account)), RemoteLogonFailuresFields{count} {
    SetHostName(std::move(source));
  }
};

class TaskReportDeletedEvent
    : public EventClass<TaskReportDeletedEvent, BLEvent, TaskReportDeletedEventData, 4119>,
      public TaskReportDeletedFields {
 public:
  TaskReportDeletedEvent() = default;
  // The user comes first and the task name second, the reverse of their order in the task storage
  // events below; both are wide strings, so a mix-up compiles.
  TaskReportDeletedEvent(std::wstring userName, std::wstring taskName)
      : EventClass(std::move(userName)), TaskReportDeletedFields{std::move(taskName)} {}
};

class TaskStorageOperationEventBase : public BLEvent, public TaskStorageOperationFields {
 public:
  TaskStorageOperationEventBase() = default;
  // The identifier is taken by reference and copied into the fields, while the two strings are
  // taken by value and moved. They are separate parameters, so moving one base's argument does not
  // disturb the other's.
  TaskStorageOperationEventBase(const platform::Uuid& persistentTaskId, std::int32_t taskType, std::wstring taskName,
                                std::int32_t operation, std::wstring userName)
      : BLEvent(std::move(userName)),
        TaskStorageOperationFields{persistentTaskId, taskType, std::move(taskName), operation} {}

  TARSK_EVENT_RECORD_ACCESS(BLEvent, TaskStorageOperationEventBaseData)
};

// One event type covers all six operations; `operation` in the shared fields tells them apart, so
// a new operation needs a new value there rather than a new class.
class TaskStorageOperationEvent : public EventClass<TaskStorageOperationEvent, TaskStorageOperationEventBase,
                                                    TaskStorageOperationEventData, 4123> {
 public:
  TaskStorageOperationEvent() = default;
  TaskStorageOperationEvent(const platform::Uuid& persistentTaskId, std::int32_t taskType, std::wstring taskName,
                            std::int32_t operation, std::wstring userName)
      : EventClass(persistentTaskId, taskType, std::move(taskName), operation, std::move(userName)) {}
};

// Adds the reason to the shared description of the operation, so a failed operation is described
// by the same fields as a successful one.
class TaskStorageOperationFailedEvent
    : public EventClass<TaskStorageOperationFailedEvent, TaskStorageOperationEventBase,
                        TaskStorageOperationFailedEventData, 4124, 1>,
      public TaskStorageOperationFailedFields {
 public:
  TaskStorageOperationFailedEvent() = default;
  TaskStorageOperationFailedEvent(const platform::Uuid& persistentTaskId, std::int32_t taskType,
                                  std::wstring taskName, std::int32_t operation, std::wstring userName,
                                  std::int32_t reason)
      : EventClass(persistentTaskId, taskType, std::move(taskName), operation, std::move(userName)),
        TaskStorageOperationFailedFields{reason} {}
  // Delegates after mapping the error, so only the reason code is kept; the error's texts and
  // subsystem are not part of this event.
  TaskStorageOperationFailedEvent(const platform::Uuid& persistentTaskId, std::int32_t taskType,
                                  std::wstring taskName, std::int32_t operation, std::wstring userName,
                                  const Quenta::Error& error)
      : TaskStorageOperationFailedEvent(persistentTaskId, taskType, std::move(taskName), operation,
                                        std::move(userName), GetErrorReason(error)) {}
};

class ScanCriticalAreasWasntPerformedForALongTimeEvent
    : public EventClass<ScanCriticalAreasWasntPerformedForALongTimeEvent, BLEvent, DaysEventData, 4866, 2>,
      public DaysFields {
 public:
  // Limits the count as event 4105 does and writes it in the same record form; a call without an
  // argument gives 0 days.
  explicit ScanCriticalAreasWasntPerformedForALongTimeEvent(std::int64_t days = 0) : DaysFields{SaturateDays(days)} {}
};

class ScanCriticalAreasWasPerformedSuccessfullyEvent
    : public EventClass<ScanCriticalAreasWasPerformedSuccessfullyEvent, BLEvent, BLEventData, 4867> {};

class AppAlertStateChangedEvent
    : public EventClass<AppAlertStateChangedEvent, BLEvent, AppAlertStateChangedEventData, 4868>,
      public AppAlertStateFields {
 public:
  AppAlertStateChangedEvent() = default;
  // Carries only the alert state given to it. Unlike the protection level event it has no previous
  // state, so a reader that needs the transition has to look at the event before.
  explicit AppAlertStateChangedEvent(std::int32_t alert) : AppAlertStateFields{alert} {}
};

}  // namespace Tarsk::Events
