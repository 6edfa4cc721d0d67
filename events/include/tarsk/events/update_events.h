// Progress and results of the update, rollback and bases-check tasks, and the
// patch events of the module update. All derive directly from TaskEvent and
// are visited only through their own instance.
#pragma once

#include <cstdint>
#include <string>

#include "tarsk/events/task_events.h"

namespace Tarsk::Events {

// ---- Fields and data records -------------------------------------------------

struct SourceSelectedFields {
  std::wstring source;
  std::int32_t hasSourceName = 0;  // 1 when raised with a source name
  bool operator==(const SourceSelectedFields&) const = default;
};
TARSK_EVENT_RECORD(SourceSelectedEventData, TaskEventData, SourceSelectedFields, 1, 0,
                   Field<&SourceSelectedFields::source, 2>, Field<&SourceSelectedFields::hasSourceName, 3>);

struct NotConnectedToSourceFields {
  std::wstring source;
  std::int32_t reason = 0;
  std::int32_t hasSourceName = 0;
  bool operator==(const NotConnectedToSourceFields&) const = default;
};
TARSK_EVENT_RECORD(NotConnectedToSourceEventData, TaskEventData, NotConnectedToSourceFields, 1, 0,
                   Field<&NotConnectedToSourceFields::source, 2>, Field<&NotConnectedToSourceFields::reason, 3>,
                   Field<&NotConnectedToSourceFields::hasSourceName, 4>);

struct PatchAvailableFields {
  std::wstring patchName;
  std::wstring patchUrl;
  bool operator==(const PatchAvailableFields&) const = default;
};
TARSK_EVENT_RECORD(PatchAvailableEventData, TaskEventData, PatchAvailableFields, 1, 0,
                   Field<&PatchAvailableFields::patchName, 2>, Field<&PatchAvailableFields::patchUrl, 3>);

struct ModuleFields {
  std::wstring moduleName;
  bool operator==(const ModuleFields&) const = default;
};
TARSK_EVENT_RECORD(ModuleDownloadedEventData, TaskEventData, ModuleFields, 1, 0, Field<&ModuleFields::moduleName, 2>);
TARSK_EVENT_RECORD(ModuleRetranslatedEventData, TaskEventData, ModuleFields, 1, 0,
                   Field<&ModuleFields::moduleName, 2>);

struct ModuleFailureFields {
  std::wstring moduleName;
  std::int32_t reason = 0;
  bool operator==(const ModuleFailureFields&) const = default;
};
TARSK_EVENT_RECORD(ModuleNotDownloadedEventData, TaskEventData, ModuleFailureFields, 1, 0,
                   Field<&ModuleFailureFields::moduleName, 2>, Field<&ModuleFailureFields::reason, 3>);
TARSK_EVENT_RECORD(ModuleNotRetranslatedEventData, TaskEventData, ModuleFailureFields, 1, 0,
                   Field<&ModuleFailureFields::moduleName, 2>, Field<&ModuleFailureFields::reason, 3>);

struct ModulesAppliedFields {
  bool resultFlag = false;
  bool operator==(const ModulesAppliedFields&) const = default;
};
TARSK_EVENT_RECORD(ModulesAppliedEventData, TaskEventData, ModulesAppliedFields, 1, 0,
                   Field<&ModulesAppliedFields::resultFlag, 2>);

struct PatchesFailFields {
  std::uint32_t errorCode = 0;
  std::uint32_t reason = 0;
  std::wstring patchNames;  // separated by ";"
  bool operator==(const PatchesFailFields&) const = default;
};
// The same keys; only the applied form reads keys 3 and 4 conditionally.
TARSK_EVENT_RECORD(PatchesNotAppliedEventData, TaskEventData, PatchesFailFields, 1, 1,
                   Field<&PatchesFailFields::errorCode, 2>, Field<&PatchesFailFields::reason, 3, 1>,
                   Field<&PatchesFailFields::patchNames, 4, 1>);
TARSK_EVENT_RECORD(PatchesNotRecalledEventData, TaskEventData, PatchesFailFields, 1, 0,
                   Field<&PatchesFailFields::errorCode, 2>, Field<&PatchesFailFields::reason, 3>,
                   Field<&PatchesFailFields::patchNames, 4>);

struct UpdateReasonFields {
  std::int32_t reason = 0;
  bool operator==(const UpdateReasonFields&) const = default;
};
TARSK_EVENT_RECORD(AVBasesIntegrityCheckFailedEventData, TaskEventData, UpdateReasonFields, 1, 0,
                   Field<&UpdateReasonFields::reason, 2>);
// An update's failure: its reason; from version 1.1, what it is about when
// the reason alone does not name it (the update key's path, the index that
// did not verify); from version 1.2, whether it was the index that did not
// verify with the update key (the reason is that of a file that does not
// match), which names nothing and so stays in a copy without names.
struct UpdateErrorFields {
  std::int32_t reason = 0;
  std::wstring object;
  bool indexUnverified = false;
  bool operator==(const UpdateErrorFields&) const = default;
};
TARSK_EVENT_RECORD(UpdateErrorEventData, TaskEventData, UpdateErrorFields, 1, 2,
                   Field<&UpdateErrorFields::reason, 2>, Field<&UpdateErrorFields::object, 3, 1>,
                   Field<&UpdateErrorFields::indexUnverified, 4, 2>);
TARSK_EVENT_RECORD(AVBasesRollbackErrorEventData, TaskEventData, UpdateReasonFields, 1, 0,
                   Field<&UpdateReasonFields::reason, 2>);

struct PatchSuccessFields {
  std::wstring patchName;
  bool operator==(const PatchSuccessFields&) const = default;
};
TARSK_EVENT_RECORD(PatchSuccessEventData, TaskEventData, PatchSuccessFields, 1, 0,
                   Field<&PatchSuccessFields::patchName, 2>);

// ---- Classes -----------------------------------------------------------------

class SourceSelectedEvent : public EventClass<SourceSelectedEvent, TaskEvent, SourceSelectedEventData, 8224>,
                            public SourceSelectedFields {
 public:
  SourceSelectedEvent() = default;
  explicit SourceSelectedEvent(const platform::Uuid& runtimeTaskId) : EventClass(runtimeTaskId) {}
  SourceSelectedEvent(const platform::Uuid& runtimeTaskId, std::wstring source)
      : EventClass(runtimeTaskId), SourceSelectedFields{std::move(source), 1} {}
};

class NotConnectedToSourceEvent
    : public EventClass<NotConnectedToSourceEvent, TaskEvent, NotConnectedToSourceEventData, 8225, 2>,
      public NotConnectedToSourceFields {
 public:
  NotConnectedToSourceEvent() = default;
  NotConnectedToSourceEvent(const platform::Uuid& runtimeTaskId, std::int32_t reason)
      : EventClass(runtimeTaskId), NotConnectedToSourceFields{{}, reason, 0} {}
  NotConnectedToSourceEvent(const platform::Uuid& runtimeTaskId, std::wstring source, std::int32_t reason)
      : EventClass(runtimeTaskId), NotConnectedToSourceFields{std::move(source), reason, 1} {}
};

class NothingToUpdateEvent : public EventClass<NothingToUpdateEvent, TaskEvent, TaskEventData, 8226> {
 public:
  using EventClass::EventClass;
};

// 8227 an available maintenance package, 8240 a patch not installed, 8243 the
// recall of an installed patch (the last two when only checking).
template <std::int32_t Id>
class PatchAvailableEvent : public EventClass<PatchAvailableEvent<Id>, TaskEvent, PatchAvailableEventData, Id, 2>,
                            public PatchAvailableFields {
  using Impl = EventClass<PatchAvailableEvent<Id>, TaskEvent, PatchAvailableEventData, Id, 2>;

 public:
  PatchAvailableEvent() = default;
  PatchAvailableEvent(const platform::Uuid& runtimeTaskId, std::wstring patchName, std::wstring patchUrl)
      : Impl(runtimeTaskId), PatchAvailableFields{std::move(patchName), std::move(patchUrl)} {}
};

class ModuleDownloadedEvent : public EventClass<ModuleDownloadedEvent, TaskEvent, ModuleDownloadedEventData, 8228>,
                              public ModuleFields {
 public:
  ModuleDownloadedEvent() = default;
  ModuleDownloadedEvent(const platform::Uuid& runtimeTaskId, std::wstring moduleName)
      : EventClass(runtimeTaskId), ModuleFields{std::move(moduleName)} {}
};

class ModuleNotDownloadedEvent
    : public EventClass<ModuleNotDownloadedEvent, TaskEvent, ModuleNotDownloadedEventData, 8229, 2>,
      public ModuleFailureFields {
 public:
  ModuleNotDownloadedEvent() = default;
  ModuleNotDownloadedEvent(const platform::Uuid& runtimeTaskId, std::wstring moduleName, std::int32_t reason)
      : EventClass(runtimeTaskId), ModuleFailureFields{std::move(moduleName), reason} {}
};

// Severity 2 when resultFlag is set, else 3.
class ModulesAppliedEvent : public EventClass<ModulesAppliedEvent, TaskEvent, ModulesAppliedEventData, 8230>,
                            public ModulesAppliedFields {
 public:
  std::int32_t GetSeverity() const override { return resultFlag ? 2 : 3; }
};

// 8231 applying patches failed, 8245 recalling them failed.
template <std::int32_t Id, typename Data>
class PatchesFailEvent : public EventClass<PatchesFailEvent<Id, Data>, TaskEvent, Data, Id, 1>,
                         public PatchesFailFields {
  using Impl = EventClass<PatchesFailEvent<Id, Data>, TaskEvent, Data, Id, 1>;

 public:
  PatchesFailEvent() = default;
  PatchesFailEvent(const platform::Uuid& runtimeTaskId, std::uint32_t errorCode, std::uint32_t reason,
                   std::wstring patchNames)
      : Impl(runtimeTaskId), PatchesFailFields{errorCode, reason, std::move(patchNames)} {}
};

class AVBasesIntegrityCheckOKEvent : public EventClass<AVBasesIntegrityCheckOKEvent, TaskEvent, TaskEventData, 8232> {
};

class AVBasesIntegrityCheckFailedEvent
    : public EventClass<AVBasesIntegrityCheckFailedEvent, TaskEvent, AVBasesIntegrityCheckFailedEventData, 8233, 2>,
      public UpdateReasonFields {};

class ModuleRetranslatedEvent
    : public EventClass<ModuleRetranslatedEvent, TaskEvent, ModuleRetranslatedEventData, 8234>,
      public ModuleFields {
 public:
  ModuleRetranslatedEvent() = default;
  ModuleRetranslatedEvent(const platform::Uuid& runtimeTaskId, std::wstring moduleName)
      : EventClass(runtimeTaskId), ModuleFields{std::move(moduleName)} {}
};

class ModuleNotRetranslatedEvent
    : public EventClass<ModuleNotRetranslatedEvent, TaskEvent, ModuleNotRetranslatedEventData, 8235, 2>,
      public ModuleFailureFields {
 public:
  ModuleNotRetranslatedEvent() = default;
  ModuleNotRetranslatedEvent(const platform::Uuid& runtimeTaskId, std::wstring moduleName, std::int32_t reason)
      : EventClass(runtimeTaskId), ModuleFailureFields{std::move(moduleName), reason} {}
};

class UpdateErrorEvent : public EventClass<UpdateErrorEvent, TaskEvent, UpdateErrorEventData, 8236, 1>,
                         public UpdateErrorFields {
 public:
  // The reasons the worker's update task gives are 0 to 15, and
  // kUpdateKeyMissing, this product's own, for an update key that does not
  // exist (3 is a key or settings that cannot be used); the main service
  // adds these two, when the bases in use came from a dated update index and
  // a new index with changed files is not dated after it, so its bases are
  // not taken: it is dated the same or earlier (a source that serves an
  // earlier index), or it is undated.
  static constexpr std::int32_t kOlderThanBasesInUse = 18;
  static constexpr std::int32_t kUndatedIndex = 19;
  static constexpr std::int32_t kUpdateKeyMissing = 20;

  UpdateErrorEvent() = default;
  UpdateErrorEvent(const platform::Uuid& runtimeTaskId, std::int32_t reason, std::wstring object = {},
                   bool indexUnverified = false)
      : EventClass(runtimeTaskId), UpdateErrorFields{reason, std::move(object), indexUnverified} {}
};

class AVBasesRollbackErrorEvent
    : public EventClass<AVBasesRollbackErrorEvent, TaskEvent, AVBasesRollbackErrorEventData, 8237, 1>,
      public UpdateReasonFields {
 public:
  AVBasesRollbackErrorEvent() = default;
  AVBasesRollbackErrorEvent(const platform::Uuid& runtimeTaskId, std::int32_t reason)
      : EventClass(runtimeTaskId), UpdateReasonFields{reason} {}
};

class AVBasesRollbackCompletedEvent
    : public EventClass<AVBasesRollbackCompletedEvent, TaskEvent, TaskEventData, 8238> {
 public:
  using EventClass::EventClass;
};

class AVBasesCorruptedEvent : public EventClass<AVBasesCorruptedEvent, TaskEvent, TaskEventData, 8239, 1> {
 public:
  using EventClass::EventClass;
};

class OSRebootRequiredToCompleteUpdateEvent
    : public EventClass<OSRebootRequiredToCompleteUpdateEvent, TaskEvent, TaskEventData, 8241, 2> {
 public:
  using EventClass::EventClass;
};

// 8242 a patch was applied, 8244 a patch was recalled.
template <std::int32_t Id>
class PatchSuccessEvent : public EventClass<PatchSuccessEvent<Id>, TaskEvent, PatchSuccessEventData, Id>,
                          public PatchSuccessFields {
  using Impl = EventClass<PatchSuccessEvent<Id>, TaskEvent, PatchSuccessEventData, Id>;

 public:
  PatchSuccessEvent() = default;
  PatchSuccessEvent(const platform::Uuid& runtimeTaskId, std::wstring patchName)
      : Impl(runtimeTaskId), PatchSuccessFields{std::move(patchName)} {}
};

}  // namespace Tarsk::Events
