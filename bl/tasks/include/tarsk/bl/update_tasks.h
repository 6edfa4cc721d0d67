// The update tasks of the service.
//
// Worker tasks (each one worker instance; the service holds the settings and
// builds what the worker needs to know about the product):
//
//   16390 DownloadBasesTask        downloads bases into a folder of the run
//   16391 DownloadComponentsTask   checks for or downloads program patches
//   16389 TestBasesTask            loads a set of bases once in a worker
//   16387 RetranslateUpdatesTask   copies updates into a folder for other computers
//
// Tasks that run in the service as a sequence of steps, each step a work
// item of their own or one of the worker tasks above, sharing one lock and
// one runtime id with it:
//
//   16385 UpdateBasesTask       folder of the run, download, test, acceptance
//   16386 UpdateComponentsTask  folder of the run, download, the installer
//   16388 RollbackBasesTask     test of the backup bases, swap of the folders
//
// The steps are moved by what the current subtask (or work item) reports
// through OnTaskStateChanged; a service that restarted while a worker ran a
// step takes the run over through RestoreState.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarsk/bl/compound_task.h"
#include "tarsk/bl/wptask_with_settings.h"
#include "tarsk/datastruct/product_info.h"
#include "tarsk/datastruct/task_results.h"
#include "tarsk/settings/task_settings.h"
#include "tarsk/settings/tasksettingsholder.h"
#include "tarsk/statistics/task_statistics_holder.h"

namespace Tarsk::BL {

class AVBasesManager;

// ---- Worker tasks ---------------------------------------------------------------------------

class DownloadBasesTask : public WPTaskWithSettings<Settings::UpdateBasesSettings> {
 public:
  static constexpr TaskType kType = 16390;

  // `label` is the folder the bases go to (empty when the factory makes
  // the task).
  DownloadBasesTask(TaskSyncPtr sync, const platform::Uuid& persistentTaskId, const platform::Uuid& runtimeTaskId,
                    std::wstring label, ProductInfo product, WPManager* wpManager, WPEventSource* eventSource);

  TaskType GetType() const override { return kType; }
  std::shared_ptr<Quenta::Serialization::IContainer> GetSettingsForReport() override;
  // The product's version and installation id, the label, whether the web
  // traffic bases are wanted.
  void PrepareContext(std::vector<std::uint8_t>& context) override;
  void Accept(TaskVisitorBase& visitor) override;
  // The result the worker sent at the end; false (result untouched) when
  // there is none yet.
  bool GetDownloadResult(DownloadBasesResult& result);

 private:
  const std::wstring label_;
  const ProductInfo product_;
};

class DownloadComponentsTask : public WPTaskWithSettings<Settings::UpdateComponentsSettings> {
 public:
  static constexpr TaskType kType = 16391;

  DownloadComponentsTask(TaskSyncPtr sync, const platform::Uuid& persistentTaskId,
                         const platform::Uuid& runtimeTaskId, std::wstring label, ProductInfo product,
                         WPManager* wpManager, WPEventSource* eventSource);

  TaskType GetType() const override { return kType; }
  std::shared_ptr<Quenta::Serialization::IContainer> GetSettingsForReport() override;
  // As the bases download's, with the install language, the platform (2 for
  // a 64-bit installation) and the installed patches.
  void PrepareContext(std::vector<std::uint8_t>& context) override;
  bool GetDownloadResult(DownloadComponentsResult& result);

 private:
  const std::wstring label_;
  const ProductInfo product_;
};

class TestBasesTask : public WPTaskWithSettings<Settings::TestBasesSettings> {
 public:
  static constexpr TaskType kType = 16389;

  TestBasesTask(TaskSyncPtr sync, const platform::Uuid& persistentTaskId, const platform::Uuid& runtimeTaskId,
                WPManager* wpManager, WPEventSource* eventSource);

  TaskType GetType() const override { return kType; }
  // The report of a bases test holds no settings.
  std::shared_ptr<Quenta::Serialization::IContainer> GetSettingsForReport() override { return nullptr; }
  void Accept(TaskVisitorBase& visitor) override;
};

class RetranslateUpdatesTask : public WPTaskWithSettings<Settings::RetranslateUpdatesSettings> {
 public:
  static constexpr TaskType kType = 16387;

  RetranslateUpdatesTask(TaskSyncPtr sync, const platform::Uuid& persistentTaskId,
                         const platform::Uuid& runtimeTaskId, ProductInfo product, WPManager* wpManager,
                         WPEventSource* eventSource);

  TaskType GetType() const override { return kType; }
  std::shared_ptr<Quenta::Serialization::IContainer> GetSettingsForReport() override;
  void PrepareContext(std::vector<std::uint8_t>& context) override;

 private:
  const ProductInfo product_;
};

// ---- Tasks of steps -------------------------------------------------------------------------

// What the step tasks share: the current subtask, its detachment, the work
// items, the refused Suspend and Resume.
class StepTask : public CompoundMultiStepTask {
 public:
  StepTask(TaskSyncPtr sync, const platform::Uuid& persistentTaskId, const platform::Uuid& runtimeTaskId,
           WPManager* wpManager, WPEventSource* eventSource, const char* name, const char* source);

  // The start got going once its first step was handed to a thread, also
  // when that step fails at once (its failure and the reason come as the
  // task's state and events).
  void WhenStartSettled(std::function<void(bool started)> settled) override;
  // A task of steps cannot be suspended: 103.
  void Suspend() override;
  void Resume() override;
  void ReloadSettings() override {}
  // Allowed in 5, 11 and 12 (else 103); a subtask still held is disposed of.
  void Dispose() override;
  void OnBeforeDispose() override;
  // The subtask's events are the task's.
  void OnTaskEvent(const Events::EventPtr& event) override;

 protected:
  // Start: 1 -> 2 (else 103), step 0, and `first` on a thread of its own;
  // without a thread an internal error and 11.
  void StartSteps(std::function<void()> first);
  // Stop: 3 or 7 -> 4 (else 103); the current subtask is stopped when
  // `stopSubtask` (its error logged).
  void StopSteps(bool stopSubtask);
  // QueryStatistics is refused (103) in 1, 2 and 13.
  void CheckStatisticsAllowed() const;
  // The current subtask's progress and figures; false (logged) when there
  // is none or it cannot tell.
  bool QuerySubtask(std::uint8_t& percent, std::int64_t& finish, Statistics::TaskStatisticsHolderBase& into);
  // The progress of a download step: 5 and 90 % of the download's, its
  // finish 5 s later (5 and -1 when it cannot tell).
  void DownloadProgress(std::uint8_t& percent, std::int64_t& finish, Statistics::TaskStatisticsHolderBase& figures);
  // A worker's end passed on to the current subtask; false (an error
  // logged) when there is none or it raised.
  bool PassCrash(std::int32_t pid, bool recoveryAllowed);
  // Makes `subtask` the current one and starts it; false when it could not
  // start (logged, the error reported, the subtask let go of).
  bool StartSubtask(TaskPtr subtask);
  // Runs a later step's work on a thread of its own; without a thread,
  // `what` is logged, an internal error reported and the state is 11.
  void QueueStep(std::function<void()> work, const char* what);
  // After a subtask step that completed (and was read): the subtask is let
  // go of; a Stopping task is Stopped, any other moves to step `next`, whose
  // work runs as QueueStep runs it.
  void NextStepAfterSubtask(std::int32_t next, std::function<void()> work, const char* what);
  // The rows of the step machine the tasks share. A step of a work item
  // that makes a folder: true when it completed and the next step begins
  // (a Stopping task is Stopped instead). A step of a subtask: true when the
  // subtask completed (the caller reads it and lets it go); a stopped or
  // failed subtask is let go of and its state is the task's. The last step,
  // a work item: its end is the task's.
  bool OnFolderStep(TaskState state);
  bool OnSubtaskStep(TaskState state, Statistics::TaskStatisticsHolderBase* figures);
  void OnLastStep(TaskState state);

  // Makes `subtask` the current one: the task observes it.
  void Attach(TaskPtr subtask);
  // The current subtask stops being observed, is disposed of and released.
  void Detach();
  // Runs `work` on a thread of its own, with the task held; false (and the
  // error's number) when no thread could be made.
  bool QueueWork(std::function<void()> work, int& error);
  // The first step waits (a second at most) until the start's requester has
  // asked whether the start got going, so that a step failing at once is
  // told as the task's failure and not as a start that failed.
  void AwaitStartSettled();
  // An event through the task's own observer.
  void Report(Events::EventPtr event);
  void ReportError(const Quenta::Error& error);
  // A state of the machine that no row handles: logged.
  void LogUnexpected(std::int32_t step, TaskState state);
  // Takes the restored subtask's state s over (a restart of the service):
  // 2 gives 3 and replays 2; 3 gives 3; 11 and 12 give 3 and replay s; 4, 6,
  // 7, 8 are mirrored and replayed; 5 gives 4 and replays 5. False for any
  // other state.
  bool TakeOverState(Task& subtask, const char* stepName);

  WPManager* GetWPManager() const { return wpManager_; }
  WPEventSource* GetEventSource() const { return eventSource_; }
  const char* Name() const { return name_; }
  const char* Source() const { return source_; }

  // Under the task lock.
  TaskPtr subtask_;
  std::int32_t step_ = 0;
  bool startQueued_ = false;

 private:
  WPManager* const wpManager_;
  WPEventSource* const eventSource_;
  const char* const name_;
  const char* const source_;
  std::mutex settledLock_;
  std::condition_variable settledAsked_;
  bool settled_ = false;
};

// The bases update (16385).
class UpdateBasesTask : public StepTask {
 public:
  static constexpr TaskType kType = 16385;
  enum Step : std::int32_t { kPrepareFolder = 0, kDownload = 1, kTest = 2, kAccept = 3 };

  // `dataPath`: the service's data folder with its final '/'.
  UpdateBasesTask(TaskSyncPtr sync, const platform::Uuid& persistentTaskId, const platform::Uuid& runtimeTaskId,
                  AVBasesManager* basesManager, std::wstring dataPath, ProductInfo product, WPManager* wpManager,
                  WPEventSource* eventSource);

  TaskType GetType() const override { return kType; }
  // 1 -> 2 (else 103); the folder of the run is made on a thread of its own.
  void Start() override;
  // 3 or 7 -> 4 (else 103); a subtask is stopped, a work item runs to its end.
  void Stop() override;
  void SetSettings(const Settings::TaskSettingsHolderBase& settings) override;
  void Accept(TaskVisitorBase& visitor) override;
  bool OnWPCrashed(std::int32_t pid, bool recoveryAllowed) override;
  // 103 in 1, 2 and 13. 100 when completed; by step 1, 5 + 90 % of the
  // download's, 95, 99. The download's figures as the update's.
  void QueryStatistics(std::uint8_t& completePercent, std::int64_t& estimatedFinishTime,
                       Statistics::TaskStatisticsHolderBase& statistics) override;
  std::shared_ptr<Quenta::Serialization::IContainer> GetSettingsForReport() override;
  void GetSettingsData(std::vector<std::uint8_t>& data) override;
  bool RestoreState(const TaskPtr& subtask) override;
  void OnTaskStateChanged(TaskState state) override;

  std::int32_t GetStep() const;
  std::wstring GetDownloadFolder() const;

 protected:
  // The subtasks (tests give their own).
  virtual TaskPtr MakeDownloadTask();
  virtual TaskPtr MakeTestTask();
  // The finished download's result; false when it sent none.
  virtual bool DownloadResult(Task& download, DownloadBasesResult& result);
  // The run's folder goes with a run that did not take it (nothing new, a
  // failure, a stop); accepted bases have moved out of it already.
  void OnRunEnding(TaskState finalState) override;

 private:
  void PrepareDownloadFolder();
  void AcceptNewBases();
  // The bases manager's scratch folder + the run id + '/'.
  std::wstring RunFolder() const;

  AVBasesManager* const basesManager_;
  const std::wstring dataPath_;
  const ProductInfo product_;
  Settings::TaskSettingsHolderPtr settings_;
  std::wstring downloadFolder_;
  Statistics::TaskStatisticsHolder<16390> downloadStatistics_;
};

// The program modules update (16386). The installer is the program the
// registry value `kPatchInstallerValue` of `kPatchInstallerKey` names; it
// is started with its arguments as a list, never through a shell.
class UpdateComponentsTask : public StepTask {
 public:
  static constexpr TaskType kType = 16386;
  enum Step : std::int32_t { kPrepareFolder = 0, kDownload = 1, kInstall = 2 };

  UpdateComponentsTask(TaskSyncPtr sync, const platform::Uuid& persistentTaskId, const platform::Uuid& runtimeTaskId,
                       std::wstring dataPath, std::wstring reportsFolder, ProductInfo product, WPManager* wpManager,
                       WPEventSource* eventSource);

  TaskType GetType() const override { return kType; }
  void Start() override;
  void Stop() override;
  void SetSettings(const Settings::TaskSettingsHolderBase& settings) override;
  void Accept(TaskVisitorBase& visitor) override;
  bool OnWPCrashed(std::int32_t pid, bool recoveryAllowed) override;
  void QueryStatistics(std::uint8_t& completePercent, std::int64_t& estimatedFinishTime,
                       Statistics::TaskStatisticsHolderBase& statistics) override;
  std::shared_ptr<Quenta::Serialization::IContainer> GetSettingsForReport() override;
  void GetSettingsData(std::vector<std::uint8_t>& data) override;
  bool RestoreState(const TaskPtr& subtask) override;
  void OnTaskStateChanged(TaskState state) override;

  // The installer's arguments for the patches to act on: "/u" and the
  // names to install joined with ';', "/x" and those to remove, "/t" and
  // the runtime id, "/f" and the reports folder, "/r" when a reboot is
  // allowed. A name that is not a plain file name (empty, '/', ';', a
  // quote, a control character, "." or "..") is left out, logged.
  static std::vector<std::string> InstallerArguments(const PatchInfoList& patches, const platform::Uuid& runtimeTaskId,
                                                     const std::wstring& reportsFolder, bool rebootAllowed);

 protected:
  virtual TaskPtr MakeDownloadTask();
  virtual bool ReadDownloadResult(Task& download, DownloadComponentsResult& result);
  // The installer program; empty when none is configured.
  virtual std::wstring InstallerProgram();

 private:
  void PrepareDownloadFolder();
  void InstallComponents();

  const std::wstring dataPath_;
  std::wstring reportsFolder_;  // without a final '/'

  const ProductInfo product_;
  Settings::TaskSettingsHolderPtr settings_;
  std::wstring downloadFolder_;
  Statistics::TaskStatisticsHolder<16391> downloadStatistics_;
  DownloadComponentsResult downloadResult_;
};

inline constexpr wchar_t kPatchInstallerKey[] = L"SOFTWARE\\VelmorLab\\HALDE\\8.0\\Update";
inline constexpr wchar_t kPatchInstallerValue[] = L"PatchInstaller";

// The bases rollback (16388).
class RollbackBasesTask : public StepTask {
 public:
  static constexpr TaskType kType = 16388;
  enum Step : std::int32_t { kTestBackup = 0, kSwap = 1 };

  RollbackBasesTask(TaskSyncPtr sync, const platform::Uuid& persistentTaskId, const platform::Uuid& runtimeTaskId,
                    AVBasesManager* basesManager, std::wstring dataPath, WPManager* wpManager,
                    WPEventSource* eventSource);

  TaskType GetType() const override { return kType; }
  // 1 -> 2 (else 103); the test of the backup bases starts on a thread of
  // its own. No backup bases: a rollback error (reason 1) and 11.
  void Start() override;
  // In the test: 3 or 7 -> 4 and the test is stopped; during the swap
  // nothing happens.
  void Stop() override;
  // The task has no settings.
  void SetSettings(const Settings::TaskSettingsHolderBase&) override {}
  void Accept(TaskVisitorBase& visitor) override;
  bool OnWPCrashed(std::int32_t pid, bool recoveryAllowed) override;
  // 30 in the test, 70 in the swap, 100 when completed.
  void QueryStatistics(std::uint8_t& completePercent, std::int64_t& estimatedFinishTime,
                       Statistics::TaskStatisticsHolderBase& statistics) override;
  std::shared_ptr<Quenta::Serialization::IContainer> GetSettingsForReport() override;
  void GetSettingsData(std::vector<std::uint8_t>& data) override { data.clear(); }
  bool RestoreState(const TaskPtr& subtask) override;
  void OnTaskStateChanged(TaskState state) override;

  std::int32_t GetStep() const;

 protected:
  virtual TaskPtr MakeTestTask();

 private:
  void StartTest();
  void CopyBackupBases();

  AVBasesManager* const basesManager_;
  const std::wstring dataPath_;
};

}  // namespace Tarsk::BL
