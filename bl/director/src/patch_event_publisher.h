// Turns one applied-patches record of "patchinfo.dat" (a module update whose
// patching completed while the service was stopped) into the events of its
// update run: one success event per applied (8242) or recalled (8244) patch,
// one failure event for a list that failed (8231, 8245), the reboot event
// (8241) when the record asks for one. Each event goes to the run's task
// report, the audit report and the event manager; the run's statistics get
// the error count and the reboot flag. Errors are not caught: the caller
// decides what happens to the record.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "storages/patchinfostorage.h"
#include "tarsk/bl/named_event.h"
#include "tarsk/events/event.h"
#include "tarsk/reporting/audit_report_controller.h"
#include "tarsk/reporting/report_manager.h"
#include "tarsk/reporting/task_report_controller.h"

namespace Tarsk::BL {

class PatchEventPublisher {
 public:
  PatchEventPublisher(PatchingInfo record, Rpt::TaskReportControllerPtr taskReport,
                      Rpt::AuditReportControllerPtr audit, std::function<void(Events::EventPtr)> post);

  // True when the record is done with. `keep` is set when the record was
  // changed (its recalled list emptied) and must be stored again.
  bool PublishAllPatchEvents(bool& keep);
  const PatchingInfo& Record() const { return record_; }
  // True once a failure event was published: the run's patching failed.
  bool Failed() const { return failed_; }

  // The names of a ";"-separated list; empty pieces give nothing.
  static std::vector<std::wstring> SplitList(const std::wstring& list);

 private:
  void PublishApplyPatchesEvents();
  void PublishRecallPatchesEvents();
  void PublishRebootEvent();
  void PublishTaskEvent(Events::EventPtr event);
  void StatisticsSetRebootFlag();
  void StatisticsSetError();

  PatchingInfo record_;
  Rpt::TaskReportControllerPtr taskReport_;
  Rpt::AuditReportControllerPtr audit_;
  std::function<void(Events::EventPtr)> post_;
  bool failed_ = false;
};

// The named event the patch installer waits on until the service has
// published every applied-patches record (after the instance's prefix).
inline constexpr char kPatchingDoneEvent[] = "ProcessAppliedPatchesInfoDone";

// What a pass over the applied-patches records needs of the service.
struct AppliedPatchesHost {
  Rpt::ReportManagerPtr reports;
  std::function<void(Events::EventPtr)> post;
  // Sets the last final state of the task with that persistent identifier
  // to Failed; false when the task manager refuses.
  std::function<bool(const platform::Uuid& persistentTaskId)> setFailed;
  std::string doneEvent = "/" + InstanceEventPrefix() + kPatchingDoneEvent;
};

// Publishes the events of each record: a record done with is removed from
// `store` (its task's last final state set to Failed first when its patching
// failed), a changed one stored again, one whose publication raises is
// logged and removed. When no record is left, sets the done event. Returns
// the number of records left.
std::size_t PublishAppliedPatchRecords(Storages::PatchInfoStorage& store, std::vector<PatchingInfo>& records,
                                       const AppliedPatchesHost& host);

}  // namespace Tarsk::BL
