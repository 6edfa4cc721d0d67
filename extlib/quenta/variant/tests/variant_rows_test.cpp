/*
 * Checks the conversion between C++ records and VARIANT rows in both directions, for single
 * records and for lists of them. Schemas declare which members become columns; record_to_variant
 * turns a record into an array of cells with the row id first, and variant_to_record reads such an
 * array back. Most cases build a row by conversion or by hand through Row and I1Array, then look
 * at its cells or at the record read from it. The reading side has three separate outcomes: a cell
 * that is skipped, a coercion that raises ComError, and a value whose shape is refused with false.
 * Injected faults are shared state outside the test objects, so the fixture clears them after each
 * test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "quenta/opl/qb_schema.h"
#include "quenta/opl/report_schemas.h"
#include "quenta/opl/variant_rows.h"

namespace ole = platform::oleaut;
namespace opl = Quenta::opl;
using ole::SafeArray;
using ole::SafeArrayBound;
using ole::Variant;

namespace {

// A record with a member of every mapped type.
struct AllTypes {
  // Not declared as a field in the schema, yet it becomes cell 0. The default of -1 doubles as a
  // marker: tests that expect a refused read check that it is still -1.
  std::int64_t rowid = -1;
  char c = 0;
  unsigned char uc = 0;
  std::int16_t s = 0;
  std::uint16_t us = 0;
  std::int32_t l = 0;
  std::uint32_t ul = 0;
  std::int64_t ll = 0;
  std::uint64_t ull = 0;
  bool b = false;
  std::string str;
  std::wstring wstr;
  std::vector<char> bc;
  std::vector<unsigned char> bu;
};

// The order of the declare_field calls fixes the cell order, one place after the row id: c is cell
// 1, l is cell 5, ll is cell 7, bu is cell 13. Tests below address cells by these numbers, so
// inserting or moving a field means renumbering them.
struct AllTypesSchema {
  static void declare(opl::schema<AllTypesSchema>& s) {
    using R = AllTypes;
    s.declare_table<R>("all")
        .declare_field(&R::c, "c")
        .declare_field(&R::uc, "uc")
        .declare_field(&R::s, "s")
        .declare_field(&R::us, "us")
        .declare_field(&R::l, "l")
        .declare_field(&R::ul, "ul")
        .declare_field(&R::ll, "ll")
        .declare_field(&R::ull, "ull")
        .declare_field(&R::b, "b")
        .declare_field(&R::str, "str")
        .declare_field(&R::wstr, "wstr")
        .declare_field(&R::bc, "bc")
        .declare_field(&R::bu, "bu");
  }
};

class VariantRows : public ::testing::Test {
 protected:
  // Touches the schemas before the first test runs, so that the record types converted below have
  // their tables declared. WidthsSchema is absent because the one test that needs it does this
  // itself.
  static void SetUpTestSuite() {
    opl::schema<AllTypesSchema>::instance();
    opl::schema<Tarsk::Rpt::AuditReportSchema>::instance();
    opl::schema<Tarsk::Rpt::TaskReportSchema>::instance();
    opl::schema<Tarsk::Rpt::TaskDetailReportShema>::instance();
    opl::schema<qb::schema>::instance();
  }
  // A failed ASSERT leaves a test early, and the last test arms faults without clearing them
  // itself. Clearing here keeps a leftover fault from hitting the next test.
  void TearDown() override { ole::faults::ClearFaults(); }
};

// Values are picked so that a wrong width or sign shows up: 250, 60000 and 4000000000 do not fit
// the signed type of the same size, and -70000 does not fit 16 bits. None equals the member's
// default, so a member that was never read is noticed too.
AllTypes Sample() {
  AllTypes r;
  // Spans 54 significant bits, one more than a double holds, so a numeric conversion to double
  // would change it. The same goes for ll and ull.
  r.rowid = 0x0102030405060708;
  r.c = -5;
  r.uc = 250;
  r.s = -300;
  r.us = 60000;
  r.l = -70000;
  r.ul = 4000000000u;
  r.ll = -(std::int64_t{1} << 60) - 1;
  r.ull = UINT64_MAX - 1;
  r.b = true;
  // The two escaped bytes are the UTF-8 form of U+00E4; the cell test expects that single wide
  // character in the BSTR.
  r.str = "narrow \xc3\xa4";
  r.wstr = L"wide \u20ac";
  r.bc = {-1, 0, 1};
  r.bu = {0, 128, 255};
  return r;
}

// Uses EXPECT rather than ASSERT so that one run reports all differing members.
void ExpectSame(const AllTypes& a, const AllTypes& b) {
  EXPECT_EQ(a.rowid, b.rowid);
  EXPECT_EQ(a.c, b.c);
  EXPECT_EQ(a.uc, b.uc);
  EXPECT_EQ(a.s, b.s);
  EXPECT_EQ(a.us, b.us);
  EXPECT_EQ(a.l, b.l);
  EXPECT_EQ(a.ul, b.ul);
  EXPECT_EQ(a.ll, b.ll);
  EXPECT_EQ(a.ull, b.ull);
  EXPECT_EQ(a.b, b.b);
  EXPECT_EQ(a.str, b.str);
  EXPECT_EQ(a.wstr, b.wstr);
  EXPECT_EQ(a.bc, b.bc);
  EXPECT_EQ(a.bu, b.bu);
}

// Returns copies in element order, so the list can be changed and remains usable after the row is
// gone. The row must hold an array of VARIANT.
std::vector<Variant> CellsOf(const Variant& row) {
  std::vector<Variant> cells;
  for (const Variant& c : row.array()->variants()) cells.push_back(c);
  return cells;
}

// Builds a row by hand, with cell kinds that record_to_variant would not produce. The lower bound
// changes only the bounds stored in the array; filling still counts from 0.
Variant Row(std::vector<Variant> cells, std::int32_t lower_bound = 0) {
  auto array = SafeArray::Create(ole::VT_VARIANT, {SafeArrayBound{static_cast<std::uint32_t>(cells.size()), lower_bound}});
  for (std::size_t i = 0; i < cells.size(); ++i) array->variants()[i] = std::move(cells[i]);
  return Variant::FromArray(std::move(array));
}

// Makes a byte array cell. Passing another one-byte type for vt, such as VT_UI1, gives the same
// bytes under an element type that the reader does not take for byte vectors.
Variant I1Array(std::vector<std::uint8_t> bytes, std::int32_t lower_bound = 0, ole::VarType vt = ole::VT_I1) {
  auto array = SafeArray::Create(vt, {SafeArrayBound{static_cast<std::uint32_t>(bytes.size()), lower_bound}});
  for (std::size_t i = 0; i < bytes.size(); ++i) array->bytes()[i] = bytes[i];
  return Variant::FromArray(std::move(array));
}

}  // namespace

TEST_F(VariantRows, EveryMemberTypeHasItsCellAndRoundTrips) {
  const AllTypes in = Sample();
  Variant row;
  ASSERT_TRUE(opl::record_to_variant(in, row));
  ASSERT_EQ(row.vt(), ole::VT_ARRAY | ole::VT_VARIANT);
  std::vector<Variant> cells = CellsOf(row);
  // Fourteen cells: the row id plus thirteen declared fields. A bool travels as VT_INT, not
  // VT_BOOL, and both kinds of byte vector share VT_I1.
  const ole::VarType expected[] = {ole::VT_R8,  ole::VT_I1,   ole::VT_UI1,  ole::VT_I2, ole::VT_UI2,
                                   ole::VT_I4,  ole::VT_UI4,  ole::VT_R8,   ole::VT_R8, ole::VT_INT,
                                   ole::VT_BSTR, ole::VT_BSTR, ole::VT_ARRAY | ole::VT_I1,
                                   ole::VT_ARRAY | ole::VT_I1};
  ASSERT_EQ(cells.size(), std::size(expected));
  for (std::size_t i = 0; i < cells.size(); ++i) EXPECT_EQ(cells[i].vt(), expected[i]) << "cell " << i;

  // 64-bit values travel as their own eight bytes, not as doubles.
  EXPECT_EQ(cells[0].bits(), 0x0102030405060708u);
  EXPECT_EQ(cells[7].bits(), static_cast<std::uint64_t>(in.ll));
  EXPECT_EQ(cells[9], Variant::Int(1));
  EXPECT_EQ(cells[10], Variant::Bstr(L"narrow \u00e4"));
  // 128 does not fit a signed char as a number; the unsigned vector's bytes are stored unchanged
  // under the VT_I1 label.
  EXPECT_EQ(cells[13].array()->bytes()[1], 128);

  AllTypes out;
  ASSERT_TRUE(opl::variant_to_record(row, out));
  ExpectSame(out, in);
}

TEST_F(VariantRows, ReportAndStoreRecordsHaveTheirCellCounts) {
  struct Case {
    const char* what;
    // Wraps the conversion because every case has a different record type.
    std::function<bool(Variant&)> convert;
    // Includes the row id cell, so it is one more than the number of declared columns.
    std::size_t cells;
  } cases[] = {
      {"audit", [](Variant& v) { return opl::record_to_variant(Tarsk::Rpt::AuditRecord{}, v); }, 19},
      {"task", [](Variant& v) { return opl::record_to_variant(Tarsk::Rpt::TaskRecord{}, v); }, 12},
      {"settings history", [](Variant& v) { return opl::record_to_variant(Tarsk::Rpt::HistTaskSettings{}, v); }, 4},
      {"task detail", [](Variant& v) { return opl::record_to_variant(Tarsk::Rpt::TaskDetailRecord{}, v); }, 25},
      {"stored object", [](Variant& v) { return opl::record_to_variant(qb::object{}, v); }, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Variant row;
    ASSERT_TRUE(c.convert(row));
    EXPECT_EQ(row.array()->element_count(), c.cells);
    EXPECT_EQ(row.array()->variants()[0].vt(), ole::VT_R8);
  }

  // Cells follow the declaration order: rtid first, ptid second.
  Tarsk::Rpt::TaskRecord task;
  task.rowid = 5;
  task.rtid = L"runtime";
  task.ptid = L"persistent";
  task.start_time = 1;
  Variant row;
  ASSERT_TRUE(opl::record_to_variant(task, row));
  const auto cells = CellsOf(row);
  EXPECT_EQ(cells[0].bits(), 5u);
  EXPECT_EQ(cells[1], Variant::Bstr(L"runtime"));
  EXPECT_EQ(cells[2], Variant::Bstr(L"persistent"));
  // Nothing above assigns this column, so the 6 is not test input but a value the record already
  // had.
  EXPECT_EQ(cells[3], Variant::I4(6));
  EXPECT_EQ(cells[4].vt(), ole::VT_R8);
  // The integer 1 is stored as a bit pattern. Reading the cell as a double would give a tiny
  // fraction, not 1.0.
  EXPECT_EQ(cells[4].bits(), 1u);
  Tarsk::Rpt::TaskRecord back;
  ASSERT_TRUE(opl::variant_to_record(row, back));
  EXPECT_EQ(back.rowid, 5);
  EXPECT_EQ(back.rtid, L"runtime");
  EXPECT_EQ(back.start_time, 1);

  // Settings history: its byte vector goes out as VT_ARRAY|VT_I1 and back.
  Tarsk::Rpt::HistTaskSettings hist;
  hist.data = {1, 2, 250};
  // The variant still holds the task row here; the conversion replaces its content.
  ASSERT_TRUE(opl::record_to_variant(hist, row));
  Tarsk::Rpt::HistTaskSettings hist_back;
  ASSERT_TRUE(opl::variant_to_record(row, hist_back));
  EXPECT_EQ(hist_back.data, hist.data);
}

// int and unsigned int are cells of their own (VT_INT, VT_UINT), apart from
// long and unsigned long (VT_I4, VT_UI4); reading coerces like the others.
struct Widths {
  std::int64_t rowid = -1;
  // declare_field is given only a member pointer and a name, so the member's type alone decides
  // between VT_INT and VT_I4. Changing this to std::int32_t would change the cell.
  opl::int_t i = 0;
  opl::uint_t ui = 0;
  std::int32_t l = 0;
  std::uint32_t ul = 0;
};

struct WidthsSchema {
  static void declare(opl::schema<WidthsSchema>& s) {
    s.declare_table<Widths>("widths")
        .declare_field(&Widths::i, "i")
        .declare_field(&Widths::ui, "ui")
        .declare_field(&Widths::l, "l")
        .declare_field(&Widths::ul, "ul");
  }
};

TEST_F(VariantRows, IntAndUnsignedIntCellsAreApartFromLongCells) {
  opl::schema<WidthsSchema>::instance();
  Widths in;
  in.rowid = 1;
  in.i = INT32_MIN;
  // As a signed 32-bit number this would be -2, so a mix-up of VT_UINT and VT_INT cannot pass
  // unnoticed.
  in.ui = 0xFFFFFFFEu;
  in.l = -9;
  in.ul = 9;
  Variant row;
  ASSERT_TRUE(opl::record_to_variant(in, row));
  const auto cells = CellsOf(row);
  ASSERT_EQ(cells.size(), 5u);
  EXPECT_EQ(cells[1], Variant::Int(INT32_MIN));
  EXPECT_EQ(cells[2], Variant::UInt(0xFFFFFFFEu));
  EXPECT_EQ(cells[3], Variant::I4(-9));
  EXPECT_EQ(cells[4], Variant::UI4(9));
  Widths out;
  ASSERT_TRUE(opl::variant_to_record(row, out));
  EXPECT_EQ(out.i, INT32_MIN);
  EXPECT_EQ(out.ui, 0xFFFFFFFEu);
  EXPECT_EQ(out.l, -9);
  EXPECT_EQ(out.ul, 9u);

  // Other scalar kinds are coerced into the int members.
  Widths coerced;
  ASSERT_TRUE(opl::variant_to_record(
      Row({Variant::FromBits(ole::VT_R8, 2), Variant::I4(-12), Variant::Bstr(L"40"), Variant::Int(5), Variant::UInt(6)}),
      coerced));
  EXPECT_EQ(coerced.rowid, 2);
  EXPECT_EQ(coerced.i, -12);
  EXPECT_EQ(coerced.ui, 40u);
  EXPECT_EQ(coerced.l, 5);
  EXPECT_EQ(coerced.ul, 6u);

  // The audit severity is an int: a VT_INT cell; the event type next to it is a long.
  Tarsk::Rpt::AuditRecord audit;
  audit.severity = 3;
  audit.evttype = 4;
  ASSERT_TRUE(opl::record_to_variant(audit, row));
  const auto audit_cells = CellsOf(row);
  EXPECT_EQ(audit_cells[1], Variant::Int(3));
  EXPECT_EQ(audit_cells[6], Variant::I4(4));
  Tarsk::Rpt::AuditRecord audit_back;
  ASSERT_TRUE(opl::variant_to_record(row, audit_back));
  EXPECT_EQ(audit_back.severity, 3);
  EXPECT_EQ(audit_back.evttype, 4);
}

// Only a cell of exactly VT_R8, VT_I8 or VT_UI8 is a row id or a 64-bit value.
TEST_F(VariantRows, SixtyFourBitCellsAreRecognisedByTheirExactType) {
  struct Case {
    const char* what;
    Variant cell0;
    bool is_row_id;
  } cases[] = {
      {"VT_R8", Variant::FromBits(ole::VT_R8, 77), true},
      {"VT_I8", Variant::I8(77), true},
      {"VT_UI8", Variant::UI8(77), true},
      {"VT_DATE", Variant::FromBits(ole::VT_DATE, 0), false},
      {"VT_UINT", Variant::UInt(77), false},
      {"VT_I4", Variant::I4(77), false},
      {"VT_BSTR", Variant::Bstr(L"77"), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Tarsk::Rpt::AuditRecord r;
    // Neither 3 nor 9 occurs in the cells, so the checks can tell a member that was kept from one
    // that was read.
    r.rowid = 3;
    r.severity = 9;
    // Two cells are enough to show the shift. With a row id in cell 0, severity gets the 4 and
    // username has no cell. Without one, columns start at cell 0, so severity gets that cell and
    // username gets the 4 as text.
    ASSERT_TRUE(opl::variant_to_record(Row({k.cell0, Variant::Int(4)}), r));
    if (k.is_row_id) {
      EXPECT_EQ(r.rowid, 77);
      EXPECT_EQ(r.severity, 4);
      EXPECT_EQ(r.username, L"");
    } else {
      EXPECT_EQ(r.rowid, 3);                 // unchanged
      // Only inequality is checked because the value depends on the case: the date cell gives 0,
      // the others 77.
      EXPECT_NE(r.severity, 9);              // cell 0 read as the first column
      EXPECT_EQ(r.username, L"4");           // and every column shifted by one
    }
  }

  // In a 64-bit column: the same rule, also through a reference to a VARIANT.
  struct MemberCase {
    const char* what;
    Variant cell;
    bool taken;
  } members[] = {
      {"VT_R8", Variant::FromBits(ole::VT_R8, 0xFFFFFFFFFFFFFFFEu), true},
      {"VT_I8", Variant::I8(-2), true},
      {"VT_UINT", Variant::UInt(0xFFFFFFFEu), false},  // 4-byte value never read as 8 bytes
      {"VT_DATE", Variant::Date(1.0), false},
      {"VT_I4", Variant::I4(-2), false},
  };
  for (MemberCase& k : members) {
    SCOPED_TRACE(k.what);
    AllTypes r;
    r.ll = 42;
    // Eight cells reach exactly to ll at index 7; the members after it have no cell and keep their
    // values.
    std::vector<Variant> cells(8, Variant::Int(0));
    // Needed for alignment: without a 64-bit cell in front, ll would be read from index 6 instead
    // of 7.
    cells[0] = Variant::FromBits(ole::VT_R8, 1);
    // The row refers to the cell inside the table instead of holding it, so the table entry has to
    // outlive the read.
    cells[7] = Variant::RefToVariant(&k.cell);
    ASSERT_TRUE(opl::variant_to_record(Row(cells), r));
    // Eight bytes of 0xFFFFFFFFFFFFFFFE are -2 when read as signed, matching the VT_I8 case. A
    // cell that is not taken leaves the 42 without raising an error.
    EXPECT_EQ(r.ll, k.taken ? -2 : 42);
  }
}

TEST_F(VariantRows, ReadingCoercesScalarsAndSkipsWrongKinds) {
  // Starts from a filled record so that a skipped cell can be told from one that was read as zero
  // or empty.
  AllTypes r = Sample();
  const AllTypes before = r;
  std::vector<Variant> cells = {Variant::FromBits(ole::VT_R8, 9),
                                Variant::Bstr(L"-3"),     // char from text
                                Variant::I4(7),           // unsigned char from long
                                Variant::Bstr(L"12"),     // short from text
                                Variant::R8(2.0),         // unsigned short from double
                                Variant::Bstr(L"100000"), // long from text
                                Variant::I2(5),           // unsigned long from short
                                Variant::I4(1),           // 64-bit from a 4-byte cell: skipped
                                Variant::UInt(1),         // skipped
                                Variant::Bstr(L"0"),      // bool through int: false
                                Variant::I4(15),          // narrow text from a number
                                Variant::Bool(true),      // wide text from a bool
                                I1Array({1, 2}, 0, ole::VT_UI1),  // not VT_I1: skipped
                                I1Array({7, 8, 9}, 3)};          // non-zero lower bound: all elements
  // Skipped cells do not make the read fail; the result is still true.
  ASSERT_TRUE(opl::variant_to_record(Row(cells), r));
  EXPECT_EQ(r.rowid, 9);
  EXPECT_EQ(r.c, -3);
  EXPECT_EQ(r.uc, 7);
  EXPECT_EQ(r.s, 12);
  EXPECT_EQ(r.us, 2);
  EXPECT_EQ(r.l, 100000);
  EXPECT_EQ(r.ul, 5u);
  EXPECT_EQ(r.ll, before.ll);
  EXPECT_EQ(r.ull, before.ull);
  EXPECT_FALSE(r.b);
  EXPECT_EQ(r.str, "15");
  // A true VT_BOOL is stored as -1, and the text form shows that number.
  EXPECT_EQ(r.wstr, L"-1");
  EXPECT_EQ(r.bc, before.bc);
  // With lower bound 3 the elements have indexes 3 to 5. A reader that counted from 0 to the upper
  // bound would get the wrong length.
  EXPECT_EQ(r.bu, (std::vector<unsigned char>{7, 8, 9}));
}

// Unlike a wrong kind in a 64-bit or byte vector column, which is skipped, a scalar or text column
// whose cell cannot be coerced ends the read with an exception.
TEST_F(VariantRows, FailedCoercionRaisesAndLeavesTheRecordAlone) {
  struct Case {
    const char* what;
    // Counts the row id, so 5 is l, 9 is b and 11 is wstr.
    std::size_t column;  // cell index
    Variant cell;
    platform::HResult hr;
  } cases[] = {
      {"letters into long", 5, Variant::Bstr(L"abc"), platform::hresult::kDispTypeMismatch},
      {"too large for char", 1, Variant::I4(300), platform::hresult::kDispOverflow},
      {"null into bool", 9, Variant::Null(), platform::hresult::kDispTypeMismatch},
      {"array into text", 11, I1Array({1}), platform::hresult::kDispTypeMismatch},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<Variant> cells = CellsOf([&] {
      Variant v;
      // ASSERT_TRUE cannot be used here, since it returns without a value and the lambda has to
      // return a Variant.
      EXPECT_TRUE(opl::record_to_variant(AllTypes{}, v));
      return v;
    }());
    cells[k.column] = k.cell;
    AllTypes r = Sample();
    try {
      opl::variant_to_record(Row(cells), r);
      ADD_FAILURE() << "no error raised";
    } catch (const ole::ComError& e) {
      EXPECT_EQ(e.hresult(), k.hr);
    }
    // The null case fails at cell 9, after cells 0 to 8 supplied a row id of -1 and zeros. The
    // record still has to equal Sample(), so members may not be written to it before the whole row
    // has been read.
    ExpectSame(r, Sample());
  }
}

TEST_F(VariantRows, ShortRowsLeaveMembersAndSurplusIsIgnored) {
  AllTypes r = Sample();
  ASSERT_TRUE(opl::variant_to_record(Row({Variant::FromBits(ole::VT_R8, 4)}), r));
  AllTypes expected = Sample();
  expected.rowid = 4;
  ExpectSame(r, expected);

  r = Sample();
  // A row with no cells is valid: the read succeeds and even the row id stays as it was.
  ASSERT_TRUE(opl::variant_to_record(Row({}), r));
  ExpectSame(r, Sample());

  Variant full;
  ASSERT_TRUE(opl::record_to_variant(Sample(), full));
  std::vector<Variant> cells = CellsOf(full);
  // A fifteenth cell, one past the last declared column.
  cells.push_back(Variant::Bstr(L"surplus"));
  AllTypes out;
  ASSERT_TRUE(opl::variant_to_record(Row(cells), out));
  ExpectSame(out, Sample());

  // An empty byte vector is a zero-element VT_I1 array.
  Variant empty_row;
  ASSERT_TRUE(opl::record_to_variant(AllTypes{}, empty_row));
  const Variant& bytes_cell = empty_row.array()->variants()[13];
  EXPECT_EQ(bytes_cell.vt(), ole::VT_ARRAY | ole::VT_I1);
  EXPECT_EQ(bytes_cell.array()->element_count(), 0u);
}

TEST_F(VariantRows, RowListsReadEachRowIntoAFreshRecord) {
  std::vector<AllTypes> in(2, Sample());
  in[1].rowid = 2;
  in[1].wstr = L"second";
  Variant rows;
  ASSERT_TRUE(opl::records_to_variant(in, rows));
  ASSERT_EQ(rows.array()->element_count(), 2u);

  // Third element: a short row (row id and two columns) after a full one.
  auto list = rows.array()->Copy();
  // The elements are a full row, a scalar, a short row and another full row. The scalar takes no
  // place in the result, so positions there do not match positions in the array: elements 0, 2 and
  // 3 become records 0, 1 and 2.
  auto grown = SafeArray::CreateVector(ole::VT_VARIANT, 4);
  grown->variants()[0] = list->variants()[0];
  grown->variants()[1] = Variant::I4(5);  // not a row: skipped
  grown->variants()[2] = Row({Variant::FromBits(ole::VT_R8, 3), Variant::I1(1), Variant::UI1(2)});
  grown->variants()[3] = list->variants()[1];
  Variant mixed = Variant::FromArray(std::move(grown));

  // Seven old records against three new ones show that the list is replaced, not appended to.
  std::vector<AllTypes> out(7);
  ASSERT_TRUE(opl::variant_to_records(mixed, out));
  ASSERT_EQ(out.size(), 3u);
  ExpectSame(out[0], in[0]);
  EXPECT_EQ(out[1].rowid, 3);
  EXPECT_EQ(out[1].c, 1);
  EXPECT_EQ(out[1].uc, 2);
  EXPECT_EQ(out[1].wstr, L"");  // defaults, nothing left over from the row before
  EXPECT_TRUE(out[1].bu.empty());
  EXPECT_EQ(out[1].ll, 0);
  ExpectSame(out[2], in[1]);

  // An empty list.
  Variant none;
  ASSERT_TRUE(opl::records_to_variant(std::vector<AllTypes>{}, none));
  EXPECT_EQ(none.array()->element_count(), 0u);
  ASSERT_TRUE(opl::variant_to_records(none, out));
  EXPECT_TRUE(out.empty());

  // A failed coercion in one row leaves the caller's list as it was.
  std::vector<AllTypes> kept(1, Sample());
  auto bad = SafeArray::CreateVector(ole::VT_VARIANT, 1);
  // The text lands in the char column c, where it cannot be coerced. A single bad cell gives up
  // the whole list, whereas an element that is not a row is merely passed over.
  bad->variants()[0] = Row({Variant::FromBits(ole::VT_R8, 1), Variant::Bstr(L"x")});
  EXPECT_THROW(opl::variant_to_records(Variant::FromArray(std::move(bad)), kept), ole::ComError);
  ASSERT_EQ(kept.size(), 1u);
  ExpectSame(kept[0], Sample());
}

TEST_F(VariantRows, WrongShapesAreRefused) {
  // Both pointers are declared before the table because its reference variants point at them and
  // need them alive. This one stays null; the next takes over the array detached from a row.
  std::unique_ptr<SafeArray> no_array;
  std::unique_ptr<SafeArray> referenced = Row({Variant::FromBits(ole::VT_R8, 6)}).DetachArray();
  struct Case {
    const char* what;
    Variant v;
    bool ok;
  } cases[] = {
      {"scalar", Variant::I4(1), false},
      {"text", Variant::Bstr(L"row"), false},
      {"byte array", I1Array({1, 2}), false},
      {"two dimensions", Variant::FromArray(SafeArray::Create(ole::VT_VARIANT, {SafeArrayBound{1, 0}, SafeArrayBound{2, 0}})), false},
      {"reference to no array", Variant::RefToArray(ole::VT_VARIANT, &no_array), false},
      {"reference to a row", Variant::RefToArray(ole::VT_VARIANT, &referenced), true},
      {"non-zero lower bound", Row({Variant::FromBits(ole::VT_R8, 6)}, 10), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    AllTypes r;
    // A row must be a one-dimensional array of VARIANT, held directly or by reference; the lower
    // bound does not matter.
    EXPECT_EQ(opl::variant_to_record(k.v, r), k.ok);
    EXPECT_EQ(r.rowid, k.ok ? 6 : -1);
    std::vector<AllTypes> list(1);
    EXPECT_EQ(opl::variant_to_records(k.v, list), k.ok);
    // A row has the same outer shape as a list, so the call accepts it. Its only cell is a scalar
    // and is skipped, which leaves an empty list; a refused value leaves the one old record in
    // place.
    EXPECT_EQ(list.size(), k.ok ? 0u : 1u);  // a row's cells are not rows
  }
}

TEST_F(VariantRows, ArraysThatCannotBeMadeOrLockedAreFailures) {
  const Variant untouched = Variant::Bstr(L"untouched");
  struct Case {
    const char* what;
    ole::faults::Fault fault;
    // Number of successful calls before the failing one. A Sample() record takes three arrays,
    // created and locked in the order bc, bu, row, so skip 2 hits the row itself. Two records use
    // six, so skip 6 hits the list array.
    std::uint32_t skip;
    bool single;  // record_to_variant, else records_to_variant of two records
  } cases[] = {
      {"row array not created", ole::faults::Fault::kSafeArrayCreate, 2, true},  // after the two byte cells
      {"byte cell not created", ole::faults::Fault::kSafeArrayCreate, 0, true},
      {"row array not locked", ole::faults::Fault::kSafeArrayAccess, 2, true},
      {"list array not created", ole::faults::Fault::kSafeArrayCreate, 6, false},
      {"list array not locked", ole::faults::Fault::kSafeArrayAccess, 6, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Variant out = untouched;
    ole::faults::InjectFault(k.fault, k.skip, 1);
    bool ok = k.single ? opl::record_to_variant(Sample(), out)
                       : opl::records_to_variant(std::vector<AllTypes>(2, Sample()), out);
    ole::faults::ClearFaults();
    EXPECT_FALSE(ok);
    // The output is assigned only on success; after a failure the caller's old value is still
    // there.
    EXPECT_EQ(out, untouched);
  }

  // A row that cannot be built is left empty and named; the others stay.
  struct RowCase {
    const char* what;
    ole::faults::Fault fault;
    std::uint32_t skip;
    // Indexes of the records whose rows could not be built. With three arrays per record, skip 5
    // is the row array of record 1 (3 + 2), skip 3 its first byte cell, and skip 8 the row of
    // record 2 (6 + 2).
    std::vector<std::size_t> failed;
  } row_cases[] = {
      {"first row not created", ole::faults::Fault::kSafeArrayCreate, 2, {0}},
      {"second row not created", ole::faults::Fault::kSafeArrayCreate, 5, {1}},
      {"second row's byte cell not created", ole::faults::Fault::kSafeArrayCreate, 3, {1}},
      {"third row not locked", ole::faults::Fault::kSafeArrayAccess, 8, {2}},
  };
  for (const RowCase& k : row_cases) {
    SCOPED_TRACE(k.what);
    std::vector<AllTypes> records(3, Sample());
    // Row ids 10, 11 and 12 show that surviving rows keep their own positions when another one
    // fails.
    for (std::size_t i = 0; i < records.size(); ++i) records[i].rowid = static_cast<std::int64_t>(i + 10);
    Variant out = untouched;
    std::vector<std::size_t> failed;
    ole::faults::InjectFault(k.fault, k.skip, 1);
    // With the failure list passed in, the call still succeeds when a single row fails; the caller
    // has to look at the list to learn of it.
    const bool ok = opl::records_to_variant(records, out, &failed);
    // Must come before the reads below, which lock arrays too and would run into a fault that had
    // not been used up.
    ole::faults::ClearFaults();
    ASSERT_TRUE(ok);
    EXPECT_EQ(failed, k.failed);
    const std::vector<Variant> rows = CellsOf(out);
    ASSERT_EQ(rows.size(), 3u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const bool empty = std::find(k.failed.begin(), k.failed.end(), i) != k.failed.end();
      EXPECT_EQ(rows[i].vt(), empty ? ole::VT_EMPTY : (ole::VT_ARRAY | ole::VT_VARIANT)) << i;
      AllTypes read;
      // An empty element is refused by the reader, so a failed row cannot be mistaken for a record
      // of defaults.
      EXPECT_EQ(opl::variant_to_record(rows[i], read), !empty) << i;
      if (!empty) {
        EXPECT_EQ(read.rowid, static_cast<std::int64_t>(i + 10));
      }
    }
  }

  Variant row;
  ASSERT_TRUE(opl::record_to_variant(Sample(), row));
  AllTypes r;
  // Armed only after the row is built, because building locks arrays as well. With skip 0 the
  // reader's first lock fails, and the record keeps its default row id.
  ole::faults::InjectFault(ole::faults::Fault::kSafeArrayAccess, 0, 1);
  EXPECT_FALSE(opl::variant_to_record(row, r));
  EXPECT_EQ(r.rowid, -1);
  std::vector<AllTypes> list(1);
  Variant rows;
  ASSERT_TRUE(opl::records_to_variant(std::vector<AllTypes>(1, Sample()), rows));
  // The earlier fault was good for one failure and is used up by now, which is why the list above
  // could be built; it has to be armed again.
  ole::faults::InjectFault(ole::faults::Fault::kSafeArrayAccess, 0, 1);
  EXPECT_FALSE(opl::variant_to_records(rows, list));
  EXPECT_EQ(list.size(), 1u);
}
