/*
 * Runs the on-access component for one task and, when the context hands interception to this
 * instance, a scan of the active threats beside it. Settings and context are translated into the
 * host's parameter record at construction and at each reload, and the component takes them up at
 * its start or restart. The message relay tells the component of bases reloads and calls this task
 * back, which then begins a new scan run. Statistics join the component's record with the scan's
 * counts summed over its runs; activeThreatsLock_ guards those sums and the scan's operations. A
 * failure of the component reaches the caller, while one of the scan is only logged.
 */
#include "wp/onaccesstask.h"

#include <algorithm>

#include "component/library.h"
#include "enginemessages.h"
#include "norvartp/oas.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/events/task_events.h"
#include "tarsk/settings/archive.h"
#include "tarsk/settings/task_settings_ser.h"
#include "wp/componentadapters.h"
#include "wp/enginescanner.h"
#include "wp/errors.h"
#include "wp/logger.h"
#include "wp/scanparamstranslator.h"
#include "wp/settingshelpers.h"

namespace Tarsk::WP {

namespace {

namespace qs = Quenta::Serialization;

constexpr char kSource[] = "wp\\onaccesstask2";
constexpr char kComponent[] = "norvartp.so";
constexpr char kEngineMessageExport[] = "NorvartpEngineMessage";
constexpr std::int32_t kOnAccessType = 4097;
// The scan record's counters: 17 object counters, then the scan's own two.
constexpr std::size_t kScanCounters = 19;

// The number must be 0 to 21, the size of the name table; it is not checked here. The highest key
// written below is 21.
qs::Tag Key(std::uint32_t number) {
  static const wchar_t* const kNames[] = {L"0",  L"1",  L"2",  L"3",  L"4",  L"5",  L"6",  L"7",  L"8",  L"9",  L"10",
                                          L"11", L"12", L"13", L"14", L"15", L"16", L"17", L"18", L"19", L"20", L"21"};
  return qs::Tag{number, kNames[number]};
}

// The protection record: "__VersionInfo" {1, 2}; keys 1 to 17 counters 1 to
// 17; key 18 a container, version {1, 0}, whose keys 1 to 8 are counters 18
// to 25; key 19 counter 26; key 20 counter 27; key 21 counter 28 (the
// accesses denied). Counters are unsigned longs.
class ProtectionStatistics final : public TaskStatistics {
 public:
  // A short vector is filled up with zeros, so Write can index counters 1 to 28 without checking.
  explicit ProtectionStatistics(std::vector<std::uint32_t> counters) : counters_(std::move(counters)) {
    counters_.resize(28);
  }
  void Write(qs::IContainer& container) const override {
    qs::WriteVersion(container, qs::kVersionTag, 1, 2);
    for (std::uint32_t i = 1; i <= 17; ++i) container.Write(Key(i), counters_[i - 1]);
    const auto component = container.CreateContainer(Key(18));
    qs::WriteVersion(*component, qs::kVersionTag, 1, 0);
    // Key 1 takes index 17, which is counter 18, and key 8 takes index 24, which is counter 25.
    for (std::uint32_t i = 1; i <= 8; ++i) component->Write(Key(i), counters_[17 + i - 1]);
    container.Write(Key(19), counters_[25]);
    container.Write(Key(20), counters_[26]);
    container.Write(Key(21), counters_[27]);
  }

 private:
  std::vector<std::uint32_t> counters_;
};

Settings::OasSettings ReadSettings(const qs::IContainer& container) {
  Settings::OasSettings settings;
  ReadTaskSettings(settings, container);
  return settings;
}

// The service sends the task's whole context; the component takes the
// trusted zone from it, the task its two switches (the accessing parties,
// tag 2, and the scan of the active threats, tag 8).
BL::OasTaskContext ReadContext(const qs::IContainer* container) {
  // A null container leaves the default context, so a task sent no context is still created,
  // without a trusted zone.
  BL::OasTaskContext context;
  if (container) ReadTaskContext(context, *container);
  return context;
}

// What the scan of the active threats runs on: the on-demand defaults with
// one area, the active threats, and an empty context.
ContainerPtr ActiveThreatsSettings() {
  Settings::OdsSettings settings;
  Settings::OdsSettings::ScanArea area;
  area.AreaType = 14;
  area.AreaName = L"ActiveThreats";
  settings.ScanScope.value.push_back(area);
  auto container = qs::StlDTree::CreateContainer();
  Settings::SaveFull(settings, *container);
  return container;
}

ContainerPtr ActiveThreatsContext() {
  auto container = qs::StlDTree::CreateContainer();
  Settings::SaveEnvironment(Settings::OdsTaskEnvironmentSettings{}, *container);
  return container;
}

// The scan of the active threats by the on-demand plug-in.
class PluginActiveThreatsScan final : public ActiveThreatsScan {
 public:
  PluginActiveThreatsScan(const platform::Uuid& runtimeTaskId, const qs::IContainer& settings,
                          const qs::IContainer& context, StoreAccess stores)
      : scan_(runtimeTaskId, settings, context, std::vector<std::uint8_t>{}, std::move(stores)) {}

  void SetObserver(ComponentTaskObserver* observer) override { scan_.SetObserver(observer); }
  void Start(EngineManager& engines, PendingObserver* pending) override { scan_.Start(engines, pending); }
  void Stop() override { scan_.Stop(); }
  void Suspend() override { scan_.Suspend(); }
  void Resume() override { scan_.Resume(); }
  std::vector<std::uint32_t> GetStatistics() override { return scan_.GetStatistics(); }
  std::uint64_t Runs() const override { return scan_.Runs(); }

 private:
  OnDemandScan scan_;
};

}  // namespace

// The settings are read in the initializer list, so unreadable ones end the construction before
// the host exists. args.settings must not be null; the maker in RegisterOnAccessTask checks that
// first. The numbers given to the host are the places its errors name, for example 173 in
// "wp\onaccesstask2(173)" for a failed stop.
OnAccessTask::OnAccessTask(const TaskStartArgs& args, const OnAccessTaskServices& services,
                           const ActiveThreatsScanMaker& makeActiveThreatsScan)
    : runtimeId_(args.runtimeTaskId),
      services_(services),
      settings_(ReadSettings(*args.settings)),
      host_(args.runtimeTaskId, std::make_unique<CLOASTASK::COASProtectionTask>(),
            HostNames{kSource, "OAS", {.obtain = 126, .start = 145, .stop = 173, .suspend = 201, .resume = 229,
                                       .statistics = 511}},
            StoreAccess{services.quarantine, services.backup, services.user}) {
  const BL::OasTaskContext context = ReadContext(args.context.get());
  context_ = Settings::MakeOasTaskEnvironment(context);
  // Set before Rebuild, which copies it into the component's record.
  intercepts_ = context.Handover;
  NORVA_LOG(GetLogger_wp(), 400, "OnAccessTask2::OnAccessTask2()",
            (intercepts_ ? "this instance intercepts" : "another instance intercepts: no filter in this one"));
  Rebuild(settings_, context_);
  accessingParties_ = context.Reserved;
  host_.SetHooks(this);
  // Stays the last step that can throw before the task is registered as a listener: the destructor
  // does not run for a constructor that threw, so an earlier registration could leave the relay
  // with a pointer to a dead task.
  if (context.Handover) CreateActiveThreatsScan(makeActiveThreatsScan);
}

void OnAccessTask::CreateActiveThreatsScan(const ActiveThreatsScanMaker& make) {
  constexpr char kWhere[] = "OnAccessTask2::OnAccessTask2()";
  NORVA_LOG(GetLogger_wp(), 500, kWhere, "Perform active infections scanning");
  if (make) {
    activeThreats_ = make(runtimeId_);
  } else {
    const ContainerPtr settings = ActiveThreatsSettings();
    NORVA_LOG(GetLogger_wp(), 500, kWhere, "creating ODS context");
    const ContainerPtr context = ActiveThreatsContext();
    activeThreats_ = std::make_unique<PluginActiveThreatsScan>(
        runtimeId_, *settings, *context, StoreAccess{services_.quarantine, services_.backup, services_.user});
  }
  // The run number at creation is the baseline; FollowRuns takes a different number to mean that a
  // new run began. Both counter vectors get their full 19 entries here because later code indexes
  // them unchecked.
  activeThreatsRun_ = activeThreats_->Runs();
  earlierRuns_.assign(kScanCounters, 0);
  currentRun_.assign(kScanCounters, 0);
  activeThreats_->SetObserver(&activeThreatsObserver_);
  // A task without an engine (made only to check what it is sent) hears no reload.
  if (services_.engines) EngineMessageRelay::Instance().AddListener(*services_.engines, this);
  NORVA_LOG(GetLogger_wp(), 500, kWhere, "exit");
}

// The listener goes first: RemoveListener waits for a reload notification in progress, and after
// it none can start a scan on a task being torn down. activeThreatsLock_ must not be held across
// that wait, since the notification may need it.
OnAccessTask::~OnAccessTask() {
  if (activeThreats_ && services_.engines) EngineMessageRelay::Instance().RemoveListener(*services_.engines, this);
  if (relayAttached_) EngineMessageRelay::Instance().Detach(*services_.engines);
  // The stop takes the filter's marks away, which needs the privilege; a
  // component that never started answers 3, which is no matter here.
  try {
    const InterceptionPrivilege privilege;
    host_.Stop();
  } catch (const std::exception& e) {
    NORVA_LOG(GetLogger_wp(), 300, "OnAccessTask2::~OnAccessTask2()", "stop failed: " << Quenta::ErrorText(e));
  }
  NORVA_LOG(GetLogger_wp(), 500, "OnAccessTask2::~OnAccessTask2()", "exit");
  // Destroyed here by hand, while the observer it reports to and the task's other members still
  // exist.
  activeThreats_.reset();
}

// The unchecked cast relies on the constructor having given the host a COASProtectionTask; change
// the two together.
CLOASTASK::COASProtectionTask& OnAccessTask::Record() {
  return static_cast<CLOASTASK::COASProtectionTask&>(host_.parameters());
}

void OnAccessTask::Rebuild(const Settings::OasSettings& settings, const Settings::OasTaskEnvironmentSettings& context) {
  // The trusted zone is cleared in a copy only. The caller's context keeps it, so a later settings
  // reload that turns the switch back on finds the processes and rules again.
  Settings::OasTaskEnvironmentSettings effective = context;
  NORVA_LOG(GetLogger_wp(), 500, "OnAccessTask2::PrepareContext()",
            "m_bUseTrusted=" << settings.UseTrustedZoneSettings.Effective());
  if (!settings.UseTrustedZoneSettings.Effective()) {
    NORVA_LOG(GetLogger_wp(), 500, "OnAccessTask2::PrepareContext()", "clearing TZ");
    effective.TrustedProcessesEnabled = false;
    effective.TrustedProcesses.clear();
    effective.ExclusionRules.clear();
  }
  // A value without a component counterpart stops the translation half way:
  // it is found on a scratch record first, so the task's record stays whole.
  CLOASTASK::COASProtectionTask scratch;
  BuildOnAccessParameters(settings, scratch);
  BuildOnAccessContext(effective, scratch);
  // Repeats the translation that has just passed on the scratch record, with the same inputs. If
  // the scratch pass throws, this point is not reached and Record() keeps its former values.
  BuildOnAccessParameters(settings, Record());
  BuildOnAccessContext(effective, Record());
  // Taken from the task and not from the context passed in: ReloadContext does not update
  // intercepts_, so a reload keeps the role chosen at construction.
  Record().intercept = intercepts_ ? 1 : 0;
}

// The component starts first. If it refuses, the exception leaves before the relay is attached or
// a scan begun.
void OnAccessTask::Start() {
  const auto library = LoadScanPlugin(kComponent, kSource);
  auto scanner = EngineScanner::Create(services_.engines->GetService(this)->GetScanner());
  {
    const InterceptionPrivilege privilege;
    host_.Start(*library, std::move(scanner), {});
  }
  // Stop does not detach, so a second Start must not attach again: the destructor makes just one
  // Detach call for this task.
  if (!relayAttached_) {
    if (auto sender = reinterpret_cast<EngineMessageRelay::Sender>(library->Symbol(kEngineMessageExport))) {
      EngineMessageRelay::Instance().Attach(*services_.engines, sender);
      relayAttached_ = true;
    } else {
      NORVA_LOG(GetLogger_wp(), 300, "OnAccessTask2::Start()",
                library->file() << " takes no engine messages: bases reloads will not reach it");
    }
  }
  StartActiveThreatsScan("OnAccessTask2::Start()");
}

// The component is stopped first, and its error skips the scan's stop. The inner block drops the
// privilege before the scan is touched; Suspend and Resume follow the same pattern.
void OnAccessTask::Stop() {
  {
    const InterceptionPrivilege privilege;
    host_.Stop();
  }
  OnActiveThreatsScan("OnAccessTask2::Stop()", "stop ODS", [](ActiveThreatsScan& scan) { scan.Stop(); });
}

void OnAccessTask::Suspend() {
  {
    const InterceptionPrivilege privilege;
    host_.Suspend();
  }
  OnActiveThreatsScan("OnAccessTask2::Suspend()", "suspend ODS", [](ActiveThreatsScan& scan) { scan.Suspend(); });
}

void OnAccessTask::Resume() {
  {
    const InterceptionPrivilege privilege;
    host_.Resume();
  }
  OnActiveThreatsScan("OnAccessTask2::Resume()", "ODS", [](ActiveThreatsScan& scan) { scan.Resume(); });
}

// Runs one operation on the scan under activeThreatsLock_ and does nothing if the task has no
// scan. Standard exceptions are logged and swallowed, so a scan that cannot start or stop does not
// fail the task's own operation.
template <class Operation>
void OnAccessTask::OnActiveThreatsScan(const char* where, const char* what, Operation operation) {
  if (!activeThreats_) return;
  NORVA_LOG(GetLogger_wp(), 500, where, what << " begin");
  std::lock_guard guard(activeThreatsLock_);
  try {
    operation(*activeThreats_);
  } catch (const std::exception& e) {
    NORVA_LOG(GetLogger_wp(), 300, where, what << " failed: " << Quenta::ErrorText(e));
  }
  // Also done after a failure, because a start can throw after its run has begun. Without a new
  // run number this changes nothing.
  FollowRuns(false);
}

// The figures are read inside the same locked operation that starts the scan, so no other reader
// comes between the old run's last count and the new run.
void OnAccessTask::StartActiveThreatsScan(const char* where) {
  OnActiveThreatsScan(where, "start ODS", [this](ActiveThreatsScan& scan) {
    // The run before ends with what it counted up to here.
    FollowRuns(true);
    scan.Start(*services_.engines, this);
  });
}

// The caller holds activeThreatsLock_; this method does not take it. Example for one counter: run
// 1 was last read at 3, so earlier is 0 and current 3. When run 2 is noticed, earlier becomes 3
// and current 0, and the total stays 3. A reading of 2 then makes the total 5.
void OnAccessTask::FollowRuns(bool read) {
  const std::uint64_t run = activeThreats_->Runs();
  // The change of run must be handled before the read below; otherwise the new run's figures would
  // replace the old run's before those were added up.
  if (run != activeThreatsRun_) {
    for (std::size_t i = 0; i < kScanCounters; ++i) earlierRuns_[i] += currentRun_[i];
    currentRun_.assign(kScanCounters, 0);
    activeThreatsRun_ = run;
  }
  if (!read) return;
  try {
    // A run that has not begun to count yet (or a scan never started) has
    // no statistics: its figures stay as they were.
    const std::vector<std::uint32_t> figures = activeThreats_->GetStatistics();
    // A reading replaces the last one, since a run's figures are running totals. A vector shorter
    // than 19 is ignored, and entries past 19 are not used.
    if (figures.size() >= kScanCounters) std::copy_n(figures.begin(), kScanCounters, currentRun_.begin());
  } catch (const std::exception& e) {
    NORVA_LOG(GetLogger_wp(), 500, "OnAccessTask2::FollowRuns()", "no ODS statistics: " << Quenta::ErrorText(e));
  }
}

// Called by the relay while it holds its listener lock, so nothing on this path may add or remove
// a listener: that mutex is not recursive.
void OnAccessTask::NotifyBasesReloaded() {
  constexpr char kWhere[] = "OnAccessTask2::NotifyBasesReloaded()";
  NORVA_LOG(GetLogger_wp(), 500, kWhere, "begin");
  // In any state but running, the reload starts no scan; the next Start begins one itself.
  if (host_.GetState() == ADTASK::kStateRunning) StartActiveThreatsScan(kWhere);
  NORVA_LOG(GetLogger_wp(), 500, kWhere, "end");
}

// Settings that cannot be read or translated are reported as an event, and the task goes on with
// its old ones. A failed restart is different: its error goes to the caller, by then settings_
// already holds the new values, and the engine message below is not sent.
void OnAccessTask::ReloadParams(const qs::IContainer& container) {
  NORVA_LOG(GetLogger_wp(), 500, "OnAccessTask2::ReloadParams()", "begin");
  Settings::OasSettings settings;
  try {
    settings = ReadSettings(container);
    Rebuild(settings, context_);
  } catch (const Tarsk::BasicError& e) {
    ReportReloadError("error reloading OAS parameters", 265, e);
    return;
  }
  // Replaced only after Rebuild has succeeded, because ReloadContext translates settings_ again
  // with each new context.
  settings_ = std::move(settings);
  NORVA_LOG(GetLogger_wp(), 500, "OnAccessTask2::ReloadParams()", "restart task");
  {
    const InterceptionPrivilege privilege;
    host_.Restart(275);
  }
  // What the engine is asked for changed: verdicts remembered under the old
  // settings no longer hold.
  EngineMessageRelay::Instance().NotifySettingsChanged();
}

void OnAccessTask::ReloadContext(const qs::IContainer& container) {
  NORVA_LOG(GetLogger_wp(), 500, "OnAccessTask2::ReloadContext()", "begin");
  Settings::OasTaskEnvironmentSettings context;
  // Held in a local until Rebuild has accepted the context, so a refused one leaves both context_
  // and accessingParties_ as they were.
  bool accessingParties = false;
  try {
    const BL::OasTaskContext read = ReadContext(&container);
    accessingParties = read.Reserved;
    context = Settings::MakeOasTaskEnvironment(read);
    Rebuild(settings_, context);
  } catch (const Tarsk::BasicError& e) {
    ReportReloadError("error reloading OAS context", 301, e);
    return;
  }
  context_ = std::move(context);
  accessingParties_ = accessingParties;
  const InterceptionPrivilege privilege;
  host_.Restart(311);
}

// Wraps the cause in a reload error, logs it, and sends it as an event if an observer is set.
// Nothing is thrown, so the reload methods return normally after it.
void OnAccessTask::ReportReloadError(const char* what, std::uint32_t line, const Quenta::Error& cause) {
  const WorkingProcessError error(WorkingProcessErrorCode::kReloadFailed, kSource, line, what, &cause);
  NORVA_LOG(GetLogger_wp(), 200, "OnAccessTask2::Reload", error.GetFullDescription());
  if (observer()) observer()->OnTaskEvent(std::make_shared<Events::TaskInternalErrorEvent>(runtimeId_, error));
}

void OnAccessTask::SetObserver(Observer* observer) {
  Observe(observer, host_, EventQoS{1, EventQoS::kRefuse});
  NORVA_LOG(GetLogger_wp(), 500, "OnAccessTask2::SetObserver()", "");
}

std::shared_ptr<const TaskStatistics> OnAccessTask::GetStatistics() {
  NORVARTP::COASStatistic statistic;
  // The component is asked first. If it refuses, as it does before it was started, the exception
  // ends the call and the scan's figures are not reported alone.
  host_.GetStatistic(statistic);
  StatisticWords words = WordsOf(statistic);
  // The component's own counters follow the common record.
  words[42] = statistic.queue_length;
  words[43] = statistic.objects_per_second;
  words[44] = statistic.interceptor_threads;
  words[45] = statistic.requests_in_processing;
  words[46] = statistic.driver_counter1;
  words[47] = statistic.driver_counter2;
  words[48] = statistic.driver_counter3;
  words[49] = statistic.denied_accesses;
  std::vector<std::uint32_t> counters = OnAccessStatistics(words);
  // Guarantees that indexes 25 and 26 exist for the additions below, however many counters the
  // conversion returned.
  counters.resize(28);
  if (activeThreats_) {
    std::lock_guard guard(activeThreatsLock_);
    // Brings the sums up to date before they are used. If the scan gives no answer, the last
    // figures read still count, so the totals do not drop.
    FollowRuns(true);
    // The scan's 17 object counters go to the first 17, its own two figures
    // (the objects it found and those it left out) to counters 26 and 27.
    auto scanned = [this](std::size_t i) { return earlierRuns_[i] + currentRun_[i]; };
    // The scan's totals are added to the component's own counts. With 3 from earlier runs and 2
    // from the current one, counter 1 rises by 5.
    for (std::size_t i = 0; i < 17; ++i) counters[i] += scanned(i);
    counters[25] += scanned(17);
    counters[26] += scanned(18);
  }
  return std::make_shared<ProtectionStatistics>(std::move(counters));
}

void OnAccessTask::GetRestoreContext(std::vector<std::uint8_t>&) {
  throw WorkingProcessError(WorkingProcessErrorCode::kNotSupported, kSource, 577);
}

// Gives null when the parties are not wanted or the message carries none. A single missing text
// does not prevent the event: with no host and the user "bob", the host name stays empty and the
// user is set.
Events::EventPtr InfectedAccessEvent(const platform::Uuid& runtimeTaskId, const CLEVENTS::CTaskMessage& message,
                                     bool accessingParties) {
  if (!accessingParties || !message.accessing) return nullptr;
  auto event = std::make_shared<Events::InfectedAccessDetectedEvent>(runtimeTaskId);
  if (message.accessing->first) event->SetHostName(message.accessing->first);
  if (message.accessing->second) event->SetUserName(message.accessing->second);
  return event;
}

// An infected access is answered with 0 even when no event was sent, be it for unwanted parties or
// for lack of an observer. Every other code gives nullopt.
std::optional<std::uint32_t> OnAccessTask::BeforeEvent(const CLEVENTS::CTaskMessage& message) {
  if (message.code != CLEVENTS::kInfectedObjectAccessed) return std::nullopt;
  if (const Events::EventPtr event = InfectedAccessEvent(runtimeId_, message, accessingParties_))
    if (observer()) observer()->OnTaskEvent(event);
  return 0;
}

// The end of a scan run is only logged and not passed on, so the task's observer does not take it
// for the end of the protection task.
void OnAccessTask::ActiveThreatsObserver::OnTaskCompleted() {
  NORVA_LOG(GetLogger_wp(), 500, "OdsObserver::", "OnTaskCompleted()");
}

void OnAccessTask::ActiveThreatsObserver::OnTaskEvent(const Events::EventPtr& event) {
  NORVA_LOG(GetLogger_wp(), 500, "OdsObserver::", "OnTaskEvent()");
  // Events of the scan go to the same observer as the task's own, and are dropped while none is
  // set.
  if (task_.observer()) task_.observer()->OnTaskEvent(event);
}

void RegisterOnAccessTask(TaskFactory& factory, OnAccessTaskServices services) {
  // The services are captured by value because the factory calls this later, when the parameter is
  // gone. The objects they point to must outlive the factory's use of it.
  factory.Register(kOnAccessType, [services](const TaskStartArgs& args) -> std::unique_ptr<Task> {
    if (!args.settings) throw SettingsError(SettingsErrorCode::kInvalidData, kSource, __LINE__, "no settings");
    return std::make_unique<OnAccessTask>(args, services);
  });
}

}  // namespace Tarsk::WP
