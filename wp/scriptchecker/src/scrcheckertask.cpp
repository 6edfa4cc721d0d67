/*
 * Runs the script-monitoring component through host_, which owns the parameter record the
 * component works from. The constructor and both reloads fill that record through Rebuild, and
 * each reload then restarts the component so that it takes effect. Messages from the component
 * pass through BeforeEvent, which keeps the interruption state under its own lock; Resume and the
 * reloads repeat that state to the observer. The engine's reload notification is set once the
 * component has started and cleared before it is stopped.
 */
#include "wp/scrcheckertask.h"

#include "component/library.h"
#include "tarsk/events/task_events.h"
#include "wp/componentadapters.h"
#include "wp/enginescanner.h"
#include "wp/errors.h"
#include "wp/logger.h"
#include "wp/ondemandtask.h"
#include "wp/scanparamstranslator.h"
#include "wp/settingshelpers.h"

namespace Tarsk::WP {

namespace {

namespace qs = Quenta::Serialization;

constexpr char kSource[] = "wp\\scrcheckertask";
constexpr char kComponent[] = "norvascm.so";
constexpr std::int32_t kScriptCheckerType = 4098;

Settings::SCSettings ReadSettings(const qs::IContainer& container) {
  Settings::SCSettings settings;
  ReadTaskSettings(settings, container);
  return settings;
}

Settings::SCTaskEnvironmentSettings ReadContext(const qs::IContainer* container) {
  Settings::SCTaskEnvironmentSettings context;
  if (container) ReadTaskContext(context, *container);
  return context;
}

}  // namespace

ScrCheckerTask::ScrCheckerTask(const TaskStartArgs& args, const ScriptCheckerTaskServices& services)
    : runtimeId_(args.runtimeTaskId),
      services_(services),
      settings_(ReadSettings(*args.settings)),
      context_(ReadContext(args.context.get())),
      host_(args.runtimeTaskId, std::make_unique<CLSCRTASK::CSCRProtectionTask>(), HostNames{kSource, "SC"},
            StoreAccess{}) {
  // Can throw for a value that has no counterpart. The destructor does not run then, but host_ is
  // already complete and is destroyed as a member.
  Rebuild(settings_, context_);
  host_.SetHooks(this);
}

std::optional<std::uint32_t> ScrCheckerTask::BeforeEvent(const CLEVENTS::CTaskMessage& message) {
  if (message.code == CLEVENTS::kDriverConnectionBroken) {
    TellInterrupted(true);
    // A value answers the message here; the running message is only noted and falls through to
    // nullopt.
    return 0;
  }
  if (message.code == CLEVENTS::kTaskRunning) TellInterrupted(false);
  return std::nullopt;
}

void ScrCheckerTask::TellInterrupted(bool interrupted) {
  // The lock stays held during the observer's call, which keeps the turns in order. The mutex is
  // not recursive, so an observer must not call Resume or a reload from inside it. The state is
  // stored even without an observer.
  std::lock_guard lock(interruptedLock_);
  interrupted_ = interrupted;
  if (observer()) observer()->OnProtectionInterrupted(interrupted);
}

void ScrCheckerTask::TellInterruptionAgain() {
  std::lock_guard lock(interruptedLock_);
  // Only a loss is repeated, and repeating does not clear it: two resumes during one loss tell it
  // twice, a resume after registration tells nothing.
  if (interrupted_ && observer()) observer()->OnProtectionInterrupted(true);
}

ScrCheckerTask::~ScrCheckerTask() {
  // Cleared first, so that new bases do not restart a component that is about to stop. The stop
  // may throw, and an exception leaving a destructor would end the process.
  if (services_.engines) services_.engines->ClearReloadNotification(this);
  try {
    host_.Stop();
  } catch (const std::exception& e) {
    NORVA_LOG(GetLogger_wp(), 300, "ScrCheckerTask::~ScrCheckerTask", "stop failed: " << Quenta::ErrorText(e));
  }
}

void ScrCheckerTask::Rebuild(const Settings::SCSettings& settings, const Settings::SCTaskEnvironmentSettings& context) {
  Settings::RecordList<Settings::TrustedZoneSettings::ExclusionRule> rules;
  // With the trusted zone off the list stays empty but is still written below, so exclusions from
  // earlier settings disappear.
  if (settings.UseTrustedZoneSettings.Effective()) rules = context.ExclusionRules;
  // A value without a component counterpart stops the translation half way:
  // it is found on a scratch record first, so the task's record stays whole.
  CLSCRTASK::CSCRProtectionTask scratch;
  BuildScriptCheckerParameters(settings, scratch);
  BuildScriptCheckerContext(rules, scratch);
  // The cast holds because the constructor gave host_ a record of exactly this type.
  auto& record = static_cast<CLSCRTASK::CSCRProtectionTask&>(host_.parameters());
  BuildScriptCheckerParameters(settings, record);
  BuildScriptCheckerContext(rules, record);
}

void ScrCheckerTask::Start() {
  const auto library = LoadScanPlugin(kComponent, kSource);
  host_.Start(*library, EngineScanner::Create(services_.engines->GetService(this)->GetScanner()), {});
  // Comes last, so a start that throws never gets here.
  services_.engines->SetReloadNotification(this);
}

void ScrCheckerTask::Stop() {
  if (services_.engines) services_.engines->ClearReloadNotification(this);
  host_.Stop();
}

void ScrCheckerTask::NotifyBasesReloaded() {
  try {
    // The record is unchanged, so a restart is enough. Errors stop here instead of reaching the
    // engine's reload.
    host_.Restart();
  } catch (const std::exception& e) {
    NORVA_LOG(GetLogger_wp(), 300, "ScrCheckerTask::NotifyBasesReloaded", Quenta::ErrorText(e));
  }
}
void ScrCheckerTask::Suspend() { host_.Suspend(); }
void ScrCheckerTask::Resume() {
  host_.Resume();
  TellInterruptionAgain();
}

void ScrCheckerTask::ReloadParams(const qs::IContainer& container) {
  Settings::SCSettings settings;
  try {
    settings = ReadSettings(container);
    Rebuild(settings, context_);
  } catch (const Tarsk::BasicError& e) {
    ReportReloadError("error reloading SC context", __LINE__, e);
    return;
  }
  // Stored only after Rebuild succeeded, so a later ReloadContext combines its context with the
  // last usable settings. The restart is outside the try block: its refusal reaches the caller,
  // with the new settings already stored.
  settings_ = std::move(settings);
  host_.Restart();
  TellInterruptionAgain();
}

void ScrCheckerTask::ReloadContext(const qs::IContainer& container) {
  Settings::SCTaskEnvironmentSettings context;
  try {
    context = ReadContext(&container);
    Rebuild(settings_, context);
  } catch (const Tarsk::BasicError& e) {
    ReportReloadError("error reloading SC context", __LINE__, e);
    return;
  }
  // Mirrors ReloadParams: the new context is first tried with the current settings and kept only
  // if that worked.
  context_ = std::move(context);
  host_.Restart();
  TellInterruptionAgain();
}

void ScrCheckerTask::ReportReloadError(const char* what, std::uint32_t line, const Quenta::Error& cause) {
  const WorkingProcessError error(WorkingProcessErrorCode::kReloadFailed, kSource, line, what, &cause);
  NORVA_LOG(GetLogger_wp(), 200, "ScrCheckerTask::Reload", error.GetFullDescription());
  if (observer()) observer()->OnTaskEvent(std::make_shared<Events::TaskInternalErrorEvent>(runtimeId_, error));
}

void ScrCheckerTask::SetObserver(Observer* observer) { Observe(observer, host_, EventQoS{1, EventQoS::kRefuse}); }

std::shared_ptr<const TaskStatistics> ScrCheckerTask::GetStatistics() {
  CSCRCHStatistic statistic;
  // Raises when the component refuses. After one blocked, one allowed and one excluded script,
  // field 1 is 2 and field 4 is 1.
  host_.GetStatistic(statistic);
  return std::make_shared<CounterStatistics>(ScriptCheckerStatistics(WordsOf(statistic)), 1, 0);
}

void ScrCheckerTask::GetRestoreContext(std::vector<std::uint8_t>&) {
  throw WorkingProcessError(WorkingProcessErrorCode::kNotSupported, kSource, __LINE__);
}

void RegisterScriptCheckerTask(TaskFactory& factory, ScriptCheckerTaskServices services) {
  // The services are captured by value, but the engine manager is only pointed to and must outlive
  // the tasks. Settings are checked here because the constructor dereferences them.
  factory.Register(kScriptCheckerType, [services](const TaskStartArgs& args) -> std::unique_ptr<Task> {
    if (!args.settings) throw SettingsError(SettingsErrorCode::kInvalidData, kSource, __LINE__, "no settings");
    return std::make_unique<ScrCheckerTask>(args, services);
  });
}

}  // namespace Tarsk::WP
