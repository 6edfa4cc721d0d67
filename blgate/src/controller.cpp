/*
 * Answers the management console's calls by turning COM arguments into plain values, making one
 * call of the main service or its service control as the calling user, and packing the answer into
 * a VARIANT. Invoke picks the method from a table; the method checks its arguments first and then
 * runs a block through CONTROLLER_CALL, which supplies the caller's client and maps raised errors.
 * A nonzero service status becomes the result by way of Status, and packing is tried only after
 * status 0. The controller keeps nothing between calls but the gate, which it also hands to the
 * storage and report objects it creates.
 */
#include <exception>
#include <iomanip>

#include "caller_call.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "quenta/error.h"
#include "tarsk/blctrl/service_control.h"
#include "tarsk/blgate/interfaces.h"
#include "tarsk/blgate/objects.h"
#include "tarsk/blgate/qb_objects.h"
#include "tarsk/blgate/report_objects.h"
#include "tarsk/blgate/variant_pack.h"
#include "tarsk/datastruct/import_export.h"
#include "tarsk/datastruct/task_filter.h"
#include "tarsk/datastruct/task_info.h"
#include "tarsk/datastruct/variant_forms.h"
#include "tool/error.h"
#include "tool/system/component_logger.h"

namespace Tarsk::BLGate {

namespace com = platform::com;
namespace hresult = platform::hresult;
using Bytes = std::vector<std::uint8_t>;

namespace {

using detail::ParseId;
using detail::Status;

// The lenient form sends what does not parse as the nil id.
Uuid LenientId(const Bstr& text) {
  // ParseId's result decides, not the content of `id`, so a half-read text can never be sent as an
  // id.
  Uuid id;
  return ParseId(text, id) ? id : Uuid{};
}
Bstr IdText(const Uuid& id) { return platform::text::UuidToWString(id); }
// Null and empty text become the same here; a method that must refuse null tests the Bstr before
// it gets this far.
std::wstring Text(const Bstr& b) { return b.value_or(std::wstring()); }

// Packs bytes; a failed packing is no data.
HResult PackBytes(const Bytes& bytes, Variant* out) { return BytesToVariant(bytes, *out) ? hresult::kOk : kNoData; }

}  // namespace

// Runs the block with the control client of the calling console (`client`);
// the block sets `r_`. A failed call to the main service is logged and gives
// 0x8004001E.
#define CONTROLLER_CALL(method, ...)                                                         \
  return detail::CallAsCaller(gate_, "CController::" method, detail::CallErrors::kRpcLogged, \
                              [&](BLProxyForController& client) -> HResult {                 \
                                HResult r_ = hresult::kFail;                                 \
                                __VA_ARGS__                                                  \
                                return r_;                                                   \
                              })

// Both controller interfaces are answered by this one object, next to the two base interfaces of
// COM and automation.
bool CController::Supports(const Uuid& iid) const {
  return iid == com::kIidUnknown || iid == com::kIidDispatch || iid == IController::kIid || iid == IController2::kIid;
}

// The interface id is ignored: the methods of IController and IController2 share one table, so
// their numbers must not collide. A new method can be reached by consoles only after it has been
// entered here.
HResult CController::Invoke(const Uuid&, std::int32_t method, std::vector<com::Param>& args) {
  using C = CController;
  using I = IController;
  // Built once, at the first call, and shared by all controllers. It holds member pointers and no
  // object; the object is given at each Invoke.
  static const auto table =
      com::DispatchTable<C>()
          .Method(I::kStartMainService, &C::StartMainService)
          .Method(I::kIsMainServiceRunning, &C::IsMainServiceRunning)
          .Method(I::kShutdownMainService, &C::ShutdownMainService)
          .Method(I::kPreparePersistentTaskStart, &C::PreparePersistentTaskStart)
          .Method(I::kPrepareTemporaryTaskStart, &C::PrepareTemporaryTaskStart)
          .Method(I::kStartTask, &C::StartTask)
          .Method(I::kSuspendTask, &C::SuspendTask)
          .Method(I::kResumeTask, &C::ResumeTask)
          .Method(I::kStopTask, &C::StopTask)
          .Method(I::kGetTaskInfoByPersistentId, &C::GetTaskInfoByPersistentId)
          .Method(I::kGetTaskInfoByRuntimeId, &C::GetTaskInfoByRuntimeId)
          .Method(I::kGetTasksInfo, &C::GetTasksInfo)
          .Method(I::kGetTaskRuntimeInfo, &C::GetTaskRuntimeInfo)
          .Method(I::kGetTasksRuntimeInfo, &C::GetTasksRuntimeInfo)
          .Method(I::kGetRunningTaskStatistics, &C::GetRunningTaskStatistics)
          .Method(I::kCreatePersistentTask, &C::CreatePersistentTask)
          .Method(I::kSetPersistentTaskInfo, &C::SetPersistentTaskInfo)
          .Method(I::kGetPersistentTaskSettings, &C::GetPersistentTaskSettings)
          .Method(I::kSetPersistentTaskSettings, &C::SetPersistentTaskSettings)
          .Method(I::kGetPersistentTaskSchedule, &C::GetPersistentTaskSchedule)
          .Method(I::kSetPersistentTaskSchedule, &C::SetPersistentTaskSchedule)
          .Method(I::kGetPersistentTaskRunAsInfo, &C::GetPersistentTaskRunAsInfo)
          .Method(I::kSetPersistentTaskRunAsInfo, &C::SetPersistentTaskRunAsInfo)
          .Method(I::kRemovePersistentTask, &C::RemovePersistentTask)
          .Method(I::kGetAppSettings, &C::GetAppSettings)
          .Method(I::kSetAppSettings, &C::SetAppSettings)
          .Method(I::kGetAppStatistics, &C::GetAppStatistics)
          .Method(I::kGetSystemInfo, &C::GetSystemInfo)
          .Method(I::kGetProductInfo, &C::GetProductInfo)
          .Method(I::kGetQBStorage, &C::GetQBStorage)
          .Method(I::kGetReportManager, &C::GetReportManager)
          .Method(I::kGetAllTaskSettingsTemplate, &C::GetAllTaskSettingsTemplate)
          .Method(I::kSaveTaskSettingsTemplate, &C::SaveTaskSettingsTemplate)
          .Method(I::kGetAllBlockedHostsInfo, &C::GetAllBlockedHostsInfo)
          .Method(I::kBlockHostTillTime, &C::BlockHostTillTime)
          .Method(I::kBlockHostForPeriod, &C::BlockHostForPeriod)
          .Method(I::kUnblockHost, &C::UnblockHost)
          .Method(I::kUnblockAllBlockedHosts, &C::UnblockAllBlockedHosts)
          .Method(I::kGetUserRights, &C::GetUserRights)
          .Method(I::kSetUserRights, &C::SetUserRights)
          .Method(I::kGetProcessSnapshot, &C::GetProcessSnapshot)
          .Method(I::kGetProductAggregatedStatus, &C::GetProductAggregatedStatus)
          .Method(I::kGetPublicCryptoKeyForSettings, &C::GetPublicCryptoKeyForSettings)
          .Method(I::kGetRtpState, &C::GetRtpState)
          .Method(I::kRemoveTaskSettingsTemplate, &C::RemoveTaskSettingsTemplate)
          .Method(I::kExportSettings, &C::ExportSettings)
          .Method(I::kImportSettings, &C::ImportSettings)
          .Method(IController2::kGetPolicy, &C::GetPolicy)
          .Method(IController2::kGetTaskLoginByRuntimeTaskId, &C::GetTaskLoginByRuntimeTaskId)
          .Method(IController2::kGetTaskSettingsByRuntimeTaskId, &C::GetTaskSettingsByRuntimeTaskId);
  return table.Invoke(*this, method, args);
}

// --- The main service.

HResult CController::StartMainService() {
  // The client goes unused, but the block still runs where the caller's identity is in force, so
  // the service is opened and started as that user. Start is tried only if Open gave 0; otherwise
  // Open's status is the answer.
  CONTROLLER_CALL("StartMainService", {
    (void)client;
    BLServiceControl control;
    std::uint16_t s = control.Open();
    if (s == 0) s = control.Start();
    r_ = Status(s);
  });
}

HResult CController::IsMainServiceRunning(VariantBool* running) {
  // `running` is written only when the service control could be opened. A stopped service is a
  // successful answer of VARIANT_FALSE, while a nonzero status means that its state is not known.
  CONTROLLER_CALL("IsMainServiceRunning", {
    (void)client;
    BLServiceControl control;
    const std::uint16_t s = control.Open();
    if (s != 0) {
      r_ = Status(s);
    } else {
      *running = control.IsRunning() ? platform::oleaut::VARIANT_TRUE : platform::oleaut::VARIANT_FALSE;
      r_ = hresult::kOk;
    }
  });
}

HResult CController::ShutdownMainService() {
  // Same path as StartMainService: a failed Open skips Stop, and its status is what the console
  // gets.
  CONTROLLER_CALL("ShutdownMainService", {
    (void)client;
    BLServiceControl control;
    std::uint16_t s = control.Open();
    if (s == 0) s = control.Stop();
    r_ = Status(s);
  });
}

// --- Task actions.

HResult CController::PreparePersistentTaskStart(const Bstr& ptid, Bstr* rtid) {
  // Text that is no id goes out as the nil id, so the main service decides the answer. On a
  // nonzero status `rtid` is set to null, so an old value cannot be taken for a new run; if the
  // call raises, it is left as it was.
  CONTROLLER_CALL("PreparePersistentTaskStart", {
    Uuid id;
    const std::uint16_t s = client.PreparePersistentTaskStart(LenientId(ptid), id);
    *rtid = s == 0 ? IdText(id) : Bstr();
    r_ = Status(s);
  });
}

HResult CController::PrepareTemporaryTaskStart(std::int32_t type, const Bstr& name, const Bstr& alias,
                                               const Variant& settings, Bstr* rtid) {
  Bytes bytes;
  // Null name or alias is refused before the settings are looked at, so a request with both
  // mistakes gets E_INVALIDARG. Empty text passes. Neither check needs the main service.
  if (!name || !alias) return hresult::kInvalidArg;
  if (!VariantToBytes(settings, bytes)) return kBadTemporarySettings;
  // The block holds references to the locals and arguments of this method. That works because
  // CallAsCaller returns only after the block has ended; it must not be moved to a call that does
  // not wait, such as CallerClients::Post.
  CONTROLLER_CALL("PrepareTemporaryTaskStart", {
    Uuid id;
    const std::uint16_t s = client.PrepareTemporaryTaskStart(type, *name, *alias, bytes, id);
    *rtid = s == 0 ? IdText(id) : Bstr();
    r_ = Status(s);
  });
}

HResult CController::StartTask(const Bstr& rtid) {
  // The four task actions take the lenient id: malformed text reaches the main service as the nil
  // id, and the console sees the service's status for it, not E_INVALIDARG.
  CONTROLLER_CALL("StartTask", { r_ = Status(client.StartTask(LenientId(rtid))); });
}
HResult CController::SuspendTask(const Bstr& rtid) {
  CONTROLLER_CALL("SuspendTask", { r_ = Status(client.SuspendTask(LenientId(rtid))); });
}
HResult CController::ResumeTask(const Bstr& rtid) {
  CONTROLLER_CALL("ResumeTask", { r_ = Status(client.ResumeTask(LenientId(rtid))); });
}
HResult CController::StopTask(const Bstr& rtid) {
  CONTROLLER_CALL("StopTask", { r_ = Status(client.StopTask(LenientId(rtid))); });
}

// --- Task queries.

HResult CController::GetTaskInfoByPersistentId(const Bstr& ptid, Variant* info) {
  // Unlike the task actions, the two queries for one task's information refuse malformed text
  // here, without a call. Consoles can therefore tell a bad id (E_INVALIDARG) from one the main
  // service rejects (a service status).
  Uuid id;
  if (!ParseId(ptid, id)) return hresult::kInvalidArg;
  // Three outcomes: a nonzero status is passed on, a record that cannot be packed gives kNoData,
  // and only a packed record gives success. `info` has meaning in the last case alone.
  CONTROLLER_CALL("GetTaskInfoByPersistentId", {
    TaskInfo task;
    const std::uint16_t s = client.GetTaskInfoByPersistentId(id, task);
    r_ = s != 0 ? Status(s) : WriteToVariant(task, *info) ? hresult::kOk : kNoData;
  });
}

HResult CController::GetTaskInfoByRuntimeId(const Bstr& rtid, Variant* info) {
  Uuid id;
  if (!ParseId(rtid, id)) return hresult::kInvalidArg;
  CONTROLLER_CALL("GetTaskInfoByRuntimeId", {
    TaskInfo task;
    const std::uint16_t s = client.GetTaskInfoByRuntimeId(id, task);
    r_ = s != 0 ? Status(s) : WriteToVariant(task, *info) ? hresult::kOk : kNoData;
  });
}

HResult CController::GetTasksInfo(const Variant& filter, Variant* info) {
  TaskFilter f;
  // The filter is read before the caller's client is asked for, so an unreadable one costs no
  // call.
  if (!ReadFromVariant(filter, f)) return hresult::kInvalidArg;
  CONTROLLER_CALL("GetTasksInfo", {
    TaskInfoList tasks;
    const std::uint16_t s = client.GetTasksInfo(f, tasks);
    r_ = s != 0 ? Status(s) : WriteToVariant(tasks, *info) ? hresult::kOk : kNoData;
  });
}

HResult CController::GetTaskRuntimeInfo(const Bstr& rtid, Variant* info) {
  // Takes the lenient id, although GetTaskInfoByRuntimeId refuses the same malformed text.
  CONTROLLER_CALL("GetTaskRuntimeInfo", {
    TaskRuntimeInfo task;
    const std::uint16_t s = client.GetTaskRuntimeInfo(LenientId(rtid), task);
    r_ = s != 0 ? Status(s) : WriteToVariant(task, *info) ? hresult::kOk : kNoData;
  });
}

HResult CController::GetTasksRuntimeInfo(const Variant& filter, Variant* info) {
  TaskFilter f;
  if (!ReadFromVariant(filter, f)) return hresult::kInvalidArg;
  CONTROLLER_CALL("GetTasksRuntimeInfo", {
    TaskRuntimeInfoList tasks;
    const std::uint16_t s = client.GetTasksRuntimeInfo(f, tasks);
    r_ = s != 0 ? Status(s) : WriteToVariant(tasks, *info) ? hresult::kOk : kNoData;
  });
}

HResult CController::GetRunningTaskStatistics(const Bstr& rtid, Variant* statistics) {
  // An RpcError is caught inside the block, before CallAsCaller could log it and answer
  // 0x8004001E; the console gets the result for service status 8 instead. Other errors still leave
  // the block and take the usual path.
  CONTROLLER_CALL("GetRunningTaskStatistics", {
    Bytes bytes;
    std::uint16_t s = 8;
    try {
      s = client.GetRunningTaskStatistics(LenientId(rtid), bytes);
    } catch (const RpcError&) {
      s = 8;  // a failed call, without a log line
    }
    r_ = s != 0 ? Status(s) : PackBytes(bytes, statistics);
  });
}

// --- Stored tasks.

HResult CController::CreatePersistentTask(std::int32_t type, const Bstr& name, const Bstr& description, Bstr* ptid) {
  // The category is fixed to the user's own kind; consoles cannot choose it. Null name or
  // description is sent as empty text. `ptid` is written only on success, whereas the two Prepare
  // methods set theirs to null on a nonzero status.
  CONTROLLER_CALL("CreatePersistentTask", {
    Uuid id;
    const std::uint16_t s = client.CreatePersistentTask(type, kTaskCategoryUser, Text(name), Text(description), id);
    if (s == 0) *ptid = IdText(id);
    r_ = Status(s);
  });
}

HResult CController::SetPersistentTaskInfo(const Bstr& ptid, const Bstr& name, const Bstr& description) {
  Uuid id;
  if (!ParseId(ptid, id)) return hresult::kInvalidArg;
  // Both texts are sent together, null as empty, so the main service cannot tell a text that was
  // left out from one that was cleared.
  CONTROLLER_CALL("SetPersistentTaskInfo",
                  { r_ = Status(client.SetPersistentTaskInfo(id, Text(name), Text(description))); });
}

// Whole body of a method that fetches a byte record by id. `call` is pasted into the block and
// must use the names declared there: `id`, `bytes` and `client`. The expansion ends in a return,
// so nothing can follow it in the method.
#define GET_BYTES_BY_ID(method, id_text, out, call)       \
  Uuid id;                                                \
  if (!ParseId(id_text, id)) return hresult::kInvalidArg; \
  CONTROLLER_CALL(method, {                               \
    Bytes bytes;                                          \
    const std::uint16_t s = call;                         \
    r_ = s != 0 ? Status(s) : PackBytes(bytes, out);      \
  })

// Counterpart for storing a byte record. The id is checked before the value: with both malformed
// the console gets E_INVALIDARG, with only the value malformed kBadBytes. `bytes` is filled before
// the call, so `call` may only read it.
#define SET_BYTES_BY_ID(method, id_text, value, call)     \
  Uuid id;                                                \
  if (!ParseId(id_text, id)) return hresult::kInvalidArg; \
  Bytes bytes;                                            \
  if (!VariantToBytes(value, bytes)) return kBadBytes;    \
  CONTROLLER_CALL(method, { r_ = Status(call); })

// The type is passed on as sent; the id's form is the only argument checked here.
HResult CController::GetPersistentTaskSettings(const Bstr& ptid, std::int32_t type, Variant* settings) {
  GET_BYTES_BY_ID("GetPersistentTaskSettings", ptid, settings, client.GetPersistentTaskSettings(id, type, bytes));
}
// The settings must be a one-dimensional array of VT_UI1; their content is not examined here but
// handed on as bytes.
HResult CController::SetPersistentTaskSettings(const Bstr& ptid, std::int32_t type, const Variant& settings) {
  SET_BYTES_BY_ID("SetPersistentTaskSettings", ptid, settings, client.SetPersistentTaskSettings(id, type, bytes));
}
HResult CController::GetPersistentTaskSchedule(const Bstr& ptid, Variant* schedule) {
  GET_BYTES_BY_ID("GetPersistentTaskSchedule", ptid, schedule, client.GetPersistentTaskSchedule(id, bytes));
}
// An empty byte array is still a value and is sent on; only a VARIANT of another type is refused.
HResult CController::SetPersistentTaskSchedule(const Bstr& ptid, const Variant& schedule) {
  SET_BYTES_BY_ID("SetPersistentTaskSchedule", ptid, schedule, client.SetPersistentTaskSchedule(id, bytes));
}
HResult CController::GetPersistentTaskRunAsInfo(const Bstr& ptid, Variant* run_as) {
  GET_BYTES_BY_ID("GetPersistentTaskRunAsInfo", ptid, run_as, client.GetPersistentTaskRunAsInfo(id, bytes));
}
// The record travels as plain bytes in both directions, and this class neither decodes nor keeps
// it.
HResult CController::SetPersistentTaskRunAsInfo(const Bstr& ptid, const Variant& run_as) {
  SET_BYTES_BY_ID("SetPersistentTaskRunAsInfo", ptid, run_as, client.SetPersistentTaskRunAsInfo(id, bytes));
}
HResult CController::RemovePersistentTask(const Bstr& ptid) {
  Uuid id;
  // The strict form matters for a removal: malformed text is turned away here and never arrives at
  // the main service as the nil id.
  if (!ParseId(ptid, id)) return hresult::kInvalidArg;
  CONTROLLER_CALL("RemovePersistentTask", { r_ = Status(client.RemovePersistentTask(id)); });
}
HResult CController::GetTaskLoginByRuntimeTaskId(const Bstr& rtid, Variant* login) {
  // A runtime id, yet read strictly through the shared macro, unlike in StartTask and the other
  // actions.
  GET_BYTES_BY_ID("GetTaskLoginByRuntimeTaskId", rtid, login, client.GetTaskLoginByRuntimeTaskId(id, bytes));
}
HResult CController::GetTaskSettingsByRuntimeTaskId(const Bstr& rtid, Variant* settings) {
  GET_BYTES_BY_ID("GetTaskSettingsByRuntimeTaskId", rtid, settings, client.GetTaskSettingsByRuntimeTaskId(id, bytes));
}

// --- Settings, statistics and information.

#define GET_BYTES(method, out, call)                 \
  CONTROLLER_CALL(method, {                          \
    Bytes bytes;                                     \
    const std::uint16_t s = call;                    \
    r_ = s != 0 ? Status(s) : PackBytes(bytes, out); \
  })

// The section number is only converted to the client's type; no range is tested here.
HResult CController::GetAppSettings(std::int32_t section, Variant* settings) {
  GET_BYTES("GetAppSettings", settings, client.GetAppSettings(static_cast<AppSettingsSection>(section), bytes));
}
HResult CController::SetAppSettings(std::int32_t section, const Variant& settings) {
  Bytes bytes;
  // Tested before the call, so a value that is no byte record leaves the stored settings as they
  // are.
  if (!VariantToBytes(settings, bytes)) return kBadBytes;
  CONTROLLER_CALL("SetAppSettings",
                  { r_ = Status(client.SetAppSettings(static_cast<AppSettingsSection>(section), bytes)); });
}
HResult CController::GetAppStatistics(std::int32_t section, Variant* statistics) {
  // Here the section stays a plain integer all the way to the client, with no conversion as in
  // GetAppSettings.
  GET_BYTES("GetAppStatistics", statistics, client.GetAppStatistics(section, bytes));
}
// These getters take nothing from the console, so what can differ between callers is the identity
// under which the call is made.
HResult CController::GetSystemInfo(Variant* info) { GET_BYTES("GetSystemInfo", info, client.GetSystemInfo(bytes)); }
HResult CController::GetProductInfo(Variant* info) { GET_BYTES("GetProductInfo", info, client.GetProductInfo(bytes)); }
HResult CController::GetProductAggregatedStatus(Variant* status) {
  GET_BYTES("GetProductAggregatedStatus", status, client.GetProductAggregatedStatus(bytes));
}
HResult CController::GetPolicy(std::int32_t section, Variant* policy) {
  GET_BYTES("GetPolicy", policy, client.GetPolicy(section, bytes));
}
HResult CController::GetProcessSnapshot(Variant* snapshot) {
  GET_BYTES("GetProcessSnapshot", snapshot, client.GetProcessSnapshot(bytes));
}
HResult CController::GetPublicCryptoKeyForSettings(Variant* key) {
  GET_BYTES("GetPublicCryptoKeyForSettings", key, client.GetPublicCryptoKeyForSettings(bytes));
}

HResult CController::GetRtpState(std::int32_t* state) {
  // The client writes straight into the console's variable, with no local copy between, so the
  // value counts only when the result is success.
  CONTROLLER_CALL("GetRtpState", { r_ = Status(client.GetRtpState(*state)); });
}

HResult CController::GetQBStorage(std::int32_t type, const Bstr& filter, Ref* storage) {
  // Kinds 0, 1 and 2 are accepted; -1 and 3, for example, give E_INVALIDARG. The storage object
  // keeps the kind for its later calls, and this is where it is checked.
  if (type < 0 || type > 2) return hresult::kInvalidArg;
  *storage = std::make_shared<CQbStorage>(gate_, type, Text(filter));
  // Success says only that the object exists. The main service has not been asked, so its refusals
  // show up at the storage's own methods. The object refers to the gate, which must outlive it.
  return hresult::kOk;
}

HResult CController::GetReportManager(Ref* manager) {
  *manager = std::make_shared<CReportManager>(gate_);
  // Made without a call of the main service, like the storage object, and bound to the gate in the
  // same way.
  return hresult::kOk;
}

// --- Templates.

HResult CController::GetAllTaskSettingsTemplate(std::int32_t type, Variant* templates) {
  // Templates arrive as shared pointers and are packed as one array; if that packing fails the
  // answer is kNoData, even though the main service replied.
  CONTROLLER_CALL("GetAllTaskSettingsTemplate", {
    std::vector<std::shared_ptr<Settings::TaskSettingsTemplate>> list;
    const std::uint16_t s = client.GetAllTaskSettingsTemplate(type, list);
    r_ = s != 0 ? Status(s) : TemplatesToVariant(list, *templates) ? hresult::kOk : kNoData;
  });
}

HResult CController::SaveTaskSettingsTemplate(const Variant& templ) {
  Settings::TaskSettingsTemplate t;
  // Reading a template may raise, and this happens before CallAsCaller, whose catch clause is what
  // turns errors into an HRESULT. Without this try the error would leave the method.
  try {
    if (!VariantToTemplate(templ, t)) return hresult::kFail;
  } catch (...) {
    NORVA_LOG_TEXT(GetLogger_blgate(), logging::levels::error,
                   "CController::SaveTaskSettingsTemplate: unreadable template: " << Quenta::CurrentErrorText());
    return hresult::kFail;
  }
  CONTROLLER_CALL("SaveTaskSettingsTemplate", { r_ = Status(client.SaveTaskSettingsTemplate(t)); });
}

HResult CController::RemoveTaskSettingsTemplate(std::int32_t type, const Bstr& name) {
  // A null name is refused so that it cannot be sent as an empty one; a name that really is empty
  // is passed on.
  if (!name) return hresult::kInvalidArg;
  CONTROLLER_CALL("RemoveTaskSettingsTemplate", { r_ = Status(client.RemoveTaskSettingsTemplate(type, *name)); });
}

// --- Host blocking.

HResult CController::GetAllBlockedHostsInfo(Variant* hosts) {
  // An empty list is a normal answer: it is packed like any other, and only a packing failure
  // gives kNoData.
  CONTROLLER_CALL("GetAllBlockedHostsInfo", {
    std::vector<BlockedHostInfo> list;
    const std::uint16_t s = client.GetAllBlockedHostsInfo(list);
    r_ = s != 0 ? Status(s) : BlockedHostsToVariant(list, *hosts) ? hresult::kOk : kNoData;
  });
}
HResult CController::BlockHostTillTime(const Bstr& host, std::int64_t till) {
  if (!host) return hresult::kInvalidArg;
  // The 64-bit value is converted as it stands to the client's packed time; whether it lies in the
  // past is not tested here.
  CONTROLLER_CALL("BlockHostTillTime",
                  { r_ = Status(client.BlockHostTillTime(*host, static_cast<Rpc::PackedDateTime>(till))); });
}
HResult CController::BlockHostForPeriod(const Bstr& host, std::uint32_t period) {
  if (!host) return hresult::kInvalidArg;
  // The period goes out unchanged, zero included.
  CONTROLLER_CALL("BlockHostForPeriod", { r_ = Status(client.BlockHostForPeriod(*host, period)); });
}
HResult CController::UnblockHost(const Bstr& host) {
  // Null is turned away here because the text is dereferenced below.
  if (!host) return hresult::kInvalidArg;
  CONTROLLER_CALL("UnblockHost", { r_ = Status(client.UnblockHost(*host)); });
}
HResult CController::UnblockAllBlockedHosts() {
  CONTROLLER_CALL("UnblockAllBlockedHosts", { r_ = Status(client.UnblockAllBlockedHosts()); });
}

// --- User rights.

HResult CController::GetUserRights(Variant* rights) {
  // Two success codes are in use. The rights are filled in both cases, and bit 0x10 of `control`
  // picks the code: 0x8014 gives kOk, 0x8004 gives kFalse. A console that only tests for failure
  // will not see the difference.
  CONTROLLER_CALL("GetUserRights", {
    Bytes bytes;
    std::uint32_t control = 0;
    const std::uint16_t s = client.GetUserRights(bytes, control);
    if (s != 0) {
      r_ = Status(s);
    } else if (!BytesToVariant(bytes, *rights)) {
      // A packing failure is E_FAIL here, not the kNoData of the getters that go through
      // PackBytes.
      r_ = hresult::kFail;
    } else {
      r_ = (control & 0x10) ? hresult::kOk : hresult::kFalse;
    }
  });
}

HResult CController::SetUserRights(const Variant& rights) {
  Bytes bytes;
  // Malformed rights give E_FAIL, where the other byte setters answer kBadBytes; a console that
  // compares codes depends on this.
  if (!VariantToBytes(rights, bytes)) return hresult::kFail;
  CONTROLLER_CALL("SetUserRights", { r_ = Status(client.SetUserRights(bytes)); });
}

// --- Settings export and import.

HResult CController::ExportSettings(const Variant& options, Variant* buffer, Variant* results) {
  Settings::ImportExportOptions o;
  // Options are read in full before the call, so the main service never starts an export from a
  // half-read set.
  if (!ReadFromVariant(options, o)) return hresult::kInvalidArg;
  CONTROLLER_CALL("ExportSettings", {
    Bytes bytes;
    Settings::ImportExportResults res;
    const std::uint16_t s = client.ExportSettings(o, bytes, res);
    if (s != 0) {
      r_ = Status(s);
    } else {
      // Both outputs must be packed for success. The buffer comes first, so it can already be
      // filled when packing the results fails; on E_FAIL neither output is to be used.
      r_ = BytesToVariant(bytes, *buffer) && WriteToVariant(res, *results) ? hresult::kOk : hresult::kFail;
    }
  });
}

HResult CController::ImportSettings(const Variant& options, const Variant& buffer, Variant* results) {
  Settings::ImportExportOptions o;
  Bytes bytes;
  // Bad options or a bad buffer give the same E_INVALIDARG, and nothing has been imported by then.
  // The buffer is not looked at once the options have failed.
  if (!ReadFromVariant(options, o) || !VariantToBytes(buffer, bytes)) return hresult::kInvalidArg;
  // E_FAIL from the last step comes after the main service has answered 0: the import has been
  // carried out and only its report could not be packed. Repeating the call would import again.
  CONTROLLER_CALL("ImportSettings", {
    Settings::ImportExportResults res;
    const std::uint16_t s = client.ImportSettings(o, bytes, res);
    r_ = s != 0 ? Status(s) : WriteToVariant(res, *results) ? hresult::kOk : hresult::kFail;
  });
}

// The factory and the controllers it makes refer to the gate without owning it, so the gate must
// outlive them all.
com::ClassFactory ControllerFactory(BLGateServer& gate) {
  return [&gate](Ref& out) -> HResult {
    // A new controller for each request; since it holds no state of its own, consoles do not
    // affect one another through it.
    out = std::make_shared<CController>(gate);
    return hresult::kOk;
  };
}

}  // namespace Tarsk::BLGate
