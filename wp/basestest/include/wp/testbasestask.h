// The worker's bases test task (type 16389): before the main service puts
// downloaded or rolled-back bases in place, a worker loads them once in an
// engine of their own to prove that they load. The task never touches the
// engine that protects the server.
//
//   factory.Register(16389, ...);   // RegisterTestBasesTask(factory)
//   Start()      -> the test runs on the worker's pool, then completed or failed
//   GetResult()  -> "__VersionInfo" {1, 0}, 1 the signature count, 2 the bases' time
#pragma once

#include <cstdint>
#include <mutex>

#include "tarsk/settings/task_settings.h"
#include "wp/task.h"
#include "wp/taskfactory.h"
#include "wp/testbases.h"
#include "wp/thread_pool.h"

namespace Tarsk::WP {

class TestBasesTask final : public Task {
 public:
  // Reads the settings ("AvdbPath", "SfdbPath", from minor version 2
  // "AvdbTempPath"); raises SettingsError 1 for invalid data, 3 for another
  // major version, 255 for anything else.
  TestBasesTask(const Uuid& runtimeTaskId, const Quenta::Serialization::IContainer& settings,
                tpl::thread_pool& pool = tpl::GTP());
  // Stops, and waits for a test in progress.
  ~TestBasesTask() override;

  // Queues the test; raises WorkingProcessError 255 "error scheduling bases test".
  void Start() override;
  // Cancels a test that has not begun; a test that runs finishes, but neither
  // its completion nor its failure is reported any more.
  void Stop() override;
  void Suspend() override {}
  void Resume() override {}
  void ReloadParams(const Quenta::Serialization::IContainer&) override {}
  void ReloadContext(const Quenta::Serialization::IContainer&) override {}
  void SetObserver(Observer* observer) override;
  std::shared_ptr<const TaskStatistics> GetStatistics() override { return nullptr; }
  // The bases' figures; zero until a test has read them.
  ContainerPtr GetResult() override;
  // Raises WorkingProcessError 6.
  void GetRestoreContext(std::vector<std::uint8_t>& context) override;

  const Settings::TestBasesSettings& settings() const { return settings_; }

 private:
  void TestBasesDeferred();

  const Uuid runtimeTaskId_;
  Settings::TestBasesSettings settings_;
  std::mutex lock_;  // the result, the observer and the stop flag
  Observer* observer_ = nullptr;
  bool stopped_ = false;
  BasesTestResult result_;
  Tarsk::sync::scheduler jobs_;  // last: stopped and waited for first
};

// Registers the creator of type 16389.
void RegisterTestBasesTask(TaskFactory& factory);

}  // namespace Tarsk::WP
