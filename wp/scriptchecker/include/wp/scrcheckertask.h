// The worker's script-checking task (type 4098). It does not check by
// itself: it loads the script-monitoring component (norvascm.so), hands it
// the parameter record built from the task's settings and context (the
// script rule and the trusted zone's exclusions for scripts), an engine
// scanner and its event sender, and drives it through the task's
// operations. The component's messages become the task's events (script
// blocked, script allowed); its statistics become the task's script record.
//
//   RegisterScriptCheckerTask(factory, {&engines});
//
// The component registers with the script-check dispatcher (norvascd); a
// dispatcher that does not run (yet) is waited for. While the component is
// not registered (message 7) the task says it is recovering, until the
// component has registered (message 1); a loss heard while the task was
// suspended or reloading is told again when it runs again.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "component/records.h"
#include "tarsk/settings/task_packages.h"
#include "tarsk/settings/task_settings.h"
#include "wp/componenthosttask.h"
#include "wp/componenttaskhost.h"
#include "wp/enginemanager.h"
#include "wp/taskfactory.h"

namespace Tarsk::WP {

struct ScriptCheckerTaskServices {
  EngineManager* engines = nullptr;
};

class ScrCheckerTask final : public ComponentHostTask,
                             private EngineManager::IBaseReloadNotification,
                             private ComponentCallbackHooks {
 public:
  // Reads the settings and the context (a missing context is an empty one).
  // Raises SettingsError 1, 3 or 255 when they cannot be read, 2 for a value
  // the component has no counterpart of; the task is then not created.
  ScrCheckerTask(const TaskStartArgs& args, const ScriptCheckerTaskServices& services);
  ~ScrCheckerTask() override;

  // Loads the component and starts it on the worker's engine, and follows
  // the engine's reloads until Stop. Raises
  // ScanToolError "error obtaining SC task interface", "error starting SC"
  // with the component's result (20: the dispatcher's endpoint served by an
  // account not to be trusted), or the loader's errors.
  void Start() override;
  // ScanToolError "error stopping SC", "error suspending SC", "error
  // resuming SC" with the component's result; 3 before a start.
  void Stop() override;
  void Suspend() override;
  void Resume() override;
  // New settings or context: the component restarts on the rebuilt record.
  // Settings or a context that cannot be read or translated leave the
  // component as it was and are reported as a TaskInternalErrorEvent
  // (WorkingProcessError 11); a refusal of the component raises
  // ScanToolError "error reloading SC".
  void ReloadParams(const Quenta::Serialization::IContainer& settings) override;
  void ReloadContext(const Quenta::Serialization::IContainer& context) override;
  void SetObserver(Observer* observer) override;
  // The script record: version 1.0, keys 1 to 4. Raises ScanToolError
  // "error querying SC statistics" with the component's result.
  std::shared_ptr<const TaskStatistics> GetStatistics() override;
  // Raises WorkingProcessError 6.
  void GetRestoreContext(std::vector<std::uint8_t>& context) override;

 private:
  // New bases: the component restarts, which makes the dispatcher forget
  // the scripts it allowed under the old ones. A refusal is logged.
  void NotifyBasesReloaded() override;
  // Messages 7 and 1 of the component move the task between running and
  // recovering; nothing else is answered here.
  std::optional<std::uint32_t> BeforeEvent(const CLEVENTS::CTaskMessage& message) override;
  // Whether the component said it is not registered; told to the task's
  // controller under one lock, so that it hears the turns in their order.
  void TellInterrupted(bool interrupted);
  // After a resume or a reload: the task runs again, and a loss it could not
  // take while it did not run is told once more.
  void TellInterruptionAgain();
  std::optional<std::uint32_t> HandleRequest(EVSEND::CRequest&) override { return std::nullopt; }
  void Rebuild(const Settings::SCSettings& settings, const Settings::SCTaskEnvironmentSettings& context);
  void ReportReloadError(const char* what, std::uint32_t line, const Quenta::Error& cause);

  const platform::Uuid runtimeId_;
  ScriptCheckerTaskServices services_;
  Settings::SCSettings settings_;
  Settings::SCTaskEnvironmentSettings context_;
  ComponentTaskHost host_;
  std::mutex interruptedLock_;
  bool interrupted_ = false;
};

// Registers the creator of type 4098.
void RegisterScriptCheckerTask(TaskFactory& factory, ScriptCheckerTaskServices services);

}  // namespace Tarsk::WP
