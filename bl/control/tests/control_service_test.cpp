// The control interface of the real main service: norvasrv runs on temporary
// folders with its worker program beside it, and this process drives it as
// every client does, through the service-control client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "ipc/wp_interfaces.h"
#include "platform/testing/child_process.h"
#include "platform/testing/eventually.h"
#include "platform/testing/files.h"
#include "tarsk/bl/testing/service_under_test.h"
#include "platform/testing/temp_dir.h"
#include "platform/crypto.h"
#include "platform/engine/default_bases.h"
#include "platform/engine/testing.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "storages/shared_records.h"
#include "tarsk/datastruct/product_info.h"
#include "tarsk/blctrl/blproxy.h"
#include "tarsk/blctrl/callback_server.h"
#include "quenta/util/uuid_wrapper.h"
#include "tarsk/events/event.h"
#include "tarsk/events/object_events.h"
#include "tarsk/events/task_events.h"
#include "tarsk/reporting/task_report.h"
#include "tarsk/settings/tasksettingsholder.h"
#include "tarsk/statistics/task_statistics.h"

namespace {

namespace fs = std::filesystem;
namespace pp = platform::process;
namespace tree = Quenta::Serialization::StlDTree;
namespace S = Tarsk::Settings;
namespace Ev = Tarsk::Events;
namespace pet = platform::engine::testing;
using Bytes = std::vector<std::uint8_t>;
using platform::testing::Eventually;
using platform::testing::ReadWholeFile;

constexpr std::uint32_t kNobody = 65534;

// The state letter of a process from /proc ('\0' when there is none).
char ProcessState(std::int32_t pid, std::int32_t* parent = nullptr) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return '\0';
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return '\0';
  std::istringstream rest(stat.substr(close + 1));
  char state = '\0';
  std::int32_t ppid = 0;
  rest >> state >> ppid;
  if (parent) *parent = ppid;
  return state;
}

// Ended, as a zombie too (an orphan whose reaper has not come yet).
bool Gone(std::int32_t pid) {
  const char state = ProcessState(pid);
  return state == '\0' || state == 'Z';
}

// The worker processes a service started that still run.
std::set<std::int32_t> WorkersOf(std::int32_t service) {
  std::set<std::int32_t> workers;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::int32_t pid = std::stoi(name);
    std::int32_t parent = 0;
    pp::ProcessFacts facts;
    if (ProcessState(pid, &parent) != 'Z' && parent == service && pp::QueryProcess(pid, facts) == 0 &&
        facts.executable.ends_with("/norvawp")) {
      workers.insert(pid);
    }
  }
  return workers;
}

// The events a controller received, decoded.
class Received {
 public:
  void Add(std::int32_t type, const Bytes& bytes) {
    std::lock_guard lock(mutex_);
    if (auto event = Ev::CreateEvent(type, bytes.data(), bytes.size())) events_.push_back(event);
  }
  std::vector<Tarsk::TaskState> States(const platform::Uuid& rtid) {
    std::lock_guard lock(mutex_);
    std::vector<Tarsk::TaskState> states;
    for (const auto& e : events_) {
      auto s = std::dynamic_pointer_cast<Ev::TaskStateEvent>(e);
      if (s && s->runtimeTaskId == rtid) states.push_back(s->state);
    }
    return states;
  }
  // Whether the last state of the run is a final one.
  bool Ended(const platform::Uuid& rtid) {
    const auto states = States(rtid);
    if (states.empty()) return false;
    const Tarsk::TaskState last = states.back();
    return last == Tarsk::kTaskStateStopped || last == Tarsk::kTaskStateCompleted || last == Tarsk::kTaskStateFailed;
  }
  // The detections of the run: object name -> threat name.
  std::map<std::wstring, std::wstring> Threats(const platform::Uuid& rtid) {
    std::lock_guard lock(mutex_);
    std::map<std::wstring, std::wstring> threats;
    for (const auto& e : events_) {
      auto t = std::dynamic_pointer_cast<Ev::ThreatDetectedEvent>(e);
      if (t && t->runtimeTaskId == rtid) threats[t->objectName] = t->threatName;
    }
    return threats;
  }

 private:
  std::mutex mutex_;
  std::vector<Ev::EventPtr> events_;
};

class ControlServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service and its workers run as root";
    ::chmod(root_.str().c_str(), 0755);
    ASSERT_TRUE(service_.Prepare());
    for (const char* program : {NORVASRV, NORVAWP}) ASSERT_TRUE(service_.Stage(program));
    // An administrators group that exists: the service makes none.
    ASSERT_TRUE(service_.SetAdministratorsGroup(L"root"));
    // The service's engine bases: signatures made for this run.
    bases_ = std::make_unique<pet::TestBases>(service_.data() / "Bases" / "Current");
    // Its scans take one thread each (so a scan of a big tree lasts).
    service_.environment()["NORVA_COMPONENT_DIR"] = NORVA_COMPONENT_FOLDER;
    service_.environment()["NORVA_ODS_THREADS"] = "1";
    ASSERT_TRUE(service_.Start());
  }
  void TearDown() override { service_.Stop(); }

  std::string Output() const { return service_.Output(); }
  Tarsk::BLProxyForController& Proxy() { return service_.Proxy(); }

  // Registers this process as a controller (again, after a restart of the
  // service) that keeps the events of `types` it receives.
  void Listen(std::initializer_list<std::int32_t> types) {
    if (!callbacks_) {
      callbacks_ = std::make_unique<Tarsk::ControllerCallbackServer>(
          Tarsk::Rpc::kShellCallbackPrefix, [this](std::int32_t type, const Bytes& bytes) { received_.Add(type, bytes); });
      ASSERT_EQ(callbacks_->Start(), 0u);
    }
    ASSERT_EQ(Proxy().Connect(callbacks_->Endpoint()), 0) << Output();
    std::vector<std::int32_t> subscribed(types);
    ASSERT_EQ(Proxy().SubscribeEvents(subscribed.data(), static_cast<std::uint16_t>(subscribed.size())), 0);
  }
  // Whether the last state event of the run says `state`, in time.
  bool Reaches(const platform::Uuid& rtid, Tarsk::TaskState state) {
    return Eventually([&] {
      const auto states = received_.States(rtid);
      return !states.empty() && states.back() == state;
    });
  }
  // The run's states received so far, for a failure's message.
  std::string StatesOf(const platform::Uuid& rtid) {
    std::string text = "states received:";
    for (const Tarsk::TaskState s : received_.States(rtid)) text += " " + std::to_string(static_cast<int>(s));
    return text;
  }
  // A tree of folders of small clean files, large enough that a scan of it
  // is still under way when the test suspends it, however fast the machine.
  static constexpr int kTreeFolders = 10, kTreeFilesPerFolder = 200;
  static void MakeTree(const fs::path& tree) {
    for (int d = 0; d < kTreeFolders; ++d) {
      const fs::path folder = tree / ("d" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < kTreeFilesPerFolder; ++f) {
        std::ofstream(folder / ("f" + std::to_string(f))) << "clean file " << d << "/" << f;
      }
    }
  }

  // The scan counters of a run, as GetRunningTaskStatistics gives them.
  Tarsk::Statistics::ScanTaskStatistics Statistics(const platform::Uuid& rtid) {
    Tarsk::Statistics::ScanTaskStatistics record;
    Bytes bytes;
    EXPECT_EQ(Proxy().GetRunningTaskStatistics(rtid, bytes), 0) << Output();
    if (!bytes.empty()) Tarsk::Statistics::ReadStatistics(record, *tree::CreateContainer(bytes));
    return record;
  }

  // The row of a run in the task report (rowid -1 when there is none).
  Tarsk::Rpt::TaskRecord ReportRow(const platform::Uuid& rtid) const {
    Tarsk::Rpt::TaskRecord found;
    for (const auto& row : platform::testing::TaskRows(service_.data())) {
      if (row.rtid == Quenta::uuid_to_wstring(rtid)) found = row;
    }
    return found;
  }
  // The event types in the detail file of a run, with their counts.
  std::map<std::int32_t, int> DetailTypes(const platform::Uuid& rtid) const {
    std::map<std::int32_t, int> types;
    for (const auto& row : platform::testing::DetailRows(service_.data(), rtid)) ++types[row.evttype];
    return types;
  }

  // An on-demand scan of `folder` that reports what it finds.
  static Bytes ScanSettings(const fs::path& folder) {
    S::OdsSettings settings;
    S::OdsSettings::ScanArea area;
    area.AreaType = 3;
    area.AreaName = platform::text::FromUtf8(folder.string());
    area.ScanSettings.InfectedFirstAction = S::ScanSettings::ScanAction{4};
    settings.ScanScope.value.push_back(area);
    const S::TaskSettingsHolder<S::OdsSettings> holder(settings);
    const auto container = tree::CreateContainer();
    holder.SaveValues(*container);
    return tree::ToBinary(*container);
  }

  platform::testing::TempDir root_{"controlsrv"};
  platform::testing::ServiceUnderTest service_{root_.path()};
  std::unique_ptr<pet::TestBases> bases_;
  Received received_;
  std::unique_ptr<Tarsk::ControllerCallbackServer> callbacks_;
};

// A controller prepares and starts a temporary scan of a small tree in the
// service; it runs in a worker and completes; the controller receives its
// state events and its detections, the statistics count what was scanned
// and found, and the run's report holds it. A client run as an account
// without rights gets 9 and changes nothing.
TEST_F(ControlServiceTest, ATemporaryScanRunsInAWorkerAndCompletes) {
  const fs::path area = root_.path() / "area";
  fs::create_directories(area / "sub");
  for (int i = 0; i < 5; ++i) pet::WriteFile(area / ("clean" + std::to_string(i) + ".txt"), "clean " + std::to_string(i));
  pet::WriteFile(area / "sub" / "eicar.com", platform::engine::EicarText());
  pet::WriteFile(area / "sub" / "body.txt", "x " + bases_->body_sample() + " y");

  ASSERT_NO_FATAL_FAILURE(Listen({Ev::TaskStateEvent::kType, Ev::ThreatDetectedEvent::kType}));

  platform::Uuid rtid;
  ASSERT_EQ(Proxy().PrepareTemporaryTaskStart(8193, L"Scan of the area", L"", ScanSettings(area), rtid), 0) << Output();
  Tarsk::TaskInfo info;
  ASSERT_EQ(Proxy().GetTaskInfoByRuntimeId(rtid, info), 0);
  EXPECT_EQ(info.PersistentInfo.Name, L"Scan of the area");
  EXPECT_EQ(info.RuntimeInfo.CurrentState, Tarsk::kTaskStatePreparedToStart);

  // A client without rights, in a process of its own, is refused.
  {
    platform::testing::ChildProcess client(
        NORVA_CONTROL_TEST_CLIENT,
        {std::to_string(kNobody), platform::text::UuidToString(rtid), platform::text::UuidToString(rtid)});
    std::map<std::string, std::string> got;
    for (std::string line = client.Line(); line != "done" && !line.empty(); line = client.Line()) {
      const auto space = line.find(' ');
      got[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    client.Wait();
    for (const char* call : {"register", "prepare", "start", "runtime", "statistics", "settings"}) {
      EXPECT_EQ(got[call], "9") << call;
    }
    EXPECT_EQ(got["reserved"], "4");
  }
  ASSERT_EQ(Proxy().GetTaskInfoByRuntimeId(rtid, info), 0);
  EXPECT_EQ(info.RuntimeInfo.CurrentState, Tarsk::kTaskStatePreparedToStart) << "the refused start did nothing";

  Tarsk::TaskRuntimeInfo runtime;
  ASSERT_EQ(Proxy().GetTaskRuntimeInfo(rtid, runtime), 0);
  EXPECT_EQ(runtime.CurrentState, Tarsk::kTaskStatePreparedToStart);
  Tarsk::TaskRuntimeInfoList listed;
  ASSERT_EQ(Proxy().GetTasksRuntimeInfo(Tarsk::TaskFilter(8193, Tarsk::kTaskCategoryUser, false, true), listed), 0);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]->RuntimeTaskId, rtid);

  ASSERT_EQ(Proxy().StartTask(rtid), 0) << Output();
  ASSERT_TRUE(Eventually([&] { return received_.Ended(rtid); }, std::chrono::seconds(30))) << Output();
  EXPECT_EQ(received_.States(rtid),
            (std::vector<Tarsk::TaskState>{Tarsk::kTaskStateStarting, Tarsk::kTaskStateRunning,
                                           Tarsk::kTaskStateCompleted}))
      << Output();
  const auto threats = received_.Threats(rtid);
  EXPECT_EQ(threats.size(), 2u);
  EXPECT_EQ(threats.count(platform::text::FromUtf8((area / "sub" / "eicar.com").string())), 1u);
  EXPECT_EQ(threats.count(platform::text::FromUtf8((area / "sub" / "body.txt").string())), 1u);

  // The figures of the run, from its report once the instance is gone.
  const auto counters = Statistics(rtid);
  EXPECT_EQ(counters.Objects.Processed, 7u);
  EXPECT_EQ(counters.Objects.Infected, 2u);
  EXPECT_EQ(counters.Objects.ThreatsDetected, 2u);

  // The run's row in the task report, and its detections in its detail file.
  const auto row = ReportRow(rtid);
  EXPECT_EQ(row.state, Tarsk::kTaskStateCompleted);
  EXPECT_EQ(row.type, 8193);
  EXPECT_EQ(row.name, L"Scan of the area");
  EXPECT_EQ(DetailTypes(rtid)[Ev::ThreatDetectedEvent::kType], 2);

  const std::uint16_t again = Proxy().StartTask(rtid);
  EXPECT_TRUE(again == 103 || again == 102) << again << ": an ended instance does not start again";

  Proxy().UnregisterController();
  EXPECT_FALSE(Proxy().Registered());
}

// After two scans a client reads both runs from the task report, the
// detections of one from its detail report and the audit rows of the
// service's start; it deletes one run, whose detail file goes, and the audit
// report records the deletion (4119). A condition that does not parse is
// refused, not read as every row.
TEST_F(ControlServiceTest, AClientReadsAndDeletesTheReportsOfItsScans) {
  const fs::path infected = root_.path() / "infected", clean = root_.path() / "clean";
  fs::create_directories(infected);
  fs::create_directories(clean);
  pet::WriteFile(infected / "eicar.com", platform::engine::EicarText());
  pet::WriteFile(clean / "a.txt", "clean");
  ASSERT_NO_FATAL_FAILURE(Listen({Ev::TaskStateEvent::kType}));
  auto scan = [&](const wchar_t* name, const fs::path& area, platform::Uuid& rtid) {
    ASSERT_EQ(Proxy().PrepareTemporaryTaskStart(8193, name, L"", ScanSettings(area), rtid), 0) << Output();
    ASSERT_EQ(Proxy().StartTask(rtid), 0) << Output();
    ASSERT_TRUE(Reaches(rtid, Tarsk::kTaskStateCompleted)) << Output();
  };
  platform::Uuid found, nothing;
  ASSERT_NO_FATAL_FAILURE(scan(L"infected scan", infected, found));
  ASSERT_NO_FATAL_FAILURE(scan(L"clean scan", clean, nothing));

  std::int32_t count = 0;
  ASSERT_EQ(Proxy().GetTaskReportCount(L"(type == i'8193')", count), 0) << Output();
  EXPECT_EQ(count, 2);
  std::vector<Tarsk::Rpt::TaskRecord> runs;
  // Completed: the report's rows say so once the runs' controllers wrote it.
  ASSERT_TRUE(Eventually([&] {
    return Proxy().GetTaskReportRows(0, 10, L"(type == i'8193' and state == i'12'){name,a}", runs) == 0 &&
           runs.size() == 2;
  })) << Output();
  EXPECT_EQ(runs[0].name, L"clean scan");
  EXPECT_EQ(runs[1].name, L"infected scan");
  EXPECT_EQ(runs[1].rtid, platform::text::UuidToWString(found));

  std::vector<Tarsk::Rpt::TaskDetailRecord> detections;
  ASSERT_TRUE(Eventually([&] {
    return Proxy().GetDetailReportRows(found, 0, 100, L"(evttype == i'8194')", detections) == 0 &&
           !detections.empty();
  })) << Output();
  ASSERT_EQ(detections.size(), 1u);
  EXPECT_EQ(detections[0].objname, platform::text::FromUtf8((infected / "eicar.com").string()));
  EXPECT_FALSE(detections[0].virname.empty());
  ASSERT_EQ(Proxy().GetDetailReportRows(nothing, 0, 100, L"(evttype == i'8194')", detections), 0);
  EXPECT_TRUE(detections.empty());

  std::vector<Tarsk::Rpt::AuditRecord> audit;
  ASSERT_EQ(Proxy().GetAuditReportRows(0, 100, L"(evttype == i'4101')", audit), 0) << Output();
  EXPECT_EQ(audit.size(), 1u) << "the service's start";
  EXPECT_NE(Proxy().GetAuditReportRows(0, 100, L"evttype == i'4101'", audit), 0) << "not every row";

  std::vector<std::int64_t> ids;
  ASSERT_EQ(Proxy().GetTaskReportIds(L"(name == s'clean scan')", ids), 0);
  ASSERT_EQ(ids.size(), 1u);
  const fs::path detail = service_.data() / "Reports" / platform::text::UuidToString(nothing);
  EXPECT_TRUE(fs::exists(detail));
  Tarsk::FailedItem failed;
  // The run's report is in use until its instance is gone.
  ASSERT_TRUE(Eventually([&] { return Proxy().RemoveTaskReportRows(ids, failed) == 0; })) << Output();
  EXPECT_FALSE(fs::exists(detail));
  ASSERT_EQ(Proxy().GetTaskReportCount(L"(type == i'8193')", count), 0);
  EXPECT_EQ(count, 1);
  ASSERT_TRUE(Eventually([&] {
    return Proxy().GetAuditReportRows(0, 10, L"(evttype == i'4119')", audit) == 0 && audit.size() == 1;
  })) << Output();
  EXPECT_EQ(audit[0].task_name, L"clean scan");
  // The account as every event spells it, task events included.
  std::wstring root;
  ASSERT_EQ(platform::security::LookupQualifiedAccountName(0, root), platform::status::kSuccess);
  EXPECT_EQ(audit[0].username, root);
}

// A start that fails (no worker can be started: the worker program is gone)
// is answered as the failure it is, never as a success, and the run ends
// Failed with the reason in its report.
// What a client reads of the running service: the installation as the
// install manifest records it, the protection's aggregated status, and the
// protection level, for every caller.
TEST_F(ControlServiceTest, ProductInformationAndAggregatedStatusOfTheRunningService) {
  std::ofstream(service_.config() / "install.manifest") << "VersionString=8.0.0.512\nFeature=Oas:3\nFeature=Ods:3\n";
  Bytes bytes;
  ASSERT_EQ(Proxy().GetProductInfo(bytes), 0) << Output();
  Tarsk::BL::ProductInfo product;
  Tarsk::Load(*Quenta::Serialization::StlDTree::CreateContainer(bytes), product);
  EXPECT_EQ(product.ProductVersion, "8.0.0.512");
  EXPECT_EQ(product.Components, (std::vector<std::int32_t>{4, 5, 1, 2}));
  EXPECT_NE(product.ServiceStartTime, 0);

  ASSERT_EQ(Proxy().GetProductAggregatedStatus(bytes), 0) << Output();
  Tarsk::BL::ProductAggregatedStatus status;
  Tarsk::Serialization::Load(*Quenta::Serialization::StlDTree::CreateContainer(bytes), status);
  EXPECT_EQ(status.basesWarningThreshold, 7);
  EXPECT_EQ(status.basesCriticalThreshold, 14);
  EXPECT_FALSE(status.rtpTaskName.empty());
  EXPECT_EQ(status.rtpTaskState, 0) << "real-time protection is off by default";
  EXPECT_EQ(status.quarantineStatistics.obj_total, 0u);
  EXPECT_LT(status.times.SecondsSinceStart, 600u);
  EXPECT_EQ(status.times.BasesRecordCount, product.BasesValue);

  std::int32_t level = 0;
  ASSERT_EQ(Proxy().GetRtpState(level), 0);
  EXPECT_EQ(level, 6) << "not running";
}

TEST_F(ControlServiceTest, AStartThatFailsIsAnsweredAsAFailure) {
  ASSERT_NO_FATAL_FAILURE(Listen({Ev::TaskStateEvent::kType}));
  platform::Uuid rtid;
  ASSERT_EQ(Proxy().PrepareTemporaryTaskStart(8193, L"Scan", L"", ScanSettings(root_.path()), rtid), 0) << Output();

  fs::remove(service_.bin() / "norvawp");
  EXPECT_EQ(Proxy().StartTask(rtid), 0xFFFF) << Output();
  ASSERT_TRUE(Eventually([&] { return received_.Ended(rtid); }, std::chrono::seconds(30))) << Output();
  EXPECT_EQ(received_.States(rtid),
            (std::vector<Tarsk::TaskState>{Tarsk::kTaskStateStarting, Tarsk::kTaskStateFailed}));
  EXPECT_EQ(ReportRow(rtid).state, Tarsk::kTaskStateFailed);
  EXPECT_EQ(DetailTypes(rtid)[Ev::TaskInternalErrorEvent::kType], 1) << "the reason of the failure";
}

// A service stopped while a scan is under way stops the scan in its worker
// and ends promptly, with the run's report saying Stopped. Whether SIGTERM
// reaches the service alone (systemd) or SIGINT reaches its whole process
// group (Ctrl-C on the terminal it runs on): the workers run in process groups of
// their own, so the signal never reaches them and the service stops them in
// order. Nothing is left in the runtime folder.
TEST_F(ControlServiceTest, AServiceStoppedDuringAScanStopsItAndEnds) {
  for (const bool ctrl_c : {false, true}) {
    SCOPED_TRACE(ctrl_c ? "SIGINT to the process group" : "SIGTERM");
    if (ctrl_c) {
      ASSERT_TRUE(service_.Start("second.log")) << Output();
      callbacks_.reset();
    }
    const fs::path tree = root_.path() / "tree";
    if (!ctrl_c) MakeTree(tree);
    ASSERT_NO_FATAL_FAILURE(Listen({Ev::TaskStateEvent::kType}));
    platform::Uuid rtid;
    ASSERT_EQ(Proxy().PrepareTemporaryTaskStart(8193, L"Scan", L"", ScanSettings(tree), rtid), 0) << Output();
    ASSERT_EQ(Proxy().StartTask(rtid), 0) << Output();
    ASSERT_TRUE(Reaches(rtid, Tarsk::kTaskStateRunning)) << StatesOf(rtid) << "\n" << Output();
    // Suspended: it cannot end on its own before the stop.
    ASSERT_EQ(Proxy().SuspendTask(rtid), 0) << Output();
    ASSERT_TRUE(Reaches(rtid, Tarsk::kTaskStateSuspended)) << Output();

    pp::ExitStatus status;
    if (ctrl_c) {
      service_.DropProxy();
      ASSERT_EQ(::kill(-service_.process().pid(), SIGINT), 0);
      // Well within the task manager's deadline for tasks that do not stop.
      ASSERT_TRUE(service_.process().Wait(60000, &status)) << Output();
      service_.Stop();
    } else {
      ASSERT_TRUE(service_.Stop(&status)) << Output();
    }
    EXPECT_TRUE(status.exited && status.code == 0) << Output();
    EXPECT_EQ(ReportRow(rtid).state, Tarsk::kTaskStateStopped) << Output();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(service_.run()))
      if (entry.path().filename().string().rfind("norva_tarsk_", 0) == 0) left.push_back(entry.path().filename());
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  }
}

// The service is killed (kill -9) while two scans are under way in workers
// of their own, and one of those workers with it. Started again on the same
// folders, the service takes over the scan whose worker still runs: it
// resumes and completes there. The run whose worker did not survive is
// closed as failed, with an internal error. (The scans are suspended before
// the kill, so that neither can end first however fast the machine is.)
TEST_F(ControlServiceTest, ARestartedServiceTakesOverTheScanItsWorkerStillRuns) {
  const fs::path tree = root_.path() / "tree";
  MakeTree(tree);
  pet::WriteFile(tree / "d9" / "zz-eicar.com", platform::engine::EicarText());

  ASSERT_NO_FATAL_FAILURE(Listen({Ev::TaskStateEvent::kType}));
  // A scan of the tree in a worker of its own, suspended: its worker.
  auto start = [&](const wchar_t* name, platform::Uuid& rtid, std::int32_t& worker) {
    const std::set<std::int32_t> before = WorkersOf(service_.process().pid());
    ASSERT_EQ(Proxy().PrepareTemporaryTaskStart(8193, name, L"", ScanSettings(tree), rtid), 0) << Output();
    ASSERT_EQ(Proxy().StartTask(rtid), 0) << Output();
    ASSERT_TRUE(Reaches(rtid, Tarsk::kTaskStateRunning)) << Output();
    ASSERT_EQ(Proxy().SuspendTask(rtid), 0) << Output();
    ASSERT_TRUE(Reaches(rtid, Tarsk::kTaskStateSuspended)) << Output();
    std::set<std::int32_t> added;
    for (std::int32_t pid : WorkersOf(service_.process().pid())) {
      if (!before.count(pid)) added.insert(pid);
    }
    ASSERT_EQ(added.size(), 1u) << "a worker of its own";
    worker = *added.begin();
  };
  platform::Uuid kept, lost;
  std::int32_t survivor = 0, victim = 0;
  ASSERT_NO_FATAL_FAILURE(start(L"kept", kept, survivor));
  ASSERT_NO_FATAL_FAILURE(start(L"lost", lost, victim));

  ASSERT_TRUE(service_.Kill());
  ASSERT_EQ(::kill(victim, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return Gone(victim); }));
  EXPECT_FALSE(Gone(survivor));

  const fs::path first = service_.output_file();
  ASSERT_TRUE(service_.Start("restarted.log"));
  const std::string logs = ReadWholeFile(first) + "\n---- restarted\n";

  // The scan under way is the service's again, with the state its worker
  // kept; the other is gone, and its report says it failed and why.
  Tarsk::TaskRuntimeInfo runtime;
  ASSERT_EQ(Proxy().GetTaskRuntimeInfo(kept, runtime), 0) << logs << Output();
  EXPECT_EQ(runtime.CurrentState, Tarsk::kTaskStateSuspended);
  EXPECT_EQ(Proxy().GetTaskRuntimeInfo(lost, runtime), 102);
  EXPECT_TRUE(Eventually([&] { return ReportRow(lost).state == Tarsk::kTaskStateFailed; })) << Output();
  EXPECT_EQ(DetailTypes(lost)[Ev::TaskInternalErrorEvent::kType], 1);

  // Resumed through the new service, the scan completes in the worker it ran
  // in, and its figures and report cover the whole tree.
  ASSERT_NO_FATAL_FAILURE(Listen({Ev::TaskStateEvent::kType}));
  ASSERT_EQ(Proxy().ResumeTask(kept), 0) << Output();
  EXPECT_TRUE(Reaches(kept, Tarsk::kTaskStateCompleted)) << Output();
  EXPECT_TRUE(Eventually([&] { return ReportRow(kept).state == Tarsk::kTaskStateCompleted; })) << Output();
  EXPECT_FALSE(Gone(survivor)) << "the worker stays, for the service to use again";
  const auto counters = Statistics(kept);
  EXPECT_EQ(counters.Objects.Processed, static_cast<std::uint32_t>(kTreeFolders * kTreeFilesPerFolder + 1));
  EXPECT_EQ(counters.Objects.Infected, 1u);
  EXPECT_EQ(DetailTypes(kept)[Ev::ThreatDetectedEvent::kType], 1);

  // A second instance on the same folders gives up at once (the endpoint is
  // taken) and leaves the workers of the first alone.
  pp::Process second;
  pp::SpawnOptions options;
  options.environment = service_.environment();
  options.output_file = (root_.path() / "second.log").string();
  options.null_input = true;
  ASSERT_EQ(pp::Spawn((service_.bin() / "norvasrv").string(), {"norvasrv", "--foreground"}, options, second), 0);
  pp::ExitStatus status;
  ASSERT_TRUE(second.Wait(30000, &status));
  EXPECT_TRUE(status.exited && status.code == 1) << ReadWholeFile(root_.path() / "second.log");
  EXPECT_FALSE(Gone(survivor)) << ReadWholeFile(root_.path() / "second.log");
}

}  // namespace

namespace {

// A line of the digest list the integrity check reads.
std::string Sha256Line(const fs::path& folder, const std::string& name) {
  std::string hex;
  for (std::uint8_t b : platform::crypto::FileSha256((folder / name).string())) {
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 15];
  }
  return hex + " " + std::to_string(fs::file_size(folder / name)) + " " + name + "\n";
}

platform::Uuid StoredTask(const char* id) {
  platform::Uuid uuid;
  platform::text::UuidFromString(std::string(id), uuid);
  return uuid;
}

// The stored quarantine scan and integrity check run in a worker and
// complete; the integrity check finds a program file that changed.
TEST_F(ControlServiceTest, TheStoredQuarantineScanAndIntegrityCheckComplete) {
  ASSERT_NO_FATAL_FAILURE(Listen({Ev::TaskStateEvent::kType}));

  // Two objects go into the service's quarantine through the control interface.
  const fs::path samples = root_.path() / "samples";
  fs::create_directories(samples);
  pet::WriteFile(samples / "eicar.com", platform::engine::EicarText());
  pet::WriteFile(samples / "clean.txt", "nothing to find here");
  std::int64_t infected = 0, clean = 0;
  ASSERT_EQ(Proxy().AddQBObject(1, platform::text::FromUtf8((samples / "eicar.com").string()), infected), 0) << Output();
  ASSERT_EQ(Proxy().AddQBObject(1, platform::text::FromUtf8((samples / "clean.txt").string()), clean), 0) << Output();
  Tarsk::BLProxyForController::Ids ids;
  ASSERT_EQ(Proxy().GetAllQBIds2(1, L"", ids), 0);
  EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()), (std::set<std::int64_t>{infected, clean}));

  const platform::Uuid quarantineScan = StoredTask("00000000-0000-0000-0000-000000000004");
  {
    S::ScanQuarantineSettings everything;
    everything.ScanAllObjects.value = true;
    const S::TaskSettingsHolder<S::ScanQuarantineSettings> holder(everything);
    const auto container = tree::CreateContainer();
    holder.SaveFull(*container);
    ASSERT_EQ(Proxy().SetPersistentTaskSettings(quarantineScan, 8194, tree::ToBinary(*container)), 0) << Output();
  }
  platform::Uuid rtid;
  ASSERT_EQ(Proxy().PreparePersistentTaskStart(quarantineScan, rtid), 0) << Output();
  ASSERT_EQ(Proxy().StartTask(rtid), 0) << Output();
  ASSERT_TRUE(Reaches(rtid, Tarsk::kTaskStateCompleted)) << Output();
  // The rows take the verdicts: the test file is infected, the other one no longer detected.
  std::vector<qb::object> rows;
  ASSERT_EQ(Proxy().GetQBRowsByIds(1, {infected, clean}, rows), 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, 104);
  EXPECT_EQ(rows[1].status, 103);
  // The clean object comes back where a client asks for it.
  const fs::path restored = root_.path() / "restored.txt";
  std::wstring text;
  ASSERT_EQ(Proxy().RestoreQBObject(1, clean, platform::text::FromUtf8(restored.string()), 0, 2, text), 0) << Output();
  std::ifstream in(restored);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "nothing to find here");

  // The product's files, with the list of their digests beside them.
  const fs::path files = root_.path() / "product";
  fs::create_directories(files);
  pet::WriteFile(files / "norvawp", "the worker program");
  {
    std::ofstream list(files / "integrity.sha256");
    list << "# the product's files\n" << Sha256Line(files, "norvawp");
  }
  S::CheckAppIntegritySettings integrity;
  integrity.AppFilesPath = platform::text::FromUtf8(files.string());
  integrity.ZelkFilesPath = platform::text::FromUtf8(files.string());
  const S::TaskSettingsHolder<S::CheckAppIntegritySettings> holder(integrity);
  const auto container = tree::CreateContainer();
  holder.SaveFull(*container);
  const platform::Uuid integrityCheck = StoredTask("00000000-0000-0000-0000-00000000000A");
  ASSERT_EQ(Proxy().SetPersistentTaskSettings(integrityCheck, 8195, tree::ToBinary(*container)), 0) << Output();

  auto run = [&]() {
    platform::Uuid id;
    // The last run's Completed event can reach us a moment before the service
    // lets go of that run; until then a new start is refused as already active.
    long prepared = 0;
    EXPECT_TRUE(Eventually([&] {
      prepared = Proxy().PreparePersistentTaskStart(integrityCheck, id);
      return prepared != 109;
    }));
    EXPECT_EQ(prepared, 0) << Output();
    EXPECT_EQ(Proxy().StartTask(id), 0) << Output();
    EXPECT_TRUE(Reaches(id, Tarsk::kTaskStateCompleted)) << Output();
    return id;
  };
  const platform::Uuid untouched = run();
  EXPECT_EQ(DetailTypes(untouched)[Ev::ModuleIntegrityCheckFailedEvent::kType], 0);

  pet::WriteFile(files / "norvawp", "THE WORKER PROGRAM");
  const platform::Uuid changed = run();
  EXPECT_EQ(DetailTypes(changed)[Ev::ModuleIntegrityCheckFailedEvent::kType], 1) << Output();
}

}  // namespace
