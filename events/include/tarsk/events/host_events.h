// Host blocking, remote-administration policy, notification error and
// journals-folder events of the main service.
#pragma once

#include <cstdint>
#include <string>

#include "tarsk/events/event_record.h"

namespace Tarsk::Events {

// ---- Fields and data records -------------------------------------------------

// The blocked host itself is the event's hostName.
struct HostBlockedFields {
  // Stays 0 until the code that raises the event fills it in, since the event class declares no
  // constructor that takes it. The record and the event both inherit this structure, so a member
  // added here lands in both, but the record's key list must name it too.
  std::int64_t blockedUntil = 0;
  bool operator==(const HostBlockedFields&) const = default;
};
// The number after each member is its key in the written data. Giving a member another number
// changes the layout, so data written under the old number no longer matches.
TARSK_EVENT_RECORD(HostBlockedEventData, BLEventData, HostBlockedFields, 1, 0,
                   Field<&HostBlockedFields::blockedUntil, 2>);

// Kept apart from the reason of a refused batch command, which has its own structure and another
// key: 2 here, 3 there.
struct HostReasonFields {
  std::int32_t reason = 0;
  bool operator==(const HostReasonFields&) const = default;
};
TARSK_EVENT_RECORD(HostNotBlockedEventData, BLEventData, HostReasonFields, 1, 0, Field<&HostReasonFields::reason, 2>);

// Only the command is carried; the event that uses this reports an executed batch, so there is no
// reason code beside it.
struct BatchCommandFields {
  std::wstring batchCommand;
  bool operator==(const BatchCommandFields&) const = default;
};
TARSK_EVENT_RECORD(BatchExecutedOnHostBlockedEventData, BLEventData, BatchCommandFields, 1, 0,
                   Field<&BatchCommandFields::batchCommand, 2>);

struct BatchNotExecutedFields {
  // Positional initialisation follows this member order, while the written order follows the
  // record's key list. Reordering the members therefore leaves the stored form alone but changes
  // what a braced list would assign.
  std::int32_t reason = 0;
  std::wstring batchCommand;
  bool operator==(const BatchNotExecutedFields&) const = default;
};
// Holds reason first but writes the command first.
TARSK_EVENT_RECORD(BatchNotExecutedOnHostBlockedEventData, BLEventData, BatchNotExecutedFields, 1, 0,
                   Field<&BatchNotExecutedFields::batchCommand, 2>, Field<&BatchNotExecutedFields::reason, 3>);

// These are the outcome of the lookup and stand beside the hostName of the event itself, so
// filling them does not replace the blocked host's name.
struct ResolvedHostFields {
  std::wstring resolvedHostName;
  std::wstring resolvedHostAddress;
  bool operator==(const ResolvedHostFields&) const = default;
};
TARSK_EVENT_RECORD(BlockedHostInfoResolvedEventData, BLEventData, ResolvedHostFields, 1, 0,
                   Field<&ResolvedHostFields::resolvedHostName, 2>, Field<&ResolvedHostFields::resolvedHostAddress, 3>);

// A level of its own because all four policy events need the type, and both the success and the
// failure records build on it.
struct CVPolicyFields {
  std::int32_t policyType = 0;
  bool operator==(const CVPolicyFields&) const = default;
};
TARSK_EVENT_RECORD(CVPolicyEventBaseData, BLEventData, CVPolicyFields, 1, 0, Field<&CVPolicyFields::policyType, 2>);
// Adds a level without any field, so the success events differ in layout from a bare
// CVPolicyEventBaseData. Pointing them straight at the base record would drop that level and
// change what is written.
TARSK_EVENT_RECORD(CVPolicyEventData, CVPolicyEventBaseData, detail::NoFields<CVPolicyEventData>, 1, 0);

struct CVPolicyFailureFields {
  std::int32_t reason = 0;  // 0 when none is known
  bool operator==(const CVPolicyFailureFields&) const = default;
};
// The parent is the base record and not CVPolicyEventData, so failure data has no empty success
// level between policyType and reason.
TARSK_EVENT_RECORD(CVPolicyFailureEventData, CVPolicyEventBaseData, CVPolicyFailureFields, 1, 0,
                   Field<&CVPolicyFailureFields::reason, 2>);

struct NotificationErrorFields {
  std::int32_t eventType = 0;  // type identifier of the event whose notification failed
  bool operator==(const NotificationErrorFields&) const = default;
};
// Holds only the type of the event that could not be announced. If the notification for a
// HostBlockedEvent fails, for instance, eventType is 4160, the identifier that class passes to
// EventClass.
TARSK_EVENT_RECORD(NotificationErrorEventData, BLEventData, NotificationErrorFields, 1, 0,
                   Field<&NotificationErrorFields::eventType, 2>);

struct JournalsFolderFields {
  std::wstring folder;
  bool operator==(const JournalsFolderFields&) const = default;
};
// Serves twice: as the parent of the failure record and, unchanged, as the complete record of the
// success event. A field added here therefore reaches both events.
TARSK_EVENT_RECORD(JournalsFolderChangeBaseEventData, BLEventData, JournalsFolderFields, 1, 0,
                   Field<&JournalsFolderFields::folder, 2>);

struct JournalsFolderFailureFields {
  std::int32_t reason = 0;  // 2 or 3, as the journals manager sets it
  std::wstring alternateFolder;
  bool operator==(const JournalsFolderFailureFields&) const = default;
};
// Both reason here and folder in the parent use key 2. Keys need to be unique only within one
// level, because each level numbers its own fields.
TARSK_EVENT_RECORD(JournalsFolderChangeFailedEventData, JournalsFolderChangeBaseEventData,
                   JournalsFolderFailureFields, 1, 0, Field<&JournalsFolderFailureFields::reason, 2>,
                   Field<&JournalsFolderFailureFields::alternateFolder, 3>);

// ---- Classes -----------------------------------------------------------------
// The host-blocking events and NotificationErrorEvent are filled after
// construction (the notifier sets eventType and attaches the context).

class HostBlockedEvent : public EventClass<HostBlockedEvent, BLEvent, HostBlockedEventData, 4160, 2>,
                         public HostBlockedFields {};

// The last two arguments are the type identifier and the severity, here 4161 and 2. The identifier
// is what other records use to refer to the event, as eventType does, so it must stay unique and
// stable.
class HostNotBlockedEvent : public EventClass<HostNotBlockedEvent, BLEvent, HostNotBlockedEventData, 4161, 2>,
                            public HostReasonFields {};

// Needs no fields structure, so it names BLEventData directly as its record; the host comes from
// the base event.
class HostUnblockedEvent : public EventClass<HostUnblockedEvent, BLEvent, BLEventData, 4162> {};

class BatchExecutedOnHostBlockedEvent
    : public EventClass<BatchExecutedOnHostBlockedEvent, BLEvent, BatchExecutedOnHostBlockedEventData, 4163>,
      public BatchCommandFields {};

class BatchNotExecutedOnHostBlockedEvent
    : public EventClass<BatchNotExecutedOnHostBlockedEvent, BLEvent, BatchNotExecutedOnHostBlockedEventData, 4164, 1>,
      public BatchNotExecutedFields {};

class BlockedHostInfoResolvedEvent
    : public EventClass<BlockedHostInfoResolvedEvent, BLEvent, BlockedHostInfoResolvedEventData, 4165>,
      public ResolvedHostFields {};

// Has no type identifier. The four concrete policy events reach it through EventClass, which is
// given this class as its base and adds the identifier, so policyType is stored in one place for
// all of them.
class CVPolicyEventBase : public BLEvent, public CVPolicyFields {
 public:
  CVPolicyEventBase() = default;
  // The user name goes to BLEvent and only the policy type is kept at this level.
  CVPolicyEventBase(std::int32_t policyType, std::wstring userName)
      : BLEvent(std::move(userName)), CVPolicyFields{policyType} {}

  // Names the base class and this level's record. The two must describe the same step:
  // CVPolicyEventBaseData has BLEventData as its parent, just as this class has BLEvent as its
  // base.
  TARSK_EVENT_RECORD_ACCESS(BLEvent, CVPolicyEventBaseData)
};

template <typename Self, std::int32_t Id>
class CVPolicyEventImpl : public EventClass<Self, CVPolicyEventBase, CVPolicyEventData, Id> {
  using Impl = EventClass<Self, CVPolicyEventBase, CVPolicyEventData, Id>;

 public:
  CVPolicyEventImpl() = default;
  // Passes both values on unchanged; EventClass hands them to the constructor of
  // CVPolicyEventBase.
  CVPolicyEventImpl(std::int32_t policyType, std::wstring userName) : Impl(policyType, std::move(userName)) {}
};

// Differs from the success template in its record, in a fixed severity of 1 and in the reason,
// which sits beside the EventClass base and not inside CVPolicyEventBase.
template <typename Self, std::int32_t Id>
class CVPolicyFailureEventImpl : public EventClass<Self, CVPolicyEventBase, CVPolicyFailureEventData, Id, 1>,
                                 public CVPolicyFailureFields {
  using Impl = EventClass<Self, CVPolicyEventBase, CVPolicyFailureEventData, Id, 1>;

 public:
  CVPolicyFailureEventImpl() = default;
  // The reason comes last here, after the two arguments shared with the success events; 0 stands
  // for an unknown one.
  CVPolicyFailureEventImpl(std::int32_t policyType, std::wstring userName, std::int32_t reason)
      : Impl(policyType, std::move(userName)), CVPolicyFailureFields{reason} {}
};

class CVPolicyActivatedEvent : public CVPolicyEventImpl<CVPolicyActivatedEvent, 4176> {
 public:
  using CVPolicyEventImpl::CVPolicyEventImpl;
};
class CVPolicyNotActivatedEvent : public CVPolicyFailureEventImpl<CVPolicyNotActivatedEvent, 4177> {
 public:
  using CVPolicyFailureEventImpl::CVPolicyFailureEventImpl;
};
class CVPolicyDeactivatedEvent : public CVPolicyEventImpl<CVPolicyDeactivatedEvent, 4178> {
 public:
  using CVPolicyEventImpl::CVPolicyEventImpl;
};
class CVPolicyNotDeactivatedEvent : public CVPolicyFailureEventImpl<CVPolicyNotDeactivatedEvent, 4179> {
 public:
  using CVPolicyFailureEventImpl::CVPolicyFailureEventImpl;
};

// The delivery failure itself travels in the context.
class NotificationErrorEvent : public EventClass<NotificationErrorEvent, BLEvent, NotificationErrorEventData, 4208, 2>,
                               public NotificationErrorFields {};

class JournalsFolderChangeBaseEvent : public BLEvent, public JournalsFolderFields {
 public:
  JournalsFolderChangeBaseEvent() = default;
  // BLEvent is left to its default constructor, so unlike the policy events no user name is
  // supplied here.
  explicit JournalsFolderChangeBaseEvent(std::wstring folder) : JournalsFolderFields{std::move(folder)} {}

  TARSK_EVENT_RECORD_ACCESS(BLEvent, JournalsFolderChangeBaseEventData)
};

// Writes the base's node: no node of its own.
class JournalsFolderChangedEvent : public EventClass<JournalsFolderChangedEvent, JournalsFolderChangeBaseEvent,
                                                     JournalsFolderChangeBaseEventData, 4864> {
 public:
  JournalsFolderChangedEvent() = default;
  explicit JournalsFolderChangedEvent(std::wstring folder) : EventClass(std::move(folder)) {}
};

class JournalsFolderChangeFailedEvent
    : public EventClass<JournalsFolderChangeFailedEvent, JournalsFolderChangeBaseEvent,
                        JournalsFolderChangeFailedEventData, 4865, 1>,
      public JournalsFolderFailureFields {
 public:
  JournalsFolderChangeFailedEvent() = default;
  // Both texts are moved, each into one level only: folder into the shared base and
  // alternateFolder into the failure fields. The braces fill members by position, so reason must
  // stay the first member of JournalsFolderFailureFields.
  JournalsFolderChangeFailedEvent(std::wstring folder, std::int32_t reason, std::wstring alternateFolder)
      : EventClass(std::move(folder)), JournalsFolderFailureFields{reason, std::move(alternateFolder)} {}
};

}  // namespace Tarsk::Events
