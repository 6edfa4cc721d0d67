// The task manager's visitors: questions and orders that only some task
// classes understand. A visitor made on the stack is handed to a task's
// Accept (through its controller, under the task lock); it acts only when
// the task is of a class it handles, and the caller reads its result after.
#pragma once

#include "tarsk/bl/scan_tasks.h"
#include "tarsk/bl/task.h"

namespace Tarsk::BL {

class TaskManagerDirector;
// The real-time protection and script-checking tasks.
class OasTask;
class SCTask;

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

// The context assigners: each builds its task's context from the
// application settings (trusted zone; for the on-demand scan also HSM) and
// hands it to the task. Made with reloadNow, a Running (3) or Suspended (7)
// task also sends the new context to its worker instances, and
// contextReloaded tells that it did. A settings read that fails is logged
// and leaves the task's context as it was.
class ContextAssigner {
 public:
  ContextAssigner(TaskManagerDirector& director, bool reloadNow) : director(director), reloadNow(reloadNow) {}
  TaskManagerDirector& director;
  const bool reloadNow;
  bool contextReloaded = false;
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

}  // namespace detail
}  // namespace Tarsk::BL
