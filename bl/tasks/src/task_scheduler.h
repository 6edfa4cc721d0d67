// The task manager's scheduler: the schedule table built from the stored
// tasks and the predefined tasks policy, the pass its timer runs once a
// second, and the evaluation of one schedule at one moment. It owns its
// state, its lock and its timer; it reads the task table (shared) to find
// its own instances and never touches a task itself: it queues task actions
// with itself as initiator.
//
//   TaskScheduler scheduler(director, table, store, queue, noStartOnBattery);
//   scheduler.Load();                        // at start-up and on changes
//   scheduler.StartTimer(timers, run);       // run(tick) calls Process()
//
// Locks: its state lock is taken alone or after the table's shared lock was
// let go, and never while the store is read; loads are serialized by a lock
// of their own, taken before the state lock. It never waits for the actions
// queue (a push never waits).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "quenta/threading/timer.h"
#include "storages/taskmgr_data.h"
#include "tarsk/bl/task_actions.h"
#include "tarsk/bl/task_manager_director.h"
#include "tarsk/bl/task_schedule.h"
#include "tarsk/bl/task_table.h"

namespace Tarsk::BL {

class TaskScheduler {
 public:
  // Queues an action on the task manager's actions queue; never waits.
  using QueueAction = std::function<void(TaskActionPtr)>;
  // Whether tasks must not start while the mains supply is off (the
  // service settings).
  using NoStartOnBattery = std::function<bool()>;

  TaskScheduler(TaskManagerDirector& director, TaskTable& table, TaskManagerPersistentData& store, QueueAction queue,
                NoStartOnBattery noStartOnBattery);
  ~TaskScheduler();  // cancels the timer
  TaskScheduler(const TaskScheduler&) = delete;
  TaskScheduler& operator=(const TaskScheduler&) = delete;

  // Rebuilds the table from the stored schedules and the predefined tasks
  // policy (which it keeps, with the flags that forbid user actions);
  // ProductError 102 when the stored schedules cannot be read.
  void Load();
  // One pass: evaluates every schedule and queues what is due.
  void Process();
  // The stored task went: its schedule goes too.
  void Forget(const platform::Uuid& persistentTaskId);
  // The next pass also runs the schedules that start after a bases update.
  void CheckAfterBasesUpdate();

  // ---- The predefined tasks policy as the last load found it --------------

  bool IsForbiddenByPolicy(const TaskPersistentInfo& info) const;
  void SetUserActionsForbidden(bool rtp, bool sc);
  void SetPredefinedTasksPolicy(const std::optional<Settings::PredefinedTasksPolicy>& policy);
  std::optional<Settings::PredefinedTasksPolicy> PredefinedTasksPolicy() const;

  // ---- The timer ----------------------------------------------------------

  // Arms the timer (first after 1 s, then 1 s after each pass); `run` is
  // called with the pass to run (it logs what the pass raised).
  void StartTimer(Quenta::threading::timer_queue& queue, std::function<void(Quenta::threading::periodic_timer&)> run);
  void StopTimer() { timer_.Cancel(); }

  // ---- Evaluation ---------------------------------------------------------

  // The decision for one schedule at `now` (0: the system's time), for an
  // instance in `instanceState` that started (or last ran) at `reference`,
  // in check `mode`; records the evaluation in `entry`.
  static std::int32_t EvaluateSchedule(ScheduledTask& entry, std::int64_t reference, std::int32_t instanceState,
                                       std::int32_t mode, std::int64_t now);
  static bool IsDue(std::int64_t now, std::int64_t candidate, std::int64_t lastEvaluation, std::int32_t lastDecision);
  static bool IsInActivationWindow(const Settings::TaskSchedule& schedule, std::int64_t now);
  static bool IsInDailyWindow(std::int64_t now, std::uint32_t from, std::uint32_t till);
  static std::int64_t AdjustForDaylightSaving(std::int64_t candidate, std::int64_t reference);

 private:
  TaskManagerDirector& director_;
  TaskTable& table_;
  TaskManagerPersistentData& store_;
  const QueueAction queue_;
  const NoStartOnBattery noStartOnBattery_;

  // Held by a load from start to end, store reads included.
  std::mutex loadLock_;
  // The state; never held while the store or the policy is read.
  mutable std::mutex lock_;
  // A load is reading the store: the tasks forgotten meanwhile stay out of
  // the table it assigns.
  bool loading_ = false;
  std::vector<platform::Uuid> forgottenWhileLoading_;
  bool appStartCheckPending_ = true;
  bool basesUpdatedCheckPending_ = false;
  std::vector<ScheduledTask> scheduledTasks_;
  bool predefinedTasksPolicyDefined_ = false;
  Settings::PredefinedTasksPolicy predefinedTasksPolicy_;
  bool rtpUserActionsForbidden_ = false;
  bool scUserActionsForbidden_ = false;

  // Declared last: cancelled first.
  Quenta::threading::periodic_timer timer_;
};

}  // namespace Tarsk::BL
