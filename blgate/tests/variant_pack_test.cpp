// The VARIANT forms of the management service's values: what is accepted,
// what is refused, and round trips.
#include <gtest/gtest.h>

#include "platform/oleaut.h"
#include "quenta/opl/variant_rows.h"
#include "tarsk/blgate/qb_objects.h"
#include "tarsk/blgate/variant_pack.h"
#include "tarsk/events/task_events.h"

namespace {

namespace oa = platform::oleaut;
using oa::SafeArray;
using oa::Variant;

// Builds a one-dimensional VT_VARIANT array and moves the cells in by storage position, which
// counts from zero whatever `lower` is. Four cells with `lower` 3 give the bounds 3..6, and the
// first cell is still variants()[0].
Variant Cells(std::vector<Variant> cells, std::int32_t lower = 0) {
  auto array = SafeArray::Create(oa::VT_VARIANT, {oa::SafeArrayBound{static_cast<std::uint32_t>(cells.size()), lower}});
  for (std::size_t i = 0; i < cells.size(); ++i) array->variants()[i] = std::move(cells[i]);
  return Variant::FromArray(std::move(array));
}

// `type` changes only the element type the array declares; the bytes are copied as they are. It
// has to be a one-byte type, since the bound counts elements and the copy writes one byte for
// each.
Variant ByteArray(std::vector<std::uint8_t> bytes, std::int32_t lower = 0, oa::VarType type = oa::VT_UI1) {
  auto array = SafeArray::Create(type, {oa::SafeArrayBound{static_cast<std::uint32_t>(bytes.size()), lower}});
  std::copy(bytes.begin(), bytes.end(), array->bytes().begin());
  return Variant::FromArray(std::move(array));
}

TEST(VariantPack, ByteRecords) {
  Variant v;
  // An empty record becomes a byte array of no elements, not an empty VARIANT, so it can be read
  // back as a record.
  ASSERT_TRUE(Tarsk::BytesToVariant({}, v));
  EXPECT_EQ(v.vt(), oa::VT_ARRAY | oa::VT_UI1);
  // The stale 9 shows that a successful read replaces the output instead of appending to it.
  std::vector<std::uint8_t> out{9};
  ASSERT_TRUE(Tarsk::VariantToBytes(v, out));
  EXPECT_TRUE(out.empty());

  ASSERT_TRUE(Tarsk::BytesToVariant({1, 2, 3}, v));
  ASSERT_TRUE(Tarsk::VariantToBytes(v, out));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3}));
  // Bounds 5..9: five bytes from the first element.
  ASSERT_TRUE(Tarsk::VariantToBytes(ByteArray({5, 6, 7, 8, 9}, 5), out));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{5, 6, 7, 8, 9}));

  // Declared before the table because RefToArray takes its address; it is therefore destroyed
  // after the entry that refers to it.
  std::unique_ptr<SafeArray> referenced = SafeArray::CreateVector(oa::VT_UI1, 1);
  const struct {
    const char* what;
    Variant v;
  } refused[] = {
      {"by reference", Variant::RefToArray(oa::VT_UI1, &referenced)},
      {"signed bytes", ByteArray({1}, 0, oa::VT_I1)},
      {"a number", Variant::I4(1)},
      {"an array of VARIANT", Cells({Variant::UI1(1)})},
  };
  for (const auto& c : refused) {
    // The 7 is a marker: a refused value must leave the caller's output as it was.
    out = {7};
    EXPECT_FALSE(Tarsk::VariantToBytes(c.v, out)) << c.what;
    EXPECT_EQ(out, std::vector<std::uint8_t>{7}) << c.what;
  }
}

TEST(VariantPack, IdsAreTheEightBytesOfAnExactDoubleCell) {
  Variant v;
  ASSERT_TRUE(Tarsk::IdToVariant(1, v));
  EXPECT_EQ(v.vt(), oa::VT_R8);
  // The id's 64 bits are carried unchanged in the cell. The double 1.0 would have the bits
  // 0x3FF0000000000000, so converting by value would give another id.
  EXPECT_EQ(v.bits(), 1u);  // not the double 1.0
  std::int64_t id = 0;
  ASSERT_TRUE(Tarsk::VariantToId(v, id));
  EXPECT_EQ(id, 1);
  // One level of VT_VARIANT reference is followed for an id, unlike for an event type list, where
  // a reference is refused.
  Variant target = Variant::FromBits(oa::VT_R8, 0x1234);
  ASSERT_TRUE(Tarsk::VariantToId(Variant::RefToVariant(&target), id));
  EXPECT_EQ(id, 0x1234);
  // Types whose bits merely include those of VT_R8 are no ids.
  for (oa::VarType vt : {oa::VT_DATE, oa::VT_UINT, oa::VT_UI8, oa::VT_I8}) {
    // VT_R8 is 5. VT_DATE (7), VT_UI8 (21) and VT_UINT (23) contain both of its bits, so a mask
    // test would accept them; the type has to be compared as a whole. VT_I8 (20) is refused too,
    // although it holds a 64-bit integer.
    id = 5;
    EXPECT_FALSE(Tarsk::VariantToId(Variant::FromBits(vt, 9), id)) << vt;
    EXPECT_EQ(id, 5);
  }

  Tarsk::RemoveFailure failure{-7, L"locked"}, back;
  ASSERT_TRUE(Tarsk::RemoveFailureToVariant(failure, v));
  ASSERT_TRUE(Tarsk::VariantToRemoveFailure(v, back));
  EXPECT_EQ(back.id, -7);
  EXPECT_EQ(back.text, L"locked");
  // The id cell alone is not enough, even with the right type; the text cell has to be there as
  // well.
  EXPECT_FALSE(Tarsk::VariantToRemoveFailure(Cells({Variant::FromBits(oa::VT_R8, 1)}), back));
}

TEST(VariantPack, EventTypeLists) {
  // The list starts with an entry because this reader appends, so a caller that wants only the new
  // values clears the list first.
  std::vector<std::int32_t> types{1};
  ASSERT_TRUE(Tarsk::VariantToEventTypes(
      Cells({Variant::I4(8193), Variant::Bstr(L"12"), Variant::Bstr(L"x"), Variant::UI2(7)}), types));
  EXPECT_EQ(types, (std::vector<std::int32_t>{1, 8193, 12, 7}));  // appended; "x" skipped
  types.clear();
  // 65535 cells is the largest list accepted; one more refuses the whole list instead of cutting
  // it short.
  EXPECT_TRUE(Tarsk::VariantToEventTypes(Cells(std::vector<Variant>(65535, Variant::I4(1))), types));
  EXPECT_EQ(types.size(), 65535u);
  types.clear();
  EXPECT_FALSE(Tarsk::VariantToEventTypes(Cells(std::vector<Variant>(65536, Variant::I4(1))), types));
  Variant inner = Cells({Variant::I4(1)});
  EXPECT_FALSE(Tarsk::VariantToEventTypes(Variant::RefToVariant(&inner), types));
  EXPECT_FALSE(Tarsk::VariantToEventTypes(Variant::I4(3), types));
  // Covers the three refusals above together: the oversized list, the reference and the plain
  // number each add nothing.
  EXPECT_TRUE(types.empty());
}

TEST(VariantPack, TemplatesRoundTripAndShortOnesAreRefused) {
  auto t = std::make_shared<Tarsk::Settings::TaskSettingsTemplate>();
  t->type = 8193;
  t->name = L"nightly";
  t->description = L"all shares";
  t->settings = {1, 2, 3};
  Variant v;
  ASSERT_TRUE(Tarsk::TemplatesToVariant({t, t}, v));
  std::vector<Tarsk::Settings::TaskSettingsTemplate> read;
  ASSERT_TRUE(Tarsk::VariantToTemplates(v, read));
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1], *t);

  // A template is read from four cells in order: type, name, description and settings bytes.
  // Failure takes two forms: a missing cell returns false, while a type cell whose text is no
  // number throws ComError. A caller has to handle both. In an event type list the same text is
  // just skipped.
  Tarsk::Settings::TaskSettingsTemplate one;
  Variant bytes;
  Tarsk::BytesToVariant({1}, bytes);
  EXPECT_FALSE(Tarsk::VariantToTemplate(Cells({Variant::I4(1), Variant::Bstr(L"n"), Variant::Bstr(L"d")}), one));
  // An array whose lower bound is not 0 is read within its bounds.
  EXPECT_FALSE(Tarsk::VariantToTemplate(Cells({Variant::I4(1), Variant::Bstr(L"n"), Variant::Bstr(L"d")}, 1), one));
  // Four cells with the bounds 3..6, so the reader has to count from the lower bound to find the
  // type at index 3.
  EXPECT_TRUE(
      Tarsk::VariantToTemplate(Cells({Variant::I4(1), Variant::Bstr(L"n"), Variant::Bstr(L"d"), bytes}, 3), one));
  EXPECT_EQ(one.name, L"n");
  // A cell that cannot be read as a number raises.
  EXPECT_THROW(
      Tarsk::VariantToTemplate(Cells({Variant::Bstr(L"x"), Variant::Bstr(L"n"), Variant::Bstr(L"d"), bytes}), one),
      oa::ComError);
}

TEST(VariantPack, BlockedHostsEventsAndValueLists) {
  const std::vector<Tarsk::BlockedHostInfo> hosts{{L"a", L"a.lan", L"10.0.0.1", 1, 2}, {L"b", 3, 4}};
  Variant v;
  ASSERT_TRUE(Tarsk::BlockedHostsToVariant(hosts, v));
  std::vector<Tarsk::BlockedHostInfo> read;
  ASSERT_TRUE(Tarsk::VariantToBlockedHosts(v, read));
  EXPECT_EQ(read, hosts);
  // One cell that is no host: nothing is taken.
  Variant bad = Cells({Variant::I4(1)});
  EXPECT_FALSE(Tarsk::VariantToBlockedHosts(bad, read));
  // The earlier result is still there, so the output changes only when the whole list can be read.
  EXPECT_EQ(read, hosts);

  const platform::Uuid rtid = platform::Uuid::Create();
  Tarsk::Events::TaskStateEvent event(rtid, Tarsk::kTaskStateRunning, Tarsk::kTaskStatePreparedToStart, 0);
  ASSERT_TRUE(Tarsk::EventToVariant(event, v));
  EXPECT_EQ(v.vt(), oa::VT_ARRAY | oa::VT_UI1);
  auto back = std::dynamic_pointer_cast<Tarsk::Events::TaskStateEvent>(
      Tarsk::VariantToEvent(Tarsk::Events::TaskStateEvent::kType, v));
  // The cast gives null both for a failed read and for an event of another class, so this must
  // stop the test before `back` is dereferenced.
  ASSERT_TRUE(back);
  EXPECT_EQ(back->runtimeTaskId, rtid);
  EXPECT_EQ(back->state, Tarsk::kTaskStateRunning);
  // Bytes too short for the event give a null pointer, not an exception.
  EXPECT_FALSE(Tarsk::VariantToEvent(Tarsk::Events::TaskStateEvent::kType, ByteArray({1, 2, 3})));

  // A list written by LongsToVariant can be read as event types, and negative values keep their
  // sign.
  ASSERT_TRUE(Tarsk::LongsToVariant({3, -1}, v));
  std::vector<std::int32_t> longs;
  ASSERT_TRUE(Tarsk::VariantToEventTypes(v, longs));
  EXPECT_EQ(longs, (std::vector<std::int32_t>{3, -1}));
}

// The rows of stored objects as consoles read them: the size cell is VT_UINT
// and a size beyond 32 bits shows as the largest.
TEST(QbRows, TheSizeCellIsA32BitUnsignedAndALargeSizeIsClamped) {
  std::vector<qb::object> records(2);
  records[0].rowid = 1;
  records[0].name = L"small.bin";
  records[0].size = 10;
  records[1].rowid = 2;
  records[1].name = L"huge.iso";
  // 5 * 2^30 is 5368709120, above the 32-bit maximum of 4294967295. Keeping only the low 32 bits
  // would show 1073741824, a believable but wrong size; the clamp gives 0xFFFFFFFF.
  records[1].size = 5ull << 30;
  Variant rows;
  ASSERT_TRUE(Tarsk::BLGate::QbRowsToVariant(records, rows));
  SafeArray* list = rows.array();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->variants().size(), 2u);
  const std::uint32_t expected[] = {10u, 0xFFFFFFFFu};
  for (std::size_t i = 0; i < 2; ++i) {
    SafeArray* cells = list->variants()[i].array();
    ASSERT_NE(cells, nullptr);
    // The size is found by its position in the row, so inserting a cell before index 8 breaks
    // readers that count cells.
    const Variant& size = cells->variants()[8];
    EXPECT_EQ(size.vt(), oa::VT_UINT) << i;
    EXPECT_EQ(size.ui4(), expected[i]) << i;
  }
  // The other cells as every row set has them.
  std::vector<qb::object> back;
  // Sizes are not compared after this read, because the clamped cell no longer carries the second
  // record's real size.
  ASSERT_TRUE(Quenta::opl::variant_to_records(rows, back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].rowid, 1);
  EXPECT_EQ(back[1].name, L"huge.iso");
}

}  // namespace
