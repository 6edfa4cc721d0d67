// The worker's update tasks, created by the task factory for the instances
// the main service hands over:
//
//   16390 UpdateBasesTask         downloads bases into the folder the service prepared
//                                 (context "3"); result {1: new bases downloaded,
//                                 2: the index's release date}
//   16391 UpdateModulesTask       checks for patches and reports them (action 1) or
//                                 downloads them into the folder of context "2" (action 2);
//                                 result: the available patches and those to hand over
//   16387 UpdateRetranslationTask copies updates, with the signed index, into
//                                 "RetranslationFolder" for other computers
//
// Each run is one updater run on the task's own thread. The task completes
// (after a NothingToUpdateEvent when nothing was new), fails after an
// UpdateErrorEvent, or, when stopped, reports nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/updater/updater.h"
#include "tarsk/datastruct/task_results.h"
#include "tarsk/statistics/task_statistics.h"
#include "wp/downloadconfig.h"
#include "wp/downloadjournal.h"
#include "wp/task.h"
#include "wp/taskfactory.h"
#include "wp/thread_pool.h"

namespace Tarsk::WP {

// Runs the updater for one configuration on a thread of its own, and is the
// updater's progress (cancel query, percentages).
class UpdatesDownloader final : public VRUPD::DownloadProgress {
 public:
  explicit UpdatesDownloader(DownloadConfig& config);
  ~UpdatesDownloader() override;  // cancels, and waits for a run in progress

  // Queues one run.
  void Start();
  // Sets the cancel flag (a run in progress ends within a second with the
  // updater's "cancelled") and drops a run not yet begun. Does not wait.
  void Cancel();
  bool IsCancelled() const { return cancel_.load() != 0; }
  // Waits for a run in progress.
  void Wait();

  bool checkCancel() override { return cancel_.load() != 0; }
  void updatePercentage(std::uint32_t percent) override;

  // Update result codes of updater result codes.
  static std::int32_t ToResultCode(int updaterCode);

 private:
  void DownloadDeferred();

  DownloadConfig& config_;
  std::atomic<std::int32_t> cancel_{0};
  tpl::thread_pool pool_{1};
  Tarsk::sync::scheduler jobs_{pool_};
};

class UpdateTask : public Task, public DownloadLogic, public UpdateObserver, public DownloadProgress::Observer {
 public:
  ~UpdateTask() override;

  void Start() override;
  void Stop() override;
  void Suspend() override {}
  void Resume() override {}
  void ReloadParams(const Quenta::Serialization::IContainer&) override {}
  void ReloadContext(const Quenta::Serialization::IContainer&) override {}
  void SetObserver(Task::Observer* observer) override;
  std::uint32_t GetCompletePercent() override { return percent_.load(); }
  // Raises WorkingProcessError 6.
  void GetRestoreContext(std::vector<std::uint8_t>& context) override;

  bool IsTemporaryTask() override { return temporary_; }
  bool PreprocessFilesToDownload(VRUPD::FileList&) override { return true; }
  void AnalyzeDownloadedFiles(VRUPD::FileList&) override {}

  void OnFileInstalled(const std::wstring&) override {}
  void OnFileUpdated(const std::wstring&) override {}
  void OnFileNotInstalled(const std::wstring&, std::int32_t) override {}

  void OnEvent(Events::EventPtr event) override;
  void OnProgress(std::uint32_t bytes, std::uint32_t percent) override;
  // 1 (cancelled) reports nothing; 0, 2 and 3 complete (2 and 3 after a
  // NothingToUpdateEvent); others fail after an UpdateErrorEvent.
  void OnCompleted(std::int32_t code) override;

  DownloadConfig& Config() { return *config_; }
  UpdatesDownloader& Downloader() { return *downloader_; }
  // The UpdateErrorEvent value of an update result code.
  static std::int32_t ErrorValue(std::int32_t code);

 protected:
  UpdateTask(const Uuid& persistentTaskId, const Uuid& runtimeTaskId, DownloadConfig::Decryptor decrypt);
  // For the kinds' destructors: stops and waits for the run.
  void Shutdown();
  void SendEvent(Events::EventPtr event);
  std::uint32_t BytesTransferred() const { return bytes_.load(); }

  const Uuid runtimeTaskId_;
  const Uuid persistentTaskId_;

 private:
  std::mutex lock_;  // the observer
  Task::Observer* observer_ = nullptr;
  std::unique_ptr<DownloadProgress> progress_;
  std::unique_ptr<DownloadConfig> config_;
  std::unique_ptr<UpdatesDownloader> downloader_;
  const bool temporary_;
  std::atomic<std::uint32_t> bytes_{0};
  std::atomic<std::uint32_t> percent_{0};
};

class UpdateBasesTask final : public UpdateTask {
 public:
  // Raises SettingsError 1 (invalid data), 3 (another version), 2 and 255.
  UpdateBasesTask(const Uuid& persistentTaskId, const Uuid& runtimeTaskId,
                  const Quenta::Serialization::IContainer& settings, const Quenta::Serialization::IContainer& context,
                  DownloadConfig::Decryptor decrypt = {});
  ~UpdateBasesTask() override;

  std::shared_ptr<const TaskStatistics> GetStatistics() override;
  ContainerPtr GetResult() override;
  bool PreprocessFilesToDownload(VRUPD::FileList& files) override;
  void AnalyzeDownloadedFiles(VRUPD::FileList& files) override;
  void OnIndexDate(std::int64_t date) override { indexDate_ = date; }
  void OnCompleted(std::int32_t code) override;

 private:
  std::atomic<bool> newBases_{false};
  std::atomic<std::int64_t> indexDate_{0};
};

class UpdateModulesTask final : public UpdateTask {
 public:
  UpdateModulesTask(const Uuid& persistentTaskId, const Uuid& runtimeTaskId,
                    const Quenta::Serialization::IContainer& settings, const Quenta::Serialization::IContainer& context,
                    DownloadConfig::Decryptor decrypt = {});
  ~UpdateModulesTask() override;

  std::shared_ptr<const TaskStatistics> GetStatistics() override;
  ContainerPtr GetResult() override;
  bool PreprocessFilesToDownload(VRUPD::FileList& files) override;
  void AnalyzeDownloadedFiles(VRUPD::FileList& files) override;
  void OnCompleted(std::int32_t code) override;

 private:
  std::int32_t action_ = 1;
  std::vector<std::wstring> installed_;
  bool planInformation_ = false;
  std::atomic<bool> checkOnlyFinished_{false};
  mutable std::mutex lock_;  // the statistics and the result
  Statistics::ModuleUpdateStatistics statistics_;
  DownloadComponentsResult result_;
  bool patchesDownloaded_ = false;
};

class UpdateRetranslationTask final : public UpdateTask {
 public:
  UpdateRetranslationTask(const Uuid& persistentTaskId, const Uuid& runtimeTaskId,
                          const Quenta::Serialization::IContainer& settings,
                          const Quenta::Serialization::IContainer& context, DownloadConfig::Decryptor decrypt = {});
  ~UpdateRetranslationTask() override;

  std::shared_ptr<const TaskStatistics> GetStatistics() override;
  void OnFileInstalled(const std::wstring& file) override;
  void OnFileUpdated(const std::wstring& file) override;
  void OnFileNotInstalled(const std::wstring& file, std::int32_t reason) override;
};

// Registers 16390, 16391 and 16387; protected settings values are
// decrypted with `decrypt`.
void RegisterUpdateTasks(TaskFactory& factory, DownloadConfig::Decryptor decrypt);

}  // namespace Tarsk::WP
