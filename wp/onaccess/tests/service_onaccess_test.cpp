// Real-time file protection through the main service: norvasrv runs on
// temporary folders with its worker program and the on-access component
// beside it, on bases made for the run, and this process drives it as every
// client does, through the control interface. The protected folder is a
// tmpfs in a mount namespace of the test's own, which the service and its
// workers inherit. Needs root and fanotify's permission events; skipped with
// the reason otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/engine/default_bases.h"
#include "platform/engine/testing.h"
#include "platform/fsfilter/mounts.h"
#include "platform/fsfilter/testing.h"
#include "platform/registry.h"
#include "platform/testing/eventually.h"
#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "quenta/util/uuid_wrapper.h"
#include "tarsk/bl/testing/service_under_test.h"
#include "tarsk/blctrl/blproxy.h"
#include "tarsk/datastruct/task_schedule.h"
#include "tarsk/qb/storage.h"
#include "tarsk/reporting/task_report.h"
#include "tarsk/settings/policyholder.h"
#include "tarsk/settings/tasksettingsholder.h"
#include "tarsk/settings/trace_settings.h"
#include "tarsk/statistics/task_statistics.h"

namespace {

namespace fs = std::filesystem;
namespace fsf = platform::fsfilter;
namespace qs = Quenta::Serialization;
namespace S = Tarsk::Settings;
using Bytes = std::vector<std::uint8_t>;
using platform::testing::Eventually;
using namespace std::chrono_literals;

constexpr std::int32_t kOnAccessType = 4097;
constexpr std::int32_t kReportOnly = 4, kQuarantine = 5;
const platform::Uuid kRtpTaskId{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};

std::wstring Wide(const fs::path& p) { return platform::text::FromUtf8(p.string()); }

class ServiceOnAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    skip_ = fsf::testing::WhyNoInterception();
    if (!skip_.empty()) return;
    ::chmod(root_.str().c_str(), 0755);
    mount_ = std::make_unique<fsf::testing::TmpfsMount>(root_.str());
    if (!mount_->mounted()) {
      skip_ = "no test mount: " + mount_->why();
      return;
    }
    // The protected folder, and beside it on the same mount a folder that
    // no rule covers, where anyone may write.
    fs::create_directories(File(""));
    fs::create_directories(Outside(""));
    fs::permissions(Outside(""), fs::perms::all);
    ASSERT_TRUE(service_.Prepare());
    // Installed as the product is: the service, its worker program and the
    // components in one folder (the worker looks for them beside itself).
    for (const char* program : {NORVASRV, NORVAWP, NORVARTP}) ASSERT_TRUE(service_.Stage(program));
    ASSERT_TRUE(service_.SetAdministratorsGroup(L"root"));
    // The engine's bases of this run, where the service keeps its bases.
    bases_ = std::make_unique<platform::engine::testing::TestBases>(service_.data() / "Bases" / "Current");
    // The workers trace into a folder of the test's, shown on failure.
    fs::create_directories(logs_);
    service_.set_logs(logs_);
    ::setenv("NORVA_CONFIG_DIR", service_.config().c_str(), 1);
    Tarsk::Settings::WriteTraceConfiguration(
        L"logging=on;layout=basic;sub-system=*;sink=folder(" + Wide(logs_) + L"/);level=debug", 0);
    ::unsetenv("NORVA_CONFIG_DIR");
  }

  void StartService() { ASSERT_TRUE(service_.Start()); }
  void StopService() { service_.Stop(); }
  void TearDown() override { StopService(); }

  // The service's output and what its workers traced.
  std::string Output() const { return service_.Output(); }
  Tarsk::BLProxyForController& Proxy() { return service_.Proxy(); }

  // Every file of the test mount watched, infected objects handled by `action`.
  Bytes Settings(std::int32_t action) const {
    S::OasSettings settings;
    S::OasSettings::ScanArea area;
    area.AreaType = 3;  // a folder
    area.AreaName = platform::text::FromUtf8(File(""));
    area.ScanSettings.InfectedFirstAction.ActionType = action;
    area.ScanSettings.InfectedSecondAction.ActionType = kReportOnly;
    settings.ScanScope.value.push_back(area);
    const S::TaskSettingsHolder<S::OasSettings> holder(settings);
    const auto container = qs::StlDTree::CreateContainer();
    holder.SaveFull(*container);
    return qs::StlDTree::ToBinary(*container);
  }

  // The stored real-time protection task (the service provisions it) gets these settings.
  void StoreRtpSettings(std::int32_t action) {
    Tarsk::TaskInfo info;
    ASSERT_EQ(Proxy().GetTaskInfoByPersistentId(kRtpTaskId, info), 0) << Output();
    ASSERT_EQ(info.PersistentInfo.Type, kOnAccessType);
    ASSERT_EQ(Proxy().SetPersistentTaskSettings(kRtpTaskId, kOnAccessType, Settings(action)), 0) << Output();
  }

  // The stored task started by a controller with these settings, running.
  platform::Uuid StartRtp(std::int32_t action) {
    StoreRtpSettings(action);
    platform::Uuid rtid;
    EXPECT_EQ(Proxy().PreparePersistentTaskStart(kRtpTaskId, rtid), 0) << Output();
    EXPECT_EQ(Proxy().StartTask(rtid), 0) << Output();
    EXPECT_TRUE(WaitForState(rtid, Tarsk::kTaskStateRunning)) << State(rtid) << "\n" << Output();
    return rtid;
  }

  Tarsk::TaskState State(const platform::Uuid& rtid) {
    Tarsk::TaskRuntimeInfo runtime;
    if (Proxy().GetTaskRuntimeInfo(rtid, runtime) != 0) return Tarsk::kTaskStateUnknown;
    return runtime.CurrentState;
  }
  bool WaitForState(const platform::Uuid& rtid, Tarsk::TaskState state) {
    return Eventually([&] { return State(rtid) == state; }, std::chrono::seconds(30));
  }

  // The task's statistics, summed over its instances, as a controller reads them.
  std::optional<Tarsk::Statistics::OasTaskStatistics> Statistics(const platform::Uuid& rtid) {
    Bytes bytes;
    if (Proxy().GetRunningTaskStatistics(rtid, bytes) != 0 || bytes.empty()) return std::nullopt;
    Tarsk::Statistics::OasTaskStatistics statistics;
    Tarsk::Statistics::ReadStatistics(statistics, *qs::StlDTree::CreateContainer(bytes));
    return statistics;
  }

  // Polls `open` until it gives `expected` (a verdict of a file just
  // quarantined or a protection just ended may take a moment to show).
  static bool OpensWith(const std::string& file, int expected) {
    return Eventually([&] { return fsf::testing::OpenInChild(file) == expected; }, std::chrono::seconds(60));
  }

  std::string File(const std::string& name) const {
    return name.empty() ? mount_->File("area") : mount_->File("area/" + name);
  }
  std::string Outside(const std::string& name) const {
    return name.empty() ? mount_->File("outside") : mount_->File("outside/" + name);
  }
  // A new file outside the folder made, written and read back by `as`,
  // with how long that took; false when a step failed.
  static bool NewFileOutside(const std::string& path, uid_t as, std::chrono::steady_clock::duration& took) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = fsf::testing::WriteInChild(path, std::string(4096, 'x'), as) == 0 &&
                    fsf::testing::OpenInChild(path, as) == 0;
    took = std::chrono::steady_clock::now() - start;
    return ok;
  }

  // The worker that holds the file filter: a child of the service with a
  // fanotify group that marks something for permission events (another
  // worker of the task may hold a group without such marks); 0 when there is
  // none.
  pid_t InterceptingWorker() {
    const pid_t service = service_.process().pid();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::istringstream rest(StatFields(entry.path() / "stat"));
      char state = 0;
      pid_t parent = 0;
      if (!(rest >> state >> parent) || parent != service) continue;
      if (HoldsFilterGroup(std::stoi(name), true)) return std::stoi(name);
    }
    return 0;
  }
  // The fields of a /proc stat file after the name (which may hold spaces
  // and parentheses), from the state on; empty when unreadable.
  static std::string StatFields(const fs::path& stat) {
    std::ifstream in(stat);
    std::string line;
    std::getline(in, line);
    const auto end = line.rfind(')');
    return end == std::string::npos || end + 2 > line.size() ? std::string() : line.substr(end + 2);
  }
  // Whether every thread of `pid` is stopped (state T).
  static bool AllThreadsStopped(pid_t pid) {
    std::error_code ec;
    bool any = false;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      if (StatFields(task.path() / "stat").rfind('T', 0) != 0) return false;
      any = true;
    }
    return any;
  }
  // Whether `pid` holds a fanotify group; with `intercepting`, one with a
  // mark for permission events (its descriptor's fdinfo lists each mark's
  // mask).
  static bool HoldsFilterGroup(pid_t pid, bool intercepting = false) {
    constexpr unsigned long kPermissionEvents = 0x10000 | 0x20000 | 0x40000;  // open, access, exec
    const fs::path process = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(process / "fd", ec)) {
      if (fs::read_symlink(fd.path(), ec).string() != "anon_inode:[fanotify]") continue;
      if (!intercepting) return true;
      std::ifstream info(process / "fdinfo" / fd.path().filename());
      for (std::string line; std::getline(info, line);) {
        const auto at = line.find(" mask:");
        if (line.rfind("fanotify ", 0) != 0 || at == std::string::npos) continue;
        if (std::stoul(line.substr(at + 6), nullptr, 16) & kPermissionEvents) return true;
      }
    }
    return false;
  }
  std::string Infected() const { return "header " + bases_->body_sample() + " trailer"; }
  // Whether `folder` is a mount point, and whether the filter's record of the
  // area mounts it made exists.
  static bool IsMountPoint(const std::string& folder) {
    const auto mounts = fsf::ReadMounts();
    return std::any_of(mounts.begin(), mounts.end(), [&](const fsf::Mount& m) { return m.mount_point == folder; });
  }
  bool AreasRecorded() const { return fs::exists(service_.run() / "norvafilter.areas"); }

  std::string skip_;
  platform::testing::TempDir root_{"servicertp"};
  platform::testing::ServiceUnderTest service_{root_.path()};
  fs::path logs_ = root_.path() / "logs";
  std::unique_ptr<fsf::testing::TmpfsMount> mount_;
  std::unique_ptr<platform::engine::testing::TestBases> bases_;
};

// A controller starts the stored real-time protection task: a detected file
// is denied and quarantined, a clean one opens, the statistics show the
// interceptor at work; the stop ends protection and the run's report holds
// the detection.
TEST_F(ServiceOnAccessTest, TheStoredTaskProtectsAFolderUntilItIsStopped) {
  if (!skip_.empty()) GTEST_SKIP() << "fanotify permission events are not available here: " << skip_;
  fsf::testing::WriteFile(File("clean.txt"), "nothing to see here");
  fsf::testing::WriteFile(File("infected.txt"), Infected());
  StartService();
  const platform::Uuid rtid = StartRtp(kQuarantine);
  ASSERT_FALSE(HasFailure());

  EXPECT_EQ(fsf::testing::OpenInChild(File("clean.txt")), 0);
  EXPECT_EQ(fsf::testing::OpenInChild(File("infected.txt")), EPERM);
  // Quarantined: gone from its folder, in the store with its row.
  EXPECT_TRUE(Eventually([&] { return !fs::exists(File("infected.txt")); }, std::chrono::seconds(60))) << Output();
  Tarsk::QB::Storage quarantine(1, (Wide(service_.data() / "Quarantine") + L"/").c_str(), nullptr);
  const auto rows = quarantine.GetRows(0, 10, L"");
  ASSERT_EQ(rows->Size(), 1);
  qb::object row;
  rows->Current(row);
  EXPECT_EQ(row.name, L"infected.txt");
  EXPECT_EQ(row.virname, platform::text::FromUtf8(bases_->body_threat()));

  // Objects scanned and found, accesses held for a verdict, interceptor
  // threads at work (summed over the task's instances).
  std::optional<Tarsk::Statistics::OasTaskStatistics> statistics;
  EXPECT_TRUE(Eventually(
      [&] {
        statistics = Statistics(rtid);
        return statistics && statistics->Objects.Processed >= 2 && statistics->Objects.Infected >= 1 &&
               statistics->ComponentFigures[0] >= 2;
      },
      std::chrono::seconds(20)))
      << (statistics ? "processed " + std::to_string(statistics->Objects.Processed) + ", infected " +
                           std::to_string(statistics->Objects.Infected) + ", held " +
                           std::to_string(statistics->ComponentFigures[0])
                     : "no statistics");
  ASSERT_TRUE(statistics.has_value());
  EXPECT_GE(statistics->ComponentFigures[4], 1u) << "interceptor threads";

  // The stop ends protection: a detected file opens again.
  ASSERT_EQ(Proxy().StopTask(rtid), 0) << Output();
  // Stopped, or already disposed and gone from the list.
  ASSERT_TRUE(Eventually(
      [&] {
        const Tarsk::TaskState state = State(rtid);
        return state == Tarsk::kTaskStateStopped || state == Tarsk::kTaskStateUnknown;
      },
      std::chrono::seconds(30)))
      << Output();
  fsf::testing::WriteFile(File("after.txt"), Infected());
  EXPECT_EQ(fsf::testing::OpenInChild(File("after.txt")), 0) << Output();

  // The run's report holds its detections.
  const auto details = platform::testing::DetailRows(service_.data(), rtid);
  const std::wstring threat = platform::text::FromUtf8(bases_->body_threat());
  EXPECT_TRUE(std::any_of(details.begin(), details.end(),
                          [&](const auto& r) { return r.virname == threat; }))
      << details.size() << " detail rows\n" << Output();
  StopService();
  EXPECT_EQ(Output().find("ERROR fenn"), std::string::npos) << "driver checks out of balance";
}

// Report only: the detected file is denied and stays where it is.
TEST_F(ServiceOnAccessTest, ReportOnlyDeniesAndLeavesTheFile) {
  if (!skip_.empty()) GTEST_SKIP() << "fanotify permission events are not available here: " << skip_;
  fsf::testing::WriteFile(File("infected.txt"), Infected());
  StartService();
  StartRtp(kReportOnly);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(fsf::testing::OpenInChild(File("infected.txt")), EPERM);
  EXPECT_EQ(fsf::testing::OpenInChild(File("infected.txt")), EPERM);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(fs::exists(File("infected.txt")));
  Tarsk::QB::Storage quarantine(1, (Wide(service_.data() / "Quarantine") + L"/").c_str(), nullptr);
  EXPECT_EQ(quarantine.GetRows(0, 10, L"")->Size(), 0);
  // The service stops with protection running: nothing waits for itself.
  StopService();
  EXPECT_TRUE(OpensWith(File("infected.txt"), 0));
}

// The performance counters (procedure 83, which the SNMP agent and PCP's
// agent read) carry the figures their names state: four denied opens of
// EICAR raise accesses denied (id 7) by 4; requests waiting (id 0) is 0 at
// rest, however many opens went by; the accesses the filter held count in
// filter_queue_1 (id 4).
TEST_F(ServiceOnAccessTest, EachCounterCarriesTheFigureItsNameStates) {
  if (!skip_.empty()) GTEST_SKIP() << "fanotify permission events are not available here: " << skip_;
  fsf::testing::WriteFile(File("eicar.com"), platform::engine::EicarText());
  fsf::testing::WriteFile(File("clean.txt"), "clean");
  StartService();
  StartRtp(kReportOnly);
  ASSERT_FALSE(HasFailure());
  const auto counters = [&] {
    std::vector<Tarsk::PerformanceCounterValue> values;
    std::map<std::int32_t, std::uint64_t> byId;
    if (Proxy().GetPerformanceCounters({0, 1, 2, 3, 4, 5, 6, 7}, values) == 0) {
      for (const auto& v : values) byId[v.counterId] = v.value;
    }
    return byId;
  };
  const auto before = counters();
  ASSERT_EQ(before.size(), 8u) << Output();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fsf::testing::OpenInChild(File("eicar.com")), EPERM) << i;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(fsf::testing::OpenInChild(File("clean.txt")), 0) << i;
  std::map<std::int32_t, std::uint64_t> now;
  EXPECT_TRUE(Eventually(
      [&] {
        now = counters();
        return now.size() == 8 && now[7] == before.at(7) + 4 && now[0] == 0 && now[4] >= before.at(4) + 4;
      },
      30s))
      << "requests waiting " << now[0] << ", held by the filter " << before.at(4) << " -> " << now[4]
      << ", denied " << before.at(7) << " -> " << now[7] << "\n"
      << Output();
}

// A service that ends without stopping its tasks (a crash) starts the
// stored real-time protection again when it comes back: protection holds
// through the restart.
TEST_F(ServiceOnAccessTest, ProtectionComesBackWithAServiceThatCrashed) {
  if (!skip_.empty()) GTEST_SKIP() << "fanotify permission events are not available here: " << skip_;
  StartService();
  StartRtp(kReportOnly);
  ASSERT_FALSE(HasFailure());

  ASSERT_TRUE(service_.Kill());
  StartService();  // the killed service's last status removed first

  fsf::testing::WriteFile(File("infected.txt"), Infected());
  EXPECT_TRUE(OpensWith(File("infected.txt"), EPERM)) << Output();
  Tarsk::TaskInfo info;
  ASSERT_EQ(Proxy().GetTaskInfoByPersistentId(kRtpTaskId, info), 0);
  EXPECT_TRUE(Eventually(
      [&] {
        Proxy().GetTaskInfoByPersistentId(kRtpTaskId, info);
        return info.RuntimeInfo.CurrentState == Tarsk::kTaskStateRunning;
      },
      std::chrono::seconds(30)))
      << info.RuntimeInfo.CurrentState << "\n" << Output();
  StopService();
  EXPECT_TRUE(OpensWith(File("infected.txt"), 0)) << "protection outlived the service";
}

// The service and its intercepting worker killed together: the worker that
// survives them runs an instance that intercepts nothing, so the next
// service does not take that run over but starts protection again (a new
// intercepting worker), within the bound the documentation states (60 s
// from its start).
TEST_F(ServiceOnAccessTest, ProtectionComesBackWhenItsWorkerEndedWithTheService) {
  if (!skip_.empty()) GTEST_SKIP() << "fanotify permission events are not available here: " << skip_;
  fsf::testing::WriteFile(File("eicar.com"), platform::engine::EicarText());
  StartService();
  const platform::Uuid first = StartRtp(kReportOnly);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(fsf::testing::OpenInChild(File("eicar.com")), EPERM);
  pid_t worker = 0;
  ASSERT_TRUE(Eventually([&] { return (worker = InterceptingWorker()) > 0; }, 30s)) << Output();

  ASSERT_EQ(::kill(worker, SIGKILL), 0);
  ASSERT_TRUE(service_.Kill());
  StartService();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(OpensWith(File("eicar.com"), EPERM)) << "no protection after the restart\n" << Output();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_GT(InterceptingWorker(), 0);
  Tarsk::TaskInfo info;
  EXPECT_TRUE(Eventually(
      [&] {
        Proxy().GetTaskInfoByPersistentId(kRtpTaskId, info);
        return info.RuntimeInfo.CurrentState == Tarsk::kTaskStateRunning && info.RuntimeInfo.RuntimeTaskId != first;
      },
      30s))
      << info.RuntimeInfo.CurrentState << "\n" << Output();
  EXPECT_NE(Output().find("no instance of the task holds the file filter"), std::string::npos) << Output();
  // The run not taken over leaves no instance in the worker that survived.
  EXPECT_EQ(Output().find("failed to dispose task instance"), std::string::npos) << Output();
}

// The intercepting worker killed while no new worker can start (its program
// gone): the task does not say it runs while nothing intercepts; it fails,
// with an internal-error event in its report, within 30 s.
TEST_F(ServiceOnAccessTest, ATaskWhoseWorkerCannotBeReplacedFails) {
  if (!skip_.empty()) GTEST_SKIP() << "fanotify permission events are not available here: " << skip_;
  StartService();
  const platform::Uuid rtid = StartRtp(kReportOnly);
  ASSERT_FALSE(HasFailure());
  pid_t worker = 0;
  ASSERT_TRUE(Eventually([&] { return (worker = InterceptingWorker()) > 0; }, 30s)) << Output();

  const fs::path program = service_.bin() / fs::path(NORVAWP).filename();
  fs::rename(program, program.string() + ".away");
  ASSERT_EQ(::kill(worker, SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  Tarsk::TaskInfo info;
  EXPECT_TRUE(Eventually(
      [&] {
        Proxy().GetTaskInfoByPersistentId(kRtpTaskId, info);
        return info.RuntimeInfo.RuntimeTaskId == rtid && info.RuntimeInfo.CurrentState == Tarsk::kTaskStateFailed;
      },
      60s))
      << info.RuntimeInfo.CurrentState << "\n" << Output();
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 30s);
  EXPECT_EQ(InterceptingWorker(), 0);
  // Protection is over: the folder is a folder of its file system again,
  // and the record of the area mounts is gone; a new start makes it again
  // (the tmpfs the folder lies on, a mount point before, stays).
  EXPECT_TRUE(Eventually([&] { return !IsMountPoint(File("")) && !AreasRecorded(); }, 10s)) << Output();
  EXPECT_FALSE(HoldsFilterGroup(service_.process().pid())) << "the service still keeps the file filter";
  fs::rename(program.string() + ".away", program);
  fsf::testing::WriteFile(File("eicar.com"), platform::engine::EicarText());
  const platform::Uuid next = StartRtp(kReportOnly);
  EXPECT_TRUE(IsMountPoint(File("")) && AreasRecorded()) << Output();
  EXPECT_EQ(fsf::testing::OpenInChild(File("eicar.com"), 65534), EPERM) << Output();
  ASSERT_EQ(Proxy().StopTask(next), 0) << Output();
  // Stopped, or already disposed and gone from the list.
  EXPECT_TRUE(Eventually(
      [&] {
        const Tarsk::TaskState state = State(next);
        return state == Tarsk::kTaskStateStopped || state == Tarsk::kTaskStateUnknown;
      },
      30s))
      << Output();
  EXPECT_TRUE(Eventually([&] { return !IsMountPoint(File("")) && !AreasRecorded(); }, 10s)) << Output();
  EXPECT_TRUE(IsMountPoint(mount_->path())) << "the test's own mount was taken down";
  StopService();
  // The failed run left no instance in the worker that survived.
  EXPECT_EQ(Output().find("failed to dispose task instance"), std::string::npos) << Output();
  bool failedRow = false;
  for (const auto& row : platform::testing::TaskRows(service_.data())) {
    if (row.rtid == Quenta::uuid_to_wstring(rtid)) failedRow = row.state == Tarsk::kTaskStateFailed;
  }
  EXPECT_TRUE(failedRow) << "the run's report does not say it failed";
  constexpr std::int32_t kTaskInternalError = 8210;
  int errors = 0;
  for (const auto& row : platform::testing::DetailRows(service_.data(), rtid)) errors += row.evttype == kTaskInternalError;
  EXPECT_GT(errors, 0) << "no internal-error event in the run's report";
}

// A worker that stops answering (SIGSTOP) is found, killed and replaced: an
// open of a detected file that waited for it is denied by the next worker
// before the request deadline (60 s), the service logs the worker it
// replaced, and the task runs on in the new worker.
TEST_F(ServiceOnAccessTest, AStoppedWorkerIsReplacedBeforeTheRequestDeadline) {
  if (!skip_.empty()) GTEST_SKIP() << "fanotify permission events are not available here: " << skip_;
  fsf::testing::WriteFile(File("infected.txt"), Infected());
  fsf::testing::WriteFile(File("held.txt"), Infected());
  StartService();
  const platform::Uuid rtid = StartRtp(kReportOnly);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(fsf::testing::OpenInChild(File("infected.txt")), EPERM);
  pid_t worker = 0;
  ASSERT_TRUE(Eventually([&] { return (worker = InterceptingWorker()) > 0; }, 30s)) << Output();

  ASSERT_EQ(::kill(worker, SIGSTOP), 0);
  // The signal only asks: until each of its threads has stopped, the worker
  // may still answer the next open.
  ASSERT_TRUE(Eventually([&] { return AllThreadsStopped(worker); }, 30s));
  // What lies outside the folder never waits for the stopped worker.
  for (int i = 0; i < 3; ++i) {
    std::chrono::steady_clock::duration took{};
    EXPECT_TRUE(NewFileOutside(Outside("new" + std::to_string(i)), 65534, took));
    EXPECT_LT(took, 2s) << "a new file outside the folder waited";
  }
  fsf::testing::WriteFile(Outside("infected.txt"), Infected());
  EXPECT_EQ(fsf::testing::OpenInChild(Outside("infected.txt")), 0);
  int result = -1;
  auto opened = std::async(std::launch::async, [&] {
    const auto start = std::chrono::steady_clock::now();
    result = fsf::testing::OpenInChild(File("held.txt"));
    return std::chrono::steady_clock::now() - start;
  });
  const bool ended = opened.wait_for(90s) == std::future_status::ready;
  // Left stopped, the worker would hold the open for as long as it stays so.
  if (!ended) ::kill(worker, SIGCONT);
  ASSERT_TRUE(ended) << "an open waited past the request deadline\n" << Output();
  EXPECT_LT(opened.get(), 60s);
  // It waited in the kept group and the next worker scanned it.
  EXPECT_EQ(result, EPERM);
  EXPECT_NE(Output().find("WP does not answer, pid=" + std::to_string(worker)), std::string::npos) << Output();

  pid_t next = 0;
  EXPECT_TRUE(Eventually([&] { return (next = InterceptingWorker()) > 0 && next != worker; }, 60s)) << Output();
  EXPECT_TRUE(WaitForState(rtid, Tarsk::kTaskStateRunning)) << State(rtid) << "\n" << Output();
  fsf::testing::WriteFile(File("after.txt"), Infected());
  EXPECT_TRUE(OpensWith(File("after.txt"), EPERM)) << "no protection after the replacement\n" << Output();
}

// The intercepting worker killed while threads open a detected file: the
// service keeps the filter's kernel group, so the opens wait for the next
// worker (or are denied, those the dead one had taken) and none reads the
// file; the new worker protects on.
TEST_F(ServiceOnAccessTest, NoOpenPassesUnscannedWhileAKilledWorkerIsReplaced) {
  if (!skip_.empty()) GTEST_SKIP() << "fanotify permission events are not available here: " << skip_;
  fsf::testing::WriteFile(File("eicar.com"), platform::engine::EicarText());
  StartService();
  StartRtp(kReportOnly);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(fsf::testing::OpenInChild(File("eicar.com")), EPERM);
  pid_t worker = 0;
  ASSERT_TRUE(Eventually([&] { return (worker = InterceptingWorker()) > 0; }, 30s)) << Output();
  ASSERT_TRUE(Eventually([&] { return HoldsFilterGroup(service_.process().pid()); }, 30s))
      << "the service keeps no duplicate of the filter\n"
      << Output();

  std::atomic<bool> stop{false};
  std::atomic<int> read{0}, denied{0}, failed{0};
  std::vector<std::thread> openers;
  for (int i = 0; i < 8; ++i) {
    openers.emplace_back([&] {
      while (!stop) {
        // Not root: the stand-in lets root's processes through.
        const int result = fsf::testing::OpenInChild(File("eicar.com"), 65534);
        ++(result == 0 ? read : result == EPERM ? denied : failed);
      }
    });
  }
  const bool opening = Eventually([&] { return denied >= 32; }, 60s);
  ::kill(worker, SIGKILL);
  pid_t next = 0;
  const bool replaced = Eventually([&] { return (next = InterceptingWorker()) > 0 && next != worker; }, 60s);
  const int before = denied;
  const bool protecting = Eventually([&] { return denied >= before + 32; }, 60s);
  stop = true;
  for (auto& t : openers) t.join();
  EXPECT_TRUE(opening && replaced && protecting) << Output();
  EXPECT_EQ(read, 0) << "opens read the detected file (of " << read + denied + failed << ")\n" << Output();
  EXPECT_EQ(failed, 0);
  // Held throughout: never let go for want of a worker.
  EXPECT_EQ(Output().find("the kernel allows what it still held"), std::string::npos) << Output();
}

// The intercepting worker killed while its replacement takes 12 s to start
// (a loaded machine) and then starts (`comes`) or ends without registering:
// nothing outside the folder is denied or waits, on the same mount, for root
// or anyone else; once the service answers for the worker, root's programs in
// the folder run and every other process is denied there. The run's report
// holds once the event that says protection was interrupted, with the number
// of opens denied meanwhile, whether the run goes on or fails.
class ServiceStandInTest : public ServiceOnAccessTest {
 public:
  void Run(bool comes) {
    if (!skip_.empty()) GTEST_SKIP() << "fanotify permission events are not available here: " << skip_;
    fsf::testing::WriteFile(File("clean.txt"), "nothing to see");
    fsf::testing::WriteFile(Outside("eicar.com"), platform::engine::EicarText());
    for (const std::string& program : {File("true"), Outside("true")}) {
      fs::copy_file("/bin/true", program);
      fs::permissions(program, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    StartService();
    const platform::Uuid rtid = StartRtp(kReportOnly);
    ASSERT_FALSE(HasFailure());
    pid_t worker = 0;
    ASSERT_TRUE(Eventually([&] { return (worker = InterceptingWorker()) > 0; }, 30s)) << Output();
    ASSERT_TRUE(Eventually([&] { return HoldsFilterGroup(service_.process().pid()); }, 30s)) << Output();

    // The next worker program waits 12 s, then puts the real one back and
    // becomes it, or ends.
    const fs::path program = service_.bin() / fs::path(NORVAWP).filename();
    const fs::path away = program.string() + ".away";
    fs::rename(program, away);
    {
      std::ofstream late(program);
      late << "#!/bin/sh\nsleep 12\n"
           << (comes ? "mv -f '" + away.string() + "' '" + program.string() + "' && exec '" + program.string() +
                           "' \"$@\"\n"
                     : std::string("exit 1\n"));
    }
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    ASSERT_EQ(::kill(worker, SIGKILL), 0);

    // Outside, as root and as nobody, until the service has answered for the
    // worker in the folder (a process of nobody denied a clean file there,
    // root's program run) and a little beyond. A clean file is denied only by
    // the service: a worker allows it.
    const struct {
      const char* who;
      uid_t uid;
    } users[] = {{"root", 0}, {"nobody", 65534}};
    std::chrono::steady_clock::duration longest{};
    int failed = 0, made = 0, denials = 0;
    bool root_ran_inside = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::optional<std::chrono::steady_clock::time_point> standing_in_since;
    while (std::chrono::steady_clock::now() < deadline &&
           (!standing_in_since || std::chrono::steady_clock::now() < *standing_in_since + 2s)) {
      for (const auto& u : users) {
        std::chrono::steady_clock::duration took{};
        if (!NewFileOutside(Outside(std::string(u.who) + std::to_string(made++)), u.uid, took)) ++failed;
        std::error_code ec;
        fs::remove(Outside(std::string(u.who) + std::to_string(made - 1)), ec);
        longest = std::max(longest, took);
      }
      EXPECT_EQ(fsf::testing::OpenInChild(Outside("eicar.com"), 65534), 0);
      EXPECT_EQ(fsf::testing::ExecInChild(Outside("true")), 0);
      if (!standing_in_since) {
        // Each waits in the folder until the service answers (up to 5 s).
        const bool denied = fsf::testing::OpenInChild(File("clean.txt"), 65534) == EPERM;
        denials += denied;
        root_ran_inside = denied && fsf::testing::ExecInChild(File("true")) == 0;
        if (root_ran_inside) standing_in_since = std::chrono::steady_clock::now();
      }
    }
    EXPECT_TRUE(standing_in_since.has_value()) << "the service did not answer for the worker\n" << Output();
    EXPECT_EQ(failed, 0) << "new files outside the folder failed, of " << made;
    EXPECT_LT(longest, 2s) << "a new file outside the folder waited";

    // The service stops answering (the new worker takes the filter over, or
    // the run fails), and the run says once what was denied.
    if (comes) {
      EXPECT_TRUE(Eventually([&] { return InterceptingWorker() > 0; }, 60s)) << Output();
      EXPECT_TRUE(WaitForState(rtid, Tarsk::kTaskStateRunning)) << State(rtid) << "\n" << Output();
    } else {
      EXPECT_TRUE(WaitForState(rtid, Tarsk::kTaskStateFailed)) << State(rtid) << "\n" << Output();
      EXPECT_TRUE(Eventually([&] { return !IsMountPoint(File("")) && !AreasRecorded(); }, 10s)) << Output();
    }
    EXPECT_TRUE(Eventually([&] { return Output().find("OasTask::ReportInterruptions") != std::string::npos; }, 30s))
        << Output();
    StopService();
    if (!comes) fs::rename(away, program);
    constexpr std::int32_t kTaskState = 8193, kProtectionInterrupted = 12;
    std::vector<std::int32_t> counted;
    for (const auto& row : platform::testing::DetailRows(service_.data(), rtid)) {
      if (row.evttype == kTaskState && row.reason == kProtectionInterrupted) counted.push_back(row.virdanger);
    }
    EXPECT_GT(denials, 0);
    EXPECT_EQ(counted, std::vector<std::int32_t>{denials}) << Output();
  }
};

TEST_F(ServiceStandInTest, WhileNoWorkerCanScanOnlyTheFolderWaitsAndRootGoesThrough) { Run(true); }
TEST_F(ServiceStandInTest, WhatTheServiceDeniedReachesTheReportOfARunThatFails) { Run(false); }

// A stored task whose schedule says "at application start" is started by
// the service itself, without any controller: at once when it is the first
// schedule of a service that had nothing scheduled (the start-up check waits
// for a schedule), and then at every start of the service.
TEST_F(ServiceOnAccessTest, ProtectionStartsWithTheServiceWhenItsScheduleSaysSo) {
  if (!skip_.empty()) GTEST_SKIP() << "fanotify permission events are not available here: " << skip_;
  StartService();
  StoreRtpSettings(kReportOnly);
  fsf::testing::WriteFile(File("infected.txt"), Infected());
  EXPECT_EQ(fsf::testing::OpenInChild(File("infected.txt")), 0) << "protected before it was scheduled";
  Tarsk::Settings::TaskSchedule schedule;
  schedule.Enable = true;
  schedule.Frequency = 4;  // at application start
  schedule.ActivateTime = 0;
  const auto container = qs::StlDTree::CreateContainer();
  Tarsk::Save(*container, schedule);
  ASSERT_EQ(Proxy().SetPersistentTaskSchedule(kRtpTaskId, qs::StlDTree::ToBinary(*container)), 0) << Output();
  EXPECT_TRUE(OpensWith(File("infected.txt"), EPERM)) << "the first schedule started nothing\n" << Output();
  StopService();
  EXPECT_TRUE(OpensWith(File("infected.txt"), 0)) << "protection outlived the service";

  StartService();
  EXPECT_TRUE(OpensWith(File("infected.txt"), EPERM)) << Output();
  Tarsk::TaskInfo info;
  EXPECT_TRUE(Eventually(
      [&] {
        return Proxy().GetTaskInfoByPersistentId(kRtpTaskId, info) == 0 &&
               info.RuntimeInfo.CurrentState == Tarsk::kTaskStateRunning;
      },
      std::chrono::seconds(30)))
      << info.RuntimeInfo.CurrentState << "\n" << Output();
  StopService();
  EXPECT_TRUE(OpensWith(File("infected.txt"), 0)) << "protection outlived the service";
}


// A policy that imposes the start mode of real-time protection starts the
// stored task (mode 2) and stops it (mode 1), and a user may then not start
// it; removing the policy leaves the task as it is.
TEST_F(ServiceOnAccessTest, AnImposedStartModeStartsAndStopsProtection) {
  if (!skip_.empty()) GTEST_SKIP() << "fanotify permission events are not available here: " << skip_;
  fsf::testing::WriteFile(File("infected.txt"), Infected());
  // Installed with file protection, and managed by a remote agent, so the
  // service keeps the policies it is given.
  std::ofstream(service_.config() / "install.manifest") << "Feature=Oas:3\nFeature=Ods:3\n";
  ASSERT_TRUE(platform::registry::Registry(service_.config())
                  .CreateKey(std::wstring(platform::registry::kLocalMachine) +
                             L"\\SOFTWARE\\VelmorLab\\Components\\RemoteAgent"));
  StartService();
  StoreRtpSettings(kReportOnly);
  ASSERT_FALSE(HasFailure());
  auto impose = [&](std::int32_t mode) {
    S::PredefinedTasksPolicy policy;
    S::PredefinedTasksPolicy::TaskStartOptions options;
    options.Mode = mode;
    policy.OasTaskStartOptions = S::PolicyField<S::PredefinedTasksPolicy::TaskStartOptions>(options, false, true);
    const S::PolicyHolder<S::PredefinedTasksPolicy> holder(policy);
    const auto container = qs::StlDTree::CreateContainer();
    holder.Save(*container);
    return Proxy().SetPolicy(S::kPredefinedTasksPolicyType, qs::StlDTree::ToBinary(*container));
  };
  auto running = [&](platform::Uuid* rtid = nullptr) {
    Tarsk::TaskInfo info;
    if (Proxy().GetTaskInfoByPersistentId(kRtpTaskId, info) != 0) return Tarsk::kTaskStateUnknown;
    if (rtid) *rtid = info.RuntimeInfo.RuntimeTaskId;
    return info.RuntimeInfo.CurrentState;
  };

  ASSERT_EQ(impose(2), 0) << Output();
  platform::Uuid rtid;
  ASSERT_TRUE(Eventually([&] { return running(&rtid) == Tarsk::kTaskStateRunning; }, 30s)) << Output();
  EXPECT_TRUE(OpensWith(File("infected.txt"), EPERM)) << "protection is on";

  ASSERT_EQ(impose(1), 0) << Output();
  ASSERT_TRUE(Eventually(
      [&] {
        const Tarsk::TaskState state = running();
        return state == Tarsk::kTaskStateStopped || state == Tarsk::kTaskStateUnknown;
      },
      30s))
      << Output();
  EXPECT_TRUE(OpensWith(File("infected.txt"), 0)) << "protection is off";
  platform::Uuid prepared;
  if (Proxy().PreparePersistentTaskStart(kRtpTaskId, prepared) == 0) {
    EXPECT_EQ(Proxy().StartTask(prepared), 112) << "the policy keeps it off";
  }

  ASSERT_EQ(Proxy().RemovePolicy(S::kPredefinedTasksPolicyType), 0) << Output();
  Bytes policy;
  EXPECT_EQ(Proxy().GetPolicy(S::kPredefinedTasksPolicyType, policy), 502);
}

}  // namespace
