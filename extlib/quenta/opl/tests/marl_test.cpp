// The SQLite access layer on real database files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "quenta/marl/marl.h"
#include "test_util.h"

namespace {

using Quenta::marl::basic_command;
using Quenta::marl::basic_connection;
using Quenta::marl::marl_cast_error;
using Quenta::marl::marl_error;

// Gives the text of the first record only; causes hang behind it through next(). An error without
// a record gives an empty string.
std::string Description(const Quenta::Error& e) { return e.record() ? e.record()->description() : std::string(); }

// The default code is -1 as an unsigned number, which the access layer uses for its own errors;
// SQLite's failures carry SQLite's code. The category must be exactly "marl_error", so a cast
// error does not pass. Exceptions of other types leave the function and fail the test.
template <class F>
void ExpectMarlError(F&& f, const std::string& description, std::uint32_t code = 0xFFFFFFFFu) {
  try {
    f();
    ADD_FAILURE() << "no error, expected: " << description;
  } catch (const marl_error& e) {
    EXPECT_EQ(Description(e), description);
    EXPECT_EQ(e.code(), code);
    EXPECT_STREQ(e.record()->category(), "marl_error");
  }
}

// The recordset is a temporary that ends with the statement, so counting leaves no read open on
// the connection. The table name is pasted into the SQL text.
std::int64_t CountRows(basic_connection& c, const std::string& table) {
  return c.execute("select count(*) from " + table + ";").fields().at(0).as_int64();
}

class MarlTest : public ::testing::Test {
 protected:
  // Must stay before path_, whose initializer uses it: members are initialized in declaration
  // order.
  opl_test::TempDir dir_;
  std::wstring path_ = dir_.file("test.db");
};

TEST_F(MarlTest, OpenFailureLeavesTheConnectionClosedAndReusable) {
  basic_connection c;
  EXPECT_FALSE(c.is_open());
  try {
    // SQLite creates a missing file but not a missing folder, so this open has to fail.
    c.open(dir_.file("missing/folder/x.db"), Quenta::marl::sync_off);
    FAIL();
  } catch (const marl_error& e) {
    EXPECT_EQ(e.code(), 14u);  // SQLITE_CANTOPEN
    EXPECT_NE(Description(e).find("unable to open database"), std::string::npos);
    // The description is the layer's own text; SQLite's message and the
    // path follow as its cause.
    EXPECT_EQ(Description(e), "unable to open database");
    ASSERT_NE(e.record()->next(), nullptr);
    EXPECT_EQ(e.record()->next()->code(), 14u);
    EXPECT_NE(e.record()->next()->description().find("missing/folder/x.db"), std::string::npos);
  }
  EXPECT_FALSE(c.is_open());
  EXPECT_TRUE(c.path().empty());
  EXPECT_THROW(c.open(L"", Quenta::marl::sync_off), marl_error);
  // SQLite itself would open a temporary database for an empty name. The layer reports the same
  // error as for a path that cannot be opened.
  ExpectMarlError([&] { c.open(L"", Quenta::marl::sync_off); }, "unable to open database", 14);
  EXPECT_FALSE(c.is_open());
  // The same object is opened after three failures, which shows that none of them left a half-open
  // handle behind.
  c.open(path_, Quenta::marl::sync_off);
  EXPECT_TRUE(c.is_open());
  EXPECT_EQ(c.path(), path_);
  EXPECT_EQ(c.mode(), Quenta::marl::sync_off);
}

// A path always names a file: SQLite's special names and URI options in a
// relative path do not change what is opened.
TEST_F(MarlTest, PathsSpelledLikeSpecialNamesAreFiles) {
  const char* const names[] = {"file:rows.db?mode=memory", "file:other.db", ":memory:"};
  // The member "before" is initialized ahead of the constructor body, so it still gets the old
  // folder. The destructor goes back there, also when a statement of the test throws, and before
  // the fixture's directory object is destroyed.
  struct InFolder {
    explicit InFolder(const std::string& dir) { std::filesystem::current_path(dir); }
    ~InFolder() { std::filesystem::current_path(before); }
    std::filesystem::path before = std::filesystem::current_path();
  } in_folder(dir_.str());
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string n(name);
    {
      // The characters are widened one by one, which is enough for these ASCII names. The
      // connection closes at the end of the block; a database held in memory would be gone by the
      // second open.
      basic_connection c(std::wstring(n.begin(), n.end()), Quenta::marl::sync_off);
      c.execute("create table t (x int);");
      c.execute("insert into t values(1);");
    }
    // The whole spelling, with "?mode=memory" included, has to be the file's name.
    EXPECT_TRUE(std::filesystem::exists(dir_.str() + "/" + n));
    basic_connection again(std::wstring(n.begin(), n.end()), Quenta::marl::sync_off);
    EXPECT_EQ(CountRows(again, "t"), 1);
  }
}

TEST_F(MarlTest, MisuseErrors) {
  basic_connection closed;
  ExpectMarlError([&] { closed.execute("select 1;"); }, "database is not open");
  ExpectMarlError([&] { closed.begin_transaction(); }, "database is not open");

  basic_connection c(path_, Quenta::marl::sync_full);
  basic_command empty(c, "");
  EXPECT_FALSE(empty.compiled());
  ExpectMarlError([&] { empty.execute(); }, "command should be compiled");
  ExpectMarlError([&] { empty.has_parameter("x"); }, "command should be compiled");
  // A text of blanks and semicolons holds no statement and counts as not compiled, like an empty
  // one.
  ExpectMarlError([&] { basic_command(c, "  ;  ").execute(); }, "command should be compiled");
  ExpectMarlError([&] { Quenta::marl::basic_recordset().open(); }, "command should be opened");
  ExpectMarlError([&] { Quenta::marl::basic_recordset().move_next(); }, "recordset should be opened");
  ExpectMarlError([&] { Quenta::marl::basic_recordset().fields(); }, "recordset should be opened");
  EXPECT_TRUE(Quenta::marl::basic_recordset().eof());
  c.open(L"/nonexistent/ignored.db", Quenta::marl::sync_off);  // already open: nothing happens
  EXPECT_EQ(c.path(), path_);
  // The mode is refused although the path is good and nothing has been opened yet.
  ExpectMarlError([&] { basic_connection().open(path_, 7); }, "invalid synchronous mode 7");
}

TEST_F(MarlTest, SyntaxErrorsCarrySqliteCodeAndMessage) {
  basic_connection c(path_, Quenta::marl::sync_off);
  ExpectMarlError([&] { c.execute("selec 1;"); }, "near \"selec\": syntax error", 1);
  ExpectMarlError([&] { c.execute("select * from missing;"); }, "no such table: missing", 1);
  c.execute("create table t (k text primary key);");
  c.execute("insert into t values('a');");
  // 19 is SQLITE_CONSTRAINT, while the two errors above are the general SQLITE_ERROR, 1.
  ExpectMarlError([&] { c.execute("insert into t values('a');"); }, "UNIQUE constraint failed: t.k", 19);
  // The failed statement did not break the connection.
  EXPECT_EQ(CountRows(c, "t"), 1);
}

// A lock that the connection itself holds is never released by waiting:
// such a statement fails at once instead of waiting forever.
TEST_F(MarlTest, ConflictWithTheConnectionsOwnReadFailsAtOnce) {
  struct Case {
    const char* text;
    std::uint32_t code;
    const char* description;
  };
  // 6 is SQLITE_LOCKED, a conflict within one connection, unlike SQLITE_BUSY for a lock held by
  // another. Dropping "other" fails too, although the open read is on t.
  const Case cases[] = {
      {"drop table t;", 6, "database table is locked"},
      {"drop index ix;", 6, "database table is locked"},
      {"drop table other;", 6, "database table is locked"},
      {"vacuum;", 1, "cannot VACUUM - SQL statements in progress"},
  };
  basic_connection c(path_, Quenta::marl::sync_off);
  c.execute("create table t (x int); create table other (y int);");
  c.execute("create index ix on t(x);");
  c.execute("insert into t values(1); insert into t values(2);");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    // The recordset has to stay in a variable: it keeps the read unfinished while the conflicting
    // statement runs. It ends with the loop body, so the next case starts with no read open.
    auto reading = c.execute("select * from t;");  // sits on its first row
    ASSERT_FALSE(reading.eof());
    ExpectMarlError([&] { c.execute(tc.text); }, tc.description, tc.code);
    // The reader is untouched and the connection still works.
    reading.move_next();
    // The reader sat on the row with 1 and moves to the row with 2, so the failed statement did
    // not reset it.
    EXPECT_EQ(reading.fields().column("x").as_int(), 2);
  }
  EXPECT_EQ(CountRows(c, "t"), 2);
  c.execute("drop table other;");  // nothing reads any more
}

TEST_F(MarlTest, MultiStatementTextRunsInOneExecuteAndSumsChanges) {
  basic_connection c(path_, Quenta::marl::sync_off);
  basic_command create(c, "create table a (x int); create table b (y int);   \n ");
  // The blanks and the line break after the last semicolon do not count as a statement.
  EXPECT_EQ(create.statement_count(), 2u);
  EXPECT_EQ(create.execute(), 0);
  EXPECT_EQ(CountRows(c, "a"), 0);
  EXPECT_EQ(CountRows(c, "b"), 0);

  basic_command fill(c, "insert into a values(1); insert into a values(2); insert into b values(3);");
  EXPECT_EQ(fill.execute(), 3);
  // A statement that changes no rows adds nothing, also after a data change.
  basic_command mixed(c, "update a set x=x+1; create table c (z int); delete from b where y=99;");
  // The update changes two rows, the create none, and the delete matches none. SQLite's change
  // counter keeps its last value across a create table, so adding it up after every statement
  // would give 2 + 2 + 0 = 4.
  EXPECT_EQ(mixed.execute(), 2);
  EXPECT_EQ(basic_command(c, "delete from a where 1;").execute(), 2);

  // A recordset over a multi-statement text runs all of it and sits on the
  // first statement's first row.
  auto rs = c.execute("select y from b; insert into b values(4);");
  ASSERT_FALSE(rs.eof());
  EXPECT_EQ(rs.fields().at(0).as_int(), 3);
  // Table b held the row 3, and the insert behind the select added 4. The count is 2 although
  // nobody has walked the recordset to its end.
  EXPECT_EQ(CountRows(c, "b"), 2);
  // A text is compiled whole before any of it runs: one that does not
  // compile (also because it uses a table it would create itself) fails
  // before it has changed anything.
  ExpectMarlError([&] { basic_command(c, "create table e (w int); selec 1;").execute(); },
                  "near \"selec\": syntax error", 1);
  ExpectMarlError([&] { c.execute("insert into a values(7); insert into missing values(1);"); },
                  "no such table: missing", 1);
  ExpectMarlError([&] { c.execute("create table d (w int); insert into d values(1);"); }, "no such table: d", 1);
  // Neither table exists, so the create in front of the faulty statement was not run in either
  // text.
  EXPECT_EQ(c.execute("select count(*) from sqlite_master where name in ('d', 'e');").fields().at(0).as_int(), 0);
  EXPECT_EQ(c.execute("select count(*) from a where x=7;").fields().at(0).as_int(), 0);

  // Running the same command again reuses its statements.
  EXPECT_EQ(fill.execute(), 3);
  // The delete above emptied a and the failed texts added nothing, so the two rows come from this
  // second run of fill.
  EXPECT_EQ(CountRows(c, "a"), 2);
}

TEST_F(MarlTest, ParametersMatchByNameWithoutPrefixIgnoringCase) {
  basic_connection c(path_, Quenta::marl::sync_off);
  c.execute("create table t (section int, data text, n int);");
  // Uses three kinds of parameter: two named ones with different prefixes and a nameless one,
  // which can be reached by position only.
  basic_command insert(c, "insert into t values(:section, @data, ?);");
  EXPECT_TRUE(insert.has_parameter("SECTION"));
  EXPECT_TRUE(insert.has_parameter("data"));
  // The whole name has to match; the beginning of a parameter's name is not enough.
  EXPECT_FALSE(insert.has_parameter("sectio"));
  EXPECT_FALSE(insert.has_parameter(""));
  EXPECT_EQ(insert.parameter("Section").name(), ":section");
  // Positions count from zero here, so 2 is the third parameter; SQLite's own numbering starts at
  // 1.
  EXPECT_EQ(insert.parameter_at(2).name(), "");
  insert.parameter("SECTION").bind(std::int32_t{5});
  insert.parameter("data").bind(std::string("text"));
  insert.parameter_at(2).bind(std::int64_t{7});
  EXPECT_EQ(insert.execute(), 1);
  auto rs = c.execute("select * from t;");
  EXPECT_EQ(rs.fields().get("SECTION").as_int(), 5);
  EXPECT_EQ(rs.fields()["data"].as_string(), "text");
  EXPECT_FALSE(rs.fields().has_column("missing"));
  // An unknown position throws, whereas has_column answers an unknown name with false.
  EXPECT_THROW(rs.fields().at(3), std::out_of_range);
}

// Binding a name that no parameter has does nothing: a record binder binds
// every member by name and the statement takes only those it names.
TEST_F(MarlTest, BindingANameWithoutParameterDoesNothing) {
  basic_connection c(path_, Quenta::marl::sync_off);
  c.execute("create table t (a int, b text);");
  basic_command insert(c, "insert into t values(:a, :b);");
  EXPECT_FALSE(insert.has_parameter("c"));
  auto& none = insert.parameter("c");
  EXPECT_EQ(none.name(), "");
  none.bind(std::int32_t{5});
  none.bind(std::wstring(L"ignored"));
  none.bind(std::vector<unsigned char>{1, 2});
  none.bind_null();
  insert.parameter("A").bind(std::int32_t{1});
  insert.parameter("b").bind(std::string("x"));
  EXPECT_EQ(insert.execute(), 1);
  auto rs = c.execute("select a, b from t;");
  EXPECT_EQ(rs.fields().at(0).as_int(), 1);
  EXPECT_EQ(rs.fields().at(1).as_string(), "x");
}

// A later command of the same text takes the statements compiled for an
// earlier one: without its values, without its row (so without a lock), and
// a database keeps a bounded number of texts.
TEST_F(MarlTest, CommandsOfOneTextShareCompiledStatementsOneAtATime) {
  basic_connection c(path_, Quenta::marl::sync_off);
  c.execute("create table t (a int, b text);");
  // Asks SQLite for all statements prepared on this connection, so those kept for later commands
  // are counted as well as those in use.
  auto statements = [&c] {
    int n = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(c.handle(), nullptr); s != nullptr; s = sqlite3_next_stmt(c.handle(), s)) {
      ++n;
    }
    return n;
  };
  const std::string insert = "insert into t values(:a, :b);";
  {
    basic_command first(c, insert);
    first.parameter("a").bind(std::int32_t{1});
    first.parameter("b").bind(std::string("one"));
    first.execute();
  }
  // Taken after the first command is gone, so the number includes the statement kept from it.
  const int kept = statements();
  {
    basic_command second(c, insert);  // takes the statement: no values bound
    second.parameter("a").bind(std::int32_t{2});
    // The parameter b is left unbound on purpose: the row must get null and not the "one" bound by
    // the first command.
    second.execute();
    // Two commands of one text at once each have their own statement.
    basic_command third(c, insert);
    third.parameter("a").bind(std::int32_t{3});
    third.parameter("b").bind(std::string("three"));
    third.execute();
    // One more than before: the second command took the kept statement and the third, alive at the
    // same time, had to compile its own.
    EXPECT_EQ(statements(), kept + 1);
  }
  auto rows = c.execute("select a, b from t order by a;");
  std::vector<std::pair<int, bool>> got;
  for (; !rows.eof(); rows.move_next()) got.emplace_back(rows.fields().at(0).as_int(), rows.fields().at(1).is_null());
  EXPECT_EQ(got, (std::vector<std::pair<int, bool>>{{1, false}, {2, true}, {3, false}}));
  // Drops the recordset, so that the lock check below sees the effect of the next reader alone.
  rows = Quenta::marl::basic_recordset();

  // A command dropped while its recordset sat on a row leaves no lock behind.
  c.execute("insert into t values(4, 'four');");
  { auto reading = basic_command(c, "select * from t;").open_recordset(); ASSERT_FALSE(reading.eof()); }
  basic_connection other(path_, Quenta::marl::sync_off);
  other.begin_transaction();
  // The write and its commit go through only if the dropped reader left no read lock on the file.
  other.execute("delete from t where a=4;");
  other.commit_transaction();
  // Three rows from the commands plus the one with 4, less the one deleted through the other
  // connection.
  EXPECT_EQ(CountRows(c, "t"), 3);

  // Each number makes a different text, so without a bound about a hundred statements would stay
  // prepared.
  for (int i = 0; i < 100; ++i) basic_command(c, "select " + std::to_string(i) + ";").execute();
  EXPECT_LE(statements(), static_cast<int>(Quenta::marl::kCachedTexts) + 2);
}

TEST_F(MarlTest, TypedReadersAndTheirRefusals) {
  basic_connection c(path_, Quenta::marl::sync_off);
  c.execute("create table t (i int, s text, b blob, n int);");
  basic_command insert(c, "insert into t values(:i, :s, :b, null);");
  // The value is above the largest 32-bit signed number, so its bits are stored as the negative
  // integer -2147483647. Reading it as unsigned gives 0x80000001 back, while a 64-bit read shows
  // the negative number.
  insert.parameter("i").bind(std::uint32_t{0x80000001u});
  insert.parameter("s").bind(std::string("12"));
  insert.parameter("b").bind(std::vector<unsigned char>{0, 1, 2, 255});
  insert.execute();
  auto rs = c.execute("select * from t;");
  auto cols = rs.fields();

  // Values.
  EXPECT_EQ(cols.get("i").as_uint(), 0x80000001u);
  EXPECT_EQ(cols.get("i").as_int(), static_cast<std::int32_t>(0x80000001u));
  EXPECT_EQ(cols.get("i").as_int64(), static_cast<std::int32_t>(0x80000001u));  // stored as a 32-bit pattern
  EXPECT_EQ(cols.get("s").as_string(), "12");
  EXPECT_EQ(cols.get("b").as_blob(), (std::vector<unsigned char>{0, 1, 2, 255}));
  // Null is not refused by the typed readers: it reads as zero, an empty text or an empty blob,
  // and is_null tells it from a stored zero.
  EXPECT_EQ(cols.get("n").as_int(), 0);
  EXPECT_EQ(cols.get("n").as_string(), "");
  EXPECT_EQ(cols.get("n").as_wstring(), L"");
  EXPECT_TRUE(cols.get("n").is_null());
  EXPECT_TRUE(cols.get("n").as_blob().empty());

  // Refusals: "wrong internal type", code -1.
  struct Case {
    const char* what;
    std::function<void()> read;
  };
  // The text "12" is refused as a number although SQLite itself would convert it: the readers go
  // by the stored type, not by what the value looks like.
  const Case refused[] = {
      {"text as int", [&] { cols.get("s").as_int(); }},
      {"text as int64", [&] { cols.get("s").as_int64(); }},
      {"int as string", [&] { cols.get("i").as_string(); }},
      {"blob as wide string", [&] { cols.get("b").as_wstring(); }},
      {"blob as char", [&] { cols.get("b").as_char(); }},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    try {
      r.read();
      ADD_FAILURE();
    } catch (const marl_cast_error& e) {
      EXPECT_EQ(Description(e), "wrong internal type");
      EXPECT_EQ(e.code(), 0xFFFFFFFFu);
      EXPECT_STREQ(e.record()->category(), "marl_cast_error");
    }
  }
}

// Past the last row (an empty result, or a walk that has ended) a column of
// either kind of recordset reads as null: no value of a row that is not there.
TEST_F(MarlTest, ColumnsPastTheLastRowReadAsNull) {
  basic_connection c(path_, Quenta::marl::sync_off);
  c.execute("create table t (i int, s text, b blob);");
  c.execute("insert into t values(7, 'x', x'01');");
  const std::string empty = "select i, s, b from t where i = 0;";
  const std::string one = "select i, s, b from t;";
  // The case returns the open recordset, so the checks run while it is still in place.
  struct Case {
    const char* what;
    std::function<Quenta::marl::basic_recordset()> open;
  };
  const Case cases[] = {
      {"empty statement", [&] { return c.execute(empty); }},
      {"empty snapshot", [&] { return Quenta::marl::basic_recordset::snapshot(basic_command(c, empty)); }},
      {"walked statement",
       [&] {
         // The table has a single row, so one step goes past the end.
         auto rs = c.execute(one);
         rs.move_next();
         return rs;
       }},
      {"walked snapshot",
       [&] {
         auto rs = Quenta::marl::basic_recordset::snapshot(basic_command(c, one));
         rs.move_next();
         return rs;
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    const auto rs = tc.open();
    ASSERT_TRUE(rs.eof());
    const auto fields = rs.fields();
    // The columns are still there past the end, with their count; only their values read as null.
    ASSERT_EQ(fields.size(), 3u);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      EXPECT_TRUE(fields.at(i).is_null());
      EXPECT_EQ(fields.at(i).as_int64(), 0);
      EXPECT_EQ(fields.at(i).as_string(), "");
      EXPECT_TRUE(fields.at(i).as_blob().empty());
    }
  }
}

// A snapshot reads as the statement it copied: names, storage classes,
// declared types of nulls, values and refusals; and it holds neither a lock
// nor the database.
TEST_F(MarlTest, SnapshotReadsLikeItsStatementAndHoldsNothing) {
  // Held by pointer so that the test can destroy the connection while a snapshot is still in use.
  auto c = std::make_unique<basic_connection>(path_, Quenta::marl::sync_off);
  c->execute("create table t (i int, s text, b blob, f float, n int, w varchar(4));");
  c->execute("insert into t values(-7, 'x\u00e9', x'00ff', 1.5, null, null);");
  // 3000000000 does not fit 32 bits and '' and x'' are empty but not null, so both recordsets have
  // to agree on narrowing and on empty values too.
  c->execute("insert into t values(3000000000, '', x'', 0.25, 1, 'w');");
  // rowid is named separately because * does not include it, and ordering by it makes the two
  // recordsets walk the rows in the same order.
  const std::string select = "select *, rowid as rowid from t order by rowid;";
  auto snap = Quenta::marl::basic_recordset::snapshot(basic_command(*c, select));
  EXPECT_EQ(snap.row_count(), 2u);
  auto live = c->execute(select);
  // Reads both columns and expects either the same value or a refusal from both. A refused read
  // leaves its variable at the default, so the comparison of values holds when both threw.
  auto same = [](auto&& read, const Quenta::marl::column& a, const Quenta::marl::column& b) {
    bool a_threw = false, b_threw = false;
    decltype(read(a)) va{}, vb{};
    try { va = read(a); } catch (const marl_cast_error&) { a_threw = true; }
    try { vb = read(b); } catch (const marl_cast_error&) { b_threw = true; }
    EXPECT_EQ(a_threw, b_threw);
    EXPECT_EQ(va, vb);
  };
  for (int row = 0; row < 2; ++row) {
    ASSERT_FALSE(live.eof());
    ASSERT_FALSE(snap.eof());
    const auto lf = live.fields();
    const auto sf = snap.fields();
    ASSERT_EQ(lf.size(), sf.size());
    for (std::size_t i = 0; i < lf.size(); ++i) {
      SCOPED_TRACE(std::to_string(row) + "/" + lf.at(i).name());
      EXPECT_STREQ(lf.at(i).name(), sf.at(i).name());
      EXPECT_EQ(lf.at(i).type(), sf.at(i).type());
      EXPECT_EQ(lf.at(i).is_null(), sf.at(i).is_null());
      EXPECT_EQ(lf.at(i).as_blob(), sf.at(i).as_blob());
      same([](const Quenta::marl::column& x) { return x.as_int64(); }, lf.at(i), sf.at(i));
      same([](const Quenta::marl::column& x) { return x.as_int(); }, lf.at(i), sf.at(i));
      same([](const Quenta::marl::column& x) { return x.as_ushort(); }, lf.at(i), sf.at(i));
      same([](const Quenta::marl::column& x) { return x.as_string(); }, lf.at(i), sf.at(i));
      same([](const Quenta::marl::column& x) { return x.as_wstring(); }, lf.at(i), sf.at(i));
    }
    live.move_next();
    snap.move_next();
  }
  EXPECT_TRUE(live.eof());
  EXPECT_TRUE(snap.eof());
  // Ends the live statement, so that from here on the snapshot is what is being tested.
  live = Quenta::marl::basic_recordset();

  // Another writer goes on while a snapshot is walked; the snapshot keeps
  // what it copied, also after its connection is gone.
  snap = Quenta::marl::basic_recordset::snapshot(basic_command(*c, select));
  // Closes the connection before the snapshot is walked, so a snapshot that still used it would
  // fail here.
  c.reset();
  basic_connection writer(path_, Quenta::marl::sync_off);
  writer.begin_transaction();
  writer.execute("delete from t;");
  writer.commit_transaction();
  int n = 0;
  for (; !snap.eof(); snap.move_next()) ++n;
  // Both rows are still read although the writer has deleted them from the file.
  EXPECT_EQ(n, 2);
}

TEST_F(MarlTest, NullTypeComesFromTheDeclaredType) {
  basic_connection c(path_, Quenta::marl::sync_off);
  c.execute(
      "create table t (a varchar(10), b NVARCHAR, c integer, d boolean, e float, f numeric(3), g blob, h whatever, "
      "i clob, j timestamp);");
  c.execute("insert into t default values;");
  auto cols = c.execute("select * from t;").fields();
  // In SQLite's numbering 1 is integer, 2 float, 3 text, 4 blob and 5 null. SQLite reports 5 for
  // any null value; here the declared type decides, without regard to letter case or a length in
  // brackets. A type it does not know, such as "whatever", stays 5.
  const int expected[] = {3, 3, 1, 1, 2, 2, 4, 5, 3, 1};
  ASSERT_EQ(cols.size(), std::size(expected));
  for (std::size_t i = 0; i < cols.size(); ++i) EXPECT_EQ(cols.at(i).type(), expected[i]) << cols.at(i).name();
  // An expression has no declared type: null stays null.
  EXPECT_EQ(c.execute("select null;").fields().at(0).type(), 5);
}

TEST_F(MarlTest, WideTextRoundTripsLosslessly) {
  basic_connection c(path_, Quenta::marl::sync_off);
  c.execute("create table t (id int, w text);");
  // The length 13 is given for the text with a zero inside, because a plain literal would end at
  // that zero: 8 characters, the zero and 4 more.
  const std::wstring values[] = {
      L"",
      L"plain",
      L"\u041a\u0430\u0440\u0430\u043d\u0442\u0438\u043d",  // Cyrillic
      L"\u6587\u4ef6\u540d",                                // CJK
      L"\U0001F600 outside the basic plane",
      std::wstring(L"embedded\0zero", 13),
      L"bytes \xDC80\xDCFF that were not UTF-8",
      L"quote ' and \" and ; drop table t; --",
  };
  int id = 0;
  for (const auto& v : values) {
    basic_command insert(c, "insert into t values(:id, :w);");
    // Ids count from 0 in the order of the list, so id 2, checked as raw bytes below, is the
    // Cyrillic text.
    insert.parameter("id").bind(std::int32_t{id++});
    insert.parameter("w").bind(v);
    insert.execute();
  }
  auto rs = c.execute("select w from t order by id;");
  for (const auto& v : values) {
    ASSERT_FALSE(rs.eof());
    EXPECT_EQ(rs.fields().at(0).as_wstring(), v);
    rs.move_next();
  }
  EXPECT_TRUE(rs.eof());
  // Stored as UTF-8: other programs read the same text.
  EXPECT_EQ(c.execute("select w from t where id=2;").fields().at(0).as_string(),
            "\xD0\x9A\xD0\xB0\xD1\x80\xD0\xB0\xD0\xBD\xD1\x82\xD0\xB8\xD0\xBD");

  // A lone surrogate has no stored form: a clear error, nothing written.
  basic_command insert(c, "insert into t values(99, :w);");
  // The conversion is refused in bind, before execute, so the row with id 99 never gets in and the
  // count equals the number of values.
  EXPECT_THROW(insert.parameter("w").bind(std::wstring(L"\xD800")), marl_error);
  EXPECT_EQ(CountRows(c, "t"), static_cast<std::int64_t>(std::size(values)));
}

TEST_F(MarlTest, TransactionGuardRollsBackUnlessCommitted) {
  basic_connection c(path_, Quenta::marl::sync_off);
  c.execute("create table t (x int);");
  {
    // The block ends without a commit, so the guard's destructor has to undo the insert.
    Quenta::marl::transaction guard(c);
    EXPECT_TRUE(guard.active());
    c.execute("insert into t values(1);");
  }
  EXPECT_EQ(CountRows(c, "t"), 0);
  {
    Quenta::marl::transaction guard(c);
    c.execute("insert into t values(2);");
    guard.commit();
    EXPECT_FALSE(guard.active());
  }
  EXPECT_EQ(CountRows(c, "t"), 1);
  {
    // A rollback that fails (the transaction is already gone) is swallowed.
    Quenta::marl::transaction guard(c);
    // Ends the transaction behind the guard's back. The guard's own rollback then reports false
    // instead of throwing and becomes inactive.
    c.rollback_transaction();
    EXPECT_FALSE(guard.rollback());
    EXPECT_FALSE(guard.active());
  }
  {
    Quenta::marl::transaction guard(c);
    c.execute("insert into t values(3);");
    EXPECT_TRUE(guard.rollback());
  }
  // Only the committed row with 2 remains.
  EXPECT_EQ(CountRows(c, "t"), 1);
}

TEST_F(MarlTest, SchemaChangedByAnotherConnectionIsPickedUp) {
  basic_connection a(path_, Quenta::marl::sync_off);
  basic_connection b(path_, Quenta::marl::sync_off);
  a.execute("create table t (x int);");
  // The column is named, so the text stays valid when the table later gets more columns. Without
  // the list, one value for two columns would be an error.
  basic_command insert(a, "insert into t (x) values(:x);");
  basic_command select(a, "select * from t;");
  // Bound once, before the schema changes, and not again: each later run has to carry the value
  // over to the recompiled statement.
  insert.parameter("x").bind(std::int32_t{1});

  b.execute("alter table t add column y int default 5; create table other (z int);");
  EXPECT_EQ(insert.execute(), 1);  // compiled before the change, bindings kept
  {
    // The block ends the recordset before the other connection drops the table, which could not
    // commit against a read lock.
    auto rs = select.open_recordset();  // holds a read lock while it sits on a row
    ASSERT_FALSE(rs.eof());
    // The command was compiled when t had one column; two columns show that * was expanded anew.
    EXPECT_EQ(rs.fields().size(), 2u);
    EXPECT_EQ(rs.fields().get("y").as_int(), 5);
  }

  b.execute("drop table t;");
  b.execute("create table t (x int, y int, w text);");
  EXPECT_EQ(insert.execute(), 1);
  // The table was dropped and created again, so the one row is from the second run after the
  // change.
  EXPECT_EQ(CountRows(a, "t"), 1);
}

TEST_F(MarlTest, NonDatabaseAndCorruptFilesGiveStorageErrors) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"text file",
       [](const std::string& p) { std::ofstream(p) << std::string(5000, 'x') << "not a database\n"; }},
      {"damaged header",
       [](const std::string& p) {
         {
           // The inner block closes the connection, so the database is complete on disk before its
           // bytes are overwritten.
           basic_connection c(std::wstring(p.begin(), p.end()), Quenta::marl::sync_full);
           c.execute("create table t (x text);");
           c.execute("insert into t values('a');");
         }
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(0);
         // Overwrites the signature that an SQLite file starts with, so the file is no longer
         // recognized as a database (26).
         f << "garbage garbage garbage garbage ";
       }},
      {"damaged pages",
       [](const std::string& p) {
         {
           basic_connection c(std::wstring(p.begin(), p.end()), Quenta::marl::sync_full);
           c.execute("create table t (x text);");
           // Each value is 400 characters long, so 50 of them take about 20000 bytes and fill
           // several pages beyond the first.
           for (int i = 0; i < 50; ++i) c.execute("insert into t values(hex(randomblob(200)));");
         }
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         // With pages of 4096 bytes this starts 16 bytes into the second page and the 8000 bytes
         // reach into the third. The first page with the file header stays whole, so the damage
         // shows when the table is read (11).
         f.seekp(4096 + 16);
         f << std::string(8000, '\x5a');
       }},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string p = dir_.str() + "/bad" + std::to_string(n++) + ".db";
    tc.make(p);
    try {
      // The open is inside the try because the damage may be reported by it or by a later
      // statement.
      basic_connection c(std::wstring(p.begin(), p.end()), Quenta::marl::sync_off);
      c.execute("select count(*) from t;");
      c.execute("select * from t;");
      ADD_FAILURE() << "read a damaged file";
    } catch (const marl_error& e) {
      EXPECT_TRUE(e.code() == 26u || e.code() == 11u) << e.code();  // not a database / corrupt
      EXPECT_FALSE(Description(e).empty());
    }
  }
}

// Errors name a fixed source and line per kind of failure, the same in every
// build; other errors name the source file within the repository.
TEST_F(MarlTest, ErrorsNameTheirSourceAndLine) {
  basic_connection c(path_, Quenta::marl::sync_off);
  c.execute("create table t (k text primary key, n int);");
  c.execute("insert into t values('a', 1);");
  basic_connection closed;
  basic_command empty(c, "");
  // Compared as whole strings with what the error record holds, so the ".." in the middle is part
  // of the expected text.
  const std::string connection = "extlib/quenta/include/quenta/opl/../marl/connection";
  const std::string command = "extlib/quenta/include/quenta/opl/../marl/command";
  const std::string recordset = "extlib/quenta/include/quenta/opl/../marl/recordset";
  struct Case {
    const char* what;
    std::function<void()> fail;
    std::string source;
    std::uint32_t line;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"open", [&] { basic_connection(dir_.file("no/such/x.db"), 0); }, connection, 111, 14},
      {"not open", [&] { closed.execute("select 1;"); }, connection, 145, 0xFFFFFFFFu},
      {"compile", [&] { c.execute("selec 1;"); }, command, 611, 1},
      {"step", [&] { c.execute("insert into t values('a', 2);"); }, command, 431, 19},
      {"execute not compiled", [&] { empty.execute(); }, command, 578, 0xFFFFFFFFu},
      {"lookup not compiled", [&] { empty.parameter("x"); }, command, 545, 0xFFFFFFFFu},
      {"wrong internal type", [&] { c.execute("select k from t;").fields().at(0).as_int(); }, command, 112,
       0xFFFFFFFFu},
      {"open without command", [] { Quenta::marl::basic_recordset().open(); }, recordset, 59, 0xFFFFFFFFu},
      {"move_next before open", [] { Quenta::marl::basic_recordset().move_next(); }, recordset, 96, 0xFFFFFFFFu},
      {"fields before open", [] { Quenta::marl::basic_recordset().fields(); }, recordset, 103, 0xFFFFFFFFu},
      {"elsewhere", [] { basic_connection().open(L"x.db", 9); }, "extlib/quenta/opl/src/marl.cpp", 0, 0xFFFFFFFFu},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    try {
      tc.fail();
      ADD_FAILURE() << "no error";
    } catch (const Quenta::Error& e) {
      ASSERT_NE(e.record(), nullptr);
      EXPECT_EQ(e.record()->file(), tc.source);
      // Zero marks the case whose line is not fixed, and it is left unchecked.
      if (tc.line != 0) {
        EXPECT_EQ(e.record()->line(), tc.line);
      }
      EXPECT_EQ(e.code(), tc.code);
      EXPECT_NE(std::string(e.what()).find(tc.source), std::string::npos) << e.what();
    }
  }
}

// ---- waits on a busy database ----------------------------------------------------

std::mutex g_log_mutex;
std::vector<std::string> g_log;
// The lock is needed because a waiting thread may log while the test's own thread uses the list.
void CaptureLog(int, const std::string& text) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log.push_back(text);
}

TEST_F(MarlTest, WaitOnABusyDatabaseCompletesAndIsLoggedWhenLong) {
  Quenta::marl::set_log_sink(&CaptureLog);
  // The limits are far below the 300 ms for which the lock is held, so the wait is long enough to
  // be logged.
  Quenta::marl::set_busy_logging(std::chrono::milliseconds(50), std::chrono::milliseconds(50));
  {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.clear();
  }
  basic_connection holder(path_, Quenta::marl::sync_off);
  holder.execute("create table t (x int);");
  // begin_transaction takes the write lock at once, which is what the guard in the other thread
  // runs into.
  holder.begin_transaction();
  holder.execute("insert into t values(1);");

  std::thread writer([this] {
    basic_connection c(path_, Quenta::marl::sync_off);
    Quenta::marl::transaction guard(c);  // waits for the holder's write lock
    c.execute("insert into t values(2);");
    guard.commit();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  holder.commit_transaction();
  writer.join();
  // Both rows are there: the wait ended in a normal write and not in an error.
  EXPECT_EQ(CountRows(holder, "t"), 2);

  // The sink and the longer limits are put back before the ASSERT, which would leave the function
  // and carry the test's settings into later tests.
  Quenta::marl::set_log_sink(nullptr);
  Quenta::marl::set_busy_logging(std::chrono::seconds(10), std::chrono::seconds(60));
  std::lock_guard<std::mutex> lock(g_log_mutex);
  ASSERT_FALSE(g_log.empty());
  EXPECT_NE(g_log.front().find("is busy"), std::string::npos) << g_log.front();
}

// A connection that still reads (an unfinished statement, or a transaction
// begun without the write lock) cannot get the write lock while another
// connection holds it, and that one cannot commit before the read ends:
// waiting would never end, so the write fails with SQLITE_BUSY instead.
TEST_F(MarlTest, WriteThatWaitingCannotUnblockFailsAtOnce) {
  {
    basic_connection c(path_, Quenta::marl::sync_off);
    c.execute("create table t (x int);");
    c.execute("insert into t values(1); insert into t values(2);");
  }
  struct Case {
    const char* what;
    std::function<Quenta::marl::basic_recordset(basic_connection&)> read;
  };
  const Case cases[] = {
      {"unfinished read", [](basic_connection& c) { return c.execute("select * from t;"); }},
      {"deferred transaction",
       [](basic_connection& c) {
         // A deferred begin takes no lock; the select takes the read lock, and the open
         // transaction keeps it after the recordset is gone.
         c.execute("begin deferred transaction;");
         c.execute("select count(*) from t;");
         return Quenta::marl::basic_recordset();
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    basic_connection reader(path_, Quenta::marl::sync_off);
    basic_connection writer(path_, Quenta::marl::sync_off);
    // Keeps the first case's statement on its row. In the second case it is an empty recordset,
    // and the lock comes from the transaction.
    auto reading = tc.read(reader);
    writer.begin_transaction();
    writer.execute("insert into t values(3);");
    // 5 is SQLITE_BUSY: the lock belongs to another connection, but waiting for it is given up
    // because this reader is what holds that connection back.
    ExpectMarlError([&] { reader.execute("insert into t values(4);"); }, "database is locked", 5);
    // Once the reader lets go, the writer commits.
    reading = Quenta::marl::basic_recordset();
    // SQLite's autocommit flag is zero while a transaction is open, so this applies to the
    // deferred case; the other case has nothing to roll back.
    if (!sqlite3_get_autocommit(reader.handle())) reader.rollback_transaction();
    writer.commit_transaction();
    // Two rows from the start and the writer's 3; the reader's 4 was refused.
    EXPECT_EQ(CountRows(reader, "t"), 3);
    // Brings the table back to two rows, which the count in the next case relies on.
    writer.execute("delete from t where x=3;");
  }
}

TEST_F(MarlTest, ReadThenWriteTransactionsOnTwoConnectionsDoNotDeadlock) {
  {
    basic_connection c(path_, Quenta::marl::sync_off);
    c.execute("create table t (x int);");
  }
  auto work = [this](int base) {
    basic_connection c(path_, Quenta::marl::sync_off);
    for (int i = 0; i < 100; ++i) {
      // The guard takes the write lock before the count is read. If both threads first held read
      // locks and then wanted to write, each would wait for the other.
      Quenta::marl::transaction guard(c);
      const auto n = c.execute("select count(*) from t;").fields().at(0).as_int64();
      basic_command insert(c, "insert into t values(:x);");
      // The different bases keep the two threads' values apart; the count covers the rows of both.
      insert.parameter("x").bind(static_cast<std::int64_t>(base + n));
      insert.execute();
      guard.commit();
    }
  };
  std::thread a(work, 0), b(work, 100000);
  a.join();
  b.join();
  basic_connection c(path_, Quenta::marl::sync_off);
  // 100 rows from each thread, so no insert was lost or refused.
  EXPECT_EQ(CountRows(c, "t"), 200);
}

}  // namespace
