// The base of every task whose work is done in worker processes.
//
// A worker task runs as N instances, one per worker process (N fixed at
// construction: the real-time protection count for the protection tasks, 1
// for every other type). The task classes supply the settings, the context
// and a few answers:
//
//   GetSettingsData         the settings sent to every instance
//   PrepareContext          the context sent to every instance (default none)
//   AssignInstanceContext   a context of its own for one instance (default no)
//   UseLowPriorityProcess   whether the worker runs at idle priority (no)
//
// The base keeps the state, the restore context and the instance table, and
// drives the instances: it acquires the worker processes from the
// worker-process manager, starts, suspends, resumes, stops and disposes of
// the instances and folds their reports into the one state the service sees.
// Driving instances belongs to the worker-process management; until it is
// present the operations that need a worker raise a Task::BaseError of code
// 108 saying so, and the task's state stays as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tarsk/bl/task.h"
#include "tarsk/bl/wpeventsource.h"

namespace Tarsk::BL {

// The worker-process manager: it hands out the worker processes of task
// instances.
class WPManager;

class WPTask : public StatefulTask, public WPTaskEventSink {
 public:
  // State 1 (PreparedToStart), previous state 0, empty restore context.
  WPTask(TaskSyncPtr sync, const platform::Uuid& persistentTaskId, const platform::Uuid& runtimeTaskId,
         std::uint32_t instanceCount, WPManager* wpManager, WPEventSource* eventSource);
  ~WPTask() override;

  // Operations on the worker instances.
  void Start() override;
  void Suspend() override;
  void Resume() override;
  void Stop() override;
  void OnBeforeDispose() override;
  void Dispose() override;
  void ReloadSettings() override;
  bool OnWPCrashed(std::int32_t pid, bool recoveryAllowed) override;
  void EnumerateInstances(WPTaskInstanceVisitor& visitor) override;
  void QueryStatistics(std::uint8_t& completePercent, std::int64_t& estimatedFinishTime,
                       Statistics::TaskStatisticsHolderBase& statistics) override;
  // Sends the context again to every instance (state 3 or 7).
  virtual void ReloadContext();
  void OnWPTaskEvent(std::int32_t pid, const Events::EventPtr& event) override;

  // Offers itself to a visitor of WPTask; the task classes try their own
  // class first and fall back to this.
  void Accept(TaskVisitorBase& visitor) override;

  // The restore context the task's workers saved; sent to every instance
  // that is started. Read and written under the task lock.
  void GetRestoreContext(std::vector<std::uint8_t>& context) override;
  void SetRestoreContext(const std::vector<std::uint8_t>& context) override;
  void SwapRestoreContext(std::vector<std::uint8_t>& context) override;

  // What the task classes supply.
  virtual void PrepareContext(std::vector<std::uint8_t>& context);
  virtual bool AssignInstanceContext(std::int32_t pid, std::vector<std::uint8_t>& context);
  virtual bool UseLowPriorityProcess();

  std::uint32_t GetInstanceCount() const { return instanceCount_; }

 protected:
  // GetSettingsData and PrepareContext into `data`; false, logged, when the
  // task class raised.
  bool PrepareBinarySettings(std::vector<std::uint8_t>& data);
  bool PrepareBinaryContext(std::vector<std::uint8_t>& data);
  // A TaskInternalErrorEvent of subsystem 6 and `code` to the observer.
  void RaiseInternalError(std::uint32_t code);

  WPManager* GetWPManager() const { return wpManager_; }
  WPEventSource* GetEventSource() const { return eventSource_; }

  static constexpr char kSource[] = "bl/wptask";

 private:
  [[noreturn]] void WorkerOperationUnavailable(const char* operation, std::uint32_t line) const;
  bool PrepareBinary(const char* where, const char* what, void (WPTask::*fill)(std::vector<std::uint8_t>&),
                     std::vector<std::uint8_t>& data);

  const std::uint32_t instanceCount_;
  WPManager* const wpManager_;
  WPEventSource* const eventSource_;
  std::vector<std::uint8_t> restoreContext_;
};

}  // namespace Tarsk::BL
