// Records that the test peer hands out and the tests expect, made the same
// way on both sides so a round trip can be checked field by field.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ipc/control_interface.h"
#include "ipc/wp_interfaces.h"

namespace ipctest {

using namespace Tarsk::Rpc;

// The first field holds all of n, so different numbers give different ids. The last byte keeps
// only the low 8 bits: IdOf(400) ends in 0x90.
inline Uuid IdOf(std::uint32_t n) { return Uuid{n, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, static_cast<std::uint8_t>(n)}}; }

inline WPTaskRuntimeInfo MakeRuntimeInfo(std::int32_t i) {
  WPTaskRuntimeInfo r;
  // The offsets keep the two ids of a record apart, and apart from the small numbers the tests use
  // directly.
  r.persistentTaskId = IdOf(100 + i);
  r.runtimeTaskId = IdOf(200 + i);
  r.taskType = 0x2001 + i;
  r.state = 3;
  r.previousState = 2;
  r.completePercent = static_cast<std::uint8_t>(250 - i);
  r.estimatedFinishTime = -1 - i;
  // Beyond 32 bits, so a stamp cut to its low half would come back as just i.
  r.stamp = (std::int64_t{1} << 40) + i;
  return r;
}

// Every field set apart from its neighbours; texts with characters beyond
// the basic plane and a text at the largest length a u16 count allows.
inline WPEnvironmentInfo MakeEnvironment(std::int32_t pid) {
  WPEnvironmentInfo e;
  e.basesFolder = L"/var/lib/norva/Bases/Current/";
  e.dataFolder = L"/var/lib/norva/Data/";
  e.quarantineFolder = L"%NORVAHALDEAPPDATA%\\Quarantine\\ \U0001F512";
  // The only field that depends on pid; it tells the records of two processes apart.
  e.backupFolder = L"/srv/backup/" + std::to_wstring(pid);
  e.crashDumpEnabled = 1;
  e.crashDumpFolder = std::wstring(65535, L'd');
  e.loggingConfiguration = L"logging=on;layout=basic;sub-system=*";
  e.fileMonitorEvents = WPEventFilter{3, 1, ShortList<std::int32_t>{4097, 8193, -1}};
  e.odsEvents = WPEventFilter{2, 0, {}};
  e.scriptCheckerEvents = WPEventFilter{1, 0, {}};
  e.updateEvents = WPEventFilter{3, 1, {}};
  e.webTrafficEvents = WPEventFilter{4, 0, {}};
  e.mailTrafficEvents = WPEventFilter{3, 1, ShortList<std::int32_t>{0x2000, 0x7FFFFFFF}};
  // Starts with a zero byte, so a copy that treated the key as text would lose all of it.
  e.settingsKey = {0x00, 0xFF, 0x10, 0x20};
  e.tempBasesFolder = L"/var/lib/norva/Bases/Temp/";
  return e;
}

// Copies the filter into the record, so a caller can see from the answer that each filter field
// arrived.
inline RuntimeInfoRecord MakeRuntimeRecord(const RpcTaskFilter& f, std::int32_t i) {
  RuntimeInfoRecord r;
  r.persistentTaskId = IdOf(300 + i);
  r.runtimeTaskId = IdOf(400 + i);
  r.state = f.type;
  r.previousState = f.category;
  // Two fields share one byte: persistent 1 and temporary 0 give 10, the reverse gives 1, so
  // swapped values show.
  r.completePercent = static_cast<std::uint8_t>(f.persistent * 10 + f.temporary);
  r.startTime = 0x07E8010203040500ull + static_cast<std::uint64_t>(i);
  r.estimatedFinishTime = static_cast<PackedDateTime>(f.typeMask);
  return r;
}

inline QBObjectRow MakeObjectRow(std::int64_t id) {
  QBObjectRow r;
  r.id = id;
  r.path = L"/srv/share/" + std::to_wstring(id);
  r.name = L"file \u00e9.exe";
  // Even ids get an empty name, so a list of consecutive ids covers both empty and filled texts.
  r.virname = id % 2 ? L"EICAR-Test-File" : L"";
  r.virtype = 4;
  r.level = -2;
  r.time = 1700000000 + id;
  // 5 GiB does not fit in 32 bits; the ull suffix on the first factor makes the whole product
  // 64-bit.
  r.size = 5ull * 1024 * 1024 * 1024;
  r.status = 104;
  r.sent = 1;
  r.user = L"root";
  return r;
}

inline TaskSettingsHistoryRow MakeHistoryRow(const Uuid& rtid, std::int32_t i) {
  // The settings grow with i: none for 0, 6 bytes for 2. i must not be negative, since the cast
  // would turn it into a huge size.
  return TaskSettingsHistoryRow{i, rtid, 1600000000 + i, RpcBlob(static_cast<std::size_t>(i) * 3, 0xA5)};
}

// Only id, evttime and pid vary with i; the other fields are the same in each row.
inline DetailReportRow MakeDetailRow(std::int32_t i) {
  DetailReportRow r;
  r.id = i;
  r.severity = 2;
  r.username = L"alice";
  r.hostname = L"fs01";
  r.evttime = 1690000000 + i;
  r.evttype = 8218;
  r.objtype = 1;
  r.packtype = L"zip";
  r.objname = L"/srv/share/a.zip//x.com";
  r.virname = L"EICAR-Test-File";
  r.virtype = 3;
  r.virdanger = 2;
  r.vircertainty = 1;
  r.errcode = -7;
  r.reason = 5;
  r.execcmd = L"sh -c true";
  r.kbid = L"KB1";
  r.subsys = 9;
  r.tm_protocol = 25;
  r.tm_direction = 1;
  r.mail_sender = L"a@example.org";
  r.mail_recipients = L"b@example.org;c@example.org";
  r.mail_server = L"mx.example.org";
  r.process_name = L"smbd";
  r.pid = 4242 + i;
  return r;
}

inline AuditReportRow MakeAuditRow(std::int32_t i) {
  AuditReportRow r;
  r.id = 1000 + i;
  r.severity = 1;
  r.username = L"root";
  r.evttime = 1680000000 + i;
  r.evttype = 4118;
  r.srctype = 2;
  r.section = 4;
  r.reason = 3;
  r.task_name = L"Scan";
  r.objname = L"obj";
  r.task_state = 3;
  r.task_state_prev = 2;
  r.errcode = 401;
  r.storage_operation = 7;
  r.host = L"10.0.0.1";
  r.block_till = -1;
  // A narrow string here, unlike the wide kbid of a detail row. The byte 0xff is not valid UTF-8,
  // so the field must travel as raw bytes.
  r.kbid = "kb\xff";
  // The length keeps the zero byte and the "b" after it, which a C string would drop.
  r.btrace = std::string("a\0b", 3);
  r.wstring = L"text";
  return r;
}

}  // namespace ipctest
