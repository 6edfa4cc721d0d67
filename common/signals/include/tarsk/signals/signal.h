// In-process signals between the main service's managers: the signal base,
// the handler bases and the signal types.
//
// A manager handles a signal type X by deriving from SignalHandler<X>; one
// that handles several types derives from several, and all of them share the
// one virtual SignalHandlerBase, which is what gets subscribed:
//
//   class QBStorage : public SignalHandler<AppSettingsChangedSignal> {
//     void Handle(const AppSettingsChangedSignal& signal) override;
//   };
//   commutator.Subscribe(storage);                                   // by its SignalHandlerBase
//   fire(std::make_shared<AppSettingsChangedSignal>(2));              // handled later, on the pool
//
// Signals are fired through the owner of the signal queue (the director) and
// travel as shared pointers until every handler has seen them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/types.h"

namespace Tarsk::BL {

// Virtual base of every handler.
class SignalHandlerBase {
 public:
  virtual ~SignalHandlerBase() = default;
};

template <class X>
class SignalHandler : public virtual SignalHandlerBase {
 public:
  virtual void Handle(const X& signal) = 0;
};

class Signal {
 public:
  virtual ~Signal() = default;
  // Calls Handle of `handler` with this signal when the handler handles this
  // signal's own type, and returns true; false when it does not.
  virtual bool Dispatch(SignalHandlerBase& handler) const = 0;
};

using SignalPtr = std::shared_ptr<const Signal>;

// Dispatch for a signal type X (derived from Base).
template <class X, class Base = Signal>
class SignalOf : public Base {
 public:
  using Base::Base;
  bool Dispatch(SignalHandlerBase& handler) const override {
    auto* typed = dynamic_cast<SignalHandler<X>*>(&handler);
    if (!typed) return false;
    typed->Handle(static_cast<const X&>(*this));
    return true;
  }
};

// A section of the application settings (1 to 9) changed.
struct AppSettingsChangedSignal : SignalOf<AppSettingsChangedSignal> {
  explicit AppSettingsChangedSignal(std::int32_t section) : section(section) {}
  std::int32_t section;
};

// A task was removed; its persistent identifier.
struct TaskRemovedSignal : SignalOf<TaskRemovedSignal> {
  explicit TaskRemovedSignal(const platform::Uuid& taskId) : taskId(taskId) {}
  platform::Uuid taskId;
};

// A part of a task's stored data changed.
struct TaskDataChangedSignal : SignalOf<TaskDataChangedSignal> {
  enum Kind : std::int32_t { kTaskInfo = 1, kTaskSettings = 2, kSchedule = 3 };
  TaskDataChangedSignal(const platform::Uuid& taskId, std::int32_t kind) : taskId(taskId), kind(kind) {}
  platform::Uuid taskId;
  std::int32_t kind;
};

// A policy changed the settings of every task of a type.
struct TaskGroupSettingsChangedSignal : SignalOf<TaskGroupSettingsChangedSignal> {
  explicit TaskGroupSettingsChangedSignal(std::int32_t taskType) : taskType(taskType) {}
  std::int32_t taskType;
};

// Other anti-virus bases are in use.
struct NewBasesAttachedSignal : SignalOf<NewBasesAttachedSignal> {
  enum Origin : std::int32_t { kAccepted = 0, kRolledBack = 1 };
  explicit NewBasesAttachedSignal(std::int32_t origin) : origin(origin) {}
  std::int32_t origin;
};

// Base of the worker-process signals: the worker's process id.
class WPSignalBase : public Signal {
 public:
  explicit WPSignalBase(std::int32_t pid) : pid(pid) {}
  std::int32_t pid;
};

// A worker ended unexpectedly or was terminated.
struct WPCrashedSignal : SignalOf<WPCrashedSignal, WPSignalBase> {
  explicit WPCrashedSignal(std::int32_t pid) : SignalOf(pid) {}
};

// A worker was released.
struct WPReleasedSignal : SignalOf<WPReleasedSignal, WPSignalBase> {
  explicit WPReleasedSignal(std::int32_t pid) : SignalOf(pid) {}
};

// The service stopped answering for the on-access workers' file filter (a
// worker took it over, or it was let go): the worker manager holds what was
// denied meanwhile until the on-access run takes it
// (WPManager::TakeEndedFilterStandIns).
struct FilterStandInEndedSignal : SignalOf<FilterStandInEndedSignal> {};

struct BlockedHostsListChangedSignal : SignalOf<BlockedHostsListChangedSignal> {};

// A host name and its address, newly learned or changed.
struct HostInfoResolvedSignal : SignalOf<HostInfoResolvedSignal> {
  HostInfoResolvedSignal(std::wstring hostName, std::wstring hostAddress)
      : hostName(std::move(hostName)), hostAddress(std::move(hostAddress)) {}
  std::wstring hostName;
  std::wstring hostAddress;
};

// The power status as the system reports it, in the fields and units of the
// Windows record: AC line 0 offline, 1 online, 255 unknown; battery flag bits
// 1 high, 2 low, 4 critical, 8 charging, 128 no battery, or 255 unknown;
// percent 0-100 or 255; times in seconds or 0xFFFFFFFF when unknown.
struct SystemPowerStatus {
  std::uint8_t ACLineStatus = 255;
  std::uint8_t BatteryFlag = 255;
  std::uint8_t BatteryLifePercent = 255;
  std::uint8_t SystemStatusFlag = 0;
  std::uint32_t BatteryLifeTime = 0xFFFFFFFFu;
  std::uint32_t BatteryFullLifeTime = 0xFFFFFFFFu;

  friend bool operator==(const SystemPowerStatus&, const SystemPowerStatus&) = default;
};

struct SystemPowerStatusChangedSignal : SignalOf<SystemPowerStatusChangedSignal> {
  explicit SystemPowerStatusChangedSignal(const SystemPowerStatus& status) : status(status) {}
  SystemPowerStatus status;
};

// The folder of the report databases changed; the folder now in use.
struct JournalsFolderChangedSignal : SignalOf<JournalsFolderChangedSignal> {
  explicit JournalsFolderChangedSignal(std::wstring folder) : folder(std::move(folder)) {}
  std::wstring folder;
};

}  // namespace Tarsk::BL
