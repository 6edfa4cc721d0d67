/*
 * Runs a trial load of a set of bases on a pool thread and tells the observer whether it worked.
 * Construction reads the settings, Start queues TestBasesDeferred, and that method loads the
 * bases, keeps their figures for GetResult and makes the report. The caller's thread and the pool
 * thread share the result, the observer and the stop flag under lock_. SetObserver has to come
 * before Start, or a quick test can end with nobody to tell. Stop sets a flag that is never
 * cleared, so a stopped task stays silent for good.
 */
#include "wp/testbasestask.h"

#include "quenta/serialization/stldtree.h"
#include "tarsk/settings/tasksettingsholder.h"
#include "wp/drivercheck.h"
#include "wp/errors.h"
#include "wp/logger.h"
#include "wp/settingshelpers.h"

namespace Tarsk::WP {

namespace {

constexpr char kSource[] = "wp\\testbasestask";
constexpr char kClass[] = "TestBasesTask::";

Settings::TestBasesSettings ReadSettings(const Quenta::Serialization::IContainer& container) {
  Settings::TestBasesSettings settings;
  ReadTaskSettings(settings, container);
  return settings;
}

}  // namespace

TestBasesTask::TestBasesTask(const Uuid& runtimeTaskId, const Quenta::Serialization::IContainer& settings,
                             tpl::thread_pool& pool)
    : runtimeTaskId_(runtimeTaskId), settings_(ReadSettings(settings)), jobs_(pool) {}

TestBasesTask::~TestBasesTask() {
  try {
    Stop();
  } catch (const std::exception& e) {
    NORVA_LOG(GetLogger_wp(), 300, kClass << "~TestBasesTask()", "stop failed: " << Quenta::ErrorText(e));
  }
  // Repeated because Stop may have thrown before it got this far. The queued lambda holds a bare
  // this, so the wait must end before the members go away.
  jobs_.stop();
  jobs_.wait_idle();
}

void TestBasesTask::Start() {
  try {
    jobs_.schedule([this] { TestBasesDeferred(); });
  } catch (const std::exception& e) {
    throw WorkingProcessError(WorkingProcessErrorCode::kEnvironmentFailed, kSource, __LINE__,
                              std::string("error scheduling bases test: ") + e.what());
  }
}

void TestBasesTask::Stop() {
  try {
    {
      std::lock_guard guard(lock_);
      stopped_ = true;
    }
    jobs_.stop();
  } catch (const std::exception& e) {
    throw WorkingProcessError(WorkingProcessErrorCode::kEnvironmentFailed, kSource, __LINE__,
                              std::string("error stopping bases test: ") + e.what());
  }
}

void TestBasesTask::SetObserver(Observer* observer) {
  {
    std::lock_guard guard(lock_);
    observer_ = observer;
  }
  if (observer) observer->SetQosProfile(EventQoS{1, EventQoS::kRefuse});
}

ContainerPtr TestBasesTask::GetResult() {
  auto container = Quenta::Serialization::StlDTree::CreateContainer();
  std::lock_guard guard(lock_);
  result_.Write(*container);
  return container;
}

void TestBasesTask::GetRestoreContext(std::vector<std::uint8_t>&) {
  throw WorkingProcessError(WorkingProcessErrorCode::kNotSupported, kSource, __LINE__);
}

void TestBasesTask::TestBasesDeferred() {
  // The check is undone on every path, a failed test included.
  const DriverCheck touchesFiles;
  NORVA_LOG(GetLogger_wp(), 500, kClass << "TestBasesDeferred()", "begin");
  bool passed = false;
  try {
    // Runs without lock_, so Stop and GetResult need not wait for a load. The figures go to a
    // local first: a load that throws leaves result_ as it was.
    const BasesTestResult result =
        TestBases(settings_.AvdbPath, settings_.AvdbTempPath, settings_.SfdbPath);
    std::lock_guard guard(lock_);
    result_ = result;
    passed = true;
  } catch (const Tarsk::BasicError& e) {
    NORVA_LOG(GetLogger_wp(), 200, kClass << "TestBasesDeferred()", "error: " << e.GetFullDescription());
  } catch (...) {
    NORVA_LOG(GetLogger_wp(), 200, kClass << "TestBasesDeferred()", "error: " << Quenta::CurrentErrorText());
  }
  // A stopped task reports nothing: its controller has moved on.
  std::lock_guard guard(lock_);
  // lock_ stays held through the observer call, so once Stop has returned no report can follow.
  // The observer must therefore not call Stop, SetObserver or GetResult from inside its callback,
  // since std::mutex is not recursive.
  if (stopped_ || !observer_) return;
  if (passed) {
    observer_->OnTaskCompleted();
  } else {
    observer_->OnTaskFailed();
  }
  NORVA_LOG(GetLogger_wp(), 500, kClass << "TestBasesDeferred()", "end");
}

void RegisterTestBasesTask(TaskFactory& factory) {
  factory.Register(Settings::task_type::kTestBases, [](const TaskStartArgs& args) -> std::unique_ptr<Task> {
    if (!args.settings) throw SettingsError(SettingsErrorCode::kInvalidData, kSource, __LINE__, "no settings");
    return std::make_unique<TestBasesTask>(args.runtimeTaskId, *args.settings);
  });
}

}  // namespace Tarsk::WP
