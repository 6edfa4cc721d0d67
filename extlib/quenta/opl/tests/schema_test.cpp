// Table mappings: the SQL texts of every declared table (run against a real
// database), field look-up, visitor dispatch and refused declarations.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "quenta/marl/marl.h"
#include "quenta/opl/qb_schema.h"
#include "quenta/opl/query.h"
#include "quenta/opl/report_schemas.h"
#include "quenta/opl/schema.h"
#include "test_util.h"

namespace {

using Quenta::opl::field_base;
using Quenta::opl::table_base;

// One row pairs a mapping with its four expected texts. The row owns nothing: the mapping pointer
// refers to a process-wide instance and the texts are string literals, so the rows can be copied
// freely.
struct TableTexts {
  const table_base* table;
  const char* create;
  const char* insert;
  const char* update;
  const char* erase;
};

// Brings up each schema and then lists its mappings with their expected texts, written out in full
// so that a changed column name, order or type shows up as a plain text difference.
std::vector<TableTexts> AllDeclaredTables() {
  using namespace Tarsk::Rpt;
  // The schemas have to come first. Their declarations give each mapping its table name, and the
  // first `record_mapping::instance()` call without a name throws, as the last test of this file
  // shows.
  Quenta::opl::schema<AuditReportSchema>::instance();
  Quenta::opl::schema<TaskReportSchema>::instance();
  Quenta::opl::schema<TaskDetailReportShema>::instance();
  Quenta::opl::schema<qb::schema>::instance();
  // The where clause depends on the keys: a table with a declared key is addressed by it, as
  // `statistics` is by `rtid`, while a table without one, such as `hsettings`, falls back to
  // `rowid`. The set list names every column, keys included.
  return {
      {&Quenta::opl::record_mapping<AuditRecord>::instance(),
       "create table report (severity int,username text,host text,block_till int,evttime int,evttype int,"
       "section int,srctype int,objname text,task_state int,task_name text,task_state_prev int,"
       "storage_operation int,errcode int,reason int,kbid text,btrace text,wstring text);",
       "insert into report (severity,username,host,block_till,evttime,evttype,section,srctype,objname,task_state,"
       "task_name,task_state_prev,storage_operation,errcode,reason,kbid,btrace,wstring) values(:severity,"
       ":username,:host,:block_till,:evttime,:evttype,:section,:srctype,:objname,:task_state,:task_name,"
       ":task_state_prev,:storage_operation,:errcode,:reason,:kbid,:btrace,:wstring);",
       "update report set severity=:severity,username=:username,host=:host,block_till=:block_till,"
       "evttime=:evttime,evttype=:evttype,section=:section,srctype=:srctype,objname=:objname,"
       "task_state=:task_state,task_name=:task_name,task_state_prev=:task_state_prev,"
       "storage_operation=:storage_operation,errcode=:errcode,reason=:reason,kbid=:kbid,btrace=:btrace,"
       "wstring=:wstring where rowid=:rowid;",
       "delete from report where rowid=:rowid;"},
      {&Quenta::opl::record_mapping<TaskRecord>::instance(),
       "create table report (rtid text primary key,ptid text,status int,start_time int,completion_time int,"
       "name text,type int,state int,category int,run_as_user text,severity int);",
       "insert into report (rtid,ptid,status,start_time,completion_time,name,type,state,category,run_as_user,"
       "severity) values(:rtid,:ptid,:status,:start_time,:completion_time,:name,:type,:state,:category,"
       ":run_as_user,:severity);",
       "update report set rtid=:rtid,ptid=:ptid,status=:status,start_time=:start_time,"
       "completion_time=:completion_time,name=:name,type=:type,state=:state,category=:category,"
       "run_as_user=:run_as_user,severity=:severity where rtid=:rtid;",
       "delete from report where rtid=:rtid;"},
      {&Quenta::opl::record_mapping<TaskStatistics>::instance(),
       "create table statistics (rtid text primary key,data blob);",
       "insert into statistics (rtid,data) values(:rtid,:data);",
       "update statistics set rtid=:rtid,data=:data where rtid=:rtid;", "delete from statistics where rtid=:rtid;"},
      {&Quenta::opl::record_mapping<TaskSettings>::instance(), "create table settings (rtid text primary key,data blob);",
       "insert into settings (rtid,data) values(:rtid,:data);",
       "update settings set rtid=:rtid,data=:data where rtid=:rtid;", "delete from settings where rtid=:rtid;"},
      {&Quenta::opl::record_mapping<HistTaskSettings>::instance(), "create table hsettings (rtid text,time int,data blob);",
       "insert into hsettings (rtid,time,data) values(:rtid,:time,:data);",
       "update hsettings set rtid=:rtid,time=:time,data=:data where rowid=:rowid;",
       "delete from hsettings where rowid=:rowid;"},
      {&Quenta::opl::record_mapping<TaskDetailRecord>::instance(),
       "create table report (severity int,username text,hostname text,evttime int,evttype int,objtype int,"
       "packtype text,objname text,virname text,virtype int,virdanger int,vircertainty int,errcode int,reason int,"
       "execcmd text,subsys int,kbid text,tm_protocol int,tm_direction int,mail_sender text,mail_recipients text,"
       "mail_server text,process_name text,pid int);",
       "insert into report (severity,username,hostname,evttime,evttype,objtype,packtype,objname,virname,virtype,"
       "virdanger,vircertainty,errcode,reason,execcmd,subsys,kbid,tm_protocol,tm_direction,mail_sender,"
       "mail_recipients,mail_server,process_name,pid) values(:severity,:username,:hostname,:evttime,:evttype,"
       ":objtype,:packtype,:objname,:virname,:virtype,:virdanger,:vircertainty,:errcode,:reason,:execcmd,:subsys,"
       ":kbid,:tm_protocol,:tm_direction,:mail_sender,:mail_recipients,:mail_server,:process_name,:pid);",
       "update report set severity=:severity,username=:username,hostname=:hostname,evttime=:evttime,"
       "evttype=:evttype,objtype=:objtype,packtype=:packtype,objname=:objname,virname=:virname,virtype=:virtype,"
       "virdanger=:virdanger,vircertainty=:vircertainty,errcode=:errcode,reason=:reason,execcmd=:execcmd,"
       "subsys=:subsys,kbid=:kbid,tm_protocol=:tm_protocol,tm_direction=:tm_direction,mail_sender=:mail_sender,"
       "mail_recipients=:mail_recipients,mail_server=:mail_server,process_name=:process_name,pid=:pid "
       "where rowid=:rowid;",
       "delete from report where rowid=:rowid;"},
      {&Quenta::opl::record_mapping<qb::object>::instance(),
       "create table objects (uuid text primary key,path text,name text,virname text,virtype int,level int,"
       "time int,size int,status int,sent int,user text);",
       "insert into objects (uuid,path,name,virname,virtype,level,time,size,status,sent,user) values(:uuid,:path,"
       ":name,:virname,:virtype,:level,:time,:size,:status,:sent,:user);",
       "update objects set uuid=:uuid,path=:path,name=:name,virname=:virname,virtype=:virtype,level=:level,"
       "time=:time,size=:size,status=:status,sent=:sent,user=:user where uuid=:uuid;",
       "delete from objects where uuid=:uuid;"},
      {&Quenta::opl::record_mapping<qb::attributes>::instance(),
       "create table objattrs (uuid text primary key,attrs int,rights blob);",
       "insert into objattrs (uuid,attrs,rights) values(:uuid,:attrs,:rights);",
       "update objattrs set uuid=:uuid,attrs=:attrs,rights=:rights where uuid=:uuid;",
       "delete from objattrs where uuid=:uuid;"},
  };
}

// Each table goes through a whole life cycle on its own database: create, insert, update, read
// back, delete. The order matters, since each step works on the row the insert left behind.
TEST(DeclaredTables, TextsAreExactAndRunOnSqlite) {
  opl_test::TempDir dir;
  int n = 0;
  for (const auto& t : AllDeclaredTables()) {
    SCOPED_TRACE(t.table->table_name());
    EXPECT_EQ(t.table->create_statement(), t.create);
    EXPECT_EQ(t.table->insert_statement(), t.insert);
    EXPECT_EQ(t.table->update_statement(), t.update);
    EXPECT_EQ(t.table->delete_statement(), t.erase);

    // Every text compiles and runs on a real database: one file per table,
    // since several schemas use the table name "report".
    Quenta::marl::connection<char> db(dir.file("t" + std::to_string(n++) + ".db"), Quenta::marl::sync_off);
    // The table must exist before the commands below are used, because SQLite resolves table and
    // column names when it compiles a statement.
    db.execute(t.table->create_statement());
    Quenta::marl::command<char> insert(db, t.table->insert_statement());
    // The same text goes into every column, int and blob ones too. SQLite column types are
    // affinities rather than strict types, so it stores "k" there without an error.
    for (std::size_t i = 0; i < insert.parameter_count(); ++i) insert.parameter_at(i).bind(std::string("k"));
    EXPECT_EQ(insert.execute(), 1);
    Quenta::marl::command<char> update(db, t.table->update_statement());
    // A keyed table names its key twice, as in `set rtid=:rtid ... where rtid=:rtid`. SQLite
    // treats equal names as one parameter, so a single "k" both sets the key and finds the
    // inserted row, whose key is "k" as well.
    for (std::size_t i = 0; i < update.parameter_count(); ++i) {
      if (update.parameter_at(i).name() == ":rowid") {
        // The insert above is still the last one on this connection and an update does not change
        // this value, so it addresses the inserted row.
        update.parameter_at(i).bind(db.last_insert_rowid());
      } else {
        update.parameter_at(i).bind(std::string("k"));
      }
    }
    // Zero here would mean that the statement compiled but its where clause missed the row.
    EXPECT_EQ(update.execute(), 1);

    // The query of all rows reads the row back through a snapshot.
    const Quenta::opl::detail::query_core all(dir.file("t" + std::to_string(n - 1) + ".db"), *t.table);
    // `rowid` is selected by name because `*` leaves it out in SQLite, and the alias fixes the
    // column name used for the look-up below. The two blanks at the end belong to the expected
    // text.
    EXPECT_EQ(all.cursor_text(), std::string("SELECT *,rowid as rowid FROM ") + t.table->table_name() + "  ");
    std::uint64_t rows = 0;
    // The row count comes back through the second argument, separately from the snapshot that
    // holds the rows.
    auto snapshot = all.snapshot(all.cursor_text(), rows);
    EXPECT_EQ(rows, 1u);
    ASSERT_FALSE(snapshot.eof());
    // One column more than the declared fields, for the added `rowid`: `statistics` declares two
    // fields, so its snapshot has three columns.
    EXPECT_EQ(snapshot.fields().size(), t.table->fields().size() + 1);
    // This holds for keyed tables too: a text primary key does not replace the `rowid` that SQLite
    // gives each row.
    EXPECT_EQ(snapshot.fields().column("rowid").as_int64(), db.last_insert_rowid());

    // The delete comes last because the snapshot needs the row. It has only key parameters or only
    // `:rowid`, so one of the two branches below binds everything. Note that the look-up takes the
    // bare name, while `name()` above returns it with its colon.
    Quenta::marl::command<char> erase(db, t.table->delete_statement());
    if (erase.has_parameter("rowid")) {
      erase.parameter("rowid").bind(db.last_insert_rowid());
    } else {
      // Insert and update both wrote "k" into every column, so "k" matches whichever column is the
      // key.
      for (std::size_t i = 0; i < erase.parameter_count(); ++i) erase.parameter_at(i).bind(std::string("k"));
    }
    EXPECT_EQ(erase.execute(), 1);
  }
}

// A database prefix goes in front of the table name only; the column list and the parameters stay
// as they are.
TEST(DeclaredTables, PrefixedTextsLeaveTheCachedOnesAlone) {
  const auto& m = Quenta::opl::record_mapping<Tarsk::Rpt::TaskSettings>::instance();
  Quenta::opl::schema<Tarsk::Rpt::TaskReportSchema>::instance();
  EXPECT_EQ(m.create_statement("inmem"), "create table inmem.settings (rtid text primary key,data blob);");
  EXPECT_EQ(m.insert_statement("inmem"), "insert into inmem.settings (rtid,data) values(:rtid,:data);");
  // Asked after the prefixed calls on purpose: had one of them overwritten the stored text,
  // `inmem.` would appear here.
  EXPECT_EQ(m.create_statement(), "create table settings (rtid text primary key,data blob);");
}

// The query compares the number of tables found with the number declared, so its single column is
// 1 only if all of them exist. Four declared tables give `count(*)==4`.
TEST(DeclaredTables, ExistsQueries) {
  struct Case {
    // Held by value, so the text outlives the expression that produced it.
    std::string actual;
    const char* expected;
  };
  const Case cases[] = {
      {Quenta::opl::schema<Tarsk::Rpt::TaskReportSchema>::instance().exists_query(),
       "select count(*)==4 as cnt from sqlite_master where type='table' and tbl_name in "
       "('report','statistics','settings','hsettings');"},
      {Quenta::opl::schema<Tarsk::Rpt::AuditReportSchema>::instance().exists_query(),
       "select count(*)==1 as cnt from sqlite_master where type='table' and tbl_name in ('report');"},
      {Quenta::opl::schema<qb::schema>::instance().exists_query(),
       "select count(*)==2 as cnt from sqlite_master where type='table' and tbl_name in ('objects','objattrs');"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

// Runs the query on both sides of the create step. A `count(*)` select yields a row even when
// nothing matches, so `cnt` can be read in both cases.
TEST(DeclaredTables, ExistsQueryCountsTablesOnSqlite) {
  opl_test::TempDir dir;
  const auto& s = Quenta::opl::schema<Tarsk::Rpt::TaskReportSchema>::instance();
  Quenta::marl::connection<char> db(dir.file("r.db"), Quenta::marl::sync_off);
  auto before = db.execute(s.exists_query());
  // The new database has no tables, so the comparison is 0==4, which SQLite returns as 0.
  EXPECT_EQ(before.fields().get("cnt").as_int(), 0);
  db.execute(s.create_text());
  auto after = db.execute(s.exists_query());
  // `create_text()` made all four tables in one call, so 4==4 gives 1. The value is a yes or no,
  // not the number of tables.
  EXPECT_EQ(after.fields().get("cnt").as_int(), 1);
}

TEST(DeclaredTables, NewRecordDefaults) {
  qb::object o;
  // A GUID text has 36 characters, and the two braces make 38. This is an ASSERT because `front()`
  // and `back()` below need a non-empty string.
  ASSERT_EQ(o.uuid.size(), 38u);
  EXPECT_EQ(o.uuid.front(), L'{');
  EXPECT_EQ(o.uuid.back(), L'}');
  // Comparing the text with its own lower-case copy shows that it has no upper-case hex digits,
  // without knowing the random value.
  EXPECT_EQ(o.uuid, [&] {
    std::wstring lower = o.uuid;
    for (auto& c : lower) c = static_cast<wchar_t>(towlower(c));
    return lower;
  }());
  // Each new object draws its own identifier, which matters because `uuid` is the primary key of
  // the `objects` table.
  EXPECT_NE(qb::object().uuid, o.uuid);
  EXPECT_EQ(o.virtype, 301);
  EXPECT_EQ(o.level, 404);
  EXPECT_EQ(o.status, 100);
  EXPECT_EQ(o.rowid, -1);
  EXPECT_NE(o.time, 0);
  // The low byte of a packed time is zero, as in the worked value below.
  EXPECT_EQ(o.time & 0xFF, 0);

  // 2026-03-04 05:06:07 local time.
  std::tm tm{};
  // `tm_year` counts from 1900 and `tm_mon` from zero, so 126 and 2 mean March 2026.
  tm.tm_year = 126;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 5;
  tm.tm_min = 6;
  tm.tm_sec = 7;
  // A negative value lets `mktime` work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  // `mktime` reads the fields as local time and the packing turns the result back into local time,
  // so the expected value is the same in every time zone.
  const std::int64_t packed = qb::pack_local_time(static_cast<std::int64_t>(mktime(&tm)));
  // From the top: 0x07EA is the year 2026 in 16 bits, then one byte each for month 3, day 4, hour
  // 5, minute 6 and second 7, then a zero byte. With the larger units higher up, packed values
  // sort in time order.
  EXPECT_EQ(static_cast<std::uint64_t>(packed), 0x07EA030405060700ull);

  EXPECT_EQ(Tarsk::Rpt::TaskRecord().status, 6);
  EXPECT_EQ(Tarsk::Rpt::TaskRecord().state, 1);
  // A detail record starts with -1 as its event time, whereas the audit record below starts with a
  // real one.
  EXPECT_EQ(Tarsk::Rpt::TaskDetailRecord().evttime, -1);
  // The exact value differs from run to run, so only a lower bound is checked: 1700000000 is a
  // Unix time in November 2023.
  EXPECT_GT(Tarsk::Rpt::AuditRecord().evttime, 1700000000);
}

// ---- mappings declared by the tests ---------------------------------------

struct Row {
  // Not declared as a column in `RowSchema`; the mapping knows `rowid` by itself.
  std::int64_t rowid = -1;
  // The capital letter matters to the look-up test, which finds "Name" and expects "name" to be
  // refused.
  std::wstring Name;
  bool flag = false;
  std::int32_t number = 0;
  std::int64_t wide = 0;
  std::vector<char> bytes;
};

// Declares one column for each kind of value the visitors below tell apart. The order of the calls
// is the order in which the fields are visited, and the tests rely on it.
struct RowSchema {
  static void declare(Quenta::opl::schema<RowSchema>& s) {
    s.declare_table<Row>("rows")
        .declare_key(&Row::Name, "Name")
        .declare_field(&Row::flag, "flag")
        .declare_field(&Row::number, "number")
        .declare_field(&Row::wide, "wide")
        .declare_field(&Row::bytes, "bytes");
  }
};

// Makes sure the schema has been declared before the mapping is asked for without a name. Tests
// call it first, so they do not depend on which test ran before, and repeated calls return the
// same mapping.
const table_base& Rows() {
  Quenta::opl::schema<RowSchema>::instance();
  return Quenta::opl::record_mapping<Row>::instance();
}

TEST(FieldLookup, RowidInAnyCaseOtherNamesExactly) {
  const auto& m = Rows();
  // `RowSchema` never declares this field, yet it is found in any spelling, reported under its
  // lower-case name and marked as a primary key beside the declared key `Name`.
  for (const char* name : {"rowid", "ROWID", "RowId"}) {
    const field_base& f = m.field(name);
    EXPECT_STREQ(f.name(), "rowid");
    EXPECT_STREQ(f.sql_type(), "int");
    EXPECT_TRUE(f.is_primary_key());
  }
  EXPECT_STREQ(m.field("Name").name(), "Name");
  EXPECT_TRUE(m.field("Name").is_primary_key());
  EXPECT_FALSE(m.field("flag").is_primary_key());
  EXPECT_STREQ(m.field("bytes").sql_type(), "blob");
  EXPECT_STREQ(m.field("flag").sql_type(), "int");

  // Written as try and catch rather than `EXPECT_THROW` because the contents of the error record
  // are checked too. `FAIL()` ends the test if nothing was thrown.
  try {
    m.field("name");
    FAIL() << "a name in another case was found";
  } catch (const Quenta::opl::opl_error<Quenta::opl::opl_runtime_error_type>& e) {
    EXPECT_EQ(e.record()->description(), "not found");
    EXPECT_STREQ(e.record()->category(), "opl_runtime_error");
    EXPECT_EQ(e.code(), 0xFFFFFFFFu);
  }
  // A null name is a different error from an unknown one: an invalid argument instead of a runtime
  // error, so callers can tell them apart by type.
  try {
    m.field(nullptr);
    FAIL();
  } catch (const Quenta::opl::opl_error<Quenta::opl::opl_invalid_argument_error_type>& e) {
    EXPECT_EQ(e.record()->description(), "wrong field name");
    EXPECT_STREQ(e.record()->category(), "opl_invalid_argument_error");
  }
}

TEST(FieldLookup, InstanceKeepsItsFirstName) {
  // Fixes the table name as "rows" first. If "other" were the first name given, the mapping would
  // keep that one, and a later declaration as "rows" would be refused.
  Rows();
  EXPECT_STREQ(Quenta::opl::record_mapping<Row>::instance("other").table_name(), "rows");
  // There is one mapping per record type, whatever name is passed, so its address can serve as its
  // identity.
  EXPECT_EQ(&Quenta::opl::record_mapping<Row>::instance(), &Quenta::opl::record_mapping<Row>::instance("x"));
}

// Records every visit as "type:name".
struct Recorder : Quenta::opl::typed_link<Row>,
                  Quenta::opl::typed_value<bool>,
                  Quenta::opl::typed_value<std::int32_t>,
                  Quenta::opl::typed_value<std::int64_t>,
                  Quenta::opl::typed_value<std::wstring>,
                  Quenta::opl::typed_value<std::vector<char>> {
  explicit Recorder(Row* r) : typed_link<Row>(r) {}
  // Besides noting the call, some of the overloads store a value. The test then finds it in the
  // record, which proves that the reference is the record's own member and not a copy.
  void visit(const char* n, bool& v) override { seen.push_back(std::string("bool:") + n), v = true; }
  void visit(const char* n, std::int32_t& v) override { seen.push_back(std::string("int32:") + n), v = 7; }
  void visit(const char* n, std::int64_t&) override { seen.push_back(std::string("int64:") + n); }
  void visit(const char* n, std::wstring& v) override { seen.push_back(std::string("wstring:") + n), v = L"w"; }
  void visit(const char* n, std::vector<char>&) override { seen.push_back(std::string("bytes:") + n); }
  std::vector<std::string> seen;
};

// Handles only wide strings; optionally skips the other fields.
struct OnlyText : Quenta::opl::typed_link<Row>, Quenta::opl::typed_value<std::wstring> {
  explicit OnlyText(Row* r) : typed_link<Row>(r) {}
  void visit(const char*, std::wstring&) override { ++count; }
  int count = 0;
};
// Adding the `typed_array` interface is all that changes: with it, fields of other types are
// passed over instead of ending the visit with an error.
struct OnlyTextSkipping : OnlyText, Quenta::opl::typed_array {
  using OnlyText::OnlyText;
  void visit_array(const char*, unsigned char*, std::size_t) override {}
};

struct Other {
  std::int64_t rowid = -1;
};
// Handles wide strings just as `OnlyText` does, so the linked record type is the only thing that
// does not fit a field of `Row`.
struct OtherLink : Quenta::opl::typed_link<Other>, Quenta::opl::typed_value<std::wstring> {
  OtherLink() : typed_link<Other>(nullptr) {}
  void visit(const char*, std::wstring&) override {}
};

// The fields arrive in the order of the calls in `RowSchema::declare`, each at the overload for
// its member type. `rowid` is not among them.
TEST(Visitors, DispatchByMemberTypeInDeclarationOrder) {
  Rows();
  Row row;
  Recorder v(&row);
  Quenta::opl::record_mapping<Row>::visit_fields(v);
  EXPECT_EQ(v.seen, (std::vector<std::string>{"wstring:Name", "bool:flag", "int32:number", "int64:wide", "bytes:bytes"}));
  EXPECT_TRUE(row.flag);
  EXPECT_EQ(row.number, 7);
  EXPECT_EQ(row.Name, L"w");
}

// The 32-bit kinds int, unsigned int, long and unsigned long are four
// interfaces; bool is its own too.
struct Widths {
  std::int64_t rowid = -1;
  // `int_t` and `std::int32_t` must be distinct types although both hold 32 bits. `WidthRecorder`
  // inherits `typed_value` for each of them, and naming the same base class twice would not
  // compile.
  Quenta::opl::int_t i = 0;
  Quenta::opl::uint_t ui = 0;
  std::int32_t l = 0;
  std::uint32_t ul = 0;
  bool b = false;
};

struct WidthsSchema {
  static void declare(Quenta::opl::schema<WidthsSchema>& s) {
    s.declare_table<Widths>("widths")
        .declare_field(&Widths::i, "i")
        .declare_field(&Widths::ui, "ui")
        .declare_field(&Widths::l, "l")
        .declare_field(&Widths::ul, "ul")
        .declare_field(&Widths::b, "b");
  }
};

struct WidthRecorder : Quenta::opl::typed_link<Widths>,
                       Quenta::opl::typed_value<Quenta::opl::int_t>,
                       Quenta::opl::typed_value<Quenta::opl::uint_t>,
                       Quenta::opl::typed_value<std::int32_t>,
                       Quenta::opl::typed_value<std::uint32_t>,
                       Quenta::opl::typed_value<bool> {
  explicit WidthRecorder(Widths* r) : typed_link<Widths>(r) {}
  // Each overload writes a different value, so a field sent to the wrong interface would show up
  // in the record as well as in the list of names.
  void visit(const char* n, Quenta::opl::int_t& v) override { seen.push_back(std::string("int:") + n), v = -1; }
  void visit(const char* n, Quenta::opl::uint_t& v) override { seen.push_back(std::string("uint:") + n), v = 2; }
  void visit(const char* n, std::int32_t& v) override { seen.push_back(std::string("long:") + n), v = -3; }
  void visit(const char* n, std::uint32_t& v) override { seen.push_back(std::string("ulong:") + n), v = 4; }
  void visit(const char* n, bool& v) override { seen.push_back(std::string("bool:") + n), v = true; }
  std::vector<std::string> seen;
};

// Handles long only: an int member is not handed to it.
struct OnlyLong : Quenta::opl::typed_link<Widths>, Quenta::opl::typed_value<std::int32_t> {
  explicit OnlyLong(Widths* r) : typed_link<Widths>(r) {}
  void visit(const char* n, std::int32_t&) override { seen.push_back(n); }
  std::vector<std::string> seen;
};

TEST(Visitors, IntLongAndBoolReachTheirOwnInterfaces) {
  // Pins the size of the type list and the places of two entries, counted from zero, so that
  // inserting or moving a type fails at compile time.
  static_assert(std::tuple_size_v<Quenta::opl::value_types> == 15);
  static_assert(std::is_same_v<std::tuple_element_t<4, Quenta::opl::value_types>, Quenta::opl::int_t>);
  static_assert(std::is_same_v<std::tuple_element_t<7, Quenta::opl::value_types>, std::uint32_t>);
  Quenta::opl::schema<WidthsSchema>::instance();
  const auto& m = Quenta::opl::record_mapping<Widths>::instance();
  // All five kinds share the SQL word "int". The difference between them matters to visitors only
  // and cannot be seen in the create statement.
  for (const char* name : {"i", "ui", "l", "ul", "b"}) EXPECT_STREQ(m.field(name).clone()->sql_type(), "int") << name;

  Widths row;
  WidthRecorder v(&row);
  Quenta::opl::record_mapping<Widths>::visit_fields(v);
  EXPECT_EQ(v.seen, (std::vector<std::string>{"int:i", "uint:ui", "long:l", "ulong:ul", "bool:b"}));
  EXPECT_EQ(row.i, -1);
  EXPECT_EQ(row.ui, 2u);
  EXPECT_EQ(row.l, -3);
  EXPECT_EQ(row.ul, 4u);
  EXPECT_TRUE(row.b);

  // The first declared field is the `int_t` member `i`, which this visitor does not handle, so the
  // visit stops there. `seen` stays empty although `l` further on would have been accepted.
  OnlyLong strict(&row);
  try {
    Quenta::opl::record_mapping<Widths>::visit_fields(strict);
    FAIL();
  } catch (const Quenta::opl::opl_error<Quenta::opl::opl_unexpected_filed_type>& e) {
    EXPECT_EQ(e.record()->description(), "unknown type for field 'i'");
  }
  EXPECT_TRUE(strict.seen.empty());
}

// The audit severity is an int, the other audit numbers are longs.
TEST(Visitors, AuditSeverityIsAnInt) {
  // Everything here is checked at compile time. Changing one of these member types would send the
  // field to another visitor interface, and a visitor without that interface would then throw.
  static_assert(std::is_same_v<decltype(Tarsk::Rpt::AuditRecord::severity), Quenta::opl::int_t>);
  static_assert(std::is_same_v<decltype(Tarsk::Rpt::AuditRecord::evttype), std::int32_t>);
  static_assert(std::is_same_v<decltype(Tarsk::Rpt::TaskRecord::severity), std::int32_t>);
  static_assert(std::is_same_v<decltype(Tarsk::Rpt::TaskDetailRecord::severity), std::int32_t>);
}

// `OnlyText` would throw at `flag` if it had a record. With a null record the visit ends quietly
// before field types matter, so no call is counted.
TEST(Visitors, NullRecordIsANoOpEvenForUnhandledTypes) {
  Rows();
  OnlyText v(nullptr);
  EXPECT_NO_THROW(Quenta::opl::record_mapping<Row>::visit_fields(v));
  EXPECT_EQ(v.count, 0);
}

// The same fields are visited twice, with and without the skipping interface. The strict visitor
// gets past `Name` and fails at the second field, `flag`.
TEST(Visitors, UnhandledTypeIsRefusedUnlessTheVisitorSkips) {
  Rows();
  Row row;
  OnlyText strict(&row);
  try {
    Quenta::opl::record_mapping<Row>::visit_fields(strict);
    FAIL();
  } catch (const Quenta::opl::opl_error<Quenta::opl::opl_unexpected_filed_type>& e) {
    EXPECT_EQ(e.code(), 0x00FFFFFFu);
    EXPECT_EQ(e.record()->description(), "unknown type for field 'flag'");
    EXPECT_STREQ(e.record()->category(), "opl_unexpected_filed_type");
    // The source position is part of the expected record, so a change to either the reported file
    // or the line fails here.
    EXPECT_STREQ(e.record()->file(), "extlib/quenta/include/quenta/opl/dstypes");
    EXPECT_EQ(e.record()->line(), 121u);
  }
  OnlyTextSkipping skipping(&row);
  EXPECT_NO_THROW(Quenta::opl::record_mapping<Row>::visit_fields(skipping));
  // `Name` is the only wide string in `Row`; the other four fields were skipped.
  EXPECT_EQ(skipping.count, 1);
}

TEST(Visitors, RowidDescriptorCannotBeVisited) {
  const auto& m = Rows();
  Row row;
  Recorder v(&row);
  try {
    // The descriptor serves look-up and cloning only. `Recorder` does handle 64-bit integers, so
    // the refusal comes from the descriptor and not from a missing overload.
    m.field("rowid").accept(v);
    FAIL();
  } catch (const Quenta::opl::opl_error<Quenta::opl::opl_runtime_error_type>& e) {
    EXPECT_EQ(e.record()->description(), "not implemented");
  }
  EXPECT_STREQ(m.field("rowid").clone()->name(), "rowid");
}

TEST(Visitors, VisitorOfAnotherRecordTypeIsABadCast) {
  const auto& m = Rows();
  OtherLink v;
  // The visitor holds a null record, yet this still throws: the link is cast to the field's record
  // type before the null record could turn the visit into a no-op.
  EXPECT_THROW(m.field("Name").accept(v), std::bad_cast);
}

// A descriptor built by hand reports an empty type word, and cloning fills it in. Descriptors
// found through a mapping already have theirs, as the look-up test above shows.
TEST(Visitors, DeclaredDescriptorHasNoTypeWordItsCloneHasOne) {
  Quenta::opl::typed_field<Row, std::int64_t> f(&Row::wide, "wide", false);
  EXPECT_STREQ(f.sql_type(), "");
  EXPECT_STREQ(f.clone()->sql_type(), "int");
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  EXPECT_STREQ((Quenta::opl::typed_field<Row, std::wstring>(&Row::Name, "n", true).clone()->sql_type()), "text");
}

// ---- declarations that must be refused or have special texts -----------------

struct KeyOnly {
  std::int64_t rowid = -1;
  std::wstring k;
};
struct KeyOnlySchema {
  static void declare(Quenta::opl::schema<KeyOnlySchema>& s) { s.declare_table<KeyOnly>("t").declare_key(&KeyOnly::k, "k"); }
};

struct TwoKeys {
  std::int64_t rowid = -1;
  std::int32_t a = 0;
  std::wstring b;
  std::string c;
};
struct TwoKeysSchema {
  static void declare(Quenta::opl::schema<TwoKeysSchema>& s) {
    // The second key follows an ordinary field, so the test also shows that keys are collected
    // wherever they stand in the declaration.
    s.declare_table<TwoKeys>("two")
        .declare_key(&TwoKeys::a, "a")
        .declare_field(&TwoKeys::c, "c")
        .declare_key(&TwoKeys::b, "b");
  }
};

// Compares texts only; no database is opened here.
TEST(Declarations, KeyOnlyAndTwoKeyTables) {
  Quenta::opl::schema<KeyOnlySchema>::instance();
  const auto& k = Quenta::opl::record_mapping<KeyOnly>::instance();
  EXPECT_EQ(k.create_statement(), "create table t (k text primary key);");
  // The key is in the set list as well, so even a table with nothing but a key gets a complete
  // update statement.
  EXPECT_EQ(k.update_statement(), "update t set k=:k where k=:k;");
  EXPECT_EQ(k.delete_statement(), "delete from t where k=:k;");

  Quenta::opl::schema<TwoKeysSchema>::instance();
  const auto& t = Quenta::opl::record_mapping<TwoKeys>::instance();
  EXPECT_EQ(t.create_statement(), "create table two (a int primary key,c text,b text primary key);");
  // The where clause joins the keys with `and` in declaration order and leaves out `c`, which is
  // not a key.
  EXPECT_EQ(t.update_statement(), "update two set a=:a,c=:c,b=:b where a=:a and b=:b;");
  EXPECT_EQ(t.delete_statement(), "delete from two where a=:a and b=:b;");
}

TEST(Declarations, BuildingTwiceChangesNothing) {
  Quenta::opl::schema<TwoKeysSchema>::instance();
  auto& t = Quenta::opl::record_mapping<TwoKeys>::instance();
  const std::string create = t.create_statement(), update = t.update_statement();
  // Building must replace the stored texts. If it appended to them, the column lists would come
  // out twice.
  t.build_statements();
  EXPECT_EQ(t.create_statement(), create);
  EXPECT_EQ(t.update_statement(), update);
}

struct Dup {
  std::int64_t rowid = -1;
  std::int32_t a = 0;
  std::int32_t b = 0;
};
struct DupSchema {
  static void declare(Quenta::opl::schema<DupSchema>& s) {
    // Two different members under one column name: duplicates are judged by the name, not by the
    // member.
    s.declare_table<Dup>("dup").declare_field(&Dup::a, "a").declare_field(&Dup::b, "a");
  }
};
struct Empty {
  std::int64_t rowid = -1;
};
struct EmptySchema {
  static void declare(Quenta::opl::schema<EmptySchema>& s) { s.declare_table<Empty>("empty"); }
};
struct RowidColumn {
  std::int64_t rowid = -1;
  std::int64_t other = 0;
};
struct RowidColumnSchema {
  static void declare(Quenta::opl::schema<RowidColumnSchema>& s) {
    // Mixed case on purpose. The name `rowid` is matched in any case, so this spelling collides
    // with the built-in field too.
    s.declare_table<RowidColumn>("r").declare_field(&RowidColumn::other, "RowID");
  }
};

TEST(Declarations, DuplicateColumnsAndEmptyTablesAreRefused) {
  using Refused = Quenta::opl::opl_error<Quenta::opl::opl_invalid_argument_error_type>;
  try {
    Quenta::opl::schema<DupSchema>::instance();
    FAIL();
  } catch (const Refused& e) {
    EXPECT_EQ(e.record()->description(), "duplicate field name 'a' in table 'dup'");
  }
  // The refused declaration leaves the mapping in place, since asking for it without a name does
  // not throw, but no statements were built for it.
  EXPECT_TRUE(Quenta::opl::record_mapping<Dup>::instance().create_statement().empty());

  try {
    Quenta::opl::schema<EmptySchema>::instance();
    FAIL();
  } catch (const Refused& e) {
    EXPECT_EQ(e.record()->description(), "table 'empty' has no columns");
  }
  EXPECT_TRUE(Quenta::opl::record_mapping<Empty>::instance().create_statement().empty());

  EXPECT_THROW(Quenta::opl::schema<RowidColumnSchema>::instance(), Refused);
}

// One record type in two databases, as the settings files share their rows.
struct SectionRow {
  std::int64_t rowid = -1;
  std::int32_t section = 0;
  std::vector<unsigned char> data;
  std::wstring note;  // not a column
};
// The parameter is not used in the body. It only makes `SectionSchema<1>` and `SectionSchema<2>`
// separate schema types with identical declarations.
template <int N>
struct SectionSchema {
  static void declare(Quenta::opl::schema<SectionSchema>& s) {
    // `template` is required here because the type of `s` depends on `N`; without it the `<` would
    // be read as a comparison.
    s.template declare_table<SectionRow>("settings")
        .declare_key(&SectionRow::section, "section")
        .declare_field(&SectionRow::data, "data");
  }
};
// Differs in two ways: `section` is not a key, and `data` is missing.
struct OtherColumnsSchema {
  static void declare(Quenta::opl::schema<OtherColumnsSchema>& s) {
    s.declare_table<SectionRow>("settings").declare_field(&SectionRow::section, "section");
  }
};
struct FewerColumnsSchema {
  static void declare(Quenta::opl::schema<FewerColumnsSchema>& s) {
    s.declare_table<SectionRow>("settings").declare_key(&SectionRow::section, "section");
  }
};
// The column names and the key agree with `SectionSchema`; only the member behind "data" differs,
// a wide string (text) where the other has bytes (blob).
struct OtherTypeSchema {
  static void declare(Quenta::opl::schema<OtherTypeSchema>& s) {
    s.declare_table<SectionRow>("settings")
        .declare_key(&SectionRow::section, "section")
        .declare_field(&SectionRow::note, "data");
  }
};
// The columns are the same and only the table name differs, which leads to a different refusal.
struct OtherNameSchema {
  static void declare(Quenta::opl::schema<OtherNameSchema>& s) {
    s.declare_table<SectionRow>("other")
        .declare_key(&SectionRow::section, "section")
        .declare_field(&SectionRow::data, "data");
  }
};

// The two matching schemas must be declared first, because the first declaration sets the columns
// that later ones are compared with.
TEST(Declarations, RecordSharedByTwoSchemasMustBeDeclaredAlike) {
  const auto& a = Quenta::opl::schema<SectionSchema<1>>::instance();
  const auto& b = Quenta::opl::schema<SectionSchema<2>>::instance();
  ASSERT_EQ(a.tables().size(), 1u);
  ASSERT_EQ(b.tables().size(), 1u);
  // Both schemas hold the same mapping object, not two equal ones.
  EXPECT_EQ(a.tables()[0], b.tables()[0]);
  EXPECT_EQ(b.tables()[0]->create_statement(), "create table settings (section int primary key,data blob);");
  // The second declaration was compared with the first and not added to it; otherwise there would
  // be four fields.
  EXPECT_EQ(b.tables()[0]->fields().size(), 2u);

  using Refused = Quenta::opl::opl_error<Quenta::opl::opl_invalid_argument_error_type>;
  try {
    Quenta::opl::schema<OtherColumnsSchema>::instance();
    FAIL();
  } catch (const Refused& e) {
    EXPECT_EQ(e.record()->description(), "table 'settings' is already declared with other columns");
  }
  try {
    Quenta::opl::schema<OtherNameSchema>::instance();
    FAIL();
  } catch (const Refused& e) {
    EXPECT_EQ(e.record()->description(), "the record is already mapped to table 'settings'");
  }
  EXPECT_EQ(b.tables()[0]->fields().size(), 2u);

  // Declarations that agree column by column as far as they go, but list
  // fewer columns or give one another type.
  struct Differing {
    const char* what;
    // Each schema is a type of its own, so the call that declares it is wrapped in a function to
    // let one loop run them all.
    std::function<void()> declare;
  };
  const Differing differing[] = {
      {"fewer columns", [] { Quenta::opl::schema<FewerColumnsSchema>::instance(); }},
      {"another column type", [] { Quenta::opl::schema<OtherTypeSchema>::instance(); }},
  };
  for (const auto& d : differing) {
    SCOPED_TRACE(d.what);
    try {
      d.declare();
      // Unlike `FAIL()`, this does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const Refused& e) {
      EXPECT_EQ(e.record()->description(), "table 'settings' is already declared with other columns");
    }
  }
  // After four refused declarations the shared mapping still has its first text, so a failed
  // schema does not disturb those already using the record.
  EXPECT_EQ(b.tables()[0]->create_statement(), "create table settings (section int primary key,data blob);");
}

// Kept out of every schema and used by the next test alone. A mapping lives as long as the
// process, so naming it anywhere earlier would make the first call there succeed.
struct Unnamed {
  std::int64_t rowid = -1;
};

TEST(Declarations, FirstInstanceWithoutNameIsRefusedAndConstructsNothing) {
  try {
    Quenta::opl::record_mapping<Unnamed>::instance();
    FAIL();
  } catch (const Quenta::opl::opl_error<Quenta::opl::opl_invalid_argument_error_type>& e) {
    EXPECT_EQ(e.record()->description(), "wrong mapping name");
    EXPECT_STREQ(e.record()->file(), "extlib/quenta/include/quenta/opl/schema");
    EXPECT_EQ(e.record()->line(), 102u);
  }
  // A mapping keeps the first name it gets, so finding "later" proves that the refused call left
  // no instance behind.
  EXPECT_STREQ(Quenta::opl::record_mapping<Unnamed>::instance("later").table_name(), "later");
}

}  // namespace
