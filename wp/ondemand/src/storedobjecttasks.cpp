/*
 * Runs the quarantine scan and the integrity check on the same plug-in and host as the on-demand
 * scan, differing in the parameters they build and the statistics they report. The quarantine scan
 * also hooks into the host: events pass BeforeEvent, which writes the verdict to the object's row,
 * and requests pass HandleRequest, which makes backup copies. Removals from the store come back
 * through the object system's observer calls. In both tasks GetStatistics refreshes the progress
 * figures under the lock, and the progress getters only return what it last stored.
 */
#include "wp/storedobjecttasks.h"

#include "component/detect_info.h"
#include "norvademand/ods_statistic.h"
#include "platform/text.h"
#include "tarsk/events/object_events.h"
#include "tarsk/events/task_events.h"
#include "tarsk/qb/error.h"
#include "tarsk/settings/task_settings.h"
#include "wp/componentadapters.h"
#include "wp/componentevents.h"
#include "wp/errors.h"
#include "wp/logger.h"
#include "wp/scanparamstranslator.h"
#include "wp/settingshelpers.h"

namespace Tarsk::WP {

namespace {

constexpr const char kQuarantineSource[] = "wp\\scanquarantinetask";
constexpr const char kIntegritySource[] = "wp\\appintegritytask";

// What the plug-in reports of an object's verdict (the component's message codes).
constexpr std::uint32_t kClean = 103;
constexpr std::uint32_t kCured = 110;
// A processing code of the objects the object system removed.
constexpr std::int32_t kDeletedFromStore = 33;

}  // namespace

// ---- Quarantine scan ---------------------------------------------------------------

ScanQuarantineTask::ScanQuarantineTask(const TaskStartArgs& args, const OnDemandTaskServices& services)
    : services_(services),
      runtimeId_(args.runtimeTaskId),
      host_(args.runtimeTaskId, std::make_unique<CLODSTASK::CODSProtectionTask>(),
            HostNames{kQuarantineSource, "ODS", {}, "ODS task"},
            StoreAccess{services.quarantine, services.backup, services.user}) {
  Settings::ScanQuarantineSettings settings;
  ReadTaskSettings(settings, *args.settings);
  QB::Storage* quarantine = services_.quarantine;
  // The builder receives a function that opens the quarantine as an object system, either whole or
  // limited to the listed ids. The task passes itself as observer, so it has to outlive that
  // object system.
  BuildQuarantineScanParameters(settings, static_cast<CLODSTASK::CODSProtectionTask&>(host_.parameters()),
                                [this, quarantine](bool all, const std::vector<std::int64_t>& ids) {
                                  // A missing store is an error only once the object system is
                                  // asked for.
                                  if (!quarantine)
                                    throw QB::Error(QB::codes::kGeneric, "no quarantine", kQuarantineSource, __LINE__);
                                  return all ? QB::CreateObjectSystemOfAll(*quarantine, this)
                                             : QB::CreateObjectSystem(*quarantine, ids, this);
                                });
  // Set at construction, so the hooks are in place before Start lets the plug-in send its first
  // event.
  host_.SetHooks(this);
}

void ScanQuarantineTask::SetObserver(Observer* observer) { Observe(observer, host_, EventQoS{1, EventQoS::kBlock}); }

// The empty restore context makes each start begin from nothing.
void ScanQuarantineTask::Start() { StartOnDemandPlugin(host_, *services_.engines, this, {}, kQuarantineSource); }

std::shared_ptr<const TaskStatistics> ScanQuarantineTask::GetStatistics() {
  CODSStatistic statistic;
  // Queried outside the lock, so readers of the progress figures do not wait for the plug-in; a
  // query that raises leaves them as they were.
  host_.GetStatistic(statistic);
  {
    std::lock_guard guard(lock_);
    completePercent_ = statistic.complete_percent;
    estimatedFinishTime_ = statistic.estimated_finish_time;
  }
  return std::make_shared<CounterStatistics>(OnDemandStatistics(WordsOf(statistic)), 1, 1);
}

std::uint32_t ScanQuarantineTask::GetCompletePercent() {
  std::lock_guard guard(lock_);
  return completePercent_;
}

std::int64_t ScanQuarantineTask::GetEstimatedFinishTime() {
  std::lock_guard guard(lock_);
  return estimatedFinishTime_;
}

// Raises rather than giving back an empty context, so the caller can tell "not supported" from
// "nothing saved yet".
void ScanQuarantineTask::GetRestoreContext(std::vector<std::uint8_t>&) {
  throw WorkingProcessError(WorkingProcessErrorCode::kNotSupported, kQuarantineSource, __LINE__,
                            "the quarantine scan keeps no restore context");
}

// For example, kind 104 on a row of status 100, with level 402 and object status 106 in the
// detection, stores the type, the name and level 402 and ends with status 106. The same event
// without a detection stores type 301, no name and level 404, and ends with status 104.
bool UpdateQuarantineRow(qb::object& row, std::uint32_t kind, const cDetectObjectInfo* detection) {
  const bool detected = kind == 104 || kind == 105 || kind == 106;
  if (kind != kClean && kind != kCured && !detected) return false;
  // The status set below is never 100, so the details are filled in at most once: a later
  // detection changes the status but keeps the type, name and level of the first.
  if (detected && row.status == 100) {
    row.virtype = detection ? static_cast<std::int32_t>(component::records::MapDetectType(detection->detect_type)) : 301;
    row.virname = detection ? detection->detection_name.str() : std::wstring();
    const auto level = detection ? static_cast<std::int32_t>(detection->detect_value3) : 0;
    // 403 stays 403, while 0 or 500 becomes 404.
    row.level = level >= 401 && level <= 404 ? level : 404;
  }
  std::int32_t status = static_cast<std::int32_t>(kind);
  // Kinds 103 and 110 skip this, so their status is the kind even when a detection comes with
  // them.
  if (detected && detection) {
    // The plug-in's own word on the object, when it names a status that a
    // detected row can take (103 is the event's kind's to give).
    switch (detection->object_status) {
      case 104:
      case 105:
      case 106:
      case 110:
        status = static_cast<std::int32_t>(detection->object_status);
        break;
      default:
        break;
    }
  }
  row.status = status;
  return true;
}

// An empty result lets the host relay the event. The value 1 means that the row could not be
// updated, in which case the observer has been sent an internal error event. No standard exception
// from the update leaves this call, which runs inside the plug-in's callback.
std::optional<std::uint32_t> ScanQuarantineTask::BeforeEvent(const CLEVENTS::CTaskMessage& message) {
  const CLSCAN::CObjectContext* context = message.object;
  auto* stream = context ? dynamic_cast<AVSTRM::IAVStream*>(context->external_object) : nullptr;
  const qb::object* stored = nullptr;
  // Events about no object, or about one that has no quarantine row, are relayed with nothing
  // written.
  if (!stream || stream->GetObjectRow(&stored) != 0 || !stored) return std::nullopt;
  try {
    // Works on a copy because the stream lends its row as const; the change takes effect through
    // ModifyObject.
    qb::object row = *stored;
    if (!UpdateQuarantineRow(row, message.code, message.detection)) return std::nullopt;
    if (!services_.quarantine) throw QB::Error(QB::codes::kGeneric, "no quarantine", kQuarantineSource, __LINE__);
    QB::ModifyObject(*services_.quarantine, row);
  } catch (const QB::Error& e) {
    // A store error is reported with its own details; other exceptions, handled below, are logged
    // and reported by a general code.
    if (observer()) observer()->OnTaskEvent(std::make_shared<Events::TaskInternalErrorEvent>(runtimeId_, e));
    return 1;
  } catch (const std::exception& e) {
    NORVA_LOG(GetLogger_wp(), 200, "ScanQuarantineTask::SendEvent", Quenta::ErrorText(e));
    if (observer())
      observer()->OnTaskEvent(
          std::make_shared<Events::TaskInternalErrorEvent>(runtimeId_, 8, 300u, std::string(), std::string()));
    return 1;
  }
  return std::nullopt;  // relayed by the host
}

// The return value is the answer to the request, while request.result tells the plug-in how the
// backup went. With a successful copy that got row id 7, the result is 1103, the answer 0, and the
// event carries status 0 and id 7.
std::optional<std::uint32_t> ScanQuarantineTask::HandleRequest(EVSEND::CRequest& request) {
  if (request.code != 1006) return 0;  // the objects are in the quarantine already
  // Set ahead of all the checks, so each way out other than a successful copy leaves this result.
  request.result = 1101;
  const CLSCAN::CObjectContext* context = request.object;
  auto* stream = context ? dynamic_cast<AVSTRM::IAVStream*>(context->external_object) : nullptr;
  const qb::object* stored = nullptr;
  if (!stream || stream->GetObjectRow(&stored) != 0 || !stored) return 0;
  // Described before the copy is tried, so that success and failure are reported from the same
  // description.
  const ComponentStoreRequest described = StoreRequestFromComponent(request);
  std::uint32_t answer = 0;
  std::int32_t status = 0;
  qb::object copy;
  try {
    if (!services_.quarantine || !services_.backup)
      throw QB::Error(QB::codes::kGeneric, "no store", kQuarantineSource, __LINE__);
    if (QB::CopyToOtherStorage(*services_.quarantine, *services_.backup, stored->rowid, copy)) {
      request.result = 1103;
    } else {
      // A copy that returns false is reported as failed but still answered with 0; only an
      // exception changes the answer to 1.
      status = -1;
    }
  } catch (const QB::Error& e) {
    status = StoreFailureStatus(e.Code());
    answer = 1;
  } catch (const std::exception& e) {
    NORVA_LOG(GetLogger_wp(), 200, "ScanQuarantineTask::SendRequest", Quenta::ErrorText(e));
    status = -1;
    answer = 1;
  }
  // The row id is passed on only with status 0, as `copy` holds no usable id after a failure. The
  // converter may give no event, and then nothing is sent.
  if (Events::EventPtr event = ComponentQbEventConverter(runtimeId_, described, status, status == 0 ? copy.rowid : 0))
    if (observer()) observer()->OnTaskEvent(event);
  return answer;
}

// Called by the object system, so exceptions are logged here and not passed back into it.
void ScanQuarantineTask::AVStreamDeleted(std::int32_t, const qb::object& row) {
  try {
    if (observer())
      observer()->OnTaskEvent(std::make_shared<Events::ObjectDeletedFromQuarantineEvent>(runtimeId_, kDeletedFromStore,
                                                                                         row.name, row.rowid));
    NORVA_LOG(GetLogger_wp(), 500, "ScanQuarantineTask::AVStreamDeleted",
              "Object deleted from Quarantine: name='" << platform::text::ToUtf8(row.name) << "'");
  } catch (const std::exception& e) {
    NORVA_LOG(GetLogger_wp(), 500, "ScanQuarantineTask::AVStreamDeleted", Quenta::ErrorText(e));
  }
}

// A failed deletion is only logged; the observer gets no event for it.
void ScanQuarantineTask::AVStreamDeleteError(std::int32_t, const qb::object&, std::uint32_t code) {
  NORVA_LOG(GetLogger_wp(), 500, "ScanQuarantineTask::AVStreamDeleteError",
            "the object could not be deleted from the quarantine, code " << code);
}

// ---- Application integrity check ---------------------------------------------------

AppIntegrityTask::AppIntegrityTask(const TaskStartArgs& args, const OnDemandTaskServices& services)
    : services_(services),
      host_(args.runtimeTaskId, std::make_unique<CLODSTASK::CODSProtectionTask>(), HostNames{kIntegritySource, "ODS"},
            StoreAccess{services.quarantine, services.backup, services.user}) {
  // This task installs no hooks, so unlike the quarantine scan it changes no rows and answers no
  // requests itself.
  Settings::CheckAppIntegritySettings settings;
  ReadTaskSettings(settings, *args.settings);
  BuildIntegrityCheckParameters(settings, static_cast<CLODSTASK::CODSProtectionTask&>(host_.parameters()));
}

void AppIntegrityTask::SetObserver(Observer* observer) { Observe(observer, host_, EventQoS{1, EventQoS::kBlock}); }

void AppIntegrityTask::Start() { StartOnDemandPlugin(host_, *services_.engines, this, {}, kIntegritySource); }

std::shared_ptr<const TaskStatistics> AppIntegrityTask::GetStatistics() {
  CODSStatistic statistic;
  host_.GetStatistic(statistic);
  {
    std::lock_guard guard(lock_);
    completePercent_ = statistic.complete_percent;
    estimatedFinishTime_ = statistic.estimated_finish_time;
  }
  // The plug-in fills the same statistic structure as for a scan; IntegrityStatistics picks the
  // integrity record's counters out of it, and the version 1.0 tells readers which record they
  // have.
  return std::make_shared<CounterStatistics>(IntegrityStatistics(WordsOf(statistic)), 1, 0);
}

std::uint32_t AppIntegrityTask::GetCompletePercent() {
  std::lock_guard guard(lock_);
  return completePercent_;
}

std::int64_t AppIntegrityTask::GetEstimatedFinishTime() {
  std::lock_guard guard(lock_);
  return estimatedFinishTime_;
}

void AppIntegrityTask::GetRestoreContext(std::vector<std::uint8_t>&) {
  throw WorkingProcessError(WorkingProcessErrorCode::kNotSupported, kIntegritySource, __LINE__,
                            "the integrity check keeps no restore context");
}

// Each creator holds its own copy of the services, and the engines and stores behind the pointers
// must stay alive for the tasks made from it.
void RegisterStoredObjectTasks(TaskFactory& factory, OnDemandTaskServices services) {
  factory.Register(8194, [services](const TaskStartArgs& args) -> std::unique_ptr<Task> {
    return std::make_unique<ScanQuarantineTask>(args, services);
  });
  factory.Register(8195, [services](const TaskStartArgs& args) -> std::unique_ptr<Task> {
    return std::make_unique<AppIntegrityTask>(args, services);
  });
}

}  // namespace Tarsk::WP
