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
#include "tarsk/events/event.h"
#include "tarsk/reporting/audit_report_controller.h"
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
};

}  // namespace Tarsk::BL
