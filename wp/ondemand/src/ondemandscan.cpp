/*
 * Runs an on-demand scan by filling one parameter record and handing it to a component host. The
 * constructor translates the settings and then the context into that record, and Start loads the
 * plug-in, gets the engine, decides whether the restore context still applies and starts the host.
 * Callbacks come back through the relay, which stamps restore contexts with the bases noted by
 * Start. The lock guards those bases, the restore context and the progress figures, and is not
 * held while the observer or the host is called.
 */
#include "wp/ondemandscan.h"

#include <algorithm>

#include "norvademand/ods_statistic.h"
#include "tarsk/events/task_events.h"
#include "wp/componentadapters.h"
#include "wp/enginescanner.h"
#include "wp/errors.h"
#include "wp/logger.h"
#include "wp/scanparamstranslator.h"
#include "wp/settingshelpers.h"

namespace Tarsk::WP {

namespace {
constexpr const char kSource[] = "wp\\ondemandtask";
constexpr const char kPlugin[] = "norvademand.so";
}  // namespace

OnDemandScan::OnDemandScan(const platform::Uuid& runtimeTaskId, const Quenta::Serialization::IContainer& settings,
                           const Quenta::Serialization::IContainer& context, std::vector<std::uint8_t> restoreContext,
                           StoreAccess stores)
    : runtimeId_(runtimeTaskId),
      host_(runtimeTaskId, std::make_unique<CLODSTASK::CODSProtectionTask>(), HostNames{kSource, "ODS"},
            std::move(stores)),
      restoreContext_(std::move(restoreContext)) {
  Settings::OdsSettings ods;
  ReadTaskSettings(ods, settings);
  // Must be set before PrepareContext runs, which decides by it whether the exclusion rules are
  // kept.
  useTrustedZone_ = ods.UseTrustedZoneSettings.Effective();
  BuildOnDemandParameters(ods, Record());
  PrepareContext(context);
}

// The host owns the record; the cast holds because the constructor gave it a CODSProtectionTask.
CLODSTASK::CODSProtectionTask& OnDemandScan::Record() {
  return static_cast<CLODSTASK::CODSProtectionTask&>(host_.parameters());
}

// Serves both the constructor and ReloadContext. It changes the record only; a running plug-in
// learns of it through the host's Restart.
void OnDemandScan::PrepareContext(const Quenta::Serialization::IContainer& context) {
  Settings::OdsTaskEnvironmentSettings environment;
  ReadTaskContext(environment, context);
  // Dropped on every call, so a reloaded context cannot bring exclusions back into a scan whose
  // settings turned the trusted zone off.
  if (!useTrustedZone_) {
    NORVA_LOG(GetLogger_wp(), 500, "OnDemandTask::PrepareContext", "clearing TZ");
    environment.ExclusionRules.clear();
  }
  BuildOnDemandContext(environment, Record());
}

void StartOnDemandPlugin(ComponentTaskHost& host, EngineManager& engines, PendingObserver* pending,
                         const std::vector<std::uint8_t>& restoreContext, const char* source) {
  // Loaded before the engine is asked for, so a plug-in that cannot be loaded fails without
  // waiting for the engine.
  const auto library = LoadScanPlugin(kPlugin, source);
  host.Start(*library, EngineScanner::Create(engines.GetService(pending)->GetScanner()), restoreContext);
}

void OnDemandScan::Start(EngineManager& engines, PendingObserver* pending) {
  const auto library = LoadScanPlugin(kPlugin, kSource);
  const std::shared_ptr<AntiVirusService> service = engines.GetService(pending);
  const EngineServiceStatistics statistics = service->GetStatistics();
  const BasesStamp bases{statistics.signature_count, statistics.bases_time};
  const std::vector<std::uint8_t> stamped = GetRestoreContext();
  // Comes back empty when the stamp does not match these bases; the message below is for that case
  // and not for a scan that had no context to begin with.
  std::vector<std::uint8_t> restore = RestoreContextFor(bases, stamped);
  if (!stamped.empty() && restore.empty()) {
    NORVA_LOG(GetLogger_wp(), 400, "OnDemandTask::Start",
              "the restore context was not written with the bases in use: the scan starts from the beginning");
  }
  {
    // Stored before the host starts, since the plug-in may send a restore context as soon as it
    // runs and the relay stamps it with this value.
    std::lock_guard guard(lock_);
    bases_ = bases;
  }
  host_.Start(*library, EngineScanner::Create(service->GetScanner()), restore);
}

void OnDemandScan::Relay::OnTaskCompleted() {
  if (scan_.observer_) scan_.observer_->OnTaskCompleted();
}

void OnDemandScan::Relay::OnTaskEvent(const Events::EventPtr& event) {
  if (scan_.observer_) scan_.observer_->OnTaskEvent(event);
}

void OnDemandScan::Relay::OnSendRestoreContext(const platform::Uuid& runtimeTaskId,
                                               const std::vector<std::uint8_t>& data) {
  if (!scan_.observer_) return;
  BasesStamp bases;
  {
    // The stamp is copied out so that the observer is called without the lock; an observer that
    // asked for the scan's figures would otherwise deadlock on it.
    std::lock_guard guard(scan_.lock_);
    bases = scan_.bases_;
  }
  scan_.observer_->OnSendRestoreContext(runtimeTaskId, StampRestoreContext(bases, data));
}

void OnDemandScan::Stop() { host_.Stop(); }
void OnDemandScan::Suspend() { host_.Suspend(); }
void OnDemandScan::Resume() { host_.Resume(); }

void OnDemandScan::ReloadContext(const Quenta::Serialization::IContainer& context) {
  try {
    PrepareContext(context);
  } catch (const SettingsError& e) {
    // An unreadable context ends here, before Restart, and the settings error travels as the cause
    // of the reported one.
    const WorkingProcessError error(WorkingProcessErrorCode::kReloadFailed, kSource, __LINE__,
                                    "error reloading ODS context", &e);
    if (observer_) observer_->OnTaskEvent(std::make_shared<Events::TaskInternalErrorEvent>(runtimeId_, error));
    return;
  } catch (const std::exception& e) {
    // A product error goes with it as its cause.
    throw ScanToolError(1L, kSource, __LINE__, "error reloading ODS", dynamic_cast<const Quenta::Error*>(&e));
  }
  host_.Restart();
}

std::vector<std::uint32_t> OnDemandScan::GetStatistics() {
  CODSStatistic statistic;
  // Queried before the lock is taken. If it raises, the figures of the last successful query stay.
  host_.GetStatistic(statistic);
  std::lock_guard guard(lock_);
  completePercent_ = statistic.complete_percent;
  estimatedFinishTime_ = statistic.estimated_finish_time;
  return OnDemandStatistics(WordsOf(statistic));
}

// Answers from the last GetStatistics call and does not query the plug-in; 0 until then.
std::uint32_t OnDemandScan::CompletePercent() const {
  std::lock_guard guard(lock_);
  return completePercent_;
}

std::int64_t OnDemandScan::EstimatedFinishTime() const {
  std::lock_guard guard(lock_);
  return estimatedFinishTime_;
}

std::vector<std::uint8_t> OnDemandScan::GetRestoreContext() const {
  std::lock_guard guard(lock_);
  return restoreContext_;
}

}  // namespace Tarsk::WP
