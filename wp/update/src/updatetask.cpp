/*
 * Runs the three kinds of update task: bases, modules and retranslation. A task's constructor
 * turns settings and context into a DownloadConfig; Start then schedules DownloadDeferred, which
 * runs the updater and ends in OnCompleted. On the way the updater calls back to choose files and
 * to report what was downloaded, and the derived tasks collect their results there. The outcome is
 * numbered twice: ToResultCode maps the updater's code to a result, and ErrorValue maps a failed
 * result to the reason in the error event. The observer pointer and the module results are shared
 * between the run and its callers under lock_.
 */
#include "wp/updatetask.h"

#include <cwctype>
#include <filesystem>

#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/events/update_events.h"
#include "tarsk/settings/tasksettingsholder.h"
#include "wp/drivercheck.h"
#include "wp/errors.h"
#include "wp/logger.h"
#include "wp/settingshelpers.h"

namespace Tarsk::WP {

namespace {

constexpr char kSource[] = "wp\\updatetask";

// One record written as the task's statistics.
template <class Record>
class RecordStatistics final : public TaskStatistics {
 public:
  explicit RecordStatistics(const Record& record) : record_(record) {}
  void Write(Quenta::Serialization::IContainer& container) const override {
    Statistics::WriteStatistics(record_, container);
  }

 private:
  // A copy, so the statistics handed out stay as they were while the run goes on, and writing them
  // needs no lock.
  Record record_;
};

// A task without a persistent id is a temporary one and is named by its run. One with a persistent
// id gets the same folder in each run, so files downloaded earlier can still be there.
std::wstring FolderName(const Uuid& persistentTaskId, const Uuid& runtimeTaskId) {
  return platform::text::UuidToWString(persistentTaskId == Uuid{} ? runtimeTaskId : persistentTaskId);
}

// Nothing is caught here: an error in the settings leaves the task's constructor, and the task is
// not created.
template <class Record>
Record ReadSettings(const Quenta::Serialization::IContainer& container) {
  Record record;
  ReadTaskSettings(record, container);
  return record;
}

template <class Info>
Info ReadContext(const Quenta::Serialization::IContainer& container) {
  Info info;
  ReadGuarded([&] { BL::ReadHostInfo(info, container); });
  return info;
}

// Compares patch identifiers, so an installed {ab12} matches {AB12} from a fix name.
bool EqualNoCase(const std::wstring& a, const std::wstring& b) { return VRUPD::NoCaseEqual(a, b); }

}  // namespace

// ---- UpdatesDownloader ---------------------------------------------------------

UpdatesDownloader::UpdatesDownloader(DownloadConfig& config) : config_(config) {}

// The scheduled job holds this object's pointer, so it has to end before the members go.
// Cancelling first keeps the wait short.
UpdatesDownloader::~UpdatesDownloader() {
  Cancel();
  Wait();
}

// Covers scheduling only. How the run went is told later through OnCompleted.
void UpdatesDownloader::Start() {
  jobs_.schedule([this] { DownloadDeferred(); });
}

// Does not wait for the job. UpdateModulesTask calls this while its own run is in progress, where
// waiting for that run to end would block for good.
void UpdatesDownloader::Cancel() {
  cancel_.exchange(1);
  jobs_.stop();
}

void UpdatesDownloader::Wait() { jobs_.wait_idle(); }

void UpdatesDownloader::updatePercentage(std::uint32_t percent) {
  if (config_.progress()) {
    // The byte count is 64-bit and the report 32-bit, so it is held at the maximum and does not
    // wrap: 5368709120 bytes are reported as 4294967295, not as 1073741824.
    config_.progress()->OnProgress(static_cast<std::uint32_t>(std::min<std::uint64_t>(bytesTransferred(), UINT32_MAX)),
                                   percent);
  }
}

// Maps the updater's return code to a task result. In OnCompleted, 0 and 2 count as success, 1 as
// stopped and the others as failures. Code 17, for example, becomes result 11, which ErrorValue
// turns into reason 4. A code without a case becomes 21, for which ErrorValue has just the general
// 0.
std::int32_t UpdatesDownloader::ToResultCode(int code) {
  switch (code) {
    case 0:
    case 35: return 0;
    case 19: return 1;
    case 10: return 2;
    case 2: return 4;
    case 15: return 5;
    case 9: return 6;
    case 3:
    case 6: return 7;
    case 1: return 8;
    case 18: return 9;
    case 22: return 10;
    case 17: return 11;
    case 30: return 12;
    case 32: return 13;
    case 31: return 14;
    // Several connection failures share one result; the finer reason is in the events sent during
    // the run.
    case 33:
    case 34:
    case 38:
    case 39:
    case 41:
    case 42: return 15;
    case 29: return 17;
    case 43:
    case 45:
    case 46:
    case 47:
    case 48:
    case 49:
    case 50:
    case 51: return 18;
    case 44: return 19;
    default: return 21;
  }
}

// The whole of one run, on the job queue. Each failure of the updater is turned into a result
// number here, since no caller is waiting to catch an exception.
void UpdatesDownloader::DownloadDeferred() {
  // Declared first, so it stays in force until the folder has been removed and the completion
  // reported.
  const DriverCheck touchesFiles;
  const char* where = "UpdatesDownloader::DownloadDeferred()";
  // A temporary task's download folder goes with its run.
  const bool temporary = config_.logic() && config_.logic()->IsTemporaryTask();
  std::int32_t result = 21;
  try {
    DownloadCallbacks callbacks(config_);
    // The journal takes references, so both pointers must be checked before it is built. The throw
    // ends in the catch-all below and gives result 21.
    if (!config_.progress() || !config_.observer()) throw std::logic_error("an update run without its task");
    DownloadJournal journal(*config_.progress(), *config_.observer());
    VRUPD::Updater updater(*this, callbacks, journal, DownloadLog::Instance());
    // A retranslation that takes its component list from a file has no list until now. It is
    // completed before doUpdate uses the configuration, and a failure here becomes the result of
    // the run.
    if (!config_.IsComplete()) config_.Complete();
    result = ToResultCode(updater.doUpdate());
  } catch (const WorkingProcessError& e) {
    NORVA_LOG(GetLogger_wp(), 200, where, "WorkingProcessError: " << e.GetFullDescription());
    result = 21;
  } catch (const VRUPD::enumeration_error& e) {
    // Has a result of its own, 10, which reaches the user as reason 7. It must stand before the
    // catch-all, which would make it 21.
    NORVA_LOG(GetLogger_wp(), 200, where, "enumeration_error: " << Quenta::ErrorText(e));
    result = 10;
  } catch (...) {
    NORVA_LOG(GetLogger_wp(), 200, where, "unknown error: " << Quenta::CurrentErrorText());
    result = 21;
  }
  // Done after the updater has gone out of scope and before the completion is reported. A folder
  // that cannot be removed leaves its error in ec and does not change the result.
  if (temporary && !config_.downloadFolder.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(platform::text::ToUtf8(config_.downloadFolder), ec);
  }
  // An exception from the completion handling is logged and stays inside the job.
  try {
    if (config_.progress()) config_.progress()->OnCompleted(result);
  } catch (...) {
    NORVA_LOG(GetLogger_wp(), 200, where, "unknown error: " << Quenta::CurrentErrorText());
  }
}

// ---- UpdateTask -----------------------------------------------------------------

UpdateTask::UpdateTask(const Uuid& persistentTaskId, const Uuid& runtimeTaskId, DownloadConfig::Decryptor decrypt)
    : runtimeTaskId_(runtimeTaskId),
      persistentTaskId_(persistentTaskId),
      progress_(std::make_unique<DownloadProgress>(runtimeTaskId, *this)),
      config_(std::make_unique<DownloadConfig>(FolderName(persistentTaskId, runtimeTaskId), this, progress_.get(), this,
                                               std::move(decrypt))),
      downloader_(std::make_unique<UpdatesDownloader>(*config_)),
      temporary_(persistentTaskId == Uuid{}) {}

UpdateTask::~UpdateTask() { Shutdown(); }

// Stops the run and waits for it. It may be called more than once, as happens when a derived
// destructor and then the base destructor call it.
void UpdateTask::Shutdown() {
  try {
    Stop();
  } catch (const std::exception& e) {
    // Logged and not passed on, because this runs in destructors and the wait below has to happen
    // in any case.
    NORVA_LOG(GetLogger_wp(), 300, "UpdateTask::Shutdown", "stop failed: " << Quenta::ErrorText(e));
  }
  downloader_->Wait();
}

void UpdateTask::Start() {
  try {
    downloader_->Start();
  } catch (const std::exception& e) {
    throw WorkingProcessError(WorkingProcessErrorCode::kEnvironmentFailed, kSource, __LINE__,
                              std::string("error starting update: ") + e.what());
  }
}

// Asks the run to stop and returns without waiting for it. A run that ends with result 1 then
// finishes without an event or a final call to the observer.
void UpdateTask::Stop() {
  try {
    downloader_->Cancel();
  } catch (const std::exception& e) {
    throw WorkingProcessError(WorkingProcessErrorCode::kEnvironmentFailed, kSource, __LINE__,
                              std::string("error stopping update: ") + e.what());
  }
}

// Events are delivered under the same lock, so once this returns with null, no event delivery to
// the former observer is still in progress.
void UpdateTask::SetObserver(Task::Observer* observer) {
  {
    std::lock_guard guard(lock_);
    observer_ = observer;
  }
  // Called after the lock is released, so the observer is not entered with lock_ held.
  if (observer) observer->SetQosProfile(EventQoS{1, EventQoS::kBlock});
}

// Throws in every case and leaves the vector untouched: an update task offers no state to restore
// from.
void UpdateTask::GetRestoreContext(std::vector<std::uint8_t>&) {
  throw WorkingProcessError(WorkingProcessErrorCode::kNotSupported, kSource, __LINE__);
}

// Takes lock_ itself, so callers must have released it. The observer is called with the lock held.
// Without an observer the event is dropped.
void UpdateTask::SendEvent(Events::EventPtr event) {
  std::lock_guard guard(lock_);
  if (observer_) observer_->OnTaskEvent(std::move(event));
}

void UpdateTask::OnEvent(Events::EventPtr event) { SendEvent(std::move(event)); }

// Stores the latest figures and sends no event.
void UpdateTask::OnProgress(std::uint32_t bytes, std::uint32_t percent) {
  bytes_ = bytes;
  percent_ = percent;
}

// Maps a failed result to the reason in UpdateErrorEvent. The two numberings differ, so neither
// can stand in for the other: result 5 is reason 3, and result 8 is reason 5. A result without a
// case, such as 21, gives 0.
std::int32_t UpdateTask::ErrorValue(std::int32_t code) {
  switch (code) {
    case 4: return 1;
    case 5: return 3;
    case 6: return 2;
    case 7: return 15;
    case 8: return 5;
    case 9: return 6;
    case 10: return 7;
    case 11: return 4;
    case 12: return 9;
    case 13: return 10;
    case 14: return 11;
    case 15: return 12;
    case 16: return 14;
    case 17: return 8;
    case 18: return 14;
    case 19: return 13;
    default: return 0;
  }
}

// Sends the events first and makes the final call last, so the observer has the reason before it
// hears that the task failed. Result 11, for example, sends reason 4 with the name of the
// unverified index, then calls OnTaskFailed.
void UpdateTask::OnCompleted(std::int32_t code) {
  if (code == 1) return;  // stopped: the controller has moved on
  const bool success = code == 0 || code == 2 || code == 3;
  if (code == 2 || code == 3) SendEvent(std::make_shared<Events::NothingToUpdateEvent>(runtimeTaskId_));
  // A run stopped by its configuration names what it could not use (the
  // update key), and says when the key does not exist; one stopped by an
  // index that does not verify names that index, on its source (the reason
  // is that of a file that does not match, whose object is the file, never
  // the key it was checked against).
  if (!success) {
    // A missing key replaces the reason 3 that ErrorValue would give for result 5.
    const std::int32_t reason =
        code == 5 && progress_->UpdateKeyMissing() ? Events::UpdateErrorEvent::kUpdateKeyMissing : ErrorValue(code);
    const std::wstring object = code == 5    ? progress_->ConfigurationFailure()
                                : code == 11 ? progress_->UnverifiedIndex()
                                             : std::wstring();
    // Said apart from the name too, for the accounts told the failure without it.
    const bool indexUnverified = code == 11 && !progress_->UnverifiedIndex().empty();
    SendEvent(std::make_shared<Events::UpdateErrorEvent>(runtimeTaskId_, reason, object, indexUnverified));
  }
  // Taken only now, since SendEvent locks for itself. The observer may have been removed since the
  // last event, so it is checked again.
  std::lock_guard guard(lock_);
  if (!observer_) return;
  if (success) {
    observer_->OnTaskCompleted();
  } else {
    observer_->OnTaskFailed();
  }
}

// ---- UpdateBasesTask --------------------------------------------------------------

UpdateBasesTask::UpdateBasesTask(const Uuid& persistentTaskId, const Uuid& runtimeTaskId,
                                 const Quenta::Serialization::IContainer& settings,
                                 const Quenta::Serialization::IContainer& context, DownloadConfig::Decryptor decrypt)
    : UpdateTask(persistentTaskId, runtimeTaskId, std::move(decrypt)) {
  // Settings and context are read while the task is being built, so the configuration is ready
  // before Start can be called.
  const auto record = ReadSettings<Settings::UpdateBasesSettings>(settings);
  const auto info = ReadContext<BL::DownloadBasesHostInfo>(context);
  Config().SetUpdaterConfiguration(record, info);
}

// Each derived destructor calls Shutdown itself. The run calls virtual methods that use the
// derived members, so it must be over before those are destroyed; the call in the base destructor
// would come too late.
UpdateBasesTask::~UpdateBasesTask() { Shutdown(); }

std::shared_ptr<const TaskStatistics> UpdateBasesTask::GetStatistics() {
  return std::make_shared<RecordStatistics<Statistics::TransferStatistics>>(
      Statistics::TransferStatistics{BytesTransferred()});
}

// The two values are atomics read one after the other without a lock, so a call made during a run
// can see one of them already changed and the other not yet.
ContainerPtr UpdateBasesTask::GetResult() {
  auto container = Quenta::Serialization::StlDTree::CreateContainer();
  Save(*container, DownloadBasesResult{newBases_.load(), indexDate_.load()});
  return container;
}

// Takes kinds 4 and 5 out of the download and leaves the flags of all other files as the updater
// set them.
bool UpdateBasesTask::PreprocessFilesToDownload(VRUPD::FileList& files) {
  for (auto& f : files) {
    if (f.kind == 4 || f.kind == 5) f.download = false;
  }
  return true;
}

void UpdateBasesTask::AnalyzeDownloadedFiles(VRUPD::FileList& files) {
  for (const auto& f : files) {
    // Kinds 0, 2 and 3 count as new bases if they were marked for download. A run that fetched
    // only other kinds still ends as nothing to update.
    if ((f.kind == 0 || f.kind == 2 || f.kind == 3) && f.download) newBases_ = true;
  }
}

void UpdateBasesTask::OnCompleted(std::int32_t code) {
  // Only for result 0. For 2 and 3 the base class sends this event, and testing for them here as
  // well would send it twice.
  if (code == 0 && !newBases_) SendEvent(std::make_shared<Events::NothingToUpdateEvent>(runtimeTaskId_));
  UpdateTask::OnCompleted(code);
}

// ---- UpdateModulesTask ------------------------------------------------------------

UpdateModulesTask::UpdateModulesTask(const Uuid& persistentTaskId, const Uuid& runtimeTaskId,
                                     const Quenta::Serialization::IContainer& settings,
                                     const Quenta::Serialization::IContainer& context,
                                     DownloadConfig::Decryptor decrypt)
    : UpdateTask(persistentTaskId, runtimeTaskId, std::move(decrypt)) {
  const auto record = ReadSettings<Settings::UpdateComponentsSettings>(settings);
  const auto info = ReadContext<BL::DownloadComponentsHostInfo>(context);
  // These members are set once, before the run starts, and only read afterwards, so the run uses
  // them without the lock.
  action_ = record.Action.Effective();
  planInformation_ = record.DownloadPlannedUpdatesInfo.Effective();
  installed_ = info.InstalledPatchIds;
  // Action 2 asks for the download; action 1 only checks what is available.
  statistics_.DownloadRequested = action_ == 2;
  Config().SetUpdaterConfiguration(record, info);
}

UpdateModulesTask::~UpdateModulesTask() { Shutdown(); }

std::shared_ptr<const TaskStatistics> UpdateModulesTask::GetStatistics() {
  std::lock_guard guard(lock_);
  // Copied under the lock; the byte count is then filled in on the copy, and the shared record
  // stays as it is.
  Statistics::ModuleUpdateStatistics record = statistics_;
  record.Transfer.BytesDownloaded = BytesTransferred();
  return std::make_shared<RecordStatistics<Statistics::ModuleUpdateStatistics>>(record);
}

ContainerPtr UpdateModulesTask::GetResult() {
  auto container = Quenta::Serialization::StlDTree::CreateContainer();
  // The run appends to the lists in result_, so the lock is held while they are saved.
  std::lock_guard guard(lock_);
  Save(*container, result_);
  return container;
}

namespace {

// "MP{...}" 1, "CF{...}" 2, "CFRECALL{...}" 3; the identifier is the text
// from the "{" on. 0 when the name is none of these.
std::int32_t ParseFixName(const std::wstring& fixName, std::wstring& id) {
  const auto brace = fixName.find(L'{');
  if (brace == std::wstring::npos) return 0;
  const std::wstring prefix = fixName.substr(0, brace);
  // Set before the prefix is judged, so id is filled even when 0 is returned for an unknown
  // prefix, and the caller has to test the type. "CF{12}" gives id "{12}" and kPatch. The prefixes
  // are case-sensitive: "cf{12}" gives 0.
  id = fixName.substr(brace);
  if (prefix == L"MP") return PatchInfo::kMaintenancePackage;
  if (prefix == L"CF") return PatchInfo::kPatch;
  if (prefix == L"CFRECALL") return PatchInfo::kRecall;
  return 0;
}

// Makes a new object at each call, so the available and the downloaded list do not share entries.
std::shared_ptr<PatchInfo> MakePatch(std::int32_t type, const std::wstring& id, const VRUPD::FileEntry& f) {
  auto patch = std::make_shared<PatchInfo>(id);
  patch->type = type;
  patch->file_name = f.fileName;
  patch->more_info_url = f.url;
  return patch;
}

// For log lines only: a text that cannot be converted is shown as "?" and does not stop the run.
std::string U8(const std::wstring& s) {
  try {
    return platform::text::ToUtf8(s);
  } catch (const platform::text::ConversionError&) {
    return "?";
  }
}

}  // namespace

// Decides for each file whether it is downloaded, and records what was found. With {A} installed,
// CF{A} is skipped, CF{B} is needed, CFRECALL{A} is a recall and CFRECALL{B} is skipped. The lock
// is taken in short blocks because SendEvent needs it too.
bool UpdateModulesTask::PreprocessFilesToDownload(VRUPD::FileList& files) {
  const char* where = "UpdateModulesTask::PreprocessFilesToDownload(): ";
  for (auto& f : files) {
    if (f.kind == 4 || f.kind == 5) {
      f.download = false;
      continue;
    }
    // Only kind 1 carries a fix name to judge; the files of other kinds keep their download flag.
    if (f.kind != 1) continue;
    std::wstring id;
    const std::int32_t type = ParseFixName(f.fixName, id);
    // Without a known type there is no telling what to do with the file, so it is neither listed
    // nor downloaded.
    if (type == 0) {
      NORVA_LOG_TEXT(GetLogger_wp(), 300, where << "Failed to parse fixname: " << U8(f.fixName));
      f.download = false;
      continue;
    }
    {
      std::lock_guard guard(lock_);
      // Listed before the choices below, so the available list also holds installed patches and
      // those that will not be downloaded.
      result_.AvailableEntries.push_back(MakePatch(type, id, f));
    }
    NORVA_LOG_TEXT(GetLogger_wp(), 400, where << "Available: " << U8(f.fileName) << "; uid=" << U8(id)
                                              << "; type=" << type << "; url=" << U8(f.url));
    // Maintenance packages are not downloaded, whatever the action. With planInformation_ set they
    // are counted and announced.
    if (type == PatchInfo::kMaintenancePackage) {
      f.download = false;
      if (planInformation_) {
        NORVA_LOG_TEXT(GetLogger_wp(), 500, where << "MP available event generated");
        {
          std::lock_guard guard(lock_);
          ++statistics_.AvailableMpPatches;
        }
        SendEvent(std::make_shared<Events::PatchAvailableEvent<8227>>(runtimeTaskId_, f.fileName, f.url));
      }
      continue;
    }
    bool installed = false;
    for (const auto& i : installed_) {
      if (EqualNoCase(i, id)) {
        installed = true;
        NORVA_LOG_TEXT(GetLogger_wp(), 500, where << "Found installed patch: " << U8(id));
        break;
      }
    }
    // A recall matters only for an installed patch. There is no file to fetch, so it is put in the
    // result here; AnalyzeDownloadedFiles will not see it as downloaded. When only checking, it is
    // counted and announced but left out of DownloadedPatches.
    if (type == PatchInfo::kRecall && installed) {
      f.download = false;
      {
        std::lock_guard guard(lock_);
        ++statistics_.RecallCandidates;
        if (action_ != 1) result_.DownloadedPatches.push_back(MakePatch(PatchInfo::kRecall, id, f));
      }
      if (action_ == 1) {
        NORVA_LOG_TEXT(GetLogger_wp(), 500, where << "recall - only check for updates");
        SendEvent(std::make_shared<Events::PatchAvailableEvent<8243>>(runtimeTaskId_, f.fileName, f.url));
      } else {
        NORVA_LOG_TEXT(GetLogger_wp(), 500, where << "will be recalled: " << U8(id));
      }
    } else if (type == PatchInfo::kPatch && !installed) {
      {
        // Counted for both actions; whether the patch is downloaded is decided after this.
        std::lock_guard guard(lock_);
        ++statistics_.NeededCfPatches;
      }
      if (action_ == 1) {
        NORVA_LOG_TEXT(GetLogger_wp(), 500, where << "patch - only check for updates");
        SendEvent(std::make_shared<Events::PatchAvailableEvent<8240>>(runtimeTaskId_, f.fileName, f.url));
        f.download = false;
      } else {
        NORVA_LOG_TEXT(GetLogger_wp(), 500, where << "patch should be downloaded: " << U8(id));
      }
    } else {
      // What is left is a patch that is already installed or the recall of one that is not.
      f.download = false;
    }
  }
  if (action_ == 1) {
    // Set before the cancel, so that OnCompleted can tell this stop from one asked for from
    // outside.
    checkOnlyFinished_ = true;
    Downloader().Cancel();
  }
  return true;
}

void UpdateModulesTask::AnalyzeDownloadedFiles(VRUPD::FileList& files) {
  for (const auto& f : files) {
    // Of the kind 1 files, preprocessing leaves the flag set only for patches that are needed.
    // That is why the type is given as kPatch below and the one parsed from the name is not used.
    if (f.kind != 1 || !f.download) continue;
    std::wstring id;
    ParseFixName(f.fixName, id);
    {
      std::lock_guard guard(lock_);
      patchesDownloaded_ = true;
      result_.DownloadedPatches.push_back(MakePatch(PatchInfo::kPatch, id, f));
      ++statistics_.DownloadedPatches;
    }
    NORVA_LOG_TEXT(GetLogger_wp(), 500, "UpdateModulesTask::AnalyzeDownloadedFiles(): "
                                            << "Patch downloaded: " << U8(f.fileName) << "; url=" << U8(f.url));
  }
}

void UpdateModulesTask::OnCompleted(std::int32_t code) {
  // Only checking: the task itself stopped the updater before the download.
  if (code == 1 && checkOnlyFinished_) code = 0;
  // Copied out under the lock, which must be free again before SendEvent.
  bool downloaded = false;
  {
    std::lock_guard guard(lock_);
    downloaded = patchesDownloaded_;
  }
  // Results 2 and 3 are left to the base class, which sends the event for them.
  if (code == 0 && !downloaded) SendEvent(std::make_shared<Events::NothingToUpdateEvent>(runtimeTaskId_));
  UpdateTask::OnCompleted(code);
}

// ---- UpdateRetranslationTask -----------------------------------------------------

UpdateRetranslationTask::UpdateRetranslationTask(const Uuid& persistentTaskId, const Uuid& runtimeTaskId,
                                                 const Quenta::Serialization::IContainer& settings,
                                                 const Quenta::Serialization::IContainer& context,
                                                 DownloadConfig::Decryptor decrypt)
    : UpdateTask(persistentTaskId, runtimeTaskId, std::move(decrypt)) {
  const auto record = ReadSettings<Settings::RetranslateUpdatesSettings>(settings);
  const auto info = ReadContext<BL::RetranslateHostInfo>(context);
  Config().SetUpdaterConfiguration(record, info);
}

UpdateRetranslationTask::~UpdateRetranslationTask() { Shutdown(); }

std::shared_ptr<const TaskStatistics> UpdateRetranslationTask::GetStatistics() {
  return std::make_shared<RecordStatistics<Statistics::TransferStatistics>>(
      Statistics::TransferStatistics{BytesTransferred()});
}

void UpdateRetranslationTask::OnFileInstalled(const std::wstring& file) {
  SendEvent(std::make_shared<Events::ModuleRetranslatedEvent>(runtimeTaskId_, file));
}

// An updated file is reported with the same event as a newly installed one.
void UpdateRetranslationTask::OnFileUpdated(const std::wstring& file) {
  SendEvent(std::make_shared<Events::ModuleRetranslatedEvent>(runtimeTaskId_, file));
}

// Reasons 1 to 4 are passed on as they are; a value outside that range becomes 0 in the event.
void UpdateRetranslationTask::OnFileNotInstalled(const std::wstring& file, std::int32_t reason) {
  SendEvent(std::make_shared<Events::ModuleNotRetranslatedEvent>(runtimeTaskId_, file,
                                                                 reason >= 1 && reason <= 4 ? reason : 0));
}

// ---- registration --------------------------------------------------------------------

void RegisterUpdateTasks(TaskFactory& factory, DownloadConfig::Decryptor decrypt) {
  // The unnamed pointer is there only to let the compiler deduce T; the callers pass null and it
  // is not used. The lambda holds its own copy of decrypt, and each task gets a copy from it.
  auto creator = [decrypt]<class T>(const TaskStartArgs& args, T*) -> std::unique_ptr<Task> {
    // Both pointers are checked here because they are dereferenced for the constructor below.
    if (!args.settings) throw SettingsError(SettingsErrorCode::kInvalidData, kSource, __LINE__, "no settings");
    if (!args.context) throw SettingsError(SettingsErrorCode::kInvalidData, kSource, __LINE__, "no context");
    return std::make_unique<T>(args.persistentTaskId, args.runtimeTaskId, *args.settings, *args.context, decrypt);
  };
  // Each registered function captures creator by copy, so it stays valid after this function has
  // returned.
  factory.Register(Settings::task_type::kDownloadBases,
                   [creator](const TaskStartArgs& a) { return creator(a, static_cast<UpdateBasesTask*>(nullptr)); });
  factory.Register(Settings::task_type::kDownloadComponents,
                   [creator](const TaskStartArgs& a) { return creator(a, static_cast<UpdateModulesTask*>(nullptr)); });
  factory.Register(Settings::task_type::kRetranslateUpdates, [creator](const TaskStartArgs& a) {
    return creator(a, static_cast<UpdateRetranslationTask*>(nullptr));
  });
}

}  // namespace Tarsk::WP
