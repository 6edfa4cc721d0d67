/*
 * Converts between the records that travel over RPC and the types the callers of the client work
 * with, and cuts long id lists into batches for a receiver. The FromWire overloads fill a row the
 * caller owns and assign field by field, so a reused row takes the new values. The ToWire
 * overloads go the other way and build a new wire record.
 */
#include "tarsk/blctrl/records.h"

#include <algorithm>
#include <cstring>

#include "platform/text.h"

namespace Tarsk {

namespace QB {

// Filling with 0xFF bytes makes each 64-bit slot read as -1 until ids are copied in.
ReceiveAllIds::ReceiveAllIds() { std::memset(buffer_.data(), 0xFF, sizeof buffer_); }

// Hands the ids to Consume in pieces of at most kBufferIds, in their order. With a buffer of 1024
// ids, 2500 of them arrive as 1024, 1024 and 452. A count of 0 makes no Consume call.
void ReceiveAllIds::Receive(const std::int64_t* ids, std::size_t count) {
  while (count > 0) {
    const std::size_t n = std::min(count, kBufferIds);
    // The next round overwrites the buffer, so a Consume that needs the ids later has to copy
    // them.
    std::copy(ids, ids + n, buffer_.begin());
    Consume(buffer_.data(), n);
    ids += n;
    count -= n;
  }
}

}  // namespace QB

std::wstring GuidText(const platform::Uuid& id) { return platform::text::UuidToWString(id); }

void FromWire(const Rpc::QBObjectRow& wire, qb::object& row) {
  row.rowid = wire.id;
  // Nothing from the wire is stored here, so the field is cleared to keep a reused row from
  // showing the uuid of an earlier object.
  row.uuid.clear();
  row.path = wire.path;
  row.name = wire.name;
  row.virname = wire.virname;
  row.virtype = wire.virtype;
  row.level = wire.level;
  row.time = wire.time;
  row.size = wire.size;
  row.status = wire.status;
  row.sent = wire.sent;
  row.user = wire.user;
}

void FromWire(const Rpc::TaskReportRow& wire, Rpt::TaskRecord& row) {
  row.rowid = wire.id;
  row.ptid = GuidText(wire.ptid);
  row.rtid = GuidText(wire.rtid);
  row.name = wire.name;
  row.run_as_user = wire.runAsUser;
  row.status = wire.status;
  row.completion_time = wire.completionTime;
  row.start_time = wire.startTime;
  row.state = wire.state;
  row.type = wire.type;
  row.category = wire.category;
  row.severity = wire.severity;
}

void FromWire(const Rpc::DetailReportRow& wire, Rpt::TaskDetailRecord& row) {
  row.rowid = wire.id;
  row.severity = wire.severity;
  row.username = wire.username;
  row.hostname = wire.hostname;
  row.evttime = wire.evttime;
  row.evttype = wire.evttype;
  row.objtype = wire.objtype;
  row.packtype = wire.packtype;
  row.objname = wire.objname;
  row.virname = wire.virname;
  row.virtype = wire.virtype;
  row.virdanger = wire.virdanger;
  row.vircertainty = wire.vircertainty;
  row.errcode = wire.errcode;
  row.reason = wire.reason;
  row.execcmd = wire.execcmd;
  row.kbid = wire.kbid;
  row.subsys = wire.subsys;
  row.tm_protocol = wire.tm_protocol;
  row.tm_direction = wire.tm_direction;
  row.mail_sender = wire.mail_sender;
  row.mail_recipients = wire.mail_recipients;
  row.mail_server = wire.mail_server;
  row.process_name = wire.process_name;
  row.pid = wire.pid;
}

void FromWire(const Rpc::AuditReportRow& wire, Rpt::AuditRecord& row) {
  row.rowid = wire.id;
  row.severity = wire.severity;
  row.username = wire.username;
  row.evttime = wire.evttime;
  row.evttype = wire.evttype;
  row.srctype = wire.srctype;
  row.section = wire.section;
  row.reason = wire.reason;
  row.task_name = wire.task_name;
  row.objname = wire.objname;
  row.task_state = wire.task_state;
  row.task_state_prev = wire.task_state_prev;
  // The cast works modulo 2^32: a wire value of -1 becomes 0xFFFFFFFF.
  row.errcode = static_cast<std::uint32_t>(wire.errcode);
  row.storage_operation = wire.storage_operation;
  row.host = wire.host;
  row.block_till = wire.block_till;
  row.kbid = wire.kbid;
  row.btrace = wire.btrace;
  row.wstring = wire.wstring;
}

void FromWire(const Rpc::TaskSettingsHistoryRow& wire, Rpt::HistTaskSettings& row) {
  row.rowid = wire.id;
  row.rtid = GuidText(wire.rtid);
  row.time = wire.time;
  // assign replaces the old bytes, so nothing of an earlier row is left behind a shorter one.
  row.data.assign(wire.data.begin(), wire.data.end());
}

void FromWire(const Rpc::TaskSettingsTemplateRecord& wire, Settings::TaskSettingsTemplate& row) {
  row.type = wire.taskType;
  row.name = wire.name;
  row.description = wire.description;
  row.settings.assign(wire.settings.begin(), wire.settings.end());
}

void FromWire(const Rpc::QBObjectAttrs& wire, QBObjectAttributes& attributes) {
  // The two parts are joined without a separator, so the folder has to bring its own: "/q/" and
  // "{0B7E}" give "/q/{0B7E}".
  attributes.objectPath = wire.folder + wire.uuid;
  attributes.rights.assign(wire.accessData.begin(), wire.accessData.end());
  attributes.attributes = wire.attributes;
  attributes.homePath = wire.homePath;
}

void FromWire(const Rpc::RuntimeInfoRecord& wire, TaskRuntimeInfo& info) {
  info.PersistentTaskId = wire.persistentTaskId;
  info.RuntimeTaskId = wire.runtimeTaskId;
  // The state numbers are cast as they come, so a value without an enumerator is kept too; the
  // proxy test reads back 8194.
  info.CurrentState = static_cast<TaskState>(wire.state);
  info.PreviousState = static_cast<TaskState>(wire.previousState);
  info.CompletePercent = wire.completePercent;
  info.StartTime = static_cast<std::int64_t>(wire.startTime);
  info.EstimatedFinishTime = static_cast<std::int64_t>(wire.estimatedFinishTime);
}

Rpc::RpcTaskFilter ToWire(const TaskFilter& filter) {
  // The braces fill the wire struct by position, so this order has to follow its declaration. The
  // two flags travel as 1 or 0.
  return Rpc::RpcTaskFilter{static_cast<std::int32_t>(filter.TypeMask), filter.Type, filter.Category,
                            static_cast<std::int16_t>(filter.Persistent ? 1 : 0),
                            static_cast<std::int16_t>(filter.Temporary ? 1 : 0)};
}

Rpc::TaskSettingsTemplateRecord ToWire(const Settings::TaskSettingsTemplate& templ) {
  // Filled by position as well; the settings are copied, so the record does not depend on templ
  // afterwards.
  return Rpc::TaskSettingsTemplateRecord{templ.type, templ.name, templ.description,
                                         Rpc::RpcBlob(templ.settings.begin(), templ.settings.end())};
}

}  // namespace Tarsk
