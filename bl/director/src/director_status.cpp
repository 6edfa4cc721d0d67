// What the director answers about the product: its information (the
// install manifest, the registry's install values, the applied patches), its
// aggregated status and general statistics, and the applied patches' events.
#include <algorithm>
#include <stdexcept>

#include "director_impl.h"
#include "patch_event_publisher.h"
#include "platform/text.h"
#include "tarsk/statistics/task_statistics_holder.h"
#include "tool/system/local_time.h"

namespace Tarsk::BL {

using director_detail::kInstallKey;
using director_detail::MachineKey;
using director_detail::Now;
using director_detail::PackedDate;

namespace {

// One value of the registry's "Install" key, read on its own: a failure is
// logged and leaves the field as it was.
template <typename Read>
void ReadInstallValue(const char* what, Read&& read) {
  // Each value is read through its own call, so a missing language, say, does not keep the
  // platform or the identifier from being read.
  try {
    read();
  } catch (const std::exception& e) {
    DIRECTOR_LOG(logging::levels::error, "GetProductInfo", "unable to get product install " << what << e.what());
  }
}

// Turns a failed registry result into an exception, which is how the lambdas below leave early and
// get their message logged by ReadInstallValue.
void Check(const platform::registry::Result& result) {
  if (!result) throw std::runtime_error(result.message);
}

}  // namespace

// Fills the information in layers, and the order matters: the manifest's values come first, the
// registry's install values replace them where they can be read, and the patch dates are then
// compared with the resulting install time. Missing sources are logged or skipped, so the caller
// may get a partly filled result. The return value is the packed service start time, the same as
// in the ServiceStartTime field.
std::int64_t DirectorImpl::GetProductInfo(ProductInfo& info) {
  namespace inst = platform::installer;
  // The product's own properties and features, as the install script
  // recorded them.
  inst::Product product;
  std::string error;
  // A failed read does not end the method: the fields below, the patch list and the features are
  // then taken from whatever product holds.
  if (!inst::Read(inst::DefaultManifest(), product, error)) {
    DIRECTOR_LOG(logging::levels::notice, "GetProductInfo", "no install manifest: " << error);
  }
  info.ProductVersion = platform::text::ToUtf8(product.version);
  info.InstallTime = PackedDate(product.installDate);
  info.InstallLanguage = 0;
  info.InstallPlatform.clear();
  // The text of a default UUID stands in until the registry supplies a valid identifier further
  // down.
  info.InstallId = platform::text::UuidToWString(platform::Uuid{});

  const platform::registry::Registry registry;
  const std::wstring key = MachineKey(std::wstring(platform::registry::kProductKey) + L"\\" + kInstallKey);
  // Without the key the values set above from the manifest remain.
  if (!registry.KeyExists(key)) {
    DIRECTOR_LOG(logging::levels::notice, "GetProductInfo",
                 "unable to get product installation properties: "
                     << "no key " << platform::text::ToUtf8(key));
  } else {
    ReadInstallValue("time: ", [&] {
      platform::registry::Value value;
      Check(registry.GetValue(key, L"InstallTime", value));
      std::int64_t time = 0;
      // The time may be stored as a number or as text; any other type is raised as an error and
      // logged by ReadInstallValue.
      if (value.type == platform::registry::ValueType::kDword) {
        time = value.dword;
      } else if (value.type == platform::registry::ValueType::kSz) {
        // stoll throws when the text has no leading number or the number is out of range. Both
        // exceptions derive from std::exception, so they end in the log as well.
        time = std::stoll(platform::text::ToUtf8(value.text));
      } else {
        throw std::runtime_error("not a time");
      }
      // Assigned only after the value has been read and converted, so a failure on the way keeps
      // the manifest's date.
      info.InstallTime = static_cast<std::int64_t>(LocalTimeToPacked(time));
    });
    ReadInstallValue("LCID: ", [&] { Check(registry.GetDword(key, L"InstallLCID", info.InstallLanguage)); });
    ReadInstallValue("platform: ",
                     [&] { Check(registry.GetString(key, L"InstallPlatformType", info.InstallPlatform)); });
    ReadInstallValue("id: ", [&] {
      std::wstring text;
      Check(registry.GetString(key, L"InstallID", text));
      platform::Uuid id;
      if (!platform::text::UuidFromString(text, id)) throw std::runtime_error("not a UUID");
      info.InstallId = platform::text::UuidToWString(id);
    });
  }

  // The patches the installer knows, and the latest installation.
  info.InstalledPatches.clear();
  // Must follow the registry read, since InstallTime may have been replaced there. The loop then
  // raises it to the newest patch date: with an install time of 100 and patches dated 90 and 130,
  // the result is 130.
  info.LastInstallTime = info.InstallTime;
  for (const inst::Patch& patch : product.patches) {
    auto entry = std::make_shared<PatchInfo>(patch.code);
    entry->type = PatchInfo::kPatch;
    entry->display_name = patch.displayName;
    entry->more_info_url = patch.moreInfoUrl;
    entry->install_date = PackedDate(patch.installDate);
    info.LastInstallTime = std::max(info.LastInstallTime, entry->install_date);
    info.InstalledPatches.push_back(std::move(entry));
  }

  // The patch database's entries that apply to this installation.
  info.ApplicablePatches.clear();
  std::wstring dataFolder;
  Director::GetAppDataFolder(dataFolder);
  const std::wstring patchFile = dataFolder + L"patchinfo.dat";
  std::error_code ec;
  Storages::PatchInfoStorage patches(patchFile);
  // The error code overload of exists reports failure as false instead of throwing. It is tested
  // first, so Open is not tried on a file that isn't there.
  if (!std::filesystem::exists(platform::text::ToUtf8(patchFile), ec) || !patches.Open(true)) {
    DIRECTOR_LOG(logging::levels::notice, "GetProductInfo",
                 "cannot open database " << platform::text::ToUtf8(patchFile));
  } else if (auto available = patches.GetAvailablePatches(); !available) {
    // Read but not understood: no patch is offered, and the log does not
    // call a damaged database empty.
    DIRECTOR_LOG(logging::levels::error, "GetProductInfo",
                 "cannot read the patches of database " << platform::text::ToUtf8(patchFile));
  } else if (available->empty()) {
    DIRECTOR_LOG(logging::levels::notice, "GetProductInfo", "database is empty.");
  } else {
    for (const PatchInfo& patch : *available) {
      // Patches are matched by uid against the list just built from the manifest, so that list has
      // to be complete before this loop starts.
      const bool known = std::any_of(info.InstalledPatches.begin(), info.InstalledPatches.end(),
                                     [&](const auto& installed) { return installed->uid == patch.uid; });
      // A maintenance package is offered regardless of what is installed. A patch is offered only
      // while its uid is not installed, and a recall only when it is: for an installed uid the
      // kPatch entry is skipped and the kRecall entry is kept.
      if (patch.type == PatchInfo::kMaintenancePackage || (patch.type == PatchInfo::kPatch && !known) ||
          (patch.type == PatchInfo::kRecall && known)) {
        info.ApplicablePatches.push_back(std::make_shared<PatchInfo>(patch));
      }
    }
  }

  // The components: the two that are always there, then the features.
  static const struct {
    std::int32_t code;
    const wchar_t* feature;
  } kFeatures[] = {{component::kOas, L"Oas"},
                   {component::kOds, L"Ods"},
                   {component::kScriptChecker, L"ScriptChecker"},
                   {component::kWebTrafficMonitor, L"WebTrafficMonitor"},
                   {component::kMailTrafficMonitor, L"MailTrafficMonitor"},
                   {component::kHostBlocker, L"HostBlocker"},
                   {component::kTessel, L"Tessel"}};
  // The assignment replaces the whole list, so filling the same info twice does not repeat
  // components. Installed features follow in the order of the table above.
  info.Components = {4, 5};
  for (const auto& feature : kFeatures) {
    if (product.IsInstalled(feature.feature)) info.Components.push_back(feature.code);
  }
  // Without a bases manager the two bases fields keep the values the caller passed in.
  if (const auto bases = Share(avBasesManager)) {
    const BasesInfo current = bases->GetBasesInfo();
    info.BasesDate = current.date;
    info.BasesValue = current.records;
  }
  info.ServiceStartTime = static_cast<std::int64_t>(LocalTimeToPacked(startTime));
  return info.ServiceStartTime;
}

// Collects the figures from whichever managers exist at the moment. The fields of an absent
// manager keep the defaults of a fresh record, so the method also works during start and shutdown.
Statistics::ProductGeneralStatistics DirectorImpl::GetAppStatistics() {
  Statistics::ProductGeneralStatistics statistics;
  if (const auto bases = Share(avBasesManager)) {
    const BasesInfo current = bases->GetBasesInfo();
    statistics.BasesDate = current.date;
    statistics.BasesRecordCount = current.records;
  }
  if (const auto workers = Share(wpManager)) statistics.WorkerProcessCount = workers->GetWPCount();
  // The clock may be set back while the service runs. With a start time of 1000 and a current time
  // of 940 the difference is -60, which is raised to 0; cast directly to 32 unsigned bits it would
  // read 4294967236 seconds.
  statistics.SecondsSinceStart = static_cast<std::uint32_t>(std::max<std::int64_t>(0, Now() - startTime));
  if (const auto tasks = Share(taskManager)) {
    auto packed = [](std::int64_t time) {
      // A negative time is no real moment, so it is passed on unchanged instead of being converted
      // to a packed date.
      return time < 0 ? time : static_cast<std::int64_t>(LocalTimeToPacked(time));
    };
    statistics.LastFullScanTime = packed(tasks->GetLastFullScanTime());
    statistics.LastBasesUpdateTime = packed(tasks->GetLastBasesUpdateTime());
    statistics.LastCriticalAreasScanTime = packed(tasks->GetLastCriticalAreasScanTime());
    // A failed read of the last update attempt costs only this one field, which becomes 0; the
    // statistics gathered above are still returned.
    try {
      TaskRuntimeInfo attempt;
      tasks->GetLastBasesUpdateAttempt(attempt);
      statistics.TaskState = attempt.CurrentState;
    } catch (const std::exception&) {
      statistics.TaskState = 0;
    }
  }
  return statistics;
}

namespace {

// The statistics record of a holder of task type `Type`; false for a holder
// of another type.
template <std::int32_t Type, typename Record>
bool RecordOf(const Statistics::TaskStatisticsHolderPtr& holder, Record& out) {
  // A null holder fails the cast too, so a task without statistics takes the same path as one of
  // another type, and out stays untouched.
  const auto* typed = dynamic_cast<const Statistics::TaskStatisticsHolder<Type>*>(holder.get());
  if (!typed) return false;
  out = typed->GetRecord();
  return true;
}

template <typename Section>
void StoreLimits(const Section& settings, std::uint32_t& sizeLimit, std::uint32_t& freeSpace) {
  // A limit whose check is switched off is reported as 0, whatever number is stored beside it: a
  // size limit of 200 with CheckSizeLimit off gives 0.
  sizeLimit = settings.CheckSizeLimit.Effective() ? settings.SizeLimit.Effective() : 0;
  freeSpace = settings.CheckFreeSpaceThreshold.Effective() ? settings.FreeSpaceThreshold.Effective() : 0;
}

}  // namespace

// Gathers settings, task states, storage statistics and alerts into one record. The settings and
// task managers are required and their absence raises an error; the other sources are optional,
// and a field whose source is missing or refuses keeps the caller's value. The shared pointers
// taken at the top keep both managers alive for the whole call.
void DirectorImpl::GetProductAggregatedStatus(ProductAggregatedStatus& status) {
  const auto settings = Share(settingsManager);
  const auto tasks = Share(taskManager);
  if (!settings || !tasks) throw ProductError(-1, "the service is not running", "bl/director", __LINE__);
  Settings::BLSettings bl;
  if (settings->GetAppSettings(bl)) {
    status.basesWarningThreshold = bl.BasesOutdateThresholdWarning.Effective();
    status.basesCriticalThreshold = bl.BasesOutdateThresholdCritical.Effective();
  }
  // The two real-time tasks: name, state of the running instance and its
  // statistics.
  auto task = [&](std::uint32_t n, std::wstring& name, std::int32_t& state, auto&& statistics) {
    const platform::Uuid ptid = PredefinedTaskId(n);
    TaskPersistentInfo info;
    if (settings->GetTaskInfo(ptid, info)) name = info.Name;
    TaskRuntimeInfo runtime;
    // The name has been stored by now, so a task without a running instance still appears by name,
    // while its state and statistics stay as they were.
    if (!tasks->GetRuntimeInfoByPtid(ptid, runtime)) return;
    state = runtime.CurrentState;
    statistics(tasks->GetTaskStatistics(runtime.RuntimeTaskId));
  };
  task(1, status.rtpTaskName, status.rtpTaskState,
       [&](const Statistics::TaskStatisticsHolderPtr& holder) { RecordOf<4097>(holder, status.rtpStatistics); });
  task(2, status.scTaskName, status.scTaskState, [&](const Statistics::TaskStatisticsHolderPtr& holder) {
    Statistics::SCTaskStatistics sc;
    // The record is read into a local first because the status has its own, smaller type for it. A
    // holder of another type leaves the status unchanged.
    if (!RecordOf<4098>(holder, sc)) return;
    // The values are matched by position, so their order must follow the fields of scStatistics.
    status.scStatistics = {sc.Processed, sc.Infected, sc.Suspicious, sc.ScriptsBlocked};
  });
  Settings::HostBlockingSettings hostBlocking;
  if (settings->GetAppSettings(hostBlocking)) status.hostBlockingEnabled = hostBlocking.Enabled.Effective();
  Settings::QuarantineSettings quarantineSettings;
  if (settings->GetAppSettings(quarantineSettings)) {
    StoreLimits(quarantineSettings, status.quarantineSizeLimit, status.quarantineFreeSpaceThreshold);
  }
  if (const auto store = Share(quarantine)) store->GetStatistics(status.quarantineStatistics);
  Settings::BackupSettings backupSettings;
  if (settings->GetAppSettings(backupSettings)) {
    StoreLimits(backupSettings, status.backupSizeLimit, status.backupFreeSpaceThreshold);
  }
  if (const auto store = Share(backup)) store->GetStatistics(status.backupStatistics);
  status.strongModeOn = tasks->IsStrongModeOn();
  // This call shares the managers again by itself and does not depend on the pointers held here.
  status.times = GetAppStatistics();
  status.alertState = alerts.Snapshot();
}

// The result tells whether another pass is wanted. It is false when there is no database or it has
// no records, which ends the processing, and true after records were handled or an error was
// caught, so that a failed pass is tried again. The time argument is not used.
bool DirectorImpl::ProcessAppliedPatchesInfo(std::int64_t) {
  DIRECTOR_LOG(logging::levels::detail, "ProcessAppliedPatchesInfo", "enter.");
  try {
    std::wstring dataFolder;
    Director::GetAppDataFolder(dataFolder);
    const std::wstring path = dataFolder + L"patchinfo.dat";
    std::error_code ec;
    Storages::PatchInfoStorage store(path);
    if (!std::filesystem::exists(platform::text::ToUtf8(path), ec) || !store.Open(true)) {
      DIRECTOR_LOG(logging::levels::notice, "ProcessAppliedPatchesInfo",
                   "database was not created " << platform::text::ToUtf8(path));
      return false;
    }
    const auto records = store.GetPatchingInfoList();
    // A missing list is treated like an empty one here: both end the processing.
    if (!records || records->empty()) {
      DIRECTOR_LOG(logging::levels::notice, "ProcessAppliedPatchesInfo", "database is empty.");
      return false;
    }
    return PublishAppliedPatches(store, *records);
  } catch (const Quenta::Error& e) {
    // Caught ahead of the general clause so that the log can tell a storage library error from an
    // unknown one.
    DIRECTOR_LOG(logging::levels::error, "ProcessAppliedPatchesInfo", "error occurred: " << e.what());
  } catch (const std::exception& e) {
    DIRECTOR_LOG(logging::levels::error, "ProcessAppliedPatchesInfo",
                 "unknown "
                     << "error occurred: " << e.what());
  }
  return true;
}

// Lends the director's services to the publishing code through a host record. Its callbacks
// capture this and are used only until the call below returns, so the record can live on the
// stack.
bool DirectorImpl::PublishAppliedPatches(Storages::PatchInfoStorage& store, std::vector<PatchingInfo>& records) {
  AppliedPatchesHost host;
  host.reports = GetReportManager();
  host.post = [this](Tarsk::Events::EventPtr e) { PostEvent(std::move(e)); };
  host.setFailed = [this](const platform::Uuid& task) {
    const auto tasks = Share(taskManager);
    // Without a task manager the answer is false, which the publishing code logs as a state that
    // could not be set.
    return tasks && tasks->SetLastFinalState(task, kTaskStateFailed);
  };
  // The number of records left is not needed here, because the next pass reads the database again.
  PublishAppliedPatchRecords(store, records, host);
  // The next pass finds the database empty and ends the processing.
  return true;
}

bool DirectorImpl::ProcessAppliedPatches(std::int64_t now) { return ProcessAppliedPatchesInfo(now); }

}  // namespace Tarsk::BL
