// Events of the quarantine and backup stores: one per operation on a stored
// object (added, restored, deleted, or not), per clearing, per size check and
// per storage error. Each event exists once for the quarantine and once for
// the backup with its own type identifier.
#pragma once

#include <cstdint>
#include <string>

#include "tarsk/events/event_record.h"

namespace Tarsk::Events {

// Storage error codes (taken as signed 16-bit numbers) to the reason codes
// the failure events carry; every code not listed gives 0.
std::int32_t GetQbObjectReason(std::int32_t storageErrorCode);
std::int32_t GetQbStorageReason(std::int32_t storageErrorCode);
std::int32_t GetQbErrorReason(std::int32_t storageErrorCode);

// ---- Fields and data records -------------------------------------------------

struct QbackupObjectFields {
  // For an addition the name given to the store; otherwise the stored path
  // joined with the name.
  std::wstring object;
  // The store's identifier of the object; -1 in restore and failure events.
  std::int64_t objectId = -1;
  bool operator==(const QbackupObjectFields&) const = default;
};
// Key 2 is always written empty and read and dropped.
TARSK_EVENT_RECORD(QbackupObjectEventData, BLEventData, QbackupObjectFields, 1, 0, Placeholder<std::wstring, 2>,
                   Field<&QbackupObjectFields::object, 3>, Field<&QbackupObjectFields::objectId, 4>);

struct QbackupReasonFields {
  std::int32_t reason = 0;
  bool operator==(const QbackupReasonFields&) const = default;
};
// The object failure events: no key 2, the reason at key 3.
TARSK_EVENT_RECORD(QbackupObjectFailureEventData, QbackupObjectEventData, QbackupReasonFields, 1, 0,
                   Field<&QbackupReasonFields::reason, 3>);
// Storage errors and failed clearing.
TARSK_EVENT_RECORD(QbackupReasonEventData, BLEventData, QbackupReasonFields, 1, 0,
                   Field<&QbackupReasonFields::reason, 2>);

// ---- Classes -----------------------------------------------------------------

// Base of the family; the requesting user is the event's userName.
class QbackupEvent : public BLEvent {
 public:
  QbackupEvent() = default;
  explicit QbackupEvent(std::wstring userName) : BLEvent(std::move(userName)) {}
  bool Accept(EventVisitorBase& visitor) override {
    return detail::DispatchEvent<QbackupEvent, void>(*this, visitor);
  }
};

class QbackupObjectEvent : public QbackupEvent, public QbackupObjectFields {
 public:
  QbackupObjectEvent() = default;
  QbackupObjectEvent(std::wstring userName, std::wstring object, std::int64_t objectId)
      : QbackupEvent(std::move(userName)), QbackupObjectFields{std::move(object), objectId} {}

  TARSK_EVENT_RECORD_ACCESS(QbackupEvent, QbackupObjectEventData)
  bool Accept(EventVisitorBase& visitor) override {
    return detail::DispatchEvent<QbackupObjectEvent, QbackupEvent>(*this, visitor);
  }
};

// Size over limit (severity 1) or warning threshold (2), store cleared (3),
// and the bases of the storage error events.
template <std::int32_t Id, std::int32_t Severity>
class QbackupEventImpl : public EventClass<QbackupEventImpl<Id, Severity>, QbackupEvent, BLEventData, Id, Severity> {
  using Impl = EventClass<QbackupEventImpl<Id, Severity>, QbackupEvent, BLEventData, Id, Severity>;

 public:
  QbackupEventImpl() = default;
  explicit QbackupEventImpl(std::wstring userName) : Impl(std::move(userName)) {}
};

// Object added (4129, 4133 deleted, 4141 deleted) with the store's id, or
// restored (4131, 4139) with id -1.
template <std::int32_t Id>
class QbackupObjectEventImpl : public EventClass<QbackupObjectEventImpl<Id>, QbackupObjectEvent,
                                                 QbackupObjectEventData, Id, 3, QbackupObjectEvent> {
  using Impl = EventClass<QbackupObjectEventImpl<Id>, QbackupObjectEvent, QbackupObjectEventData, Id, 3,
                          QbackupObjectEvent>;

 public:
  QbackupObjectEventImpl() = default;
  QbackupObjectEventImpl(std::wstring userName, std::wstring object, std::int64_t objectId = -1)
      : Impl(std::move(userName), std::move(object), objectId) {}
};

namespace detail {

// An operation on a stored object failed; `reason` is GetQbObjectReason of
// the storage's error code (or of -1 when it was not a storage error).
template <typename Self, std::int32_t Id>
class QbackupObjectFailureEvent
    : public EventClass<Self, QbackupObjectEvent, QbackupObjectFailureEventData, Id, 2, QbackupObjectEvent>,
      public QbackupReasonFields {
  using Impl = EventClass<Self, QbackupObjectEvent, QbackupObjectFailureEventData, Id, 2, QbackupObjectEvent>;

 public:
  QbackupObjectFailureEvent() = default;
  QbackupObjectFailureEvent(std::wstring userName, std::wstring object, std::int32_t reason)
      : Impl(std::move(userName), std::move(object), -1), QbackupReasonFields{reason} {}
};

// Clearing a store failed; `reason` is GetQbStorageReason of the error code.
template <typename Self, std::int32_t Id>
class QbackupStorageNotClearedEvent
    : public EventClass<Self, QbackupEvent, QbackupReasonEventData, Id, 2, QbackupEvent>,
      public QbackupReasonFields {
  using Impl = EventClass<Self, QbackupEvent, QbackupReasonEventData, Id, 2, QbackupEvent>;

 public:
  QbackupStorageNotClearedEvent() = default;
  QbackupStorageNotClearedEvent(std::wstring userName, std::int32_t storageErrorCode)
      : Impl(std::move(userName)), QbackupReasonFields{GetQbStorageReason(storageErrorCode)} {}
};

// A store failed; `reason` is GetQbErrorReason of the error code.
template <typename Self, std::int32_t Id>
class QbackupErrorEvent : public EventClass<Self, QbackupEventImpl<Id, 1>, QbackupReasonEventData, Id, 1,
                                            QbackupEventImpl<Id, 1>>,
                          public QbackupReasonFields {
 public:
  QbackupErrorEvent() = default;
  explicit QbackupErrorEvent(std::int32_t storageErrorCode)
      : QbackupReasonFields{GetQbErrorReason(storageErrorCode)} {}
};

}  // namespace detail

class BackupErrorEvent : public detail::QbackupErrorEvent<BackupErrorEvent, 4127> {
 public:
  using QbackupErrorEvent::QbackupErrorEvent;
};
class QuarantineErrorEvent : public detail::QbackupErrorEvent<QuarantineErrorEvent, 4128> {
 public:
  using QbackupErrorEvent::QbackupErrorEvent;
};

class QuarantineObjectNotAddedEvent : public detail::QbackupObjectFailureEvent<QuarantineObjectNotAddedEvent, 4130> {
 public:
  using QbackupObjectFailureEvent::QbackupObjectFailureEvent;
};
class QuarantineObjectNotRestoredEvent
    : public detail::QbackupObjectFailureEvent<QuarantineObjectNotRestoredEvent, 4132> {
 public:
  using QbackupObjectFailureEvent::QbackupObjectFailureEvent;
};
class QuarantineObjectNotDeletedEvent
    : public detail::QbackupObjectFailureEvent<QuarantineObjectNotDeletedEvent, 4134> {
 public:
  using QbackupObjectFailureEvent::QbackupObjectFailureEvent;
};
class BackupObjectNotRestoredEvent : public detail::QbackupObjectFailureEvent<BackupObjectNotRestoredEvent, 4140> {
 public:
  using QbackupObjectFailureEvent::QbackupObjectFailureEvent;
};
class BackupObjectNotDeletedEvent : public detail::QbackupObjectFailureEvent<BackupObjectNotDeletedEvent, 4142> {
 public:
  using QbackupObjectFailureEvent::QbackupObjectFailureEvent;
};

class QuarantineStorageNotClearedEvent
    : public detail::QbackupStorageNotClearedEvent<QuarantineStorageNotClearedEvent, 4138> {
 public:
  using QbackupStorageNotClearedEvent::QbackupStorageNotClearedEvent;
};
class BackupStorageNotClearedEvent
    : public detail::QbackupStorageNotClearedEvent<BackupStorageNotClearedEvent, 4146> {
 public:
  using QbackupStorageNotClearedEvent::QbackupStorageNotClearedEvent;
};

}  // namespace Tarsk::Events
