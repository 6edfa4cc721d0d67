// What the stand-in main service (fake_service.cpp) answers, made the same
// way on both sides so the tests can check every field that came back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ipc/control_interface.h"

namespace fake {

using namespace Tarsk::Rpc;

inline Uuid IdOf(std::uint32_t n) { return Uuid{n, 0xA1B2, 0xC3D4, {0xE5, 0xF6, 0x07, 0x18, 0x29, 0x3A, 0x4B, 0x5C}}; }

// Task ids the service treats apart (by their first field).
inline constexpr std::uint32_t kUnknownTask = 0xDEAD;       // 102 from every task procedure
inline constexpr std::uint32_t kStatisticsTrailer = 0x5701; // statistics followed by stray bytes
inline constexpr std::uint32_t kStatisticsNone = 0x5702;    // no statistics bytes
inline constexpr std::uint32_t kStatisticsJunk = 0x5703;    // bytes that are no container
inline constexpr std::uint32_t kInfoJunk = 0x1203;          // task information that is no container

// The event a started task sends to its subscribers, and its bytes.
inline constexpr std::int32_t kTaskStartedEvent = 8193;
inline std::vector<std::uint8_t> EventBytes(const Uuid& rtid) {
  return {static_cast<std::uint8_t>(rtid.Data1), static_cast<std::uint8_t>(rtid.Data1 >> 8), 0x42};
}

inline QBObjectRow ObjectRow(std::int64_t id) {
  QBObjectRow r;
  r.id = id;
  r.path = L"/srv/share/" + std::to_wstring(id);
  r.name = id % 2 ? L"file \u00e9.exe" : L"";
  r.virname = L"EICAR-Test-File";
  r.virtype = 4;
  r.level = -2;
  r.time = 0x07E8010203040500 + id;
  r.size = 5ull * 1024 * 1024 * 1024 + static_cast<std::uint64_t>(id);  // past 4 GiB
  r.status = 104;
  r.sent = 1;
  r.user = L"root";
  return r;
}

inline TaskReportRow ReportRow(std::int64_t id) {
  TaskReportRow r;
  r.id = id;
  r.ptid = IdOf(0x100 + static_cast<std::uint32_t>(id));
  r.rtid = IdOf(0x200 + static_cast<std::uint32_t>(id));
  r.name = id % 2 ? L"Scan \U0001F50D" : L"";
  r.runAsUser = L"alice";
  r.status = 3;
  r.completionTime = 1700000100 + id;
  r.startTime = 1700000000 + id;
  r.state = 12;
  r.type = 8193;
  r.category = 2;
  r.severity = 1;
  return r;
}

inline DetailReportRow DetailRow(std::int64_t id) {
  DetailReportRow r;
  r.id = id;
  r.severity = 2;
  r.username = L"alice";
  r.hostname = L"";
  r.evttime = 1690000000 + id;
  r.evttype = 8218;
  r.objtype = 1;
  r.packtype = L"zip";
  r.objname = L"/srv/a/" + std::to_wstring(id);
  r.virname = L"EICAR";
  r.virtype = 4;
  r.virdanger = 3;
  r.vircertainty = 1;
  r.errcode = -5;
  r.reason = 7;
  r.execcmd = L"/bin/sh -c x";
  r.kbid = L"kb1";
  r.subsys = 9;
  r.tm_protocol = 10;
  r.tm_direction = 11;
  r.mail_sender = L"s@x";
  r.mail_recipients = L"r@x";
  r.mail_server = L"mx";
  r.process_name = L"sh";
  r.pid = 4242;
  return r;
}

inline AuditReportRow AuditRow(std::int64_t id) {
  AuditReportRow r;
  r.id = id;
  r.severity = 3;
  r.username = L"bob";
  r.evttime = 1680000000 + id;
  r.evttype = 4118;
  r.srctype = 1;
  r.section = 2;
  r.reason = 3;
  r.task_name = L"Update";
  r.objname = L"/etc/x";
  r.task_state = 5;
  r.task_state_prev = 3;
  r.errcode = 0x7FFFFFFF;
  r.storage_operation = 6;
  r.host = L"10.0.0.1";
  r.block_till = 0x07E9010100000000;
  r.kbid = "KB42";
  r.btrace = "trace";
  r.wstring = L"w \u00fc";
  return r;
}

inline TaskSettingsHistoryRow HistoryRow(const Uuid& rtid, std::int32_t i) {
  return TaskSettingsHistoryRow{i, rtid, 1600000000 + i, RpcBlob(static_cast<std::size_t>(i) + 1, 0xA5)};
}

// The runtime records of GetRuntimeInfos: `filter.category` records whose
// fields show the filter that arrived.
inline RuntimeInfoRecord RuntimeRecord(const RpcTaskFilter& filter, std::int32_t i) {
  RuntimeInfoRecord r;
  r.persistentTaskId = IdOf(0x300 + static_cast<std::uint32_t>(i));
  r.runtimeTaskId = IdOf(0x400 + static_cast<std::uint32_t>(i));
  r.state = filter.type;
  r.previousState = filter.typeMask;
  r.completePercent = static_cast<std::uint8_t>(filter.persistent * 10 + filter.temporary);
  r.startTime = 0x07E8010203040500ull + static_cast<std::uint64_t>(i);
  r.estimatedFinishTime = 0x07E8010203050600ull;
  return r;
}

}  // namespace fake
