// Events about scanned objects, raised by the worker for every task that scans
// objects: detections, processing results, store operations, packed objects,
// module integrity checks and batch executions.
#pragma once

#include <cstdint>
#include <string>

#include "tarsk/events/task_events.h"

namespace Tarsk::Events {

// The reason an ObjectNotQuarantinedEvent or ObjectNotBackedUpEvent carries
// when the store refused the object, from the store's error code (301..319 as
// GetQbObjectReason, 325 gives 12 or 11; any other code 0).
std::int32_t GetObjectNotQuarantinedReason(std::int32_t storageErrorCode);
// Convert the store's code with this before building the event. Both values are std::int32_t, so a
// raw code such as 301 passed as the reason would compile and be recorded as it is.
std::int32_t GetObjectNotBackedUpReason(std::int32_t storageErrorCode);

// ---- Fields and data records -------------------------------------------------

struct ObjectProcessingFields {
  // The constructor with arguments repeats this default, because its braced list sets the members
  // by position and has to supply this one to reach objectType.
  std::uint32_t accessTag = 0xFFFFFFFFu;  // carried, never interpreted
  std::int32_t objectType = 1;            // the scan engine's object type code
  std::wstring objectName;
  std::wstring processName;  // the accessing process, when known
  std::int32_t processId = 0;
  bool operator==(const ObjectProcessingFields&) const = default;
};
// The last two fields carry an extra 1 that matches the second version number of this record; the
// records at 1, 0 have no field marked so. Keep the mark and the record's version in step when
// adding a field.
TARSK_EVENT_RECORD(ObjectProcessingEventData, TaskEventData, ObjectProcessingFields, 1, 1,
                   Field<&ObjectProcessingFields::accessTag, 2>, Field<&ObjectProcessingFields::objectType, 3>,
                   Field<&ObjectProcessingFields::objectName, 4>, Field<&ObjectProcessingFields::processName, 5, 1>,
                   Field<&ObjectProcessingFields::processId, 6, 1>);

// Shared by two records with different parents, ObjectReasonEventData and
// ObjectBatchNotExecutedEventData. A change here alters the stored form of the whole reason family
// and of the refused batch event as well.
struct ObjectReasonFields {
  std::int32_t reason = 0;
  bool operator==(const ObjectReasonFields&) const = default;
};
TARSK_EVENT_RECORD(ObjectReasonEventData, ObjectProcessingEventData, ObjectReasonFields, 1, 0,
                   Field<&ObjectReasonFields::reason, 2>);

struct ObjectStoredFields {
  // A default-constructed event carries -1, which keeps an identifier that was never set distinct
  // from 0.
  std::int64_t storedObjectId = -1;
  bool operator==(const ObjectStoredFields&) const = default;
};
TARSK_EVENT_RECORD(ObjectStoredEventData, ObjectProcessingEventData, ObjectStoredFields, 1, 0,
                   Field<&ObjectStoredFields::storedObjectId, 2>);

// Used by both ThreatDetectedEvent and the blocked-script events. The three numbers have the same
// type, so swapping them in a braced list compiles silently and puts each value in the wrong
// member.
struct ThreatFields {
  std::wstring threatName;
  std::int32_t threatType = 0;
  std::int32_t dangerLevel = 0;
  std::int32_t certainty = 0;
  bool operator==(const ThreatFields&) const = default;
};
TARSK_EVENT_RECORD(ThreatDetectedEventData, ObjectProcessingEventData, ThreatFields, 1, 0,
                   Field<&ThreatFields::threatName, 2>, Field<&ThreatFields::threatType, 3>,
                   Field<&ThreatFields::dangerLevel, 4>, Field<&ThreatFields::certainty, 5>);

struct PackedObjectFields {
  std::wstring packerName;
  bool operator==(const PackedObjectFields&) const = default;
};
// Belongs to PackedObjectDetectedEventBase and also serves its concrete classes unchanged, so they
// add no level of their own.
TARSK_EVENT_RECORD(PackedObjectDetectedEventData, ObjectProcessingEventData, PackedObjectFields, 1, 0,
                   Field<&PackedObjectFields::packerName, 2>);

struct ObjectBatchFields {
  std::wstring commandLine;
  std::wstring accountName;
  bool operator==(const ObjectBatchFields&) const = default;
};
// Common parent of the executed and refused batch records; the command line and account are
// written at this level for both.
TARSK_EVENT_RECORD(ObjectBatchExecutionEventData, ObjectProcessingEventData, ObjectBatchFields, 1, 0,
                   Field<&ObjectBatchFields::commandLine, 2>, Field<&ObjectBatchFields::accountName, 3>);
// An empty level on top of the shared one, parallel to the refused record, which puts its reason
// in that place.
TARSK_EVENT_RECORD(ObjectBatchExecutedEventData, ObjectBatchExecutionEventData,
                   detail::NoFields<ObjectBatchExecutedEventData>, 1, 0);
// The reason takes key 2 although commandLine has key 2 in the parent; they do not clash because
// they belong to different levels.
TARSK_EVENT_RECORD(ObjectBatchNotExecutedEventData, ObjectBatchExecutionEventData, ObjectReasonFields, 1, 0,
                   Field<&ObjectReasonFields::reason, 2>);

// ---- Classes -----------------------------------------------------------------

// A visitor of ObjectProcessingEvent receives every object event whose own
// instance it does not implement, except the simple-implementation instances.
class ObjectProcessingEvent : public TaskEvent, public ObjectProcessingFields {
 public:
  ObjectProcessingEvent() = default;
  // Leaves the accessing process unset. With type 3 and name "a.txt" the fields become accessTag
  // 0xFFFFFFFF, objectType 3, objectName "a.txt", processName empty and processId 0. Code that
  // knows the process has to assign both process fields afterwards.
  ObjectProcessingEvent(const platform::Uuid& runtimeTaskId, std::int32_t objectType, std::wstring objectName)
      : TaskEvent(runtimeTaskId), ObjectProcessingFields{0xFFFFFFFFu, objectType, std::move(objectName), {}, 0} {}

  // The void argument ends the chain: a visitor that does not implement this class's instance has
  // no wider object type left to be tried.
  bool Accept(EventVisitorBase& visitor) override {
    return detail::DispatchEvent<ObjectProcessingEvent, void>(*this, visitor);
  }

  TARSK_EVENT_RECORD_ACCESS(TaskEvent, ObjectProcessingEventData)
};

// Adds nothing but a distinct type between ObjectProcessingEvent and some concrete events. It does
// not decide the visitor fallback by itself; that depends on the last argument each class gives to
// EventClass, so two classes derived from here can behave differently.
class ObjectProcessingEventSimpleBase : public ObjectProcessingEvent {
 public:
  using ObjectProcessingEvent::ObjectProcessingEvent;
};

// Visited only through its own instance: no fallback.
template <std::int32_t Id, std::int32_t Severity>
class ObjectProcessingEventSimpleImpl
    : public EventClass<ObjectProcessingEventSimpleImpl<Id, Severity>, ObjectProcessingEventSimpleBase,
                        ObjectProcessingEventData, Id, Severity> {
  using Impl = EventClass<ObjectProcessingEventSimpleImpl<Id, Severity>, ObjectProcessingEventSimpleBase,
                          ObjectProcessingEventData, Id, Severity>;

 public:
  using Impl::Impl;
};

// A script the checker blocked, with the detection that blocked it (its
// name and kind; empty and 0 when none is known). The record is the threat
// record: the object's node and the detection's keys.
template <std::int32_t Id, std::int32_t Severity>
class ScriptBlockedEventImpl : public EventClass<ScriptBlockedEventImpl<Id, Severity>, ObjectProcessingEventSimpleBase,
                                                 ThreatDetectedEventData, Id, Severity>,
                               public ThreatFields {
  using Impl = EventClass<ScriptBlockedEventImpl<Id, Severity>, ObjectProcessingEventSimpleBase,
                          ThreatDetectedEventData, Id, Severity>;

 public:
  ScriptBlockedEventImpl() = default;
  // The danger level and certainty are fixed at 0, as the caller supplies only a name and a type.
  // Severity comes from the template argument and is not worked out from dangerLevel, unlike in
  // ThreatDetectedEvent.
  ScriptBlockedEventImpl(const platform::Uuid& runtimeTaskId, std::int32_t objectType, std::wstring objectName,
                         std::wstring threatName = {}, std::int32_t threatType = 0)
      : Impl(runtimeTaskId, objectType, std::move(objectName)), ThreatFields{std::move(threatName), threatType, 0, 0} {}
};

// Derives from the simple base yet names ObjectProcessingEvent as its fallback, so a general
// object visitor still receives it. Without that last argument it would be visible only to a
// visitor of its own type.
class ModuleIntegrityCheckOKEvent
    : public EventClass<ModuleIntegrityCheckOKEvent, ObjectProcessingEventSimpleBase, ObjectProcessingEventData, 8216,
                        3, ObjectProcessingEvent> {
 public:
  using EventClass::EventClass;
};

namespace detail {

// The reason family: one reason code, falling back to ObjectProcessingEvent.
template <typename Self, typename Base, std::int32_t Id, std::int32_t Severity>
class ObjectReasonEvent : public EventClass<Self, Base, ObjectReasonEventData, Id, Severity, ObjectProcessingEvent>,
                          public ObjectReasonFields {
  using Impl = EventClass<Self, Base, ObjectReasonEventData, Id, Severity, ObjectProcessingEvent>;

 public:
  ObjectReasonEvent() = default;
  // The first three arguments go through EventClass to ObjectProcessingEvent and only the reason
  // is kept here. Base is a parameter so that the module check failure can sit on the simple base
  // while sharing this constructor and the fallback.
  ObjectReasonEvent(const platform::Uuid& runtimeTaskId, std::int32_t objectType, std::wstring objectName,
                    std::int32_t reason)
      : Impl(runtimeTaskId, objectType, std::move(objectName)), ObjectReasonFields{reason} {}
};

// The stored-object family: the store's identifier of the object.
template <typename Self, std::int32_t Id>
class ObjectStoredEvent : public EventClass<Self, ObjectProcessingEventSimpleBase, ObjectStoredEventData, Id, 3,
                                            ObjectProcessingEvent>,
                          public ObjectStoredFields {
  using Impl = EventClass<Self, ObjectProcessingEventSimpleBase, ObjectStoredEventData, Id, 3, ObjectProcessingEvent>;

 public:
  ObjectStoredEvent() = default;
  // The identifier is 64 bits wide, unlike the 32-bit reason in the same position of the reason
  // family. The severity is fixed at 3 for the whole family.
  ObjectStoredEvent(const platform::Uuid& runtimeTaskId, std::int32_t objectType, std::wstring objectName,
                    std::int64_t storedObjectId)
      : Impl(runtimeTaskId, objectType, std::move(objectName)), ObjectStoredFields{storedObjectId} {}
};

}  // namespace detail

// Severity 4 when the reason is 5, else 3.
class ObjectProcessedEvent : public detail::ObjectReasonEvent<ObjectProcessedEvent, ObjectProcessingEvent, 8195, 3> {
 public:
  using ObjectReasonEvent::ObjectReasonEvent;
  // Replaces the severity given as a template argument, so changing the 3 in the base list would
  // not affect the result. It is computed on each call from the public reason field, and so
  // follows a reason assigned after construction.
  std::int32_t GetSeverity() const override { return reason == 5 ? 4 : 3; }
};

// Severity 3 when the reason is 5, 6 or 17, else 2.
class ObjectNotProcessedEvent
    : public detail::ObjectReasonEvent<ObjectNotProcessedEvent, ObjectProcessingEvent, 8196, 2> {
 public:
  using ObjectReasonEvent::ObjectReasonEvent;
  // Reason 17 gives 3 and reason 7 gives 2. The same numbers mean something else for
  // ObjectProcessedEvent, where 5 gives 4 and 6 gives 3, so the two rules cannot be merged.
  std::int32_t GetSeverity() const override { return (reason == 5 || reason == 6 || reason == 17) ? 3 : 2; }
};

class ObjectProcessingErrorEvent
    : public detail::ObjectReasonEvent<ObjectProcessingErrorEvent, ObjectProcessingEvent, 8197, 1> {
 public:
  using ObjectReasonEvent::ObjectReasonEvent;
};
class ObjectNotDeletedEvent : public detail::ObjectReasonEvent<ObjectNotDeletedEvent, ObjectProcessingEvent, 8200, 1> {
 public:
  using ObjectReasonEvent::ObjectReasonEvent;
};
class ObjectNotDisinfectedEvent
    : public detail::ObjectReasonEvent<ObjectNotDisinfectedEvent, ObjectProcessingEvent, 8202, 1> {
 public:
  using ObjectReasonEvent::ObjectReasonEvent;
};
// The reason is expected to come from GetObjectNotQuarantinedReason when the store refused the
// object, not from the backup variant, whose result can differ for the same store code.
class ObjectNotQuarantinedEvent
    : public detail::ObjectReasonEvent<ObjectNotQuarantinedEvent, ObjectProcessingEvent, 8204, 2> {
 public:
  using ObjectReasonEvent::ObjectReasonEvent;
};
class ObjectNotBackedUpEvent
    : public detail::ObjectReasonEvent<ObjectNotBackedUpEvent, ObjectProcessingEvent, 8206, 2> {
 public:
  using ObjectReasonEvent::ObjectReasonEvent;
};
// The one member of the reason family built on the simple base, like its successful counterpart
// 8216. The family's fallback still applies, so a visitor of ObjectProcessingEvent receives both
// outcomes of the check.
class ModuleIntegrityCheckFailedEvent
    : public detail::ObjectReasonEvent<ModuleIntegrityCheckFailedEvent, ObjectProcessingEventSimpleBase, 8217, 1> {
 public:
  using ObjectReasonEvent::ObjectReasonEvent;
};

class ObjectQuarantinedEvent : public detail::ObjectStoredEvent<ObjectQuarantinedEvent, 8203> {
 public:
  using ObjectStoredEvent::ObjectStoredEvent;
};
class ObjectBackedUpEvent : public detail::ObjectStoredEvent<ObjectBackedUpEvent, 8205> {
 public:
  using ObjectStoredEvent::ObjectStoredEvent;
};
// Carries the identifier the object had in the store, in the same form as ObjectQuarantinedEvent,
// so the two events can be matched by storedObjectId.
class ObjectDeletedFromQuarantineEvent : public detail::ObjectStoredEvent<ObjectDeletedFromQuarantineEvent, 8223> {
 public:
  using ObjectStoredEvent::ObjectStoredEvent;
};

// Severity 1 for danger level 1, 2 for levels 2 and 3, else 3.
class ThreatDetectedEvent : public EventClass<ThreatDetectedEvent, ObjectProcessingEvent, ThreatDetectedEventData, 8194,
                                              3, ObjectProcessingEvent>,
                            public ThreatFields {
 public:
  ThreatDetectedEvent() = default;
  // The three numbers are taken in member order: type, danger level, certainty. The danger level
  // also decides the severity, so a swapped pair would both store wrong data and report the wrong
  // severity.
  ThreatDetectedEvent(const platform::Uuid& runtimeTaskId, std::int32_t objectType, std::wstring objectName,
                      std::wstring threatName, std::int32_t threatType, std::int32_t dangerLevel,
                      std::int32_t certainty)
      : EventClass(runtimeTaskId, objectType, std::move(objectName)),
        ThreatFields{std::move(threatName), threatType, dangerLevel, certainty} {}

  // Levels outside 1 to 3, including the default 0, fall through to 3. An event built without a
  // danger level therefore reports 3, and level 2 reports 2.
  std::int32_t GetSeverity() const override {
    if (dangerLevel == 1) return 1;
    if (dangerLevel == 2 || dangerLevel == 3) return 2;
    return 3;
  }
};

// Gives the packed-object events a common type to visit, so one handler can serve every identifier
// of PackedObjectDetectedEventImpl.
class PackedObjectDetectedEventBase : public ObjectProcessingEvent, public PackedObjectFields {
 public:
  PackedObjectDetectedEventBase() = default;
  PackedObjectDetectedEventBase(const platform::Uuid& runtimeTaskId, std::int32_t objectType, std::wstring objectName,
                                std::wstring packerName)
      : ObjectProcessingEvent(runtimeTaskId, objectType, std::move(objectName)),
        PackedObjectFields{std::move(packerName)} {}

  bool Accept(EventVisitorBase& visitor) override {
    // The second argument names the next wider type. A visitor without an instance for this class
    // is offered the event as an ObjectProcessingEvent, whose own dispatch ends the chain.
    return detail::DispatchEvent<PackedObjectDetectedEventBase, ObjectProcessingEvent>(*this, visitor);
  }

  TARSK_EVENT_RECORD_ACCESS(ObjectProcessingEvent, PackedObjectDetectedEventData)
};

// Its fallback is the packed base, not ObjectProcessingEvent, so lookup goes from the exact
// identifier to the packed base and then to the general object event. Naming ObjectProcessingEvent
// here would bypass handlers written for the packed base.
template <std::int32_t Id>
class PackedObjectDetectedEventImpl
    : public EventClass<PackedObjectDetectedEventImpl<Id>, PackedObjectDetectedEventBase,
                        PackedObjectDetectedEventData, Id, 3, PackedObjectDetectedEventBase> {
  using Impl = EventClass<PackedObjectDetectedEventImpl<Id>, PackedObjectDetectedEventBase,
                          PackedObjectDetectedEventData, Id, 3, PackedObjectDetectedEventBase>;

 public:
  using Impl::Impl;
};

// Only ever rebuilt from serialized data. Its own visitor instance is never
// called: the concrete classes fall back to ObjectProcessingEvent.
class ObjectBatchExecutionEvent : public ObjectProcessingEvent, public ObjectBatchFields {
  // Ties this level to the record that holds the command line and account, whose parent matches
  // the base class. Both concrete batch events rely on it for those two fields.
  TARSK_EVENT_RECORD_ACCESS(ObjectProcessingEvent, ObjectBatchExecutionEventData)
};

// Its record adds only an empty level, so all its data comes from the batch and object levels
// above.
class ObjectBatchExecutedEvent : public EventClass<ObjectBatchExecutedEvent, ObjectBatchExecutionEvent,
                                                   ObjectBatchExecutedEventData, 8207, 3, ObjectProcessingEvent> {};

// Takes the reason fields directly instead of deriving from the reason family, because its base
// must be ObjectBatchExecutionEvent to keep the command line and account. Code that handles the
// family's template types will not match it.
class ObjectBatchNotExecutedEvent
    : public EventClass<ObjectBatchNotExecutedEvent, ObjectBatchExecutionEvent, ObjectBatchNotExecutedEventData, 8208,
                        3, ObjectProcessingEvent>,
      public ObjectReasonFields {};

}  // namespace Tarsk::Events
