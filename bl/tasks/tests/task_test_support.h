// Doubles for the task management tests: a scriptable task standing in for
// the worker task, statistics, accounts, the controller's observer and rows,
// and the director of the task manager.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/bl/task.h"
#include "tarsk/bl/task_controller.h"
#include "tarsk/bl/task_manager_director.h"
#include "tarsk/events/task_events.h"
#include "tarsk/statistics/task_statistics_holder.h"

namespace Tarsk::BL::Testing {

namespace QS = Quenta::Serialization;

// Different values of n give different ids, since n fills Data1 unchanged. The set last byte makes
// even MakeId(0) differ from an all-zero id.
inline platform::Uuid MakeId(std::uint32_t n) {
  platform::Uuid id;
  id.Data1 = n;
  id.Data4[7] = 1;
  return id;
}

// A task whose operations report the state a worker task would report and
// can be scripted to do anything else.
class FakeTask : public Task {
 public:
  using Hook = std::function<void(FakeTask&)>;

  // A new task has reported nothing: it holds the given state, and its previous state is
  // kTaskStateUnknown until the first Report.
  FakeTask(TaskSyncPtr sync, const platform::Uuid& ptid, const platform::Uuid& rtid, TaskType type,
           TaskState state = kTaskStatePreparedToStart)
      : Task(std::move(sync), ptid, rtid), type_(type), state_(state) {}

  TaskType GetType() const override { return type_; }
  // Takes the lock that Report holds while it changes the state, so a reader on another thread
  // gets a whole value. GetState and GetPreviousState lock separately, so a report may fall
  // between two such calls.
  TaskState GetState() const override {
    std::lock_guard lock(*GetSyncObject());
    return state_;
  }
  TaskState GetPreviousState() const override {
    std::lock_guard lock(*GetSyncObject());
    return previous_;
  }

  // The counter is raised while the arguments are evaluated, before Run's body starts, so a hook
  // already sees its own call counted: in the first onStart, starts is 1. The same holds for the
  // other operations that go through Run.
  void Start() override { Run(onStart, kTaskStateStarting, ++starts); }
  void Suspend() override { Run(onSuspend, kTaskStateSuspending, ++suspends); }
  void Resume() override { Run(onResume, kTaskStateResuming, ++resumes); }
  void Stop() override { Run(onStop, kTaskStateStopping, ++stops); }
  // Counts only: it has no hook and reports no state, so the observer hears nothing until Dispose.
  void OnBeforeDispose() override { ++beforeDisposes; }
  void Dispose() override { Run(onDispose, kTaskStateDisposed, ++disposes); }
  void SetSettings(const Settings::TaskSettingsHolderBase&) override { ++settingsSet; }
  // The state stays at kTaskStateReloading afterwards, as nothing here moves the task on. A test
  // that needs the next state calls Report itself or sets onReloadSettings.
  void ReloadSettings() override { Run(onReloadSettings, kTaskStateReloading, ++settingsReloads); }
  void Accept(TaskVisitorBase& visitor) override { OfferTo<FakeTask>(visitor, *this); }
  // The statistics holder stays as the caller passed it unless fillStatistics is set; percent and
  // finish are written on every call.
  void QueryStatistics(std::uint8_t& percent, std::int64_t& finish,
                       Statistics::TaskStatisticsHolderBase& statistics) override {
    percent = reportedPercent;
    finish = 4242;
    if (fillStatistics) fillStatistics(statistics);
  }
  // Contexts are kept in order of arrival, empty and repeated ones included, so a test can check
  // how often one was handed over as well as its bytes.
  void SetRestoreContext(const std::vector<std::uint8_t>& context) override { restoreContexts.push_back(context); }
  std::uint8_t reportedPercent = 42;  // what QueryStatistics says of the progress
  // Answers true whatever the arguments and leaves the state alone. A test that wants a crash to
  // change the state reports that itself.
  bool OnWPCrashed(std::int32_t pid, bool recoveryAllowed) override {
    crashes.emplace_back(pid, recoveryAllowed);
    return true;
  }
  // Walks the vector in place, in the order the test filled it, so a visitor must not add or
  // remove instances during the walk.
  void EnumerateInstances(WPTaskInstanceVisitor& visitor) override {
    for (const auto& [pid, state] : instances) visitor.Visit(pid, state);
  }
  std::shared_ptr<QS::IContainer> GetSettingsForReport() override { return nullptr; }
  void GetSettingsData(std::vector<std::uint8_t>& data) override { data = {1, 2, 3}; }

  // Reports a state to the observer as a task does: under its lock.
  void Report(TaskState state) {
    // The lock is held through the observer's callback. A callback that asks this task for its
    // state therefore takes the same lock again on the same thread, which works only with a lock
    // that allows re-entry.
    std::lock_guard lock(*GetSyncObject());
    // Saved before state_ is overwritten: from prepared to start, reporting starting and then
    // stopping leaves previous_ at starting. Reporting the same state twice makes both fields
    // equal.
    previous_ = state_;
    state_ = state;
    // Both fields are already updated here, so the observer finds the new state. Without an
    // observer the change is still kept.
    if (TaskObserver* observer = GetObserver()) observer->OnTaskStateChanged(state);
  }

  // An empty hook means the default state report. A set hook replaces that report entirely, so it
  // must call Report itself if the observer is to hear of the operation.
  Hook onStart, onSuspend, onResume, onStop, onDispose, onReloadSettings;
  std::function<void(Statistics::TaskStatisticsHolderBase&)> fillStatistics;
  int starts = 0, suspends = 0, resumes = 0, stops = 0, beforeDisposes = 0, disposes = 0, settingsSet = 0,
      settingsReloads = 0;
  std::vector<std::vector<std::uint8_t>> restoreContexts;
  // The crashes reported to the task: (pid, recovery allowed).
  std::vector<std::pair<std::int32_t, bool>> crashes;
  // The worker instances the task enumerates: (pid, state).
  std::vector<std::pair<std::int32_t, TaskState>> instances;

 private:
  // The unnamed last parameter is there so that callers can raise their counter within the call;
  // its value is not used.
  void Run(const Hook& hook, TaskState reported, int) {
    if (hook) {
      hook(*this);
    } else {
      Report(reported);
    }
  }

  const TaskType type_;
  TaskState state_;
  TaskState previous_ = kTaskStateUnknown;
};

// Statistics with one counter, laid out as the scan record (version 1.1,
// counters 1 to 19) so that a report can read them.
class FakeStatistics : public Statistics::TaskStatisticsHolderBase {
 public:
  explicit FakeStatistics(std::int32_t type, std::uint32_t counter = 0) : type_(type), counter(counter) {}
  // The copy has its own counter, so later changes to either object do not show in the other.
  std::shared_ptr<Statistics::TaskStatisticsHolderBase> Clone() const override {
    return std::make_shared<FakeStatistics>(type_, counter);
  }
  std::int32_t GetType() const override { return type_; }
  void Serialize(QS::IContainer& c) const override {
    QS::WriteVersion(c, QS::kVersionTag, 1, 1);
    // Built once, at the first call, and kept for the rest of the run, so the name pointers put
    // into the tags stay valid after Serialize returns.
    static const std::vector<std::wstring> names = [] {
      std::vector<std::wstring> n;
      for (int key = 1; key <= 19; ++key) n.push_back(std::to_wstring(key));
      return n;
    }();
    for (std::uint32_t key = 1; key <= 19; ++key) {
      // Keys start at 1 and indexes at 0: key 1 takes names[0], "1", and key 19 takes names[18],
      // "19". Only key 1 carries the counter; the other 18 are written as zeros of the same width.
      c.Write(QS::Tag{key, names[key - 1].c_str()}, key == 1 ? counter : std::uint32_t{0});
    }
  }
  // Reads back only key 1, the one value Serialize varies. The version is not checked and type_
  // keeps its constructor value.
  void Deserialize(const QS::IContainer& c) override { c.Read(QS::Tag{1, L"1"}, counter); }
  // Copies the counter but not the type. The cast is to a reference, so a holder of another class
  // throws std::bad_cast instead of being ignored.
  void Assign(const Statistics::TaskStatisticsHolderBase& other) override {
    counter = dynamic_cast<const FakeStatistics&>(other).counter;
  }

 private:
  std::int32_t type_;

 public:
  std::uint32_t counter;
};

// Accounts: a logon that succeeds or fails as told, and fixed names.
class FakeAccounts : public TaskAccounts {
 public:
  bool Logon(const std::wstring& account, const std::vector<std::uint8_t>& password, platform::security::Token& token,
             platform::Status& error) override {
    // Recorded before the outcome is decided, so refused logons are counted and remembered too.
    ++logons;
    lastAccount = account;
    lastPassword = password;
    if (!logonSucceeds) {
      // A refusal sets error and leaves token as it was; a success sets token and leaves error as
      // it was.
      error = 1326;
      return false;
    }
    token = std::make_shared<const platform::security::Credentials>(platform::security::Credentials{uid, uid, {}});
    return true;
  }
  // Depends only on whether there is a token: changing uid does not change the name.
  std::wstring AccountName(const platform::security::Token& token) override {
    return token ? L"HOST\\runas" : L"HOST\\service";
  }

  bool logonSucceeds = true;
  std::uint32_t uid = 4242;  // of the account that logs on
  int logons = 0;
  std::wstring lastAccount;
  std::vector<std::uint8_t> lastPassword;
};

// Keeps every event a controller hands on.
class RecordingObserver : public TaskControllerObserver {
 public:
  void OnTaskEvent(const Events::EventPtr& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  // Returns a copy taken under the lock, so callers can loop over it while other threads go on
  // adding events. Events that arrive later are not in it.
  std::vector<Events::EventPtr> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Keeps the order of arrival and drops events of other classes, for which the cast gives null.
  std::vector<std::shared_ptr<Events::TaskStateEvent>> StateEvents() const {
    std::vector<std::shared_ptr<Events::TaskStateEvent>> out;
    for (const auto& e : Events()) {
      if (auto s = std::dynamic_pointer_cast<Events::TaskStateEvent>(e)) out.push_back(s);
    }
    return out;
  }
  // Dereferences each recorded event, so a null event must not be handed to the observer.
  std::vector<std::int32_t> Types() const {
    std::vector<std::int32_t> out;
    for (const auto& e : Events()) out.push_back(e->GetType());
    return out;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Events::EventPtr> events_;
};

// Writes down the calls on an instance's store rows.
class RecordingRows : public TaskControllerPersistentDataHolder {
 public:
  // The row calls all succeed and go into one list, so a test can check their order against each
  // other as well as their number.
  bool RemoveActiveTask() override { return Note("remove"); }
  bool SaveActiveTaskInfo(const TaskPersistentInfo&) override { return Note("info"); }
  bool SaveActiveTaskRuntimeInfo(const TaskRuntimeInfo& info, const std::wstring&, std::int32_t) override {
    // The state is written as its number, so a CurrentState of 3 gives "runtime 3". The other two
    // arguments are not recorded.
    return Note("runtime " + std::to_string(info.CurrentState));
  }
  bool SaveRestoreContext(const std::vector<std::uint8_t>&) override { return Note("save context"); }
  // Reports success without touching the vector, so the caller goes on with whatever it passed in.
  bool ReadRestoreContext(std::vector<std::uint8_t>&) override { return Note("read context"); }

  std::vector<std::string> calls;

 private:
  bool Note(std::string call) {
    calls.push_back(std::move(call));
    return true;
  }
};

// The service around a task manager.
class FakeDirector : public TaskManagerDirector {
 public:
  // An unknown id gives false and leaves info untouched.
  bool GetTaskInfo(const platform::Uuid& id, TaskPersistentInfo& info) override {
    auto it = taskInfos.find(id);
    if (it == taskInfos.end()) return false;
    info = it->second;
    return true;
  }
  Settings::TaskSettingsHolderPtr GetTaskSettings(const platform::Uuid& id) override {
    auto it = taskSettings.find(id);
    return it == taskSettings.end() ? nullptr : it->second;
  }
  bool GetTaskRunAsInfo(const platform::Uuid& id, TaskRunAsInfo& runAs) override {
    auto it = runAsInfos.find(id);
    if (it == runAsInfos.end()) return false;
    runAs = it->second;
    return true;
  }
  // Answers as a store that cannot be read. Tests that need schedules override this, as
  // ScheduleDirector does.
  bool GetTaskScheduleAll(std::vector<StoredTaskSchedule>&) override { return false; }
  bool GetAppSettings(Settings::BLSettings& s) override { return Read(blSettings, s); }
  bool GetAppSettings(Settings::ReportingSettings& s) override { return Read(reportingSettings, s); }
  bool GetAppSettings(Settings::HostBlockingSettings& s) override { return Read(hostBlockingSettings, s); }
  bool GetAppSettings(Settings::TrustedZoneSettings& s) override { return Read(trustedZoneSettings, s); }
  bool GetAppSettings(Settings::HSMSettings& s) override { return Read(hsmSettings, s); }
  bool GetPolicy(Settings::PredefinedTasksPolicy& p) override { return Read(predefinedTasksPolicy, p); }

  void PostEvent(Events::EventPtr event) override {
    std::lock_guard lock(mutex);
    posted.push_back(std::move(event));
  }
  // Both kinds of alert share one list, which keeps their relative order; state 1 here gives "full
  // scan 1".
  void SetFullScanAlert(std::int32_t state) override { alerts.push_back("full scan " + std::to_string(state)); }
  void SetCriticalAreasScanAlert(std::int32_t state) override {
    alerts.push_back("critical areas " + std::to_string(state));
  }
  ProductInfo GetProductInfo() override { return productInfo; }
  // The handler is not kept, so this director delivers no signals. Tests pass them by calling the
  // manager's Handle directly.
  void SubscribeSignalHandler(SignalHandlerBase&) override {}
  void UnsubscribeSignalHandler(SignalHandlerBase&) override { ++unsubscribed; }
  Rpt::ReportManagerPtr GetReportManager() override { return reportManager; }

  // A "cipher" is the password's units with every byte + 1; a cipher
  // starting with 0xFF does not decrypt.
  bool DecryptPassword(const std::vector<std::uint8_t>& cipher, std::vector<std::uint8_t>& plain) override {
    // Counted before the check, so failed decryptions count as well.
    ++decrypts;
    // The empty check must come first, as cipher[0] needs at least one byte. An empty cipher is
    // not a failure: it decrypts to an empty password.
    if (!cipher.empty() && cipher[0] == 0xFF) {
      plain = {0xAA, 0xBB};  // what a failed decryption may leave behind
      return false;
    }
    plain.clear();
    // The subtraction is done in int and cut back to a byte, so it wraps: {0x62, 0x00} becomes
    // {0x61, 0xFF}.
    for (auto b : cipher) plain.push_back(static_cast<std::uint8_t>(b - 1));
    return true;
  }
  bool LogonAccount(const std::wstring& account, const std::vector<std::uint8_t>& password,
                    platform::security::Token& token, platform::Status& error) override {
    // Goes through accounts, so a test sets the outcome and reads the attempts there.
    return accounts.Logon(account, password, token, error);
  }

  WPManager* GetWPManager() override { return nullptr; }
  WPEventSource* GetWPEventSource() override { return nullptr; }
  AVBasesManager* GetAVBasesManager() override { return basesManager; }
  // Only writes the pid down; no process is touched, so tests may use made-up pids.
  void TerminateWP(std::int32_t pid) override {
    std::lock_guard lock(mutex);
    terminated.push_back(pid);
  }
  bool IsAcLineOffline(bool) override { return acLineOffline; }
  void BlockHost(const std::wstring& host) override {
    std::lock_guard lock(mutex);
    blockedHosts.push_back(host);
  }
  std::vector<std::int32_t> Terminated() {
    std::lock_guard lock(mutex);
    return terminated;
  }

  std::vector<std::int32_t> PostedTypes() {
    std::lock_guard lock(mutex);
    std::vector<std::int32_t> out;
    for (const auto& e : posted) out.push_back(e->GetType());
    return out;
  }

  // Each read answers false while its value is empty.
  std::optional<Settings::BLSettings> blSettings;
  std::optional<Settings::ReportingSettings> reportingSettings;
  std::optional<Settings::HostBlockingSettings> hostBlockingSettings;
  std::optional<Settings::TrustedZoneSettings> trustedZoneSettings;
  std::optional<Settings::HSMSettings> hsmSettings;
  std::optional<Settings::PredefinedTasksPolicy> predefinedTasksPolicy;
  ProductInfo productInfo;
  AVBasesManager* basesManager = nullptr;  // none unless a test gives one
  bool acLineOffline = false;
  int unsubscribed = 0;
  std::vector<std::wstring> blockedHosts;
  std::map<platform::Uuid, TaskPersistentInfo> taskInfos;
  std::map<platform::Uuid, Settings::TaskSettingsHolderPtr> taskSettings;
  std::map<platform::Uuid, TaskRunAsInfo> runAsInfos;
  // Guards posted, terminated and blockedHosts. A test that reads one of these directly while
  // other threads may still add to it must hold this mutex; Terminated and PostedTypes do so
  // themselves.
  std::mutex mutex;
  std::vector<Events::EventPtr> posted;
  std::vector<std::string> alerts;
  std::vector<std::int32_t> terminated;
  Rpt::ReportManagerPtr reportManager;
  FakeAccounts accounts;
  int decrypts = 0;

 private:
  template <class T>
  static bool Read(const std::optional<T>& kept, T& out) {
    // A missing value leaves out untouched, so the caller keeps the settings it had before the
    // read.
    if (!kept) return false;
    out = *kept;
    return true;
  }
};

// A test with its own data folder (the event log of the reports goes there).
class DataFolderTest : public ::testing::Test {
 protected:
  // The variable belongs to the whole process, so a derived fixture calls this before it creates
  // anything that looks up the data folder, and drops those objects before calling the base
  // TearDown.
  void SetUp() override { setenv("NORVAHALDEAPPDATA", data_.str().c_str(), 1); }
  void TearDown() override { unsetenv("NORVAHALDEAPPDATA"); }
  std::wstring ReportsFolder() const {
    // Does nothing if the folder exists, so repeated calls are fine. The returned path ends in a
    // slash, so a file name can be appended directly.
    std::filesystem::create_directories(data_.path() / "Reports");
    return platform::text::FromUtf8((data_.path() / "Reports").string()) + L"/";
  }

  // Googletest builds a new fixture object for each test, so each test gets its own TempDir, ready
  // before SetUp needs its path.
  platform::testing::TempDir data_{"tasks"};
};

}  // namespace Tarsk::BL::Testing
