// Real-time protection as the main service runs it: the on-access task in
// the worker program, intercepting on a tmpfs of the test's own, driven and
// read through the worker-control interface. Needs root and fanotify's
// permission events; skipped with the reason otherwise.
#include <gtest/gtest.h>
#include <pwd.h>

#include <filesystem>

#include "platform/testing/eventually.h"
#include "platform/engine/testing.h"
#include "platform/fsfilter/testing.h"
#include "tarsk/qb/storage.h"
#include "tarsk/settings/archive.h"
#include "tarsk/settings/task_packages.h"
#include "tarsk/settings/task_settings_ser.h"
#include "worker_under_test.h"

namespace {

namespace fs = std::filesystem;
namespace fsf = platform::fsfilter;
namespace qs = Quenta::Serialization;
namespace S = Tarsk::Settings;
using namespace std::chrono_literals;
using Control = Tarsk::Rpc::IRpcWPControl;

constexpr std::int32_t kOnAccessType = 4097;
constexpr std::int32_t kReportOnly = 4, kQuarantine = 5;
// Polls of 100 ms for what the worker does in its own time: a loaded
// machine running the sanitizer build may need up to a minute.
constexpr int kPolls = 600;
const platform::Uuid kTask{4097, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
// What the worker logs when a run of the scan of the active threats is over.
constexpr char kScanOver[] = "OdsObserver::: OnTaskCompleted()";

std::wstring Wide(const fs::path& p) { return platform::text::FromUtf8(p.string()); }

// Every file of `folder` watched, infected objects handled by `action`.
std::shared_ptr<qs::IContainer> Settings(const std::string& folder, std::int32_t action) {
  S::OasSettings settings;
  S::OasSettings::ScanArea area;
  area.AreaType = 3;  // a folder
  area.AreaName = platform::text::FromUtf8(folder);
  area.ScanSettings.InfectedFirstAction.ActionType = action;
  area.ScanSettings.InfectedSecondAction.ActionType = kReportOnly;
  settings.ScanScope.value.push_back(area);
  auto container = qs::StlDTree::CreateContainer();
  S::SaveFull(settings, *container);
  return container;
}

// The context as the main service sends it to the one instance that
// intercepts (`handedOver`) or to the others: no trusted zone.
std::shared_ptr<const qs::IContainer> Context(bool handedOver = true) {
  return qs::StlDTree::CreateContainer(Tarsk::BL::WriteOasTaskContext(Tarsk::BL::OasTaskContext{}, handedOver));
}

std::uint32_t Counter(const qs::IContainer& statistics, std::uint32_t number);

// The figures of the protection record that only ever grow: the object
// counters 1 to 17 and the scan figures 26 and 27 (18 to 25 are the
// interceptor's, such as its queue length).
std::vector<std::uint32_t> Figures(const qs::IContainer& statistics) {
  std::vector<std::uint32_t> figures;
  for (std::uint32_t n = 1; n <= 17; ++n) figures.push_back(Counter(statistics, n));
  figures.push_back(Counter(statistics, 26));
  figures.push_back(Counter(statistics, 27));
  return figures;
}

std::uint32_t Counter(const qs::IContainer& statistics, std::uint32_t number) {
  std::uint32_t value = 0;
  if (number <= 17) {
    statistics.Read(qs::Tag{number, L"n"}, value);
  } else if (number <= 25) {
    statistics.GetContainer(qs::Tag{18, L"18"})->Read(qs::Tag{number - 17, L"n"}, value);
  } else {
    statistics.Read(qs::Tag{number - 7, L"n"}, value);
  }
  return value;
}

class WorkerOnAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    skip_ = fsf::testing::WhyNoInterception();
    if (!skip_.empty()) return;
    ASSERT_TRUE(worker_.ok());
    // The worker finds the component here, and its engine on these bases.
    ::setenv("NORVA_COMPONENT_DIR", NORVARTP_FOLDER, 1);
    fs::permissions(worker_.root() / "data", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(bases_.folder(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                         fs::perms::group_read | fs::perms::others_read);
    worker_.service().environment.bases = Wide(bases_.folder()) + L"/";
    mount_ = std::make_unique<fsf::testing::TmpfsMount>(worker_.root().string());
    if (!mount_->mounted()) skip_ = "no test mount: " + mount_->why();
  }
  void TearDown() override { ::unsetenv("NORVA_COMPONENT_DIR"); }

  std::string File(const std::string& name) const { return mount_->File(name); }
  // How often the worker's log holds `text`.
  std::size_t Occurrences(const std::string& text) const {
    const std::string log = worker_.Log();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  std::string Infected() const { return "header " + bases_.body_sample() + " trailer"; }
  std::shared_ptr<const qs::IContainer> WaitForStatistics(const std::function<bool(const qs::IContainer&)>& done) {
    std::shared_ptr<const qs::IContainer> statistics;
    for (int i = 0; i < kPolls; ++i) {
      statistics = worker_.Statistics(kTask);
      if (statistics && done(*statistics)) break;
      std::this_thread::sleep_for(100ms);
    }
    return statistics;
  }

  std::string skip_;
  wptest::WorkerUnderTest worker_{"worker-onaccess", NORVAWP_PROGRAM};
  platform::engine::testing::TestBases bases_{worker_.root() / "Bases"};
  std::unique_ptr<fsf::testing::TmpfsMount> mount_;
};

TEST_F(WorkerOnAccessTest, InfectedOpensAreDeniedThroughTheWorkerAndStatisticsComeThrough) {
  if (!skip_.empty()) GTEST_SKIP() << "fanotify permission events are not available here: " << skip_;
  ASSERT_TRUE(worker_.Start());
  fsf::testing::WriteFile(File("clean.txt"), "nothing to see here, only zebracorn");
  fsf::testing::WriteFile(File("infected.txt"), Infected());

  ASSERT_EQ(worker_.StartTask(kTask, kOnAccessType, *Settings(mount_->path(), kReportOnly), Context().get()), 0);
  ASSERT_TRUE(worker_.WaitForState(Tarsk::kTaskStateRunning)) << worker_.Log();
  EXPECT_EQ(fsf::testing::OpenInChild(File("clean.txt")), 0);
  EXPECT_EQ(fsf::testing::OpenInChild(File("infected.txt")), EPERM);
  EXPECT_EQ(fsf::testing::OpenInChild(File("infected.txt")), EPERM);

  // Two objects scanned, accesses held for a verdict, interceptor threads at work.
  const auto statistics = WaitForStatistics([](const qs::IContainer& s) { return Counter(s, 18) >= 3; });
  ASSERT_NE(statistics, nullptr);
  EXPECT_GE(Counter(*statistics, 1), 2u);
  EXPECT_GE(Counter(*statistics, 18), 3u);
  EXPECT_GE(Counter(*statistics, 22), 1u);
  EXPECT_EQ(Counter(*statistics, 22), Counter(*statistics, 23));

  // A bases reload of the worker reaches the component: the clean file's
  // remembered verdict is forgotten, and the new signature finds it.
  bases_.AddBodySignature("late", "Norva.Test.Late", "zebracorn");
  EXPECT_EQ(fsf::testing::OpenInChild(File("clean.txt")), 0);
  ASSERT_EQ(worker_.proxy().Call<Control::ScheduleBasesReload>(__LINE__), 0);
  bool denied = false;
  for (int i = 0; i < kPolls && !denied; ++i) {
    denied = fsf::testing::OpenInChild(File("clean.txt")) == EPERM;
    if (!denied) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(denied) << "the reloaded bases did not reach the component";

  // The stop joins the component's threads: nothing is held any more.
  ASSERT_EQ(worker_.proxy().Call<Control::StopTask>(__LINE__, kTask), 0);
  ASSERT_TRUE(worker_.WaitForState(Tarsk::kTaskStateStopped));
  EXPECT_EQ(fsf::testing::OpenInChild(File("infected.txt")), 0);
  EXPECT_EQ(worker_.proxy().Call<Control::DisposeTask>(__LINE__, kTask), 0);
  EXPECT_EQ(worker_.Shutdown(), 0);
  EXPECT_EQ(worker_.Log().find("ERROR fenn"), std::string::npos) << "driver checks out of balance";
}

// The task's other instances watch the same mounts: they run, pause,
// resume and stop like the one that intercepts, but hold nothing, so an
// access is scanned once however many workers run the task.
TEST_F(WorkerOnAccessTest, OnlyTheInstanceWithTheHandedOverContextIntercepts) {
  if (!skip_.empty()) GTEST_SKIP() << "fanotify permission events are not available here: " << skip_;
  ASSERT_TRUE(worker_.Start());
  fsf::testing::WriteFile(File("infected.txt"), Infected());
  ASSERT_EQ(worker_.StartTask(kTask, kOnAccessType, *Settings(mount_->path(), kReportOnly), Context(false).get()), 0);
  ASSERT_TRUE(worker_.WaitForState(Tarsk::kTaskStateRunning)) << worker_.Log();
  EXPECT_EQ(fsf::testing::OpenInChild(File("infected.txt")), 0);
  ASSERT_EQ(worker_.proxy().Call<Control::SuspendTask>(__LINE__, kTask), 0);
  ASSERT_TRUE(worker_.WaitForState(Tarsk::kTaskStateSuspended)) << worker_.Log();
  ASSERT_EQ(worker_.proxy().Call<Control::ResumeTask>(__LINE__, kTask), 0);
  ASSERT_TRUE(worker_.WaitForState(Tarsk::kTaskStateRunning)) << worker_.Log();
  EXPECT_EQ(fsf::testing::OpenInChild(File("infected.txt")), 0);
  const auto statistics = worker_.Statistics(kTask);
  ASSERT_NE(statistics, nullptr);
  EXPECT_EQ(Counter(*statistics, 18), 0u) << "an access was held";

  // The handed-over copy, in a second task of the same worker, intercepts.
  const platform::Uuid second{4097, 1, 2, {8, 7, 6, 5, 4, 3, 2, 1}};
  ASSERT_EQ(worker_.StartTask(second, kOnAccessType, *Settings(mount_->path(), kReportOnly), Context(true).get()), 0);
  EXPECT_TRUE(platform::testing::Eventually([&] { return fsf::testing::OpenInChild(File("infected.txt")) == EPERM; },
                                         std::chrono::seconds(10)))
      << worker_.Log();
  ASSERT_EQ(worker_.proxy().Call<Control::StopTask>(__LINE__, kTask), 0);
  ASSERT_EQ(worker_.proxy().Call<Control::StopTask>(__LINE__, second), 0);
  EXPECT_TRUE(platform::testing::Eventually([&] { return fsf::testing::OpenInChild(File("infected.txt")) == 0; },
                                         std::chrono::seconds(10)));
  EXPECT_EQ(worker_.Shutdown(), 0);
}

TEST_F(WorkerOnAccessTest, AQuarantineRequestOfTheComponentLandsInTheWorkersStore) {
  if (!skip_.empty()) GTEST_SKIP() << "fanotify permission events are not available here: " << skip_;
  ASSERT_TRUE(worker_.Start());
  ASSERT_EQ(worker_.StartTask(kTask, kOnAccessType, *Settings(mount_->path(), kQuarantine), Context().get()), 0);
  ASSERT_TRUE(worker_.WaitForState(Tarsk::kTaskStateRunning)) << worker_.Log();
  fsf::testing::WriteFile(File("q.txt"), Infected());
  EXPECT_EQ(fsf::testing::OpenInChild(File("q.txt")), EPERM);
  for (int i = 0; i < kPolls && fs::exists(File("q.txt")); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(File("q.txt"))) << worker_.Log();

  // The object is in the worker's quarantine, and the service heard of it.
  Tarsk::QB::Storage quarantine(1, (Wide(worker_.root() / "data" / "Quarantine") + L"/").c_str(), nullptr);
  const auto rows = quarantine.GetRows(0, 10, L"");
  ASSERT_EQ(rows->Size(), 1);
  qb::object row;
  rows->Current(row);
  EXPECT_EQ(row.name, L"q.txt");
  EXPECT_EQ(row.virname, platform::text::FromUtf8(bases_.body_threat()));
  EXPECT_GT(worker_.EventTypes().size(), 2u);
  EXPECT_EQ(worker_.Shutdown(), 0);
}

TEST_F(WorkerOnAccessTest, AHandedOverContextScansTheActiveThreatsAtStartAndAfterEveryReload) {
  if (!skip_.empty()) GTEST_SKIP() << "fanotify permission events are not available here: " << skip_;
  // Both plug-ins in one folder, as beside the installed worker.
  const fs::path plugins = worker_.root() / "plugins";
  fs::create_directories(plugins);
  fs::create_symlink(fs::path(NORVARTP_FOLDER) / "norvartp.so", plugins / "norvartp.so");
  fs::create_symlink(fs::path(NORVADEMAND_FOLDER) / "norvademand.so", plugins / "norvademand.so");
  ::setenv("NORVA_COMPONENT_DIR", plugins.c_str(), 1);
  ASSERT_TRUE(worker_.Start());
  const auto handedOver =
      qs::StlDTree::CreateContainer(Tarsk::BL::WriteOasTaskContext(Tarsk::BL::OasTaskContext{}, true));
  ASSERT_EQ(worker_.StartTask(kTask, kOnAccessType, *Settings(mount_->path(), kReportOnly), handedOver.get()), 0);
  ASSERT_TRUE(worker_.WaitForState(Tarsk::kTaskStateRunning)) << worker_.Log();

  // Nothing was opened on the watched mount: once the scan of the active
  // threats has gone through the programs at the start, they are the
  // processed objects (and its own figure, counter 26, the objects it found).
  ASSERT_TRUE(platform::testing::Eventually([this] { return Occurrences(kScanOver) >= 1; }, std::chrono::minutes(3)))
      << worker_.Log();
  auto statistics = worker_.Statistics(kTask);
  ASSERT_NE(statistics, nullptr);
  const std::vector<std::uint32_t> firstRun = Figures(*statistics);
  EXPECT_GT(Counter(*statistics, 1), 0u) << worker_.Log();
  EXPECT_GT(Counter(*statistics, 26), 0u) << worker_.Log();
  // One infected file read once: one object processed more, one infected,
  // one threat.
  fsf::testing::WriteFile(File("infected.txt"), Infected());
  EXPECT_EQ(fsf::testing::OpenInChild(File("infected.txt")), EPERM);
  statistics = WaitForStatistics([&](const qs::IContainer& s) { return Counter(s, 3) > firstRun[2]; });
  ASSERT_NE(statistics, nullptr);
  EXPECT_EQ(Counter(*statistics, 1), firstRun[0] + 1);
  EXPECT_EQ(Counter(*statistics, 3), firstRun[2] + 1);
  EXPECT_EQ(Counter(*statistics, 17), firstRun[16] + 1);

  // A bases reload scans the active threats again. The new run counts from
  // nothing; read while it goes on and once it is over, no figure of the
  // task goes down, and its programs are processed objects on top of the
  // first run's.
  std::vector<std::uint32_t> last = Figures(*statistics);
  const std::uint32_t processed = last[0];
  ASSERT_EQ(worker_.proxy().Call<Control::ScheduleBasesReload>(__LINE__), 0);
  bool secondRunOver = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (!HasFailure() && std::chrono::steady_clock::now() < deadline) {
    // Whether the run was over is known before the figures are read.
    secondRunOver = Occurrences(kScanOver) >= 2;
    statistics = worker_.Statistics(kTask);
    ASSERT_NE(statistics, nullptr);
    const std::vector<std::uint32_t> now = Figures(*statistics);
    for (std::size_t i = 0; i < now.size(); ++i) EXPECT_GE(now[i], last[i]) << "figure " << i << " went down";
    last = now;
    if (secondRunOver) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(secondRunOver) << "the reload did not scan the active threats again\n" << worker_.Log();
  EXPECT_EQ(Occurrences("start ODS begin"), 2u);
  EXPECT_GT(last[0], processed) << "the second run's programs are not processed objects";
  // The scan ending never ends the task. The stop ends the scan of the
  // active threats, whose threads first finish the programs they are
  // scanning (the engine cannot break off within a file): the programs of
  // every process of the machine, some of them tens of megabytes, which on
  // a busy machine takes far longer than the usual deadline.
  ASSERT_EQ(worker_.proxy().Call<Control::StopTask>(__LINE__, kTask), 0);
  ASSERT_TRUE(worker_.WaitForState(Tarsk::kTaskStateStopped, std::chrono::minutes(3)));
  EXPECT_EQ(worker_.Shutdown(), 0);
  EXPECT_EQ(worker_.Log().find("start ODS failed"), std::string::npos) << worker_.Log();
}

TEST_F(WorkerOnAccessTest, AWorkerThatCannotInterceptFailsTheTaskWithTwenty) {
  if (!skip_.empty()) GTEST_SKIP() << "fanotify permission events are not available here: " << skip_;
  // A run-as worker holds no privilege at all.
  ASSERT_NE(::getpwnam("nobody"), nullptr);
  ::setenv("NORVA_WP_ACCOUNT", "nobody", 1);
  const bool started = worker_.Start(::getpwnam("nobody")->pw_uid);
  ::unsetenv("NORVA_WP_ACCOUNT");
  ASSERT_TRUE(started);
  ASSERT_EQ(worker_.StartTask(kTask, kOnAccessType, *Settings(mount_->path(), kReportOnly), Context().get()), 0);
  ASSERT_TRUE(worker_.WaitForState(Tarsk::kTaskStateFailed));
  fsf::testing::WriteFile(File("infected.txt"), Infected());
  EXPECT_EQ(fsf::testing::OpenInChild(File("infected.txt")), 0) << "intercepted without a running task";
  EXPECT_EQ(worker_.Shutdown(), 0);  // the log is whole once the worker has ended
  const std::string log = worker_.Log();
  EXPECT_NE(log.find("Code: 0x14. Description: error starting OAS"), std::string::npos) << log;
  EXPECT_NE(log.find("Cannot create Interceptor"), std::string::npos) << "the component's own trace is lost";
}

}  // namespace
