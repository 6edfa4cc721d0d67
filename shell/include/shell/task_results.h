// The outcome of a followed task: a result object visits the task's finishing
// event and says which line to print, whether the finish block follows and
// which result code the command ends with.
#pragma once

#include <cstdint>
#include <string>

#include "shell/service_client.h"
#include "tarsk/datastruct/task_info.h"
#include "tarsk/events/event.h"
#include "tarsk/events/task_events.h"
#include "tarsk/events/update_events.h"
#include "tarsk/statistics/task_statistics.h"

namespace shell {

class TaskResultObject : public Tarsk::Events::EventVisitorBase {
 public:
  std::int16_t code = 0;
  // The line goes to standard error in colour, the message of `code` after it
  // (or `message`, when the result has a message of its own).
  bool failed = false;
  std::uint32_t message = 0;
  bool print_statistics = false;
  // The line's template, with one "%ls" for the task name.
  std::wstring text;
};

// "%ls process completed". A completed on-demand scan takes its code from the
// task's statistics: -80 infected, -82 processing errors, -81 suspicious,
// -84 corrupted, -83 not processed objects (the first that is not 0), else 0.
// When the service refuses the caller the statistics at the end (the right
// was taken away while the scan ran: it is checked before the scan starts),
// the code comes from the statistics read while it ran, when they found
// anything; else what it found is not known: -99. Never -3, which says that
// the command did nothing.
class TaskCompletedResultObject : public TaskResultObject,
                                  public Tarsk::Events::EventVisitor<Tarsk::Events::TaskStateEvent>,
                                  public Tarsk::Events::EventVisitor<Tarsk::Events::NothingToUpdateEvent> {
 public:
  // `report_failed`: the service could not write the run's report, where a
  // finished scan's statistics are read; without them its result is unknown
  // (-99).
  // `seen`: the statistics last read while the scan ran, or null.
  TaskCompletedResultObject(const Tarsk::TaskInfo& info, ServiceClient& client, bool report_failed = false,
                            const ServiceClient::Bytes* seen = nullptr);
  void Visit(Tarsk::Events::TaskStateEvent& event) override;
  void Visit(Tarsk::Events::NothingToUpdateEvent& event) override;

 private:
  const Tarsk::TaskInfo& info_;
  ServiceClient& client_;
  bool report_failed_;
  const ServiceClient::Bytes* seen_;
};

// "%ls process cancelled", code 1.
class TaskStoppedResultObject : public TaskResultObject {
 public:
  TaskStoppedResultObject();
};

class TaskFailedResultObject : public TaskResultObject,
                               public Tarsk::Events::EventVisitor<Tarsk::Events::TaskStateEvent>,
                               public Tarsk::Events::EventVisitor<Tarsk::Events::UpdateErrorEvent>,
                               public Tarsk::Events::EventVisitor<Tarsk::Events::AVBasesRollbackErrorEvent>,
                               public Tarsk::Events::EventVisitor<Tarsk::Events::AVBasesCorruptedEvent> {
 public:
  void Visit(Tarsk::Events::TaskStateEvent& event) override;
  void Visit(Tarsk::Events::UpdateErrorEvent& event) override;
  void Visit(Tarsk::Events::AVBasesRollbackErrorEvent& event) override;
  void Visit(Tarsk::Events::AVBasesCorruptedEvent& event) override;
};

// The result code of a completed scan's statistics (see above).
std::int16_t ScanResultCode(const Tarsk::Statistics::ObjectCounters& counters);

}  // namespace shell
