// The task manager's visitors: questions and orders that only some task
// classes understand. A visitor made on the stack is handed to a task's
// Accept (through its controller, under the task lock); it acts only when
// the task is of a class it handles, and the caller reads its result after.
#pragma once

#include <cstdint>
#include <optional>
#include <set>

#include "tarsk/bl/oas_task.h"
#include "tarsk/bl/sc_task.h"
#include "tarsk/bl/scan_tasks.h"
#include "tarsk/bl/task.h"
#include "tarsk/bl/traffic_monitor_task.h"

namespace Tarsk::BL {

class TaskManagerDirector;

namespace detail {

// Whether an on-demand scan is a full scan.
class FullScanTaskDetector : public TaskVisitor<OdsTask> {
 public:
  void Visit(OdsTask& task) override { detected = task.IsFullScanTask(); }
  bool detected = false;
};

// Whether an on-demand scan is a critical-areas scan (a full scan is one).
class ScanCriticalAreasTaskDetector : public TaskVisitor<OdsTask> {
 public:
  void Visit(OdsTask& task) override { detected = task.IsScanCriticalAreasTask(); }
  bool detected = false;
};

// The protection level a real-time task reports: its settings' predefined
// level (1 to 3), 4 for custom settings or a task of another class.
class RtpTaskProtectionLevelRetriever : public TaskVisitor<OasTask>,
                                        public TaskVisitor<SCTask>,
                                        public TaskVisitor<WebTrafficMonitorTask>,
                                        public TaskVisitor<MailTrafficMonitorTask> {
 public:
  void Visit(OasTask& task) override { level = task.GetProtectionLevel(); }
  void Visit(SCTask& task) override { level = task.GetProtectionLevel(); }
  void Visit(WebTrafficMonitorTask& task) override { level = task.GetSecurityLevel(); }
  void Visit(MailTrafficMonitorTask& task) override { level = task.GetSecurityLevel(); }
  std::int32_t level = 4;
};

// The context assigners: each builds its task's context from the
// application settings (trusted zone; for the on-demand scan also HSM) and
// hands it to the task. Made with reloadNow, a Running (3) or Suspended (7)
// task also sends the new context to its worker instances, and
// contextReloaded tells that it did. A settings read that fails is logged
// and leaves the task's context as it was; a failure of the reload in the
// workers passes to the caller.
class ContextAssigner {
 public:
  ContextAssigner(TaskManagerDirector& director, bool reloadNow) : director(director), reloadNow(reloadNow) {}
  TaskManagerDirector& director;
  const bool reloadNow;
  bool contextReloaded = false;

 protected:
  // The trusted-zone (and HSM) settings; false, logged as "<who>::Visit:
  // failed to load ...", when they cannot be read.
  bool ReadTrustedZone(const char* who, Settings::TrustedZoneSettings& trustedZone);
  bool ReadHsm(const char* who, Settings::HSMSettings& hsm);
  // Hands the context to the task (its SetContext) and reloads it in a
  // running or suspended task when asked to.
  template <class T, class Context>
  void Assign(T& task, const Context& context) {
    task.SetContext(context);
    if (!reloadNow) return;
    const TaskState state = task.GetState();
    if (state == kTaskStateRunning || state == kTaskStateSuspended) {
      task.ReloadContext();
      contextReloaded = true;
    }
  }
};

class OasTaskContextAssigner : public ContextAssigner, public TaskVisitor<OasTask> {
 public:
  using ContextAssigner::ContextAssigner;
  void Visit(OasTask& task) override;
};

class OdsTaskContextAssigner : public ContextAssigner, public TaskVisitor<OdsTask> {
 public:
  using ContextAssigner::ContextAssigner;
  void Visit(OdsTask& task) override;
};

class SCTaskContextAssigner : public ContextAssigner, public TaskVisitor<SCTask> {
 public:
  using ContextAssigner::ContextAssigner;
  void Visit(SCTask& task) override;
};

// The traffic monitors' environment: an empty rule list, once the trusted
// zone could be read. It never reloads a running monitor.
class TMTaskEnvSettingsAssigner : public TaskVisitor<WebTrafficMonitorTask>,
                                  public TaskVisitor<MailTrafficMonitorTask> {
 public:
  explicit TMTaskEnvSettingsAssigner(TaskManagerDirector& director) : director(director) {}
  void Visit(WebTrafficMonitorTask& task) override;
  void Visit(MailTrafficMonitorTask& task) override;
  TaskManagerDirector& director;
};

// Collects the worker processes of a task's instances that are in the wanted
// state (every instance when none is wanted) into a set shared across tasks.
class InstancesByStateCollector : public WPTaskInstanceVisitor {
 public:
  InstancesByStateCollector(std::optional<TaskState> wanted, std::set<std::int32_t>& pids)
      : wanted(wanted), pids(pids) {}
  void Visit(std::int32_t pid, TaskState state) override {
    if (!wanted || state == *wanted) pids.insert(pid);
  }
  const std::optional<TaskState> wanted;
  std::set<std::int32_t>& pids;
};

}  // namespace detail
}  // namespace Tarsk::BL
