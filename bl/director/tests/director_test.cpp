/*
 * Drives the real Director singleton through whole service lives inside a temporary folder, which
 * environment variables put in place of the service's own. A test calls Init, then InitComplete,
 * works through the managers the director hands out, and ends with Shutdown. Init can't be
 * repeated before that, and the managers are gone after it. Events, signals and task actions are
 * handled on other threads, so results are polled with Eventually or waited for. The singleton and
 * the environment belong to the process, so these tests can't share one at the same time.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include "platform/fenn.h"
#include "platform/logging.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/testing/eventually.h"
#include "platform/testing/files.h"
#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "quenta/error.h"
#include "quenta/util/uuid_wrapper.h"
#include "tarsk/bl/access_manager.h"
#include "tarsk/bl/avbases_manager.h"
#include "tarsk/bl/call_gate.h"
#include "tarsk/bl/controller_manager.h"
#include "tarsk/bl/data_crypt_manager.h"
#include "tarsk/bl/director.h"
#include "tarsk/bl/director_service.h"
#include "tarsk/bl/event_manager.h"
#include "tarsk/bl/journals_manager.h"
#include "tarsk/bl/settings_manager.h"
#include "tarsk/bl/task_manager.h"
#include "tarsk/events/service_events.h"
#include "tarsk/reporting/audit_report_controller.h"
#include "tarsk/reporting/task_report.h"
#include "tarsk/settings/policyholder.h"
#include "tool/system/local_time.h"

namespace bl = Tarsk::BL;
namespace ev = Tarsk::Events;
namespace fs = std::filesystem;
namespace rpc = platform::rpc;

namespace {

using platform::testing::Eventually;

// Collects what the event manager delivers. Delivery comes from another thread, so both methods
// take the lock. It must be unsubscribed before it goes out of scope, as the event manager is
// given a reference to it.
struct Recorder : bl::EventReceiver {
  std::mutex lock;
  std::vector<ev::EventPtr> events;
  void ReceiveEvent(const ev::EventPtr& e) override {
    std::lock_guard g(lock);
    events.push_back(e);
  }
  // Counts everything since the subscription; nothing is ever removed, so later expectations have
  // to allow for earlier events of the same type.
  std::size_t Count(std::int32_t type) {
    std::lock_guard g(lock);
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [type](const ev::EventPtr& e) { return e->GetType() == type; }));
  }
};

// The service's folders below a temporary one, and the test's own
// administrators group.
class DirectorTest : public ::testing::Test {
 protected:
  // Has to be finished before a test calls Init, since the director finds its folders, its key and
  // its group through what is set here.
  void SetUp() override {
    ::setenv("NORVAHALDEAPPDATA", (root_.path() / "data").c_str(), 1);
    ::setenv("NORVA_CONFIG_DIR", (root_.path() / "etc").c_str(), 1);
    ::setenv("NORVA_RPC_DIR", (root_.path() / "run").c_str(), 1);
    ::setenv("NORVA_MACHINE_KEY", (root_.path() / "etc" / "machine.key").c_str(), 1);
    ::setenv("NORVA_AUTOSTART_DIR", (root_.path() / "autostart").c_str(), 1);
    fs::create_directories(root_.path() / "data" / "Data");
    // Opened on the same folder that NORVA_CONFIG_DIR names, so the director reads the value
    // written here.
    platform::registry::Registry registry(root_.path() / "etc");
    ASSERT_TRUE(registry.SetValue(std::wstring(platform::registry::kLocalMachine) + L"\\" +
                                      platform::registry::kProductKey,
                                  bl::kAdministratorsGroupValue, platform::registry::Value::String(group_)));
  }
  void TearDown() override {
    // Repeats the shutdown for tests that have already done it, and does it for those that left
    // early through an ASSERT or don't shut down themselves. Shutdown therefore has to accept a
    // director that isn't running. It comes first because the stores still lie in the folders
    // named by the variables cleared below.
    bl::Director::Instance().Shutdown();
    // The result is ignored: a test that never started the director may have no such group.
    platform::testing::CommandOutput("groupdel " + platform::text::ToUtf8(group_));
    for (const char* name :
         {"NORVAHALDEAPPDATA", "NORVA_CONFIG_DIR", "NORVA_RPC_DIR", "NORVA_MACHINE_KEY", "NORVA_AUTOSTART_DIR"}) {
      ::unsetenv(name);
    }
  }

  // Removed with the fixture object, so after TearDown, when the director has closed its files.
  platform::testing::TempDir root_{"director"};
  // The process id keeps test processes on the same machine from using, and at the end deleting,
  // each other's group.
  std::wstring group_ = L"norvad" + std::to_wstring(::getpid());
};

// Follows one director through a first start, completion, use, shutdown and second start. The
// first start has to create everything; the second has to find it, which the kept public key and
// the damage flag show.
TEST_F(DirectorTest, StartsTheManagersCompletesAndReleasesThemAtShutdown) {
  bl::Director& director = bl::Director::Instance();
  // The instance outlives each test, so this also shows that an earlier test left no manager
  // behind.
  EXPECT_EQ(director.GetEventManager(), nullptr);
  director.Init();
  // The managers have unrelated types; as const void* they fit into one list.
  for (const void* manager : {static_cast<const void*>(director.GetEventManager()),
                              static_cast<const void*>(director.GetControllerManager()),
                              static_cast<const void*>(director.GetAccessManager()),
                              static_cast<const void*>(director.GetSettingsManager()),
                              static_cast<const void*>(director.GetTaskManager()),
                              static_cast<const void*>(director.GetAppDataStorage()),
                              static_cast<const void*>(director.GetDataCryptManager()),
                              static_cast<const void*>(director.GetAVBasesManager()),
                              static_cast<const void*>(director.GetSystemWatch()),
                              static_cast<const void*>(director.GetWPEventSource()),
                              static_cast<const void*>(director.GetJournalsManager())}) {
    EXPECT_NE(manager, nullptr);
  }
  // A running director refuses a second Init; only a Shutdown makes it possible again, as the end
  // of this test does.
  EXPECT_THROW(director.Init(), std::logic_error);
  // What the first start made: the store, the keys, the default bases.
  EXPECT_TRUE(fs::exists(root_.path() / "data" / "Data" / "product.dat"));
  // Kept for comparison with the key after the second start.
  std::vector<std::uint8_t> publicKey;
  director.GetDataCryptManager()->GetPublicKey(publicKey);
  EXPECT_FALSE(publicKey.empty());
  EXPECT_FALSE(fs::is_empty(root_.path() / "data" / "Bases" / "Current"));
  EXPECT_EQ(director.GetJournalsManager()->GetJournalsFolder(),
            platform::text::FromUtf8((root_.path() / "data").string()) + L"/Reports/");
  EXPECT_TRUE(fs::exists(root_.path() / "data" / "Settings" / "appset.cfg"));
  // A first start finds no configuration and reports it as damaged, yet the settings can be read
  // right away. The second start below reports no damage.
  EXPECT_TRUE(director.GetSettingsManager()->IsConfigurationDamaged());
  Tarsk::Settings::BLSettings settings;
  EXPECT_TRUE(director.GetSettingsManager()->GetAppSettings(settings));
  EXPECT_TRUE(director.GetAccessManager()->CheckAllRights(platform::security::Credentials{0, 0, {}},
                                                          bl::AccessRights::kFullAccess));
  // The expected name is looked up for user id 0, which is the service's account only when the
  // test itself runs as root.
  if (::geteuid() == 0) {
    std::wstring root;
    ASSERT_EQ(platform::security::LookupQualifiedAccountName(0, root), platform::status::kSuccess);
    EXPECT_EQ(director.GetServiceAccount(), root) << "HOST\\user, as every event names an account";
  }
  std::wstring folder;
  ASSERT_TRUE(bl::Director::GetCurrentBasesFolder(folder));
  EXPECT_EQ(folder, platform::text::FromUtf8((root_.path() / "data").string()) + L"/Bases/Current/");

  EXPECT_EQ(director.GetNotifier(), nullptr) << "made when the start completes";
  Recorder recorder;
  // Subscribed between the two halves of the start: the event manager exists since Init, and the
  // started event is not posted before InitComplete.
  director.GetEventManager()->Subscribe(recorder);
  director.InitComplete();
  EXPECT_NE(director.GetNotifier(), nullptr);
  EXPECT_TRUE(Eventually([&] { return recorder.Count(4101) == 1; })) << "ApplicationStartedEvent";
  // Read without waiting, so it relies on this event having been delivered by the time the started
  // event was.
  EXPECT_EQ(recorder.Count(4109), 1u) << "the settings were made at this first start";
  EXPECT_EQ(director.GetTaskManager()->GetManagerState(), bl::TaskManagerImpl::kRunning);
  EXPECT_TRUE(fs::exists(root_.path() / "data" / "Data" / "taskmgr.dat"));

  // An alert posts its event when its value changes only.
  director.SetFullScanAlert(1);
  director.SetFullScanAlert(1);
  director.SetCavaAlert(3);
  director.SetFullScanAlert(0);
  // Four calls but three changes: full scan to 1, the other alert to 3, full scan back to 0. The
  // repeated 1 posts nothing.
  EXPECT_TRUE(Eventually([&] { return recorder.Count(4868) == 3; }));
  EXPECT_EQ(director.GetAlert(bl::AppAlert::kCava), 3);
  EXPECT_EQ(director.GetAlert(bl::AppAlert::kFullScan), 0);

  // Signals fired on the director reach its subscribers.
  // Each runs inside a driver check.
  struct Handler : bl::SignalHandler<bl::NewBasesAttachedSignal> {
    // Atomic because Handle runs on another thread than the expectations.
    std::atomic<int> seen{0};
    // Starts at -1 so that a handler that never ran can be told from one that ran outside a check,
    // which would give 0.
    std::atomic<int> checks{-1};
    void Handle(const bl::NewBasesAttachedSignal&) override {
      // Stored before seen is raised, so once the test reads seen == 1 this value is there as
      // well.
      checks = platform::fenn::ChecksOnThisThread();
      ++seen;
    }
  } handler;
  // Initialised here, before the signal is fired, so that the check around the handler can be
  // counted; the matching Fenn_Done runs only if this succeeded.
  const bool fenn = Fenn_Init() != 0;
  EXPECT_TRUE(fenn);
  director.SubscribeSignalHandler(handler);
  director.FireSignal(std::make_shared<bl::NewBasesAttachedSignal>(0));
  EXPECT_TRUE(Eventually([&] { return handler.seen == 1; }));
  EXPECT_GE(handler.checks, 1);
  // The handler is a local object, so it has to be taken off before the function ends; true
  // confirms that it was still subscribed.
  EXPECT_TRUE(director.UnsubscribeSignalHandler(handler));
  if (fenn) Fenn_Done();

  director.GetEventManager()->Unsubscribe(recorder);
  director.Shutdown();
  // After the shutdown the getters return null, so a pointer taken before it must not be used any
  // more.
  EXPECT_EQ(director.GetEventManager(), nullptr);
  EXPECT_EQ(director.GetControllerManager(), nullptr);
  EXPECT_EQ(director.ShareAccessManager(), nullptr);
  EXPECT_EQ(director.GetSettingsManager(), nullptr);
  EXPECT_EQ(director.GetTaskManager(), nullptr);
  EXPECT_EQ(director.GetJournalsManager(), nullptr);
  EXPECT_EQ(director.GetNotifier(), nullptr);

  // The next start keeps what the first made.
  director.Init();
  std::vector<std::uint8_t> again;
  director.GetDataCryptManager()->GetPublicKey(again);
  // A new key here would leave everything encrypted under the first one unreadable.
  EXPECT_EQ(again, publicKey);
  EXPECT_FALSE(director.GetSettingsManager()->IsConfigurationDamaged());
  director.Shutdown();
}

// Counts open descriptors instead of asking the stores, so it also notices a second connection
// opened behind the director's back.
TEST_F(DirectorTest, TheStartKeepsEachStoreOpenOnceUntilItCompletes) {
  // The descriptors this process holds on `file`.
  auto descriptors = [](const fs::path& file) {
    int n = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      // A descriptor may be gone before its link is read; the error code keeps that from throwing,
      // and the empty path it returns matches no file. The link holds the resolved path, so the
      // temporary folder must not lie behind a symbolic link.
      if (fs::read_symlink(fd.path(), ec) == file) ++n;
    }
    return n;
  };
  const fs::path data = root_.path() / "data";
  const std::vector<fs::path> stores = {data / "Settings" / "appset.cfg", data / "Settings" / "taskset.cfg",
                                        data / "Settings" / "policy.cfg", data / "Data" / "product.dat"};
  bl::Director& director = bl::Director::Instance();
  // The first pass creates the stores and the second opens existing ones; both have to keep to one
  // connection.
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    director.Init();
    // Zero would mean that the store is closed and reopened during the start, two that something
    // opened it beside the shared connection.
    for (const fs::path& file : stores) EXPECT_EQ(descriptors(file), 1) << file << ": one connection for the start";
    director.InitComplete();
    for (const fs::path& file : stores) {
      // Polled, because the last user may let go of the store after InitComplete has returned.
      EXPECT_TRUE(Eventually([&] { return descriptors(file) == 0; })) << file << " is closed once the start is over";
    }
    director.Shutdown();
  }
}

// Checks the gate between worker calls and the shutdown with a procedure that blocks on demand: a
// call already inside is waited for, and calls after the stop are refused with an exception
// instead of reaching managers that are gone.
TEST_F(DirectorTest, WorkerCallsRunUntilTheDirectorStopsAndAreRefusedAfter) {
  bl::Director& director = bl::Director::Instance();
  director.Init();
  std::mutex lock;
  std::condition_variable cv;
  bool inside = false;
  bool release = false;
  rpc::InterfaceTable table;
  table.procedures.resize(2);
  // Reports that it has been entered and then stays until release is set. Once released it returns
  // at once, so a later call that got through by mistake would not hang the test.
  table.procedures[0] = [&](rpc::Reader&, rpc::Writer&) {
    std::unique_lock g(lock);
    inside = true;
    cv.notify_all();
    cv.wait(g, [&] { return release; });
  };
  // Wraps the procedures in place, so they have to be assigned before; calls through the table
  // then pass the gate.
  director.GetWorkerCallGate()->Guard(table);
  EXPECT_FALSE(table.procedures[1]) << "what nobody serves stays unserved";
  // The worker interface as the service serves it, behind the same gate
  // (the restore contexts of procedure 5 go to the task manager).
  rpc::InterfaceTable worker;
  // Sized in advance, so the loop below can tell that all six entries were filled.
  worker.procedures.resize(6);
  bl::DirectorService service;
  service.ServeWorkerInterface(worker);
  for (std::size_t n = 0; n < 6; ++n) EXPECT_TRUE(worker.procedures[n]) << n;
  EXPECT_NE(director.GetWPManager(), nullptr);

  // A call in progress holds the shutdown until it has returned.
  std::thread call([&] {
    rpc::Bytes none;
    rpc::Reader in(none);
    rpc::Writer out;
    table.procedures[0](in, out);
  });
  {
    std::unique_lock g(lock);
    // Without this wait the shutdown could close the gate first, and the call would be refused
    // instead of holding it.
    cv.wait(g, [&] { return inside; });
  }
  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    director.Shutdown();
    stopped = true;
  });
  // Gives a shutdown that doesn't wait the time to finish and be noticed. A slow machine can hide
  // such an error here but not cause a false one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(stopped);
  {
    std::lock_guard g(lock);
    // Changed under the lock that the procedure waits with, so the wake-up can't fall between its
    // test of the flag and its sleep.
    release = true;
  }
  cv.notify_all();
  call.join();
  stop.join();
  EXPECT_TRUE(stopped);

  // Calls the wrapped entries themselves. The test's own table and the service's interface share
  // the director's gate, so both have to refuse.
  for (auto* procedure : {&table.procedures[0], &worker.procedures[0], &worker.procedures[4]}) {
    rpc::Bytes none;
    rpc::Reader in(none);
    rpc::Writer out;
    try {
      (*procedure)(in, out);
      ADD_FAILURE() << "a worker call ran after the director stopped";
    } catch (const rpc::Exception& e) {
      // The status tells a refusal by the gate from an error raised by the procedure.
      EXPECT_EQ(e.status(), bl::CallGate::kRefused);
    }
  }
  EXPECT_EQ(director.GetWPManager(), nullptr);
}

}  // namespace

namespace {

// The task manager reacts to the signals fired on the director: a removed
// task's stored history goes.
TEST_F(DirectorTest, TaskManagerReactsToTheSignalsFiredOnTheDirector) {
  bl::Director& director = bl::Director::Instance();
  director.Init();
  director.InitComplete();
  bl::TaskManagerImpl* tasks = director.GetTaskManager();
  ASSERT_NE(tasks, nullptr);
  platform::Uuid ptid;
  // Makes the id differ from the nil one; the number has no other meaning.
  ptid.Data1 = 0x5151;
  // Written directly into the history, so no task has to run first.
  ASSERT_TRUE(tasks->UpdateHistoricalInfo(
      Tarsk::TaskHistoricalInfo(ptid, platform::Uuid{}, Tarsk::kTaskStateCompleted, 1, 2, 2, 100)));
  // Loads the history anew at each call. It is false when loading fails too, so the ASSERT before
  // the signal is what shows that loading works.
  auto stored = [&] {
    Tarsk::BL::TaskManagerPersistentData::HistoricalInfoMap history;
    return tasks->GetPersistentData().LoadTaskHistoricalInfo(history) && history.count(ptid) != 0;
  };
  ASSERT_TRUE(stored());
  director.FireSignal(std::make_shared<bl::TaskRemovedSignal>(ptid));
  // The signal is handled on another thread, so the entry disappears some time after FireSignal
  // has returned.
  EXPECT_TRUE(Eventually([&] { return !stored(); }));
  director.Shutdown();
}

// A subscriber that fails, whatever it throws, is logged with the error's own
// text, and the other subscribers of the signal still get it.
TEST_F(DirectorTest, AFailingSignalHandlerIsLoggedWithItsErrorAndTheOthersStillRun) {
  const fs::path log = root_.path() / "director.log";
  // ImmediateFlush lets the test read the file while the appender still has it open, and the
  // pattern writes the message unchanged so that it can be searched for.
  ASSERT_TRUE(logging::configurator::default_configurator().configure(
      "log4cplus.rootLogger=DEBUG, f\n"
      "log4cplus.appender.f=log4cplus::FileAppender\n"
      "log4cplus.appender.f.File=" +
      log.string() +
      "\n"
      "log4cplus.appender.f.ImmediateFlush=true\n"
      "log4cplus.appender.f.layout=log4cplus::PatternLayout\n"
      "log4cplus.appender.f.layout.ConversionPattern=%p %c %m%n\n"));
  // Resets the logging on every way out, a failed ASSERT included, and before the fixture deletes
  // the folder that holds the log file.
  struct ResetLog {
    ~ResetLog() { logging::configurator::default_configurator().reset(); }
  } reset_log;
  const auto logged = [&log](const std::string& text) {
    // Reads the whole file again each time, since lines are added while the test polls.
    std::ifstream in(log);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find(text) != std::string::npos;
  };

  struct Failing : bl::SignalHandler<bl::NewBasesAttachedSignal> {
    // Exchanged between the cases, so one subscription serves all three.
    std::function<void()> raise;
    void Handle(const bl::NewBasesAttachedSignal&) override { raise(); }
  } failing;
  struct Counting : bl::SignalHandler<bl::NewBasesAttachedSignal> {
    std::atomic<int> seen{0};
    void Handle(const bl::NewBasesAttachedSignal&) override { ++seen; }
  } counting;
  bl::Director& director = bl::Director::Instance();
  director.Init();
  director.InitComplete();
  director.SubscribeSignalHandler(failing);
  director.SubscribeSignalHandler(counting);

  // Not derived from std::exception, so it carries no text and has to be logged with the fallback
  // wording.
  struct Odd {};
  const struct {
    const char* name;
    std::function<void()> raise;
    // Different in each case; otherwise a line from an earlier case would satisfy the search.
    std::string text;
  } cases[] = {
      {"standard error", [] { throw std::runtime_error("bases index unreadable"); }, "bases index unreadable"},
      {"cancellation", [] { throw Quenta::Cancelled("handler was cancelled"); }, "handler was cancelled"},
      {"other type", [] { throw Odd{}; }, "unknown error"},
  };
  // The expected total, as the counting handler is never reset: 1, 2 and 3 after the three cases.
  int fired = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler is idle here: the previous case waited until its error was logged, so the
    // function isn't replaced while it is being called.
    failing.raise = c.raise;
    director.FireSignal(std::make_shared<bl::NewBasesAttachedSignal>(0));
    ++fired;
    // The failing handler subscribed first, so this shows that its exception doesn't end the
    // delivery to the others.
    EXPECT_TRUE(Eventually([&] { return counting.seen == fired; }));
    EXPECT_TRUE(Eventually([&] { return logged("error occurred during signal dispatching: " + c.text); }));
  }
  // A handler that threw stays subscribed, which the second and third case need as well.
  EXPECT_TRUE(director.UnsubscribeSignalHandler(failing));
  EXPECT_TRUE(director.UnsubscribeSignalHandler(counting));
  director.Shutdown();
}

// The task manager runs inside the service: an on-demand scan prepared
// through it gets its instance, context and report in the service's reports
// folder; the shutdown cancels the preparation and empties the table.
TEST_F(DirectorTest, TaskManagerPreparesInstancesAndEmptiesItsTableAtShutdown) {
  bl::Director& director = bl::Director::Instance();
  director.Init();
  director.InitComplete();
  bl::TaskManagerImpl* tasks = director.GetTaskManager();
  ASSERT_NE(tasks, nullptr);

  // Prepares a scan that isn't stored as a task: its description and settings travel in the action
  // itself, and the runtime id is given out during the preparation.
  auto prepare = std::make_shared<bl::TaskActionPrepareStartTemporary>(
      bl::kInitiatorUser, Tarsk::TaskPersistentInfo({}, 8193, Tarsk::kTaskCategoryUser, L"Scan", L""),
      std::make_shared<Tarsk::Settings::TaskSettingsHolder<Tarsk::Settings::OdsSettings>>());
  tasks->QueueTaskAction(prepare);
  // The action runs on the task manager's side, so its result and runtime id are read only after
  // this wait.
  ASSERT_TRUE(prepare->WaitCompleted(10000));
  ASSERT_EQ(prepare->GetResult(), bl::kTaskActionOk);
  Tarsk::TaskRuntimeInfo runtime;
  ASSERT_TRUE(tasks->GetRuntimeInfo(prepare->GetRuntimeTaskId(), runtime));
  // Prepared but not started, so the instance is still in the table when the shutdown comes.
  EXPECT_EQ(runtime.CurrentState, Tarsk::kTaskStatePreparedToStart);
  auto reports = director.GetJournalsManager()->GetReportManager();
  ASSERT_NE(reports, nullptr);
  auto records = Tarsk::Rpt::QueryTaskRecords(
      reports->GetTaskReportPath(), L"(rtid == s'" + Quenta::uuid_to_wstring(prepare->GetRuntimeTaskId()) + L"')", 0, -1);
  // A reader that isn't at its end has at least one record for this runtime id.
  EXPECT_FALSE(records->IsEof()) << "the run has its report";

  director.Shutdown();
  EXPECT_EQ(director.GetTaskManager(), nullptr);
  // The next start finds no instance left behind in the task manager's store.
  director.Init();
  director.InitComplete();
  Tarsk::TaskRuntimeInfoList left;
  // A default filter excludes nothing here, so 0 means that the instance prepared before the
  // shutdown wasn't stored as a live one.
  EXPECT_EQ(director.GetTaskManager()->GetTasksRuntimeInfo(Tarsk::TaskFilter(), left), 0u);
}

}  // namespace

namespace {

// Replaces an existing manifest, so the text given is all that is installed. The folder is created
// first, because opening the stream would otherwise fail without a message.
void WriteManifest(const fs::path& etc, const std::string& text) {
  fs::create_directories(etc);
  std::ofstream(etc / "install.manifest") << text;
}

std::wstring InstallKey() {
  return std::wstring(platform::registry::kLocalMachine) + L"\\" + platform::registry::kProductKey + L"\\Install";
}

// What is installed: the manifest's version, date, features and patches,
// the registry's install values, the bases and the start time; without the
// registry key its fields keep their defaults and the rest is still there.
TEST_F(DirectorTest, ProductInformationFromTheManifestTheRegistryAndTheBases) {
  // The number after a feature is its state: Oas with 3 and Ods with 4 count as installed,
  // ScriptChecker with 2 as absent.
  WriteManifest(root_.path() / "etc", "VersionString=8.0.0.512\nInstallDate=20261201\nFeature=Oas:3\n"
                                      "Feature=ScriptChecker:2\nFeature=Ods:4\nPatch={P1}|20261210|Fix|https://x/\n");
  platform::registry::Registry registry(root_.path() / "etc");
  ASSERT_TRUE(registry.SetValue(InstallKey(), L"InstallLCID", platform::registry::Value::Dword(1033)));
  ASSERT_TRUE(registry.SetValue(InstallKey(), L"InstallPlatformType", platform::registry::Value::String(L"x64")));
  ASSERT_TRUE(registry.SetValue(InstallKey(), L"InstallID",
                                platform::registry::Value::String(L"{0A1B2C3D-0000-1111-2222-333344445555}")));
  bl::Director& director = bl::Director::Instance();
  director.Init();

  Tarsk::BL::ProductInfo info;
  // Returns the service's start time, the same value that goes into ServiceStartTime.
  const std::int64_t started = director.GetProductInfo(info);
  EXPECT_EQ(info.ProductVersion, "8.0.0.512");
  EXPECT_EQ(info.Components, (std::vector<std::int32_t>{4, 5, 1, 2})) << "the absent script checker is left out";
  EXPECT_EQ(info.InstallLanguage, 1033u);
  EXPECT_EQ(info.InstallPlatform, L"x64");
  // The registry value has braces and capitals; the id comes back parsed and written anew, without
  // braces and in lower case.
  EXPECT_EQ(info.InstallId, L"0a1b2c3d-0000-1111-2222-333344445555");
  // A packed date: the year from bit 48, the month from bit 40, the day from bit 32. 20261201
  // becomes 2026, 12 and 1, with the time of day left at 0.
  EXPECT_EQ(info.InstallTime, (std::int64_t{2026} << 48) | (std::int64_t{12} << 40) | (std::int64_t{1} << 32));
  ASSERT_EQ(info.InstalledPatches.size(), 1u);
  EXPECT_EQ(info.InstalledPatches[0]->uid, L"{P1}");
  // The patch of 20261210 is later than the installation of 20261201, so the day is 10 here.
  EXPECT_EQ(info.LastInstallTime, (std::int64_t{2026} << 48) | (std::int64_t{12} << 40) | (std::int64_t{10} << 32))
      << "the later of the installation and its patches";
  const bl::BasesInfo bases = director.GetAVBasesManager()->GetBasesInfo();
  EXPECT_EQ(info.BasesValue, bases.records);
  EXPECT_EQ(info.BasesDate, bases.date);
  EXPECT_EQ(info.ServiceStartTime, started);
  EXPECT_NE(started, 0);

  // An id that is no UUID reads as the nil one; without the key the values
  // keep their defaults.
  ASSERT_TRUE(registry.SetValue(InstallKey(), L"InstallID", platform::registry::Value::String(L"not an id")));
  Tarsk::BL::ProductInfo again;
  // Asked without a restart: the registry is read again at each call, so the changed id shows at
  // once. The fresh record makes sure that nothing is carried over from the first answer.
  director.GetProductInfo(again);
  EXPECT_EQ(again.InstallId, L"00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(again.InstallPlatform, L"x64");
  // Takes away all install values together; the version and the components come from the manifest
  // and have to stay.
  ASSERT_TRUE(registry.DeleteKey(InstallKey()));
  Tarsk::BL::ProductInfo none;
  director.GetProductInfo(none);
  EXPECT_EQ(none.InstallLanguage, 0u);
  EXPECT_TRUE(none.InstallPlatform.empty());
  EXPECT_EQ(none.ProductVersion, "8.0.0.512");
  EXPECT_EQ(none.Components, info.Components);
}

// The stores and the host information cache belong to the director; the
// aggregated status reads them with the settings and the tasks, and the
// periodic check has run on its timer (no critical-areas scan ever: alert 1).
TEST_F(DirectorTest, AggregatedStatusOverTheStoresTheSettingsAndThePeriodicCheck) {
  bl::Director& director = bl::Director::Instance();
  director.Init();
  ASSERT_NE(director.GetQuarantineStorage(), nullptr);
  ASSERT_NE(director.GetBackupStorage(), nullptr);
  ASSERT_NE(director.GetHostInfoProvider(), nullptr);
  EXPECT_TRUE(fs::exists(root_.path() / "data" / "Data" / "hostinfo.dat"));
  EXPECT_TRUE(fs::exists(root_.path() / "data" / "Quarantine"));
  director.InitComplete();

  // Nothing here asks for the check, so the alert can only come from the timer. The wait is also
  // what makes the alerts below ready to read.
  EXPECT_TRUE(Eventually([&] { return director.GetAlert(bl::AppAlert::kCriticalAreasScan) == 1; },
                         std::chrono::seconds(10)))
      << "the periodic check ran 1 second after the start";
  // The default bases carry their release date: their alert follows its age
  // against the default thresholds (warning after 7 days, critical after 14).
  const std::int64_t basesAge = std::time(nullptr) - director.GetAVBasesManager()->GetBasesInfo().date;
  // Strictly greater, from the oldest down: 15 days give 4, 10 days give 3, and exactly 7 days
  // still give 1.
  const std::int32_t basesAlert = basesAge > 14 * 86400 ? 4 : basesAge > 7 * 86400 ? 3 : 1;
  // A date of 0 would make the bases look decades old and the expected alert critical, hiding an
  // unreadable date.
  EXPECT_GT(director.GetAVBasesManager()->GetBasesInfo().date, 0);
  // Read without another wait, because the bases step comes before the critical-areas step of the
  // same run.
  EXPECT_EQ(director.GetAlert(bl::AppAlert::kBases), basesAlert);

  Tarsk::Settings::QuarantineSettings quarantine;
  ASSERT_TRUE(director.GetSettingsManager()->GetAppSettings(quarantine));
  // One limit with its check on and one with its check off: the status has to report 123 for the
  // first and 0, not 9, for the second.
  quarantine.CheckSizeLimit.value = true;
  quarantine.SizeLimit.value = 123;
  quarantine.CheckFreeSpaceThreshold.value = false;
  quarantine.FreeSpaceThreshold.value = 9;
  ASSERT_TRUE(director.GetSettingsManager()->SetAppSettings(quarantine));

  Tarsk::BL::ProductAggregatedStatus status;
  director.GetProductAggregatedStatus(status);
  EXPECT_EQ(status.basesWarningThreshold, 7);
  EXPECT_EQ(status.basesCriticalThreshold, 14);
  EXPECT_FALSE(status.rtpTaskName.empty()) << "the provisioned real-time protection task";
  EXPECT_EQ(status.rtpTaskState, 0) << "not running";
  EXPECT_EQ(status.quarantineSizeLimit, 123u);
  EXPECT_EQ(status.quarantineFreeSpaceThreshold, 0u) << "its check is off";
  EXPECT_EQ(status.quarantineStatistics.obj_total, 0u);
  EXPECT_FALSE(status.strongModeOn);
  EXPECT_EQ(status.times.BasesDate, director.GetAVBasesManager()->GetBasesInfo().date);
  // A wide bound that only tells seconds since the start from an absolute time.
  EXPECT_LT(status.times.SecondsSinceStart, 600u);
  EXPECT_EQ(status.alertState.criticalAreasScanAlert, 1);
  EXPECT_EQ(status.alertState.basesAlert, basesAlert);
  director.Shutdown();
  EXPECT_EQ(director.GetQuarantineStorage(), nullptr);
  EXPECT_EQ(director.GetHostInfoProvider(), nullptr);
}

// An imposed predefined tasks policy starts the real-time protection task
// through the task manager, now that the product information names the
// component; the same policy without the component does nothing.
TEST_F(DirectorTest, ImposedPolicyStartsRealTimeProtectionWhenItsComponentIsInstalled) {
  // The pass without the component comes first and must leave no report; the pass with it then has
  // to produce one from the same policy.
  for (const bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "installed" : "not installed");
    // Written before Init, so the product information names the component, or leaves it out, from
    // the start.
    WriteManifest(root_.path() / "etc", installed ? "Feature=Oas:3\n" : "Feature=Oas:2\n");
    // The remote administration agent is there, so its policies stay.
    platform::registry::Registry registry(root_.path() / "etc");
    // Without the agent the periodic check removes all policies, and the one set below could
    // vanish before it takes effect.
    ASSERT_TRUE(registry.CreateKey(std::wstring(platform::registry::kLocalMachine) +
                                   L"\\SOFTWARE\\VelmorLab\\Components\\RemoteAgent"));
    bl::Director& director = bl::Director::Instance();
    director.Init();
    director.InitComplete();
    Tarsk::Settings::PredefinedTasksPolicy policy;
    policy.OasTaskStartOptions.Value.Mode = 2;
    policy.OasTaskStartOptions.Mandatory = true;
    // Set after the start is complete, so it reaches a running task manager as a change.
    director.GetSettingsManager()->SetPolicy(Tarsk::Settings::PolicyHolder<Tarsk::Settings::PredefinedTasksPolicy>(policy));
    auto reports = director.GetJournalsManager()->GetReportManager();
    // Selects the runs of the protection task by its fixed persistent id; runtime ids are new for
    // each run.
    const std::wstring rtp = L"(ptid == s'00000000-0000-0000-0000-000000000001'){}";
    if (installed) {
      EXPECT_TRUE(Eventually([&] { return Tarsk::Rpt::CountTaskRecords(reports->GetTaskReportPath(), rtp) > 0; },
                             std::chrono::seconds(20)))
          << "the policy started the protection task";
    } else {
      // That something doesn't happen can't be polled for, so the policy gets two seconds to act
      // before the count.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      EXPECT_EQ(Tarsk::Rpt::CountTaskRecords(reports->GetTaskReportPath(), rtp), 0);
    }
    director.Shutdown();
    // Removes the task report, so the count in the next pass starts from nothing; after the
    // shutdown, because the running service writes there.
    fs::remove_all(root_.path() / "data" / "Reports");
  }
}

}  // namespace

namespace {

// A change of the reporting settings reaches the director's copy and makes
// the next run of the periodic check clean the audit report at once.
TEST_F(DirectorTest, AReportingChangeMakesTheNextCheckCleanTheAuditReport) {
  bl::Director& director = bl::Director::Instance();
  director.Init();
  director.InitComplete();
  auto reports = director.GetJournalsManager()->GetReportManager();
  ev::ApplicationStartedEvent old;
  // Five days old, so it is past the two days set below but still newer than anything else would
  // require.
  old.SetTime(static_cast<std::int64_t>(std::time(nullptr)) - 5 * 86400);
  reports->GetAuditReportController()->AddEvent(old);
  const std::wstring audit = reports->GetAuditReportPath();
  // Shows that the record is there; without it the final count of 0 would prove nothing.
  const std::int32_t before = Tarsk::Rpt::AuditReportController::Count(audit, L"");
  ASSERT_GE(before, 1);

  Tarsk::Settings::ReportingSettings reporting;
  // Reads the current settings first, so that writing them back changes only the two audit fields.
  ASSERT_TRUE(director.GetSettingsManager()->GetAppSettings(reporting));
  reporting.UseAuditStorePeriod.value = true;
  reporting.AuditStorePeriod.value = 2;
  ASSERT_TRUE(director.GetSettingsManager()->SetAppSettings(reporting));
  // Runs the check at each poll, because a run that comes before the change has reached the
  // director cleans nothing.
  EXPECT_TRUE(Eventually([&] {
    director.RunCommonCheck();
    // Counts only records older than two days, as the event of this start stays in the report. The
    // report stores packed local times, so the limit is converted from Unix seconds before it is
    // compared.
    return Tarsk::Rpt::AuditReportController::Count(audit, L"(evttime < i'" +
                                                               std::to_wstring(Tarsk::LocalTimeToPacked(
                                                                   std::time(nullptr) - 2 * 86400)) +
                                                               L"'){}") == 0;
  }));
}

}  // namespace
