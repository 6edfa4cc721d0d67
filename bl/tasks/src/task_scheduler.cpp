// The task manager's scheduler: the schedule table built from the stored
// tasks and the predefined tasks policy, the pass that runs once a second,
// and the evaluation of one schedule at one moment. The scheduler never
// touches a task itself: it queues task actions with itself as initiator.
#include "task_scheduler.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "log_text.h"
#include "policy_fields.h"
#include "quenta/util/uuid_wrapper.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/bl/task_actions.h"

namespace Tarsk::BL {

namespace {

using detail::CurrentErrorText;
using detail::Log;
using detail::IdText;

// All times here are in seconds. kDay and kWeek are fixed lengths, so a multiple of them drifts by
// an hour from the local clock when daylight saving changes; AdjustForDaylightSaving deals with
// that.
constexpr std::int64_t kMinute = 60, kHour = 3600, kDay = 86400, kWeek = 604800;

// Frequencies, check modes and instance states of the scheduler.
enum : std::int32_t { kFrequencyHourly = 1, kFrequencyDaily = 2, kFrequencyWeekly = 3, kFrequencyAppStart = 4, kFrequencyAfterUpdate = 5 };
// The two special checks are one-shot: Process runs each in a single pass when its pending flag
// was set. The regular check runs in every pass that evaluates the entry, unless a special check
// has already decided.
enum : std::int32_t { kCheckRegular = 0, kCheckAppStart = 1, kCheckAfterUpdate = 2 };
// An instance suspended for another reason has no value here: Process leaves its entry out, so the
// scheduler does not resume what it did not suspend.
enum : std::int32_t { kInstanceNotRunning = 0, kInstanceRunning = 1, kInstanceSuspendedByScheduler = 3 };
// The reason of a suspension the scheduler made.
constexpr std::int32_t kSuspendedBySchedulerReason = 5;
constexpr std::int32_t kCategorySystem = 1;
constexpr TaskType kRtpType = 4097, kScriptCheckType = 4098;

using detail::IsImposed;
// True only when the policy imposes the field and sets it to false; a field that is not imposed
// leaves the local schedule alone.
bool IsImposedFalse(const Settings::PolicyField<bool>& field) { return IsImposed(field) && !field.Value; }

bool LocalTime(std::int64_t t, std::tm& out) {
  const std::time_t time = static_cast<std::time_t>(t);
  return ::localtime_r(&time, &out) != nullptr;
}

// Today (or the day `days` later) at `seconds` after local midnight.
bool LocalDayAt(const std::tm& day, int days, std::uint32_t seconds, std::int64_t& out) {
  // Works on calendar fields and lets mktime normalise them, so day 31 plus 1 becomes the first of
  // the next month, and days of 23 or 25 hours come out right. For example 79200 seconds gives
  // 22:00:00.
  std::tm t = day;
  t.tm_mday += days;
  t.tm_hour = static_cast<int>((seconds / 3600) % 24);
  t.tm_min = static_cast<int>((seconds / 60) % 60);
  t.tm_sec = static_cast<int>(seconds % 60);
  // -1 makes mktime find out whether daylight saving holds at the new time. The flag copied from
  // `day` may be wrong for it and would shift the result by an hour.
  t.tm_isdst = -1;
  const std::time_t made = std::mktime(&t);
  if (made == static_cast<std::time_t>(-1)) return false;
  out = made;
  return true;
}

// The schedule timer: due time and period in milliseconds.
constexpr std::uint32_t kScheduleTimerDue = 1000, kScheduleTimerPeriod = 1000;

}  // namespace

TaskScheduler::TaskScheduler(TaskManagerDirector& director, TaskTable& table, TaskManagerPersistentData& store,
                             QueueAction queue, NoStartOnBattery noStartOnBattery)
    : director_(director),
      table_(table),
      store_(store),
      queue_(std::move(queue)),
      noStartOnBattery_(std::move(noStartOnBattery)) {}

// The timer's callback holds `this`, so the timer is cancelled before the members go.
TaskScheduler::~TaskScheduler() { timer_.Cancel(); }

void TaskScheduler::StartTimer(Quenta::threading::timer_queue& queue,
                               std::function<void(Quenta::threading::periodic_timer&)> run) {
  timer_.Start(
      queue, [this, run = std::move(run)] { run(timer_); }, kScheduleTimerDue, kScheduleTimerPeriod);
}

// Removes the entry from the current table and, while a load runs, also notes the id. The load may
// already have read this task's schedule and would otherwise put it back when it assigns its
// table.
void TaskScheduler::Forget(const platform::Uuid& persistentTaskId) {
  std::lock_guard lock(lock_);
  auto it = std::find_if(scheduledTasks_.begin(), scheduledTasks_.end(),
                         [&](const ScheduledTask& t) { return t.persistentTaskId == persistentTaskId; });
  if (it != scheduledTasks_.end()) scheduledTasks_.erase(it);
  if (loading_) forgottenWhileLoading_.push_back(persistentTaskId);
}

// Only sets a flag that a later pass takes, so several updates before that pass lead to one check.
void TaskScheduler::CheckAfterBasesUpdate() {
  std::lock_guard lock(lock_);
  basesUpdatedCheckPending_ = true;
}

// The flags concern system tasks of the two types only; a task of the same type in another
// category stays open to the user.
bool TaskScheduler::IsForbiddenByPolicy(const TaskPersistentInfo& info) const {
  std::lock_guard lock(lock_);
  return info.Category == kCategorySystem && ((rtpUserActionsForbidden_ && info.Type == kRtpType) ||
                                              (scUserActionsForbidden_ && info.Type == kScriptCheckType));
}

// Holds until the next successful Load, which assigns both flags from the policy.
void TaskScheduler::SetUserActionsForbidden(bool rtp, bool sc) {
  std::lock_guard lock(lock_);
  rtpUserActionsForbidden_ = rtp;
  scUserActionsForbidden_ = sc;
}

// Replaces only the kept copy of the policy. The schedule table and the flags that forbid user
// actions do not follow until the next Load.
void TaskScheduler::SetPredefinedTasksPolicy(const std::optional<Settings::PredefinedTasksPolicy>& policy) {
  std::lock_guard lock(lock_);
  predefinedTasksPolicyDefined_ = policy.has_value();
  predefinedTasksPolicy_ = policy.value_or(Settings::PredefinedTasksPolicy{});
}

std::optional<Settings::PredefinedTasksPolicy> TaskScheduler::PredefinedTasksPolicy() const {
  std::lock_guard lock(lock_);
  if (!predefinedTasksPolicyDefined_) return std::nullopt;
  return predefinedTasksPolicy_;
}

// Builds the new table in a local variable and assigns it at the end, so a load that throws leaves
// the previous schedules, policy and flags in force.
void TaskScheduler::Load() {
  constexpr char kWhere[] = "TaskManagerImpl::LoadTaskSchedule";
  NORVA_LOG(Log(), 500, kWhere, "begin");
  // One load at a time. The store and the policy are read without the state
  // lock, which user starts and stops take: it is held only to assign.
  std::lock_guard loading(loadLock_);
  {
    // Set before the store is read: a task forgotten from here on is noted, whether the read still
    // sees it or not.
    std::lock_guard lock(lock_);
    loading_ = true;
    forgottenWhileLoading_.clear();
  }
  // Ends the loading state on every way out, a throw included. It must stay declared after
  // `loading` and before the final state lock: that lock is then released before this destructor
  // takes it again, and the next load cannot start until the flag is cleared.
  struct LoadEnd {
    TaskScheduler& self;
    ~LoadEnd() {
      std::lock_guard lock(self.lock_);
      self.loading_ = false;
      self.forgottenWhileLoading_.clear();
    }
  } loadEnd{*this};

  Settings::PredefinedTasksPolicy policy;
  const bool defined = director_.GetPolicy(policy);
  std::vector<StoredTaskSchedule> stored;
  if (!director_.GetTaskScheduleAll(stored))
    throw ProductError(102, "the stored task schedules cannot be read", "bl/taskmanager", __LINE__);
  bool rtpForbidden = false, scForbidden = false;

  std::vector<ScheduledTask> table;
  // `options` and `forbidden` refer to locals of Load, so a row writes its result straight into
  // rtpForbidden or scForbidden.
  struct Predefined {
    const Settings::PolicyField<Settings::PredefinedTasksPolicy::TaskStartOptions>& options;
    std::uint8_t number;
    TaskType type;
    bool& forbidden;
    const char* name;
  };
  const Predefined predefined[] = {
      {policy.OasTaskStartOptions, 1, kRtpType, rtpForbidden, "OAS"},
      {policy.SCTaskStartOptions, 2, kScriptCheckType, scForbidden, "SC"},
  };
  if (defined) {
    NORVA_LOG(Log(), 400, kWhere, "predefined tasks policy defined");
    for (const Predefined& p : predefined) {
      if (!IsImposed(p.options)) continue;
      // Mode 0 leaves the task to the user. Any other imposed mode forbids user actions and, in
      // the loop over the stored schedules, drops the local schedule; mode 3 also brings a
      // schedule of its own. With mode 3 for SC, scForbidden becomes true, the policy's schedule
      // enters the table and a stored system schedule of type 4098 is skipped.
      if (p.options.Value.Mode != 0) {
        p.forbidden = true;
        NORVA_LOG(Log(), 400, kWhere, "user actions forbidden for " << p.name);
      }
      if (p.options.Value.Mode == 3) {
        // A policy schedule comes without a stored task id, so it gets a fixed one whose last byte
        // is 1 or 2. It is the same after each load, and Process uses it to look up the last start
        // time and the instance.
        platform::Uuid id{};
        id.Data4[7] = p.number;
        table.push_back(ScheduledTask{id, kCategorySystem, p.type, p.options.Value.Schedule});
        NORVA_LOG(Log(), 400, kWhere,
                  "schedule for " << p.name << " specified in the policy: " << FormatSchedule(p.options.Value.Schedule));
      }
    }
  }
  for (const StoredTaskSchedule& s : stored) {
    if (!s.schedule.Enable || s.schedule.Frequency == 0) continue;
    const TaskType type = s.info.Type;
    // Only system tasks are subject to the policy. Four types are compared exactly, while 0x2000
    // and 0x4000 are bits shared by whole groups of types: 8193 (0x2001) falls under the first
    // group, 4097 (0x1001) under neither.
    if (defined && s.info.Category == kCategorySystem) {
      const bool disabled =
          (type == kRtpType && IsImposed(policy.OasTaskStartOptions) && policy.OasTaskStartOptions.Value.Mode != 0) ||
          (type == kScriptCheckType && IsImposed(policy.SCTaskStartOptions) &&
           policy.SCTaskStartOptions.Value.Mode != 0) ||
          (type == 4100 && IsImposedFalse(policy.EnableWebTrafficMonitorTaskScheduling)) ||
          (type == 4101 && IsImposedFalse(policy.EnableMailTrafficMonitorTaskScheduling)) ||
          ((type & 0x2000) && IsImposedFalse(policy.EnableSystemOdsTasksScheduling)) ||
          ((type & 0x4000) && IsImposedFalse(policy.EnableUpdateTasksScheduling));
      if (disabled) {
        NORVA_LOG(Log(), 400, kWhere,
                  "local task schedule disabled by predefined tasks policy, ptid="
                      << IdText(s.info.PersistentTaskId) << ", category=" << s.info.Category << ", type=" << type);
        continue;
      }
    }
    table.push_back(ScheduledTask{s.info.PersistentTaskId, s.info.Category, type, s.schedule});
    NORVA_LOG(Log(), 400, kWhere,
              "schedule for task loaded from local storage, ptid=" << IdText(s.info.PersistentTaskId) << ", category="
                                                                   << s.info.Category << ", type=" << type
                                                                   << ", schedule='" << FormatSchedule(s.schedule)
                                                                   << "'");
  }

  // From here the table, the policy and the flags change under one lock, so a reader does not see
  // the new table with the old flags.
  std::lock_guard lock(lock_);
  // A task removed while the store was read does not come back.
  std::erase_if(table, [&](const ScheduledTask& t) {
    return std::find(forgottenWhileLoading_.begin(), forgottenWhileLoading_.end(), t.persistentTaskId) !=
           forgottenWhileLoading_.end();
  });
  predefinedTasksPolicyDefined_ = defined;
  predefinedTasksPolicy_ = defined ? policy : Settings::PredefinedTasksPolicy{};
  rtpUserActionsForbidden_ = rtpForbidden;
  scUserActionsForbidden_ = scForbidden;
  scheduledTasks_ = std::move(table);
  NORVA_LOG(Log(), 500, kWhere, "end");
}

// One pass works in three steps: it takes the pending checks, copies the state of the scheduler's
// own instances under the table's lock, then evaluates the schedules under the state lock and
// queues the resulting actions. The two locks are never held together.
void TaskScheduler::Process() {
  constexpr char kWhere[] = "TaskManagerImpl::ProcessScheduling";
  bool appStart = false, afterUpdate = false;
  {
    std::lock_guard lock(lock_);
    // With nothing scheduled the pending checks stay pending: the first
    // schedule loaded later (a new schedule, an import) gets them.
    if (scheduledTasks_.empty()) return;
    // Read and cleared under the same lock, so an update reported later in this pass sets the flag
    // anew for the next one.
    appStart = std::exchange(appStartCheckPending_, false);
    afterUpdate = std::exchange(basesUpdatedCheckPending_, false);
  }
  if (appStart) NORVA_LOG(Log(), 400, kWhere, "this is at application start check");
  if (afterUpdate) NORVA_LOG(Log(), 400, kWhere, "this is check after av bases update");

  struct Instance {
    platform::Uuid persistentTaskId, runtimeTaskId;
    TaskState current, previous;
    std::int64_t startTime;
    std::int32_t reason;
  };
  std::vector<Instance> instances;
  {
    TaskTable::Lock table(table_);
    table.lock_shared();
    for (const auto& entry : table_) {
      // An instance started by anyone else is not seen here. Its task counts as not running, so
      // its schedule can still ask for a start, and the schedule's duration limit and suspension
      // window do not touch that instance.
      if (entry.initiator != kInitiatorScheduler) continue;
      const TaskRuntimeInfo info = entry.controller->GetRuntimeInfo();
      instances.push_back({info.PersistentTaskId, info.RuntimeTaskId, info.CurrentState, info.PreviousState,
                           info.StartTime, entry.controller->GetStateChange().second.stateChangeReason});
    }
  }
  // The power state is asked for only when the setting forbids starts on battery.
  bool noSupply = noStartOnBattery_();
  if (noSupply) noSupply = director_.IsAcLineOffline(true);

  struct Request {
    platform::Uuid persistentTaskId, runtimeTaskId;
    std::int32_t decision;
  };
  // Held to the end of the pass: the evaluation writes into the entries, and a Load or Forget in
  // between would pull them from under the loop.
  std::lock_guard lock(lock_);
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  std::vector<Request> requests;
  for (ScheduledTask& entry : scheduledTasks_) {
    // If a task has several instances of the scheduler's, the last one in table order is judged.
    const Instance* found = nullptr;
    for (const Instance& i : instances)
      if (i.persistentTaskId == entry.persistentTaskId) found = &i;
    std::int32_t state = kInstanceNotRunning;
    std::int64_t reference = -1;
    if (!found) {
      // Holds back new starts only; an instance already running is still evaluated. The skipped
      // entry keeps its old evaluation time, so after more than a minute on battery a schedule
      // with RunMissedTasks can catch up.
      if (noSupply && (entry.type & 0x2000)) continue;
      try {
        reference = store_.GetLastScheduledTime(entry.persistentTaskId);
      } catch (...) {
        // Judged as a task the scheduler never started.
        NORVA_LOG(Log(), 200, kWhere,
                  "failed to read the last activity time, ptid=" << IdText(entry.persistentTaskId)
                                                                 << ", error=" << CurrentErrorText());
        reference = -1;
      }
    } else if (found->current == kTaskStateRunning) {
      state = kInstanceRunning;
      reference = found->startTime;
    } else if (found->current == kTaskStateSuspended && found->reason == kSuspendedBySchedulerReason) {
      state = kInstanceSuspendedByScheduler;
      reference = found->startTime;
    } else {
      // Any other state, such as a suspension by someone else, is left alone, and nothing is
      // recorded in the entry.
      continue;
    }
    std::int32_t decision = kScheduleNoAction;
    // The checks go from the special to the regular one, and a later check runs only if the
    // earlier ones gave no action. Each entry thus yields at most one request per pass.
    if (appStart) decision = EvaluateSchedule(entry, 0, state, kCheckAppStart, 0);
    if (afterUpdate && decision == kScheduleNoAction)
      decision = EvaluateSchedule(entry, 0, state, kCheckAfterUpdate, 0);
    if (decision == kScheduleNoAction) decision = EvaluateSchedule(entry, reference, state, kCheckRegular, 0);
    // Schedules that start at application start or after an update give kScheduleNotScheduled in
    // the regular check, so in ordinary passes they end here.
    if (decision == kScheduleNotScheduled || decision == kScheduleNoAction) continue;
    // Only a start is decided without an instance; stop, suspend and resume come from a found one,
    // so their requests carry its runtime id.
    const platform::Uuid rtid = found ? found->runtimeTaskId : platform::Uuid{};
    NORVA_LOG(Log(), 400, kWhere,
              "task operation requested, ptid=" << IdText(entry.persistentTaskId) << ", rtid=" << IdText(rtid)
                                                << ", current state=" << (found ? found->current : kTaskStateUnknown)
                                                << ", last_activity_time=" << reference
                                                << ", operation=" << decision);
    requests.push_back({entry.persistentTaskId, rtid, decision});
  }
  for (const Request& r : requests) {
    switch (r.decision) {
      case kScheduleStart:
        try {
          // Stored before the start is queued. A failure is only logged, and the task starts all
          // the same.
          store_.UpdateLastScheduledTime(r.persistentTaskId, static_cast<std::int64_t>(std::time(nullptr)));
        } catch (...) {
          NORVA_LOG(Log(), 200, kWhere, "failed to store the last activity time: " << CurrentErrorText());
        }
        queue_(std::make_shared<TaskActionImmediateStartPersistent>(kInitiatorScheduler, r.persistentTaskId));
        break;
      case kScheduleStop:
        queue_(std::make_shared<TaskActionStop>(kInitiatorScheduler, r.runtimeTaskId));
        break;
      case kScheduleSuspend:
        queue_(std::make_shared<TaskActionSuspend>(kInitiatorScheduler, r.runtimeTaskId));
        break;
      case kScheduleResume:
        queue_(std::make_shared<TaskActionResume>(kInitiatorScheduler, r.runtimeTaskId));
        break;
      default:
        break;
    }
  }
}

// Works out the decision in `decide`, then records the time and the outcome in the entry, where
// the next call uses them to avoid starting twice for one moment. The early returns before
// `decide` leave the entry as it was.
std::int32_t TaskScheduler::EvaluateSchedule(ScheduledTask& entry, std::int64_t reference, std::int32_t instanceState,
                                             std::int32_t mode, std::int64_t now) {
  const Settings::TaskSchedule& s = entry.schedule;
  if (!s.Enable) return kScheduleNotScheduled;
  if (now == 0) now = static_cast<std::int64_t>(std::time(nullptr));
  if (now == 0) return kScheduleNotScheduled;

  const auto decide = [&]() -> std::int32_t {
    // The limit is in minutes and counts from `reference`: with a reference of 1000 and a limit of
    // 2, the instance is over its duration from 1120 on.
    const bool overDuration =
        s.EnableDurationLimit && now >= reference + static_cast<std::int64_t>(s.DurationLimit) * kMinute;
    // Equal bounds mean no window. Without this test IsInDailyWindow would still report the one
    // second where both bounds meet, and the instance would be suspended then.
    const bool window = s.EnableSuspend && s.SuspendFrom != s.SuspendTill;
    switch (instanceState) {
      case kInstanceSuspendedByScheduler:
        if (mode != kCheckRegular) return kScheduleNoAction;
        // The limit is tested before the window, so an instance past its time is stopped rather
        // than resumed first.
        if (overDuration) return kScheduleStop;
        if (window && !IsInDailyWindow(now, s.SuspendFrom, s.SuspendTill)) return kScheduleResume;
        return kScheduleNoAction;
      case kInstanceRunning:
        if (mode != kCheckRegular) return kScheduleNoAction;
        if (overDuration) return kScheduleStop;
        if (window && IsInDailyWindow(now, s.SuspendFrom, s.SuspendTill)) return kScheduleSuspend;
        return kScheduleNoAction;
      case kInstanceNotRunning:
        break;
      default:
        return kScheduleNotScheduled;
    }
    // The two special checks look only at the frequency and the activation window; StartTime,
    // UnitCount and the random offset play no part.
    if (mode == kCheckAppStart)
      return s.Frequency == kFrequencyAppStart && IsInActivationWindow(s, now) ? kScheduleStart : kScheduleNoAction;
    if (mode == kCheckAfterUpdate)
      return s.Frequency == kFrequencyAfterUpdate && IsInActivationWindow(s, now) ? kScheduleStart : kScheduleNoAction;

    if (s.Frequency != kFrequencyHourly && s.Frequency != kFrequencyDaily && s.Frequency != kFrequencyWeekly) return kScheduleNotScheduled;
    if (!IsInActivationWindow(s, now)) return kScheduleNoAction;
    // UnitCount is a divisor below, so zero must be turned away here.
    if (s.UnitCount == 0) return kScheduleNotScheduled;
    // The offset is drawn once and kept until a start clears it; a new one in each pass would move
    // the start time every second. It lies between 0 and RandomizationPeriod - 1 seconds, and a
    // drawn 0 is drawn again at the next evaluation.
    if (s.EnableRandomizationPeriod && entry.randomizationOffset == 0 && s.RandomizationPeriod > 0)
      entry.randomizationOffset =
          static_cast<std::uint16_t>((std::rand() & 0x7fffffff) % s.RandomizationPeriod);
    std::int64_t t0 = s.ActivateTime + static_cast<std::int64_t>(s.StartTime) + entry.randomizationOffset;
    std::int64_t candidate = 0;
    if (s.Frequency == kFrequencyHourly || s.Frequency == kFrequencyDaily) {
      const std::int64_t unit = s.Frequency == kFrequencyHourly ? kHour : kDay;
      const std::int64_t q = (now - t0) / unit;
      // Rounds up to a whole multiple of UnitCount. Every 2 hours from 10:00: at 13:00:30 q is 3
      // and k is 2, so the candidate is 14:00, still ahead; at 14:00:30 q is 4 and k is again 2,
      // and 14:00 is due.
      const std::int64_t k = q / s.UnitCount + (q % s.UnitCount != 0 ? 1 : 0);
      candidate = AdjustForDaylightSaving(t0 + k * s.UnitCount * unit, t0);
      if (IsDue(now, candidate, entry.lastEvaluationTime, entry.lastDecision)) return kScheduleStart;
    } else {
      std::tm start{};
      if (!LocalTime(t0, start)) return kScheduleNoAction;
      // Moves the base back to the Sunday of its week, keeping the time of day, so that weeks are
      // counted from Sunday and tm_wday can be added directly. A start on Wednesday at 09:00 gives
      // Sunday at 09:00.
      t0 -= static_cast<std::int64_t>(start.tm_wday) * kDay;
      const std::int64_t n = (now - t0) / kWeek;
      // Only every UnitCount-th week counts, beginning with the first: with 2, these are weeks 0,
      // 2, 4.
      if (n % s.UnitCount == 0) {
        std::tm today{};
        // Bit 0 of DaysOfWeek is Sunday, as in tm_wday, so a value of 10 (bits 1 and 3) means
        // Monday and Wednesday. On other days the candidate stays 0, which also rules out a missed
        // start.
        if (LocalTime(now, today) && (s.DaysOfWeek & (1u << today.tm_wday))) {
          candidate = AdjustForDaylightSaving(t0 + n * kWeek + static_cast<std::int64_t>(today.tm_wday) * kDay, t0);
          if (IsDue(now, candidate, entry.lastEvaluationTime, entry.lastDecision)) return kScheduleStart;
        }
      }
    }
    // Catches up on a start that IsDue finds too old. With a candidate of 09:00, a last evaluation
    // at 08:50 and now 09:30, the gap of 40 minutes exceeds kMinute and the task starts. While
    // passes follow each other every second there is no such gap, so the same candidate is not
    // started again.
    if (s.RunMissedTasks && candidate != 0 && now > candidate + entry.randomizationOffset &&
        (now - entry.lastEvaluationTime > kMinute || entry.lastDecision == kScheduleNotScheduled))
      return kScheduleStart;
    return kScheduleNoAction;
  };
  const std::int32_t outcome = decide();
  entry.lastEvaluationTime = now;
  entry.lastDecision = outcome;
  // The next occurrence draws a new random offset.
  if (outcome == kScheduleStart) entry.randomizationOffset = 0;
  return outcome;
}

// Due means at most a minute old and not yet covered by an earlier evaluation. For a candidate of
// 09:00:00, the pass at 08:59:59 is too early, the one at 09:00:00 starts the task, and the one at
// 09:00:01 finds the candidate no later than the last evaluation. A pass 30 seconds late still
// starts it, one 60 seconds late does not. An entry never evaluated (0) is not due.
bool TaskScheduler::IsDue(std::int64_t now, std::int64_t candidate, std::int64_t lastEvaluation,
                          std::int32_t lastDecision) {
  if (lastEvaluation == 0 || candidate > now || candidate <= now - kMinute || candidate <= lastEvaluation) return false;
  return lastDecision != kScheduleStart;
}

bool TaskScheduler::IsInActivationWindow(const Settings::TaskSchedule& schedule, std::int64_t now) {
  // The activation time belongs to the window, the deactivation time does not.
  return schedule.ActivateTime <= now && (!schedule.EnableDeactivate || now < schedule.DeactivateTime);
}

// The bounds are seconds after local midnight, and `from` above `till` means the window crosses
// midnight. For 22:00 to 06:00, 23:00 is tested against 06:00 tomorrow and lies inside; 05:00
// comes before today's begin, is tested against 06:00 today and lies inside; 12:00 is tested the
// same way and lies outside. The end second itself counts as inside. A failed time conversion
// gives false.
bool TaskScheduler::IsInDailyWindow(std::int64_t now, std::uint32_t from, std::uint32_t till) {
  std::tm today{};
  if (!LocalTime(now, today)) return false;
  std::int64_t begin = 0;
  if (!LocalDayAt(today, 0, from, begin)) return false;
  int day = 0;
  if (now < begin) {
    if (from <= till) return false;
  } else if (from > till) {
    day = 1;
  }
  std::int64_t end = 0;
  if (!LocalDayAt(today, day, till, end)) return false;
  return now <= end;
}

// Corrects a candidate when the clock changed earlier on its own local day. It steps back by hours
// towards midnight, looking for a different daylight saving flag. If the clock went forward at
// 02:00 and whole days added to a 10:00 start landed on 11:00, the flag differs before 02:00 and
// an hour is taken off, giving 10:00; after a change back an hour is added. If it reaches hour 0
// without a difference, the candidate stays as it is.
std::int64_t TaskScheduler::AdjustForDaylightSaving(std::int64_t candidate, std::int64_t reference) {
  std::tm c{}, r{};
  if (!LocalTime(candidate, c) || !LocalTime(reference, r)) return candidate;
  for (std::int64_t x = candidate;; x -= kHour) {
    std::tm t{};
    if (!LocalTime(x, t)) return candidate;
    if ((t.tm_isdst > 0) != (c.tm_isdst > 0)) return c.tm_isdst > 0 ? candidate - kHour : candidate + kHour;
    if (t.tm_hour == 0) return candidate;
  }
}

}  // namespace Tarsk::BL
