// The program modules update: a folder of the run below "Patches/Temp/", the
// download of the patches into it in a worker, then the patch store and the
// installer.
#include <cerrno>
#include <thread>

#include "log_text.h"
#include "platform/process.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "storages/patchinfostorage.h"
#include "tarsk/bl/task_controller.h"
#include "tarsk/bl/update_tasks.h"
#include "tarsk/events/task_events.h"
#include "tarsk/settings/archive.h"
#include "tarsk/settings/task_packages.h"
#include "tarsk/settings/task_settings_ser.h"
#include "tool/system/winreg.h"
#include "update_folders.h"

namespace Tarsk::BL {

namespace {

using detail::CurrentErrorText;
using detail::IdText;
using detail::Log;

// Not kSource: inside the task's members Task::kSource would hide it.
constexpr char kTaskSource[] = "bl/updatecomponentstask";
constexpr char kName[] = "UpdateComponentsTask";

#define NORVA_UCT_LOG(level, operation, ...) \
  NORVA_LOG(Log(), level, "UpdateComponentsTask::" operation, __VA_ARGS__)

using ComponentsSettingsHolder = Settings::TaskSettingsHolder<Settings::UpdateComponentsSettings>;

// A patch name that can only name a file of the run's folder.
bool IsPlainFileName(const std::wstring& name) {
  // These names denote no file: an empty one would give the folder itself, and the dots a folder.
  if (name.empty() || name == L"." || name == L"..") return false;
  for (const wchar_t c : name) {
    // Slashes could lead out of the run's folder, and a semicolon separates names in the
    // installer's list, so a name "a;b" would be read as two patches. Quotes and control
    // characters are refused as well.
    if (c < 0x20 || c == 0x7F || c == L'/' || c == L';' || c == L'"' || c == L'\\') return false;
  }
  return true;
}

}  // namespace

// Trailing slashes are taken off the reports folder, which is later passed to the installer as an
// argument: "/x/reports//" becomes "/x/reports". A lone "/" stays, since without it the path would
// be empty.
UpdateComponentsTask::UpdateComponentsTask(TaskSyncPtr sync, const platform::Uuid& persistentTaskId,
                                           const platform::Uuid& runtimeTaskId, std::wstring dataPath,
                                           std::wstring reportsFolder, ProductInfo product, WPManager* wpManager,
                                           WPEventSource* eventSource)
    : StepTask(std::move(sync), persistentTaskId, runtimeTaskId, wpManager, eventSource, kName, kTaskSource),
      dataPath_(std::move(dataPath)),
      reportsFolder_(std::move(reportsFolder)),
      product_(std::move(product)) {
  while (reportsFolder_.size() > 1 && reportsFolder_.back() == L'/') reportsFolder_.pop_back();
}

void UpdateComponentsTask::Start() { StartSteps([this] { PrepareDownloadFolder(); }); }

void UpdateComponentsTask::Stop() {
  std::lock_guard lock(*GetSyncObject());
  // The download alone has a subtask that can be stopped. An installation step under way is not
  // interrupted, and the outcome it reports becomes the final state.
  StopSteps(step_ == kDownload);
}

void UpdateComponentsTask::SetSettings(const Settings::TaskSettingsHolderBase& settings) {
  std::lock_guard lock(*GetSyncObject());
  settings_ = settings.Clone();
}

void UpdateComponentsTask::Accept(TaskVisitorBase& visitor) {
  if (!OfferTo<UpdateComponentsTask>(visitor, *this)) CompoundMultiStepTask::Accept(visitor);
}

bool UpdateComponentsTask::OnWPCrashed(std::int32_t pid, bool recoveryAllowed) {
  std::lock_guard lock(*GetSyncObject());
  // Outside the download no worker belongs to this task, so a crash is answered with false without
  // looking at the pid.
  return step_ == kDownload && PassCrash(pid, recoveryAllowed);
}

// The bands are those of the bases update without a test: 1 for the folder, 5 to 95 for the
// download, then 95 until the install step has ended.
void UpdateComponentsTask::QueryStatistics(std::uint8_t& completePercent, std::int64_t& estimatedFinishTime,
                                           Statistics::TaskStatisticsHolderBase& statistics) {
  std::lock_guard lock(*GetSyncObject());
  CheckStatisticsAllowed();
  if (GetState() == kTaskStateCompleted) {
    completePercent = 100;
    estimatedFinishTime = -1;
  } else if (step_ == kPrepareFolder) {
    completePercent = 1;
    estimatedFinishTime = -1;
  } else if (step_ == kDownload) {
    // Kept in the member so that the install step, when the subtask is gone, still shows the
    // download's last figures.
    DownloadProgress(completePercent, estimatedFinishTime, downloadStatistics_);
  } else {
    completePercent = 95;
    estimatedFinishTime = SystemClockNow() + 5;
  }
  statistics.Assign(Statistics::TaskStatisticsHolder<kType>(downloadStatistics_.GetRecord()));
}

std::shared_ptr<Quenta::Serialization::IContainer> UpdateComponentsTask::GetSettingsForReport() {
  std::lock_guard lock(*GetSyncObject());
  const auto* typed = dynamic_cast<const ComponentsSettingsHolder*>(settings_.get());
  // No settings, or settings of another task type, give no report package.
  if (!typed) return nullptr;
  return Settings::CreateTaskPackage(Settings::UpdateComponentsTaskPackage{typed->GetSettings(), {}});
}

void UpdateComponentsTask::GetSettingsData(std::vector<std::uint8_t>& data) {
  auto container = Quenta::Serialization::StlDTree::CreateContainer();
  {
    // The lock covers just the reading of settings_; the container is local and is turned into
    // bytes after the lock is released.
    std::lock_guard lock(*GetSyncObject());
    if (const auto* typed = dynamic_cast<const ComponentsSettingsHolder*>(settings_.get())) {
      Settings::SaveFull(typed->GetSettings(), *container);
    }
  }
  data = Quenta::Serialization::StlDTree::ToBinary(*container);
}

// ---- Steps -------------------------------------------------------------------------------------

void UpdateComponentsTask::PrepareDownloadFolder() {
  // Must come before the first state report, so that Start's caller can first learn whether the
  // step was queued.
  AwaitStartSettled();
  NORVA_UCT_LOG(500, "PrepareDownloadFolderThreadProc", "begin");
  OnTaskStateChanged(kTaskStateRunning);
  const std::wstring patches = dataPath_ + L"Patches/";
  const std::wstring temp = patches + L"Temp/";
  // RestoreState builds this same path again from the data path and the runtime id; the two have
  // to stay alike, or a restored run would look in another folder.
  const std::wstring folder = temp + IdText(GetRuntimeTaskId()) + L"/";
  // Parents first, one call for each level, so that each folder newly made gets the owner's
  // permissions. The chain ends at the first failure.
  if (!detail::EnsurePrivateFolder(patches) || !detail::EnsurePrivateFolder(temp) ||
      !detail::EnsurePrivateFolder(folder)) {
    NORVA_UCT_LOG(200, "PrepareDownloadFolderThreadProc", "failed to create folder " << platform::text::ToUtf8(folder));
    ReportError(ProductError(702, "cannot create the download folder", kTaskSource, __LINE__));
    OnTaskStateChanged(kTaskStateFailed);
  } else {
    {
      std::lock_guard lock(*GetSyncObject());
      // Written before the completion is reported, because that report creates the download
      // subtask with this folder.
      downloadFolder_ = folder;
    }
    OnTaskStateChanged(kTaskStateCompleted);
  }
  NORVA_UCT_LOG(500, "PrepareDownloadFolderThreadProc", "end");
}

// Builds the installer's arguments from the list, keeping its order. Patches "a" and "b" with a
// recall "c" give /u "a;b" /x "c" /t <run id> /f <reports folder>, with /r at the end if a reboot
// is allowed. An entry that cannot be used is left out and does not stop the others.
std::vector<std::string> UpdateComponentsTask::InstallerArguments(const PatchInfoList& patches,
                                                                  const platform::Uuid& runtimeTaskId,
                                                                  const std::wstring& reportsFolder,
                                                                  bool rebootAllowed) {
  std::wstring install, remove;
  // The separator goes in front of a name when the list already has one, so there is none at
  // either end.
  auto add = [](std::wstring& list, const std::wstring& name) {
    if (!list.empty()) list += L';';
    list += name;
  };
  for (const auto& patch : patches) {
    if (!patch) continue;
    // An entry without a file name goes by its uid; the check below then applies to the uid just
    // the same.
    const std::wstring& name = patch->file_name.empty() ? patch->uid : patch->file_name;
    // The type is tested before the name, so an entry of another type is logged as such, whatever
    // its name.
    if (patch->type != PatchInfo::kPatch && patch->type != PatchInfo::kRecall) {
      NORVA_UCT_LOG(400, "InstallComponents", "unexpected module type: " << patch->type);
      continue;
    }
    if (!IsPlainFileName(name)) {
      NORVA_UCT_LOG(200, "InstallComponents", "a patch with an unusable name is left out: " << platform::text::ToUtf8(name));
      continue;
    }
    add(patch->type == PatchInfo::kPatch ? install : remove, name);
  }
  std::vector<std::string> arguments;
  // A switch is added only together with a list: an empty argument after /u or /x would still
  // count as one.
  if (!install.empty()) arguments.insert(arguments.end(), {"/u", platform::text::ToUtf8(install)});
  if (!remove.empty()) arguments.insert(arguments.end(), {"/x", platform::text::ToUtf8(remove)});
  arguments.insert(arguments.end(), {"/t", platform::text::ToUtf8(IdText(runtimeTaskId)), "/f",
                                     platform::text::ToUtf8(reportsFolder)});
  if (rebootAllowed) arguments.push_back("/r");
  return arguments;
}

// An empty string stands for "no installer", whether the key is missing or reading it threw;
// InstallComponents turns it into a failed run.
std::wstring UpdateComponentsTask::InstallerProgram() {
  try {
    // A missing key is an ordinary case and returns without the log line that a failed read gets.
    if (!winreg::key_exists(winreg::HKEY_LOCAL_MACHINE, kPatchInstallerKey)) return {};
    const winreg::key k = winreg::open_key(winreg::HKEY_LOCAL_MACHINE, kPatchInstallerKey, winreg::KEY_READ);
    bool found = false;
    return k.query_string(kPatchInstallerValue, found);
  } catch (const std::exception& e) {
    NORVA_UCT_LOG(300, "InstallComponents", "cannot read the installer setting: " << detail::ErrorText(e));
    return {};
  }
}

// The last step, run as queued work after the download. It records the available patches, then
// starts the installer for the downloaded ones. Each way out reports one final state, which
// OnLastStep passes on.
void UpdateComponentsTask::InstallComponents() {
  NORVA_UCT_LOG(500, "InstallComponentsThreadProc", "begin");
  DownloadComponentsResult result;
  bool rebootAllowed = false;
  bool haveSettings = false;
  {
    // What the step needs is copied out under the lock, so that the file work and the start of the
    // installer run without it.
    std::lock_guard lock(*GetSyncObject());
    result = downloadResult_;
    if (const auto* typed = dynamic_cast<const ComponentsSettingsHolder*>(settings_.get())) {
      haveSettings = true;
      rebootAllowed = typed->GetSettings().ServerRebootAllowed.Effective();
    }
  }
  const std::wstring storePath = dataPath_ + L"Data/patchinfo.dat";
  // The record of available patches is kept apart from the installation: an error here is logged
  // and the step goes on.
  try {
    Storages::PatchInfoStorage store(storePath);
    // When there is no store that can be opened, a new one is created.
    if (!store.Open(true)) store.Create(true);
    // Done before the check for an empty download, so the list is brought up to date even when
    // there is nothing to install.
    store.SetAvailablePatches(result.AvailableEntries);
  } catch (const BasicError& e) {
    NORVA_UCT_LOG(300, "InstallComponents",
                  "failed to store available patches/MPs info in " << platform::text::ToUtf8(storePath)
                                                                    << "due to error: " << e.GetFullDescription());
  }
  if (result.DownloadedPatches.empty()) {
    NORVA_UCT_LOG(400, "InstallComponents", "no new patches downloaded or need to be recalled");
    // Having nothing to install is a success. A download that gave no result also ends here, since
    // downloadResult_ is then still empty.
    OnTaskStateChanged(kTaskStateCompleted);
    NORVA_UCT_LOG(500, "InstallComponentsThreadProc", "end");
    return;
  }
  if (haveSettings) {
    NORVA_UCT_LOG(500, "InstallComponents", "reboot flag has value " << rebootAllowed);
  } else {
    // With no settings rebootAllowed keeps its initial false, so the installer is not given /r.
    NORVA_UCT_LOG(200, "InstallComponents", "can't check reboot flag");
  }
  const std::vector<std::string> arguments =
      InstallerArguments(result.DownloadedPatches, GetRuntimeTaskId(), reportsFolder_, rebootAllowed);
  const std::string program = platform::text::ToUtf8(InstallerProgram());
  // This joined line is for the log. The installer gets the arguments as separate strings, so
  // spaces in a path need no quoting.
  std::string line = program;
  for (const auto& a : arguments) line += " " + a;
  NORVA_UCT_LOG(400, "InstallComponents", "command line: " << line);
  if (program.empty()) {
    // Nothing to run: the patches stay in the folder of the run.
    NORVA_UCT_LOG(300, "InstallComponents", "no installer is configured: nothing to run");
    ReportError(ProductError(750, "no patch installer is configured", kTaskSource, __LINE__));
    OnTaskStateChanged(kTaskStateFailed);
    NORVA_UCT_LOG(500, "InstallComponentsThreadProc", "end");
    return;
  }
  // By convention the first element of argv is the program itself.
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  platform::process::SpawnOptions options;
  options.null_input = true;
  // In a session of its own the installer is cut off from the service's session and does not get
  // the signals sent to that session's terminal group.
  options.new_session = true;
  platform::process::Process process;
  const platform::Status status = platform::process::Spawn(program, argv, options, process);
  if (status == platform::status::kSuccess) {
    NORVA_UCT_LOG(400, "InstallComponents", "patch installer started");
    // Not waited for by the task: its own outcome does not reach it. A
    // thread of its own reaps it.
    try {
      // The process object moves into the thread, which waits without a time limit. A child nobody
      // waits for would remain as a zombie after its end.
      std::thread([p = std::move(process)]() mutable { p.Wait(-1, nullptr); }).detach();
    } catch (const std::system_error&) {
    }
    // Completed here means that the installer was started, not that the patches are installed.
    OnTaskStateChanged(kTaskStateCompleted);
  } else {
    NORVA_UCT_LOG(200, "InstallComponents", "patch installer failed to run, win32error=0x" << std::hex << status);
    // The system's error travels as the cause inside the product error. The code 750 is also used
    // when no installer is configured; the presence of a cause tells the two apart.
    const Win32Error cause(static_cast<std::uint32_t>(status), kTaskSource, __LINE__);
    ReportError(ProductError(750, "the patch installer failed to run", kTaskSource, __LINE__, &cause));
    OnTaskStateChanged(kTaskStateFailed);
  }
  NORVA_UCT_LOG(500, "InstallComponentsThreadProc", "end");
}

// Reads the folder and the settings without locking; its caller, OnTaskStateChanged, holds the
// lock.
TaskPtr UpdateComponentsTask::MakeDownloadTask() {
  auto task = std::make_shared<DownloadComponentsTask>(GetSyncObject(), GetPersistentTaskId(), GetRuntimeTaskId(),
                                                       downloadFolder_, product_, GetWPManager(), GetEventSource());
  if (settings_) task->SetSettings(*settings_);
  return task;
}

bool UpdateComponentsTask::ReadDownloadResult(Task& download, DownloadComponentsResult& result) {
  auto* typed = dynamic_cast<DownloadComponentsTask*>(&download);
  return typed && typed->GetDownloadResult(result);
}

void UpdateComponentsTask::OnTaskStateChanged(TaskState state) {
  std::lock_guard lock(*GetSyncObject());
  switch (step_) {
    case kPrepareFolder:
      if (!OnFolderStep(state)) break;
      // Moved on before the start, so that states the subtask reports from within Start are
      // handled as the download's.
      step_ = kDownload;
      if (!StartSubtask(MakeDownloadTask())) {
        NORVA_UCT_LOG(200, "OnTaskStateChanged", "failed to start download components task");
        SetState(kTaskStateFailed);
      }
      break;
    case kDownload: {
      if (!OnSubtaskStep(state, &downloadStatistics_)) break;
      DownloadComponentsResult result;
      // Taken while the subtask is still attached, as NextStepAfterSubtask disposes of it. Kept in
      // a member because the install step runs later on another thread. Without a result the
      // member stays as it was and the install step finds nothing to do.
      if (subtask_ && ReadDownloadResult(*subtask_, result)) downloadResult_ = std::move(result);
      // If a stop was requested meanwhile, this ends the run as stopped and the installer is not
      // started.
      NextStepAfterSubtask(kInstall, [this] { InstallComponents(); }, "failed to run install components thread");
      break;
    }
    case kInstall:
      OnLastStep(state);
      break;
    default:
      NORVA_UCT_LOG(200, "OnTaskStateChanged", "invalid step");
  }
}

// A run can be picked up in its download alone, the one step with a subtask. The step and the
// subtask are set before TakeOverState, which may at once replay a finished download and so queue
// the installation.
bool UpdateComponentsTask::RestoreState(const TaskPtr& subtask) {
  std::lock_guard lock(*GetSyncObject());
  downloadFolder_ = dataPath_ + L"Patches/Temp/" + IdText(GetRuntimeTaskId()) + L"/";
  if (!dynamic_cast<DownloadComponentsTask*>(subtask.get())) {
    NORVA_UCT_LOG(200, "RestoreState", "unexpected subtask, type=" << (subtask ? subtask->GetType() : 0));
    return false;
  }
  step_ = kDownload;
  Attach(subtask);
  if (!TakeOverState(*subtask, "download")) {
    // Undoes Attach without disposing of the subtask, which the caller still holds. The observer
    // must go first, or the subtask would keep reporting to this task.
    subtask_->SetObserver(nullptr);
    subtask_.reset();
    return false;
  }
  return true;
}

}  // namespace Tarsk::BL
