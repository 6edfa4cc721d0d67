// The main service's handle on one instance of a worker task: the piece of
// the task that runs in one worker process.
//
// It holds the instance's identifiers, the state the service believes the
// instance to be in, and the worker through which it reaches it. Every
// command checks the state, calls the worker and, when the worker accepts,
// moves the state to the matching transitional state; the worker's state
// reports move it on (SetState, called by the task).
//
//   auto instance = std::make_shared<WPTaskInstance>(type, ptid, rtid);
//   instance->AttachProxy(worker);               // 0 -> 1
//   if (instance->Start(settings, context, {}))  // 1 -> 2
//     ...                                        // the worker reports 3
//   instance->Stop();                            // 3 or 7 -> 4
//
// A command the worker refuses returns false and changes nothing. Errors
// are WPTaskInstance::BaseError with the codes below; an RPC failure of the
// worker call is chained to error 205.
//
// The instance has no lock of its own: its task calls it under the task's
// lock. Worker calls are synchronous and made on the calling thread; the
// start alone can be made in steps so that its worker call runs without the
// task's lock (BeginStart, CallStart, EndStart).
// Releasing the instance releases its worker reference, which tells the
// worker-process manager that the instance is gone from that worker.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/types.h"
#include "tarsk/bl/wpproxy.h"
#include "tarsk/datastruct/task_results.h"
#include "tarsk/datastruct/task_types.h"
#include "tool/error.h"

namespace Tarsk::Statistics {
class TaskStatisticsHolderBase;
}

namespace Tarsk::BL {

class WPTaskInstance {
 public:
  class BaseError : public ProductError {
   public:
    BaseError(std::int16_t code, const char* file, std::uint32_t line, const Quenta::Error* cause = nullptr)
        : ProductError(code, file, line, cause) {}
  };
  // The operation is not allowed in the instance's state.
  using InvalidStateError = ProductErrorImpl<203, BaseError>;
  // The instance has no worker.
  using NoProxyError = ProductErrorImpl<204, BaseError>;
  // The worker call failed (the RPC error is the cause).
  using WorkerCallError = ProductErrorImpl<205, BaseError>;
  // The worker refused to give runtime information, statistics or a result.
  using WorkerRefusedError = ProductErrorImpl<208, BaseError>;

  // State and previous state 0, no worker.
  WPTaskInstance(TaskType taskType, const platform::Uuid& persistentTaskId, const platform::Uuid& runtimeTaskId);
  WPTaskInstance(const WPTaskInstance&) = delete;
  WPTaskInstance& operator=(const WPTaskInstance&) = delete;

  TaskType GetType() const { return taskType_; }
  const platform::Uuid& GetPersistentTaskId() const { return persistentTaskId_; }
  const platform::Uuid& GetRuntimeTaskId() const { return runtimeTaskId_; }
  TaskState GetState() const { return state_; }
  TaskState GetPreviousState() const { return previousState_; }
  // The worker's process id; 0 without a worker.
  std::int32_t GetProcessId() const;

  // State 0 only: keeps the worker; state 1.
  void AttachProxy(std::shared_ptr<WPProxy> proxy);

  // The commands: allowed states, then the worker's answer. On true the
  // state moves on as said; on false nothing changes.
  // 1 -> 2. Empty blocks travel as none.
  bool Start(const std::vector<std::uint8_t>& settings, const std::vector<std::uint8_t>& context,
             const std::vector<std::uint8_t>& restoreContext);
  // The start in steps, for a caller that must not hold the task lock while
  // the worker answers (a slow worker would hold up the task's events and
  // queries). BeginStart, under the lock, checks the state (203) and the
  // worker (204) and moves 1 -> 2 at once, so that what the worker reports
  // while the call runs is kept; its answer is the start's stamp. CallStart,
  // without the lock, only calls the worker (205 for an RPC failure).
  // EndStart, under the lock again, takes the answer: a refusal or failure
  // puts back the states the start found, unless a state was set since the
  // start with that stamp began.
  std::uint64_t BeginStart();
  bool CallStart(const std::vector<std::uint8_t>& settings, const std::vector<std::uint8_t>& context,
                 const std::vector<std::uint8_t>& restoreContext) const;
  void EndStart(std::uint64_t stamp, bool accepted);
  // 3 or 7 -> 4.
  bool Stop();
  // 3 -> 6.
  bool Suspend();
  // 7 -> 8.
  bool Resume();
  // 3 or 7 -> 9.
  bool ReloadSettings(const std::vector<std::uint8_t>& settings);
  // 3 or 7; the state stays.
  bool ReloadContext(const std::vector<std::uint8_t>& context);
  // 5, 11 or 12 -> 13.
  bool Dispose();
  // A state the worker reported; any state is taken.
  void SetState(TaskState state);

  // Any state but 1 and 13: the instance's complete percent and estimated
  // finish time, and its statistics record read into `statistics` (a
  // holder of the task's type, which the caller makes). 208 when the
  // worker gives no runtime information or no statistics.
  void QueryStatistics(std::uint8_t& completePercent, std::int64_t& estimatedFinishTime,
                       Statistics::TaskStatisticsHolderBase& statistics);
  // State 12 only: the instance's result in a holder of the task type's
  // result (only the download tasks have one: any other type raises
  // ProductError 101). 208 when the worker gives no result.
  std::shared_ptr<TaskResultHolderBase> QueryTaskResult();

  static constexpr char kSource[] = "bl/wptaskinstance";

 private:
  // Checks the state (203) and the worker (204), runs the worker call and
  // turns an RPC failure into 205; on true the state becomes `next`
  // (kTaskStateUnknown: unchanged).
  template <typename Call>
  bool Command(std::initializer_list<TaskState> allowed, std::uint32_t line, TaskState next, Call&& call);
  WPProxy& Worker(std::uint32_t line);
  void ChangeState(TaskState state);

  const TaskType taskType_;
  const platform::Uuid persistentTaskId_;
  const platform::Uuid runtimeTaskId_;
  TaskState state_ = kTaskStateUnknown;
  TaskState previousState_ = kTaskStateUnknown;
  // Counts the state changes: a start's stamp is the count it set.
  std::uint64_t stateChanges_ = 0;
  // The states a start in steps found, put back when the worker refuses.
  TaskState stateBeforeStart_ = kTaskStateUnknown;
  TaskState previousBeforeStart_ = kTaskStateUnknown;
  // Set once, by AttachProxy; read without the lock by CallStart.
  std::shared_ptr<WPProxy> proxy_;
};

using WPTaskInstancePtr = std::shared_ptr<WPTaskInstance>;

}  // namespace Tarsk::BL
