// The control interface of the real main service: norvasrv runs on temporary
// folders with its worker program beside it, and this process drives it as
// every client does, through the service-control client.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "ipc/wp_interfaces.h"
#include "norva/testing/child_process.h"
#include "norva/testing/eventually.h"
#include "norva/testing/files.h"
#include "norva/testing/temp_dir.h"
#include "platform/engine/default_bases.h"
#include "platform/engine/testing.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/blctrl/blproxy.h"
#include "tarsk/blctrl/callback_server.h"
#include "quenta/util/uuid_wrapper.h"
#include "tarsk/events/event.h"
#include "tarsk/events/object_events.h"
#include "tarsk/events/task_events.h"
#include "tarsk/rpt/task_report.h"
#include "tarsk/settings/tasksettingsholder.h"
#include "tarsk/statistics/task_statistics.h"

namespace {

namespace fs = std::filesystem;
namespace pp = platform::process;
namespace reg = platform::registry;
namespace tree = Quenta::Serialization::StlDTree;
namespace S = Tarsk::Settings;
namespace Ev = Tarsk::Events;
namespace pet = platform::engine::testing;
using Bytes = std::vector<std::uint8_t>;
using norva::testing::Eventually;
using norva::testing::ReadWholeFile;

constexpr std::uint32_t kNobody = 65534;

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
    fs::create_directories(config_);
    fs::create_directories(bin_);
    ASSERT_EQ(::mkdir(run_.c_str(), 0755), 0);
    ::setenv("NORVA_RPC_DIR", run_.c_str(), 1);
    // The service starts its workers from its own folder.
    fs::create_hard_link(NORVASRV, bin_ / "norvasrv");
    fs::create_hard_link(NORVAWP, bin_ / "norvawp");
    // An administrators group that exists: the service makes none.
    ASSERT_TRUE(reg::Registry(config_).SetValue(std::wstring(reg::kLocalMachine) + L"\\" + reg::kProductKey,
                                                L"AdministratorsGroup", reg::Value::String(L"root")));
    // The service's engine bases: signatures made for this run.
    bases_ = std::make_unique<pet::TestBases>(data_ / "Bases" / "Current");

    pp::SpawnOptions options;
    options.environment = {{"NORVAHALDEAPPDATA", data_.string()},
                           {"NORVA_CONFIG_DIR", config_.string()},
                           {"NORVA_RPC_DIR", run_.string()},
                           {"NORVA_AUTOSTART_DIR", (config_ / "autostart").string()},
                           {"NORVA_COMPONENT_DIR", NORVA_COMPONENT_FOLDER},
                           {"NOTIFY_SOCKET", std::nullopt}};
    options.output_file = output_.string();
    options.null_input = true;
    ASSERT_EQ(pp::Spawn((bin_ / "norvasrv").string(), {"norvasrv", "--foreground"}, options, service_), 0);
    ASSERT_TRUE(Eventually([&] { return ReadWholeFile(run_ / "norvasrv.status").rfind("state=2\n", 0) == 0; },
                           std::chrono::seconds(30)))
        << Output();
  }
  void TearDown() override {
    proxy_.reset();
    if (service_.pid() > 0) {
      service_.Signal(SIGTERM);
      pp::ExitStatus status;
      EXPECT_TRUE(service_.Wait(60000, &status)) << Output();
    }
    ::unsetenv("NORVA_RPC_DIR");
  }

  std::string Output() const { return ReadWholeFile(output_); }

  // The scan counters of a run, as GetRunningTaskStatistics gives them.
  Tarsk::Statistics::ScanTaskStatistics Statistics(const platform::Uuid& rtid) {
    Tarsk::Statistics::ScanTaskStatistics record;
    Bytes bytes;
    EXPECT_EQ(Proxy().GetRunningTaskStatistics(rtid, bytes), 0) << Output();
    if (!bytes.empty()) Tarsk::Statistics::ReadStatistics(record, *tree::CreateContainer(bytes));
    return record;
  }

  // The service's task report.
  std::wstring TasksReport() const { return platform::text::FromUtf8((data_ / "Reports" / "tasks.rpt").string()); }
  // The row of a run in the task report (rowid -1 when there is none).
  Tarsk::Rpt::TaskRecord ReportRow(const platform::Uuid& rtid) const {
    Tarsk::Rpt::TaskRecord found;
    for (auto rows = Tarsk::Rpt::QueryTaskRecords(TasksReport(), L"", 0, -1); !rows->IsEof(); rows->Next()) {
      Tarsk::Rpt::TaskRecord row;
      rows->Read(row);
      if (row.rtid == Quenta::uuid_to_wstring(rtid)) found = row;
    }
    return found;
  }
  // The event types in the detail file of a run, with their counts.
  std::map<std::int32_t, int> DetailTypes(const platform::Uuid& rtid) const {
    std::map<std::int32_t, int> types;
    const std::wstring detail = platform::text::FromUtf8((data_ / "Reports").string()) + L"/" +
                                Quenta::uuid_to_wstring(rtid);
    for (auto rows = Tarsk::Rpt::QueryDetailRecords(detail, L"", 0, -1); !rows->IsEof(); rows->Next()) {
      Tarsk::Rpt::TaskDetailRecord row;
      rows->Read(row);
      ++types[row.evttype];
    }
    return types;
  }

  Tarsk::BLProxyForController& Proxy() {
    if (!proxy_) {
      proxy_ = std::make_unique<Tarsk::BLProxyForController>();
      proxy_->CheckedCall();
    }
    return *proxy_;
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

  norva::testing::TempDir root_{"controlsrv"};
  fs::path data_ = root_.path() / "data";
  fs::path config_ = root_.path() / "etc";
  fs::path run_ = root_.path() / "run";
  fs::path bin_ = root_.path() / "bin";
  fs::path output_ = root_.path() / "output.log";
  std::unique_ptr<pet::TestBases> bases_;
  pp::Process service_;
  std::unique_ptr<Tarsk::BLProxyForController> proxy_;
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

  Received received;
  Tarsk::ControllerCallbackServer callbacks(Tarsk::Rpc::kShellCallbackPrefix,
                                            [&](std::int32_t type, const Bytes& bytes) { received.Add(type, bytes); });
  ASSERT_EQ(callbacks.Start(), 0u);
  ASSERT_EQ(Proxy().Connect(callbacks.Endpoint()), 0) << Output();
  const std::int32_t types[] = {Ev::TaskStateEvent::kType, Ev::ThreatDetectedEvent::kType};
  ASSERT_EQ(Proxy().SubscribeEvents(types, 2), 0);

  platform::Uuid rtid;
  ASSERT_EQ(Proxy().PrepareTemporaryTaskStart(8193, L"Scan of the area", L"", ScanSettings(area), rtid), 0) << Output();
  Tarsk::TaskInfo info;
  ASSERT_EQ(Proxy().GetTaskInfoByRuntimeId(rtid, info), 0);
  EXPECT_EQ(info.PersistentInfo.Name, L"Scan of the area");
  EXPECT_EQ(info.RuntimeInfo.CurrentState, Tarsk::kTaskStatePreparedToStart);

  // A client without rights, in a process of its own, is refused.
  {
    norva::testing::ChildProcess client(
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
  ASSERT_TRUE(Eventually([&] { return received.Ended(rtid); }, std::chrono::seconds(30))) << Output();
  EXPECT_EQ(received.States(rtid),
            (std::vector<Tarsk::TaskState>{Tarsk::kTaskStateStarting, Tarsk::kTaskStateRunning,
                                           Tarsk::kTaskStateCompleted}))
      << Output();
  const auto threats = received.Threats(rtid);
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

// A start that fails (no worker can be started: the worker program is gone)
// is answered as the failure it is, never as a success, and the run ends
// Failed with the reason in its report.
TEST_F(ControlServiceTest, AStartThatFailsIsAnsweredAsAFailure) {
  Received received;
  Tarsk::ControllerCallbackServer callbacks(Tarsk::Rpc::kShellCallbackPrefix,
                                            [&](std::int32_t type, const Bytes& bytes) { received.Add(type, bytes); });
  ASSERT_EQ(callbacks.Start(), 0u);
  ASSERT_EQ(Proxy().Connect(callbacks.Endpoint()), 0) << Output();
  ASSERT_EQ(Proxy().SubscribeEvent(Ev::TaskStateEvent::kType), 0);
  platform::Uuid rtid;
  ASSERT_EQ(Proxy().PrepareTemporaryTaskStart(8193, L"Scan", L"", ScanSettings(root_.path()), rtid), 0) << Output();

  fs::remove(bin_ / "norvawp");
  EXPECT_EQ(Proxy().StartTask(rtid), 0xFFFF) << Output();
  ASSERT_TRUE(Eventually([&] { return received.Ended(rtid); }, std::chrono::seconds(30))) << Output();
  EXPECT_EQ(received.States(rtid),
            (std::vector<Tarsk::TaskState>{Tarsk::kTaskStateStarting, Tarsk::kTaskStateFailed}));
  EXPECT_EQ(ReportRow(rtid).state, Tarsk::kTaskStateFailed);
  EXPECT_EQ(DetailTypes(rtid)[Ev::TaskInternalErrorEvent::kType], 1) << "the reason of the failure";
}

}  // namespace
