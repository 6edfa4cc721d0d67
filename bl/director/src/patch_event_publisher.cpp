/*
 * Replays the outcome of patching runs as task events and then settles each record in the store.
 * PublishAppliedPatchRecords opens the report of the record's run, gives a PatchEventPublisher its
 * own copy of the record and acts on the answer: remove the record, store the changed copy, or
 * leave it for a later pass. The publisher chooses events by the record's stage and error code,
 * and every event passes through PublishTaskEvent, which completes it and delivers it. An
 * exception while handling one record does not stop the others.
 */
#include "patch_event_publisher.h"

#include <cerrno>
#include <stdexcept>

#include "platform/text.h"
#include "quenta/serialization/stldtree.h"
#include "tarsk/bl/named_event.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/events/update_events.h"
#include "tarsk/statistics/task_statistics.h"

namespace Tarsk::BL {

namespace ev = Tarsk::Events;
namespace tree = Quenta::Serialization::StlDTree;

namespace {

constexpr std::int32_t kModuleUpdate = 16386;
constexpr std::int32_t kTaskStateFailed = 11;

#define PUBLISHER_LOG(method, ...) NORVA_LOG(GetServiceLogger(), 500, "PatchEventPublisher::" method, __VA_ARGS__)

}  // namespace

PatchEventPublisher::PatchEventPublisher(PatchingInfo record, Rpt::TaskReportControllerPtr taskReport,
                                         Rpt::AuditReportControllerPtr audit,
                                         std::function<void(Events::EventPtr)> post)
    : record_(std::move(record)), taskReport_(std::move(taskReport)), audit_(std::move(audit)), post_(std::move(post)) {}

// Example: "a;;b" gives "a" from position 0, nothing from the empty piece at 2, and "b" from 3.
// The min turns the npos of the last piece into the list's size, and begin then moves past the end
// and stops the loop.
std::vector<std::wstring> PatchEventPublisher::SplitList(const std::wstring& list) {
  std::vector<std::wstring> names;
  std::size_t begin = 0;
  while (begin < list.size()) {
    const std::size_t end = std::min(list.find(L';', begin), list.size());
    if (end > begin) names.push_back(list.substr(begin, end - begin));
    begin = end + 1;
  }
  return names;
}

// Stages 0, 1 and 3 publish nothing and leave the record alone. Stage 2 reports the recalled
// patches, stage 4 the applied ones. Any other stage has no patch events of its own, but still
// gets the reboot event if asked for and counts as done, so the caller removes it.
bool PatchEventPublisher::PublishAllPatchEvents(bool& keep) {
  keep = false;
  switch (record_.stage) {
    case 0:
    case 1:
    case 3:
      PUBLISHER_LOG("PublishAllPatchEvents", "not completed stage. exit");
      return false;
    case 2:
      PUBLISHER_LOG("PublishAllPatchEvents", "recall events");
      PublishRecallPatchesEvents();
      // Patches are still to be applied for this run. The recalled list is emptied so that the
      // later stage 4 pass does not report the recall a second time, and the reboot event waits
      // for that pass.
      if (!record_.patch.empty()) {
        record_.antipatch.clear();
        keep = true;
        PUBLISHER_LOG("PublishAllPatchEvents", "do not publish Reboot event until patches will be applied");
        return false;
      }
      break;
    case 4:
      PUBLISHER_LOG("PublishAllPatchEvents", "apply events");
      // A list still present at this point was not reported at stage 2. The single error code
      // covers both lists, so when it is not zero each list gets its own failure event.
      if (!record_.antipatch.empty()) PublishRecallPatchesEvents();
      PublishApplyPatchesEvents();
      break;
    default:
      break;
  }
  if (record_.reboot) PublishRebootEvent();
  PUBLISHER_LOG("PublishAllUpdateEvents", "events published.");
  return true;
}

void PatchEventPublisher::PublishApplyPatchesEvents() {
  // A failure is reported once for the whole unsplit list, with both error codes; no success event
  // is published for single names.
  if (record_.err_code != 0) {
    PUBLISHER_LOG("PublishApplyPatchesEvents", "fail events");
    PublishTaskEvent(std::make_shared<ev::PatchesFailEvent<8231, ev::PatchesNotAppliedEventData>>(
        record_.rtid, record_.err_code, record_.ierr_code, record_.patch));
    StatisticsSetError();
    taskReport_->SetState(kTaskStateFailed);
    failed_ = true;
    return;
  }
  PUBLISHER_LOG("PublishApplyPatchesEvents", "successful events");
  for (const std::wstring& name : SplitList(record_.patch)) {
    PUBLISHER_LOG("PublishApplyPatchesEvents", "applied " << platform::text::ToUtf8(name));
    PublishTaskEvent(std::make_shared<ev::PatchSuccessEvent<8242>>(record_.rtid, name));
  }
}

void PatchEventPublisher::PublishRecallPatchesEvents() {
  // Works like the apply case, on the recalled list. An empty list without an error publishes
  // nothing.
  if (record_.err_code != 0) {
    PUBLISHER_LOG("PublishRecallPatchesEvents", "fail events");
    PublishTaskEvent(std::make_shared<ev::PatchesFailEvent<8245, ev::PatchesNotRecalledEventData>>(
        record_.rtid, record_.err_code, record_.ierr_code, record_.antipatch));
    StatisticsSetError();
    taskReport_->SetState(kTaskStateFailed);
    failed_ = true;
    return;
  }
  PUBLISHER_LOG("PublishRecallPatchesEvents", "successful events");
  for (const std::wstring& name : SplitList(record_.antipatch)) {
    PUBLISHER_LOG("PublishRecallPatchesEvents", "recalled " << platform::text::ToUtf8(name));
    PublishTaskEvent(std::make_shared<ev::PatchSuccessEvent<8244>>(record_.rtid, name));
  }
}

void PatchEventPublisher::PublishRebootEvent() {
  PUBLISHER_LOG("PublishRebootEvent", "enter");
  PublishTaskEvent(std::make_shared<ev::OSRebootRequiredToCompleteUpdateEvent>(record_.rtid));
  StatisticsSetRebootFlag();
}

void PatchEventPublisher::PublishTaskEvent(Events::EventPtr event) {
  PUBLISHER_LOG("PublishTaskEvent", "enter");
  // The reference form of dynamic_cast throws std::bad_cast for an event that is no task event, so
  // such an event is not delivered anywhere.
  auto& task = dynamic_cast<ev::TaskEvent&>(*event);
  task.taskType = kModuleUpdate;
  // The event carries the record's time, not the time of publishing: with ftime 0 and stime 500 it
  // is stamped 500.
  event->SetTime(record_.ftime != 0 ? record_.ftime : record_.stime);
  task.taskName = taskReport_->GetName();
  taskReport_->AddEvent(*event);
  taskReport_->FlushEvents(true);
  if (audit_) audit_->AddEvent(*event);
  // Has to come last, because the move empties the pointer that both reports above still read
  // through.
  if (post_) post_(std::move(event));
  PUBLISHER_LOG("PublishTaskEvent", "exit");
}

namespace {

// Reads the run's statistics as the module update record, changes them and
// stores them back (version 1.1).
template <typename Change>
void ChangeStatistics(Rpt::TaskReportController& report, Change&& change) {
  // The stored statistics are read anew for every change, so several changes in one run add up
  // instead of overwriting each other.
  Statistics::ModuleUpdateStatistics statistics;
  const std::vector<unsigned char> data = report.GetStatisticsData();
  Statistics::ReadStatistics(statistics, *tree::CreateContainer(std::vector<std::uint8_t>(data.begin(), data.end())));
  change(statistics);
  const auto container = tree::CreateContainer();
  Statistics::WriteStatistics(statistics, *container);
  report.UpdateStatistics(*container);
}

}  // namespace

void PatchEventPublisher::StatisticsSetRebootFlag() {
  PUBLISHER_LOG("StatisticsSetRebootFlag", "enter");
  // Despite its name, this field carries the reboot flag.
  ChangeStatistics(*taskReport_, [](Statistics::ModuleUpdateStatistics& s) { s.UnusedFlag = true; });
}

void PatchEventPublisher::StatisticsSetError() {
  PUBLISHER_LOG("StatisticsSetError", "enter");
  // Despite its name, this field carries the error count. A stage 4 record that fails with both
  // lists present raises it by two.
  ChangeStatistics(*taskReport_, [](Statistics::ModuleUpdateStatistics& s) { ++s.UnusedCount; });
}

namespace {

#define APPLIED_PATCHES_LOG(level, ...) \
  NORVA_LOG(GetServiceLogger(), level, "Director::ProcessAppliedPatchesInfo", __VA_ARGS__)

// The task of the run whose patching failed ends as Failed.
void FailPatchedTask(const Rpt::TaskReportController& report, const std::string& runId,
                     const AppliedPatchesHost& host) {
  const std::wstring text = report.GetPersistentTaskId();
  platform::Uuid task;
  // The tests run from left to right, so the callback is reached only with a valid identifier and
  // only if one was supplied.
  if (!platform::text::UuidFromString(text, task) || !host.setFailed || !host.setFailed(task)) {
    APPLIED_PATCHES_LOG(200, "can't set Failed state for task "
                                 << (text.empty() ? runId : platform::text::ToUtf8(text)));
  }
}

void SetPatchingDone(const std::string& name) {
  NamedEvent done(name);
  if (done.IsOpen() && done.Set()) {
    APPLIED_PATCHES_LOG(400, "'ProcessAppliedPatchesInfoDone' event set");
    return;
  }
  // errno is read before anything is logged, since logging may change it. It applies only when the
  // event was open and setting it failed; otherwise the event's own open error is used.
  const int error = done.IsOpen() ? errno : done.error();
  APPLIED_PATCHES_LOG(400, "'ProcessAppliedPatchesInfoDone' event isn't available, win32err="
                               << error << (done.problem().empty() ? "" : " (" + done.problem() + ")"));
}

}  // namespace

std::size_t PublishAppliedPatchRecords(Storages::PatchInfoStorage& store, std::vector<PatchingInfo>& records,
                                       const AppliedPatchesHost& host) {
  // Starts at the full number and drops by one for each record disposed of. Of three records, one
  // published, one that raised and one at stage 1, one is left, so the done event is not set.
  std::size_t count = records.size();
  for (PatchingInfo& record : records) {
    const std::string id = platform::text::UuidToString(record.rtid);
    try {
      // Raised inside the try, so without a report manager each record is logged and dropped by
      // the handler below.
      if (!host.reports) throw std::runtime_error("no reports folder");
      const Rpt::TaskReportControllerPtr report = host.reports->OpenTaskReportController(record.rtid);
      PatchEventPublisher publisher(record, report, host.reports->GetAuditReportController(), host.post);
      bool keep = false;
      if (publisher.PublishAllPatchEvents(keep)) {
        if (publisher.Failed()) FailPatchedTask(*report, id, host);
        store.RemovePatchingInfo(record);
        // Lowered only after the removal, so that when the removal throws, the handler below
        // counts the record once and not twice.
        --count;
        APPLIED_PATCHES_LOG(400, "record removed for task " << id);
      } else if (keep) {
        APPLIED_PATCHES_LOG(400, "updating record for task " << id);
        // The changed record still counts as left, which holds back the done event until its
        // patches have been reported.
        store.UpdatePatchingInfo(publisher.Record());
      }
    } catch (const std::exception& e) {
      APPLIED_PATCHES_LOG(200, "task id = " << id << " error occurred: " << e.what());
      // A record that cannot be published is dropped rather than retried forever.
      try {
        // A second failure is swallowed and the record is counted as gone all the same, so it
        // cannot hold back the done event.
        store.RemovePatchingInfo(record);
      } catch (const std::exception&) {
      }
      --count;
    }
  }
  if (count < 1) {
    SetPatchingDone(host.doneEvent);
  } else {
    APPLIED_PATCHES_LOG(400, "patching is not complete (" << count << ")");
  }
  return count;
}

}  // namespace Tarsk::BL
