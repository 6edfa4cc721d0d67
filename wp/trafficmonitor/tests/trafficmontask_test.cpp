// The traffic-monitor tasks with a stand-in plug-in (the component
// framework's test component installed as norvatraffic.so) and a stand-in
// traffic-monitor service; the systemd starter against a stand-in systemctl
// and unit folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/testing/temp_dir.h"
#include "platform/engine/testing.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/events/task_events.h"
#include "tarsk/settings/archive.h"
#include "tarsk/settings/task_settings_ser.h"
#include "tarsk/statistics/task_statistics.h"
#include "wp/componentadapters.h"
#include "wp/errors.h"
#include "wp/taskcontroller.h"
#include "wp/trafficmontask.h"

namespace Tarsk::WP {
namespace {

namespace qs = Quenta::Serialization;
namespace S = Tarsk::Settings;
namespace fs = std::filesystem;

const Uuid kId{41, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};

template <class R>
ContainerPtr SettingsContainer(const R& settings) {
  auto container = qs::StlDTree::CreateContainer();
  S::SaveFull(settings, *container);
  return container;
}

// A container that holds nothing but version 9.0; the settings reader refuses it with
// SettingsError 3.
std::shared_ptr<qs::IContainer> Future() {
  auto container = qs::StlDTree::CreateContainer();
  qs::WriteVersion(*container, qs::kVersionTag, 9, 0);
  return container;
}

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the next step reads or runs it.
void WriteText(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }
// A file that does not exist gives an empty string.
std::string ReadText(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the ordinary events and accepts mandatory ones without storing them. Tests take the lock
// before reading events, because delivery may come from another thread.
class Recorder : public Task::Observer {
 public:
  void SetQosProfile(const EventQoS& q) override { quality = q; }
  void OnTaskCompleted() override {}
  void OnTaskFailed() override {}
  bool OnTaskEvent(Events::EventPtr event) override {
    std::lock_guard guard(lock);
    events.push_back(event);
    return true;
  }
  bool OnMandatoryTaskEvent(Events::EventPtr) override { return true; }
  void NotifyPending() override {}
  void OnSendRestoreContext(const Uuid&, const std::vector<std::uint8_t>&) override {}
  std::mutex lock;
  std::vector<Events::EventPtr> events;
  // Starts at priority 0, so a later 1 shows that SetObserver passed its profile on.
  EventQoS quality{0, EventQoS::kQueueAnyway};
};

// ---- The systemd starter ----------------------------------------------------------------------

// A stand-in systemctl: "state" holds the unit's state, "start" what a start
// does (ok, fail, hang); every call is appended to "calls".
class SystemctlStandIn {
 public:
  explicit SystemctlStandIn(const fs::path& folder) : folder_(folder) {
    fs::create_directories(units());
    // The script finds its files through its own folder, so it needs no arguments beyond the verb
    // and unit. "hang" uses exec, so the sleep takes over the script's process and the starter's
    // SIGKILL hits it directly. The execute bit set afterwards is what the starter's first check
    // looks for.
    WriteText(program(),
              "#!/bin/sh\n"
              "d=$(dirname \"$0\")\n"
              "echo \"$*\" >> \"$d/calls\"\n"
              "case \"$1\" in\n"
              "  is-active) [ \"$(cat \"$d/state\")\" = active ] ;;\n"
              "  start) m=$(cat \"$d/start\")\n"
              "    [ \"$m\" = hang ] && exec sleep 30\n"
              "    [ \"$m\" = ok ] && echo active > \"$d/state\" && exit 0\n"
              "    exit 1 ;;\n"
              "esac\n");
    ::chmod(program().c_str(), 0755);
  }
  fs::path program() const { return folder_ / "systemctl"; }
  fs::path units() const { return folder_ / "units"; }
  // Needed before each run: a start that succeeds leaves "active" in the state file, and calls are
  // appended. Removing "calls" when it does not exist is no error.
  void Set(const std::string& state, const std::string& start) {
    WriteText(folder_ / "state", state + "\n");
    WriteText(folder_ / "start", start + "\n");
    fs::remove(folder_ / "calls");
  }
  std::string calls() const { return ReadText(folder_ / "calls"); }

 private:
  fs::path folder_;
};

TEST(SystemdServiceStarterTest, StartsAnInstalledUnitOrSaysWhyNot) {
  platform::testing::TempDir dir{"systemctl"};
  SystemctlStandIn systemctl(dir.path());
  // The starter tests that this file exists and does not read it.
  WriteText(systemctl.units() / "norvasrvtm.service", "[Service]\n");
  // One second keeps the "hang" case short; the script would otherwise sleep for 30.
  const SystemdServiceStarter starter(systemctl.program().string(), {systemctl.units().string()},
                                      std::chrono::seconds(1));
  // An empty calls field means the calls are not compared. The "already running" case sets start
  // to "fail", so a needless start would show up as an error.
  struct Case {
    const char* name;
    std::wstring service;
    std::string state, start;
    std::string error;  // empty: it runs
    std::string calls;
  } cases[] = {
      {"already running", L"norvasrvtm", "active", "fail", "", "is-active -- norvasrvtm.service\n"},
      {"started", L"norvasrvtm", "inactive", "ok", "",
       "is-active -- norvasrvtm.service\nstart -- norvasrvtm.service\nis-active -- norvasrvtm.service\n"},
      {"start refused", L"norvasrvtm", "failed", "fail", "StartService failed", ""},
      {"start never ends", L"norvasrvtm", "inactive", "hang", "StartService failed(Timeout occured)", ""},
      {"not installed", L"norvasrvweb", "active", "ok", "OpenService failed(The specified service does not exist)", ""},
      {"a name that is no unit name", L"../norvasrvtm", "active", "ok",
       "OpenService failed(The specified service name is invalid)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    systemctl.Set(c.state, c.start);
    try {
      // In the "started" case is-active first exits with 1, start writes "active" and exits with
      // 0, and the second is-active exits with 0: three lines in "calls".
      starter(c.service);
      EXPECT_TRUE(c.error.empty()) << "ran";
    } catch (const std::runtime_error& e) {
      // One side is a std::string, so the texts are compared and not the pointers; the reason in
      // parentheses has to match as well.
      EXPECT_EQ(e.what(), c.error);
    }
    if (!c.calls.empty()) {
      EXPECT_EQ(systemctl.calls(), c.calls);
    }
  }
  // The unit file is in place here, so the error can come from the missing program alone.
  const SystemdServiceStarter noSystemd((dir.path() / "none").string(), {systemctl.units().string()});
  try {
    noSystemd(L"norvasrvtm");
    ADD_FAILURE() << "ran";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "OpenSCManager failed");
  }
}

TEST(TrafficMonitorConnectorTest, AServiceThatCannotRunIsError14) {
  std::vector<std::wstring> asked;
  // Stands in for systemd and records the names asked for, which pins both the service name and
  // the single call.
  const TrafficMonitorConnector running([&](const std::wstring& name) { asked.push_back(name); });
  EXPECT_NO_THROW(running.EnsureTrafficMonitorService());
  EXPECT_EQ(asked, std::vector<std::wstring>{L"norvasrvtm"});
  // Throws what SystemdServiceStarter raises for a unit that is not installed.
  const TrafficMonitorConnector missing([](const std::wstring&) {
    throw std::runtime_error("OpenService failed(The specified service does not exist)");
  });
  try {
    missing.EnsureTrafficMonitorService();
    ADD_FAILURE() << "no error";
  } catch (const WorkingProcessError& e) {
    EXPECT_EQ(e.code(), 14u);
    // Searches for a part, since the full description may hold more than the message.
    EXPECT_NE(e.GetFullDescription().find(
                  "Traffic Monitor service start error: OpenService failed(The specified service does not exist)"),
              std::string::npos)
        << e.GetFullDescription();
  }
}

// ---- The tasks ------------------------------------------------------------------------------

TEST(TrafficStatisticsWordsTest, TheMonitorsCountersAreWords42To50) {
  CTMSStatistic statistic;
  // Distinct values show a shifted or swapped word: traffic[0] = 100 must come out as word 42 and
  // traffic[1] = 101 as word 43.
  for (int i = 0; i < CTMSStatistic::kTrafficCounters; ++i) statistic.traffic[i] = 100 + i;
  statistic.counters[0] = 7;
  CTMSStatistic copy;
  copy.CopyFrom(statistic);
  const StatisticWords words = WordsOf(copy);
  EXPECT_EQ(words[2], 7u);
  for (int i = 0; i < CTMSStatistic::kTrafficCounters; ++i) EXPECT_EQ(words[42 + i], 100u + i) << i;
  CLTASK::CProcessingStatistic plain;
  // The plain statistic has no traffic counters, so copying it must not reset the ones already
  // there.
  copy.CopyFrom(plain);
  EXPECT_EQ(copy.traffic[0], 100u) << "a statistic of another kind leaves them";
}

class TrafficMonTaskTest : public ::testing::Test {
 protected:
  // Installs the test component under the plug-in's file name and points the loader's folder
  // variable at it. The final 1 of setenv replaces the value an earlier test left in the same
  // process.
  void SetUp() override {
    fs::create_directories(plugins_);
    fs::copy_file(NORVA_TEST_COMPONENT, plugins_ / "norvatraffic.so");
    ::setenv("NORVA_COMPONENT_DIR", plugins_.c_str(), 1);
  }
  TaskStartArgs Args(std::int32_t type, ContainerPtr settings) {
    TaskStartArgs args;
    args.runtimeTaskId = kId;
    args.taskType = type;
    args.settings = std::move(settings);
    return args;
  }

  // The order of the members matters: the folders and bases are built from dir_, engines_ from
  // bases_, and services_ points at engines_ and connector_. Tasks are locals of the test bodies,
  // so they are destroyed before the members they point to.
  platform::testing::TempDir dir_{"trafficmon"};
  platform::engine::testing::DataFolder data_{dir_.path() / "data"};  // the engine's temporary folders
  fs::path plugins_ = dir_.path() / "plugins";
  platform::engine::testing::TestBases bases_{dir_.path() / "Bases"};
  EngineManager engines_{platform::text::FromUtf8(bases_.folder().string()), L"", L""};
  int starts_ = 0;
  bool serviceRuns_ = true;
  // Reads serviceRuns_ at the time of the call, so a test can change it after the fixture is
  // built.
  TrafficMonitorConnector connector_{[this](const std::wstring&) {
    ++starts_;
    if (!serviceRuns_) throw std::runtime_error("OpenService failed(The specified service does not exist)");
  }};
  TrafficMonitorTaskServices services_{&engines_, &connector_};
  Recorder recorder_;
};

TEST_F(TrafficMonTaskTest, BothMonitorsRunAndReportTheirRecords) {
  WebTrafficMonTask web(Args(4100, SettingsContainer(S::WebTrafficMonitorSettings{})), services_);
  MailTrafficMonTask mail(Args(4101, SettingsContainer(S::MailTrafficMonitorSettings{})), services_);
  web.SetObserver(&recorder_);
  EXPECT_EQ(recorder_.quality.priority, 1u);
  web.Start();
  mail.Start();
  // One request from each Start; the second monitor asks even though the first has just done so.
  EXPECT_EQ(starts_, 2);
  web.Suspend();
  web.Resume();
  // Reloads while the task runs, so both calls go through a restart of the plug-in's task.
  web.ReloadParams(*SettingsContainer(S::WebTrafficMonitorSettings{}));
  web.ReloadContext(*qs::StlDTree::CreateContainer());

  // The service's readers take the records as they are written.
  auto record = qs::StlDTree::CreateContainer();
  web.GetStatistics()->Write(*record);
  Statistics::WebTrafficStatistics webRecord;
  // Checks that the keys and versions suit the reader, not the counter values.
  EXPECT_NO_THROW(Statistics::ReadStatistics(webRecord, *record));
  record = qs::StlDTree::CreateContainer();
  mail.GetStatistics()->Write(*record);
  Statistics::MailTrafficStatistics mailRecord;
  EXPECT_NO_THROW(Statistics::ReadStatistics(mailRecord, *record));

  web.Stop();
  mail.Stop();
  // The parameter is a non-const reference, which a temporary cannot bind to; dereferencing the
  // unique_ptr gives an lvalue that lives until the call ends.
  EXPECT_THROW(web.GetRestoreContext(*std::make_unique<std::vector<std::uint8_t>>()), WorkingProcessError);
}

// A service that cannot be made to run is reported, and the monitor starts
// all the same.
TEST_F(TrafficMonTaskTest, AServiceThatCannotRunIsReportedAndTheMonitorStartsAnyway) {
  // Has to come before Start, the one place where the task asks for the service.
  serviceRuns_ = false;
  WebTrafficMonTask web(Args(4100, SettingsContainer(S::WebTrafficMonitorSettings{})), services_);
  web.SetObserver(&recorder_);
  EXPECT_NO_THROW(web.Start());
  EXPECT_EQ(starts_, 1);
  {
    // The inner block releases the lock before Stop; an event delivered during Stop needs the same
    // mutex.
    std::lock_guard guard(recorder_.lock);
    std::vector<std::uint32_t> codes;
    // Other kinds of event may be recorded too, so only the internal errors are compared.
    for (const auto& event : recorder_.events)
      if (const auto* internal = dynamic_cast<const Events::TaskInternalErrorEvent*>(event.get()))
        codes.push_back(internal->code);
    EXPECT_EQ(codes, std::vector<std::uint32_t>{14u}) << "the service's failure, once";
  }
  EXPECT_NO_THROW(web.Stop()) << "the plug-in's task runs";
}

// Without its plug-in a monitor does not start, and its service is not
// started for it: the task fails with the start failure (internal error 7 of
// the worker's errors, subsystem 6), whose cause names the missing module.
TEST_F(TrafficMonTaskTest, WithoutThePlugInTheStartFailsWithError7) {
  // SetUp has already copied the plug-in, so it is taken away again before the task is started.
  fs::remove(plugins_ / "norvatraffic.so");
  // Collects the internal errors and the latest task state, which the test polls while the
  // controller works.
  struct Capture : EventPublisher {
    bool Publish(Events::EventPtr event, EventQoS) override {
      std::lock_guard guard(lock);
      if (const auto* internal = dynamic_cast<const Events::TaskInternalErrorEvent*>(event.get()))
        errors.push_back({internal->code, internal->subsystem, internal->description});
      if (const auto* state = dynamic_cast<const Events::TaskStateEvent*>(event.get())) last = state->state;
      return true;
    }
    struct Error {
      std::uint32_t code;
      std::int32_t subsystem;
      std::string description;
    };
    std::mutex lock;
    std::vector<Error> errors;
    std::int32_t last = 0;
  } capture;
  struct NoRestore : RestoreContextSender {
    void SaveRestoreContext(const Uuid&, const std::vector<std::uint8_t>&) override {}
  } restore;
  // The controller refers to capture, restore and pool, so these are declared before it and
  // outlive it.
  tpl::thread_pool pool{1};
  {
    TaskController controller(
        Uuid{}, kId, 4100,
        std::make_unique<WebTrafficMonTask>(Args(4100, SettingsContainer(S::WebTrafficMonitorSettings{})), services_),
        {}, ControllerServices{capture, restore, pool});
    controller.Start();
    // Waits at most about 6000 x 5 ms = 30 seconds. The lock is released before the sleep so that
    // Publish can get in.
    for (int i = 0; i < 6000; ++i) {
      {
        std::lock_guard guard(capture.lock);
        if (capture.last == kTaskStateFailed) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Taken after the inner block has destroyed the controller.
  std::lock_guard guard(capture.lock);
  EXPECT_EQ(capture.last, kTaskStateFailed);
  // Exactly one error: the failed start must not be reported a second time.
  ASSERT_EQ(capture.errors.size(), 1u);
  EXPECT_EQ(capture.errors[0].code, 7u);
  EXPECT_EQ(capture.errors[0].subsystem, 6);
  EXPECT_NE(capture.errors[0].description.find("norvatraffic.so"), std::string::npos) << capture.errors[0].description;
  EXPECT_EQ(starts_, 0) << "no service is started for a monitor that cannot run";
}

TEST_F(TrafficMonTaskTest, SettingsItCannotUse) {
  try {
    // The settings are read in the constructor, so the error comes without a Start.
    WebTrafficMonTask web(Args(4100, Future()), services_);
    ADD_FAILURE() << "created";
  } catch (const SettingsError& e) {
    EXPECT_EQ(e.code(), 3u);
  }
  // On a reload they are reported and change nothing.
  MailTrafficMonTask mail(Args(4101, SettingsContainer(S::MailTrafficMonitorSettings{})), services_);
  mail.SetObserver(&recorder_);
  // The task was never started; the reload fails while reading the settings and returns before the
  // restart, leaving one event.
  mail.ReloadParams(*Future());
  std::lock_guard guard(recorder_.lock);
  ASSERT_EQ(recorder_.events.size(), 1u);
  const auto* error = dynamic_cast<const Events::TaskInternalErrorEvent*>(recorder_.events[0].get());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 11u);
  EXPECT_EQ(error->runtimeTaskId, kId);
}

}  // namespace
}  // namespace Tarsk::WP
