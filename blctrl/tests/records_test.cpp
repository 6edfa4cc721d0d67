// Wire records into the client's records: every field lands in the field of
// its name (each test record has a value of its own in every field).
#include "tarsk/blctrl/records.h"

#include <gtest/gtest.h>

#include "fake_records.h"

namespace {

using namespace Tarsk;

TEST(Records, DetailAndAuditRowsKeepEveryField) {
  Rpc::DetailReportRow d = ipctest::MakeDetailRow(6);
  d.objtype = 11;  // no two number fields alike
  d.tm_direction = 12;
  Rpt::TaskDetailRecord r;
  FromWire(d, r);
  EXPECT_EQ(r.rowid, 6);
  EXPECT_EQ(r.severity, 2);
  EXPECT_EQ(r.username, L"alice");
  EXPECT_EQ(r.hostname, L"fs01");
  EXPECT_EQ(r.evttime, 1690000006);
  EXPECT_EQ(r.evttype, 8218);
  EXPECT_EQ(r.objtype, 11);
  EXPECT_EQ(r.packtype, L"zip");
  EXPECT_EQ(r.objname, L"/srv/share/a.zip//x.com");
  EXPECT_EQ(r.virname, L"EICAR-Test-File");
  EXPECT_EQ(r.virtype, 3);
  EXPECT_EQ(r.virdanger, 2);
  EXPECT_EQ(r.vircertainty, 1);
  EXPECT_EQ(r.errcode, -7);
  EXPECT_EQ(r.reason, 5);
  EXPECT_EQ(r.execcmd, L"sh -c true");
  EXPECT_EQ(r.kbid, L"KB1");
  EXPECT_EQ(r.subsys, 9);
  EXPECT_EQ(r.tm_protocol, 25);
  EXPECT_EQ(r.tm_direction, 12);
  EXPECT_EQ(r.mail_sender, L"a@example.org");
  EXPECT_EQ(r.mail_recipients, L"b@example.org;c@example.org");
  EXPECT_EQ(r.mail_server, L"mx.example.org");
  EXPECT_EQ(r.process_name, L"smbd");
  EXPECT_EQ(r.pid, 4248);

  Rpc::AuditReportRow a = ipctest::MakeAuditRow(2);
  a.task_state_prev = 6;  // no two number fields alike
  a.section = 8;
  Rpt::AuditRecord b;
  FromWire(a, b);
  EXPECT_EQ(b.rowid, 1002);
  EXPECT_EQ(b.severity, 1);
  EXPECT_EQ(b.username, L"root");
  EXPECT_EQ(b.evttime, 1680000002);
  EXPECT_EQ(b.evttype, 4118);
  EXPECT_EQ(b.srctype, 2);
  EXPECT_EQ(b.section, 8);
  EXPECT_EQ(b.reason, 3);
  EXPECT_EQ(b.task_name, L"Scan");
  EXPECT_EQ(b.objname, L"obj");
  EXPECT_EQ(b.task_state, 3);
  EXPECT_EQ(b.task_state_prev, 6);
  EXPECT_EQ(b.errcode, 401u);
  EXPECT_EQ(b.storage_operation, 7);
  EXPECT_EQ(b.host, L"10.0.0.1");
  EXPECT_EQ(b.block_till, -1);
  // Here kbid is a byte string, unlike the wide kbid of the detail record. The byte 0xFF never
  // occurs in valid UTF-8, so a copy that went through a text conversion would fail here.
  EXPECT_EQ(b.kbid, "kb\xff");
  // The length 3 is needed: built from the bare literal, the expected string would stop at the
  // zero byte and hold just "a".
  EXPECT_EQ(b.btrace, std::string("a\0b", 3));
  EXPECT_EQ(b.wstring, L"text");
}

TEST(Records, TaskObjectAndHistoryRowsKeepEveryField) {
  Rpt::TaskRecord t;
  FromWire(fake::ReportRow(1), t);
  EXPECT_EQ(t.rowid, 1);
  EXPECT_EQ(t.ptid, L"00000101-1234-5678-0102-030405060701") << "lower case, no braces";
  EXPECT_EQ(t.rtid, L"00000201-1234-5678-0102-030405060701");
  // The last character lies past U+FFFF, so a conversion that cuts characters to 16 bits fails
  // here.
  EXPECT_EQ(t.name, L"Scan \U0001F50D");
  EXPECT_EQ(t.run_as_user, L"alice");
  EXPECT_EQ(t.status, 3);
  // The two times lie 100 apart, so a swap of start and completion shows.
  EXPECT_EQ(t.completion_time, 1700000101);
  EXPECT_EQ(t.start_time, 1700000001);
  EXPECT_EQ(t.state, 12);
  EXPECT_EQ(t.type, 8193);
  EXPECT_EQ(t.category, 2);
  EXPECT_EQ(t.severity, 1);

  qb::object o;
  FromWire(ipctest::MakeObjectRow(3), o);
  EXPECT_EQ(o.rowid, 3);
  EXPECT_TRUE(o.uuid.empty()) << "the row carries none";
  EXPECT_EQ(o.path, L"/srv/share/3");
  EXPECT_EQ(o.name, L"file \u00e9.exe");
  EXPECT_EQ(o.virname, L"EICAR-Test-File");
  EXPECT_EQ(o.virtype, 4);
  EXPECT_EQ(o.level, -2);
  EXPECT_EQ(o.time, 1700000003);
  // 5 GiB is 5368709120; kept in 32 bits it would shrink to 1 GiB, 1073741824. The ull suffix
  // makes the product 64 bits wide, as it would overflow an int.
  EXPECT_EQ(o.size, 5ull * 1024 * 1024 * 1024) << "past 4 GiB, not cut";
  EXPECT_EQ(o.status, 104);
  EXPECT_EQ(o.sent, 1);
  EXPECT_EQ(o.user, L"root");

  Rpt::HistTaskSettings h;
  FromWire(ipctest::MakeHistoryRow(fake::IdOf(0xABCDEF01), 4), h);
  EXPECT_EQ(h.rowid, 4);
  EXPECT_EQ(h.rtid, L"abcdef01-1234-5678-0102-030405060701");
  EXPECT_EQ(h.time, 1600000004);
  // Parentheses give twelve bytes of 0xA5; braces would give a vector of the two bytes 12 and
  // 0xA5.
  EXPECT_EQ(h.data, std::vector<unsigned char>(12, 0xA5));

  QBObjectAttributes attributes;
  // The wire row carries file name and folder apart, and the record holds one path: the folder,
  // which already ends in a slash, followed by the name. The number 7 comes first on the wire but
  // third in the record.
  FromWire(Rpc::QBObjectAttrs{7, L"{0B7E}.dat", L"/var/lib/norva/Quarantine/", {9}, L"/srv/x"}, attributes);
  EXPECT_EQ(attributes, (QBObjectAttributes{L"/var/lib/norva/Quarantine/{0B7E}.dat", {9}, 7, L"/srv/x"}));
}

TEST(Records, RuntimeRecordsFiltersAndTemplates) {
  Rpc::RuntimeInfoRecord wire = ipctest::MakeRuntimeRecord(Rpc::RpcTaskFilter{0x10, 5, 7, 1, 0}, 2);
  TaskRuntimeInfo info;
  FromWire(wire, info);
  EXPECT_EQ(info.PersistentTaskId, fake::IdOf(302));
  EXPECT_EQ(info.RuntimeTaskId, fake::IdOf(402));
  EXPECT_EQ(info.CurrentState, kTaskStateStopped);
  EXPECT_EQ(info.PreviousState, kTaskStateSuspended);
  EXPECT_EQ(info.CompletePercent, 10);
  // Bits are set in both 32-bit halves, so a copy through a narrower integer fails.
  EXPECT_EQ(info.StartTime, 0x07E8010203040502);
  EXPECT_EQ(info.EstimatedFinishTime, 0x10);

  EXPECT_EQ(ToWire(TaskFilter(0x2000u, 8194, kTaskCategoryGroup, true, false)),
            (Rpc::RpcTaskFilter{0x2000, 8194, 3, 1, 0}));
  // The all-ones unsigned mask arrives as -1 because the wire field is signed; the 32 bits are the
  // same. Both flags are the reverse of the case above, so swapped or constant flags fail in one
  // of the two.
  EXPECT_EQ(ToWire(TaskFilter(0xFFFFFFFFu, 0, kTaskCategoryUnknown, false, true)),
            (Rpc::RpcTaskFilter{-1, 0, 0, 0, 1}));

  const Settings::TaskSettingsTemplate templ{16385, L"nightly", L"bases only", {1, 2}};
  Settings::TaskSettingsTemplate back;
  // A field lost in either direction makes the round trip unequal. Two fields swapped alike in
  // both directions would cancel out and still pass.
  FromWire(ToWire(templ), back);
  EXPECT_EQ(back, templ);
}

}  // namespace
