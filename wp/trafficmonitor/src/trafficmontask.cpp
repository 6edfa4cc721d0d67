/*
 * Turns the settings of the web and mail traffic-monitor tasks into a plug-in parameter record and
 * runs the plug-in's task on it. One template carries both monitors; a traits struct supplies the
 * settings type, names, translation and counter selection. A registered creator refuses missing
 * settings, then the constructor fills the record held by host_. Start loads the plug-in first,
 * then asks the connector for the service, then starts the host; a parameter reload rewrites the
 * same record and restarts the host. Statistics travel from the host through the traits' counter
 * selection into a record that can be written to a container.
 */
#include "wp/trafficmontask.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <stdexcept>

#include "component/library.h"
#include "platform/process.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/events/task_events.h"
#include "wp/componentadapters.h"
#include "wp/enginescanner.h"
#include "wp/errors.h"
#include "wp/logger.h"
#include "wp/scanparamstranslator.h"
#include "wp/settingshelpers.h"

namespace Tarsk::WP {

namespace qs = Quenta::Serialization;

// Compile-time policy of TrafficMonTask. It stands outside the unnamed namespace because the
// header declares the same struct and names it in the WebTrafficMonTask alias.
struct WebTrafficMonTraits {
  using Settings = Tarsk::Settings::WebTrafficMonitorSettings;
  static constexpr std::int32_t kType = 4100;
  static constexpr const char* kName = "WebTrafficMon";
  static constexpr const char* kSource = "wp\\webtrafficmontask";
  static void Build(const Settings& s, CLTMTASK::CTMProtectionTask& r) { BuildWebMonitorParameters(s, r); }
  static std::vector<std::uint32_t> Counters(const StatisticWords& w) { return WebMonitorStatistics(w); }
};

struct MailTrafficMonTraits {
  using Settings = Tarsk::Settings::MailTrafficMonitorSettings;
  static constexpr std::int32_t kType = 4101;
  static constexpr const char* kName = "MailTrafficMon";
  static constexpr const char* kSource = "wp\\mailtrafficmontask";
  static void Build(const Settings& s, CLTMTASK::CTMProtectionTask& r) { BuildMailMonitorParameters(s, r); }
  static std::vector<std::uint32_t> Counters(const StatisticWords& w) { return MailMonitorStatistics(w); }
};

namespace {

constexpr char kComponent[] = "norvatraffic.so";
constexpr char kConnectorSource[] = "wp\\trafficmonitorconnector";
constexpr std::size_t kScanCounters = 12;

// The number indexes kNames, so it must stay below 20. For TrafficStatistics this means at most 30
// counters: index 29 gets key 29 - 12 + 2 = 19.
qs::Tag Key(std::uint32_t number) {
  static const wchar_t* const kNames[] = {L"0",  L"1",  L"2",  L"3",  L"4",  L"5",  L"6",  L"7",  L"8",  L"9",
                                          L"10", L"11", L"12", L"13", L"14", L"15", L"16", L"17", L"18", L"19"};
  return qs::Tag{number, kNames[number]};
}

// A monitor's record: "__VersionInfo" {1, 0}; key 1 a container, {1, 0},
// whose keys 1 to 12 are the first twelve counters; keys 2, 3, ... the rest.
class TrafficStatistics final : public TaskStatistics {
 public:
  explicit TrafficStatistics(std::vector<std::uint32_t> counters) : counters_(std::move(counters)) {}
  void Write(qs::IContainer& container) const override {
    qs::WriteVersion(container, qs::kVersionTag, 1, 0);
    const auto scan = container.CreateContainer(Key(1));
    qs::WriteVersion(*scan, qs::kVersionTag, 1, 0);
    // Index 0 goes to key 1 and index 11 to key 12. The size check lets a shorter vector write
    // just the counters it has.
    for (std::size_t i = 0; i < kScanCounters && i < counters_.size(); ++i)
      scan->Write(Key(static_cast<std::uint32_t>(i + 1)), counters_[i]);
    // Key 1 of the outer container is already the scan container, so index 12 becomes key 2, index
    // 13 key 3, and so on.
    for (std::size_t i = kScanCounters; i < counters_.size(); ++i)
      container.Write(Key(static_cast<std::uint32_t>(i - kScanCounters + 2)), counters_[i]);
  }

 private:
  std::vector<std::uint32_t> counters_;
};

// The texts of the Win32 codes a service start can fail with.
const char* ReasonText(int code) {
  // A code outside the table gives nullptr, the default 0 of Fail included; Fail then leaves out
  // the parentheses.
  switch (code) {
    case 5:
      return "The requested access was denied";
    case 123:
      return "The specified service name is invalid";
    case 1053:
      return "Timeout occured";
    case 1060:
      return "The specified service does not exist";
    default:
      return nullptr;
  }
}

// Throws std::runtime_error, the type EnsureTrafficMonitorService catches. Fail("OpenService
// failed", 1060) gives "OpenService failed(The specified service does not exist)", with no space
// before the parenthesis.
[[noreturn]] void Fail(const char* step, int code = 0) {
  const char* reason = ReasonText(code);
  throw std::runtime_error(reason ? std::string(step) + "(" + reason + ")" : std::string(step));
}

// A unit name as systemd takes it: letters, digits and ":-_.\@" only.
bool ValidUnitName(const std::string& name) {
  // "/" is not among the accepted characters, so a name such as "../norvasrvtm" is refused before
  // it is joined to a unit folder.
  if (name.empty() || name.size() > 200 || name[0] == '-') return false;
  // The cast matters for the bytes of non-ASCII UTF-8 text: where char is signed they are
  // negative, and std::isalnum is undefined for such values.
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view(":-_.\\@").find(c) == std::string_view::npos)
      return false;
  return true;
}

}  // namespace

// ---- The service ----------------------------------------------------------------------------

SystemdServiceStarter::SystemdServiceStarter(std::string systemctl, std::vector<std::string> unitFolders,
                                             std::chrono::seconds timeout)
    : systemctl_(std::move(systemctl)), unitFolders_(std::move(unitFolders)), timeout_(timeout) {}

// Returns normally once systemctl reports the unit active; every Fail names the step that went
// wrong. The name and the unit file are checked before any process is started.
void SystemdServiceStarter::operator()(const std::wstring& name) const {
  namespace proc = platform::process;
  if (::access(systemctl_.c_str(), X_OK) != 0) Fail("OpenSCManager failed");
  std::string narrow;
  try {
    narrow = platform::text::ToUtf8(name);
  } catch (const std::exception&) {
    Fail("OpenService failed", 123);
  }
  if (!ValidUnitName(narrow)) Fail("OpenService failed", 123);
  const std::string unit = narrow + ".service";
  bool installed = false;
  for (const std::string& folder : unitFolders_) {
    // With an error code, a folder that cannot be examined counts as not holding the unit instead
    // of raising filesystem_error in place of the step's text.
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::path(folder) / unit, ec)) installed = true;
  }
  if (!installed) Fail("OpenService failed", 1060);

  // Runs systemctl with `verb`; its exit code, or -1 when it did not end in time.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  // The calls share one deadline, so is-active, start and the second is-active divide timeout_
  // between them. A call that begins after the deadline waits 0 ms. A failed spawn throws straight
  // out of the starter.
  auto run = [&](const char* verb) -> int {
    proc::SpawnOptions options;
    options.null_input = true;
    options.output_file = "/dev/null";
    proc::Process child;
    // "--" ends the options, so the unit name after it is taken as an operand.
    if (proc::Spawn(systemctl_, {"systemctl", verb, "--", unit}, options, child) != 0) Fail("OpenSCManager failed");
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    proc::ExitStatus status;
    // The remaining time can be negative; without the clamp to 0, -1 would be cast to 4294967295.
    if (!child.Wait(static_cast<std::uint32_t>(std::max<std::int64_t>(left.count(), 0)), &status)) {
      child.Signal(SIGKILL);
      // Collects the killed child, which would otherwise stay behind as a zombie.
      child.Wait(0xFFFFFFFFu);
      return -1;
    }
    // A systemctl ended by a signal counts as an ordinary failure, which keeps -1 for the timeout
    // alone.
    return status.exited ? status.code : 1;
  };
  // Anything but 0, a timeout included, goes on to the start attempt.
  if (run("is-active") == 0) return;
  const int started = run("start");
  if (started == -1) Fail("StartService failed", 1053);
  if (started != 0) Fail("StartService failed");
  // A successful start is not taken as proof: the unit may already have ended again, so its state
  // is asked once more.
  const int active = run("is-active");
  if (active == -1) Fail("QueryServiceStatus failed", 1053);
  if (active != 0) Fail("QueryServiceStatus failed");
}

TrafficMonitorConnector::TrafficMonitorConnector(ServiceStarter starter) : starter_(std::move(starter)) {}

void TrafficMonitorConnector::EnsureTrafficMonitorService() const {
  try {
    starter_(L"norvasrvtm");
  } catch (const std::runtime_error& e) {
    // Built once, so that the log entry and the exception carry the same description.
    const WorkingProcessError error(WorkingProcessErrorCode::kTrafficServiceFailed, kConnectorSource, __LINE__,
                                    std::string("Traffic Monitor service start error: ") + e.what());
    NORVA_LOG(GetLogger_wp(), 200, "TrafficMonitorConnector::EnsureTrafficMonitorService", error.GetFullDescription());
    throw error;
  }
}

// ---- The tasks ------------------------------------------------------------------------------

namespace {

template <class Traits>
typename Traits::Settings ReadSettings(const qs::IContainer& container) {
  typename Traits::Settings settings;
  ReadTaskSettings(settings, container);
  return settings;
}

// Translates on a scratch record first, so that a value without a plug-in
// counterpart leaves `record` whole.
template <class Traits>
void Translate(const typename Traits::Settings& settings, CLTMTASK::CTMProtectionTask& record) {
  CLTMTASK::CTMProtectionTask scratch;
  // Build returns nothing, so a refusal arrives as an exception; thrown here, it leaves before the
  // second call touches the live record.
  Traits::Build(settings, scratch);
  Traits::Build(settings, record);
}

}  // namespace

template <class Traits>
TrafficMonTask<Traits>::TrafficMonTask(const TaskStartArgs& args, const TrafficMonitorTaskServices& services)
    : runtimeId_(args.runtimeTaskId),
      services_(services),
      context_(args.context),
      host_(args.runtimeTaskId, std::make_unique<CLTMTASK::CTMProtectionTask>(),
            HostNames{Traits::kSource, Traits::kName}, StoreAccess{}) {
  // The cast holds because host_ was given a CTMProtectionTask just above. args.settings must not
  // be null, which the registered creator checks. An exception here means no task object exists
  // and its destructor does not run.
  Translate<Traits>(ReadSettings<Traits>(*args.settings),
                    static_cast<CLTMTASK::CTMProtectionTask&>(host_.parameters()));
}

template <class Traits>
TrafficMonTask<Traits>::~TrafficMonTask() {
  // Destructors are noexcept by default, so an exception leaving this one would end the process.
  try {
    host_.Stop();
  } catch (const std::exception& e) {
    NORVA_LOG(GetLogger_wp(), 300, "TrafficMonTask::~TrafficMonTask", "stop failed: " << Quenta::ErrorText(e));
  }
}

template <class Traits>
void TrafficMonTask<Traits>::Start() {
  // Comes before the service: when the plug-in cannot be loaded, the exception leaves here and no
  // service is started for nothing.
  const auto library = LoadScanPlugin(kComponent, Traits::kSource);
  try {
    // The connector and engines pointers are used without a null check and must stay valid as long
    // as the task may be started.
    services_.connector->EnsureTrafficMonitorService();
  } catch (const WorkingProcessError& error) {
    // Logged by the connector; the monitor starts anyway, and the service's
    // failure reaches the task's report as an internal error.
    if (observer()) observer()->OnTaskEvent(std::make_shared<Events::TaskInternalErrorEvent>(runtimeId_, error));
  }
  host_.Start(*library, EngineScanner::Create(services_.engines->GetService(this)->GetScanner()), {});
}

template <class Traits>
void TrafficMonTask<Traits>::Stop() {
  host_.Stop();
}
template <class Traits>
void TrafficMonTask<Traits>::Suspend() {
  host_.Suspend();
}
template <class Traits>
void TrafficMonTask<Traits>::Resume() {
  host_.Resume();
}

template <class Traits>
void TrafficMonTask<Traits>::ReloadParams(const qs::IContainer& container) {
  try {
    Translate<Traits>(ReadSettings<Traits>(container), static_cast<CLTMTASK::CTMProtectionTask&>(host_.parameters()));
  } catch (const Tarsk::BasicError& e) {
    // Returning here skips the restart, so the plug-in's task goes on with the parameters it had.
    ReportReloadError("parameters", __LINE__, e);
    return;
  }
  // Outside the try block, so a refusal by the plug-in reaches the caller and is not reported as a
  // settings error.
  host_.Restart();
}

template <class Traits>
void TrafficMonTask<Traits>::ReloadContext(const qs::IContainer& container) {
  // The round trip through the binary form gives the task a tree of its own, independent of the
  // caller's container.
  context_ = qs::StlDTree::CreateContainer(qs::StlDTree::ToBinary(container));
  host_.Restart();
}

template <class Traits>
void TrafficMonTask<Traits>::ReportReloadError(const char* what, std::uint32_t line, const Quenta::Error& cause) {
  // Gives, for example, "error reloading WebTrafficMon parameters". The line comes from the
  // caller, so the error points at the reload that failed.
  const std::string text = std::string("error reloading ") + Traits::kName + " " + what;
  const WorkingProcessError error(WorkingProcessErrorCode::kReloadFailed, Traits::kSource, line, text, &cause);
  NORVA_LOG(GetLogger_wp(), 200, "TrafficMonTask::Reload", error.GetFullDescription());
  if (observer()) observer()->OnTaskEvent(std::make_shared<Events::TaskInternalErrorEvent>(runtimeId_, error));
}

template <class Traits>
void TrafficMonTask<Traits>::SetObserver(Observer* observer) {
  // Set the observer before Start: a service failure met while there is none is logged but not
  // delivered as an event.
  Observe(observer, host_, EventQoS{1, EventQoS::kRefuse});
}

template <class Traits>
std::shared_ptr<const TaskStatistics> TrafficMonTask<Traits>::GetStatistics() {
  CTMSStatistic statistic;
  host_.GetStatistic(statistic);
  return std::make_shared<TrafficStatistics>(Traits::Counters(WordsOf(statistic)));
}

template <class Traits>
void TrafficMonTask<Traits>::GetRestoreContext(std::vector<std::uint8_t>&) {
  throw WorkingProcessError(WorkingProcessErrorCode::kNotSupported, Traits::kSource, __LINE__);
}

// The member bodies and the traits are defined in this source alone, so users of the two aliases
// link against these instantiations.
template class TrafficMonTask<WebTrafficMonTraits>;
template class TrafficMonTask<MailTrafficMonTraits>;

namespace {

template <class Traits>
void RegisterMonitor(TaskFactory& factory, const TrafficMonitorTaskServices& services) {
  // Captures the two pointers by value, since the creator outlives this call and its reference
  // parameter.
  factory.Register(Traits::kType, [services](const TaskStartArgs& args) -> std::unique_ptr<Task> {
    if (!args.settings) throw SettingsError(SettingsErrorCode::kInvalidData, Traits::kSource, __LINE__, "no settings");
    return std::make_unique<TrafficMonTask<Traits>>(args, services);
  });
}

}  // namespace

void RegisterTrafficMonitorTasks(TaskFactory& factory, TrafficMonitorTaskServices services) {
  RegisterMonitor<WebTrafficMonTraits>(factory, services);
  RegisterMonitor<MailTrafficMonTraits>(factory, services);
}

}  // namespace Tarsk::WP
