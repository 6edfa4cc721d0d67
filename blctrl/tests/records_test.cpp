// Wire records into the client's records: every field lands in the field of
// its name (each test record has a value of its own in every field).
#include "tarsk/blctrl/records.h"

#include <gtest/gtest.h>

#include "fake_records.h"

namespace {

using namespace Tarsk;

TEST(Records, DetailAndAuditRowsKeepEveryField) {
  const Rpc::DetailReportRow d = fake::DetailRow(6);
  Rpt::TaskDetailRecord r;
  FromWire(d, r);
  EXPECT_EQ(r.rowid, 6);
  EXPECT_EQ(r.severity, 2);
  EXPECT_EQ(r.username, L"alice");
  EXPECT_EQ(r.hostname, L"");
  EXPECT_EQ(r.evttime, 1690000006);
  EXPECT_EQ(r.evttype, 8218);
  EXPECT_EQ(r.objtype, 1);
  EXPECT_EQ(r.packtype, L"zip");
  EXPECT_EQ(r.objname, L"/srv/a/6");
  EXPECT_EQ(r.virname, L"EICAR");
  EXPECT_EQ(r.virtype, 4);
  EXPECT_EQ(r.virdanger, 3);
  EXPECT_EQ(r.vircertainty, 1);
  EXPECT_EQ(r.errcode, -5);
  EXPECT_EQ(r.reason, 7);
  EXPECT_EQ(r.execcmd, L"/bin/sh -c x");
  EXPECT_EQ(r.kbid, L"kb1");
  EXPECT_EQ(r.subsys, 9);
  EXPECT_EQ(r.tm_protocol, 10);
  EXPECT_EQ(r.tm_direction, 11);
  EXPECT_EQ(r.mail_sender, L"s@x");
  EXPECT_EQ(r.mail_recipients, L"r@x");
  EXPECT_EQ(r.mail_server, L"mx");
  EXPECT_EQ(r.process_name, L"sh");
  EXPECT_EQ(r.pid, 4242);

  const Rpc::AuditReportRow a = fake::AuditRow(2);
  Rpt::AuditRecord b;
  FromWire(a, b);
  EXPECT_EQ(b.rowid, 2);
  EXPECT_EQ(b.severity, 3);
  EXPECT_EQ(b.username, L"bob");
  EXPECT_EQ(b.evttime, 1680000002);
  EXPECT_EQ(b.evttype, 4118);
  EXPECT_EQ(b.srctype, 1);
  EXPECT_EQ(b.section, 2);
  EXPECT_EQ(b.reason, 3);
  EXPECT_EQ(b.task_name, L"Update");
  EXPECT_EQ(b.objname, L"/etc/x");
  EXPECT_EQ(b.task_state, 5);
  EXPECT_EQ(b.task_state_prev, 3);
  EXPECT_EQ(b.errcode, 0x7FFFFFFFu);
  EXPECT_EQ(b.storage_operation, 6);
  EXPECT_EQ(b.host, L"10.0.0.1");
  EXPECT_EQ(b.block_till, 0x07E9010100000000);
  EXPECT_EQ(b.kbid, "KB42");
  EXPECT_EQ(b.btrace, "trace");
  EXPECT_EQ(b.wstring, L"w \u00fc");
}

TEST(Records, TaskObjectAndHistoryRowsKeepEveryField) {
  Rpt::TaskRecord t;
  FromWire(fake::ReportRow(1), t);
  EXPECT_EQ(t.rowid, 1);
  EXPECT_EQ(t.ptid, L"00000101-a1b2-c3d4-e5f6-0718293a4b5c") << "lower case, no braces";
  EXPECT_EQ(t.rtid, L"00000201-a1b2-c3d4-e5f6-0718293a4b5c");
  EXPECT_EQ(t.name, L"Scan \U0001F50D");
  EXPECT_EQ(t.run_as_user, L"alice");
  EXPECT_EQ(t.status, 3);
  EXPECT_EQ(t.completion_time, 1700000101);
  EXPECT_EQ(t.start_time, 1700000001);
  EXPECT_EQ(t.state, 12);
  EXPECT_EQ(t.type, 8193);
  EXPECT_EQ(t.category, 2);
  EXPECT_EQ(t.severity, 1);

  qb::object o;
  FromWire(fake::ObjectRow(3), o);
  EXPECT_EQ(o.rowid, 3);
  EXPECT_TRUE(o.uuid.empty()) << "the row carries none";
  EXPECT_EQ(o.path, L"/srv/share/3");
  EXPECT_EQ(o.name, L"file \u00e9.exe");
  EXPECT_EQ(o.virname, L"EICAR-Test-File");
  EXPECT_EQ(o.virtype, 4);
  EXPECT_EQ(o.level, -2);
  EXPECT_EQ(o.time, 0x07E8010203040503);
  EXPECT_EQ(o.size, 5ull * 1024 * 1024 * 1024 + 3);
  EXPECT_EQ(o.status, 104);
  EXPECT_EQ(o.sent, 1);
  EXPECT_EQ(o.user, L"root");

  Rpt::HistTaskSettings h;
  FromWire(fake::HistoryRow(fake::IdOf(0xABCDEF01), 4), h);
  EXPECT_EQ(h.rowid, 4);
  EXPECT_EQ(h.rtid, L"abcdef01-a1b2-c3d4-e5f6-0718293a4b5c");
  EXPECT_EQ(h.time, 1600000004);
  EXPECT_EQ(h.data, std::vector<unsigned char>(5, 0xA5));

  QBObjectAttributes attributes;
  FromWire(Rpc::QBObjectAttrs{7, L"{0B7E}.dat", L"/var/lib/norva/Quarantine/", {9}, L"/srv/x"}, attributes);
  EXPECT_EQ(attributes, (QBObjectAttributes{L"/var/lib/norva/Quarantine/{0B7E}.dat", {9}, 7, L"/srv/x"}));
}

TEST(Records, RuntimeRecordsFiltersAndTemplates) {
  Rpc::RuntimeInfoRecord wire = fake::RuntimeRecord(Rpc::RpcTaskFilter{0x10, 5, 1, 1, 0}, 2);
  TaskRuntimeInfo info;
  FromWire(wire, info);
  EXPECT_EQ(info.PersistentTaskId, fake::IdOf(0x302));
  EXPECT_EQ(info.RuntimeTaskId, fake::IdOf(0x402));
  EXPECT_EQ(info.CurrentState, kTaskStateStopped);
  EXPECT_EQ(info.PreviousState, 0x10);
  EXPECT_EQ(info.CompletePercent, 10);
  EXPECT_EQ(info.StartTime, 0x07E8010203040502);
  EXPECT_EQ(info.EstimatedFinishTime, 0x07E8010203050600);

  EXPECT_EQ(ToWire(TaskFilter(0x2000u, 8194, kTaskCategoryGroup, true, false)),
            (Rpc::RpcTaskFilter{0x2000, 8194, 3, 1, 0}));
  EXPECT_EQ(ToWire(TaskFilter(0xFFFFFFFFu, 0, kTaskCategoryUnknown, false, true)),
            (Rpc::RpcTaskFilter{-1, 0, 0, 0, 1}));

  const Settings::TaskSettingsTemplate templ{16385, L"nightly", L"bases only", {1, 2}};
  Settings::TaskSettingsTemplate back;
  FromWire(ToWire(templ), back);
  EXPECT_EQ(back, templ);
}

}  // namespace
