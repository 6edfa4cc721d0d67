// The bases update: a folder of the run below the scratch bases folder (a
// copy of the current bases), the download into it in a worker, the test of
// what it then holds in a worker, and the bases manager's acceptance.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "log_text.h"
#include "update_folders.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/bl/avbases_manager.h"
#include "tarsk/bl/task_controller.h"
#include "tarsk/bl/update_tasks.h"
#include "tarsk/events/task_events.h"
#include "tarsk/events/update_events.h"
#include "tarsk/settings/archive.h"
#include "tarsk/settings/task_packages.h"
#include "tarsk/settings/task_settings_ser.h"

namespace Tarsk::BL {

namespace {

using detail::CurrentErrorText;
using detail::IdText;
using detail::Log;

// Not kSource: inside the task's members Task::kSource would hide it.
constexpr char kTaskSource[] = "bl/updatebasestask";
constexpr char kName[] = "UpdateBasesTask";

#define NORVA_UBT_LOG(level, operation, ...) NORVA_LOG(Log(), level, "UpdateBasesTask::" operation, __VA_ARGS__)

}  // namespace

namespace detail {

// An existing folder returns at once with its permissions left as they are; a new one is narrowed
// to its owner. The result comes from a last look at the disk.
bool EnsurePrivateFolder(const std::wstring& folder) {
  namespace fs = std::filesystem;
  const fs::path path = platform::text::ToUtf8(folder);
  std::error_code ec;
  if (fs::is_directory(path, ec)) return true;
  // create_directories also returns false, with no error, when the folder is already there, for
  // instance when another thread made it since the check above. So false counts as a failure only
  // together with an error code.
  if (!fs::create_directories(path, ec) && ec) return false;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
  return fs::is_directory(path, ec);
}

}  // namespace detail

UpdateBasesTask::UpdateBasesTask(TaskSyncPtr sync, const platform::Uuid& persistentTaskId,
                                 const platform::Uuid& runtimeTaskId, AVBasesManager* basesManager,
                                 std::wstring dataPath, ProductInfo product, WPManager* wpManager,
                                 WPEventSource* eventSource)
    : StepTask(std::move(sync), persistentTaskId, runtimeTaskId, wpManager, eventSource, kName, kTaskSource),
      basesManager_(basesManager),
      dataPath_(std::move(dataPath)),
      product_(std::move(product)) {}

// The step changes on the threads that report states, so it is read under the task's lock.
std::int32_t UpdateBasesTask::GetStep() const {
  std::lock_guard lock(*GetSyncObject());
  return step_;
}

std::wstring UpdateBasesTask::GetDownloadFolder() const {
  std::lock_guard lock(*GetSyncObject());
  return downloadFolder_;
}

void UpdateBasesTask::Start() { StartSteps([this] { PrepareDownloadFolder(); }); }

void UpdateBasesTask::Stop() {
  // StopSteps takes this same lock again on the same thread, so the sync object has to be a
  // recursive mutex; many methods here nest in this way.
  std::lock_guard lock(*GetSyncObject());
  // Download and test have a subtask to stop. During the folder step the state just turns to
  // stopping, and OnFolderStep then turns the step's completion into stopped. An acceptance under
  // way runs to its end and its own outcome becomes the final state.
  StopSteps(step_ == kDownload || step_ == kTest);
}

void UpdateBasesTask::SetSettings(const Settings::TaskSettingsHolderBase& settings) {
  std::lock_guard lock(*GetSyncObject());
  // The task keeps its own clone. Until this is called settings_ is null, which the download's
  // creation and the settings getters check for.
  settings_ = settings.Clone();
}

void UpdateBasesTask::Accept(TaskVisitorBase& visitor) {
  // The visitor is first offered the concrete type; if it does not take it, the base class offers
  // its own.
  if (!OfferTo<UpdateBasesTask>(visitor, *this)) CompoundMultiStepTask::Accept(visitor);
}

// The folder and accept steps have no subtask and so no worker to lose: they answer false whatever
// the pid.
bool UpdateBasesTask::OnWPCrashed(std::int32_t pid, bool recoveryAllowed) {
  std::lock_guard lock(*GetSyncObject());
  // The test is not moved to another worker.
  if (step_ == kDownload) return PassCrash(pid, recoveryAllowed);
  if (step_ == kTest) return PassCrash(pid, false);
  return false;
}

// Progress is cut into fixed bands: 1 for the folder, 5 to 95 for the download, 95 for the test,
// 99 for the acceptance and 100 when completed. A run that failed or was stopped keeps the band of
// the step it ended in. A finish time of -1 means that there is no estimate.
void UpdateBasesTask::QueryStatistics(std::uint8_t& completePercent, std::int64_t& estimatedFinishTime,
                                      Statistics::TaskStatisticsHolderBase& statistics) {
  std::lock_guard lock(*GetSyncObject());
  // Throws before the run has got going and after disposal, so nothing below has to handle those
  // states.
  CheckStatisticsAllowed();
  if (GetState() == kTaskStateCompleted) {
    completePercent = 100;
    estimatedFinishTime = -1;
  } else if (step_ == kPrepareFolder) {
    completePercent = 1;
    estimatedFinishTime = -1;
  } else if (step_ == kDownload) {
    // The figures are written into the member, not into a local, so that the later steps can still
    // return them when the download subtask is gone.
    DownloadProgress(completePercent, estimatedFinishTime, downloadStatistics_);
  } else if (step_ == kTest) {
    completePercent = 95;
    estimatedFinishTime = SystemClockNow() + 5;
  } else {
    completePercent = 99;
    estimatedFinishTime = SystemClockNow() + 1;
  }
  // The download's figures are the update's: the same record under the
  // update's own type.
  statistics.Assign(Statistics::TaskStatisticsHolder<kType>(downloadStatistics_.GetRecord()));
}

// Null when no settings were given or when they are of another type than this task's.
std::shared_ptr<Quenta::Serialization::IContainer> UpdateBasesTask::GetSettingsForReport() {
  std::lock_guard lock(*GetSyncObject());
  const auto* typed = dynamic_cast<const Settings::TaskSettingsHolder<Settings::UpdateBasesSettings>*>(settings_.get());
  if (!typed) return nullptr;
  return Settings::CreateTaskPackage(Settings::UpdateBasesTaskPackage{typed->GetSettings(), {}});
}

// Without settings of the right type the output is still a valid serialized container, just an
// empty one. The container is local, so turning it into bytes needs no lock.
void UpdateBasesTask::GetSettingsData(std::vector<std::uint8_t>& data) {
  auto container = Quenta::Serialization::StlDTree::CreateContainer();
  {
    std::lock_guard lock(*GetSyncObject());
    const auto* typed =
        dynamic_cast<const Settings::TaskSettingsHolder<Settings::UpdateBasesSettings>*>(settings_.get());
    if (typed) Settings::SaveFull(typed->GetSettings(), *container);
  }
  data = Quenta::Serialization::StlDTree::ToBinary(*container);
}

// ---- Steps -------------------------------------------------------------------------------------

void UpdateBasesTask::PrepareDownloadFolder() {
  // Gives the caller of Start time to learn its outcome before this thread reports the first
  // state.
  AwaitStartSettled();
  NORVA_UBT_LOG(500, "PrepareDownloadFolderThreadProc", "begin");
  OnTaskStateChanged(kTaskStateRunning);
  // The manager is optional: without it the default scratch folder is used. RunFolder makes the
  // same choice, so the root created here is the parent of the run's folder.
  const std::wstring root = basesManager_ ? basesManager_->TempFolder() : GetTempBasesFolder();
  const std::wstring folder = RunFolder();
  // The root is made by a call of its own because the permissions are set on just the last folder
  // of a path. Were the run's folder made alone, a missing root would be created with default
  // permissions.
  if (!detail::EnsurePrivateFolder(root) || !detail::EnsurePrivateFolder(folder)) {
    NORVA_UBT_LOG(200, "PrepareDownloadFolderThreadProc",
                  "failed to create folder " << platform::text::ToUtf8(folder));
    ReportError(ProductError(702, "cannot create the download folder", kTaskSource, __LINE__));
    OnTaskStateChanged(kTaskStateFailed);
  } else {
    {
      // The folder has to be stored before the completion is reported below, since
      // MakeDownloadTask reads it during that report.
      std::lock_guard lock(*GetSyncObject());
      downloadFolder_ = folder;
    }
    // The download adds what changed to a copy of the bases in use.
    if (basesManager_) basesManager_->CopyCurrentBasesTo(folder);
    // This does more than record a state: it moves the task to the download step and starts the
    // worker subtask on this thread. The copy of the bases must therefore be finished by now.
    OnTaskStateChanged(kTaskStateCompleted);
  }
  NORVA_UBT_LOG(500, "PrepareDownloadFolderThreadProc", "end");
}

// The path follows from the runtime id alone, so RestoreState can rebuild it for a run that was
// begun earlier. The root has to end with a slash, since none is added: root "/x/" and id "ID"
// give "/x/ID/".
std::wstring UpdateBasesTask::RunFolder() const {
  const std::wstring root = basesManager_ ? basesManager_->TempFolder() : GetTempBasesFolder();
  return root + IdText(GetRuntimeTaskId()) + L"/";
}

void UpdateBasesTask::OnRunEnding(TaskState finalState) {
  const std::wstring folder = RunFolder();
  const platform::Status removed = RemoveFolder(folder);
  // A folder that is not there is no failure: the run may have ended before it was made. Any other
  // error is logged and does not change the outcome of the run.
  if (removed != platform::status::kSuccess && removed != platform::status::kFileNotFound) {
    NORVA_UBT_LOG(200, "OnRunEnding",
                  "failed to remove the run's folder " << platform::text::ToUtf8(folder) << ", error=" << removed
                                                       << ", state=" << finalState);
  }
}

// Queued by OnTaskStateChanged after the test. It runs without the task's lock, taking it briefly
// for the folder and again when it reports, so statistics can be asked for while the manager
// works.
void UpdateBasesTask::AcceptNewBases() {
  NORVA_UBT_LOG(500, "AcceptNewBasesThreadProc", "begin");
  const std::wstring folder = GetDownloadFolder();
  // Without a manager nobody can take the bases, so the step fails by the last branch below.
  const std::uint16_t result = basesManager_ ? basesManager_->AcceptNewBases(folder) : BasesResult::kAcceptFailed;
  if (result == BasesResult::kOk) {
    OnTaskStateChanged(kTaskStateCompleted);
    NORVA_UBT_LOG(500, "AcceptNewBases", "new bases are accepted");
  } else if (result == BasesResult::kOlderIndex || result == BasesResult::kUndatedIndex) {
    // Another run took bases from a later index while this one was tested:
    // refused as at the end of the download.
    Report(std::make_shared<Events::UpdateErrorEvent>(GetRuntimeTaskId(), result));
    OnTaskStateChanged(kTaskStateFailed);
  } else {
    // The manager's result code itself becomes the code of the reported error.
    ReportError(ProductError(static_cast<std::int16_t>(result), "the new bases were not accepted", kTaskSource, __LINE__));
    OnTaskStateChanged(kTaskStateFailed);
    NORVA_UBT_LOG(300, "AcceptNewBases", "failed to accept new bases, error=" << result);
  }
  NORVA_UBT_LOG(500, "AcceptNewBasesThreadProc", "end");
}

// Called with the lock held. The subtask shares this task's sync object and ids, and gets the
// run's folder as its label, which it passes to the worker in the host info.
TaskPtr UpdateBasesTask::MakeDownloadTask() {
  auto task = std::make_shared<DownloadBasesTask>(GetSyncObject(), GetPersistentTaskId(), GetRuntimeTaskId(),
                                                  downloadFolder_, product_, GetWPManager(), GetEventSource());
  if (settings_) task->SetSettings(*settings_);
  return task;
}

// The test's settings are made here from the run's own folders and not taken from the user's
// settings: the folder to test, the data path and the scratch root.
TaskPtr UpdateBasesTask::MakeTestTask() {
  auto task = std::make_shared<TestBasesTask>(GetSyncObject(), GetPersistentTaskId(), GetRuntimeTaskId(),
                                              GetWPManager(), GetEventSource());
  const std::wstring temp = basesManager_ ? basesManager_->TempFolder() : GetTempBasesFolder();
  task->SetSettings(Settings::TaskSettingsHolder<Settings::TestBasesSettings>(
      Settings::TestBasesSettings{downloadFolder_, dataPath_, temp}));
  return task;
}

bool UpdateBasesTask::DownloadResult(Task& download, DownloadBasesResult& result) {
  auto* typed = dynamic_cast<DownloadBasesTask*>(&download);
  // False when the subtask is of another type or has no result of the download's type; `result` is
  // then left as it was.
  return typed && typed->GetDownloadResult(result);
}

// Both the task's own queued steps and its subtask report here, and step_ decides how a state is
// read. The lock is held throughout, so a state that comes from another thread waits until the
// step in hand is settled.
void UpdateBasesTask::OnTaskStateChanged(TaskState state) {
  std::lock_guard lock(*GetSyncObject());
  switch (step_) {
    case kPrepareFolder:
      if (!OnFolderStep(state)) break;
      // Set before the subtask starts: a state it reports from within Start must already be read
      // as the download's, not as the folder step's.
      step_ = kDownload;
      if (!StartSubtask(MakeDownloadTask())) {
        NORVA_UBT_LOG(200, "OnTaskStateChanged", "failed to start download bases task");
        SetState(kTaskStateFailed);
      }
      break;
    case kDownload: {
      if (!OnSubtaskStep(state, &downloadStatistics_)) break;
      DownloadBasesResult downloaded;
      // The result has to be fetched before Detach, which disposes of the subtask that holds it.
      if (!subtask_ || !DownloadResult(*subtask_, downloaded)) {
        NORVA_UBT_LOG(300, "OnTaskStateChanged", "the download sent no result: nothing new is taken");
        downloaded = DownloadBasesResult{};
      }
      Detach();
      // A stop requested while the download was finishing wins over its result: the test is not
      // started.
      if (GetState() == kTaskStateStopping) {
        SetState(kTaskStateStopped);
      } else if (!downloaded.BasesDownloaded) {
        // Nothing new was downloaded, so the run succeeds here without a test or an acceptance.
        SetState(kTaskStateCompleted);
      } else if (const std::int32_t refusal = basesManager_ ? basesManager_->IndexRefusal(downloaded.IndexDate) : 0;
                 refusal != 0) {
        // Changed files from an index that is not dated after the one the
        // bases in use came from would put older bases back (a replayed
        // index): only a rollback goes back. The manager's rule, whose
        // refusals are UpdateErrorEvent's reasons; it is checked again when
        // the tested bases are taken.
        Report(std::make_shared<Events::UpdateErrorEvent>(GetRuntimeTaskId(), refusal));
        SetState(kTaskStateFailed);
      } else if (downloaded.IndexDate != 0 && !WriteIndexDate(downloadFolder_, downloaded.IndexDate)) {
        // Reached with a non-zero date alone; an undated download skips the write. The date has to
        // be in the folder because the accept step hands the manager nothing but the folder, and
        // the download's result is gone by then.
        NORVA_UBT_LOG(200, "OnTaskStateChanged", "failed to record the index date in the run's folder");
        SetState(kTaskStateFailed);
      } else {
        step_ = kTest;
        if (!StartSubtask(MakeTestTask())) {
          NORVA_UBT_LOG(200, "OnTaskStateChanged", "failed to start test bases task");
          SetState(kTaskStateFailed);
        }
      }
      break;
    }
    case kTest:
      // Reported before OnSubtaskStep, which detaches the subtask and sets the failed state:
      // observers hear the reason first and the end of the run after it.
      if (state == kTaskStateFailed) Report(std::make_shared<Events::AVBasesCorruptedEvent>(GetRuntimeTaskId()));
      if (!OnSubtaskStep(state, nullptr)) break;
      NextStepAfterSubtask(kAccept, [this] { AcceptNewBases(); }, "failed to run copy bases thread");
      break;
    case kAccept:
      OnLastStep(state);
      break;
    default:
      NORVA_UBT_LOG(200, "OnTaskStateChanged", "invalid step");
  }
}

// Picks up a run whose worker subtask already exists. The type of the subtask tells which step the
// run was in; there is no way back into the folder or accept step, as those have no subtask.
bool UpdateBasesTask::RestoreState(const TaskPtr& subtask) {
  std::lock_guard lock(*GetSyncObject());
  downloadFolder_ = RunFolder();
  const char* stepName = nullptr;
  if (dynamic_cast<DownloadBasesTask*>(subtask.get())) {
    step_ = kDownload;
    stepName = "download";
  } else if (dynamic_cast<TestBasesTask*>(subtask.get())) {
    step_ = kTest;
    stepName = "test";
  } else {
    NORVA_UBT_LOG(200, "RestoreState", "unexpected subtask, type=" << (subtask ? subtask->GetType() : 0));
    return false;
  }
  // Attached first because TakeOverState may replay the subtask's state through
  // OnTaskStateChanged, which reads the result from subtask_.
  Attach(subtask);
  if (!TakeOverState(*subtask, stepName)) {
    // The subtask is let go but not disposed of, unlike in Detach: it was handed in by the caller,
    // who still has it.
    subtask_->SetObserver(nullptr);
    subtask_.reset();
    return false;
  }
  return true;
}

}  // namespace Tarsk::BL
