// The table of every event type identifier and the class it denotes.
#include <algorithm>
#include <array>

#include "quenta/serialization/stldtree.h"
#include "tarsk/events/events.h"

namespace qs = Quenta::Serialization;

namespace Tarsk::Events {

namespace {

// Carries the event classes as template arguments only, so that MakeTable can deduce them as a
// pack; no event is constructed for it.
template <typename... Events>
struct EventList {};

using AllEvents = EventList<
    ProductStateEvent, AppSettingsChangedEvent, AppSettingsNotChangedEvent, ApplicationStartedEvent,
    ApplicationShutDownEvent, FullScanWasntPerformedForALongTimeEvent, FullScanWasPerformedSuccessfullyEvent,
    RealTimeProtectionLevelChangedEvent, AppConfigurationMissedOrCorruptedEvent, BasesAreOutOfDateEvent<4110, 1>,
    BasesAreOutOfDateEvent<4111, 2>, AVBasesAttachedEvent, InternalErrorEvent, ApplicationIntegrityCheckOKEvent,
    ApplicationIntegrityCheckFailedEvent, AuditReportClearedEvent, TaskReportDeletedEvent,
    BasesAreOutOfDateEvent<4120, 1>, BasesAreOutOfDateEvent<4121, 2>, TaskStorageOperationEvent,
    TaskStorageOperationFailedEvent, BackupErrorEvent, QuarantineErrorEvent, QbackupObjectEventImpl<4129>,
    QuarantineObjectNotAddedEvent, QbackupObjectEventImpl<4131>, QuarantineObjectNotRestoredEvent,
    QbackupObjectEventImpl<4133>, QuarantineObjectNotDeletedEvent, QbackupEventImpl<4135, 1>, QbackupEventImpl<4136, 2>,
    QbackupEventImpl<4137, 3>, QuarantineStorageNotClearedEvent, QbackupObjectEventImpl<4139>,
    BackupObjectNotRestoredEvent, QbackupObjectEventImpl<4141>, BackupObjectNotDeletedEvent, QbackupEventImpl<4143, 1>,
    QbackupEventImpl<4144, 2>, QbackupEventImpl<4145, 3>, BackupStorageNotClearedEvent, HostBlockedEvent,
    HostNotBlockedEvent, HostUnblockedEvent, BatchExecutedOnHostBlockedEvent, BatchNotExecutedOnHostBlockedEvent,
    BlockedHostInfoResolvedEvent, CVPolicyActivatedEvent, CVPolicyNotActivatedEvent, CVPolicyDeactivatedEvent,
    CVPolicyNotDeactivatedEvent, RemoteLogonEvent, RemoteLogonFailedEvent, RemoteLogonFailuresEvent, NotificationErrorEvent,
    JournalsFolderChangedEvent, JournalsFolderChangeFailedEvent, ScanCriticalAreasWasntPerformedForALongTimeEvent,
    ScanCriticalAreasWasPerformedSuccessfullyEvent, AppAlertStateChangedEvent,
    // Task events.
    TaskStateEvent, ThreatDetectedEvent, ObjectProcessedEvent, ObjectNotProcessedEvent, ObjectProcessingErrorEvent,
    ObjectProcessingEventSimpleImpl<8199, 3>, ObjectNotDeletedEvent, ObjectProcessingEventSimpleImpl<8201, 3>,
    ObjectNotDisinfectedEvent, ObjectQuarantinedEvent, ObjectNotQuarantinedEvent, ObjectBackedUpEvent,
    ObjectNotBackedUpEvent, ObjectBatchExecutedEvent, ObjectBatchNotExecutedEvent, PackedObjectDetectedEventImpl<8209>,
    TaskInternalErrorEvent, PackedObjectDetectedEventImpl<8211>, ObjectProcessingEventSimpleImpl<8213, 3>,
    ScriptBlockedEventImpl<8214, 3>, ModuleIntegrityCheckOKEvent, ModuleIntegrityCheckFailedEvent,
    InfectedAccessDetectedEvent, ScriptBlockedEventImpl<8219, 2>, ObjectProcessingEventSimpleImpl<8220, 3>,
    ObjectProcessingEventSimpleImpl<8221, 3>, ObjectProcessingEventSimpleImpl<8222, 3>,
    ObjectDeletedFromQuarantineEvent, SourceSelectedEvent, NotConnectedToSourceEvent, NothingToUpdateEvent,
    PatchAvailableEvent<8227>, ModuleDownloadedEvent, ModuleNotDownloadedEvent, ModulesAppliedEvent,
    PatchesFailEvent<8231, PatchesNotAppliedEventData>, AVBasesIntegrityCheckOKEvent, AVBasesIntegrityCheckFailedEvent,
    ModuleRetranslatedEvent, ModuleNotRetranslatedEvent, UpdateErrorEvent, AVBasesRollbackErrorEvent,
    AVBasesRollbackCompletedEvent, AVBasesCorruptedEvent, PatchAvailableEvent<8240>,
    OSRebootRequiredToCompleteUpdateEvent, PatchSuccessEvent<8242>, PatchAvailableEvent<8243>, PatchSuccessEvent<8244>,
    PatchesFailEvent<8245, PatchesNotRecalledEventData>, TaskImpersonationErrorEvent>;

using Creator = EventPtr (*)();

// One row of the lookup table: an identifier and the function that makes a default-constructed
// event of its class.
struct Entry {
  std::int32_t type;
  Creator create;
};

// Each instantiation is a plain function whose address fits Creator, so the table can be built at
// compile time. It requires a default constructor of every listed class.
template <typename E>
EventPtr Create() {
  return std::make_shared<E>();
}

// Expands the pack into one entry per class, in list order. The identifier comes from the class's
// own kType, so an entry cannot pair a class with another class's number.
template <typename... Events>
constexpr auto MakeTable(EventList<Events...>) {
  return std::array<Entry, sizeof...(Events)>{Entry{Events::kType, &Create<Events>}...};
}

constexpr auto kTable = MakeTable(AllEvents{});

// Compares each entry with its predecessor. Using >= rejects equal neighbours as well as
// descending ones, so 4110 followed by 4110 fails just as 4111 followed by 4110 does.
constexpr bool StrictlyAscending() {
  for (std::size_t i = 1; i < kTable.size(); ++i) {
    if (kTable[i - 1].type >= kTable[i].type) return false;
  }
  return true;
}
// FindEntry searches by halving, which finds the right entry only in a sorted table. A class put
// in the wrong place in AllEvents therefore stops the build instead of becoming unreachable.
static_assert(StrictlyAscending(), "the event table must be in ascending, unique type order");
// Adding or removing an event class means changing this number too, which catches an entry lost by
// accident.
static_assert(kTable.size() == 111, "every type identifier of the system has one entry");

// The search gives the first entry whose type is not below the one asked for, so the result still
// has to be compared. For 4100 it stops at the entry of 4101, the types differ, and the answer is
// nullptr; a number above the last entry ends at end().
const Entry* FindEntry(std::int32_t type) {
  const auto it = std::lower_bound(kTable.begin(), kTable.end(), type,
                                   [](const Entry& entry, std::int32_t t) { return entry.type < t; });
  return it == kTable.end() || it->type != type ? nullptr : &*it;
}

}  // namespace

bool IsEventType(std::int32_t type) { return FindEntry(type) != nullptr; }

// Two kinds of failure stay apart: an unknown type returns nullptr before the container is
// touched, while a bad form of a known type leaves through the exception of Deserialize.
EventPtr CreateEvent(std::int32_t type, const qs::IContainer& container) {
  const Entry* entry = FindEntry(type);
  if (!entry) return nullptr;
  EventPtr event = entry->create();
  event->Deserialize(container);
  return event;
}

EventPtr CreateEvent(std::int32_t type, const std::uint8_t* bytes, std::size_t size) {
  // Checked before the bytes are parsed, so an unknown type gives nullptr even when the bytes are
  // no valid container. The container made on the next line is a temporary that lives until the
  // inner call returns.
  if (!FindEntry(type)) return nullptr;
  return CreateEvent(type, *qs::StlDTree::CreateContainer(bytes, size));
}

// Returns the serialized form alone. Whoever reads it back has to pass the event's type to
// CreateEvent separately, so the type must be kept beside the bytes.
std::vector<std::uint8_t> GetEventBinary(const Event& event) {
  auto container = qs::StlDTree::CreateContainer();
  event.Serialize(*container);
  return qs::StlDTree::ToBinary(*container);
}

}  // namespace Tarsk::Events
