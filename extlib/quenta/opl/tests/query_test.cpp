// The object query layer: the SQL of queries, reads through snapshots, the
// store database's writes and table checks.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "items.h"
#include "quenta/opl/query.h"
#include "quenta/opl/report_schemas.h"
#include "test_util.h"

namespace {

using namespace Quenta::opl;
using opl_test::Item;
using opl_test::ItemSchema;
using opl_test::Keyed;

// Shared access to the Item mapping. The tests look up fields through it and also call it bare
// before their first query, because the schema has to be declared by then.
const table_base& M() { return opl_test::ItemMapping(); }

// Compares only generated SQL text, so the path is just a placeholder for constructing the query.
// The conditions are named objects because each one's parameter name appears in the expected text.
TEST(QueryText, ConditionsOrderPagingAndAggregates) {
  const std::wstring path = L"/unused.db";
  M();  // the schema is declared before its records are queried
  const query<Item> all(path);
  const equal eq(M().field("number"), 5);
  const great_eq ge(M().field("number"), 10);
  const less_eq le(M().field("number"), 20);
  const equal by_name(M().field("name"), L"a");
  const like name_like(M().field("name"), L"b%");
  const not_equal big(M().field("big"), 3LL);
  const equal tag(M().field("tag"), "t");
  const less by_id(M().field("ROWID"), 9LL);
  // Parameter names are generated per condition, so the expected SQL takes them from the very
  // object passed to where(). An equal condition built a second time would have another name and
  // the texts would differ.
  auto p = [](const auto& c) { return ":" + c.parameter_name(); };

  struct Case {
    const char* what;
    std::string actual;
    std::string expected;
  };
  // The comparison is exact, including the doubled blanks where a condition or an order is absent.
  // Paging takes the offset first: page_text(20, 10) becomes LIMIT 10 OFFSET 20, and a size of
  // 1000000 is cut to 10000. Ordering by a field adds rowid in the same direction, which settles
  // ties. A where() after order_by() drops the order, so callers must order last.
  const Case cases[] = {
      {"all rows", all.cursor_text(), "SELECT *,rowid as rowid FROM items  "},
      {"one condition", all.where(eq).cursor_text(), "SELECT *,rowid as rowid FROM items where number=" + p(eq) + " "},
      {"two conditions on one field", all.where(ge).where(le).cursor_text(),
       "SELECT *,rowid as rowid FROM items where (number>=" + p(ge) + ") and (number<=" + p(le) + ") "},
      {"or inside and", all.where(or_expr(by_name, name_like)).where(big).cursor_text(),
       "SELECT *,rowid as rowid FROM items where ((name=" + p(by_name) + ") or (name like " + p(name_like) +
           ")) and (big!=" + p(big) + ") "},
      {"narrow text and row id", all.where(and_expr(tag, by_id)).cursor_text(),
       "SELECT *,rowid as rowid FROM items where (tag=" + p(tag) + ") and (rowid<" + p(by_id) + ") "},
      {"order by field", all.order_by(M().field("name"), true).cursor_text(),
       "SELECT *,rowid as rowid FROM items  order by name collate nocase desc , rowid  desc "},
      {"order ascending after where", all.where(eq).order_by(M().field("number"), false).cursor_text(),
       "SELECT *,rowid as rowid FROM items where number=" + p(eq) + " order by number collate nocase asc , rowid  asc "},
      {"where clears the order", all.order_by("rowid desc").where(eq).cursor_text(),
       "SELECT *,rowid as rowid FROM items where number=" + p(eq) + " "},
      {"order by text", all.order_by("rowid desc").cursor_text(), "SELECT *,rowid as rowid FROM items  order by rowid desc"},
      {"page", all.page_text(20, 10), "SELECT *,rowid as rowid FROM items    LIMIT 10 OFFSET 20 "},
      {"page is capped", all.page_text(5, 1000000), "SELECT *,rowid as rowid FROM items    LIMIT 10000 OFFSET 5 "},
      {"top", all.where(eq).top_text(), "SELECT *,rowid as rowid FROM items where number=" + p(eq) + "  LIMIT 1 OFFSET 0 "},
      {"count", all.aggregate_text("count(*)"), "SELECT count(*) FROM items  "},
      {"aggregate with condition", all.where(eq).aggregate_text("max(rowid)"),
       "SELECT max(rowid) FROM items where number=" + p(eq) + " "},
      {"row identifiers", all.order_by("rowid").rowid_text(), "SELECT rowid FROM items   order by rowid"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

// Two conditions on one field, such as number>=10 and number<=20, need separate parameters in one
// statement. The name is therefore the field name plus a hexadecimal suffix that differs for each
// constructed condition.
TEST(QueryText, ParameterNamesAreUniquePerCondition) {
  const std::regex form("number_[0-9a-f]+");
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) {
    equal e(M().field("number"), i);
    EXPECT_TRUE(std::regex_match(e.parameter_name(), form)) << e.parameter_name();
    names.push_back(e.parameter_name());
  }
  std::sort(names.begin(), names.end());
  // std::unique only finds adjacent duplicates, hence the sort before it. It returns the end
  // iterator just when no name occurs twice.
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
  // A copy is the same condition: same name.
  equal e(M().field("number"), 1);
  EXPECT_EQ(e.to_string(), e.clone()->to_string());
}

// A field name becomes part of the SQL text, while values go in through parameters. An unknown
// name must therefore be refused at the lookup, and null is refused with an error type of its own.
TEST(QueryText, FieldNamesComeOnlyFromTheMapping) {
  EXPECT_THROW(M().field("name; drop table items"), opl_error<opl_runtime_error_type>);
  EXPECT_THROW(M().field(nullptr), opl_error<opl_invalid_argument_error_type>);
}

// Errors of lookups and walks name a fixed source and line.
TEST(QueryText, ErrorsNameTheirSourceAndLine) {
  opl_test::TempDir dir;
  // Opening the database creates its tables, so the queries below reach the end of an empty result
  // instead of failing on a missing table.
  schema_database<ItemSchema> db;
  db.open(dir.file("items.db"));
  const query<Item> none(db);
  Item it;
  struct Case {
    const char* what;
    std::function<void()> fail;
    const char* source;
    std::uint32_t line;
    const char* description;
  };
  // The sources and lines are literal values held in the error record and compared exactly. The
  // last three cases depend on the items table staying empty, since a single row would make the
  // reads succeed.
  const Case cases[] = {
      {"null field name", [] { M().field(nullptr); }, "extlib/quenta/include/quenta/opl/schema", 168,
       "wrong field name"},
      {"unknown field", [] { M().field("nope"); }, "extlib/quenta/include/quenta/opl/schema", 173, "not found"},
      {"record cursor at the end", [&] { none.cursor().fetch(it); }, "extlib/quenta/include/quenta/opl/cursor", 70,
       "eof cursor<R>"},
      {"row identifier cursor at the end", [&] { none.rowid_cursor().fetch(); },
       "extlib/quenta/include/quenta/opl/cursor", 161, "eof cursor<R>"},
      {"top of nothing", [&] { none.top(it); }, "extlib/quenta/include/quenta/opl/query", 156,
       "eof query<R,DBTypes>::top"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.fail();
      // ADD_FAILURE records the failure and lets the loop go on to the remaining cases, where FAIL
      // would leave the test.
      ADD_FAILURE() << "no error";
    } catch (const Quenta::Error& e) {
      EXPECT_STREQ(e.record()->file(), c.source);
      EXPECT_EQ(e.record()->line(), c.line);
      EXPECT_EQ(e.record()->description(), c.description);
      EXPECT_EQ(e.code(), 0xFFFFFFFFu);
    }
  }
}

// Gives each test a new fixture with its own directory and an open, empty store.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    M();
    db_.open(path_);
  }
  // Derives every value from i so that expected results can be worked out by hand. Make(4) has
  // name "name 4", big 4000000000000, tag "tag1" and flag false. The row identifier is left for
  // insert to set.
  Item Make(int i) {
    Item it;
    it.name = L"name " + std::to_wstring(i);
    it.number = i;
    it.big = 1000000000000LL * i;
    it.tag = "tag" + std::to_string(i % 3);
    it.flag = i % 2 == 1;
    return it;
  }
  // Numbers always start at 0, so a second Fill adds duplicates instead of continuing. In a table
  // not yet used, number i gets row identifier i + 1.
  void Fill(int n) {
    for (int i = 0; i < n; ++i) {
      Item it = Make(i);
      db_.insert(it);
    }
  }
  // Walks the cursor to its end and keeps the order of the rows. Each row is read into a new Item,
  // because fetch leaves a member untouched when its column is absent and an old value could carry
  // over.
  std::vector<std::int32_t> Numbers(const query<Item>& q) {
    std::vector<std::int32_t> out;
    for (auto c = q.cursor(); !c.eof(); c.move_next()) {
      Item it;
      c.fetch(it);
      out.push_back(it.number);
    }
    return out;
  }

  // The order of these members matters: path_ is built from dir_, and destruction runs in reverse,
  // so the database goes before the directory that holds its file.
  opl_test::TempDir dir_;
  std::wstring path_ = dir_.file("items.db");
  schema_database<ItemSchema> db_;
};

TEST_F(StoreTest, EveryMemberTypeRoundTrips) {
  Item in;
  // Mixes characters inside and outside the 16-bit range and ends in a lone surrogate, 0xDC80,
  // which is not valid Unicode text but must still come back unchanged.
  in.name = L"\u6587\u4ef6 \U0001F600 \xDC80";
  in.number = -7;
  in.big = -(1LL << 40);
  in.tag = "narrow";
  in.flag = true;
  in.c = -5;
  in.uc = 250;
  in.s = -30000;
  in.us = 65000;
  in.u = 0xFFFFFFF0u;
  // Above the largest signed 64-bit number, the widest integer SQLite stores, yet it must read
  // back equal.
  in.ubig = 0xFFFFFFFFFFFFFFF0ull;
  // The zero byte in the middle shows that the length is kept and that reading does not stop at a
  // terminator.
  in.raw = {'a', '\0', 'b'};
  in.data = {0, 255, 7};
  // insert both returns the new row identifier and writes it into the record, which is why it
  // takes a record it can change.
  const std::int64_t id = db_.insert(in);
  EXPECT_EQ(id, in.rowid);
  EXPECT_GT(id, 0);

  Item out;
  query<Item>(db_).top(out);
  EXPECT_EQ(out.rowid, id);
  EXPECT_EQ(out.name, in.name);
  EXPECT_EQ(out.number, in.number);
  EXPECT_EQ(out.big, in.big);
  EXPECT_EQ(out.tag, in.tag);
  EXPECT_EQ(out.flag, in.flag);
  EXPECT_EQ(out.c, in.c);
  EXPECT_EQ(out.uc, in.uc);
  EXPECT_EQ(out.s, in.s);
  EXPECT_EQ(out.us, in.us);
  EXPECT_EQ(out.u, in.u);
  EXPECT_EQ(out.ubig, in.ubig);
  EXPECT_EQ(out.raw, in.raw);
  EXPECT_EQ(out.data, in.data);

  // Empty blobs come back empty.
  Item empty;
  db_.insert(empty);
  Item back;
  // Filled beforehand so that an empty result proves the read replaced the old content and did not
  // merely skip the column.
  back.data = {1};
  query<Item>(db_).where(equal(M().field("rowid"), empty.rowid)).top(back);
  EXPECT_TRUE(back.data.empty());
  EXPECT_TRUE(back.raw.empty());
}

// An int member (the audit severity) is stored, selected and read back like
// the long members around it.
TEST(AuditStore, IntMembersRoundTripAndSelect) {
  opl_test::TempDir dir;
  schema_database<Tarsk::Rpt::AuditReportSchema> db;
  db.open(dir.file("audit.db"));
  for (std::int32_t severity : {-5, 0, 7, INT32_MAX}) {
    Tarsk::Rpt::AuditRecord r;
    r.severity = severity;
    // Negating is in range for each listed severity; INT32_MIN would overflow here. The opposite
    // sign also reveals a mix-up of the two columns.
    r.evttype = -severity;
    db.insert(r);
  }
  const auto& m = record_mapping<Tarsk::Rpt::AuditRecord>::instance();
  Tarsk::Rpt::AuditRecord out;
  query<Tarsk::Rpt::AuditRecord>(db).where(equal(m.field("severity"), -5)).top(out);
  EXPECT_EQ(out.severity, -5);
  EXPECT_EQ(out.evttype, 5);
  query<Tarsk::Rpt::AuditRecord>(db).where(equal(m.field("severity"), INT32_MAX)).top(out);
  EXPECT_EQ(out.severity, INT32_MAX);
  // Of -5, 0, 7 and INT32_MAX, only the last two are greater than 0.
  EXPECT_EQ(query<Tarsk::Rpt::AuditRecord>(db).where(great(m.field("severity"), 0)).count(), 2u);
}

TEST_F(StoreTest, ConditionsSelectTheRightRows) {
  Fill(30);
  const query<Item> q(db_);
  struct Case {
    const char* what;
    query<Item> q;
    std::vector<std::int32_t> expected;
  };
  // The rows hold numbers 0 to 29. In the like pattern, _ stands for exactly one character, so
  // "name 2" is left out and 20 to 29 match. For big above 27000000000000, rows 28 and 29 remain,
  // and only 28 has tag1, as 28 % 3 is 1. The quotes in the last case are part of a bound value,
  // so they are compared as plain text and match no name.
  const Case cases[] = {
      {"equal", q.where(equal(M().field("number"), 7)), {7}},
      {"two conditions on one field", q.where(great_eq(M().field("number"), 10)).where(less(M().field("number"), 13)),
       {10, 11, 12}},
      {"or", q.where(or_expr(equal(M().field("number"), 3), equal(M().field("number"), 25))), {3, 25}},
      {"like on wide text", q.where(like(M().field("name"), L"name 2_")), {20, 21, 22, 23, 24, 25, 26, 27, 28, 29}},
      {"64-bit and narrow", q.where(great(M().field("big"), 27000000000000LL)).where(equal(M().field("tag"), "tag1")),
       {28}},
      {"not equal and less_eq", q.where(less_eq(M().field("number"), 2)).where(not_equal(M().field("number"), 1LL)), {0, 2}},
      {"descending order", q.where(less(M().field("number"), 3)).order_by(M().field("number"), true), {2, 1, 0}},
      {"nothing", q.where(equal(M().field("name"), L"x' or '1'='1")), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Numbers(c.q), c.expected) << c.what;
}

TEST_F(StoreTest, CursorsPagesAndRowIdentifiers) {
  Fill(25);
  const auto q = query<Item>(db_).order_by(M().field("number"), false);
  auto all = q.cursor();
  EXPECT_EQ(all.count(), 25u);  // known before the walk

  // Offset 20 with a page size of 10 leaves five of the 25 rows. count() reports the rows actually
  // in the page, not the size asked for.
  auto page = q.cursor(20, 10);
  EXPECT_EQ(page.count(), 5u);
  std::vector<std::int32_t> numbers;
  for (; !page.eof(); page.move_next()) {
    Item it;
    page.fetch(it);
    numbers.push_back(it.number);
  }
  EXPECT_EQ(numbers, (std::vector<std::int32_t>{20, 21, 22, 23, 24}));

  // Numbers 0, 1 and 2 were inserted first and have row identifiers 1, 2 and 3, so descending
  // order gives 3, 2, 1.
  auto ids = query<Item>(db_).where(less(M().field("number"), 3)).order_by("rowid desc").rowid_cursor();
  EXPECT_EQ(ids.count(), 3u);
  std::vector<std::int64_t> got;
  for (; !ids.eof(); ids.move_next()) got.push_back(ids.fetch());
  EXPECT_EQ(got, (std::vector<std::int64_t>{3, 2, 1}));
  try {
    ids.fetch();
    FAIL();
  } catch (const opl_error<opl_out_of_range_error_type>& e) {
    EXPECT_EQ(e.record()->description(), "eof cursor<R>");
  }
}

TEST_F(StoreTest, TopCountAndAggregates) {
  Fill(10);
  const query<Item> q(db_);
  Item it;
  // An assertion that stops the test, because the record read here is examined next. Descending
  // order makes the first row the largest number, 9.
  ASSERT_TRUE(q.where(great(M().field("number"), 4)).order_by(M().field("number"), true).try_top(it));
  EXPECT_EQ(it.number, 9);
  EXPECT_EQ(q.count(), 10u);
  // Numbers 0, 3, 6 and 9 are the ones divisible by 3, which gives four rows.
  EXPECT_EQ(q.where(equal(M().field("tag"), "tag0")).count(), 4u);
  EXPECT_EQ(q.aggregate("max(rowid)"), 10u);
  EXPECT_EQ(q.aggregate("min(rowid)"), 1u);
  // With no matching row, max yields null and aggregate returns 0, so a caller cannot tell this
  // from a real result of 0.
  EXPECT_EQ(q.where(great(M().field("number"), 100)).aggregate("max(rowid)"), 0u);  // null
}

TEST_F(StoreTest, EmptyResults) {
  const query<Item> q(db_);
  auto c = q.cursor();
  EXPECT_EQ(c.count(), 0u);
  EXPECT_TRUE(c.eof());
  Item it;
  // A marker value: if it is still there after the failed reads, they did not touch the record.
  it.number = 42;
  try {
    c.fetch(it);
    FAIL();
  } catch (const opl_error<opl_out_of_range_error_type>& e) {
    EXPECT_EQ(e.record()->description(), "eof cursor<R>");
    EXPECT_STREQ(e.record()->category(), "opl_out_of_range_error");
  }
  // try_top reports an empty result by returning false and leaves the record as it was, with rowid
  // still at its initial -1. top, below, throws for the same situation.
  EXPECT_FALSE(q.try_top(it));
  EXPECT_EQ(it.number, 42);
  EXPECT_EQ(it.rowid, -1);
  try {
    q.top(it);
    FAIL();
  } catch (const opl_error<opl_out_of_range_error_type>& e) {
    EXPECT_EQ(e.record()->description(), "eof query<R,DBTypes>::top");
  }
  EXPECT_EQ(q.count(), 0u);
}

TEST_F(StoreTest, WritesByKeyAndByRowIdentifier) {
  // No key column: update and delete address the row inserted.
  Item a = Make(1), b = Make(2);
  db_.insert(a);
  db_.insert(b);
  // The row identifier that insert stored in the record is what finds the row again, so changing
  // the name does not affect which row is updated.
  a.name = L"changed";
  EXPECT_TRUE(db_.update_by_key(a));
  Item read;
  query<Item>(db_).where(equal(M().field("rowid"), a.rowid)).top(read);
  EXPECT_EQ(read.name, L"changed");
  EXPECT_TRUE(db_.erase_by_key(a));
  // The row is already gone, and the result says whether a row was deleted, so this is false and
  // not an error.
  EXPECT_FALSE(db_.erase_by_key(a));
  EXPECT_EQ(query<Item>(db_).count(), 1u);

  // A key column.
  Keyed k;
  k.key = L"k1";
  k.value = 1;
  db_.insert(k);
  k.value = 2;
  EXPECT_TRUE(db_.update_by_key(k));
  Keyed missing;
  missing.key = L"none";
  // An update whose key matches nothing returns false; it does not insert the record.
  EXPECT_FALSE(db_.update_by_key(missing));
  Keyed back;
  query<Keyed>(db_).top(back);
  EXPECT_EQ(back.value, 2);
  EXPECT_EQ(back.key, L"k1");
  EXPECT_THROW(db_.insert(k), Quenta::marl::marl_error);  // the key exists

  // erase with and without a condition gives the number of rows deleted.
  Fill(10);
  EXPECT_EQ(db_.erase<Item>(less(M().field("number"), 5)), 6);  // 0..4 and the earlier row 2
  // Eleven items were present, the earlier row and ten new ones. Six went above, so five are left
  // for the erase without a condition, which leaves the Keyed table alone.
  EXPECT_EQ(db_.erase<Item>(), 5);
  EXPECT_EQ(query<Item>(db_).count(), 0u);
  EXPECT_EQ(query<Keyed>(db_).count(), 1u);
}

TEST_F(StoreTest, SnapshotsAreStableAndLeaveTheFileUnlocked) {
  Fill(5);
  auto c = query<Item>(db_).cursor();
  ASSERT_EQ(c.count(), 5u);
  // Writes while a cursor is open neither wait nor change the cursor.
  Fill(5);
  // Fill ran twice and each run inserted a number 0, so two rows go. That leaves 5 + 5 - 2 = 8 for
  // the new query at the end, while the open cursor still walks its five.
  EXPECT_EQ(db_.erase<Item>(equal(M().field("number"), 0)), 2);
  int n = 0;
  for (; !c.eof(); c.move_next()) ++n;
  EXPECT_EQ(n, 5);
  EXPECT_EQ(query<Item>(db_).count(), 8u);
}

TEST_F(StoreTest, MissingColumnsKeepTheMemberValue) {
  const std::wstring other = dir_.file("narrow.db");
  {
    // The inner scope closes this connection before the query opens the file. The table is made by
    // hand with fewer columns than the mapping, plus one the mapping does not know.
    Quenta::marl::connection<char> c(other, Quenta::marl::sync_off);
    c.execute("create table items (name text, number int, extra text);");
    c.execute("insert into items values('x', 3, 'e');");
  }
  Item it;
  // Values set before the read show which members it leaves alone: big and tag have no column here
  // and keep them, while name and number are overwritten and the unknown column is ignored.
  it.big = 77;
  it.tag = "kept";
  query<Item>(other).top(it);
  EXPECT_EQ(it.name, L"x");
  EXPECT_EQ(it.number, 3);
  EXPECT_EQ(it.big, 77);
  EXPECT_EQ(it.tag, "kept");
  EXPECT_EQ(it.rowid, 1);
}

TEST_F(StoreTest, TableChecksAndCreation) {
  EXPECT_TRUE(db_.check());
  EXPECT_TRUE(schema_database<ItemSchema>::check(path_));

  // A file that does not exist is created empty and fails the check.
  const std::wstring fresh = dir_.file("fresh.db");
  EXPECT_FALSE(schema_database<ItemSchema>::check(fresh));
  EXPECT_TRUE(std::filesystem::exists(dir_.str() + "/fresh.db"));
  schema_database<ItemSchema> no_create;
  // The second argument makes open leave the tables uncreated, so the check that follows still
  // fails.
  no_create.open(fresh, true);
  EXPECT_FALSE(no_create.check());
  // A query on a file without the table fails with SQLite's error.
  try {
    // The missing table is reported as soon as the cursor is made, before any fetch. Code 1 is
    // SQLite's general error, SQLITE_ERROR.
    query<Item>(fresh).cursor();
    FAIL();
  } catch (const Quenta::marl::marl_error& e) {
    EXPECT_EQ(e.code(), 1u);
    EXPECT_EQ(e.record()->description(), "no such table: items");
  }

  // A file that lost one table gets it back, the other keeps its rows.
  const std::wstring partial = dir_.file("partial.db");
  {
    schema_database<ItemSchema> db;
    db.open(partial);
    Keyed k;
    k.key = L"stays";
    db.insert(k);
    // Only one of the schema's tables is dropped, and that is enough for check() to return false.
    db.connection().execute("drop table items;");
    EXPECT_FALSE(db.check());
  }
  schema_database<ItemSchema> again;
  again.open(partial);
  EXPECT_TRUE(again.check());
  EXPECT_EQ(query<Keyed>(again).count(), 1u);
}

TEST_F(StoreTest, WriteTransactionOnTheStoreConnection) {
  {
    // The inserts of Fill run on the same connection and so belong to this transaction. Leaving
    // the scope without commit() rolls them back, hence the count of 0.
    Quenta::marl::transaction guard(db_.connection());
    Fill(3);
  }
  EXPECT_EQ(query<Item>(db_).count(), 0u);
  {
    Quenta::marl::transaction guard(db_.connection());
    Fill(3);
    guard.commit();
  }
  EXPECT_EQ(query<Item>(db_).count(), 3u);
}

TEST_F(StoreTest, QueriesOnTheStoreReadThroughItsConnection) {
  Fill(2);
  {
    // Inside the store's write transaction its queries see what it wrote; a
    // query on the path reads through a connection of its own, and sees the
    // file as committed.
    Quenta::marl::transaction guard(db_.connection());
    // Two committed rows and three pending ones make five for queries on the store, while the
    // query on the path still counts two.
    Fill(3);
    EXPECT_EQ(query<Item>(db_).count(), 5u);
    EXPECT_EQ(query<Item>(db_).cursor().count(), 5u);
    EXPECT_EQ(query<Item>(path_).count(), 2u);
  }
  EXPECT_EQ(query<Item>(db_).count(), 2u) << "rolled back";

  // No read leaves a statement of the connection running: it would hold the
  // file's read lock, and keep other connections from writing.
  auto running = [this] {
    int n = 0;
    sqlite3* h = db_.connection().handle();
    for (sqlite3_stmt* s = sqlite3_next_stmt(h, nullptr); s != nullptr; s = sqlite3_next_stmt(h, s)) {
      if (sqlite3_stmt_busy(s)) ++n;
    }
    return n;
  };
  // One entry for each way of reading, including a top that finds no row. The cursors are
  // destroyed when their lambda returns, so the count is taken after they are gone.
  const std::vector<std::pair<const char*, std::function<void()>>> reads = {
      {"top",
       [&] {
         Item it;
         query<Item>(db_).top(it);
       }},
      {"no top",
       [&] {
         Item it;
         query<Item>(db_).where(equal(M().field("number"), 99)).try_top(it);
       }},
      {"count", [&] { query<Item>(db_).count(); }},
      {"cursor", [&] { auto c = query<Item>(db_).cursor(); }},
      {"page", [&] { auto c = query<Item>(db_).cursor(1, 1); }},
      {"row identifiers", [&] { auto c = query<Item>(db_).rowid_cursor(); }},
  };
  for (const auto& [what, read] : reads) {
    read();
    // Counted after each read, not once at the end, so that a failure names the read that left a
    // statement running.
    EXPECT_EQ(running(), 0) << what;
  }
}

}  // namespace
