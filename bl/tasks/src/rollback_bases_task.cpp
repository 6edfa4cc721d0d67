// The bases rollback: the backup bases are tested in a worker, then the bases
// manager swaps the current and the backup folders.
#include "log_text.h"
#include "tarsk/bl/avbases_manager.h"
#include "tarsk/bl/task_controller.h"
#include "tarsk/bl/update_tasks.h"
#include "tarsk/events/task_events.h"
#include "tarsk/events/update_events.h"
#include "tarsk/settings/task_packages.h"

namespace Tarsk::BL {

namespace {

using detail::IdText;
using detail::Log;

// Not kSource: inside the task's members Task::kSource would hide it.
constexpr char kTaskSource[] = "bl/rollbackbasestask";
constexpr char kName[] = "RollbackBasesTask";

#define NORVA_RBT_LOG(level, operation, ...) NORVA_LOG(Log(), level, "RollbackBasesTask::" operation, __VA_ARGS__)

// Reasons carried by the rollback error event: 1 when there are no usable backup bases, whether
// that is seen before the test or by the swap, 2 when the test of the backup failed.
constexpr std::int32_t kNoBackupBases = 1;
constexpr std::int32_t kBackupTestFailed = 2;

}  // namespace

RollbackBasesTask::RollbackBasesTask(TaskSyncPtr sync, const platform::Uuid& persistentTaskId,
                                     const platform::Uuid& runtimeTaskId, AVBasesManager* basesManager,
                                     std::wstring dataPath, WPManager* wpManager, WPEventSource* eventSource)
    : StepTask(std::move(sync), persistentTaskId, runtimeTaskId, wpManager, eventSource, kName, kTaskSource),
      basesManager_(basesManager),
      dataPath_(std::move(dataPath)) {}

std::int32_t RollbackBasesTask::GetStep() const {
  std::lock_guard lock(*GetSyncObject());
  return step_;
}

void RollbackBasesTask::Start() { StartSteps([this] { StartTest(); }); }

// The wait comes before the lock, and the state is checked again under it: a task that left the
// starting state in the meantime does nothing here. A backup folder without bases fails the task
// before a test is started.
void RollbackBasesTask::StartTest() {
  AwaitStartSettled();
  std::lock_guard lock(*GetSyncObject());
  if (GetState() != kTaskStateStarting) return;
  const std::wstring backup = basesManager_ ? basesManager_->BackupFolder() : GetBackupBasesFolder();
  if (!HoldsBases(backup)) {
    Report(std::make_shared<Events::AVBasesRollbackErrorEvent>(GetRuntimeTaskId(), kNoBackupBases));
    SetState(kTaskStateFailed);
    return;
  }
  if (!StartSubtask(MakeTestTask())) SetState(kTaskStateFailed);
}

// The subtask shares this task's lock and both its ids, so it works under the same identity and
// its state changes are handled under one lock.
TaskPtr RollbackBasesTask::MakeTestTask() {
  auto task = std::make_shared<TestBasesTask>(GetSyncObject(), GetPersistentTaskId(), GetRuntimeTaskId(),
                                              GetWPManager(), GetEventSource());
  const std::wstring backup = basesManager_ ? basesManager_->BackupFolder() : GetBackupBasesFolder();
  const std::wstring temp = basesManager_ ? basesManager_->TempFolder() : GetTempBasesFolder();
  task->SetSettings(
      Settings::TaskSettingsHolder<Settings::TestBasesSettings>(Settings::TestBasesSettings{backup, dataPath_, temp}));
  return task;
}

// While the test runs, a stop goes through the step machinery. Once the swap has begun, the
// request is accepted but changes nothing in a running or suspended task, and raises an error in
// any other state.
void RollbackBasesTask::Stop() {
  std::lock_guard lock(*GetSyncObject());
  if (step_ == kTestBackup) {
    StopSteps(true);
    return;
  }
  // The swap runs to its end.
  const TaskState state = GetState();
  if (state != kTaskStateRunning && state != kTaskStateSuspended) throw InvalidOperationError(kTaskSource, 317);
}

void RollbackBasesTask::Accept(TaskVisitorBase& visitor) {
  if (!OfferTo<RollbackBasesTask>(visitor, *this)) CompoundMultiStepTask::Accept(visitor);
}

// In the swap step a crash is not passed on and the answer is false. The caller's permission to
// recover is ignored in both steps.
bool RollbackBasesTask::OnWPCrashed(std::int32_t pid, bool) {
  std::lock_guard lock(*GetSyncObject());
  // The test is not moved to another worker.
  return step_ == kTestBackup && PassCrash(pid, false);
}

void RollbackBasesTask::QueryStatistics(std::uint8_t& completePercent, std::int64_t& estimatedFinishTime,
                                        Statistics::TaskStatisticsHolderBase& statistics) {
  std::lock_guard lock(*GetSyncObject());
  CheckStatisticsAllowed();
  const TaskState state = GetState();
  // Progress is a fixed figure for each step, not a measurement: 30 in the test, 70 afterwards and
  // 100 once completed. A run that failed in the test thus stays at 30.
  completePercent = state == kTaskStateCompleted ? 100 : step_ == kTestBackup ? 30 : 70;
  estimatedFinishTime = SystemClockNow();
  statistics.Assign(Statistics::TaskStatisticsHolder<kType>());
}

std::shared_ptr<Quenta::Serialization::IContainer> RollbackBasesTask::GetSettingsForReport() {
  return Settings::CreateTaskPackage(Settings::RollbackBasesTaskPackage{});
}

// The work of the swap step. It takes no lock around the swap of the folders; the outcome comes
// back through OnTaskStateChanged, which locks for itself.
void RollbackBasesTask::CopyBackupBases() {
  NORVA_RBT_LOG(500, "CopyBackupBasesThreadProc", "begin");
  // Without a bases manager there is nothing to swap, and the run ends like one without a backup.
  const std::uint16_t result = basesManager_ ? basesManager_->RollbackBases() : BasesResult::kNoPreviousBases;
  if (result == BasesResult::kOk) {
    OnTaskStateChanged(kTaskStateCompleted);
  } else if (result == BasesResult::kNoPreviousBases || result == BasesResult::kAccessDenied) {
    Report(std::make_shared<Events::AVBasesRollbackErrorEvent>(GetRuntimeTaskId(), kNoBackupBases));
    OnTaskStateChanged(kTaskStateFailed);
  } else {
    ReportError(ProductError(static_cast<std::int16_t>(result), "the bases could not be rolled back", kTaskSource, 291));
    OnTaskStateChanged(kTaskStateFailed);
  }
  NORVA_RBT_LOG(500, "CopyBackupBasesThreadProc", "end");
}

// Receives the states of the test subtask as well as those CopyBackupBases passes in; step_ tells
// which of the two is speaking and so what a state means.
void RollbackBasesTask::OnTaskStateChanged(TaskState state) {
  std::lock_guard lock(*GetSyncObject());
  switch (step_) {
    case kTestBackup:
      switch (state) {
        case kTaskStateStarting:
        case kTaskStateStopping:
        case kTaskStateSuspending:
        case kTaskStateResuming:
          break;
        case kTaskStateRunning:
        case kTaskStateSuspended:
          SetState(state);
          break;
        case kTaskStateStopped:
          SetState(state);
          Detach();
          break;
        case kTaskStateFailed:
          Report(std::make_shared<Events::AVBasesRollbackErrorEvent>(GetRuntimeTaskId(), kBackupTestFailed));
          SetState(state);
          Detach();
          break;
        case kTaskStateCompleted:
          // A passed test is not the end of the task: it starts the swap, and completion is
          // announced only when that has succeeded.
          NextStepAfterSubtask(kSwap, [this] { CopyBackupBases(); }, "failed to run copy bases thread");
          break;
        default:
          LogUnexpected(step_, state);
      }
      break;
    case kSwap:
      switch (state) {
        case kTaskStateStarting:
        case kTaskStateRunning:
          break;
        case kTaskStateStopped:
        case kTaskStateFailed:
          // For a failure CopyBackupBases has reported the cause already, so only the state is
          // set.
          SetState(state);
          break;
        case kTaskStateCompleted:
          Report(std::make_shared<Events::AVBasesRollbackCompletedEvent>(GetRuntimeTaskId()));
          SetState(state);
          break;
        default:
          LogUnexpected(step_, state);
      }
      break;
    default:
      NORVA_RBT_LOG(200, "OnTaskStateChanged", "invalid step");
  }
}

// Binds the task to an existing subtask. Only the test can be taken over, since the swap has no
// subtask; an empty pointer or another type is refused before anything is changed.
bool RollbackBasesTask::RestoreState(const TaskPtr& subtask) {
  std::lock_guard lock(*GetSyncObject());
  if (!dynamic_cast<TestBasesTask*>(subtask.get())) {
    NORVA_RBT_LOG(200, "RestoreState", "unexpected subtask, type=" << (subtask ? subtask->GetType() : 0));
    return false;
  }
  step_ = kTestBackup;
  Attach(subtask);
  if (!TakeOverState(*subtask, "test")) {
    // The caller still holds the subtask, so it may live on after the reset; clearing the observer
    // first keeps it from calling back into this task.
    subtask_->SetObserver(nullptr);
    subtask_.reset();
    return false;
  }
  return true;
}

}  // namespace Tarsk::BL
