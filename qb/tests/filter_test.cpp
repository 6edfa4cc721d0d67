/*
 * Runs filter texts against a small database and checks the condition text, the ordering text and
 * the rowids that come out. A filter is an optional condition in parentheses followed by an
 * optional ordering in braces, as in (status == i'104'){name,desc}. The fixture fills the table,
 * Apply puts a filter on a fresh query, and Ids runs that query. Where the question is whether a
 * text was understood to its end, the tests call ParseCondition directly. Expected rowids are
 * plain numbers, so they depend on the order in which the rows are inserted.
 */
#include "tarsk/qb/filter.h"

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenta/opl/qb_schema.h"
#include "test_util.h"

namespace {

namespace opl = Quenta::opl;
using Query = opl::query<qb::object>;

// Parameter names carry a process-wide counter; compare texts without it.
std::string Plain(const std::string& text) { return std::regex_replace(text, std::regex(":[a-z]+_[0-9a-f]+"), ":p"); }

// The sizes in SetUp's rows all differ, so an ordering by size has a single right answer without
// the rowid as tie-break. Statuses repeat on purpose of the table: 104 selects rows 1 and 4.
struct Row {
  std::wstring name;
  std::wstring virname;
  std::uint64_t size;
  std::int32_t status;
};

class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.open(dir_.wpath() + L"f.db");
    const Row rows[] = {
        {L"a.exe", L"Trojan.Gen", 2048, 104},  // rowid 1
        {L"B.doc", L"", 10, 100},              // rowid 2
        {L"it's", L"Worm", 1024, 105},         // rowid 3
        {L"", L"x", 0, 104},                   // rowid 4
        {L"  ", L"Trojan", 12, 1},             // rowid 5
    };
    // The table starts empty, so insertion order gives rowids 1 to 5. A new row belongs at the
    // end, and the expected lists of unfiltered cases then need its id too.
    for (const auto& r : rows) {
      qb::object o;
      o.name = r.name;
      o.virname = r.virname;
      o.size = r.size;
      o.status = r.status;
      db_.insert(o);
    }
  }

  Query Apply(const std::wstring& filter) {
    Query q(db_);
    Tarsk::QB::ApplyFilter(q, filter);
    return q;
  }

  // Keeps the order in which the cursor delivers the rows, so a caller can check an ordering as
  // well as a selection.
  std::vector<std::int64_t> Ids(const Query& q) {
    std::vector<std::int64_t> ids;
    for (auto c = q.rowid_cursor(); !c.eof(); c.move_next()) ids.push_back(c.fetch());
    return ids;
  }

  // Declared before db_, so it is destroyed after the database whose file lies in its directory.
  qb_test::TempDir dir_;
  opl::schema_database<qb::schema> db_;
};

// An unreadable condition, such as one with no closing parenthesis, yields no condition and no
// ordering rather than an error, so all five rows match. Text after a readable condition is
// ignored. "and" binds tighter than "or": status 1 or status 100 and size < 100 gives rows 2 and
// 5, while with parentheses around the "or" and size < 11 row 5 drops out, its size being 12. An
// integer value is read up to its first non-digit, so i' 12abc' finds size 12, but with "like" the
// % survives and i'10%' matches statuses 100 and 104.
TEST_F(FilterTest, FilterTextsGiveTheirConditionOrderingAndRows) {
  struct Case {
    const wchar_t* filter;
    const char* where;  // condition text, parameter names replaced by :p
    // Compared to the letter, double spaces included. The rowid follows in the same direction as
    // the named field, and a direction that is not a form of "desc", like x, means ascending.
    const char* order;
    // Comparison and ordering treat case differently: name > 'a' leaves out "B.doc" because a
    // capital B sorts before a small a there, whereas the ordering text asks for nocase.
    std::vector<std::int64_t> ids;  // matching rows in query order
  } cases[] = {
      {L"", "", "", {1, 2, 3, 4, 5}},
      {L"(size >= i'1024')", "where size>=:p", "", {1, 3}},
      {L"(virname like s'%Trojan%' or status == i'104')", "where (virname like :p) or (status=:p)", "", {1, 4, 5}},
      {L"(ROWID == i'3')", "where rowid=:p", "", {3}},
      {L"{size,d}", "", "order by size collate nocase desc , rowid  desc ", {1, 3, 5, 2, 4}},
      {L"{size,a}", "", "order by size collate nocase asc , rowid  asc ", {4, 2, 5, 3, 1}},
      {L"{size,x}", "", "order by size collate nocase asc , rowid  asc ", {4, 2, 5, 3, 1}},
      {L"{size,DESC}", "", "order by size collate nocase desc , rowid  desc ", {1, 3, 5, 2, 4}},
      {L"(status == i'104'){name,desc}", "where status=:p", "order by name collate nocase desc , rowid  desc ", {1, 4}},
      {L"(status == i'104')   {name,d}", "where status=:p", "order by name collate nocase desc , rowid  desc ", {1, 4}},
      {L"(status == i'104' {name,d}", "", "", {1, 2, 3, 4, 5}},
      {L"(name == s'it\\'s')", "where name=:p", "", {3}},
      {L"(name == s'')", "where name=:p", "", {4}},
      {L"(name == s'  ')", "where name=:p", "", {5}},
      {L"(size == i'')", "", "", {1, 2, 3, 4, 5}},
      {L"(size == i' 12abc')", "where size=:p", "", {5}},
      {L"(a = i'1')", "", "", {1, 2, 3, 4, 5}},
      {L"(size == I'10')", "where size=:p", "", {2}},
      {L"(status == i'104' AND size > i'100')", "where (status=:p) and (size>:p)", "", {1}},
      {L"(status == i'1' or status == i'100' and size < i'100')",
       "where (status=:p) or ((status=:p) and (size<:p))", "", {2, 5}},
      {L"((status == i'1' or status == i'100') and size < i'11')",
       "where ((status=:p) or (status=:p)) and (size<:p)", "", {2}},
      {L"(status != i'104') trailing text", "where status!=:p", "", {2, 3, 5}},
      {L"(name > s'a')", "where name>:p", "", {1, 3}},
      {L"(size <= i'12' and status like i'10%')", "where (size<=:p) and (status like :p)", "", {2, 4}},
      {L"()", "", "", {1, 2, 3, 4, 5}},
      {L"(name == s'a.exe')andx", "where name=:p", "", {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "filter: " << std::string(c.filter, c.filter + wcslen(c.filter)));
    Query q = Apply(c.filter);
    EXPECT_EQ(Plain(q.where_clause()), c.where);
    EXPECT_EQ(q.order_text(), c.order);
    auto ids = Ids(q);
    if (q.order_text().empty()) std::sort(ids.begin(), ids.end());  // no ordering: any order
    EXPECT_EQ(ids, c.ids);
  }
}

// The escaped quote does not end the string, so everything up to the last quote is one value. It
// is compared with the names as a whole and matches none.
TEST_F(FilterTest, ValuesAreBoundNotWrittenIntoTheText) {
  Query q = Apply(L"(name == s'x\\' or 1=1; drop table objects; --')");
  EXPECT_EQ(q.where_clause().find("drop"), std::string::npos);
  EXPECT_TRUE(Ids(q).empty());
  EXPECT_EQ(Ids(Apply(L"")).size(), 5u);  // the table is still there
}

// Unlike the unreadable texts that give no condition, these raise an error. Field names are
// case-sensitive, so STATUS is not found, although ROWID is accepted in capitals.
TEST_F(FilterTest, BrokenFiltersRaiseTheirErrorsAndLeaveTheQuery) {
  static constexpr const char kBuilder[] = "extlib/quenta/include/quenta/opl/builder";
  struct Case {
    const wchar_t* filter;
    const char* text;
    const char* source;  // null: raised by the table's field look-up
  } cases[] = {
      {L"(STATUS == i'1')", "not found", nullptr},
      {L"(status == i'104' and )", "corrupt stack: could not read a boolean function", kBuilder},
      {L"(status == i'104' or )", "corrupt stack: could not read a boolean function", kBuilder},
      {L"{,d}", "corrupt stack: could not read a field name", kBuilder},
      {L"{size,}", "corrupt stack: could not read a field name", kBuilder},
      {L"{nosuch,d}", "not found", nullptr},
  };
  for (const auto& c : cases) {
    Query q(db_);
    // The query starts with a condition of its own, so that a filter that fails halfway would show
    // if it replaced or extended it.
    q = q.where(opl::equal<std::int64_t>(opl::record_mapping<qb::object>::instance().field("status"), 104));
    // Taken without Plain: the parameter's counter is part of the comparison, so even an equal
    // condition built anew would differ.
    const std::string before = q.where_clause();
    try {
      Tarsk::QB::ApplyFilter(q, c.filter);
      ADD_FAILURE() << "no error for " << std::string(c.filter, c.filter + wcslen(c.filter));
    } catch (const Quenta::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
      // The record is dereferenced in the lines below, so a missing one has to end the test here.
      ASSERT_NE(e.record(), nullptr);
      EXPECT_STREQ(e.record()->category(), "opl_runtime_error");
      if (c.source != nullptr) {
        EXPECT_STREQ(e.record()->file(), c.source);
      }
    }
    EXPECT_EQ(q.where_clause(), before);
    EXPECT_EQ(q.order_text(), "");
  }
}

// The two limits answer differently: nesting that is too deep yields no condition, while too many
// comparisons raise an error.
TEST_F(FilterTest, HugeOrDeeplyNestedFiltersFailCleanly) {
  // A client can send any text: neither nesting nor length may exhaust the stack.
  std::wstring nested(200000, L'(');
  nested += L"size == i'1'";
  nested += std::wstring(200000, L')');
  Query q = Apply(nested);
  EXPECT_EQ(q.where_clause(), "");

  // One comparison here and 100000 from the loop, all on one level, so the length is tested apart
  // from the nesting.
  std::wstring flat = L"(size == i'1'";
  for (int i = 0; i < 100000; ++i) flat += L" or size == i'1'";
  flat += L")";
  EXPECT_THROW(Apply(flat), Quenta::Error);

  // Forty-one comparisons are well within the cap and must still run as a query, which finds the
  // one row of size 10.
  std::wstring fine = L"(size == i'10'";
  for (int i = 0; i < 40; ++i) fine += L" or size == i'10'";
  fine += L")";
  EXPECT_EQ(Ids(Apply(fine)), std::vector<std::int64_t>{2});

  // As many comparisons as a filter may have, and one more: the parse stops
  // at the cap, where the longest filter allowed still ends.
  const auto ors = [](int n) {
    // The text starts with one comparison and the loop adds n - 1, so ors(409) holds exactly 409.
    std::wstring text = L"(size == i'10'";
    for (int i = 1; i < n; ++i) text += L" or size == i'10'";
    return text + L")";
  };
  const auto& table = Quenta::opl::record_mapping<qb::object>::instance();
  // The cap is checked on the parser alone, without building or running a query. Changing the cap
  // means changing both 409 and 410.
  EXPECT_TRUE(Tarsk::QB::detail::ParseCondition(table, ors(409)).complete);
  EXPECT_THROW(Tarsk::QB::detail::ParseCondition(table, ors(410)), Quenta::Error);
}

// The condition is put on the query before the ordering is read, so an error in the braces leaves
// the condition behind. A caller that catches the error must not take the query for unchanged.
TEST_F(FilterTest, OrderingErrorKeepsTheAppliedCondition) {
  Query q(db_);
  EXPECT_THROW(Tarsk::QB::ApplyFilter(q, L"(status == i'104'){,d}"), Quenta::Error);
  EXPECT_EQ(Plain(q.where_clause()), "where status=:p");
}

// The filter narrows what the query already selects: status 104 gives rows 1 and 4, and size > 100
// keeps only row 1.
TEST_F(FilterTest, ConditionIsAddedToTheQuerysOwn) {
  Query q(db_);
  q = q.where(opl::equal<std::int64_t>(opl::record_mapping<qb::object>::instance().field("status"), 104));
  Tarsk::QB::ApplyFilter(q, L"(size > i'100')");
  EXPECT_EQ(Plain(q.where_clause()), "where (status=:p) and (size>:p)");
  EXPECT_EQ(Ids(q), (std::vector<std::int64_t>{1}));
}

}  // namespace

namespace {

// Whether the whole text was understood, for callers that refuse any other.
TEST_F(FilterTest, OnlyTextsParsedToTheirEndAreComplete) {
  // ApplyFilter's tolerance for trailing text does not count here: "or 1" after a closed condition
  // makes the text incomplete. Blank text and empty braces are complete, empty parentheses are
  // not, and an ordering placed before its condition is not either.
  const auto& table = Quenta::opl::record_mapping<qb::object>::instance();
  const struct {
    const wchar_t* filter;
    bool complete;
  } cases[] = {
      {L"", true},
      {L"   ", true},
      {L"(status == i'104')", true},
      {L"  (status == i'104' and (size > i'1' or name like s'a%'))  ", true},
      {L"(status == i'104'){size,d}", true},
      {L"(status == i'104'){}", true},
      {L"{size,d}", true},
      {L"{}", true},
      {L"status == i'104'", false},
      {L"(status == i'104') or 1", false},
      {L"(status == i'104'); drop table object", false},
      {L"(status == i'104'){size,d} x", false},
      {L"(status == i'104'){size", false},
      {L"(status == i'104'", false},
      {L"(status == s'unterminated)", false},
      {L"(status i'104')", false},
      {L"()", false},
      {L"(status == i'104' or name)", false},
      {L"garbage", false},
      {L"{size,d}(status == i'104')", false},
  };
  for (const auto& c : cases) {
    const std::wstring text = c.filter;
    SCOPED_TRACE(std::string(text.begin(), text.end()));
    EXPECT_EQ(Tarsk::QB::detail::ParseCondition(table, text).complete, c.complete);
  }
  // Excessive nesting is reported through the flag and not by an exception, so a caller that
  // refuses incomplete texts refuses this one in the same way.
  std::wstring nested(100000, L'(');
  nested += L"size == i'1'" + std::wstring(100000, L')');
  EXPECT_FALSE(Tarsk::QB::detail::ParseCondition(table, nested).complete) << "deeper than any parse goes";
}

}  // namespace
