// The worker's side of one task object of a scan plug-in: it owns the
// mission record the plug-in works from, relays the worker's operations to
// the plug-in task, and serves the three callbacks the plug-in calls on its
// own threads (events, quarantine and backup requests, restore contexts).
// The on-demand scan task is this host behind the worker's task interface;
// the quarantine scan, integrity check and traffic monitors are built the
// same way.
//
//   ComponentTaskHost host(runtimeId, std::move(record), {"wp\\ondemandtask", "ODS"}, stores);
//   host.SetObserver(&observer);
//   host.Start(*LoadScanPlugin("norvademand.so", "wp\\ondemandtask"), EngineScanner::Create(...), restoreContext);
//   ...
//   host.GetStatistic(statistic);
//   host.Stop();
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "component/library.h"
#include "component/records.h"
#include "component/ref_ptr.h"
#include "component/task.h"
#include "platform/types.h"
#include "tarsk/qb/storage.h"
#include "wp/componentadapters.h"

namespace Tarsk::WP {

// Where the host's requests are carried out, and the account they are
// recorded under.
struct StoreAccess {
  QB::Storage* quarantine = nullptr;
  QB::Storage* backup = nullptr;
  std::wstring user;
};

// The source lines a task gives its host's errors; 0 leaves the host's own.
struct HostLines {
  std::uint32_t obtain = 0;  // "error obtaining <tool> task interface"
  std::uint32_t start = 0;
  std::uint32_t stop = 0;
  std::uint32_t suspend = 0;
  std::uint32_t resume = 0;
  std::uint32_t statistics = 0;
};

// How the host names itself in its errors: the source file, the tool in the
// texts ("error starting ODS"), the lines, and the tool of the start text
// alone when that one differs (null: `tool`).
struct HostNames {
  const char* source;
  const char* tool;
  HostLines lines{};
  const char* startTool = nullptr;
};

// A task that answers some of its plug-in's callbacks itself (the quarantine
// scan brings its stored rows up to date and serves its own backup requests).
// The hooks run on the plug-in's threads.
class ComponentCallbackHooks {
 public:
  virtual ~ComponentCallbackHooks() = default;
  // Runs before an event is relayed; an answer ends the callback with it and
  // the event is not relayed.
  virtual std::optional<std::uint32_t> BeforeEvent(const CLEVENTS::CTaskMessage& message) = 0;
  // An answer means the hook carried the request out itself.
  virtual std::optional<std::uint32_t> HandleRequest(EVSEND::CRequest& request) = 0;
};

// The store's status of a detection: 104 infected, 105 and 106 suspicious.
std::int32_t StoredStatusOf(const cDetectObjectInfo& detection);

// The plug-in task every host holds until Start: each operation answers 3.
ADTASK::IScanTask* NullScanTask();

// The file of a scan plug-in: in $NORVA_COMPONENT_DIR when set, else beside
// the running program.
std::string ScanPluginFile(const std::string& name);
// Loads the scan plug-in `name` (its ScanPluginFile); the loader's "error
// loading module" or "error resolving import function" is raised as a
// ScanToolError 1 of `source`.
std::shared_ptr<component::framework::ComponentLibrary> LoadScanPlugin(const std::string& name, const char* source);

class ComponentTaskHost final : public EVSEND::IEventSender,
                                public EVSEND::IRequestSender,
                                public EVSEND::IRestoreContextSender {
 public:
  ComponentTaskHost(const platform::Uuid& runtimeTaskId, std::unique_ptr<CLTASK::CProtectionTask> parameters,
                    HostNames names, StoreAccess stores);
  // Stops a started plug-in task (waiting for it) and releases it.
  ~ComponentTaskHost() override;
  ComponentTaskHost(const ComponentTaskHost&) = delete;
  ComponentTaskHost& operator=(const ComponentTaskHost&) = delete;

  // Callbacks before an observer is set are dropped.
  void SetObserver(ComponentTaskObserver* observer) { observer_ = observer; }
  // Set before Start; the hooks must outlive the host's plug-in task.
  void SetHooks(ComponentCallbackHooks* hooks) { hooks_ = hooks; }
  CLTASK::CProtectionTask& parameters() { return *parameters_; }
  const platform::Uuid& runtime_id() const { return runtimeId_; }

  // Obtains a task object from `library` and starts it on `scanner` (the
  // host keeps it) with the restore context, none when empty.
  // Raises ScanToolError "error obtaining <tool> task interface" or "error
  // starting <tool>" with the plug-in's result as the code.
  void Start(const component::framework::ComponentLibrary& library, component::framework::RefPtr<IEngineScanner> scanner,
             const std::vector<std::uint8_t>& restoreContext);
  // Each raises ScanToolError with the plug-in's result; before Start the
  // result is 3. A standard exception thrown by the plug-in counts as 1.
  void Stop();
  void Suspend();
  void Resume();
  // Hands the (rebuilt) parameter record to the plug-in again; `line` is the
  // line of its error (0: the host's own).
  void Restart(std::uint32_t line = 0);
  void GetStatistic(CLTASK::CProcessingStatistic& statistic);
  // The plug-in task's state (ADTASK::TaskState); 0 before Start, or when
  // the plug-in throws.
  std::int32_t GetState() const;
  // How many task objects Start has obtained from the plug-in, each a run
  // of its own whose statistics start from nothing (a start that failed
  // after obtaining one counts too: its object replaced the previous one).
  std::uint64_t runs() const { return runs_; }

  // The plug-in's callbacks: 0, or 1 when a request failed or an exception
  // was caught (an event that could not be relayed included).
  std::int32_t AddRef() override { return 1; }
  std::int32_t Release() override { return 1; }
  std::uint32_t SendEvent(const CLEVENTS::CTaskMessage& message) override;
  std::uint32_t SendRequest(EVSEND::CRequest& request) override;
  std::uint32_t SendRestoreContext(const void* data, std::uint32_t length) override;

 private:
  // `line` is the task's line, 0 for `own`.
  [[noreturn]] void Raise(std::int32_t result, const std::string& what, std::uint32_t line,
                          std::uint32_t own) const;
  template <class Call>
  std::int32_t CallTask(Call call) const;

  platform::Uuid runtimeId_;
  std::unique_ptr<CLTASK::CProtectionTask> parameters_;
  HostNames names_;
  StoreAccess stores_;
  ADTASK::CTaskMission mission_;
  component::framework::RefPtr<IEngineScanner> scanner_;  // the mission's; outlives the task
  component::framework::RefPtr<ADTASK::IScanTask> task_;  // the null task until Start
  std::atomic<std::uint64_t> runs_{0};
  // Started from a restore point: the run's worker before may have made
  // copies whose rows did not leave it.
  std::atomic<bool> resumed_{false};
  std::atomic<ComponentTaskObserver*> observer_{nullptr};
  ComponentCallbackHooks* hooks_ = nullptr;
};

}  // namespace Tarsk::WP
