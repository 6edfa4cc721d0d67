// The settings manager: the one owner of the main service's settings files
// in "<data folder>/Settings":
//   appset.cfg    the application settings sections (values only)
//   taskset.cfg   the stored tasks: information, settings, schedule, run-as
//   settempl.cfg  task settings templates
//   policy.cfg    the policies of the remote administration server
//
// Every copy it hands out has the current policy applied; what it stores
// never holds policy values or locks. Every change is announced twice: an
// event for reports, notifications and consoles, and a signal for the
// managers that hold derived state.
//
// Application settings and policies are cached. A read that misses the
// cache while a write of the same section is under way never caches what it
// read (see HolderCache), so no stale copy outlives a write.
//
// Store work runs under the service's own identity, whatever identity the
// calling thread has; the calling account is read first, for the events.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/security.h"
#include "platform/types.h"
#include "storages/settings_storages.h"
#include "storages/store_files_change.h"
#include "storages/templstg.h"
#include "storages/tsstg.h"
#include "tarsk/bl/holder_cache.h"
#include "tarsk/datastruct/task_filter.h"
#include "tarsk/datastruct/task_info.h"
#include "tarsk/datastruct/task_runas_info.h"
#include "tarsk/datastruct/task_schedule.h"
#include "tarsk/events/event.h"
#include "tarsk/settings/app_policies.h"
#include "tarsk/settings/app_settings.h"
#include "tarsk/settings/appsettingsholder.h"
#include "tarsk/settings/policyholder_base.h"
#include "tarsk/settings/tasksettingsholder.h"
#include "tarsk/signals/signal.h"
#include "tool/error.h"

namespace Tarsk::BL {

// What the settings manager needs of the service.
class SettingsDirector {
 public:
  virtual ~SettingsDirector() = default;
  virtual void PostEvent(Tarsk::Events::EventPtr event) = 0;
  virtual void FireSignal(SignalPtr signal) = 0;
  // The name of the account the calling thread acts for; empty when unknown.
  virtual std::wstring GetCallingAccount() = 0;
  // The identity the service took at start-up (null: the process's own);
  // the stores are opened with it.
  virtual platform::security::Token GetServiceToken() = 0;
  // True when `password` is a password that a client protected with the
  // service's data-protection key (the service can decrypt it). The clear
  // text is not kept.
  virtual bool IsProtectedPassword(const std::vector<std::uint8_t>& password) = 0;
  // The data folder; the stores live in its "Settings".
  virtual std::wstring GetDataFolder() = 0;
  // The folder of the service's programs, where the tray program is
  // installed.
  virtual std::wstring GetProgramFolder() = 0;
  // The XDG autostart folder that starts the tray with desktop sessions.
  virtual std::wstring GetAutostartFolder() = 0;
};

// A stored task with its schedule.
struct TaskScheduleEntry {
  TaskPersistentInfo info;
  std::shared_ptr<Settings::TaskSchedule> schedule;
};

// The policy type that governs the settings of a task type; 0 for none.
std::int32_t GetPolicyTypeForTaskType(TaskType type);

// Fires the signals for the settings that a policy type governs.
void NotifyPolicyChanged(SettingsDirector& director, std::int32_t policyType);

// An import in progress: the settings files it writes are changed as one
// (storages/store_files_change.h), and no other import runs meanwhile.
class SettingsImport {
 public:
  SettingsImport(std::mutex& lock, std::wstring folder, const std::vector<std::wstring>& files)
      : lock_(lock), change_(std::move(folder), files) {}
  // Every write is done: the import stands. Raises when its record cannot
  // be removed (the next start would take the earlier settings back).
  void Finish() { change_.Finish(); }

 private:
  std::unique_lock<std::mutex> lock_;
  Storages::StoreFilesChange change_;
};

class SettingsManager {
 public:
  // RemoveTask's results.
  static constexpr std::int16_t kTaskRemoved = 0;
  static constexpr std::int16_t kSystemTaskNotRemovable = 110;
  static constexpr std::int16_t kTaskRemoveFailed = -1;

  explicit SettingsManager(SettingsDirector& director);
  ~SettingsManager();
  SettingsManager(const SettingsManager&) = delete;
  SettingsManager& operator=(const SettingsManager&) = delete;

  // ---- Start-up and shutdown --------------------------------------------

  // Opens the four stores. A missing or unusable application settings or
  // task store marks the configuration damaged; missing stores are then
  // made from the defaults (the nine sections and the predefined tasks) and
  // a damaged file is left as it is. Never throws for a bad store.
  // The application settings, task and policy stores stay open, each
  // through one connection that every operation shares, until
  // ReleaseStartConnections: the service's start reads each file once
  // instead of once per query.
  void Init();
  // The start is over: the stores close the connections Init kept open, and
  // each later operation opens its file itself.
  void ReleaseStartConnections();
  // Once the event manager exists: reports a damaged configuration (event
  // 4109) and applies the tray's autostart entry.
  void CheckConfiguration();
  // Releases the stores (and the start's connections); no store operation
  // may follow.
  void CloseStorages();
  bool IsConfigurationDamaged() const { return configurationDamaged_; }

  // ---- Import -------------------------------------------------------------

  // Before the writes of an import: keeps what the application settings,
  // task and template stores (and, with `accessList`, the product store
  // "Data/product.dat" that holds the rights) hold now, so that an import
  // cut short by a kill is undone at the next start. Raises when that
  // cannot be kept; nothing was written then.
  std::unique_ptr<SettingsImport> BeginImport(bool accessList);
  // At start, before any of those stores is opened: puts back what an
  // import cut short left. Never throws (failures are logged).
  static void RollBackUnfinishedImport(const std::wstring& dataFolder);

  // ---- Application settings and policies --------------------------------

  // A new holder of the section with the current policy applied; empty when
  // the section is not stored. Section 8 always starts from its defaults.
  // Store errors pass.
  Settings::AppSettingsHolderPtr GetAppSettingsHolder(std::int32_t section);
  // The section's record with the policy applied; false when the section
  // cannot be read.
  bool GetAppSettings(Settings::BLSettings& settings);
  bool GetAppSettings(Settings::QuarantineSettings& settings);
  bool GetAppSettings(Settings::BackupSettings& settings);
  bool GetAppSettings(Settings::ReportingSettings& settings);
  bool GetAppSettings(Settings::HostBlockingSettings& settings);
  bool GetAppSettings(Settings::TrustedZoneSettings& settings);
  bool GetAppSettings(Settings::NotificationSettings& settings);
  bool GetAppSettings(Settings::HSMSettings& settings);

  // Stores a whole section. Only the values of `holder` are taken (policy
  // values and locks a caller sends are ignored) and the installed policy is
  // applied to them before they are checked. Section 8 and unknown sections
  // raise ProductError 504 with nothing posted; a folder setting the service
  // may not use raises ProductError kUnsafeFolderSettingCode; a store failure
  // passes out; both of these post AppSettingsNotChangedEvent. A change of
  // section 1 also applies the trace, crash-dump and tray settings; a failure
  // there is logged and posted, the change itself stands.
  void SetAppSettings(const Settings::AppSettingsHolderBase& holder);
  // Raises what SetAppSettings would for the folders of `holder`, storing and
  // posting nothing: for callers that take several sections or none.
  void CheckAppSettings(const Settings::AppSettingsHolderBase& holder);
  // The same for one record; false (logged) on failure.
  bool SetAppSettings(const Settings::QuarantineSettings& settings);
  bool SetAppSettings(const Settings::BackupSettings& settings);
  bool SetAppSettings(const Settings::ReportingSettings& settings);

  // The installed policy of the type (shared, read-only), or empty, also on
  // any error.
  Settings::PolicyHolderPtr GetPolicyHolder(std::int32_t policyType);
  bool GetPolicy(Settings::PredefinedTasksPolicy& policy);
  // Installs the policy; raises on failure (after CVPolicyNotActivatedEvent).
  // A policy of type 1 to 4 that imposes a folder the service may not use is
  // refused with ProductError kUnsafeFolderSettingCode.
  void SetPolicy(const Settings::PolicyHolderBase& holder);
  // True when a stored policy was removed; false also on failure.
  bool RemovePolicy(std::int32_t policyType);
  void RemoveAllPolicies();

  // ---- Tasks ------------------------------------------------------------

  bool GetTaskInfo(const platform::Uuid& id, TaskPersistentInfo& info);
  bool GetTaskSchedule(const platform::Uuid& id, Settings::TaskSchedule& schedule);
  // The run-as record as stored: the password stays in its protected form.
  bool GetTaskRunAsInfo(const platform::Uuid& id, TaskRunAsInfo& runas);
  // The task's settings with the policy of its type applied; empty on
  // failure. `type` 0: looked up.
  Settings::TaskSettingsHolderPtr GetTaskSettings(const platform::Uuid& id, TaskType type = 0);
  // Store errors pass.
  bool GetTasksInfo(const TaskFilter& filter, std::vector<TaskPersistentInfo>& tasks);
  bool GetTaskScheduleAll(std::vector<TaskScheduleEntry>& entries);

  // A new task with the default settings of its type. The system category
  // is refused: system tasks come only with the installation.
  bool CreateNewTask(const platform::Uuid& id, TaskType type, TaskCategory category, const std::wstring& name,
                     const std::wstring& description);
  bool CreateNewTask(TaskType type, TaskCategory category, const std::wstring& name, const std::wstring& description,
                     platform::Uuid& id);
  bool SetTaskInfo(const platform::Uuid& id, const std::wstring& name, const std::wstring& description);
  // Writes the information as a whole, but never a change of the task's type
  // or category (refused with the failure event).
  bool SetTaskInfo(const platform::Uuid& id, const TaskPersistentInfo& info);
  // False, with the failure event and nothing stored, for a task that does
  // not exist or settings of another task type.
  bool SetTaskSettings(const platform::Uuid& id, const Settings::TaskSettingsHolderBase& settings);
  // Raises what SetTaskSettings would for the folders of `settings`, storing
  // and posting nothing: for callers that take several tasks or none.
  void CheckTaskSettings(const Settings::TaskSettingsHolderBase& settings);
  bool SetTaskSchedule(const platform::Uuid& id, const Settings::TaskSchedule& schedule);
  // A password is stored only in the form a client protected it with the
  // service's data-protection key; anything else is refused.
  bool SetTaskRunAsInfo(const platform::Uuid& id, const TaskRunAsInfo& runas);
  // kTaskRemoved, kSystemTaskNotRemovable or kTaskRemoveFailed. An id that
  // is not stored gives kTaskRemoved with nothing announced.
  std::int16_t RemoveTask(const platform::Uuid& id);
  // Store errors of the listing pass.
  void RemoveAllGroupTasks();

  // The template store (it holds only its path; callers work on a copy).
  Stg::TemplateStorage GetTemplateStorage() const;

  // ---- Side effects of the service settings -----------------------------

  void ApplyTrayAutoStartSetting();
  // Writes or removes the tray's autostart entry; never throws.
  void WriteTrayAutostart(bool autoStart);
  // Hands the trace settings to the logging library and the crash-dump
  // settings to the crash handler, and writes both to the registry values
  // the service reads at start. Never throws: failures are logged, registry
  // failures also posted.
  void ApplyTraceAndCrashDumpSettings();

 private:
  Stg::AppSettingsStorage& AppStore() const;
  Stg::TaskStorage& TaskStore() const;
  Stg::PolicyStorage& PolicyStore() const;

  void Post(Tarsk::Events::EventPtr event);
  void Fire(SignalPtr signal);
  void ApplyCurrentPolicy(Settings::AppSettingsHolderBase& holder);
  void ApplyServiceSettings();
  void ReportRegistryFailure(const char* where, const winapi::last_error& error);
  template <class Record>
  bool GetTyped(Record& record);
  template <class Record>
  bool SetTyped(const Record& record);
  // A read of the task store; its errors are logged as `where` and give false.
  template <class Read>
  bool ReadTaskPart(const char* where, Read&& read);
  // SetTaskInfo, SetTaskSchedule and SetTaskRunAsInfo around their store write.
  template <class Write>
  bool ChangeTask(const platform::Uuid& id, std::int32_t operation, std::int32_t signalKind, const char* where,
                  Write&& write);

  SettingsDirector& director_;
  std::unique_ptr<Stg::AppSettingsStorage> appSettingsStorage_;
  std::unique_ptr<Stg::TaskStorage> taskStorage_;
  std::unique_ptr<Stg::TemplateStorage> templateStorage_;
  std::unique_ptr<Stg::PolicyStorage> policyStorage_;
  // The connections Init keeps open; after the stores, so they go first.
  std::mutex startConnectionsLock_;
  std::vector<Storages::StoreHold> startConnections_;
  HolderCache<Settings::AppSettingsHolderBase> appSettingsCache_;
  HolderCache<Settings::PolicyHolderBase> policyCache_;
  bool configurationDamaged_ = false;
  std::mutex importLock_;
};

}  // namespace Tarsk::BL
