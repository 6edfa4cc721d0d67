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
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/blctrl/blproxy.h"
#include "tarsk/blctrl/callback_server.h"
#include "tarsk/events/event.h"
#include "tarsk/events/task_events.h"
#include "tarsk/settings/tasksettingsholder.h"

namespace {

namespace fs = std::filesystem;
namespace pp = platform::process;
namespace reg = platform::registry;
namespace tree = Quenta::Serialization::StlDTree;
namespace S = Tarsk::Settings;
using Bytes = std::vector<std::uint8_t>;
using norva::testing::Eventually;
using norva::testing::ReadWholeFile;

constexpr std::uint32_t kNobody = 65534;

// The events a controller received, decoded.
class Received {
 public:
  void Add(std::int32_t type, const Bytes& bytes) {
    std::lock_guard lock(mutex_);
    if (auto event = Tarsk::Events::CreateEvent(type, bytes.data(), bytes.size())) events_.push_back(event);
  }
  std::vector<Tarsk::TaskState> States(const platform::Uuid& rtid) {
    std::lock_guard lock(mutex_);
    std::vector<Tarsk::TaskState> states;
    for (const auto& e : events_) {
      auto s = std::dynamic_pointer_cast<Tarsk::Events::TaskStateEvent>(e);
      if (s && s->runtimeTaskId == rtid) states.push_back(s->state);
    }
    return states;
  }

 private:
  std::mutex mutex_;
  std::vector<Tarsk::Events::EventPtr> events_;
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
  pp::Process service_;
  std::unique_ptr<Tarsk::BLProxyForController> proxy_;
};

// A controller prepares, starts, follows and stops a temporary scan in the
// service and receives the events of its states; a client run as an
// account without rights gets 9 and changes nothing.
TEST_F(ControlServiceTest, AControllerRunsATemporaryScanInTheService) {
  const fs::path area = root_.path() / "area";
  fs::create_directories(area);
  for (int i = 0; i < 2000; ++i) std::ofstream(area / ("file" + std::to_string(i) + ".txt")) << "clean " << i;

  Received received;
  Tarsk::ControllerCallbackServer callbacks(Tarsk::Rpc::kShellCallbackPrefix,
                                            [&](std::int32_t type, const Bytes& bytes) { received.Add(type, bytes); });
  ASSERT_EQ(callbacks.Start(), 0u);
  ASSERT_EQ(Proxy().Connect(callbacks.Endpoint()), 0) << Output();
  ASSERT_EQ(Proxy().SubscribeEvent(Tarsk::Events::TaskStateEvent::kType), 0);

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
  // Stopped while it runs; refused once it ended on its own (103 while the
  // instance is still listed, 102 once it is gone).
  const std::uint16_t stop = Proxy().StopTask(rtid);
  ASSERT_TRUE(stop == 0 || stop == 103 || stop == 102) << stop;
  auto ended = [&] {
    const auto states = received.States(rtid);
    if (states.empty()) return false;
    const Tarsk::TaskState last = states.back();
    return last == Tarsk::kTaskStateStopped || last == Tarsk::kTaskStateCompleted || last == Tarsk::kTaskStateFailed;
  };
  EXPECT_TRUE(Eventually(ended, std::chrono::seconds(30))) << Output();
  const auto states = received.States(rtid);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), Tarsk::kTaskStateStarting);
  if (stop == 0) {
    EXPECT_EQ(states.back(), Tarsk::kTaskStateStopped);
  }
  // The statistics of the run, from its report once the instance is gone.
  Bytes statistics;
  EXPECT_EQ(Proxy().GetRunningTaskStatistics(rtid, statistics), 0) << Output();
  EXPECT_FALSE(statistics.empty());
  const std::uint16_t again = Proxy().StartTask(rtid);
  EXPECT_TRUE(again == 103 || again == 102) << again << ": an ended instance does not start again";

  Proxy().UnregisterController();
  EXPECT_FALSE(Proxy().Registered());
}

}  // namespace
