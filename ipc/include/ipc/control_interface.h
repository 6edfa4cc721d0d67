// IRpcBLControl 3.0: the control interface that the main service serves to
// every client on "norva_tarsk_bl", with the fixed records it carries.
//
// Every procedure but UnregisterController returns a 16-bit status (0 success,
// -1 any other failure). Records that are containers travel as an RpcBlob
// holding the container's binary form; the records below travel member by
// member (platform/rpc/wire.h): numbers in their declared width, UUIDs as
// their four fields, wide texts as a u32 count and UTF-16 units, narrow texts
// and byte blocks as a u32 count and the bytes, arrays as a u32 count and the
// elements. Padding of the original in-memory layouts is not sent.
//
// A procedure that the service does not serve yet is declared all the same;
// the run-time answers it with its own status for an unserved procedure.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "ipc/wire_types.h"
#include "platform/rpc/interface.h"
#include "platform/types.h"

namespace Tarsk::Rpc {

namespace rpc = platform::rpc;
using platform::Uuid;

// A local date-time: bits 48-63 year, 40-47 month, 32-39 day, 24-31 hour,
// 16-23 minute, 8-15 second, 0-7 zero (tool/system/local_time.h).
using PackedDateTime = std::uint64_t;

// The store a quarantine-and-backup procedure works on: 1 the quarantine,
// any other value the backup.
inline constexpr std::int32_t kQuarantineKind = 1;
inline constexpr std::int32_t kBackupKind = 2;

// ---------------------------------------------------------------------------
// Records.

// The flat task filter of GetRuntimeInfos:
//   i32 type mask; i32 type; i32 category; i16 persistent (0/1); i16 temporary (0/1).
struct RpcTaskFilter {
  std::int32_t typeMask = 0;
  std::int32_t type = 0;
  std::int32_t category = 0;
  std::int16_t persistent = 0;
  std::int16_t temporary = 0;
  static constexpr auto kFields = std::make_tuple(&RpcTaskFilter::typeMask, &RpcTaskFilter::type,
                                                  &RpcTaskFilter::category, &RpcTaskFilter::persistent,
                                                  &RpcTaskFilter::temporary);
  friend bool operator==(const RpcTaskFilter&, const RpcTaskFilter&) = default;
};

// A task instance as the service reports it:
//   uuid persistent id; uuid runtime id; i32 state; i32 previous state;
//   u8 complete percent; u64 start time (packed); u64 estimated finish time
//   (packed); u64 a field that is always all ones.
struct RuntimeInfoRecord {
  Uuid persistentTaskId;
  Uuid runtimeTaskId;
  std::int32_t state = 0;
  std::int32_t previousState = 0;
  std::uint8_t completePercent = 0;
  PackedDateTime startTime = 0;
  PackedDateTime estimatedFinishTime = 0;
  std::uint64_t reserved = ~std::uint64_t{0};
  static constexpr auto kFields = std::make_tuple(
      &RuntimeInfoRecord::persistentTaskId, &RuntimeInfoRecord::runtimeTaskId, &RuntimeInfoRecord::state,
      &RuntimeInfoRecord::previousState, &RuntimeInfoRecord::completePercent, &RuntimeInfoRecord::startTime,
      &RuntimeInfoRecord::estimatedFinishTime, &RuntimeInfoRecord::reserved);
  friend bool operator==(const RuntimeInfoRecord&, const RuntimeInfoRecord&) = default;
};

// i32 store kind; 1024 UTF-16 units holding a condition, ended by a zero
// unit unless it fills all 1024.
struct QBObjectQuery {
  static constexpr std::size_t kConditionUnits = 1024;
  std::int32_t kind = 0;
  std::array<std::uint16_t, kConditionUnits> condition{};
  static constexpr auto kFields = std::make_tuple(&QBObjectQuery::kind, &QBObjectQuery::condition);
  friend bool operator==(const QBObjectQuery&, const QBObjectQuery&) = default;
};
// Zero-fills the condition and copies at most its first 1024 units of `text`.
void SetQueryCondition(QBObjectQuery& query, const std::wstring& text);
// The condition up to its first zero unit (all 1024 units when there is none).
std::wstring QueryCondition(const QBObjectQuery& query);

// i32 store kind; array of i64 object ids.
struct QBIdList {
  std::int32_t kind = 0;
  std::vector<std::int64_t> ids;
  static constexpr auto kFields = std::make_tuple(&QBIdList::kind, &QBIdList::ids);
  friend bool operator==(const QBIdList&, const QBIdList&) = default;
};

// i32 store kind; text path; i64 object id (0 when adding).
struct QBObjectArg {
  std::int32_t kind = 0;
  std::wstring path;
  std::int64_t id = 0;
  static constexpr auto kFields = std::make_tuple(&QBObjectArg::kind, &QBObjectArg::path, &QBObjectArg::id);
  friend bool operator==(const QBObjectArg&, const QBObjectArg&) = default;
};

// i32 store kind; text content path (a prepared file); text home path (where
// the object was taken from); bytes access data; i32 attributes.
struct QBNewObject {
  std::int32_t kind = 0;
  std::wstring contentPath;
  std::wstring homePath;
  RpcBlob accessData;
  std::int32_t attributes = 0;
  static constexpr auto kFields = std::make_tuple(&QBNewObject::kind, &QBNewObject::contentPath,
                                                  &QBNewObject::homePath, &QBNewObject::accessData,
                                                  &QBNewObject::attributes);
  friend bool operator==(const QBNewObject&, const QBNewObject&) = default;
};

// i32 store kind; i32 first position; i32 count; text condition.
struct QBRowsQuery {
  std::int32_t kind = 0;
  std::int32_t first = 0;
  std::int32_t count = 0;
  std::wstring condition;
  static constexpr auto kFields =
      std::make_tuple(&QBRowsQuery::kind, &QBRowsQuery::first, &QBRowsQuery::count, &QBRowsQuery::condition);
  friend bool operator==(const QBRowsQuery&, const QBRowsQuery&) = default;
};

// i32 store kind; text condition.
struct QBFilter {
  std::int32_t kind = 0;
  std::wstring condition;
  static constexpr auto kFields = std::make_tuple(&QBFilter::kind, &QBFilter::condition);
  friend bool operator==(const QBFilter&, const QBFilter&) = default;
};

// One stored object: i64 id; text path; text name; text threat name;
// i32 threat type; i32 level; i64 time as stored; u64 size; i32 status;
// i32 sent flag; text user.
struct QBObjectRow {
  std::int64_t id = 0;
  std::wstring path;
  std::wstring name;
  std::wstring virname;
  std::int32_t virtype = 0;
  std::int32_t level = 0;
  std::int64_t time = 0;
  std::uint64_t size = 0;
  std::int32_t status = 0;
  std::int32_t sent = 0;
  std::wstring user;
  static constexpr auto kFields =
      std::make_tuple(&QBObjectRow::id, &QBObjectRow::path, &QBObjectRow::name, &QBObjectRow::virname,
                      &QBObjectRow::virtype, &QBObjectRow::level, &QBObjectRow::time, &QBObjectRow::size,
                      &QBObjectRow::status, &QBObjectRow::sent, &QBObjectRow::user);
  friend bool operator==(const QBObjectRow&, const QBObjectRow&) = default;
};

// i32 attributes; text uuid (the object file's name); text storage folder;
// bytes access data; text full home path.
struct QBObjectAttrs {
  std::int32_t attributes = 0;
  std::wstring uuid;
  std::wstring folder;
  RpcBlob accessData;
  std::wstring homePath;
  static constexpr auto kFields = std::make_tuple(&QBObjectAttrs::attributes, &QBObjectAttrs::uuid,
                                                  &QBObjectAttrs::folder, &QBObjectAttrs::accessData,
                                                  &QBObjectAttrs::homePath);
  friend bool operator==(const QBObjectAttrs&, const QBObjectAttrs&) = default;
};

// The first object or report that could not be removed: i64 id; text.
struct QBFailedObject {
  std::int64_t id = 0;
  std::wstring text;
  static constexpr auto kFields = std::make_tuple(&QBFailedObject::id, &QBFailedObject::text);
  friend bool operator==(const QBFailedObject&, const QBFailedObject&) = default;
};

// A task report row: i64 row id; uuid ptid; uuid rtid; text name; text run-as
// user; i32 status; i64 completion time; i64 start time; i32 state; i32 type;
// i32 category; i32 severity.
struct TaskReportRow {
  std::int64_t id = 0;
  Uuid ptid;
  Uuid rtid;
  std::wstring name;
  std::wstring runAsUser;
  std::int32_t status = 0;
  std::int64_t completionTime = 0;
  std::int64_t startTime = 0;
  std::int32_t state = 0;
  std::int32_t type = 0;
  std::int32_t category = 0;
  std::int32_t severity = 0;
  static constexpr auto kFields =
      std::make_tuple(&TaskReportRow::id, &TaskReportRow::ptid, &TaskReportRow::rtid, &TaskReportRow::name,
                      &TaskReportRow::runAsUser, &TaskReportRow::status, &TaskReportRow::completionTime,
                      &TaskReportRow::startTime, &TaskReportRow::state, &TaskReportRow::type,
                      &TaskReportRow::category, &TaskReportRow::severity);
  friend bool operator==(const TaskReportRow&, const TaskReportRow&) = default;
};

// A detail report row, fields named by their database columns.
struct DetailReportRow {
  std::int64_t id = 0;
  std::int32_t severity = 0;
  std::wstring username;
  std::wstring hostname;
  std::int64_t evttime = 0;
  std::int32_t evttype = 0;
  std::int32_t objtype = 0;
  std::wstring packtype;
  std::wstring objname;
  std::wstring virname;
  std::int32_t virtype = 0;
  std::int32_t virdanger = 0;
  std::int32_t vircertainty = 0;
  std::int32_t errcode = 0;
  std::int32_t reason = 0;
  std::wstring execcmd;
  std::wstring kbid;
  std::int32_t subsys = 0;
  std::int32_t tm_protocol = 0;
  std::int32_t tm_direction = 0;
  std::wstring mail_sender;
  std::wstring mail_recipients;
  std::wstring mail_server;
  std::wstring process_name;
  std::int32_t pid = 0;
  static constexpr auto kFields = std::make_tuple(
      &DetailReportRow::id, &DetailReportRow::severity, &DetailReportRow::username, &DetailReportRow::hostname,
      &DetailReportRow::evttime, &DetailReportRow::evttype, &DetailReportRow::objtype, &DetailReportRow::packtype,
      &DetailReportRow::objname, &DetailReportRow::virname, &DetailReportRow::virtype, &DetailReportRow::virdanger,
      &DetailReportRow::vircertainty, &DetailReportRow::errcode, &DetailReportRow::reason,
      &DetailReportRow::execcmd, &DetailReportRow::kbid, &DetailReportRow::subsys, &DetailReportRow::tm_protocol,
      &DetailReportRow::tm_direction, &DetailReportRow::mail_sender, &DetailReportRow::mail_recipients,
      &DetailReportRow::mail_server, &DetailReportRow::process_name, &DetailReportRow::pid);
  friend bool operator==(const DetailReportRow&, const DetailReportRow&) = default;
};

// An audit report row, fields named by their database columns; kbid and
// btrace are narrow texts.
struct AuditReportRow {
  std::int64_t id = 0;
  std::int32_t severity = 0;
  std::wstring username;
  std::int64_t evttime = 0;
  std::int32_t evttype = 0;
  std::int32_t srctype = 0;
  std::int32_t section = 0;
  std::int32_t reason = 0;
  std::wstring task_name;
  std::wstring objname;
  std::int32_t task_state = 0;
  std::int32_t task_state_prev = 0;
  std::int32_t errcode = 0;
  std::int32_t storage_operation = 0;
  std::wstring host;
  std::int64_t block_till = 0;
  std::string kbid;
  std::string btrace;
  std::wstring wstring;
  static constexpr auto kFields = std::make_tuple(
      &AuditReportRow::id, &AuditReportRow::severity, &AuditReportRow::username, &AuditReportRow::evttime,
      &AuditReportRow::evttype, &AuditReportRow::srctype, &AuditReportRow::section, &AuditReportRow::reason,
      &AuditReportRow::task_name, &AuditReportRow::objname, &AuditReportRow::task_state,
      &AuditReportRow::task_state_prev, &AuditReportRow::errcode, &AuditReportRow::storage_operation,
      &AuditReportRow::host, &AuditReportRow::block_till, &AuditReportRow::kbid, &AuditReportRow::btrace,
      &AuditReportRow::wstring);
  friend bool operator==(const AuditReportRow&, const AuditReportRow&) = default;
};

// One version of a task's settings: i64 row id; uuid rtid; i64 time; bytes data.
struct TaskSettingsHistoryRow {
  std::int64_t id = 0;
  Uuid rtid;
  std::int64_t time = 0;
  RpcBlob data;
  static constexpr auto kFields = std::make_tuple(&TaskSettingsHistoryRow::id, &TaskSettingsHistoryRow::rtid,
                                                  &TaskSettingsHistoryRow::time, &TaskSettingsHistoryRow::data);
  friend bool operator==(const TaskSettingsHistoryRow&, const TaskSettingsHistoryRow&) = default;
};

// i32 task type; text template name; text description; bytes settings
// (container binary form).
struct TaskSettingsTemplateRecord {
  std::int32_t taskType = 0;
  std::wstring name;
  std::wstring description;
  RpcBlob settings;
  static constexpr auto kFields =
      std::make_tuple(&TaskSettingsTemplateRecord::taskType, &TaskSettingsTemplateRecord::name,
                      &TaskSettingsTemplateRecord::description, &TaskSettingsTemplateRecord::settings);
  friend bool operator==(const TaskSettingsTemplateRecord&, const TaskSettingsTemplateRecord&) = default;
};

// i32 counter id; i32 instance (-1); text name (empty); u64 value.
struct PerformanceCounterValue {
  std::int32_t counterId = 0;
  std::int32_t instance = -1;
  std::wstring name;
  std::uint64_t value = 0;
  static constexpr auto kFields =
      std::make_tuple(&PerformanceCounterValue::counterId, &PerformanceCounterValue::instance,
                      &PerformanceCounterValue::name, &PerformanceCounterValue::value);
  friend bool operator==(const PerformanceCounterValue&, const PerformanceCounterValue&) = default;
};

// ---------------------------------------------------------------------------
// The interface. Inputs first, then outputs, as rpc::Call passes them.

struct IRpcBLControl {
  static constexpr Uuid kId{0x65e81704, 0x0526, 0x4e1a, {0x83, 0x17, 0x69, 0xee, 0x1d, 0x1b, 0xa1, 0x08}};
  static constexpr std::uint16_t kMajor = 3, kMinor = 0;
  static constexpr std::uint32_t kProcedureCount = 90;

  template <std::uint32_t N, typename Ins = rpc::In<>, typename Outs = rpc::Out<>>
  using Proc = rpc::Procedure<IRpcBLControl, N, std::int16_t, Ins, Outs>;
  using Ctx = rpc::ContextHandle;
  using I32 = std::int32_t;
  using I64 = std::int64_t;
  using Text = std::wstring;

  // Controllers and their event subscriptions.
  using RegisterController = Proc<0, rpc::In<Text>, rpc::Out<Ctx>>;
  using UnregisterController = rpc::Procedure<IRpcBLControl, 1, void, rpc::In<Ctx>, rpc::Out<Ctx>>;
  // Task actions.
  using PreparePersistentTaskStart = Proc<2, rpc::In<Uuid>, rpc::Out<Uuid>>;
  using PrepareTemporaryTaskStart = Proc<3, rpc::In<I32, Text, Text, RpcBlob>, rpc::Out<Uuid>>;
  using StartTask = Proc<4, rpc::In<Uuid>>;
  using StopTask = Proc<5, rpc::In<Uuid>>;
  using SuspendTask = Proc<6, rpc::In<Uuid>>;
  using ResumeTask = Proc<7, rpc::In<Uuid>>;
  using SubscribeEvent = Proc<8, rpc::In<Ctx, I32>>;
  using SubscribeMultipleEvents = Proc<9, rpc::In<Ctx, ShortList<I32>>>;
  using UnsubscribeEvent = Proc<10, rpc::In<Ctx, I32>>;
  using UnsubscribeMultipleEvents = Proc<11, rpc::In<Ctx, ShortList<I32>>>;
  // Task queries.
  using GetTaskInfoByPersistentId = Proc<12, rpc::In<Uuid>, rpc::Out<RpcBlob>>;
  using GetTaskInfoByRuntimeId = Proc<13, rpc::In<Uuid>, rpc::Out<RpcBlob>>;
  using GetTasksInfo = Proc<14, rpc::In<RpcBlob>, rpc::Out<RpcBlob>>;
  using GetTaskRuntimeInfo = Proc<15, rpc::In<Uuid>, rpc::Out<RuntimeInfoRecord>>;
  // In: the filter and the count the caller expects (0).
  using GetRuntimeInfos = Proc<16, rpc::In<RpcTaskFilter, I32>, rpc::Out<std::vector<RuntimeInfoRecord>>>;
  // Out: the statistics kind and the statistics' binary form.
  using GetRunningTaskStatistics = Proc<17, rpc::In<Uuid>, rpc::Out<I32, RpcBlob>>;
  // Stored tasks.
  using CreatePersistentTask = Proc<18, rpc::In<I32, I32, Text, Text>, rpc::Out<Uuid>>;
  using CreatePersistentTaskEx = Proc<19, rpc::In<Uuid, I32, I32, Text, Text>>;
  using SetTaskInfo = Proc<20, rpc::In<Uuid, Text, Text>>;
  using GetTaskSettings = Proc<21, rpc::In<Uuid, I32>, rpc::Out<RpcBlob>>;
  using SetTaskSettings = Proc<22, rpc::In<Uuid, I32, RpcBlob>>;
  using GetTaskSchedule = Proc<23, rpc::In<Uuid>, rpc::Out<RpcBlob>>;
  using SetTaskSchedule = Proc<24, rpc::In<Uuid, RpcBlob>>;
  using GetTaskRunAsInfo = Proc<25, rpc::In<Uuid>, rpc::Out<RpcBlob>>;
  using SetTaskRunAsInfo = Proc<26, rpc::In<Uuid, RpcBlob>>;
  using RemoveTask = Proc<27, rpc::In<Uuid>>;
  // Application settings and policies by section.
  using GetAppSettings = Proc<28, rpc::In<I32>, rpc::Out<RpcBlob>>;
  using SetAppSettings = Proc<29, rpc::In<I32, RpcBlob>>;
  using GetPolicy = Proc<30, rpc::In<I32>, rpc::Out<RpcBlob>>;
  using SetPolicy = Proc<31, rpc::In<I32, RpcBlob>>;
  using RemovePolicy = Proc<32, rpc::In<I32>>;
  // Status and information.
  using GetProductAggregatedStatus = Proc<33, rpc::In<>, rpc::Out<RpcBlob>>;
  using GetStatistics = Proc<34, rpc::In<I32>, rpc::Out<RpcBlob>>;
  using GetSystemInfo = Proc<35, rpc::In<>, rpc::Out<RpcBlob>>;
  using GetProductInfo = Proc<36, rpc::In<>, rpc::Out<RpcBlob>>;
  using GetRtpState = Proc<37, rpc::In<>, rpc::Out<I32>>;
  using Reserved38 = Proc<38>;
  // Quarantine and backup.
  // The pipe carries the number of ids, then the ids, then an empty chunk.
  using GetAllQBIds = Proc<39, rpc::In<QBObjectQuery>, rpc::Out<rpc::Pipe<I64>>>;
  using GetAllQBIds2 = Proc<40, rpc::In<QBObjectQuery>, rpc::Out<std::vector<I64>>>;
  using GetQBRowsByIds = Proc<41, rpc::In<QBIdList>, rpc::Out<std::vector<QBObjectRow>>>;
  using AddQBObject = Proc<42, rpc::In<QBObjectArg>, rpc::Out<I64>>;
  using AddQBObject2 = Proc<43, rpc::In<QBNewObject>, rpc::Out<I64>>;
  using GetQBRows = Proc<44, rpc::In<QBRowsQuery>, rpc::Out<std::vector<QBObjectRow>>>;
  using ClearQB = Proc<45, rpc::In<QBFilter>>;
  using SizeOfQB = Proc<46, rpc::In<QBFilter>, rpc::Out<I32>>;
  using RemoveQBObjects = Proc<47, rpc::In<QBIdList>, rpc::Out<QBFailedObject>>;
  // In: the object, two restore options; out: the store's text when it declined.
  using RestoreQBObject = Proc<48, rpc::In<QBObjectArg, I32, I32>, rpc::Out<Text>>;
  using GetQBObjectAttrs = Proc<49, rpc::In<I32, I64>, rpc::Out<QBObjectAttrs>>;
  // Out: the path of the packed cabinet.
  using GetQBPackedFile = Proc<50, rpc::In<I32, I64>, rpc::Out<Text>>;
  using ReportQBObjectRestored = Proc<51, rpc::In<I32, I32, Text>>;
  // Reports.
  using GetTaskReportCount = Proc<52, rpc::In<Text>, rpc::Out<I32>>;
  using GetTaskReportRows = Proc<53, rpc::In<Text, I32, I32>, rpc::Out<std::vector<TaskReportRow>>>;
  using GetTaskReportIds = Proc<54, rpc::In<Text>, rpc::Out<std::vector<I64>>>;
  using GetTaskReportRowsByIds = Proc<55, rpc::In<std::vector<I64>>, rpc::Out<std::vector<TaskReportRow>>>;
  using DeleteTaskReports = Proc<56, rpc::In<std::vector<I64>>, rpc::Out<QBFailedObject>>;
  using GetReportTaskSettingsWithHistory =
      Proc<57, rpc::In<Uuid>, rpc::Out<RpcBlob, std::vector<TaskSettingsHistoryRow>>>;
  using GetReportTaskSettings = Proc<58, rpc::In<Uuid>, rpc::Out<RpcBlob>>;
  using GetReportTaskSettingsHistory = Proc<59, rpc::In<Uuid>, rpc::Out<std::vector<TaskSettingsHistoryRow>>>;
  using GetDetailReportCount = Proc<60, rpc::In<Uuid, Text>, rpc::Out<I32>>;
  using GetDetailReportRows = Proc<61, rpc::In<Uuid, Text, I32, I32>, rpc::Out<std::vector<DetailReportRow>>>;
  using GetAuditReportCount = Proc<62, rpc::In<Text>, rpc::Out<I32>>;
  using GetAuditReportRows = Proc<63, rpc::In<Text, I32, I32>, rpc::Out<std::vector<AuditReportRow>>>;
  using ClearAuditReport = Proc<64, rpc::In<Text>>;
  // Task settings templates.
  using SetTaskSettingsTemplate = Proc<65, rpc::In<TaskSettingsTemplateRecord>>;
  using GetTaskSettingsTemplate = Proc<66, rpc::In<I32, Text>, rpc::Out<TaskSettingsTemplateRecord>>;
  using RemoveTaskSettingsTemplate = Proc<67, rpc::In<I32, Text>>;
  using GetTaskSettingsTemplates = Proc<68, rpc::In<I32>, rpc::Out<std::vector<TaskSettingsTemplateRecord>>>;
  // Host blocking.
  using GetAllBlockedHostsInfo = Proc<69, rpc::In<>, rpc::Out<std::vector<RpcBlob>>>;
  using BlockHostTillTime = Proc<70, rpc::In<Text, PackedDateTime>>;
  using BlockHostForPeriod = Proc<71, rpc::In<Text, std::uint32_t>>;
  using UnblockHost = Proc<72, rpc::In<Text>>;
  using UnblockAllBlockedHosts = Proc<73>;
  // User rights: the access descriptor text (narrow, no terminator) and flags.
  using GetUserRights = Proc<74, rpc::In<>, rpc::Out<RpcBlob, std::uint16_t>>;
  using SetUserRights = Proc<75, rpc::In<RpcBlob>>;
  using GetProcessSnapshot = Proc<76, rpc::In<>, rpc::Out<RpcBlob>>;
  // Settings-protection keys.
  using GetPublicCryptoKeyForSettings = Proc<77, rpc::In<>, rpc::Out<RpcBlob>>;
  using GetPrivateCryptoKeyForSettingsProtected = Proc<78, rpc::In<>, rpc::Out<RpcBlob>>;
  using Reserved79 = Proc<79>;
  using Reserved80 = Proc<80>;
  using Reserved81 = Proc<81>;
  using Reserved82 = Proc<82>;
  using GetPerformanceCounters = Proc<83, rpc::In<std::vector<I32>>, rpc::Out<std::vector<PerformanceCounterValue>>>;
  // Settings export (out: document, results) and import (in: options, document).
  using ExportSettings = Proc<84, rpc::In<RpcBlob>, rpc::Out<RpcBlob, RpcBlob>>;
  using ImportSettings = Proc<85, rpc::In<RpcBlob, RpcBlob>, rpc::Out<RpcBlob>>;
  using GetTaskLoginByRuntimeTaskId = Proc<86, rpc::In<Uuid>, rpc::Out<RpcBlob>>;
  using GetTaskSettingsByRuntimeTaskId = Proc<87, rpc::In<Uuid>, rpc::Out<RpcBlob>>;
  // The management service tells of a remote console's logon: the address it
  // came from, the account it named, and 1 when it succeeded (0 when not).
  // Only the management service's account (root) may.
  using ReportRemoteLogon = Proc<88, rpc::In<Text, Text, I32>>;
  // The same of the failed logons of an address and account counted over an
  // interval: their count, one row for all.
  using ReportRemoteLogonFailures = Proc<89, rpc::In<Text, Text, I32>>;
};

}  // namespace Tarsk::Rpc
